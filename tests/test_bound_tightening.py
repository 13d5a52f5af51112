"""ineq_red: bound tightening through a sparse constraint matrix."""

import math

import numpy as np
import pytest
import scipy.sparse as sp
from hypothesis import given, settings, strategies as st

import dornvex
from bound_systems import one_row, raw_column, systems
from harness import csr_from_rows, same_values
from reference import bound_tightening as ref

INF = math.inf
NAN = math.nan
F32 = np.float32


def column(vals):
    """A one-column csc_matrix storing every value (zeros included)."""
    n = len(vals)
    return sp.csc_matrix(
        (
            np.asarray(vals, dtype=F32),
            np.arange(n, dtype=np.int32),
            np.array([0, n], dtype=np.int32),
        ),
        shape=(n, 1),
    )


def dense(rows, n_cols=None):
    """A csr_matrix storing exactly the listed entries: rows of (column, value)."""
    if n_cols is None:
        n_cols = 1 + max((c for row in rows for c, _ in row), default=-1)
    return csr_from_rows(rows, n_cols)


def bounds(rows):
    return np.array(rows, dtype=F32)


def run(b, a, lo, hi):
    got = dornvex.ineq_red(b, a, lo, hi)
    expected, _ = ref.ineq_red(b, a, lo, hi)
    assert same_values(got, expected)
    return got


# --- worked cases ---------------------------------------------------------

CASES = {
    # x + y in [0, 10], both in [0, 100]: x then y get upper bound 10; the
    # lower candidates (-100, -10) are not adopted.
    "one constraint, two variables": (
        [[0, 100], [0, 100]],
        dense([[(0, 1), (1, 1)]]),
        column([0]),
        column([10]),
        [[0, 10], [0, 10]],
    ),
    # 1.0 - 0.1 = 0.9 in double exceeds float32(0.9) = 0.8999999761581421.
    "margin in double lowers the upper bound": (
        [[0, 1]],
        dense([[(0, 1)]]),
        column([-INF]),
        column([0.9]),
        [[0, F32(0.9)]],
    ),
    # float32(1.1) = 1.100000023841858 exceeds 1.0 + 0.1 in double (not in
    # float32, where 1.0f + 0.1f is that same value).
    "margin in double raises the lower bound": (
        [[1, 10]],
        dense([[(0, 1)]]),
        column([1.1]),
        column([INF]),
        [[F32(1.1), 10]],
    ),
    # float32(2.1) = 2.0999999046325684 does not exceed 2.0 + 0.1.
    "improvement within the margin is not adopted": (
        [[2, 10]],
        dense([[(0, 1)]]),
        column([2.1]),
        column([INF]),
        [[2, 10]],
    ),
    "upper candidate equal to the lower bound fixes the variable": (
        [[5, 10]],
        dense([[(0, 1)]]),
        column([-INF]),
        column([5]),
        [[5, 5]],
    ),
    "lower candidate equal to the upper bound fixes the variable": (
        [[0, 5]],
        dense([[(0, 1)]]),
        column([5]),
        column([INF]),
        [[5, 5]],
    ),
    "upper candidate below the lower bound is not adopted": (
        [[5, 10]],
        dense([[(0, 1)]]),
        column([-INF]),
        column([4]),
        [[5, 10]],
    ),
    "lower candidate above the upper bound is not adopted": (
        [[0, 5]],
        dense([[(0, 1)]]),
        column([6]),
        column([INF]),
        [[0, 5]],
    ),
    # x in [0, 20] with 15 <= x <= 14: the upper bound becomes 14, and the
    # lower candidate 15 is tested against the upper bound read before that
    # update (20), so it is adopted as well.
    "lower update tests the upper bound read before the upper update": (
        [[0, 20]],
        dense([[(0, 1)]]),
        column([15]),
        column([14]),
        [[15, 14]],
    ),
    # hi not stored reads 0, not +inf.
    "constraint bound not stored reads as 0": (
        [[0, 100], [0, 100]],
        dense([[(0, 1), (1, 1)]]),
        column([-INF]),
        raw_column(1, [], []),
        [[0, 0], [0, 0]],
    ),
    # y's lower bound -inf makes x's upper candidate +inf (not adopted);
    # x's lower candidate -5 is adopted, then y's -100.
    "unbounded side gives no update, the other side does": (
        [[-100, 100], [-INF, 5]],
        dense([[(0, 1), (1, 1)]]),
        column([0]),
        column([10]),
        [[-5, 100], [-100, 5]],
    ),
    # x - y in [0, 0]: each takes the other's bounds.
    "negative coefficient": (
        [[0, 10], [2, 5]],
        dense([[(0, 1), (1, -1)]]),
        column([0]),
        column([0]),
        [[2, 5], [2, 5]],
    ),
    # A coefficient +0.0 takes the non-negative branch: g = 1 / +0 = +inf,
    # h = -1 / +0 = -inf, nothing adopted.  For -0.0 (not < 0 either) the
    # same branch gives g = -inf and h = +inf, which an unbounded variable
    # adopts.
    "stored +0.0 coefficient": (
        [[-INF, INF]],
        dense([[(0, 0.0)]]),
        column([-1]),
        column([1]),
        [[-INF, INF]],
    ),
    "stored -0.0 coefficient": (
        [[-INF, INF]],
        dense([[(0, -0.0)]]),
        column([-1]),
        column([1]),
        [[INF, -INF]],
    ),
    "no constraints": (
        [[0, 1, 7], [3, 4, 8]],
        dense([], n_cols=2),
        raw_column(0, [], []),
        raw_column(0, [], []),
        [[0, 1, 7], [3, 4, 8]],
    ),
    "unconstrained variable and extra columns are carried along": (
        [[0, 100, -3], [1, 2, 9], [-5, 5, 0]],
        dense([[(0, 1)]], n_cols=2),
        column([-INF]),
        column([10]),
        [[0, 10, -3], [1, 2, 9], [-5, 5, 0]],
    ),
    # x >= y + 1 and y >= x + 1 improve every pass; the 100th pass is the
    # last one run.
    "pass limit": (
        [[0, 1000], [0, 1000]],
        dense([[(0, 1), (1, -1)], [(0, -1), (1, 1)]]),
        column([1, 1]),
        column([INF, INF]),
        [[199, 800], [200, 801]],
    ),
}


