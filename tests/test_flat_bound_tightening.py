"""ineq_red_old: bound tightening on flat tables, in place."""

import math

import numpy as np
import pytest
from hypothesis import Phase, assume, find, given, settings, strategies as st

import dornvex
from bound_systems import (
    BOUND_VALUES,
    COEFFICIENTS,
    constraint_bounds,
    example,
    f32,
    flat_systems,
    i32,
    systems,
)
from harness import csr_matrices, same_values
from reference import bound_tightening as sparse_ref, flat_bound_tightening as ref
from reference.lookup import lookup, raw_csr

INF = math.inf
NAN = math.nan
F32 = np.float32
I32 = np.int32


def read_only(a):
    a.flags.writeable = False
    return a


def run(*args):
    """Calls ineq_red_old and checks the result against the literal form;
    returns the result."""
    expected, _ = ref.ineq_red_old(*args)
    got = dornvex.ineq_red_old(*args)
    assert same_values(got, expected)
    return got


# --- worked cases ---------------------------------------------------------


def test_worked_example_tightens_the_callers_array():
    args = example()
    b = args[0]
    got = run(*args)
    assert got is b
    assert b.tolist() == [[0, 10], [0, 10]]
    _, passes = ref.ineq_red_old(*example())
    assert passes == 2


@pytest.mark.parametrize(
    "convert",
    [
        lambda b: b.astype(np.float64),
        lambda b: np.asfortranarray(b),
        lambda b: b.tolist(),
    ],
    ids=["float64", "fortran-order", "list"],
)
def test_converted_bounds_are_a_private_copy(convert):
    args = example()
    original = convert(args[0])
    args[0] = original
    got = dornvex.ineq_red_old(*args)
    assert got is not original
    assert got.dtype == F32
    assert got.tolist() == [[0, 10], [0, 10]]
    assert np.asarray(original).tolist() == [[0, 100], [0, 100]]


def test_read_only_tables_are_accepted():
    # Arguments 2 to 7 are only read.
    args = example()
    args[1:] = [read_only(a) for a in args[1:]]
    assert run(*args).tolist() == [[0, 10], [0, 10]]


CASES = {
    # Row 0 starts with -1: it is not flagged at the start, and when x0's
    # change flags it, it tightens nothing (x0 <= 1 would apply otherwise).
    "row starting with -1 does nothing": (
        [
            f32([[0, 100]]),
            f32([-INF, -INF]),
            f32([1, 5]),
            i32([[-1, 0], [0, -1]]),
            f32([[1, 1], [1, 1]]),
            f32([[1, 1], [1, 1]]),
            i32([[0, 1]]),
        ],
        [[0, 5]],
    ),
    # The -1 ends the entries tightened (x1 keeps 100), but x1 after it
    # still enters x0's candidate: 10 - 4 = 6.  Its magnitude entry 9 is
    # never read.
    "-1 inside a row ends the tightened entries only": (
        [
            f32([[0, 100], [4, 100]]),
            f32([-INF]),
            f32([10]),
            i32([[0, -1, 1]]),
            f32([[1, 9, 1]]),
            f32([[1, 1, 1]]),
            i32([[0], [0]]),
        ],
        [[0, 6], [4, 100]],
    ),
    # x1 - x0 <= 0 and x0 <= 5: x0's change flags constraint 0 through the
    # entry after the -1 of its row-table row, so x1 follows to 5.
    "-1 in the row table is skipped": (
        [
            f32([[0, 100], [0, 100]]),
            f32([-INF, -INF]),
            f32([0, 5]),
            i32([[1, 0], [0, -1]]),
            f32([[1, 1], [1, 1]]),
            f32([[1, -1], [1, 1]]),
            i32([[-1, 0, 1], [0, -1, -1]]),
        ],
        [[0, 5], [0, 5]],
    ),
    # The branch follows the sign entry: with sign -1 the upper candidate
    # comes from the lower constraint bound (-x0 >= -3).
    "negative sign entry": (
        [f32([[0, 10]]), f32([-3]), f32([INF]), i32([[0]]), f32([[1]]), f32([[-1]]), i32([[0]])],
        [[0, 3]],
    ),
    # The constraint bounds are the first J values (J = first dimension of
    # argument 2) in storage order: lo = [-inf, -inf], hi = [3, 4]; the
    # later values are not used.
    "constraint bounds: first J values in storage order": (
        [
            f32([[0, 10], [0, 10]]),
            f32([[-INF, -INF], [0, 0]]),
            f32([[3, 4, 1], [1, 1, 1]]),
            i32([[0], [1]]),
            f32([[1], [1]]),
            f32([[1], [1]]),
            i32([[0], [1]]),
        ],
        [[0, 3], [0, 4]],
    ),
    "no constraints": (
        [
            f32([[0, 1, 5]]),
            f32([]),
            f32([]),
            np.zeros((0, 0), I32),
            np.zeros((0, 0), F32),
            np.zeros((0, 0), F32),
            np.zeros((1, 0), I32),
        ],
        [[0, 1, 5]],
    ),
}


