"""Values that must not be narrowed or reinterpreted silently: table entries
that change when cast to int32, matrix values that are not real numbers,
shapes that are not integers; and foreign layouts that must be read as
they are (byte order, ndarray subclasses, descending constraint-bound
indices)."""

import re

import numpy as np
import pytest
import scipy.sparse as sp

import dornvex
from bound_systems import example
from entry_points import sparse_calls
from harness import same_values

F32 = np.float32
I32 = np.int32


CALLS = sparse_calls()


def matrix(data=(1, -2, 3), indices=(0, 1, 2), indptr=(0, 2, 3), shape=(2, 3)):
    return sp.csr_matrix(
        (np.asarray(data, F32), np.asarray(indices, I32), np.asarray(indptr, I32)), shape=shape
    )


# --- ineq_red_old: table entries changed by the cast to int32 --------------

NAN_CAST = pytest.mark.filterwarnings("ignore:invalid value encountered in cast:RuntimeWarning")


@pytest.mark.parametrize(
    ("position", "table", "given"),
    [
        pytest.param(
            3, np.int64([[0, 2**32 + 1]]), "4294967297 at (0, 1)", id="int64 beyond 32 bits"
        ),
        pytest.param(
            3, np.uint32([[0, 2**32 - 1]]), "4294967295 at (0, 1)", id="uint32 2^32-1 (-1)"
        ),
        pytest.param(3, np.float64([[0, 0.9]]), "0.9 at (0, 1)", id="fraction (0)"),
        pytest.param(3, np.float32([[0.5, 1]]), "0.5 at (0, 0)", id="float32 fraction"),
        pytest.param(3, np.float64([[0, np.nan]]), "nan at (0, 1)", id="NaN", marks=NAN_CAST),
        pytest.param(3, [[0, 2**32 + 1]], "4294967297 at (0, 1)", id="list of large ints"),
        pytest.param(6, np.int64([[0], [2**32]]), "4294967296 at (1, 0)", id="row table int64"),
        pytest.param(6, np.float64([[0], [-0.5]]), "-0.5 at (1, 0)", id="row table fraction"),
    ],
)
def test_table_entries_changed_by_the_cast_are_invalid_indices(position, table, given):
    args = example()
    args[position] = table
    argument = {3: "argument 4 (column table)", 6: "argument 7 (row table)"}[position]
    message = f"ineq_red_old: {argument} holds {given}, which is not a 32-bit integer"
    with pytest.raises(IndexError, match="^" + re.escape(message) + "$"):
        dornvex.ineq_red_old(*args)
    assert args[0].tolist() == [[0, 100], [0, 100]]


@pytest.mark.parametrize(
    "table",
    [
        np.float64([[0, 1]]),
        np.float32([[0, 1]]),
        np.int64([[0, 1]]),
        np.uint8([[0, 1]]),
        np.array([[0, 1]], ">i8"),
        np.float64([[0, 1, -1]]),
    ],
    ids=["float64", "float32", "int64", "uint8", "big-endian int64", "float -1"],
)
def test_tables_of_other_types_with_unchanged_values_are_accepted(table):
    args = example()
    args[3] = table
    if table.shape[1] == 3:  # one more position, ended by -1
        args[4] = args[5] = F32([[1, 1, 1]])
    assert dornvex.ineq_red_old(*args).tolist() == [[0, 10], [0, 10]]


# --- values that are not real numbers, shapes that are not integers ---------


@pytest.mark.parametrize(
    "data",
    [
        np.complex64([1, 2j, 3]),
        np.complex128([1, 2, 3]),
        np.array(["2020-01-01", "2020-01-02", "2020-01-03"], "datetime64[D]"),
        np.array([1, 2, 3], "timedelta64[s]"),
        np.array(["1", "2", "3"]),
        np.array([b"1", b"2", b"3"]),
        np.array([1, 2, 3], object),
    ],
    ids=["complex64", "complex128", "datetime64", "timedelta64", "str", "bytes", "object"],
)
@pytest.mark.parametrize("call", list(CALLS))
def test_values_that_are_not_real_numbers_raise_type_error(call, data):
    m = matrix()
    m.data = data
    with pytest.raises(TypeError, match="data must hold real numbers"):
        CALLS[call](m)


@pytest.mark.parametrize(
    ("shape", "error"),
    [
        ((2.0, 3), TypeError),
        ((2, "3"), TypeError),
        ((2, None), TypeError),
        ((np.float64(2), 3), TypeError),
        ((-1, 3), ValueError),
        ((2, 3, 1), ValueError),
        ([2, 3], ValueError),
    ],
)
@pytest.mark.parametrize("call", list(CALLS))
def test_shapes_that_are_not_two_integers_are_refused(call, shape, error):
    m = matrix()
    m._shape = shape
    with pytest.raises(error, match="shape"):
        CALLS[call](m)