@pytest.mark.parametrize("name", list(CASES))
def test_worked_cases(name):
    b, a, lo, hi, expected = CASES[name]
    got = run(bounds(b), a, lo, hi)
    assert same_values(got, bounds(expected))


def test_pass_limit_case_is_cut_short():
    # The fixture above really is cut at the limit: one more pass changes it.
    b, a, lo, hi, _expected = CASES["pass limit"]
    capped, passes = ref.ineq_red(bounds(b), a, lo, hi)
    longer, _ = ref.ineq_red(bounds(b), a, lo, hi, pass_limit=101)
    assert passes == 100
    assert not same_values(capped, longer)


def test_nan_bound_runs_every_pass():
    # z is NaN: every visit of its constraint is a change, so the call runs
    # all 100 passes and the slow pair of the pass-limit case is cut there.
    b = bounds([[0, 1000], [0, 1000], [NAN, 1]])
    a = dense([[(0, 1), (1, -1)], [(0, -1), (1, 1)], [(2, 1)]])
    lo, hi = column([1, 1, 0]), column([INF, INF, 1])
    _, passes = ref.ineq_red(b, a, lo, hi)
    assert passes == 100
    run(b, a, lo, hi)


def test_flags_raised_during_a_pass_reach_later_rows_in_that_pass():
    # Rows 0..98 carry x_i <= x_{i+1} and row 99 sets x_99 <= 0: the bound
    # walks down one row per pass and reaches x_0 in pass 100.  Rows
    # 100..102 (y_1 <= x_0, y_2 <= y_1, y_3 <= y_2) are flagged during that
    # last pass, each by the row before it, and all follow within it.
    chain = 99
    rows = [[(i, 1.0), (i + 1, -1.0)] for i in range(chain)] + [[(chain, 1.0)]]
    y = chain + 1
    rows += [[(y, 1.0), (0, -1.0)], [(y + 1, 1.0), (y, -1.0)], [(y + 2, 1.0), (y + 1, -1.0)]]
    a = dense(rows)
    b = np.tile(bounds([[-10, 10]]), (a.shape[1], 1))
    lo, hi = column([-INF] * len(rows)), column([0] * len(rows))
    _, passes = ref.ineq_red(b, a, lo, hi)
    assert passes == 100
    got = run(b, a, lo, hi)
    assert got[y:, 1].tolist() == [0, 0, 0]


# Row 1 holds x2, x0, x1 with a lower bound 20 that tightens nothing at
# first.  Row 2 then lowers x2's upper bound to 1, after which row 1 would
# raise x0 and x1 to 9, but only if row 1 is flagged again: that depends on
# what the coefficient lookup reads for x2 in row 1.
REMARK_ROWS = {
    "canonical": ([(0, 1), (1, 1), (2, 1)], 9),
    # Lookup of column 2 in [2, 0, 1] searches [2, 0] and misses it.
    "unsorted, lookup misses the column": ([(2, 1), (0, 1), (1, 1)], 0),
    # The last entry of column 2 is a stored zero, which the lookup returns.
    "repeated, lookup reads a stored zero": ([(0, 1), (1, 1), (2, 1), (2, 0)], 0),
}


