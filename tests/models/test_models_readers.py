"""The model readers of dornvex_models and the arguments they build for the
analyses."""

import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse as sp

pytest.importorskip("highspy")
pytest.importorskip("libsbml")

from models_fixtures import (
    EXAMPLES,
    INF,
    LP_BOUNDS,
    LP_ENTRIES,
    LP_ROWS,
    LP_TEXT,
    MPS_BOUNDS_ARRAY,
    MPS_LOWER,
    MPS_MATRIX,
    MPS_UPPER,
    SBML_BOUNDS,
    SBML_COLUMN_IDS,
    SBML_COLUMNS,
    SBML_MATRIX,
    SBML_ROWS,
    mps_text,
    sbml_text,
    write,
)

import dornvex
import dornvex_models as dm


def same_bits(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()


def check_types(system):
    m, n = system.matrix.shape
    assert isinstance(system.matrix, sp.csr_matrix)
    assert system.matrix.dtype == np.float32
    assert system.matrix.indices.dtype == np.int32
    assert system.matrix.indptr.dtype == np.int32
    assert system.lower.dtype == system.upper.dtype == system.bounds.dtype == np.float32
    assert system.lower.shape == system.upper.shape == (m,)
    assert system.bounds.shape == (n, 2)
    assert system.bounds.flags.c_contiguous
    assert len(system.row_names) == m
    assert len(system.column_names) == n


# --- MPS ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("layout", "names"),
    [
        ("fixed", {}),
        # A row name with a space: only the fixed layout can hold it.
        ("fixed", {"LIM1": "EQ 1"}),
        ("free", {"LIM1": "A_ROW_NAME_LONGER_THAN_EIGHT"}),
    ],
)
@pytest.mark.parametrize("suffix", [".mps", ".mps.gz"])
def test_mps_ranges_and_bounds(tmp_path, layout, names, suffix):
    path = write(tmp_path / ("model" + suffix), mps_text(layout, names))
    system = dm.read_model(path)
    check_types(system)
    assert system.format == "mps"
    assert system.source == str(path)
    assert system.row_names == tuple(names.get(r, r) for r in ("LIM1", "LIM2", "LIM3", "LIM4"))
    assert system.column_names == tuple("X%d" % j for j in range(1, 10))
    assert np.array_equal(system.matrix.toarray(), MPS_MATRIX)
    assert system.nonzeros == np.count_nonzero(MPS_MATRIX)
    assert same_bits(system.lower, MPS_LOWER)
    assert same_bits(system.upper, MPS_UPPER)
    known = ~np.isnan(MPS_BOUNDS_ARRAY)
    assert np.array_equal(system.bounds[known], MPS_BOUNDS_ARRAY[known])
    # A negative UP without LO: HiGHS keeps the lower bound 0 or makes it -inf.
    assert system.bounds[4, 0] in (0.0, -INF)


def test_mps_of_example_data():
    system = dm.read_mps(EXAMPLES / "afiro.mps")
    check_types(system)
    assert (system.rows, system.columns, system.nonzeros) == (27, 32, 83)
    assert system.row_names[:3] == ("R09", "R10", "X05")
    assert system.equality_rows().size == 8


def test_highs_prints_nothing():
    code = "import dornvex_models as dm; dm.read_model(%r)" % str(EXAMPLES / "afiro.mps")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout == ""
    assert run.stderr == ""


# --- LP --------------------------------------------------------------------------------------


@pytest.mark.parametrize("name", ["model.lp", "model.lp.gz"])
def test_lp_bounds_and_rows(tmp_path, name):
    system = dm.read_model(write(tmp_path / name, LP_TEXT))
    check_types(system)
    assert system.format == "lp"
    assert system.row_names == tuple(LP_ROWS)
    assert sorted(system.column_names) == sorted(LP_BOUNDS)
    col = {c: j for j, c in enumerate(system.column_names)}
    dense = np.zeros((len(LP_ROWS), len(LP_BOUNDS)), np.float32)
    for (r, c), v in LP_ENTRIES.items():
        dense[system.row_names.index(r), col[c]] = v
    assert np.array_equal(system.matrix.toarray(), dense)
    assert same_bits(system.lower, np.float32([lo for lo, _ in LP_ROWS.values()]))
    assert same_bits(system.upper, np.float32([hi for _, hi in LP_ROWS.values()]))
    for c, (lo, hi) in LP_BOUNDS.items():
        assert tuple(system.bounds[col[c]]) == (lo, hi)


