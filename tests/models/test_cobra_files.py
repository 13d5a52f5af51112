"""COBRA MATLAB and JSON files, read without cobrapy, on files the tests write."""

import gzip
import json
import os

import numpy as np
import pytest
import scipy.io
import scipy.sparse as sp

import dornvex_models as dm
from dornvex_models.formats import ReadLimits

INF = np.inf

# Three metabolites, four reactions: IN -> A, A -> 2 B (reversible), B -> C, C ->.
S = np.array([[1, -1, 0, 0], [0, 2, -1, 0], [0, 0, 1, -1]], dtype=np.float64)
RXNS = ["IN", "AB", "BC", "OUT"]
METS = ["A", "B", "C"]


def cell(names):
    out = np.empty((len(names), 1), dtype=object)
    for k, name in enumerate(names):
        out[k, 0] = name
    return out


def model_struct(**changes):
    fields = {
        "S": sp.csc_matrix(S),
        "lb": np.array([[0.0], [-1000.0], [0.0], [0.0]]),
        "ub": np.array([[10.0], [1000.0], [1000.0], [1000.0]]),
        "c": np.array([[0.0], [0.0], [0.0], [1.0]]),
        "b": np.array([[0.0], [1.0], [-2.0]]),
        "csense": "ELG",
        "rxns": cell(RXNS),
        "mets": cell(METS),
        "rev": np.array([[0], [1], [0], [0]]),
        "osense": -1.0,
    }
    fields.update(changes)
    return {k: v for k, v in fields.items() if v is not None}


def write_mat(path, variables, **options):
    scipy.io.savemat(str(path), variables, **options)
    return path


def test_model_under_any_variable_name(tmp_path):
    path = write_mat(tmp_path / "m.mat", {"Zq_17_draft": model_struct(), "notes": "x"})
    system = dm.read_model(path)
    assert (system.name, system.format) == ("Zq_17_draft", "cobra-mat")
    assert system.row_names == tuple(METS)
    assert system.column_names == tuple(RXNS)
    np.testing.assert_array_equal(system.file_matrix().toarray(), S)
    np.testing.assert_array_equal(
        system.file_bounds(), [[0, 10], [-1000, 1000], [0, 1000], [0, 1000]]
    )
    # csense E, L, G: b = 0 is an equality, B <= 1, C >= -2.
    np.testing.assert_array_equal(system.file_lower(), [0, -INF, -2])
    np.testing.assert_array_equal(system.file_upper(), [0, 1, INF])


@pytest.mark.parametrize(
    ("changes", "lower", "upper"),
    [
        # Without lb, rev gives the irreversible reactions a lower bound of 0.
        ({"lb": None}, [0, -INF, 0, 0], [10, 1000, 1000, 1000]),
        ({"lb": None, "rev": None, "ub": None}, [-INF] * 4, [INF] * 4),
        # csense as a cell array, and a dense S; no b: zero right-hand sides.
        ({"csense": cell(["E", "E", "E"]), "S": S, "b": None}, [0, -1000, 0, 0], None),
    ],
)
def test_defaults_and_field_forms(tmp_path, changes, lower, upper):
    path = write_mat(tmp_path / "m.mat", {"model": model_struct(**changes)})
    system = dm.read_model(path)
    np.testing.assert_array_equal(system.file_bounds()[:, 0], lower)
    if upper is not None:
        np.testing.assert_array_equal(system.file_bounds()[:, 1], upper)
    if "b" in changes:
        np.testing.assert_array_equal(system.file_lower(), 0)
        np.testing.assert_array_equal(system.file_upper(), 0)
    np.testing.assert_array_equal(system.file_matrix().toarray(), S)


def test_model_as_top_level_variables(tmp_path):
    path = write_mat(tmp_path / "flat.mat", model_struct())
    system = dm.read_model(path)
    assert system.name == "flat"
    assert system.column_names == tuple(RXNS)
    np.testing.assert_array_equal(system.file_matrix().toarray(), S)


