"""Shared pieces of the differential tests: adversarial sparse matrices and
exact comparisons.

Every analysis is compared bit for bit against a literal reference (the
``reference`` package) on matrices drawn here.  The matrices are built from
raw CSR arrays, so rows may hold unsorted or repeated column indices,
explicit zeros (+0.0 and -0.0), NaN and infinities; shapes include 0 x n and
m x 0.
"""

import math
import struct

import numpy as np
import scipy.sparse as sp
from hypothesis import strategies as st

#: Values that exercise the comparisons: signed zeros, NaN, infinities,
#: values near the thresholds used by the analyses, and ordinary numbers.
SPECIAL_VALUES = [
    0.0,
    -0.0,
    math.nan,
    -math.nan,
    math.inf,
    -math.inf,
    1.0,
    -1.0,
    2.0,
    -2.5,
    0.5,
    3.0,
    -7.0,
    1e-7,
    -1e-7,
    2.0**-22,
    -(2.0**-22),
    2.0**-23,
    1.5 * 2.0**-23,
    1e-30,
    1e30,
]


def values(dtype=np.float32):
    """Special values mixed with arbitrary finite floats of `dtype`."""
    width = 32 if np.dtype(dtype) == np.float32 else 64
    return st.one_of(
        st.sampled_from(SPECIAL_VALUES),
        st.floats(width=width, allow_nan=False, allow_infinity=False),
        st.integers(-4, 4).map(float),
    )


@st.composite
def csr_matrices(
    draw, dtype=np.float32, max_rows=8, max_cols=8, elements=None, layout=None, max_row_entries=None
):
    """A scipy.sparse.csr_matrix built from raw arrays.

    layout: "canonical" (strictly ascending columns per row), "unsorted"
    (distinct columns in any order), "repeated" (columns may repeat) or None
    to draw one of them.
    """
    elements = elements if elements is not None else values(dtype)
    layout = layout or draw(st.sampled_from(["canonical", "canonical", "unsorted", "repeated"]))
    rows = draw(st.integers(0, max_rows))
    cols = draw(st.integers(0, max_cols))
    indptr = [0]
    indices = []
    for _ in range(rows):
        if cols == 0:
            row = []
        elif layout == "repeated":
            limit = max_row_entries if max_row_entries is not None else 2 * cols
            row = draw(st.lists(st.integers(0, cols - 1), max_size=limit))
        else:
            limit = min(cols, max_row_entries) if max_row_entries is not None else cols
            row = draw(st.lists(st.integers(0, cols - 1), unique=True, max_size=limit))
            if layout == "canonical":
                row.sort()
        indices.extend(row)
        indptr.append(len(indices))
    data = draw(st.lists(elements, min_size=len(indices), max_size=len(indices)))
    return make_csr(data, indices, indptr, (rows, cols), dtype)


def make_csr(data, indices, indptr, shape, dtype=np.float32):
    """A csr_matrix holding exactly these arrays (nothing sorted or merged)."""
    return sp.csr_matrix(
        (
            np.asarray(data, dtype=dtype),
            np.asarray(indices, dtype=np.int32),
            np.asarray(indptr, dtype=np.int32),
        ),
        shape=shape,
    )


def float_bits(x, dtype=np.float32):
    """The bit pattern of x as a float of `dtype` (NaNs compared by bits)."""
    if np.dtype(dtype) == np.float32:
        return struct.unpack("<I", struct.pack("<f", x))[0]
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def same_float_lists(a, b, dtype=np.float32):
    """True when two (nested) lists of floats agree bit for bit."""
    if isinstance(a, (list, tuple)):
        return (
            isinstance(b, (list, tuple))
            and len(a) == len(b)
            and all(same_float_lists(x, y, dtype) for x, y in zip(a, b))
        )
    return float_bits(a, dtype) == float_bits(b, dtype)


def same_arrays(a, b):
    """Bitwise equality of two NumPy arrays of the same dtype and shape."""
    a = np.asarray(a)
    b = np.asarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def csr_from_rows(rows, n_cols, dtype=np.float32):
    """A csr_matrix whose row i stores the (column, value) pairs rows[i], in
    that order (unsorted or repeated columns and stored zeros kept)."""
    indptr = [0]
    indices, data = [], []
    for row in rows:
        for column, value in row:
            indices.append(column)
            data.append(value)
        indptr.append(len(indices))
    return make_csr(data, indices, indptr, (len(rows), n_cols), dtype)


def same_values(a, b):
    """Equality of two NumPy float arrays of the same dtype and shape, bit
    for bit except that any NaN matches any NaN (a NaN's sign and payload
    depend on the operand order the compiler picks for a product)."""
    a = np.asarray(a)
    b = np.asarray(b)
    if a.dtype != b.dtype or a.shape != b.shape:
        return False
    nan_a = np.isnan(a)
    if not np.array_equal(nan_a, np.isnan(b)):
        return False
    return a[~nan_a].tobytes() == b[~nan_a].tobytes()


def rendered_parameters(signature):
    """The parameter names of a rendered signature line, '/' included."""
    inner = signature[signature.index("(") + 1 : signature.rindex(") -> ")]
    names, depth, start = [], 0, 0
    for i, char in enumerate(inner + ","):
        if char in "[(":
            depth += 1
        elif char in "])":
            depth -= 1
        elif char == "," and depth == 0:
            names.append(inner[start:i].split(":")[0].strip())
            start = i + 1
    return names
