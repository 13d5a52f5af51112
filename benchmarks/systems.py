"""Generated constraint systems for the benchmarks and examples.

Importing this module also makes ``dornvex_models`` (the model readers and
``flat_tables``) importable from a source tree where the package is not
installed.
"""

import sys
from pathlib import Path

import numpy as np
import scipy.sparse as sp

try:
    import dornvex_models  # noqa: F401
except ImportError:
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))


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


def flow_network(nodes, seed=0, arcs_per_node=3):
    """A random flow network as a constraint system: the node-arc incidence
    matrix (one row per node, one column per arc, -1 at the arc's tail and
    +1 at its head), every row an equality with right-hand side 0 (flow
    conservation), arcs between 0 and 10.  Node i is the tail of
    `arcs_per_node` arcs, each to a node drawn uniformly among the others."""
    from dornvex_models import ConstraintSystem

    rng = np.random.default_rng(seed)
    arcs = arcs_per_node * nodes
    tail = np.repeat(np.arange(nodes), arcs_per_node)
    head = (tail + rng.integers(1, nodes, size=arcs)) % nodes
    rows = np.concatenate([tail, head])
    cols = np.tile(np.arange(arcs), 2)
    vals = np.concatenate([-np.ones(arcs), np.ones(arcs)]).astype(np.float32)
    matrix = sp.csr_matrix((vals, (rows, cols)), shape=(nodes, arcs))
    zero = np.zeros(nodes, dtype=np.float32)
    bounds = np.stack([np.zeros(arcs, np.float32), np.full(arcs, 10.0, np.float32)], axis=1)
    return ConstraintSystem(matrix, zero, zero, bounds, name="flow%d" % nodes)