@pytest.mark.parametrize(
    ("variables", "message"),
    [
        (
            {"x": np.eye(3), "info": {"a": 1.0}},
            "holds no COBRA model: no variable is a struct with the field S",
        ),
        ({}, "holds no variables"),
        ({"a": model_struct(), "b": model_struct()}, "holds 2 model structs ('a', 'b')"),
    ],
)
def test_file_without_one_model_is_refused(tmp_path, variables, message):
    path = write_mat(tmp_path / "none.mat", variables)
    with pytest.raises(dm.ModelReadError) as info:
        dm.read_model(path)
    assert message in str(info.value)


@pytest.mark.parametrize(
    ("changes", "message"),
    [
        ({"lb": np.zeros(3)}, "the field lb has 1 x 3 values, but S has 4 columns"),
        ({"ub": np.zeros((2, 2))}, "the field ub has 2 x 2 values, but S has 4 columns"),
        ({"c": np.zeros(5)}, "the field c has 1 x 5 values"),
        ({"rev": np.zeros(2)}, "the field rev has 1 x 2 values"),
        ({"b": np.zeros(4)}, "the field b has 1 x 4 values, but S has 3 rows"),
        ({"mets": cell(["A", "B"])}, "the field mets has 2 x 1 names, but S has 3 rows"),
        ({"rxns": cell([*RXNS, "X"])}, "the field rxns has 5 x 1 names, but S has 4 columns"),
        ({"csense": "EL"}, "the field csense has 2 senses, but S has 3 rows"),
        ({"csense": "EXG"}, "the field csense holds 'X'"),
        ({"osense": 0.0}, "the field osense must be one number, -1 or 1"),
        ({"S": np.zeros((3, 4, 2))}, "the field S must be a matrix, not float64 3 x 4 x 2"),
        ({"S": cell(["x"] * 3)}, "the field S must hold real numbers"),
        ({"lb": "low"}, "the field lb must hold real numbers"),
        ({"rxns": np.zeros(4)}, "the field rxns must be a cell array of strings"),
    ],
)
def test_shape_mismatches_are_refused(tmp_path, changes, message):
    path = write_mat(tmp_path / "bad.mat", {"model": model_struct(**changes)})
    with pytest.raises(dm.ModelReadError) as info:
        dm.read_model(path)
    assert message in str(info.value)


def test_v73_file_is_refused_naming_the_format(tmp_path):
    # A v7.3 file is HDF5 behind MATLAB's 512-byte text header.
    header = b"MATLAB 7.3 MAT-file, Platform: GLNXA64, Created on: Thu Jan  1 00:00:00 2026 HDF5"
    path = tmp_path / "v73.mat"
    path.write_bytes(header.ljust(512, b" ") + b"\x89HDF\r\n\x1a\n" + bytes(64))
    with pytest.raises(dm.ModelReadError, match=r"MATLAB v7\.3 file \(HDF5\), which is not read"):
        dm.read_model(path)


def test_sparse_matrix_cannot_claim_rows_it_does_not_hold(tmp_path):
    # A sparse S of 2^30 rows takes a few bytes in the file, 8 GiB as arrays.
    tall = sp.csc_matrix((np.ones(1), ([2**30 - 1], [0])), shape=(2**30, 1))
    fields = {"S": tall, "lb": np.zeros(1), "ub": np.ones(1)}
    path = write_mat(tmp_path / "tall.mat", {"model": fields})
    with pytest.raises(dm.ModelReadError, match="the field S claims 1073741824 x 1 entries"):
        dm.read_model(path)


def test_compressed_variables_stay_within_the_limit(tmp_path):
    big = model_struct(c=np.zeros((4, 1)), notes=np.zeros((1, 400_000)))
    path = write_mat(tmp_path / "big.mat", {"model": big}, do_compression=True)
    assert os.path.getsize(path) < 100_000
    assert dm.read_model(path).columns == 4
    with pytest.raises(dm.ModelReadError, match="decompresses to more than 1 MiB"):
        dm.read_model(path, ReadLimits(max_decompressed=1 << 20))
    packed = tmp_path / "big.mat.gz"
    packed.write_bytes(gzip.compress(path.read_bytes()))
    assert dm.read_model(packed).columns == 4
    with pytest.raises(dm.ModelReadError, match="decompresses to more than 1 MiB"):
        dm.read_model(packed, ReadLimits(max_decompressed=1 << 20))


