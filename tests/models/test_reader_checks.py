"""The checks every reader shares: values, repeated names, compressed streams
whatever the file's name, and names written exactly by ``tighten``."""

import gzip
import json
import zlib

import highspy
import numpy as np
import pytest
import scipy.io
import scipy.sparse as sp
from hostile_models import gzip_bomb, slow_npz
from models_fixtures import lp_model, mps_text, run, write

import dornvex_models as dm
from dornvex_models.formats import ReadLimits

MiB = 1 << 20


def json_text(coefficient=1.0, lower=0.0, met_ids=("A", "B")):
    doc = {
        "id": "j",
        "metabolites": [{"id": m} for m in met_ids],
        "reactions": [
            {"id": "R1", "metabolites": {"A": coefficient, "B": 1}, "lower_bound": lower,
             "upper_bound": 10},
            {"id": "R2", "metabolites": {"B": -1}, "lower_bound": 0, "upper_bound": 10},
        ],
    }  # fmt: skip
    return json.dumps(doc)  # NaN and Infinity as Python's JSON writes them


def write_json(path, **changes):
    return write(path, json_text(**changes))


def write_mat(path, s=None, lb=None, rxns=("R1", "R2")):
    names = np.empty((len(rxns), 1), dtype=object)
    names[:, 0] = list(rxns)
    model = {
        "S": sp.csc_matrix(np.array([[1.0, 0.0], [1.0, -1.0]]) if s is None else s),
        "lb": np.array([0.0, 0.0]) if lb is None else lb,
        "ub": np.array([10.0, 10.0]),
        "rxns": names,
    }
    scipy.io.savemat(str(path), {"m": model})
    return path


def write_npz(path, **changes):
    system = dm.ConstraintSystem(
        matrix=sp.csr_matrix(np.array([[1.0, 0.0], [1.0, -1.0]])),
        lower=np.zeros(2),
        upper=np.zeros(2),
        bounds=np.array([[0.0, 10.0], [0.0, 10.0]]),
        row_names=changes.pop("row_names", ["A", "B"]),
        column_names=changes.pop("column_names", ["R1", "R2"]),
    )
    system.save_npz(path)
    return path


# --- values: every family refuses the same values in the same words -----------------------


@pytest.mark.parametrize(
    ("name", "make", "message"),
    [
        ("m.json", lambda p: write_json(p, coefficient=float("nan")),
         "the coefficient of metabolite 'A' and reaction 'R1' is not a number (NaN)"),
        ("m.json", lambda p: write_json(p, coefficient=float("inf")),
         "the coefficient of metabolite 'A' and reaction 'R1' is infinite"),
        ("m.json", lambda p: write_json(p, coefficient=1e39),
         "the coefficient of metabolite 'A' and reaction 'R1' is 1e+39, beyond the float32"),
        ("m.json", lambda p: write_json(p, lower=-1e39),
         "the lower bound of reaction 'R1' is -1e+39, beyond the float32 range"),
        ("m.json", lambda p: write_json(p, lower=float("nan")),
         "the lower bound of reaction 'R1' is not a number (NaN)"),
        ("m.json.gz", lambda p: write_json(p, lower=float("nan")),
         "the lower bound of reaction 'R1' is not a number (NaN)"),
        ("m.mat", lambda p: write_mat(p, s=np.array([[np.nan, 0.0], [1.0, -1.0]])),
         "the coefficient of metabolite 'R0' and reaction 'R1' is not a number (NaN)"),
        ("m.mat", lambda p: write_mat(p, s=np.array([[np.inf, 0.0], [1.0, -1.0]])),
         "the coefficient of metabolite 'R0' and reaction 'R1' is infinite"),
        ("m.mat", lambda p: write_mat(p, lb=np.array([-1e39, 0.0])),
         "the lower bound of reaction 'R1' is -1e+39, beyond the float32 range"),
        ("m.mat", lambda p: write_mat(p, lb=np.array([0.0, np.nan])),
         "the lower bound of reaction 'R2' is not a number (NaN)"),
    ],
)  # fmt: skip
def test_values_are_refused_alike(tmp_path, name, make, message):
    path = make(tmp_path / name)
    with pytest.raises(dm.ModelReadError) as info:
        dm.read_model(path)
    assert message in str(info.value)
    result = run("report", path)
    assert result.returncode == 1
    assert message in result.stderr
    assert "Traceback" not in result.stderr


