import math

import numpy as np
import pytest
import scipy.sparse as sp
from hypothesis import given, settings, strategies as st

import dornvex
from harness import csr_from_rows, csr_matrices, same_float_lists, values
from reference.constraint_properties import define_constraints_properties as reference

# Stored zeros of both signs often, so rows mix listed and unlisted entries.
zero_heavy = st.one_of(st.sampled_from([0.0, -0.0]), values())


def assert_same(result, expected):
    columns, magnitudes, signs, index = result
    e_columns, e_magnitudes, e_signs, e_index = expected
    assert isinstance(result, tuple)
    assert len(result) == 4
    assert columns == e_columns
    assert same_float_lists(magnitudes, e_magnitudes)
    assert signs == e_signs
    # Same content and the same (ascending) iteration order at both levels.
    assert [(j, list(rows.items())) for j, rows in index.items()] == [
        (j, list(rows.items())) for j, rows in e_index.items()
    ]


@settings(max_examples=400, deadline=None)
@given(csr_matrices(elements=zero_heavy))
def test_matches_literal_scan(matrix):
    assert_same(dornvex.define_constraints_properties(matrix), reference(matrix))


@settings(max_examples=200, deadline=None)
@given(csr_matrices(max_rows=30, max_cols=40, max_row_entries=6, elements=zero_heavy))
def test_matches_literal_scan_wider(matrix):
    assert_same(dornvex.define_constraints_properties(matrix), reference(matrix))


NAN = math.nan
NEG_NAN = -math.nan

CASES = {
    "worked example": (
        [[(1, -2.5), (3, 4.0)], [(0, 3.0)]],
        4,
        ([[1, 3], [0]], [[2.5, 4.0], [3.0]], [[-1, 1], [1]], {0: {1: 0}, 1: {0: 0}, 3: {0: 1}}),
    ),
    "no rows": ([], 3, ([], [], [], {})),
    "no columns": ([[], []], 0, ([[], []], [[], []], [[], []], {})),
    "stored zeros of both signs are absent": (
        [[(0, 0.0), (1, -0.0)], [(1, 2.0)]],
        2,
        ([[], [1]], [[], [2.0]], [[], [1]], {1: {1: 0}}),
    ),
    "NaN of either sign is listed with sign +1": (
        [[(0, NEG_NAN), (2, NAN)]],
        3,
        ([[0, 2]], [[NAN, NAN]], [[1, 1]], {0: {0: 0}, 2: {0: 1}}),
    ),
    "infinities": (
        [[(0, -math.inf), (1, math.inf)]],
        2,
        ([[0, 1]], [[math.inf, math.inf]], [[-1, 1]], {0: {0: 0}, 1: {0: 1}}),
    ),
    "positions restart in every row": (
        [[(0, 1.0), (1, 1.0), (2, 1.0)], [(2, -1.0)]],
        3,
        (
            [[0, 1, 2], [2]],
            [[1.0, 1.0, 1.0], [1.0]],
            [[1, 1, 1], [-1]],
            {0: {0: 0}, 1: {0: 1}, 2: {0: 2, 1: 0}},
        ),
    ),
    # Unsorted row [2, 0, 1]: column 1 is the last entry; the binary
    # searches for columns 2 and 0 miss their stored entries.
    "unsorted row reads what the lookup reads": (
        [[(2, 5.0), (0, 6.0), (1, 7.0)]],
        3,
        ([[1]], [[7.0]], [[1]], {1: {0: 0}}),
    ),
    # Unsorted row [0, 2, 1]: every search finds its entry; listed ascending.
    "unsorted row listed in ascending columns": (
        [[(0, 5.0), (2, -6.0), (1, 7.0)]],
        3,
        ([[0, 1, 2]], [[5.0, 7.0, 6.0]], [[1, 1, -1]], {0: {0: 0}, 1: {0: 1}, 2: {0: 2}}),
    ),
    # Repeated column: the last stored entry wins, listed once.
    "repeated column listed once": (
        [[(0, 1.0), (0, -3.0)]],
        1,
        ([[0]], [[3.0]], [[-1]], {0: {0: 0}}),
    ),
    # A repeated column whose lookup hits a stored zero is absent.
    "repeated column read as zero": (
        [[(0, 0.0), (0, 0.0), (1, 2.0)], [(0, 4.0)]],
        2,
        ([[1], [0]], [[2.0], [4.0]], [[1], [1]], {0: {1: 0}, 1: {0: 0}}),
    ),
}


@pytest.mark.parametrize(("rows", "n_cols", "expected"), CASES.values(), ids=CASES.keys())
def test_cases(rows, n_cols, expected):
    matrix = csr_from_rows(rows, n_cols)
    assert_same(dornvex.define_constraints_properties(matrix), reference(matrix))
    columns, magnitudes, signs, index = dornvex.define_constraints_properties(matrix)
    assert columns == expected[0]
    assert len(magnitudes) == len(expected[1])
    assert all(
        np.array_equal(np.float32(a), np.float32(b), equal_nan=True)
        for a, b in zip(magnitudes, expected[1])
    )
    assert signs == expected[2]
    assert index == expected[3]


def test_nan_magnitude_has_clear_sign_bit():
    matrix = csr_from_rows([[(0, NEG_NAN)]], 1)
    ((magnitude,),) = dornvex.define_constraints_properties(matrix)[1]
    assert math.isnan(magnitude)
    assert math.copysign(1.0, magnitude) == 1.0


def test_large_canonical_matrix_matches_scipy_view():
    # A bigger canonical matrix: the tables are the stored nonzeros row by row.
    rng = np.random.default_rng(7)
    matrix = sp.random(300, 200, density=0.03, format="csr", dtype=np.float32, random_state=rng)
    matrix.data[::5] = 0.0
    matrix.data[1::7] *= -1
    columns, magnitudes, signs, index = dornvex.define_constraints_properties(matrix)
    nonzero = matrix.copy()
    nonzero.eliminate_zeros()
    nonzero.sort_indices()
    for i in range(matrix.shape[0]):
        row = nonzero.getrow(i)
        assert columns[i] == row.indices.tolist()
        assert magnitudes[i] == np.abs(row.data).tolist()
        assert signs[i] == np.where(row.data < 0, -1, 1).tolist()
    coo = nonzero.tocoo()
    assert sum(len(rows) for rows in index.values()) == coo.nnz
    for i, j in zip(coo.row.tolist(), coo.col.tolist()):
        assert columns[i][index[j][i]] == j
