"""Literal column-by-column construction of the constraint property tables."""

import numpy as np

from .lookup import lookup, raw_csr


def magnitude(a):
    """a with its sign bit cleared (a NaN stays a NaN)."""
    bits = np.array([a], dtype=np.float32).view(np.uint32) & np.uint32(0x7FFFFFFF)
    return bits.view(np.float32)[0]


def define_constraints_properties(matrix):
    indptr, indices, data, m, n = raw_csr(matrix)
    columns = [[] for _ in range(m)]
    magnitudes = [[] for _ in range(m)]
    signs = [[] for _ in range(m)]
    positions = {}
    for i in range(m):
        position = 0
        for j in range(n):
            a = lookup(indptr, indices, data, i, j)
            if a == 0.0:
                continue
            columns[i].append(j)
            magnitudes[i].append(magnitude(a))
            signs[i].append(-1 if a < 0.0 else 1)
            positions.setdefault(j, {})[i] = position
            position += 1
    # Ordered maps: ascending keys at both levels.
    index = {j: {i: positions[j][i] for i in sorted(positions[j])} for j in sorted(positions)}
    return columns, magnitudes, signs, index