def _cobra_model(cobra, lower=0.0, coefficient=1.0):
    model = cobra.Model("api")
    a = cobra.Metabolite("A", compartment="c")
    r = cobra.Reaction("R1", lower_bound=0, upper_bound=10)
    r.add_metabolites({a: coefficient})
    model.add_reactions([r])
    r.lower_bound = lower
    return model


def _model_like(lower):
    """What ``from_cobra`` reads of a model (its solver refuses a NaN bound
    itself, an object built otherwise need not)."""
    from types import SimpleNamespace

    class Metabolite:
        id = "A"

    a = Metabolite()
    r = SimpleNamespace(id="R1", metabolites={a: 1.0}, lower_bound=lower, upper_bound=10.0)
    return SimpleNamespace(id="like", metabolites=[a], reactions=[r])


@pytest.mark.parametrize(
    ("changes", "message"),
    [
        ({"lower": -1e39}, "the lower bound of reaction 'R1' is -1e+39, beyond the float32"),
        (
            {"coefficient": float("inf")},
            "the coefficient of metabolite 'A' and reaction 'R1' is infinite",
        ),
        ({"coefficient": 1e39}, "the coefficient of metabolite 'A' and reaction 'R1' is 1e+39"),
    ],
)
def test_from_cobra_refuses_the_same_values(changes, message):
    cobra = pytest.importorskip("cobra")
    with pytest.raises(dm.ModelReadError) as info:
        dm.from_cobra(_cobra_model(cobra, **changes))
    assert message in str(info.value)


def test_from_cobra_refuses_a_nan_bound():
    # Through the API a NaN bound would reach the exported safe bounds.
    with pytest.raises(dm.ModelReadError, match="lower bound of reaction 'R1' is not a number"):
        dm.from_cobra(_model_like(float("nan")))
    assert dm.from_cobra(_model_like(-5.0)).file_bounds()[0, 0] == -5.0


def test_from_highs_goes_through_the_checks():
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    lp = highspy.HighsLp()
    lp.num_col_, lp.num_row_ = 1, 1
    lp.col_cost_ = np.zeros(1)
    lp.col_lower_, lp.col_upper_ = np.zeros(1), np.array([1e39])
    lp.row_lower_, lp.row_upper_ = np.zeros(1), np.ones(1)
    lp.a_matrix_.format_ = highspy.MatrixFormat.kColwise
    lp.a_matrix_.start_, lp.a_matrix_.index_ = np.array([0, 1]), np.array([0])
    lp.a_matrix_.value_ = np.array([2.0])
    lp.col_names_, lp.row_names_ = ["x"], ["c"]
    h.passModel(lp)
    assert dm.from_highs(h).file_bounds()[0, 1] == np.inf  # HiGHS: 1e39 is infinite
    lp.num_col_, lp.col_names_ = 2, ["x", "x"]
    lp.col_cost_, lp.col_lower_, lp.col_upper_ = np.zeros(2), np.zeros(2), np.ones(2)
    lp.a_matrix_.start_, lp.a_matrix_.index_ = np.array([0, 1, 2]), np.array([0, 0])
    lp.a_matrix_.value_ = np.array([2.0, 3.0])
    h.passModel(lp)
    with pytest.raises(dm.ModelReadError) as info:
        dm.from_highs(h)
    assert str(info.value) == (
        "the HiGHS model: two variables are named 'x' (the variable 1 and 2); "
        "names must be distinct"
    )


# --- repeated names ------------------------------------------------------------------------

DUPLICATE_ROWS_MPS = """NAME          DUP
ROWS
 N  OBJ
 L  R1
 L  R1
COLUMNS
    X         OBJ       1.0          R1        1.0
    Y         R1        2.0
RHS
    RHS       R1        4.0
ENDATA
"""

DUPLICATE_COLUMNS_MPS = """NAME          DUP
ROWS
 N  OBJ
 L  R1
 G  R2
COLUMNS
    X         R1        1.0
    Y         R1        2.0          R2        1.0
    X         R2        3.0
RHS
    RHS       R1        4.0          R2        1.0
ENDATA
"""