# --- SBML --------------------------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["fbc2", "fbc1", "l2"])
@pytest.mark.parametrize("suffix", [".xml", ".xml.gz"])
def test_sbml_stoichiometry_and_flux_bounds(tmp_path, kind, suffix):
    system = dm.read_model(write(tmp_path / ("net" + suffix), sbml_text(kind)))
    check_types(system)
    assert system.format == "sbml"
    assert system.name == "tiny_" + kind
    # X is a boundary species: no row.  A's net coefficient in R_cat is 0: not stored.
    assert system.row_names == SBML_ROWS
    assert system.column_names == SBML_COLUMNS
    assert tuple(system.reading["column_ids"]) == SBML_COLUMN_IDS
    assert np.array_equal(system.matrix.toarray(), SBML_MATRIX)
    assert system.nonzeros == np.count_nonzero(SBML_MATRIX)
    assert same_bits(system.bounds, SBML_BOUNDS[kind])
    assert not system.lower.any()
    assert not system.upper.any()
    assert system.equality_rows().size == 3


def test_sbml_of_example_data():
    system = dm.read_sbml(EXAMPLES / "textbook.xml.gz")
    check_types(system)
    assert (system.rows, system.columns, system.nonzeros) == (72, 95, 360)
    assert system.name == "e_coli_core"
    j = system.column_names.index("ATPM")
    assert system.bounds[j, 0] == np.float32(8.39)
    assert system.bounds[j, 1] == 1000


# --- npz ------------------------------------------------------------------------------------------


def test_npz_round_trip(tmp_path):
    original = dm.read_mps(EXAMPLES / "afiro.mps")
    original.save_npz(tmp_path / "afiro.npz")
    copy = dm.read_model(tmp_path / "afiro.npz")
    check_types(copy)
    assert copy.format == "npz"
    assert copy.name == original.name
    for key in ("data", "indices", "indptr"):
        assert same_bits(getattr(copy.matrix, key), getattr(original.matrix, key))
    for key in ("lower", "upper", "bounds"):
        assert same_bits(getattr(copy, key), getattr(original, key))
    assert copy.row_names == original.row_names
    assert copy.column_names == original.column_names


def test_npz_without_names_gets_default_names(tmp_path):
    a = sp.csr_matrix(np.float32([[1, 0], [0, 2]]))
    np.savez(
        tmp_path / "plain.npz",
        data=a.data,
        indices=a.indices,
        indptr=a.indptr,
        shape=a.shape,
        lower=np.zeros(2),
        upper=np.ones(2),
        bounds=np.zeros((2, 2)),
    )
    system = dm.read_npz(tmp_path / "plain.npz")
    assert system.row_names == ("R0", "R1")
    assert system.column_names == ("C0", "C1")
    assert system.name == "plain"


# --- errors --------------------------------------------------------------------------------------

BAD_MPS = (
    "NAME X\nROWS\n N COST\n L LIM1\nCOLUMNS\n X1 COST 1 LIM1 1\nBOUNDS\n XX BND X1 3\nENDATA\n"
)
BAD_LP = "Minimize\n obj: x + 2 y\nSubject To\n c1: x + y >= >= 2\nEnd\n"
BAD_XML = sbml_text("fbc2").replace("<listOfSpecies>", "<listOfSpecies", 1)
UNDECLARED = sbml_text("fbc2").replace('species="B"', 'species="Q"', 1)


def _bad_npz(path):
    np.savez(
        path,
        data=np.float32([1]),
        indices=np.int32([5]),
        indptr=np.int32([0, 1]),
        shape=(1, 2),
        lower=np.zeros(1),
        upper=np.zeros(1),
        bounds=np.zeros((2, 2)),
    )


def _npz_missing_key(path):
    np.savez(path, data=np.float32([1]), indices=np.int32([0]), indptr=np.int32([0, 1]))


@pytest.mark.parametrize(
    ("name", "content", "words", "line"),
    [
        ("bad.mps", BAD_MPS, "BOUNDS", None),
        ("bad.mps.gz", BAD_MPS, "BOUNDS", None),
        ("bad.lp", BAD_LP, "expected a number", 4),
        # libSBML notices the unclosed tag on the next line
        ("bad.xml", BAD_XML, "Badly formed XML", 4),
        ("undeclared.xml", UNDECLARED, "undeclared species 'Q'", 9),
        ("not-gzip.mps.gz", b"\x1f\x8b plain text", "gzip", None),
        ("garbage.npz", b"not a zip archive", "npz", None),
        ("bad-index.npz", _bad_npz, "malformed", None),
        ("short.npz", _npz_missing_key, "lower, upper, bounds", None),
        ("empty.xml", "", "Badly formed XML", 1),
        ("missing.mps", None, "No such file", None),
        ("model.txt", "whatever", "unknown model format", None),
    ],
)
def test_unreadable_files_raise_one_clear_error(tmp_path, name, content, words, line):
    path = tmp_path / name
    if callable(content):
        content(path)
    elif isinstance(content, bytes):
        path.write_bytes(content)
    elif content is not None:
        write(path, content)
    with pytest.raises(dm.ModelReadError) as info:
        dm.read_model(path)
    e = info.value
    assert str(e).startswith(str(path))
    assert e.path == str(path)
    assert words in str(e)
    assert e.line == line
    assert e.__cause__ is None
    assert e.__context__ is None or e.__suppress_context__


