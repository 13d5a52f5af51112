"""Bound-tightening systems for the tests and the result digests: the
hypothesis strategies of adversarial inputs of ineq_red and ineq_red_old,
the constraint-bound vectors they take, and the worked example of the flat
tables."""

import math

import numpy as np
import scipy.sparse as sp
from hypothesis import strategies as st

from harness import csr_matrices, values

INF = math.inf
NAN = math.nan
F32 = np.float32
I32 = np.int32


def f32(x):
    return np.array(x, dtype=F32)


def i32(x):
    return np.array(x, dtype=I32)


def raw_column(length, indices, vals):
    """A one-column csc_matrix with exactly these stored entries."""
    return sp.csc_matrix(
        (
            np.asarray(vals, dtype=F32),
            np.asarray(indices, dtype=np.int32),
            np.array([0, len(indices)], dtype=np.int32),
        ),
        shape=(length, 1),
    )


def one_row(n_cols, columns, vals):
    """A 1 x n_cols csc_matrix; `columns` lists, in order, the column of
    each stored value (a column may store several)."""
    order = sorted(range(len(columns)), key=lambda p: columns[p])
    indptr = np.searchsorted(np.asarray(sorted(columns)), np.arange(n_cols + 1), side="left")
    return sp.csc_matrix(
        (
            np.asarray([vals[p] for p in order], dtype=F32),
            np.zeros(len(columns), dtype=np.int32),
            indptr.astype(np.int32),
        ),
        shape=(1, n_cols),
    )


def example():
    """x + y between 0 and 10, both in [0, 100]: bounds, lower, upper,
    column, magnitude, sign and row tables."""
    return [
        f32([[0, 100], [0, 100]]),
        f32([0]),
        f32([10]),
        i32([[0, 1]]),
        f32([[1, 1]]),
        f32([[1, 1]]),
        i32([[0], [0]]),
    ]


# --- strategies ------------------------------------------------------------

BOUND_VALUES = st.one_of(
    st.integers(-12, 12).map(float),
    st.integers(-12, 12).map(float),
    st.sampled_from([INF, -INF, NAN, 0.0, -0.0, 0.9, 2.1, 1e30, -1e30, 1e-30]),
    st.floats(-1e4, 1e4, width=32),
)
COEFFICIENTS = st.one_of(
    st.sampled_from([1.0, -1.0, 2.0, -2.0, 0.5, 3.0, -3.0]),
    values(),
)


@st.composite
def constraint_bounds(draw, m):
    """A constraint-bounds argument: one column or one row, with stored
    entries in any order, repeated indices, and unstored entries."""
    length = m
    if draw(st.booleans()):
        stored = draw(
            st.lists(st.integers(0, max(length - 1, 0)), max_size=length + 2)
            if length
            else st.just([])
        )
        vals = draw(st.lists(BOUND_VALUES, min_size=len(stored), max_size=len(stored)))
        return raw_column(length, stored, vals)
    columns = draw(
        st.lists(st.integers(0, max(length - 1, 0)), max_size=length + 2) if length else st.just([])
    )
    vals = draw(st.lists(BOUND_VALUES, min_size=len(columns), max_size=len(columns)))
    return one_row(length, columns, vals)


@st.composite
def systems(draw, max_rows=6, max_cols=5, layout=None, coefficients=COEFFICIENTS):
    a = draw(
        csr_matrices(
            max_rows=max_rows,
            max_cols=max_cols,
            elements=coefficients,
            layout=layout,
            max_row_entries=5,
        )
    )
    m, n = a.shape
    rows = n + draw(st.integers(0, 1))
    extra = draw(st.integers(0, 1))
    b = np.array(
        draw(
            st.lists(
                st.lists(BOUND_VALUES, min_size=2 + extra, max_size=2 + extra),
                min_size=rows,
                max_size=rows,
            )
        ),
        dtype=F32,
    ).reshape(rows, 2 + extra)
    return b, a, draw(constraint_bounds(m)), draw(constraint_bounds(m))


SIGNS = st.sampled_from([1.0, -1.0, 1.0, -1.0, 0.0, -0.0, NAN, 2.0, -0.5, INF])


def array_of(draw, elements, shape, dtype):
    count = int(np.prod(shape))
    return np.array(draw(st.lists(elements, min_size=count, max_size=count)), dtype=dtype).reshape(
        shape
    )


@st.composite
def flat_systems(draw):
    """Tables with -1 anywhere, arbitrary signs and magnitudes, larger
    magnitude and sign tables, longer or 2-D constraint bounds."""
    variables = draw(st.integers(0, 4))
    listed = draw(st.integers(0, 4))
    usable = min(variables, listed)
    n = draw(st.integers(0, 5))
    w = draw(st.integers(1 if n else 0, 5))
    entries = st.sampled_from([-1] + list(range(usable)) * 2)
    columns = array_of(draw, entries, (n, w), I32)
    grow = lambda: draw(st.integers(0, 1))
    magnitudes = array_of(draw, COEFFICIENTS, (n + grow(), w + grow()), F32)
    signs = array_of(draw, SIGNS, (n + grow(), w + grow()), F32)
    rows = array_of(
        draw, st.sampled_from([-1] + list(range(n)) * 2), (listed, draw(st.integers(0, 4))), I32
    )
    count = n + draw(st.integers(0, 2))
    lower_shape = draw(st.sampled_from([(count,), (count, 2)]))
    lower = array_of(draw, BOUND_VALUES, lower_shape, F32)
    upper_size = count + draw(st.integers(0, 2))
    upper = array_of(draw, BOUND_VALUES, (upper_size,), F32)
    if draw(st.booleans()) and upper_size % 2 == 0:
        upper = upper.reshape(2, -1)
    bounds = array_of(draw, BOUND_VALUES, (variables, 2 + draw(st.integers(0, 1))), F32)
    return [bounds, lower, upper, columns, magnitudes, signs, rows]
