"""Literal bound tightening through a sparse constraint matrix: the passes,
the candidates in float32 and the re-marking that looks the changed
variable up in every constraint row."""

import numpy as np
import scipy.sparse as sp

from .lookup import lookup, lookup_in, raw_csr

PASS_LIMIT = 100
MARGIN = 0.1


def sparse_vector(matrix):
    """The (indices, values) of the sparse vector that the module builds
    from a constraint-bounds argument: a one-column matrix gives its stored
    entries ordered by index (equal indices keep their stored order); a
    one-row matrix gives, for each column with a stored entry, that column's
    first stored entry.  Other shapes with several rows and columns are not
    vectors."""
    m = matrix if type(matrix) is sp.csc_matrix else sp.csc_matrix(matrix)
    n_rows, n_cols = m.shape
    indptr = np.asarray(m.indptr, dtype=np.int64)
    indices = np.asarray(m.indices, dtype=np.int64)
    data = np.asarray(m.data, dtype=np.float32)
    if n_rows > 1 and n_cols > 1:
        raise TypeError("not a vector")
    if n_cols == 1:
        entries = [(int(indices[p]), data[p]) for p in range(indptr[0], indptr[1])]
        entries.sort(key=lambda e: e[0])  # stable
    else:
        entries = [
            (c, data[indptr[c]]) for c in range(n_rows * n_cols) if indptr[c + 1] > indptr[c]
        ]
    return (
        np.array([e[0] for e in entries], dtype=np.int64),
        np.array([e[1] for e in entries], dtype=np.float32),
    )


def vector_entry(vector, j):
    """Entry j of a sparse vector; an index not stored reads 0."""
    indices, values = vector
    return lookup_in(indices, values, 0, len(indices), j)


def adopt(B, k, g, h):
    """The updates of variable k with candidates g and h; True on a change."""
    b = B[k, 0]
    c = B[k, 1]
    if g >= b and float(c) - MARGIN > float(g):
        B[k, 1] = g
    if float(h) > float(b) + MARGIN and h <= c:
        B[k, 0] = h
    return B[k, 0] != b or B[k, 1] != c


def ineq_red(bounds, matrix, lower, upper, pass_limit=PASS_LIMIT):
    """Returns (tightened bounds, number of passes run)."""
    B = np.array(bounds, dtype=np.float32, order="F", copy=True)
    indptr, indices, data, m, _ = raw_csr(matrix)
    lo_vec = sparse_vector(lower)
    hi_vec = sparse_vector(upper)
    flags = [True] * m
    passes = 0
    with np.errstate(all="ignore"):
        while passes < pass_limit:
            changed = False
            for j in range(m):
                if not flags[j]:
                    continue
                flags[j] = False
                lo_j = vector_entry(lo_vec, j)
                hi_j = vector_entry(hi_vec, j)
                start, end = int(indptr[j]), int(indptr[j + 1])
                for p in range(start, end):
                    k = int(indices[p])
                    d = data[p]
                    if d < 0:
                        g = lo_j / d
                        h = hi_j / d
                    else:
                        g = hi_j / d
                        h = lo_j / d
                    for q in range(start, end):
                        k2 = int(indices[q])
                        if k2 == k:
                            continue
                        r = data[q] / d
                        if r < 0:
                            g = g - B[k2, 1] * r
                            h = h - B[k2, 0] * r
                        else:
                            g = g - B[k2, 0] * r
                            h = h - B[k2, 1] * r
                    if adopt(B, k, g, h):
                        for i in range(m):
                            if lookup(indptr, indices, data, i, k) != 0:
                                flags[i] = True
                        changed = True
            passes += 1
            if not changed:
                break
    return B, passes
