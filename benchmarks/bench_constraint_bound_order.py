"""ineq_red with constraint bounds whose stored row indices descend, against
the same call with ascending indices.

The constraint-bound vectors are read in ascending index order; a column
stored in descending order has to be put in order first.  The two calls
run on the same system in the same process and must give the same bounds;
desc/asc near 1 at every size means the reordering costs no more than the
rest of the call (a quadratic insertion showed as a ratio growing with m:
about 600 at 160,000 constraints).

    cmake --preset dev && cmake --build --preset dev
    DORNVEX_BUILD_DIR=build/dev python benchmarks/bench_constraint_bound_order.py

Columns: m (constraints = variables, a chain x_j - x_(j+1));
ascending (s); descending (s); desc/asc.
"""

import os
import sys

import numpy as np
import scipy.sparse as sp

_build = os.environ.get(
    "DORNVEX_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build", "dev")
)
sys.path.insert(0, os.path.abspath(_build))

import dornvex  # noqa: E402
from timing import benchmark_arguments, best_of  # noqa: E402

F32 = np.float32


def system(m, seed):
    """x_j - x_(j+1) <= hi_j with hi drawn in [1, 5], bounds [0, 100]; hi as a
    csc column stored ascending and descending."""
    rng = np.random.default_rng(seed)
    j = np.arange(m, dtype=np.int32)
    cols = np.append(np.stack([j[:-1], j[1:]], 1).ravel(), m - 1).astype(np.int32)
    data = np.append(np.tile(F32([1, -1]), m - 1), F32(1))
    indptr = np.append(np.arange(0, 2 * m - 1, 2), 2 * m - 1).astype(np.int32)
    a = sp.csr_matrix((data, cols, indptr), shape=(m, m))
    hi = rng.integers(1, 6, m).astype(F32)
    ascending = sp.csc_matrix((hi, j, np.int32([0, m])), shape=(m, 1))
    descending = sp.csc_matrix((hi[::-1].copy(), j[::-1].copy(), np.int32([0, m])), shape=(m, 1))
    lo = sp.csc_matrix((np.full(m, -np.inf, F32), j, np.int32([0, m])), shape=(m, 1))
    b = np.float32([[0, 100]] * m)
    return b, a, lo, ascending, descending


def timed(f, repeat):
    return best_of(f, repeat)


def main():
    ap = benchmark_arguments(__doc__, [10**4, 4 * 10**4, 16 * 10**4, 10**6], repeat=3)
    args = ap.parse_args()
    print("%9s %12s %12s %9s" % ("m", "ascending s", "descending s", "desc/asc"))
    for m in args.sizes:
        b, a, lo, ascending, descending = system(m, m)
        t_asc, r_asc = timed(lambda: dornvex.ineq_red(b, a, lo, ascending), args.repeat)
        t_desc, r_desc = timed(lambda: dornvex.ineq_red(b, a, lo, descending), args.repeat)
        assert np.array_equal(r_asc, r_desc), "descending indices give other bounds"
        print("%9d %12.4f %12.4f %9.2f" % (m, t_asc, t_desc, t_desc / t_asc), flush=True)


if __name__ == "__main__":
    main()
