"""Arguments that try to change the arrays dornvex reads while it reads them,
and one call of each entry point that takes a sparse matrix.

Imported by child interpreters (tests/test_loader_races.py runs every case
in one, so that a crash fails the test instead of killing pytest), and by
the fuzz driver.  Every maker returns a fresh matrix whose honest content
is the 2 x 2 diagonal diag(1, 2), stored in SciPy's class for the route
(`csr_matrix`, or `csc_matrix` for a constraint-bound column).
"""

import numpy as np
import scipy.sparse as sp

import dornvex
from entry_points import sparse_calls

BAD = 10**8  # an index far outside every matrix below


def diagonal(dtype=np.float32, fmt="csr"):
    cls = sp.csr_matrix if fmt == "csr" else sp.csc_matrix
    return cls((np.array([1, 2], dtype), np.int32([0, 1]), np.int32([0, 1, 2])), shape=(2, 2))


# --- one call per entry point, with the matrix as `m` ----------------------


def lower_column(m):
    """ineq_red with `m` (a 2 x 1 csc column) as the constraint lower bounds."""
    return dornvex.ineq_red(
        np.float32([[0, 5], [0, 5]]), diagonal(), m, sp.csc_matrix(np.float32([[1], [1]]))
    ).tolist()


CALLS = dict(sparse_calls(), **{"ineq_red lower": lower_column})


def matrix_for(call, dtype=None):
    """The honest matrix that `call` takes: float64 for the elimination, a
    constraint-bound column for `ineq_red lower`."""
    if call == "ineq_red lower":
        return sp.csc_matrix(
            (np.float32([0.5, 0.25]), np.int32([0, 1]), np.int32([0, 2])), shape=(2, 1)
        )
    return diagonal(np.float64 if call == "to_reduced_row_echelon_form" else np.float32)


# --- hostile forms of an honest matrix --------------------------------------


class FlippingArray:
    """An array-like whose __array__ gives the honest array first and an
    array with an index far out of range on every later call."""

    def __init__(self, honest):
        self.honest = honest
        self.calls = 0

    def __array__(self, dtype=None, copy=None):
        self.calls += 1
        if self.calls == 1:
            return self.honest
        bad = self.honest.copy()
        bad[-1] = BAD
        return bad


class RewritingOnRead(np.ndarray):
    """An index array whose item access rewrites its own last entry."""

    def __getitem__(self, key):
        value = super().__getitem__(key)
        np.ndarray.__setitem__(self, -1, BAD)
        return value


class BadCopy(np.ndarray):
    """An index array whose copy() gives out-of-range indices."""

    def copy(self, *args, **kwargs):
        return np.full(self.shape, BAD, self.dtype).view(BadCopy)


def nnz_swaps_indices(m):
    """Reading nnz replaces the column indices by out-of-range ones."""

    def swap(*args):
        m.indices = np.full_like(m.indices, BAD)
        return m.indices.size

    m._getnnz = swap
    return m


def flipping_indptr(m):
    m.indptr = FlippingArray(m.indptr)
    return m


def rewriting_indptr(m):
    m.indptr = m.indptr.view(RewritingOnRead)
    return m


def bad_copy_indices(m):
    """Non-contiguous data, so that a loader that copies would copy."""
    m.indices = m.indices.view(BadCopy)
    m.data = np.repeat(m.data, 2)[::2]
    return m


def flipping_shape(m):
    """A subclass whose shape grows on every second read once it is built
    (SciPy's own constructor and checks read the honest shape)."""

    class Flipping(type(m)):
        armed = False
        reads = 0

        @property
        def shape(self):
            rows, cols = self._shape
            if not Flipping.armed:
                return (rows, cols)
            Flipping.reads += 1
            return (rows, cols) if Flipping.reads % 2 else (rows * BAD, cols * BAD)

        @shape.setter
        def shape(self, value):
            self._shape = value

    flipping = Flipping((m.data, m.indices, m.indptr), shape=m.shape)
    Flipping.armed = True
    return flipping


ROUTES = {
    "nnz swaps indices": nnz_swaps_indices,
    "__array__ of indptr flips": flipping_indptr,
    "item access rewrites indptr": rewriting_indptr,
    "copy() gives bad indices, data non-contiguous": bad_copy_indices,
    "shape changes between reads": flipping_shape,
}


def outcome(f, *args):
    """('result', value) or ('error', exception type name, message)."""
    try:
        return ("result", f(*args))
    except Exception as e:  # the type is the outcome
        return ("error", type(e).__name__, str(e))
