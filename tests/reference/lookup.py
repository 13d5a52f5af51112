"""The coefficient lookup and raw access to CSR arrays."""

import numpy as np


def raw_csr(matrix, dtype=np.float32):
    """(indptr, indices, data, rows, cols) of a csr_matrix as the module
    copies it: values converted to `dtype`, indices to int32, nothing sorted."""
    return (
        np.asarray(matrix.indptr, dtype=np.int64),
        np.asarray(matrix.indices, dtype=np.int32),
        np.asarray(matrix.data, dtype=dtype),
        matrix.shape[0],
        matrix.shape[1],
    )


def lookup_in(indices, values, start, end, j):
    """The entry with index j among positions [start, end) of sorted-index
    storage: 0 when empty; the last entry when its index is j; else a
    lower-bound binary search over the other entries."""
    zero = values.dtype.type(0)
    if start >= end:
        return zero
    if indices[end - 1] == j:
        return values[end - 1]
    lo, hi = start, end - 1
    while hi > lo:
        mid = (lo + hi) >> 1
        if indices[mid] < j:
            lo = mid + 1
        else:
            hi = mid
    return values[lo] if indices[lo] == j else zero


def lookup(indptr, indices, data, i, j):
    """Entry (i, j) of a compressed row-major matrix."""
    return lookup_in(indices, data, int(indptr[i]), int(indptr[i + 1]), j)
