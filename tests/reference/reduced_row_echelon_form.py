"""Literal Gauss-Jordan elimination on compressed row storage.

The matrix is kept as three CSR arrays and changed in place row by row: a
row write replaces that row's slice and shifts every later row, entries are
read with the coefficient lookup, the row copies are sorted lists of
(column, value) pairs, and every other row is scanned for each pivot.

Rows whose column indices are not strictly ascending are first replaced by
their canonical form (each distinct stored column once, ascending, with the
value that the lookup reads for it), as the module does.
"""

import numpy as np
import scipy.sparse as sp

from .lookup import lookup, raw_csr

PIVOT_THRESHOLD = 2.0**-22
DROP_REFERENCE = 1.0
DROP_EPSILON = 2.0**-23


def canonical_rows(matrix):
    """(indptr, indices, data) with every row in canonical form."""
    indptr, indices, data, n_rows, _ = raw_csr(matrix, np.float64)
    new_indptr, new_indices, new_data = [0], [], []
    for i in range(n_rows):
        columns = sorted(set(int(j) for j in indices[indptr[i] : indptr[i + 1]]))
        for j in columns:
            new_indices.append(j)
            new_data.append(lookup(indptr, indices, data, i, j))
        new_indptr.append(len(new_indices))
    return (
        np.asarray(new_indptr, dtype=np.int64),
        np.asarray(new_indices, dtype=np.int32),
        np.asarray(new_data, dtype=np.float64),
    )


class _Storage:
    """Compressed rows changed in place."""

    def __init__(self, indptr, indices, data):
        self.indptr, self.indices, self.data = indptr, indices, data

    def read(self, i, j):
        return lookup(self.indptr, self.indices, self.data, i, j)

    def copy_row(self, i):
        """The row as a sparse vector: its entries in ascending column order
        (stable for equal columns, which canonical rows do not have)."""
        s, e = int(self.indptr[i]), int(self.indptr[i + 1])
        entries = list(zip((int(j) for j in self.indices[s:e]), self.data[s:e]))
        return sorted(entries, key=lambda entry: entry[0])

    def write_row(self, i, entries):
        """Row i <- entries; the entries of all later rows move."""
        s, e = int(self.indptr[i]), int(self.indptr[i + 1])
        cols = np.asarray([j for j, _ in entries], dtype=np.int32)
        vals = np.asarray([x for _, x in entries], dtype=np.float64)
        self.indices = np.concatenate([self.indices[:s], cols, self.indices[e:]])
        self.data = np.concatenate([self.data[:s], vals, self.data[e:]])
        self.indptr[i + 1 :] += len(entries) - (e - s)


def _union_update(w, p, v):
    """W + (-v) * P over the union of stored columns, ascending: a column in
    both gets W[k] + (-v)*P[k], one only in W gets W[k] + 0, one only in P
    gets 0 + (-v)*P[k]; each product rounded before the sum."""
    factor = -v
    zero = np.float64(0.0)
    out = []
    a = b = 0
    while a < len(w) or b < len(p):
        if a < len(w) and b < len(p) and w[a][0] == p[b][0]:
            out.append((w[a][0], w[a][1] + factor * p[b][1]))
            a += 1
            b += 1
        elif a < len(w) and (b >= len(p) or w[a][0] < p[b][0]):
            out.append((w[a][0], w[a][1] + zero))
            a += 1
        else:
            out.append((p[b][0], zero + factor * p[b][1]))
            b += 1
    return out


def to_reduced_row_echelon_form(matrix):
    """(reduced csr_matrix, number of progress marks written)."""
    with np.errstate(all="ignore"):
        return _eliminate(matrix)


def _eliminate(matrix):
    n_rows, n_cols = matrix.shape
    a = _Storage(*canonical_rows(matrix))
    marks = 0
    b = int(np.int32(n_rows)) // 100  # rows >= 0, so floor is truncation
    if b < 1:
        b = 1
    limit = n_cols - 2
    c = 0
    drop = abs(DROP_REFERENCE) * DROP_EPSILON
    stopped = n_rows <= 0
    r = 0
    while not stopped and r < n_rows:
        if r % b == 0:
            marks += 1
        if c >= limit:
            break
        # Pivot search: down column c from row r, then the next column.
        i = r
        while True:
            x = a.read(i, c)
            if np.abs(x) > PIVOT_THRESHOLD or np.isnan(x):
                break
            i += 1
            if i >= n_rows:
                i = r
                c += 1
                if c >= limit:
                    stopped = True
                    break
        if stopped:
            break
        p = a.read(i, c)
        pivot = a.copy_row(i)
        displaced = a.copy_row(r)
        pivot = [(j, x / p) for j, x in pivot]
        a.write_row(i, displaced)
        a.write_row(r, pivot)
        for m in range(n_rows):
            if m == r:
                continue
            v = a.read(m, c)
            if v == 0.0:
                continue
            w = _union_update(a.copy_row(m), pivot, v)
            a.write_row(m, w)
            a.write_row(m, [(j, x) for j, x in a.copy_row(m) if not (np.abs(x) <= drop)])
        # c is not advanced.
        r += 1
    result = sp.csr_matrix((a.data, a.indices, a.indptr), shape=(n_rows, n_cols))
    return result, marks