# --- COBRA JSON -------------------------------------------------------------------------


def json_model(**changes):
    doc = {
        "id": "tiny",
        "metabolites": [{"id": m, "compartment": "c"} for m in METS],
        "reactions": [
            {"id": "IN", "metabolites": {"A": 1}, "lower_bound": 0, "upper_bound": 10},
            {"id": "AB", "metabolites": {"A": -1, "B": 2}, "lower_bound": -1000,
             "upper_bound": 1000},
            {"id": "BC", "metabolites": {"B": -1, "C": 1}, "lower_bound": 0,
             "upper_bound": 1000},
            {"id": "OUT", "metabolites": {"C": -1}, "lower_bound": 0, "upper_bound": 1000},
        ],
    }  # fmt: skip
    doc.update(changes)
    return doc


def write_json(path, doc):
    path.write_text(json.dumps(doc))
    return path


def test_json_model(tmp_path):
    system = dm.read_model(write_json(tmp_path / "m.json", json_model()))
    assert (system.name, system.format) == ("tiny", "cobra-json")
    assert system.row_names == tuple(METS)
    assert system.column_names == tuple(RXNS)
    np.testing.assert_array_equal(system.file_matrix().toarray(), S)
    np.testing.assert_array_equal(system.file_bounds()[:, 0], [0, -1000, 0, 0])


@pytest.mark.parametrize(
    ("text", "message"),
    [
        (('{"metabolites": [], "reactions": [{"id": "R", "metabolites": {"Q": 1}, '
         '"lower_bound": 0, "upper_bound": 1}]}'), ("reaction 'R' refers to an undeclared "
         "metabolite 'Q'")),
        ('{"reactions": [{"id": "R", "lower_bound": 0}]}', "reaction 'R' has no upper_bound"),
        (('{"metabolites": [{"id": "A"}], "reactions": [{"id": "R", "metabolites": {"A": "2"}, '
         '"lower_bound": 0, "upper_bound": 1}]}'), ("the coefficient of 'A' in reaction 'R' is "
         "'2', not a number")),
        ('{"reactions": [{"id": "R", "lower_bound": true, "upper_bound": 1}]}',
         "the lower_bound of reaction 'R' is True, not a number"),
        ("[1, 2]", "the document is not an object"),
        ('{"reactions": {"id": "R"}}', "reactions is not a list of objects"),
        ('{"metabolites": [{"name": "A"}]}', "the metabolite number 1 has no id"),
        ('{"reactions": [', "not a readable JSON file"),
        ('{"reactions": [{"id": "R", "lower_bound": 1e999999, "upper_bound": 1}]}',
         "the number 1e999999 is beyond the float32 range"),
    ],
)  # fmt: skip
def test_malformed_json_is_refused(tmp_path, text, message):
    path = tmp_path / "bad.json"
    path.write_text(text)
    with pytest.raises(dm.ModelReadError) as info:
        dm.read_model(path)
    assert message in str(info.value)


def _cobra_shipped():
    cobra = pytest.importorskip("cobra")
    folder = os.path.join(os.path.dirname(cobra.__file__), "data")
    return cobra, folder


@pytest.mark.parametrize("name", ["mini.json", "mini.mat"])
def test_native_readers_equal_cobrapy_on_its_shipped_models(name):
    cobra, folder = _cobra_shipped()
    path = os.path.join(folder, name)
    load = cobra.io.load_json_model if name.endswith(".json") else cobra.io.load_matlab_model
    native, peer = dm.read_model(path), dm.from_cobra(load(path))
    assert native.row_names == peer.row_names
    assert native.column_names == peer.column_names
    assert (native.file_matrix() != peer.file_matrix()).nnz == 0
    np.testing.assert_array_equal(native.file_bounds(), peer.file_bounds())
    np.testing.assert_array_equal(native.file_lower(), peer.file_lower())
    np.testing.assert_array_equal(native.file_upper(), peer.file_upper())