@pytest.mark.parametrize("name", list(CASES))
def test_worked_cases(name):
    args, expected = CASES[name]
    got = run(*args)
    assert got is args[0]
    assert same_values(got, f32(expected))


# --- checks, in their order -----------------------------------------------


def replaced(**changes):
    """The example's arguments with some replaced (by position 1..7)."""
    args = example()
    for key, value in changes.items():
        args[int(key[1:]) - 1] = value
    return args


ERRORS = {
    # The dimension checks, with the array accessors' messages.
    "argument 2 without dimensions": (
        replaced(a2=f32(0)),
        IndexError,
        r"^invalid axis: 0 \(ndim = 0\)$",
    ),
    "argument 1 with one dimension": (
        replaced(a1=f32([0, 100])),
        ValueError,
        r"^array has incorrect number of dimensions: 1; expected 2$",
    ),
    "argument 1 with three dimensions": (
        replaced(a1=f32([[[0, 100]], [[0, 100]]])),
        ValueError,
        r"^array has incorrect number of dimensions: 3; expected 2$",
    ),
    "argument 1 read-only": (
        replaced(a1=read_only(f32([[0, 100], [0, 100]]))),
        ValueError,
        r"^array is not writeable$",
    ),
    "argument 4 with one dimension": (
        replaced(a4=i32([0, 1])),
        ValueError,
        r"^array has incorrect number of dimensions: 1; expected 2$",
    ),
    "argument 5 with three dimensions": (
        replaced(a5=f32([[[1, 1]]])),
        ValueError,
        r"^array has incorrect number of dimensions: 3; expected 2$",
    ),
    "argument 6 with one dimension": (
        replaced(a6=f32([1, 1])),
        ValueError,
        r"^array has incorrect number of dimensions: 1; expected 2$",
    ),
    "argument 7 with zero dimensions": (
        replaced(a7=i32(0)),
        ValueError,
        r"^array has incorrect number of dimensions: 0; expected 2$",
    ),
    # Their order.
    "argument 2 before argument 1": (
        replaced(a2=f32(0), a1=f32([0, 100])),
        IndexError,
        r"^invalid axis",
    ),
    "dimensions of argument 1 before its write access": (
        replaced(a1=read_only(f32([0, 100]))),
        ValueError,
        r"dimensions: 1;",
    ),
    "argument 1 before argument 4": (
        replaced(a1=read_only(f32([[0, 100], [0, 100]])), a4=i32([0, 1])),
        ValueError,
        r"^array is not writeable$",
    ),
    "argument 4 before argument 5": (
        replaced(a4=i32([0, 1]), a5=f32([[[1, 1]]])),
        ValueError,
        r"dimensions: 1;",
    ),
    "argument 6 before argument 7": (
        replaced(a6=f32([[[1, 1]]]), a7=i32([0, 0])),
        ValueError,
        r"dimensions: 3;",
    ),
    # Then the tables' requirements, before anything is written.
    "argument 2 holding fewer values than its first dimension": (
        replaced(a2=np.zeros((1, 0), F32)),
        ValueError,
        r"argument 2",
    ),
    "argument 3 holding fewer than J values": (
        replaced(a2=f32([0, 0]), a3=f32([10])),
        ValueError,
        r"argument 3",
    ),
    "fewer constraint bounds than constraints": (
        replaced(a4=i32([[0, 1], [0, -1]]), a5=f32([[1, 1], [1, 1]]), a6=f32([[1, 1], [1, 1]])),
        ValueError,
        r"argument 2",
    ),
    "bounds matrix with one column": (replaced(a1=f32([[0], [100]])), ValueError, r"argument 1"),
    "magnitude table narrower than the column table": (
        replaced(a5=f32([[1]])),
        ValueError,
        r"argument 5",
    ),
    "sign table with fewer rows than the column table": (
        replaced(a6=np.zeros((0, 2), F32)),
        ValueError,
        r"argument 6",
    ),
    "column table without columns": (replaced(a4=np.zeros((1, 0), I32)), ValueError, r"argument 4"),
    "column-table entry beyond the bounds matrix": (
        replaced(a4=i32([[0, 2]])),
        IndexError,
        r"argument 4",
    ),
    "column-table entry beyond the row table": (
        replaced(
            a1=f32([[0, 100], [0, 100], [0, 100]]),
            a4=i32([[0, 2]]),
            a5=f32([[1, 1]]),
            a6=f32([[1, 1]]),
        ),
        IndexError,
        r"argument 4",
    ),
    "negative column-table entry other than -1": (
        replaced(a4=i32([[0, -2]])),
        IndexError,
        r"argument 4",
    ),
    "row-table entry that is not a constraint": (
        replaced(a7=i32([[0], [1]])),
        IndexError,
        r"argument 7",
    ),
    "negative row-table entry other than -1": (
        replaced(a7=i32([[0], [-5]])),
        IndexError,
        r"argument 7",
    ),
}