@pytest.mark.parametrize(
    ("name", "make", "message"),
    [
        ("rows.mps", lambda p: write(p, DUPLICATE_ROWS_MPS),
         "two constraints are named 'R1' (the constraint 1 and 2)"),
        # X's entries apart: HiGHS would read it as two columns, without names.
        ("columns.mps", lambda p: write(p, DUPLICATE_COLUMNS_MPS),
         "two variables are named 'X' (the variable 1 and 3)"),
        ("rows.mps.gz", lambda p: write(p, DUPLICATE_ROWS_MPS), "two constraints are named 'R1'"),
        ("rows.lp", lambda p: write(p, lp_model(" c1: x + y <= 4\n c1: x - y >= 1")),
         "two constraints are named 'c1' (the constraint 1 and 2)"),
        ("m.json", lambda p: write_json(p, met_ids=("A", "B", "A")),
         "two metabolites are named 'A' (the metabolite 1 and 3)"),
        ("m.mat", lambda p: write_mat(p, rxns=("R1", "R1")),
         "two reactions are named 'R1' (the reaction 1 and 2)"),
        ("m.npz", lambda p: write_npz(p, column_names=["R", "R"]),
         "two variables are named 'R' (the variable 1 and 2)"),
    ],
)  # fmt: skip
def test_repeated_names_are_refused(tmp_path, name, make, message):
    path = make(tmp_path / name)
    with pytest.raises(dm.ModelReadError) as info:
        dm.read_model(path)
    assert message in str(info.value)


# --- compressed streams, whatever the name -------------------------------------------------

MPS = mps_text("free")


@pytest.mark.parametrize(
    ("name", "pack"),
    [
        ("gzip-named.mps", gzip.compress),
        ("zlib-named.mps", zlib.compress),
        ("plain.mps.gz", gzip.compress),
        ("two-members.mps.gz", lambda d: gzip.compress(d[:100]) + gzip.compress(d[100:])),
    ],
)
def test_compressed_stream_is_read_whatever_its_name(tmp_path, name, pack):
    path = tmp_path / name
    path.write_bytes(pack(MPS.encode()))
    plain = dm.read_model(write(tmp_path / "plain.mps", MPS))
    system = dm.read_model(path)
    assert (system.file_matrix() != plain.file_matrix()).nnz == 0
    assert system.row_names == plain.row_names


@pytest.mark.parametrize(
    ("name", "head"),
    [
        ("bomb.mps", b"NAME BOMB\nROWS\n"),
        ("bomb.lp", b"Minimize\n obj: x\n"),
        ("bomb.xml", b"<sbml>"),
        ("bomb.json.gz", b'{"reactions": []'),
        ("bomb.mat.gz", b"MATLAB 5.0 MAT-file".ljust(124) + b"\x00\x01IM"),
        ("bomb.json", b'{"reactions": []'),
    ],
)
def test_gzip_stream_under_any_name_keeps_the_limit(tmp_path, name, head):
    # Saved as .mps or .lp, HiGHS would unpack the stream itself, past any limit.
    path = gzip_bomb(tmp_path / name, 24 * MiB, head)
    with pytest.raises(dm.ModelReadError, match="decompresses to more than 4 MiB"):
        dm.read_model(path, ReadLimits(max_decompressed=4 * MiB))
    result = run("report", "--max-decompressed", "4M", path)
    assert result.returncode == 1
    assert "decompresses to more than 4 MiB, the limit (--max-decompressed)" in result.stderr
    assert not list(tmp_path.glob("**/plain-*"))


def test_damaged_streams_are_refused(tmp_path):
    packed = gzip.compress(MPS.encode())
    for name, data, words in (
        ("cut.mps", packed[:-20], "compressed data end early"),
        ("tail.mps", packed + b"more", "data after the end of the compressed stream"),
        ("fake.mps.gz", MPS.encode(), "no gzip signature"),
    ):
        path = tmp_path / name
        path.write_bytes(data)
        with pytest.raises(dm.ModelReadError, match=words):
            dm.read_model(path)


# --- tighten: read once, names written exactly or refused ------------------------------------

NAMED_LP = lp_model(
    " c1: x.y + y <= 10\n c2: x.y - y >= -0.5\n c_3: y + w <= 4",
    " x.y <= 1000\n y <= 1000\n w <= 0.5",
    objective="x.y + y",
)


