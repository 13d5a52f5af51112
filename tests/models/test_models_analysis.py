"""The analysis API of dornvex_models: named results, the private native
module, safe bounds, ``tighten``, ``--bounds`` and ``--fva``."""

import csv
import json
import os

import numpy as np
import pytest
import scipy.sparse as sp
from models_fixtures import lp_model, mps_text, run, sbml_text, untimed, write

import dornvex
import dornvex_models as dm
from dornvex_models.native import module as native
from dornvex_models.report.table import text_rows
from dornvex_models.safe_text import json_value

highspy = pytest.importorskip("highspy")

INF = np.inf


def system_of(rows, lower, upper, bounds, row_names, column_names, fmt=""):
    return dm.ConstraintSystem(
        matrix=sp.csr_matrix(np.array(rows, dtype=np.float64)),
        lower=np.array(lower, dtype=np.float64),
        upper=np.array(upper, dtype=np.float64),
        bounds=np.array(bounds, dtype=np.float64),
        row_names=row_names,
        column_names=column_names,
        format=fmt,
    )


# --- the private native module -------------------------------------------------------------


def _random_matrix(seed, m, n, density=0.4):
    rng = np.random.default_rng(seed)
    a = sp.random(m, n, density=density, random_state=rng, format="csr")
    a.data = np.round(rng.normal(size=a.nnz) * 4) / 2  # repeats, zeros, exchanges
    a.data[rng.random(a.nnz) < 0.1] = 0.0
    return sp.csr_matrix(a, dtype=np.float64)


@pytest.mark.parametrize("seed", range(6))
def test_native_elimination_equals_the_public_one_and_orders_its_rows(seed):
    a = _random_matrix(seed, 12, 9)
    reduced, order = native.reduced_row_echelon_form(a)
    public = dornvex.to_reduced_row_echelon_form(a)
    for name in ("data", "indices", "indptr"):
        assert getattr(reduced, name).tobytes() == getattr(public, name).tobytes()
    assert sorted(order) == list(range(12))
    assert list(order) != list(range(12)) or seed > 2  # most seeds exchange rows
    # Row k of the result is input row order[k]: eliminating the input with
    # its rows in that order needs no exchange and gives the same result.
    again, order2 = native.reduced_row_echelon_form(a[np.asarray(order)])
    assert list(order2) == list(range(12))
    for name in ("data", "indices", "indptr"):
        assert getattr(again, name).tobytes() == getattr(reduced, name).tobytes()


def test_native_bound_tightening_equals_the_public_one_with_its_passes():
    rng = np.random.default_rng(5)
    a = sp.random(30, 20, density=0.2, random_state=rng, format="csr", dtype=np.float32)
    bounds = np.column_stack([-rng.random(20) * 50, rng.random(20) * 50]).astype(np.float32)
    lo = dm.bound_column(-rng.random(30).astype(np.float32))
    hi = dm.bound_column(rng.random(30).astype(np.float32))
    ours, passes = native.ineq_red(bounds, a, lo, hi)
    public = dornvex.ineq_red(bounds, a, lo, hi)
    assert ours.dtype == public.dtype
    assert ours.tobytes() == public.tobytes()
    assert 1 <= passes <= 100
    # x + y in [0, 10], both in [0, 100]: two passes (the second changes nothing)
    one = sp.csr_matrix(np.float32([[1, 1]]))
    b = np.float32([[0, 100], [0, 100]])
    _, two = native.ineq_red(b, one, dm.bound_column([0.0]), dm.bound_column([10.0]))
    assert two == 2


# --- named results ----------------------------------------------------------------------------


def exchanged_system():
    """Column x pivots in the last row, so rows 0 and 3 exchange; T (row 0)
    ends last, dependent and inconsistent; S is dependent."""
    #       x  y  z
    rows = [
        [0, 3, 0],  # T: 3y = 5 (inconsistent with P)
        [0, 1, 0],  # P: y = 1
        [0, 2, 0],  # S: 2y = 2 (dependent on P)
        [1, 0, 0],  # Q: x = 1
        [0, 0, 1],  # W: z <= 4 (no equality)
    ]
    return system_of(
        rows,
        [5, 1, 2, 1, -INF],
        [5, 1, 2, 1, 4],
        [[-10, 10]] * 3,
        ["T", "P", "S", "Q", "W"],
        ["x", "y", "z"],
    )