@pytest.mark.parametrize(
    ("module", "library", "name", "text"),
    [
        ("highspy", "highspy", "m.mps", mps_text("free")),
        ("libsbml", "python-libsbml", "m.xml", sbml_text("fbc2")),
    ],
)
def test_missing_reader_library_names_the_extra(tmp_path, monkeypatch, module, library, name, text):
    monkeypatch.setitem(sys.modules, module, None)  # makes the import fail
    with pytest.raises(dm.MissingExtraError) as info:
        dm.read_model(write(tmp_path / name, text))
    assert library in str(info.value)
    assert 'pip install "dornvex[models]"' in str(info.value)


# --- arguments of the analyses ---------------------------------------------------------


def test_constraint_bounds_are_all_stored(tmp_path):
    # Zeros and infinities must be stored: ineq_red reads a missing entry as 0.
    system = dm.read_model(write(tmp_path / "m.lp", LP_TEXT))
    lower, upper = system.constraint_bound_columns()
    for column, values in ((lower, system.lower), (upper, system.upper)):
        assert isinstance(column, sp.csc_matrix)
        assert column.shape == (system.rows, 1)
        assert column.nnz == system.rows
        assert column.dtype == np.float32
        assert same_bits(column.data, values)
        assert np.array_equal(column.indices, np.arange(system.rows))


def test_unstored_bound_would_change_the_result():
    # 5 <= x + y <= inf, x in [0, 100], y in [0, 1]: x >= 4.  Left unstored,
    # the infinite upper side would read as 0 and make x <= 0 as well.
    a = sp.csr_matrix(np.float32([[1, 1]]))
    system = dm.ConstraintSystem(a, [5], [INF], [[0, 100], [0, 1]])
    ours = dornvex.ineq_red(*system.ineq_red_arguments())
    unstored = sp.csc_matrix((1, 1), dtype=np.float32)
    naive = dornvex.ineq_red(system.bounds, a, system.constraint_bound_columns()[0], unstored)
    assert ours.tolist() == [[4, 100], [0, 1]]
    assert naive.tolist() == [[4, 0], [0, 1]]


def example_systems():
    return [dm.read_model(EXAMPLES / "afiro.mps"), dm.read_model(EXAMPLES / "textbook.xml.gz")]


@pytest.mark.parametrize("which", ["afiro", "textbook", "ranges"])
def test_flat_tables_agree_with_ineq_red(tmp_path, which):
    if which == "ranges":
        system = dm.read_model(write(tmp_path / "r.mps", mps_text("free")))
    else:
        system = example_systems()[0 if which == "afiro" else 1]
    sparse = dornvex.ineq_red(*system.ineq_red_arguments())
    args = system.ineq_red_old_arguments()
    flat = dornvex.ineq_red_old(*args)
    assert flat is args[0]
    assert same_bits(np.ascontiguousarray(sparse), flat)
    assert not same_bits(flat, system.bounds)  # something was tightened
    assert same_bits(system.ineq_red_arguments()[0], system.bounds)  # the system kept its bounds


def test_flat_tables_hold_the_constraint_properties():
    system = example_systems()[1]
    _, _, C, M, S, T = dm.flat_tables(system.matrix, system.columns, system.lower, system.upper)
    cols, mags, signs, positions = dornvex.define_constraints_properties(system.matrix)
    for i, row in enumerate(cols):
        k = len(row)
        assert C[i, :k].tolist() == row
        assert (C[i, k:] == -1).all()
        assert M[i, :k].tolist() == mags[i]
        assert S[i, :k].tolist() == signs[i]
    for j in range(system.columns):
        listed = sorted(positions.get(j, {}))
        assert T[j, : len(listed)].tolist() == listed
        assert (T[j, len(listed) :] == -1).all()


def test_echelon_matrix_carries_the_right_hand_sides(tmp_path):
    system = dm.read_model(write(tmp_path / "r.mps", mps_text("free")))
    system.lower[1] = system.upper[1] = 6  # LIM2 becomes an equality
    m = system.echelon_matrix()
    assert m.dtype == np.float64
    assert m.shape == (1, system.columns + 2)
    assert m.toarray().tolist() == [[*MPS_MATRIX[1].tolist(), 6.0, 6.0]]


def test_system_rejects_shapes_that_do_not_fit():
    a = sp.csr_matrix(np.float32([[1, 1]]))
    with pytest.raises(ValueError, match="constraint bounds"):
        dm.ConstraintSystem(a, [0, 0], [1], [[0, 1], [0, 1]])
    with pytest.raises(ValueError, match="variable bounds"):
        dm.ConstraintSystem(a, [0], [1], [[0, 1]])
