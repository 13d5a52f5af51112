import math

import numpy as np
import pytest
import scipy.sparse as sp
from hypothesis import given, settings, strategies as st

import dornvex
from harness import csr_matrices, make_csr, values
from reference.determinable_variables import extract_determinable_variables as reference

f = dornvex.extract_determinable_variables

TOLERANCES = st.one_of(
    st.sampled_from([0.0, -0.0, -1.0, 1e-6, 0.5, 1.0, 2.0, math.inf, -math.inf, math.nan]),
    values(),
)


@settings(max_examples=400, deadline=None)
@given(matrix=csr_matrices(max_rows=7, max_cols=6), tolerance=TOLERANCES, flag=st.booleans())
def test_matches_reference(matrix, tolerance, flag):
    assert f(matrix, tolerance, flag) == tuple(reference(matrix, tolerance, flag))


@settings(max_examples=200, deadline=None)
@given(
    matrix=csr_matrices(
        max_rows=5,
        max_cols=3,
        layout="repeated",
        elements=st.sampled_from([math.nan, 0.0, 2.0, -3.0]),
    ),
    tolerance=st.sampled_from([-1.0, -0.0, 0.0, 1.0]),
)
def test_matches_reference_nan_heavy(matrix, tolerance):
    # NaN against a negative tolerance: every column counts except NaN ones,
    # so a row can have exactly one significant (possibly unstored) column.
    assert f(matrix, tolerance, False) == tuple(reference(matrix, tolerance, False))


def dense(rows):
    return sp.csr_matrix(np.array(rows, dtype=np.float32))


@pytest.mark.parametrize(
    ("matrix", "tolerance", "expected"),
    [
        (sp.csr_matrix((0, 4), dtype=np.float32), 0.0, ([], [])),
        (sp.csr_matrix((3, 0), dtype=np.float32), -1.0, ([], [])),
        # |a| equal to the tolerance is not significant; just above it is.
        (
            dense([[0.5, 0, 0], [0, np.nextafter(np.float32(0.5), np.float32(1)), 0]]),
            0.5,
            ([1], [1]),
        ),
        # One significant entry among insignificant and explicitly stored zeros.
        (make_csr([0.0, 7.0, 1e-3], [0, 1, 2], [0, 3], (1, 3)), 1e-2, ([1], [0])),
        # Two significant entries of any sign: not reported; -5 counts by magnitude.
        (dense([[1, -1, 0], [0, 0, -5]]), 0.5, ([2], [1])),
        # Rows are reported in row order, columns may repeat.
        (
            dense([[0, 0, 0, 0, 0, 1], [1, 1, 0, 0, 0, 0], [0] * 6, [0, 0, 0, 0, 0, 3]]),
            0.0,
            ([5, 5], [0, 3]),
        ),
        # Tolerance 0: a stored zero is not significant.
        (make_csr([0.0, 2.0], [0, 1], [0, 2], (1, 2)), 0.0, ([1], [0])),
        # -0.0 behaves as 0.
        (make_csr([0.0, 2.0], [0, 1], [0, 2], (1, 2)), -0.0, ([1], [0])),
        # Negative tolerance: every column counts, stored or not ...
        (dense([[0, 1], [0, 0]]), -1.0, ([], [])),
        # ... so one-column matrices report every row,
        (sp.csr_matrix((3, 1), dtype=np.float32), -1.0, ([0, 0, 0], [0, 1, 2])),
        # ... and a NaN column does not count, leaving the other one alone.
        (make_csr([np.nan], [0], [0, 1], (1, 2)), -1.0, ([1], [0])),
        (make_csr([np.nan], [1], [0, 1], (1, 2)), -1.0, ([0], [0])),
        # NaN coefficient never significant; inf always for finite tolerance.
        (make_csr([np.nan, np.inf], [0, 1], [0, 2], (1, 2)), 1e30, ([1], [0])),
        # NaN tolerance: nothing.
        (dense([[1.0]]), math.nan, ([], [])),
    ],
)
def test_cases(matrix, tolerance, expected):
    for flag in (False, True):
        assert f(matrix, tolerance, flag) == expected


