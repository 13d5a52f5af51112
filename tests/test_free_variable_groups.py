import math

import numpy as np
import pytest
import scipy.sparse as sp
from hypothesis import given, settings, strategies as st

import dornvex
from harness import csr_from_rows, csr_matrices, values
from reference.free_variable_groups import get_free_variables_groups as reference

# Many stored zeros: they bring columns into groups without linking rows
# through them, which lets later groups take in rows of earlier ones.
zero_heavy = st.one_of(st.sampled_from([0.0, -0.0]), values())


def as_plain(groups):
    assert isinstance(groups, list)
    assert all(isinstance(g, tuple) and len(g) == 2 for g in groups)
    return [(list(rows), list(columns)) for rows, columns in groups]


@settings(max_examples=400, deadline=None)
@given(csr_matrices(elements=zero_heavy))
def test_matches_literal_collect(matrix):
    assert as_plain(dornvex.get_free_variables_groups(matrix)) == reference(matrix)


# Sparser and taller: many groups, several rows pulled into later groups.
@settings(max_examples=200, deadline=None)
@given(csr_matrices(max_rows=24, max_cols=16, max_row_entries=3, elements=zero_heavy))
def test_matches_literal_collect_many_groups(matrix):
    assert as_plain(dornvex.get_free_variables_groups(matrix)) == reference(matrix)


CASES = {
    "no rows": ([], 4, []),
    "no columns": ([[], [], []], 0, [([0], []), ([1], []), ([2], [])]),
    "empty row forms its own group": ([[(0, 1.0)], [], [(0, 2.0)]], 2, [([0, 2], [0]), ([1], [])]),
    "unstored column in no group": ([[(0, 1.0)], [(2, 1.0)]], 3, [([0], [0]), ([1], [2])]),
    "worked example": (
        [[(1, 1.0)], [(0, 1.0), (3, 1.0)], [(1, 1.0), (2, 1.0)]],
        4,
        [([0, 2], [1, 2]), ([1], [0, 3])],
    ),
    "chain": (
        [[(0, 1.0), (1, 1.0)], [(1, 1.0), (2, 1.0)], [(2, 1.0), (3, 1.0)]],
        4,
        [([0, 1, 2], [0, 1, 2, 3])],
    ),
    "NaN links": ([[(0, math.nan)], [(0, 1.0)]], 1, [([0, 1], [0])]),
    # The stored zero of row 0 brings column 0 in; row 1 enters through its 5.
    "stored zero brings its column": ([[(0, 0.0)], [(0, 5.0)]], 1, [([0, 1], [0])]),
    # Row 1's stored zero at column 0 does not link it to row 0's group; the
    # group of row 1 takes in column 0 and through it row 0 again.
    "row listed in two groups": (
        [[(0, 5.0)], [(0, 0.0), (1, 7.0)]],
        2,
        [([0], [0]), ([0, 1], [0, 1])],
    ),
    "column of stored zeros links no rows": (
        [[(0, -0.0), (1, 1.0)], [(0, 0.0), (2, 1.0)]],
        3,
        [([0], [0, 1]), ([1], [0, 2])],
    ),
    # Row 1 stores [2, 0, 1]: the lookup of column 0 misses its entry, so
    # column 0 does not reach row 1, while row 1 still brings in column 0.
    "unsorted row missed by the lookup": (
        [[(0, 1.0)], [(2, 1.0), (0, 1.0), (1, 1.0)]],
        3,
        [([0], [0]), ([0, 1], [0, 1, 2])],
    ),
    # Row 1 repeats column 0: the lookup reads the last entry, a zero.
    "repeated column read as zero": (
        [[(0, 1.0)], [(0, 3.0), (0, 0.0)], [(1, 1.0)]],
        2,
        [([0], [0]), ([0, 1], [0]), ([2], [1])],
    ),
}


@pytest.mark.parametrize(("rows", "n_cols", "expected"), CASES.values(), ids=CASES.keys())
def test_cases(rows, n_cols, expected):
    matrix = csr_from_rows(rows, n_cols)
    assert reference(matrix) == expected
    assert as_plain(dornvex.get_free_variables_groups(matrix)) == expected


@pytest.mark.parametrize("shuffled", [False, True], ids=["in order", "shuffled"])
def test_chain_of_a_million_rows_is_one_group(shuffled):
    # Row k links columns k and k + 1; shuffled, the rows of the chain are
    # reached far from ascending order.  One group of 10^6 rows.
    m = 10**6
    order = np.random.default_rng(3).permutation(m) if shuffled else np.arange(m)
    indices = np.empty(2 * m, dtype=np.int32)
    indices[0::2] = order
    indices[1::2] = order + 1
    matrix = sp.csr_matrix(
        (np.ones(2 * m, dtype=np.float32), indices, np.arange(0, 2 * m + 1, 2, dtype=np.int32)),
        shape=(m, m + 1),
    )
    ((rows, columns),) = dornvex.get_free_variables_groups(matrix)
    assert rows == list(range(m))
    assert columns == list(range(m + 1))


def test_disjoint_groups_are_the_connected_components():
    # Canonical, no stored zeros: the groups are the connected components of
    # the bipartite row/column graph, in order of their smallest row.
    rng = np.random.default_rng(11)
    matrix = sp.random(3000, 4000, density=0.0004, format="csr", dtype=np.float32, random_state=rng)
    matrix.data[:] = 1.0
    m, n = matrix.shape
    graph = sp.bmat([[None, matrix], [matrix.T, None]])
    _, labels = sp.csgraph.connected_components(graph, directed=False)
    expected = {}
    for node in range(m + n):
        rows, columns = expected.setdefault(labels[node], ([], []))
        (rows if node < m else columns).append(node if node < m else node - m)
    expected = sorted((g for g in expected.values() if g[0]), key=lambda g: g[0][0])
    assert as_plain(dornvex.get_free_variables_groups(matrix)) == expected