def test_dependent_and_inconsistent_rows_by_name_after_exchanges():
    a = dm.analyse(exchanged_system())
    e = a.echelon
    assert e.equality_rows == ("T", "P", "S", "Q")
    assert list(e.row_order) == [3, 1, 2, 0]  # T and Q exchanged
    assert e.rank == 2
    assert e.pivot_variables == ("x", "y")
    assert e.free_variables == ("z",)
    assert set(e.dependent_rows) == {"S", "T"}
    assert e.inconsistent_rows == ("T",)
    s = a.summary["reduced_row_echelon_form"]
    assert s["inconsistent_row_names"] == ["T"]
    assert s["dependent_rows"] == 2


def test_determinable_pairs_with_implied_values():
    system = system_of(
        [[2, 0, 0], [0, 1e-9, 4], [1, 1, 0]],
        [6, -INF, 0],
        [6, 8, 5],
        [[-10, 10]] * 3,
        ["fix", "cap", "sum"],
        ["x", "y", "z"],
    )
    d = dm.analyse(system, stages=["determinable variables"]).determinable
    pairs = {(p.row, p.column): p for p in d.pairs}
    assert set(pairs) == {("fix", "x"), ("cap", "z")}
    assert pairs["fix", "x"].implied_value == 3.0
    assert pairs["fix", "x"].coefficient == 2.0
    assert pairs["cap", "z"].implied_value is None  # not an equality


def test_groups_singletons_and_stages():
    system = system_of(
        [[1, 1, 0, 0], [0, 0, 1, 1], [0, 0, 0, 1], [0, 0, 0, 0]],
        [0, 0, 0, 0],
        [1, 1, 1, 1],
        [[0, 1]] * 4,
        ["r0", "r1", "r2", "empty"],
        ["a", "b", "c", "d"],
    )
    a = dm.analyse(system, stages=["free-variable groups", "constraint properties"])
    assert a.echelon is None
    assert a.tightening is None
    assert a.determinable is None
    members = [(g.rows, g.columns) for g in a.groups.groups]
    assert (("r0",), ("a", "b")) in members
    assert (("r1", "r2"), ("c", "d")) in members
    p = a.properties
    assert p.empty_rows == ("empty",)
    assert [(s.name, s.other) for s in p.singleton_rows] == [("r2", "d")]
    assert {s.name for s in p.singleton_columns} == {"a", "b", "c"}
    assert a.summary["bound_tightening"] is None
    with pytest.raises(ValueError, match="unknown stages"):
        dm.analyse(system, stages=["nope"])


def test_blocked_reactions_and_dead_end_metabolites():
    # B is made by R_dead only: steady state forces R_dead to 0.
    system = system_of(
        [[1, -1, -1], [0, 0, 1]],
        [0, 0],
        [0, 0],
        [[0, 10], [0, 1000], [0, 1000]],
        ["A", "B"],
        ["R_in", "R_out", "R_dead"],
        fmt="sbml",
    )
    a = dm.analyse(system)
    assert a.tightening.blocked == ("R_dead",)
    assert a.tightening.newly_fixed == ("R_dead",)
    assert [s.name for s in a.properties.singleton_rows] == ["B"]
    assert a.summary["row_kind"] == "metabolite"
    summary = dict(a.summary, file="x.xml", seconds=dict(a.summary["seconds"], read=0.0))
    rows = {k: v for k, v, _ in text_rows(summary)}
    # the dead-end metabolites are an answer, named once, among the answers
    assert "dead-end metabolites (in one reaction) (1): B" in rows["answers"]
    assert "dead-end" not in rows["constraint properties"]
    # propagation's list is not shown as the whole answer: the answers lead
    assert "fixed at zero by propagation (1): R_dead" in rows["bound tightening"]
    assert "blocked reactions (1): R_dead" in rows["answers"]


def test_short_reprs():
    n = 5000
    system = dm.ConstraintSystem(
        matrix=sp.identity(n, format="csr"),
        lower=np.zeros(n),
        upper=np.ones(n),
        bounds=np.tile([0.0, 2.0], (n, 1)),
        name="big",
    )
    assert len(repr(system)) < 200
    a = dm.analyse(system)
    assert len(repr(a)) < 400
    assert "big" in repr(a)
    assert len(repr(a.tightening)) < 200
    assert len(repr(a.echelon)) < 200


# --- safe bounds ------------------------------------------------------------------------------