@pytest.mark.parametrize("name", list(ERRORS))
def test_rejected_before_anything_is_written(name):
    args, error, message = ERRORS[name]
    b = args[0]
    before = np.array(b, copy=True)
    with pytest.raises(error, match=message):
        dornvex.ineq_red_old(*args)
    assert same_values(b, before)


# --- differential against the literal form --------------------------------


@settings(max_examples=300, deadline=None)
@given(flat_systems())
def test_matches_literal_form(args):
    run(*args)


# --- the same system as ineq_red ------------------------------------------


def constraint_properties(matrix):
    """Per row the nonzero columns (by the coefficient lookup), their
    magnitudes and signs; per column the rows and positions."""
    indptr, indices, data, m, n = raw_csr(matrix)
    columns, magnitudes, signs, index = [], [], [], {}
    for i in range(m):
        cols, mags, sgns = [], [], []
        for j in range(n):
            a = lookup(indptr, indices, data, i, j)
            if a == 0:
                continue
            index.setdefault(j, {})[i] = len(cols)
            cols.append(j)
            mags.append(abs(a))
            sgns.append(-1 if a < 0 else 1)
        columns.append(cols)
        magnitudes.append(mags)
        signs.append(sgns)
    return columns, magnitudes, signs, index


def tables(properties, variables):
    """Column, magnitude, sign and row tables, padded with -1 (and NaN in
    the positions that are never read)."""
    columns, magnitudes, signs, index = properties
    m = len(columns)
    w = max([len(c) for c in columns] + [1])
    C = np.full((m, w), -1, I32)
    M = np.full((m, w), NAN, F32)
    S = np.full((m, w), NAN, F32)
    for i in range(m):
        k = len(columns[i])
        C[i, :k] = columns[i]
        M[i, :k] = magnitudes[i]
        S[i, :k] = signs[i]
    w7 = max([len(index.get(k, {})) for k in range(variables)] + [0])
    T = np.full((variables, w7), -1, I32)
    for k, inner in index.items():
        T[k, : len(inner)] = sorted(inner)
    return C, M, S, T


PROPERTIES = [
    pytest.param(constraint_properties, id="tables from the lookup"),
    pytest.param(
        getattr(dornvex, "define_constraints_properties", None),
        id="tables from define_constraints_properties",
        marks=pytest.mark.skipif(
            not hasattr(dornvex, "define_constraints_properties"),
            reason="define_constraints_properties not built",
        ),
    ),
]

# Canonical rows without stored zeros and coefficients whose ratios never
# underflow: the tables then describe the matrix exactly.
CLEAN_COEFFICIENTS = st.sampled_from([1.0, -1.0, 2.0, -2.0, 0.5, -0.5, 3.0, -7.0, 1.5])


