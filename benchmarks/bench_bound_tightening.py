"""Bound tightening: ineq_red against the literal re-marking, and against
ineq_red_old on the same system.

The literal re-marking looks the changed variable up in every constraint
row, so each change costs m lookups; ineq_red walks the variable's column
of a column index built once per call.  Both run in the same process on
the same systems; the results are checked bit for bit.  The peer comes from
the benchmark-only module built with

    cmake --preset benchmarks && cmake --build --preset benchmarks
    DORNVEX_BUILD_DIR=build/benchmarks python benchmarks/bench_bound_tightening.py

Systems: random LP-like systems with 10^4 to 10^6 constraints (2 to 8
entries per row, small coefficients, a feasible point with slack, some
infinite bounds), and the Netlib LP models under ../shared/data/netlib (or
--netlib DIR) when present.  The literal run is skipped, and marked so, when
its estimated cost (changes x constraints lookups) exceeds --literal-budget.

Columns: m, n, nnz; passes; changes; ours (s); literal (s); literal/ours;
ns per pass per stored entry (ours); ineq_red_old (s) and old/ours.
"""

import os
import sys

import numpy as np
import scipy.sparse as sp

_build = os.environ.get(
    "DORNVEX_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build", "benchmarks")
)
sys.path.insert(0, os.path.abspath(_build))

import dornvex  # noqa: E402
from timing import benchmark_arguments, best_of  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import systems  # noqa: E402,F401  (makes dornvex_models importable from a source tree)
from dornvex_models import bound_column as column, flat_tables, read_mps  # noqa: E402

try:
    import dornvex_bound_tightening_peers as peers
except ImportError:
    sys.exit(
        "dornvex_bound_tightening_peers not found in %s: configure with "
        "-DDORNVEX_BENCHMARKS=ON (see the docstring)" % _build
    )

F32 = np.float32


# --- systems -----------------------------------------------------------------


def lp_system(m, seed):
    """m constraints over m variables, 2..8 entries per row."""
    rng = np.random.default_rng(seed)
    n = m
    lengths = rng.integers(2, 9, size=m)
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int32)
    nnz = int(indptr[-1])
    cols = rng.integers(0, n, size=nnz).astype(np.int32)
    data = rng.choice(np.array([1, -1, 2, -2, 3, 0.5, -0.5], dtype=F32), size=nnz)
    a = sp.csr_matrix((data, cols, indptr), shape=(m, n))
    a.sum_duplicates()  # canonical rows, as an LP reader gives them
    a.eliminate_zeros()
    a.sort_indices()
    a = sp.csr_matrix(a, dtype=F32)

    upper = rng.uniform(10, 1000, size=n).astype(F32)
    upper[rng.random(n) < 0.1] = np.inf
    bounds = np.zeros((n, 2), dtype=F32)
    bounds[:, 1] = upper
    point = rng.uniform(0, 5, size=n)
    activity = a @ point
    slack = rng.uniform(0.5, 5, size=m)
    hi = (activity + slack).astype(F32)
    lo = np.full(m, -np.inf, dtype=F32)
    two_sided = rng.random(m) < 0.3
    lo[two_sided] = (activity - slack)[two_sided]
    return bounds, a, column(lo), column(hi)


def netlib_system(path):
    """(bounds, constraint matrix, lower, upper) of an MPS model, read by
    dornvex_models (HiGHS)."""
    return read_mps(path).ineq_red_arguments()


# --- timing ------------------------------------------------------------------


def timed(f, repeat):
    return best_of(f, repeat)


def same(a, b):
    a, b = np.asarray(a), np.asarray(b)
    nan = np.isnan(a)
    return (
        a.shape == b.shape
        and np.array_equal(nan, np.isnan(b))
        and a[~nan].tobytes() == b[~nan].tobytes()
    )


class LiteralCost:
    """ns per row lookup of the literal re-marking, calibrated on the runs
    that were measured; None until the first one."""

    ns_per_lookup = None


def bench(name, system, budget, repeat):
    b, a, lo, hi = system
    m, n = a.shape
    passes, _visits, _steps, changes = peers.ineq_red_counts(b, a, lo, hi)
    t_ours, ours = timed(lambda: dornvex.ineq_red(b, a, lo, hi), repeat)

    lookups = changes * m
    estimate = (
        None
        if LiteralCost.ns_per_lookup is None
        else t_ours + lookups * LiteralCost.ns_per_lookup * 1e-9
    )
    if estimate is None or estimate <= budget:
        t_lit, literal = timed(lambda: peers.ineq_red_literal_remarking(b, a, lo, hi), 1)
        assert same(ours, literal), name + ": literal re-marking disagrees"
        if lookups >= 10**7:
            LiteralCost.ns_per_lookup = max(t_lit - t_ours, 0.0) * 1e9 / lookups
        lit = "%10.3f" % t_lit
        ratio = "%10.1f" % (t_lit / t_ours)
    else:
        lit = "~%9.0f" % estimate
        ratio = "~%9.0f" % (estimate / t_ours)

    if a.nnz == a.count_nonzero():
        tables = flat_tables(a, b.shape[0], lo, hi)
        t_old, flat = timed(lambda: dornvex.ineq_red_old(b.copy(), *tables), repeat)
        assert same(flat, ours), name + ": ineq_red_old disagrees"
        old_txt = "%8.3f %7.2f" % (t_old, t_old / t_ours)
    else:
        old_txt = "%8s %7s" % ("-", "-")
    per_entry = t_ours * 1e9 / (max(passes, 1) * max(a.nnz, 1))
    print(
        "%-10s %8d %8d %9d %4d %9d %9.4f %10s %10s %8.2f %s"
        % (name, m, n, a.nnz, passes, changes, t_ours, lit, ratio, per_entry, old_txt),
        flush=True,
    )


def main():
    ap = benchmark_arguments(__doc__, [10**4, 10**5, 10**6], repeat=3)
    ap.add_argument(
        "--literal-budget",
        type=float,
        default=60.0,
        help="seconds the literal run may take (estimated) before it is skipped",
    )
    ap.add_argument(
        "--netlib",
        default=os.path.join(os.path.dirname(__file__), "..", "..", "shared", "data", "netlib"),
    )
    args = ap.parse_args()

    print(
        "%-10s %8s %8s %9s %4s %9s %9s %10s %10s %8s %8s %7s"
        % (
            "system",
            "m",
            "n",
            "nnz",
            "pass",
            "changes",
            "ours s",
            "literal s",
            "lit/ours",
            "ns/p/e",
            "old s",
            "old/our",
        )
    )
    for size in args.sizes:
        bench("lp-%d" % size, lp_system(size, size), args.literal_budget, args.repeat)
    if os.path.isdir(args.netlib):
        for fname in sorted(os.listdir(args.netlib)):
            if fname.endswith((".mps", ".mps.gz")):
                system = netlib_system(os.path.join(args.netlib, fname))
                bench(fname.split(".")[0], system, args.literal_budget, args.repeat)
    else:
        print("(no Netlib models at %s)" % args.netlib)
    if LiteralCost.ns_per_lookup is not None:
        print(
            "~: literal time estimated at %.2f ns per row lookup (changes x m lookups), "
            "calibrated on the measured runs" % LiteralCost.ns_per_lookup
        )


if __name__ == "__main__":
    main()