@pytest.mark.parametrize("value", [0.1, 0.7, -0.3, 1e-3, 123456.789])
def test_exported_bounds_contain_the_lp_range_where_float32_cuts(value):
    # x = value: ineq_red fixes x at float32(value), which lies on one side of it.
    system = system_of(
        [[1, 0], [1, 1]],
        [value, -INF],
        [value, 1e6],
        [[-1e6, 1e6], [0, 0.1]],
        ["fix", "cap"],
        ["x", "y"],
    )
    a = dm.analyse(system, fva=True)
    t = a.tightening
    raw = t.float32_after[0]
    assert raw[0] == raw[1] == np.float32(value)
    e = t.exported
    assert e.lower[0] <= value <= e.upper[0]
    assert e.lower[0] <= a.fva.minimum[0]
    assert a.fva.maximum[0] <= e.upper[0]
    # never looser than the file's bound; an untouched bound is the file's own
    assert e.lower[1] == 0.0
    assert e.upper[1] == 0.1
    assert a.summary["fva"]["comparison"]["violations"] == []


def test_bound_beyond_float32_is_not_cut():
    # 1e39 is finite in the file and infinite in float32: the proof keeps the truth.
    system = system_of([[1, -1]], [0], [0], [[-INF, 1e39], [-INF, INF]], ["eq"], ["x", "y"])
    e = dm.analyse(system).tightening.exported
    assert e.upper[0] == 1e39
    assert e.upper[1] >= 1e39


# --- from_highs, from_cobra and the COBRA readers ------------------------------------------


def _same_system(a, b, names=True):
    assert a.matrix.shape == b.matrix.shape
    assert (a.file_matrix() != b.file_matrix()).nnz == 0
    np.testing.assert_array_equal(a.file_bounds(), b.file_bounds())
    np.testing.assert_array_equal(a.file_lower(), b.file_lower())
    np.testing.assert_array_equal(a.file_upper(), b.file_upper())
    if names:
        assert a.row_names == b.row_names
        assert a.column_names == b.column_names


def _without_times(summary):
    out = {
        k: v for k, v in summary.items() if k not in ("format", "name", "row_kind", "column_kind")
    }
    return untimed(json.loads(json.dumps(json_value(out))))


def test_from_highs_equals_reading_the_file(tmp_path):
    path = write(tmp_path / "m.mps", mps_text("free"))
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    h.readModel(str(path))
    from_file, from_object = dm.read_model(path), dm.from_highs(h)
    _same_system(from_file, from_object)
    assert _without_times(dm.analyse(from_file).summary) == _without_times(
        dm.analyse(from_object).summary
    )


def _cobra_model(cobra):
    model = cobra.Model("tiny")
    a, b, c = (cobra.Metabolite(x, compartment="c") for x in ("A", "B", "C"))
    reactions = []
    for rid, mets, lo, up in (
        ("IN", {a: 1}, 0, 10),
        ("AB", {a: -2, b: 1.5}, -1000, 1000),
        ("BC", {b: -1, c: 1}, 0, 1000),
        ("OUT", {c: -1}, 0, 1000),
        ("DEAD", {b: -1}, 0, 0),
    ):
        r = cobra.Reaction(rid, lower_bound=lo, upper_bound=up)
        r.add_metabolites(mets)
        reactions.append(r)
    model.add_reactions(reactions)
    return model


@pytest.mark.parametrize("ending", [".json", ".mat", ".xml"])
def test_from_cobra_equals_reading_the_file(tmp_path, ending):
    cobra = pytest.importorskip("cobra")
    model = _cobra_model(cobra)
    path = tmp_path / ("tiny" + ending)
    {
        ".json": cobra.io.save_json_model,
        ".mat": cobra.io.save_matlab_model,
        ".xml": cobra.io.write_sbml_model,
    }[ending](model, str(path))
    from_file = dm.read_model(path)
    from_object = dm.from_cobra(model)
    # cobrapy writes SBML ids with the M_ / R_ prefixes, which the reader removes as cobrapy does
    assert from_file.row_names == from_object.row_names
    assert from_file.column_names == from_object.column_names
    _same_system(from_file, from_object, names=True)
    summary_file = _without_times(dm.analyse(from_file).summary)
    summary_object = _without_times(dm.analyse(from_object).summary)
    if ending != ".xml":
        assert summary_file == summary_object
    else:
        assert (
            summary_file["bound_tightening"]["passes"]
            == summary_object["bound_tightening"]["passes"]
        )


@pytest.mark.parametrize("ending", [".json", ".mat"])
def test_cobra_files_are_read_without_cobrapy(tmp_path, monkeypatch, ending):
    import sys

    cobra = pytest.importorskip("cobra")
    model = _cobra_model(cobra)
    path = tmp_path / ("tiny" + ending)
    (cobra.io.save_json_model if ending == ".json" else cobra.io.save_matlab_model)(
        model, str(path)
    )
    monkeypatch.setitem(sys.modules, "cobra", None)
    _same_system(dm.read_model(path), dm.from_cobra(model))