def test_integer_shape_entries_of_any_integer_type_are_accepted():
    m = matrix()
    m._shape = (np.int64(2), np.uint8(3))
    assert dornvex.get_free_variables_groups(m) == dornvex.get_free_variables_groups(matrix())


# --- foreign byte order -----------------------------------------------------


@pytest.mark.parametrize(
    ("data", "index"),
    [
        (">f4", ">i4"),
        (">f8", ">i8"),
        ("<f4", ">i2"),
        (">f2", "<u4"),
    ],
)
@pytest.mark.parametrize("call", list(CALLS))
def test_non_native_byte_order_is_read_correctly(call, data, index):
    honest = matrix()
    m = matrix()
    m.data = honest.data.astype(data)
    m.indices = honest.indices.astype(index)
    m.indptr = honest.indptr.astype(index)
    if call == "to_reduced_row_echelon_form":
        honest = honest.astype(np.float64)
        m.data = honest.data.astype(data.replace("4", "8").replace("2", "8"))
    assert CALLS[call](m) == CALLS[call](honest)


def test_non_native_byte_order_in_ineq_red_bounds_and_constraint_bounds():
    b = np.float32([[0, 100], [0, 100]])
    a = sp.csr_matrix(np.float32([[1, 1]]))
    lo = sp.csc_matrix(np.float32([[0]]))
    hi = sp.csc_matrix(np.float32([[10]]))
    foreign_hi = sp.csc_matrix(np.float32([[10]]))
    foreign_hi.data = foreign_hi.data.astype(">f4")
    foreign_hi.indices = foreign_hi.indices.astype(">i4")
    got = dornvex.ineq_red(b.astype(">f4"), a, lo, foreign_hi)
    assert same_values(got, dornvex.ineq_red(b, a, lo, hi))


def test_non_native_byte_order_in_ineq_red_old():
    args = example()
    foreign = [a.astype(a.dtype.newbyteorder(">")) for a in args]
    got = dornvex.ineq_red_old(*foreign)
    # The bounds were converted: the caller's big-endian array keeps its values.
    assert got is not foreign[0]
    assert foreign[0].tolist() == [[0, 100], [0, 100]]
    assert same_values(got, dornvex.ineq_red_old(*args))


# --- ineq_red_old tightens ndarray subclasses in place ----------------------


class Tagged(np.ndarray):
    pass


def test_float32_subclass_is_tightened_in_place():
    args = example()
    b = args[0].view(Tagged)
    args[0] = b
    assert dornvex.ineq_red_old(*args) is b
    assert b.tolist() == [[0, 10], [0, 10]]


def test_memmap_is_tightened_in_place(tmp_path):
    args = example()
    b = np.memmap(tmp_path / "bounds", dtype=F32, mode="w+", shape=(2, 2))
    b[:] = args[0]
    args[0] = b
    assert dornvex.ineq_red_old(*args) is b
    b.flush()
    assert np.fromfile(tmp_path / "bounds", F32).tolist() == [0, 10, 0, 10]


# --- ineq_red: constraint bounds with descending row indices ---------------


@pytest.mark.parametrize("repeated", [False, True], ids=["distinct", "repeated"])
def test_descending_constraint_bound_indices_read_as_ascending(repeated):
    # Constraints x_j <= hi_j for 3000 variables; hi given as a csc column
    # whose stored row indices descend (and repeat: equal indices keep
    # their stored order in both forms).
    n = 3000
    rng = np.random.default_rng(5)
    rows = np.arange(n, dtype=I32)
    if repeated:
        rows = np.repeat(rows, 2)
    values = rng.integers(1, 90, rows.size).astype(F32)
    ascending = sp.csc_matrix((values, rows, I32([0, rows.size])), shape=(n, 1))
    order = np.argsort(-rows, kind="stable")
    descending = sp.csc_matrix((values[order], rows[order], I32([0, rows.size])), shape=(n, 1))
    a = sp.csr_matrix(sp.identity(n, F32, format="csr"))
    b = np.float32([[0, 100]] * n)
    lo = sp.csc_matrix(np.zeros((n, 1), F32))
    got = dornvex.ineq_red(b, a, lo, descending)
    expected = dornvex.ineq_red(b, a, lo, ascending)
    assert same_values(got, expected)
    assert not repeated or not np.array_equal(got[:, 1], np.float32([[0, 100]] * n)[:, 1])
