"""Literal scan for rows with exactly one significant coefficient."""

import numpy as np

from .lookup import lookup, raw_csr


def extract_determinable_variables(matrix, tolerance, flag):
    indptr, indices, data, n_rows, n_cols = raw_csr(matrix)
    tol = np.float32(tolerance)
    columns, rows = [], []
    for i in range(n_rows):
        if n_cols == 0:
            continue
        count = 0  # 0: none, 1: one, 2: more than one
        candidate = -1
        for j in range(n_cols):
            a = lookup(indptr, indices, data, i, j)
            if np.abs(a) > tol:
                if count == 0:
                    count = 1
                    candidate = j
                else:
                    count = 2
                    candidate = -1
        if candidate >= 0:
            columns.append(candidate)
            rows.append(i)
    return columns, rows