# --- the command: tighten, --bounds, --fva --------------------------------------------------


def _lp_values(path):
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    h.readModel(str(path))
    h.run()
    return h.getModelStatus(), h.getInfo().objective_function_value


TIGHT_LP = lp_model(
    " c1: x + y + z <= 10\n c2: x - y = 0.1\n c3: 3 y + w >= 0.7",
    " x <= 1000\n y <= 1000\n z <= 1000\n w <= 0.7",
    objective="x + 2 y - z",
)


@pytest.mark.parametrize("ending", [".mps", ".lp", ".mps.gz", ".xml", ".npz"])
def test_tighten_round_trip(tmp_path, ending):
    if ending == ".xml":
        source = write(tmp_path / "m.xml", sbml_text("fbc2"))
    elif ending == ".npz":
        source = tmp_path / "m.npz"
        dm.read_model(write(tmp_path / "m.lp", TIGHT_LP)).save_npz(source)
    elif ending == ".lp":
        source = write(tmp_path / "m.lp", TIGHT_LP)
    else:
        h = highspy.Highs()
        h.setOptionValue("output_flag", False)
        h.readModel(str(write(tmp_path / "s.lp", TIGHT_LP)))
        source = tmp_path / "m.mps"
        h.writeModel(str(source))
        if ending.endswith(".gz"):
            source = write(tmp_path / "m.mps.gz", source.read_text())
    out = tmp_path / ("out" + ending)
    result = run("tighten", source, "-o", out)
    assert result.returncode == 0, result.stderr
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".dornvex")) == []
    original, written = dm.read_model(source), dm.read_model(out)
    exported = dm.analyse(original, stages=["bound tightening"]).tightening.exported
    order = [written.column_names.index(n) for n in original.column_names]  # LP reorders
    rows = [written.row_names.index(n) for n in original.row_names]
    lower, upper = written.file_bounds()[order].T
    if ending == ".xml":  # libSBML writes 15 digits: moved outward, never inward
        assert np.all(lower <= exported.lower)
        assert np.all(upper >= exported.upper)
        np.testing.assert_allclose(lower, exported.lower, rtol=1e-14)
        np.testing.assert_allclose(upper, exported.upper, rtol=1e-14)
    else:
        np.testing.assert_array_equal(lower, exported.lower)
        np.testing.assert_array_equal(upper, exported.upper)
    assert (written.file_matrix()[rows][:, order] != original.file_matrix()).nnz == 0
    np.testing.assert_array_equal(written.file_lower()[rows], original.file_lower())
    np.testing.assert_array_equal(written.file_upper()[rows], original.file_upper())
    assert np.any(exported.lower != original.file_bounds()[:, 0]) or np.any(
        exported.upper != original.file_bounds()[:, 1]
    )
    if ending in (".mps", ".lp"):
        (s0, v0), (s1, v1) = _lp_values(source), _lp_values(out)
        assert s0 == s1 == highspy.HighsModelStatus.kOptimal
        assert abs(v0 - v1) <= 1e-9 * max(1.0, abs(v0))


def test_tighten_sbml_keeps_shared_parameters_for_other_reactions(tmp_path):
    libsbml = pytest.importorskip("libsbml")
    # R_ab's upper bound 1000 ("big") is tightened; R_cat shares "big".
    source = write(tmp_path / "m.xml", sbml_text("fbc2"))
    out = tmp_path / "out.xml"
    assert run("tighten", source, "-o", out).returncode == 0
    doc = libsbml.readSBMLFromFile(str(out))
    model = doc.getModel()
    assert model.getParameter("big").getValue() == 1000.0
    assert model.getParameter("zero").getValue() == 0.0
    written = dm.read_model(out).file_bounds()
    original = dm.read_model(source).file_bounds()
    exported = dm.analyse(dm.read_model(source)).tightening.exported
    assert np.all(written[:, 0] <= exported.lower)
    assert np.all(written[:, 1] >= exported.upper)
    np.testing.assert_allclose(written, np.c_[exported.lower, exported.upper], rtol=1e-14)
    # R_cat (shares "zero" and "big") keeps the file's bounds where not tightened
    same = (exported.lower == original[:, 0], exported.upper == original[:, 1])
    assert np.all(written[same[0], 0] == original[same[0], 0])
    assert np.all(written[same[1], 1] == original[same[1], 1])


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["tighten", "MODEL", "-o", "missing/out.mps"], "does not exist"),
        (["tighten", "MODEL", "-o", "out.xml"], "cannot be written as sbml"),
        (["tighten", "MODEL", "-o", "out.txt"], "must end in"),
        (["tighten", ".", "-o", "out.mps"], "is a folder"),
        (["report", "--bounds", "missing/b.csv", "MODEL"], "does not exist"),
    ],
)
def test_options_that_cannot_be_honoured(tmp_path, args, message):
    model = write(tmp_path / "m.lp", TIGHT_LP)
    before = sorted(os.listdir(tmp_path))
    result = run(*[str(model) if a == "MODEL" else a for a in args], cwd=tmp_path)
    assert result.returncode == 2
    assert message in result.stderr
    assert result.stderr.count("\n") == 1
    assert result.stdout == ""
    assert sorted(os.listdir(tmp_path)) == before


