"""Generated constraint systems for the benchmarks and examples."""
import numpy as np
import scipy.sparse as sp


def random_system(rows, cols=None, per_row=5, seed=0, dtype=np.float32):
    """A canonical CSR matrix with about `per_row` stored entries per row,
    integer-like coefficients of both signs, some rows with a single entry."""
    rng = np.random.default_rng(seed)
    cols = cols if cols is not None else max(1, rows)
    counts = rng.integers(1, 2 * per_row, size=rows)
    indptr = np.zeros(rows + 1, dtype=np.int64)
    np.cumsum(counts, out=indptr[1:])
    nnz = int(indptr[-1])
    indices = rng.integers(0, cols, size=nnz).astype(np.int32)
    values = rng.integers(-4, 5, size=nnz).astype(dtype)
    values[values == 0] = 1
    m = sp.csr_matrix((values, indices, indptr.astype(np.int32)), shape=(rows, cols))
    m.sum_duplicates()  # canonical: sorted, unique columns per row
    return m


def bounds_for(matrix, seed=0):
    """Variable bounds (lower, upper) and constraint bounds for a system."""
    rng = np.random.default_rng(seed + 1)
    n = matrix.shape[1]
    lower = -rng.integers(0, 100, size=n).astype(np.float32)
    upper = rng.integers(1, 100, size=n).astype(np.float32)
    bounds = np.stack([lower, upper], axis=1)
    m = matrix.shape[0]
    lo = -rng.integers(0, 50, size=m).astype(np.float32)
    hi = rng.integers(0, 50, size=m).astype(np.float32)
    as_column = lambda v: sp.csc_matrix(v.reshape(-1, 1))
    return bounds, as_column(lo), as_column(hi)


def flat_tables(a, variables, lo, hi):
    """The seven arguments of ineq_red_old for a canonical system without
    stored zeros."""
    a = a.copy()
    a.eliminate_zeros()
    m = a.shape[0]
    counts = np.diff(a.indptr)
    w = max(int(counts.max(initial=0)), 1)
    C = np.full((m, w), -1, np.int32)
    M = np.zeros((m, w), np.float32)
    S = np.ones((m, w), np.float32)
    rows = np.repeat(np.arange(m), counts)
    pos = np.arange(a.nnz) - np.repeat(a.indptr[:-1], counts)
    C[rows, pos] = a.indices
    M[rows, pos] = np.abs(a.data)
    S[rows, pos] = np.where(a.data < 0, -1, 1)
    t = a.tocsc()
    t.sort_indices()
    ccounts = np.zeros(variables, dtype=np.int64)
    ccounts[:t.shape[1]] = np.diff(t.indptr)
    w7 = int(ccounts.max(initial=0))
    T = np.full((variables, w7), -1, np.int32)
    crow = np.repeat(np.arange(t.shape[1]), np.diff(t.indptr))
    cpos = np.arange(t.nnz) - np.repeat(t.indptr[:-1], np.diff(t.indptr))
    T[crow, cpos] = t.indices
    lo_d = lo.toarray().ravel().astype(np.float32)
    hi_d = hi.toarray().ravel().astype(np.float32)
    return lo_d, hi_d, C, M, S, T