@pytest.mark.parametrize(
    ("data", "indices", "expected"),
    [
        # A repeated column counts once, with the value the lookup finds:
        # the last stored entry when it has that column.
        ([5.0, 0.0], [1, 1], ([], [])),
        ([0.0, 5.0], [1, 1], ([1], [0])),
        # Unsorted row [2, 0]: column 0 is the last entry, column 2 is found
        # by the search over the first entry: both significant.
        ([1.0, 4.0], [2, 0], ([], [])),
        # Unsorted row [2, 0, 1]: the search for 0 or 2 over [2, 0] misses
        # both stored entries, so only column 1 (the last entry) counts.
        ([1.0, 4.0, 3.0], [2, 0, 1], ([1], [0])),
    ],
)
def test_rows_stored_out_of_order(data, indices, expected):
    m = make_csr(data, indices, [0, len(indices)], (1, 3))
    assert f(m, 0.5, False) == expected
    assert f(m, 0.5, False) == tuple(reference(m, 0.5, False))


def test_caller_matrix_unchanged():
    m = make_csr([3.0, 0.0, 1.0], [2, 0, 1], [0, 3], (1, 3))
    before = (m.data.copy(), m.indices.copy(), m.indptr.copy())
    f(m, 0.0, False)
    assert all(np.array_equal(a, b) for a, b in zip(before, (m.data, m.indices, m.indptr)))


def long_rows(seed, n_rows, n_cols, max_len, disorder):
    """Rows of up to `max_len` entries at random offsets: a few significant
    values among insignificant ones (stored zeros of both signs, NaN, small
    values), some rows empty, some with one pair of columns out of order or
    one column repeated."""
    rng = np.random.default_rng(seed)
    indptr, indices, data = [0], [], []
    for _ in range(n_rows):
        length = int(rng.integers(0, max_len + 1)) if rng.random() > 0.2 else 0
        length = min(length, n_cols)
        row = np.sort(rng.choice(n_cols, size=length, replace=False))
        vals = rng.choice(np.array([0.0, -0.0, np.nan, 0.25, -0.5], dtype=np.float32), size=length)
        for _ in range(int(rng.integers(0, 3)) if length else 0):
            vals[rng.integers(length)] = rng.choice([3.0, -np.inf, 2.0])
        if length >= 2 and rng.random() < disorder:
            k = int(rng.integers(1, length))
            if rng.random() < 0.5:
                row[k - 1], row[k] = row[k], row[k - 1]
            else:
                row[k] = row[k - 1]
        indices.extend(row.tolist())
        data.extend(vals.tolist())
        indptr.append(len(indices))
    return make_csr(data, indices, indptr, (n_rows, n_cols))


@settings(max_examples=60, deadline=None)
@given(
    seed=st.integers(0, 2**32 - 1),
    n_rows=st.integers(1, 12),
    n_cols=st.integers(1, 300),
    max_len=st.sampled_from([1, 3, 63, 64, 65, 130, 300]),
    disorder=st.sampled_from([0.0, 0.3]),
    tolerance=st.sampled_from([0.0, -0.0, 1.0, math.nan]),
)
def test_long_rows_match_reference(seed, n_rows, n_cols, max_len, disorder, tolerance):
    # Rows crossing 64-entry words, starting anywhere within one.
    m = long_rows(seed, n_rows, n_cols, max_len, disorder)
    assert f(m, tolerance, False) == tuple(reference(m, tolerance, False))


@pytest.mark.parametrize(
    ("n_rows", "n_cols", "max_len"),
    [
        (40000, 3, 3),  # more rows than one block takes
        (3, 30000, 30000),  # rows longer than one block
        (700, 100, 100),  # blocks ending inside runs of rows
    ],
)
def test_many_rows_and_long_rows_match_reference(n_rows, n_cols, max_len):
    m = long_rows(7, n_rows, n_cols, max_len, 0.1)
    assert f(m, 0.0, False) == tuple(reference(m, 0.0, False))