KNOWN_LP = lp_model(" c1: x + y <= 4\n c2: x - y >= -1\n c3: y >= 1", " x <= 3\n y <= 10", "x")
INFEASIBLE_LP = lp_model(" c1: x + y >= 5", " x <= 1\n y <= 1", "x")
UNBOUNDED_LP = lp_model(" c1: x - y <= 1", " x free\n y free", "x")


def test_fva_and_bounds_csv(tmp_path):
    paths = [
        write(tmp_path / n, t)
        for n, t in (
            ("known.lp", KNOWN_LP),
            ("infeasible.lp", INFEASIBLE_LP),
            ("unbounded.lp", UNBOUNDED_LP),
        )
    ]
    result = run("report", "--json", "--fva", "--bounds", tmp_path / "b.csv", *paths)
    assert result.returncode == 0, result.stderr
    known, infeasible, unbounded = json.loads(result.stdout)["models"]
    names = known["bound_tightening"]["bounds"]["variable"]
    fva = known["fva"]
    # x in [0, 3], y in [1, 4] and x + y <= 4, x - y >= -1
    ranges = dict(zip(names, zip(fva["minimum"], fva["maximum"])))
    assert set(ranges) == {"x", "y"}
    np.testing.assert_allclose(ranges["x"], (0.0, 3.0), atol=1e-12)
    np.testing.assert_allclose(ranges["y"], (1.0, 2.5), atol=1e-12)
    assert fva["status"] == "optimal"
    assert fva["comparison"]["violations"] == []
    assert infeasible["fva"]["status"] == "infeasible"
    assert unbounded["fva"]["status"] == "optimal"
    assert "inf" in unbounded["fva"]["maximum"]
    assert "-inf" in unbounded["fva"]["minimum"]
    with open(tmp_path / "b-known.csv", newline="") as f:
        rows = list(csv.reader(f))
    assert rows[0] == [
        "name",
        "lower",
        "upper",
        "tightened_lower",
        "tightened_upper",
        "fva_min",
        "fva_max",
    ]
    assert [r[0] for r in rows[1:]] == names
    for r in rows[1:]:
        lo, up, tlo, tup, fmin, fmax = map(float, r[1:])
        assert lo <= tlo <= fmin <= fmax <= tup <= up
    text = run("report", "--fva", paths[1], paths[2])
    assert "the LP is infeasible" in text.stdout


def test_fva_jobs_give_the_same_ranges():
    rng = np.random.default_rng(3)
    n = 150
    a = sp.random(60, n, density=0.05, random_state=rng, format="csr")
    system = dm.ConstraintSystem(
        matrix=a, lower=-np.ones(60), upper=np.ones(60), bounds=np.tile([-5.0, 5.0], (n, 1))
    )
    one = dm.analyse(system, stages=[], fva=True).fva
    two = dm.analyse(system, stages=[], fva=True, fva_jobs=2).fva
    assert one.status == two.status == "optimal"
    assert two.jobs == 2
    np.testing.assert_allclose(one.minimum, two.minimum, rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(one.maximum, two.maximum, rtol=1e-9, atol=1e-9)
    assert one.skipped > 0


def test_fva_recheck_solves_a_side_beyond_the_exported_bounds_again():
    # x = y, y <= 3: max x = 3.  A warm-started LP may stop within HiGHS'
    # tolerances; such a value beyond the exported bound is solved again.
    system = system_of([[1, -1]], [0], [0], [[0, 5], [0, 3]], ["eq"], ["x", "y"])
    a = dm.analyse(system, fva=True)
    f, e = a.fva, a.tightening.exported
    assert f.maximum[0] == 3.0
    assert f.rechecked == 0
    f.maximum[0] = 3.0 + 1e-5
    assert [list(x) for x in f.outside(e.lower, e.upper)] == [[], [0]]
    f.recheck(system, e.lower, e.upper)
    assert f.maximum[0] == 3.0
    assert f.rechecked == 1
    assert f.compare(a.tightening)["violations"] == []