@pytest.mark.parametrize("name", list(REMARK_ROWS))
def test_changes_flag_the_rows_the_lookup_sees(name):
    row, x0_lower = REMARK_ROWS[name]
    b = bounds([[0, 10], [0, 10], [0, 10]])
    a = dense([[(0, 1)], row, [(2, 1)]], n_cols=3)
    lo, hi = column([-INF, 20, -INF]), column([INF, INF, 1])
    got = run(b, a, lo, hi)
    assert got[0, 0] == x0_lower


# --- conversions, shapes, ownership --------------------------------------


# Three one-variable constraints x_j <= hi_j with x_j in [0, 100], so the
# result's upper bounds show hi as read.
BOUND_VECTORS = {
    "one row, several columns": (one_row(3, [0, 1, 2], [4, 5, 6]), [4, 5, 6]),
    "one row: first stored entry of a column, unstored column reads 0": (
        one_row(3, [0, 0, 1, 1], [4, 70, 5, 80]),
        [4, 5, 0],
    ),
    # Sorted by index, equal indices keep their stored order: the last
    # stored index wins when it is the last entry...
    "repeated index at the end keeps the later value": (
        raw_column(3, [2, 0, 1, 2], [9, 4, 5, 6]),
        [4, 5, 6],
    ),
    # ... and the binary search finds the first of equal indices otherwise.
    "repeated index inside finds the earlier value": (
        raw_column(3, [1, 0, 1, 2], [5, 4, 8, 6]),
        [4, 5, 6],
    ),
}


@pytest.mark.parametrize("name", list(BOUND_VECTORS))
def test_constraint_bound_vectors(name):
    hi, expected = BOUND_VECTORS[name]
    b = bounds([[0, 100]] * 3)
    a = dense([[(0, 1)], [(1, 1)], [(2, 1)]])
    got = run(b, a, column([-INF] * 3), hi)
    assert got[:, 1].tolist() == expected


@pytest.mark.parametrize("length", [2, 5])
@pytest.mark.parametrize("side", ["lower", "upper"])
def test_constraint_bounds_of_another_length_are_rejected(side, length):
    b = bounds([[0, 100]] * 3)
    a = dense([[(0, 1)], [(1, 1)], [(2, 1)]])
    vectors = {"lower": column([-INF] * 3), "upper": column([10] * 3)}
    vectors[side] = column([1] * length)
    with pytest.raises(
        ValueError,
        match=f"constraint {side} bounds have length {length} but the constraint matrix has 3 rows",
    ):
        dornvex.ineq_red(b, a, vectors["lower"], vectors["upper"])


def test_constraint_bounds_with_rows_and_columns_are_rejected():
    b = bounds([[0, 100], [0, 100]])
    a = dense([[(0, 1)], [(1, 1)]])
    lo = column([0, 0])
    two_by_two = sp.csc_matrix(np.array([[1, 2], [3, 4]], dtype=F32))
    with pytest.raises(TypeError):
        dornvex.ineq_red(b, a, lo, two_by_two)
    with pytest.raises(TypeError):
        dornvex.ineq_red(b, a, two_by_two, lo)


@pytest.mark.parametrize("shape", [(3,), (3, 1), (3, 0), (2, 2)])
def test_bounds_matrix_too_small_is_rejected(shape):
    # Three variables need three rows with a lower and an upper bound.
    a = dense([[(0, 1), (2, 1)]], n_cols=3)
    b = np.zeros(shape, dtype=F32)
    with pytest.raises(ValueError, match="bounds matrix"):
        dornvex.ineq_red(b, a, column([0]), column([1]))


def test_result_is_new_fortran_float32_and_input_untouched():
    b = bounds([[0, 100], [0, 100]])
    before = b.copy()
    got = dornvex.ineq_red(b, dense([[(0, 1), (1, 1)]]), column([0]), column([10]))
    assert got.dtype == F32
    assert got.flags.f_contiguous
    assert got.flags.writeable
    assert got.shape == (2, 2)
    assert got.tolist() == [[0, 10], [0, 10]]
    assert same_values(b, before)


def test_float64_bounds_are_rounded_to_float32():
    b = np.array([[0.0, 1.0]], dtype=np.float64)
    got = dornvex.ineq_red(b, dense([[(0, 1)]]), column([-INF]), column([0.9]))
    assert got.dtype == F32
    assert got[0, 1] == F32(0.9)


# --- differential against the literal form --------------------------------


@settings(max_examples=300, deadline=None)
@given(systems())
def test_matches_literal_form(system):
    b, a, lo, hi = system
    before = b.copy()
    run(b, a, lo, hi)
    assert same_values(b, before)


# Small integer systems propagate over several passes.
@settings(max_examples=150, deadline=None)
@given(
    systems(
        max_rows=8,
        max_cols=6,
        layout="canonical",
        coefficients=st.sampled_from([1.0, -1.0, 2.0, -2.0, 3.0, 0.5]),
    )
)
def test_matches_literal_form_on_integer_systems(system):
    run(*system)
