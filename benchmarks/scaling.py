"""How the cost of each analysis grows with the size of the system.

Times every analysis the installed module offers on generated systems of
10^4 to 10^6 rows with about 5 stored entries per row and prints the time per
stored entry; a flat column means linear cost.  For determinable variables
it also times a vectorised NumPy computation of the same result side by side
(on canonical input, where it is valid) and prints the ratio.

    python benchmarks/scaling.py [--sizes 10000 100000 1000000] [--repeat 3]
"""
import argparse
import sys
import time
from pathlib import Path

import numpy as np

import dornvex

sys.path.insert(0, str(Path(__file__).resolve().parent))
from systems import bounds_for, random_system  # noqa: E402


def best_time(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def numpy_determinable(m, tol):
    """Rows with exactly one |a| > tol, for canonical CSR and tol >= 0."""
    significant = np.abs(m.data) > np.float32(tol)
    row_of = np.repeat(np.arange(m.shape[0]), np.diff(m.indptr))
    counts = np.bincount(row_of[significant], minlength=m.shape[0])
    rows = np.flatnonzero(counts == 1)
    columns = np.empty(m.shape[0], dtype=np.int64)
    columns[row_of[significant]] = m.indices[significant]
    return columns[rows].tolist(), rows.tolist()


def analyses(m, bounds, lo, hi):
    """(name, call) for each analysis available in the module."""
    calls = {
        "extract_determinable_variables": lambda: dornvex.extract_determinable_variables(m, 0.5, False),
        "define_constraints_properties": lambda: dornvex.define_constraints_properties(m),
        "get_free_variables_groups": lambda: dornvex.get_free_variables_groups(m),
        "ineq_red": lambda: dornvex.ineq_red(bounds, m, lo, hi),
    }
    return [(name, call) for name, call in calls.items() if hasattr(dornvex, name)]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=int, nargs="+", default=[10_000, 100_000, 1_000_000])
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    print(f"{'analysis':34} {'rows':>9} {'stored':>10} {'seconds':>9} {'ns/entry':>9}")
    ratios = []
    for rows in args.sizes:
        m = random_system(rows)
        bounds, lo, hi = bounds_for(m)
        for name, call in analyses(m, bounds, lo, hi):
            t = best_time(call, args.repeat)
            print(f"{name:34} {rows:9d} {m.nnz:10d} {t:9.4f} {1e9 * t / m.nnz:9.2f}")
        ours = best_time(lambda: dornvex.extract_determinable_variables(m, 0.5, False), args.repeat)
        # With a NaN tolerance the scan returns at once: what remains is the
        # conversion of the argument into native storage.
        copy = best_time(lambda: dornvex.extract_determinable_variables(m, float("nan"), False), args.repeat)
        peer = best_time(lambda: numpy_determinable(m, 0.5), args.repeat)
        assert numpy_determinable(m, 0.5) == dornvex.extract_determinable_variables(m, 0.5, False)
        ratios.append((rows, ours, copy, peer))
    print()
    print("extract_determinable_variables vs vectorised NumPy (same result, canonical input)")
    print("(dornvex s includes copying the SciPy matrix into native storage; 'of which copy'")
    print(" is that conversion alone, 'scan' the rest)")
    print(f"{'rows':>9} {'dornvex s':>10} {'of which copy':>14} {'scan ns/entry':>14} {'numpy s':>10} {'numpy/dornvex':>14}")
    for rows, ours, copy, peer in ratios:
        nnz = random_system(rows).nnz
        print(f"{rows:9d} {ours:10.4f} {copy:14.4f} {1e9 * max(ours - copy, 0) / nnz:14.2f} "
              f"{peer:10.4f} {peer / ours:14.2f}")


if __name__ == "__main__":
    main()