@pytest.mark.parametrize(
    ("source", "out", "message"),
    [
        # LP names cannot hold - [ ^ * > (HiGHS would rename every column c0, c1, ...).
        (("m.mps", mps_text("free").replace("X3", "X-3")), "o.lp", ("the variable name 'X-3' "
         "cannot be written in the LP format")),
        (("m.mps", mps_text("free").replace("X3", "X[3]")), "o.lp", "'X[3]' cannot be written"),
        # HiGHS writes a ranged row to LP as two rows, LIM1lo and LIM1up.
        (("m.mps", mps_text("free")), "o.lp", ("the constraint name 'LIM1' does not survive the "
         "LP format (HiGHS writes 'LIM1lo') (write .mps instead)")),
        (("m.mps", mps_text("free").replace("X3", "X^3")), "o.lp", "'X^3' cannot be written"),
        (("m.mps", mps_text("free").replace("X3", "X*3")), "o.lp", "'X*3' cannot be written"),
        (("m.mps", mps_text("free").replace("X3", "X>3")), "o.lp", "'X>3' cannot be written"),
        # Free MPS cannot hold a name with a space (HiGHS would write X_ONE).
        (("m.mps", mps_text("fixed", {"LIM1": "LIM ONE"})), "o.mps", ("the constraint name "
         "'LIM ONE' cannot be written in the MPS format")),
        (("m.mps", mps_text("fixed", {"LIM1": "LIM ONE"})), "o.lp", "'LIM ONE' cannot"),
    ],
)  # fmt: skip
def test_tighten_refuses_a_name_the_format_cannot_hold(tmp_path, source, out, message):
    model = write(tmp_path / source[0], source[1])
    target = tmp_path / out
    result = run("tighten", model, "-o", target)
    assert result.returncode == 2, result.stderr
    assert message in result.stderr
    assert not target.exists()


@pytest.mark.parametrize("out", ["o.lp", "o.mps", "o.mps.gz"])
def test_tighten_keeps_names_exactly(tmp_path, out):
    model = write(tmp_path / "m.lp", NAMED_LP.replace("w", "w!#$%&(),;?@_{}~"))
    result = run("tighten", model, "-o", tmp_path / out)
    assert result.returncode == 0, result.stderr
    original, written = dm.read_model(model), dm.read_model(tmp_path / out)
    assert written.column_names == original.column_names
    assert written.row_names == original.row_names


def test_tighten_reads_the_model_once(tmp_path, monkeypatch):
    from dornvex_models.cli import main

    model = write(tmp_path / "m.mps.gz", mps_text("free"))
    log = tmp_path / "reads.txt"  # the work runs in a process of its own
    read = highspy.Highs.readModel

    def counted(self, filename):
        with open(log, "a") as f:
            f.write(filename + "\n")
        return read(self, filename)

    monkeypatch.setattr(highspy.Highs, "readModel", counted)
    out = tmp_path / "o.mps"
    assert main(["tighten", "-q", str(model), "-o", str(out)]) == 0
    # The model once; the written file once more, to make sure of its names.
    reads = log.read_text().split()
    assert len(reads) == 2
    assert reads[1].endswith("out.mps")


@pytest.mark.parametrize(
    ("make", "options", "message"),
    [
        # A gzip stream saved as .mps: HiGHS would unpack it without a limit.
        (lambda p: gzip_bomb(p / "bomb.mps", 24 * MiB, b"NAME BOMB\nROWS\n"),
         ["--max-decompressed", "4M"], "decompresses to more than 4 MiB, the limit"),
        (lambda p: slow_npz(p / "slow.npz"), ["--timeout", "1"],
         "the time limit of 1 s was reached (--timeout); nothing written"),
    ],
)  # fmt: skip
def test_tighten_keeps_the_limits(tmp_path, monkeypatch, make, options, message):
    model = make(tmp_path)
    out = tmp_path / "out" / ("o" + "".join(model.suffixes))
    out.parent.mkdir()
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    monkeypatch.setenv("TMPDIR", str(scratch))
    result = run("tighten", *options, model, "-o", out)
    assert result.returncode == 1, result.stderr
    assert message in result.stderr
    assert "Traceback" not in result.stderr
    assert list(out.parent.iterdir()) == []
    assert list(scratch.iterdir()) == []  # no decompressed copy, no private folder left