@pytest.mark.parametrize("properties", PROPERTIES)
@settings(max_examples=200, deadline=None)
@given(data=st.data())
def test_same_bounds_as_ineq_red(properties, data):
    a = data.draw(
        csr_matrices(
            max_rows=6,
            max_cols=5,
            elements=CLEAN_COEFFICIENTS,
            layout="canonical",
            max_row_entries=5,
        )
    )
    m, n = a.shape
    variables = n + data.draw(st.integers(0, 1))
    b = np.array(
        data.draw(st.lists(BOUND_VALUES, min_size=2 * variables, max_size=2 * variables)), F32
    ).reshape(variables, 2)
    lo = data.draw(constraint_bounds(m))
    hi = data.draw(constraint_bounds(m))
    expected = dornvex.ineq_red(b, a, lo, hi)

    C, M, S, T = tables(properties(a), variables)
    lo_read = f32([sparse_ref.vector_entry(sparse_ref.sparse_vector(lo), j) for j in range(m)])
    hi_read = f32([sparse_ref.vector_entry(sparse_ref.sparse_vector(hi), j) for j in range(m)])
    flat = np.array(b, copy=True)
    got = dornvex.ineq_red_old(flat, lo_read, hi_read, C, M, S, T)
    assert same_values(got, expected)


# --- when the tables of define_constraints_properties give ineq_red's bounds


def ratios_nonzero(a, among_nonzero=False):
    """Whether every quotient a2 / d of two entries of one row, in float32,
    is nonzero (a NaN quotient counts as nonzero)."""
    with np.errstate(all="ignore"):
        for i in range(a.shape[0]):
            row = a.data[a.indptr[i] : a.indptr[i + 1]]
            if among_nonzero:
                row = row[row != 0]
            quotients = row[None, :] / row[:, None]
            np.fill_diagonal(quotients, np.nan)
            if (quotients == 0).any():
                return False
    return True


def both_forms(system):
    """ineq_red on the system, and ineq_red_old on the tables of
    define_constraints_properties with the constraint bounds as read."""
    b, a, lo, hi = system
    m = a.shape[0]
    expected = dornvex.ineq_red(b, a, lo, hi)
    C, M, S, T = tables(dornvex.define_constraints_properties(a), b.shape[0])
    lo_read = f32([sparse_ref.vector_entry(sparse_ref.sparse_vector(lo), j) for j in range(m)])
    hi_read = f32([sparse_ref.vector_entry(sparse_ref.sparse_vector(hi), j) for j in range(m)])
    got = dornvex.ineq_red_old(np.array(b, copy=True), lo_read, hi_read, C, M, S, T)
    return got, expected


NONZERO = COEFFICIENTS.filter(lambda v: v != 0)
# Extremes whose quotients underflow to zero (1e-30 / 1e30, 1 / inf).
EXTREMES = st.sampled_from([1.0, -1.0, 2.0, 1e-30, -1e-30, 1e30, -1e30, INF, -INF])
ZEROS = st.one_of(st.sampled_from([0.0, -0.0]), CLEAN_COEFFICIENTS)


@settings(max_examples=300, deadline=None)
@given(systems(layout="canonical", coefficients=NONZERO))
def test_same_bounds_as_ineq_red_when_rows_ascend_without_zeros_or_zero_quotients(system):
    assume(ratios_nonzero(system[1]))
    got, expected = both_forms(system)
    assert same_values(got, expected)


@pytest.mark.parametrize(
    ("dropped", "strategy", "condition"),
    [
        ("rows ascending", systems(layout="unsorted", coefficients=NONZERO), ratios_nonzero),
        (
            "no stored zeros",
            systems(layout="canonical", coefficients=ZEROS),
            lambda a: ratios_nonzero(a, among_nonzero=True),
        ),
        ("no zero quotient", systems(layout="canonical", coefficients=EXTREMES), lambda a: True),
    ],
    ids=lambda x: x if isinstance(x, str) else "",
)
def test_each_condition_is_needed(dropped, strategy, condition):
    def differs(system):
        if not condition(system[1]):
            return False
        got, expected = both_forms(system)
        return not same_values(got, expected)

    # Drawn, not shrunk: any difference will do.
    find(
        strategy,
        differs,
        settings=settings(
            max_examples=3000,
            derandomize=True,
            database=None,
            deadline=None,
            phases=[Phase.generate],
        ),
    )
