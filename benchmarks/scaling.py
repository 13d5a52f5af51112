"""How the cost of each analysis grows with the size of the system.

Times every analysis the module offers on generated systems of 10^4 to 10^6
rows with about 5 stored entries per row and prints the time per stored
entry; a flat column means linear cost.  The elimination runs on
stoichiometric-like matrices of the same row counts up to --rref-max-rows
(random square systems fill in without bound).  For determinable variables
it also times a vectorised NumPy computation of the same result side by side
(on canonical input, where it is valid) and prints the ratio.

    python benchmarks/scaling.py [--sizes 10000 100000 1000000] [--repeat 3]

DORNVEX_BUILD_DIR=build/dev runs it against a development build tree.
"""

import os
import sys
from pathlib import Path

import numpy as np

if os.environ.get("DORNVEX_BUILD_DIR"):
    sys.path.insert(0, os.path.abspath(os.environ["DORNVEX_BUILD_DIR"]))
sys.path.insert(0, str(Path(__file__).resolve().parent))

import dornvex
from bench_reduced_row_echelon_form import quiet, stoichiometric
from dornvex_models import flat_tables
from systems import bounds_for, random_system
from timing import benchmark_arguments, best_of


def best_time(fn, repeat):
    return best_of(fn, repeat)[0]


def numpy_determinable(m, tol):
    """Rows with exactly one |a| > tol, for canonical CSR and tol >= 0."""
    significant = np.abs(m.data) > np.float32(tol)
    row_of = np.repeat(np.arange(m.shape[0]), np.diff(m.indptr))
    counts = np.bincount(row_of[significant], minlength=m.shape[0])
    rows = np.flatnonzero(counts == 1)
    columns = np.empty(m.shape[0], dtype=np.int64)
    columns[row_of[significant]] = m.indices[significant]
    return columns[rows].tolist(), rows.tolist()


def analyses(m, bounds, lo, hi, rref_matrix):
    """(name, stored entries, call) for each analysis in the module."""
    tables = flat_tables(m, bounds.shape[0], lo, hi)
    calls = {
        "extract_determinable_variables": (
            m.nnz,
            lambda: dornvex.extract_determinable_variables(m, 0.5, False),
        ),
        "define_constraints_properties": (m.nnz, lambda: dornvex.define_constraints_properties(m)),
        "get_free_variables_groups": (m.nnz, lambda: dornvex.get_free_variables_groups(m)),
        "ineq_red": (m.nnz, lambda: dornvex.ineq_red(bounds, m, lo, hi)),
        # A fresh copy of the bounds each time: the call tightens it in place.
        "ineq_red_old": (m.nnz, lambda: dornvex.ineq_red_old(bounds.copy(), *tables)),
    }
    if rref_matrix is not None:
        calls["to_reduced_row_echelon_form"] = (
            rref_matrix.nnz,
            lambda: quiet(dornvex.to_reduced_row_echelon_form, rref_matrix),
        )
    return [(name, nnz, call) for name, (nnz, call) in calls.items() if hasattr(dornvex, name)]


def main():
    parser = benchmark_arguments(__doc__, [10_000, 100_000, 1_000_000], repeat=3)
    parser.add_argument("--rref-max-rows", type=int, default=20_000)
    args = parser.parse_args()

    print(f"{'analysis':34} {'rows':>9} {'stored':>10} {'seconds':>9} {'ns/entry':>9}")
    ratios = []
    for rows in args.sizes:
        m = random_system(rows)
        bounds, lo, hi = bounds_for(m)
        rref_matrix = stoichiometric(rows, seed=0) if rows <= args.rref_max_rows else None
        for name, nnz, call in analyses(m, bounds, lo, hi, rref_matrix):
            t = best_time(call, args.repeat)
            print(f"{name:34} {rows:9d} {nnz:10d} {t:9.4f} {1e9 * t / nnz:9.2f}")
        ours = best_time(lambda: dornvex.extract_determinable_variables(m, 0.5, False), args.repeat)
        # With a NaN tolerance the scan returns at once: what remains is the
        # conversion of the argument into native storage.
        copy = best_time(
            lambda: dornvex.extract_determinable_variables(m, float("nan"), False), args.repeat
        )
        peer = best_time(lambda: numpy_determinable(m, 0.5), args.repeat)
        assert numpy_determinable(m, 0.5) == dornvex.extract_determinable_variables(m, 0.5, False)
        ratios.append((rows, ours, copy, peer))
    print()
    print("extract_determinable_variables vs vectorised NumPy (same result, canonical input)")
    print("(dornvex s includes copying the SciPy matrix into native storage; 'of which copy'")
    print(" is that conversion alone, 'scan' the rest)")
    print(
        f"{'rows':>9} {'dornvex s':>10} {'of which copy':>14} {'scan ns/entry':>14}"
        f" {'numpy s':>10} {'numpy/dornvex':>14}"
    )
    for rows, ours, copy, peer in ratios:
        nnz = random_system(rows).nnz
        print(
            f"{rows:9d} {ours:10.4f} {copy:14.4f} {1e9 * max(ours - copy, 0) / nnz:14.2f} "
            f"{peer:10.4f} {peer / ours:14.2f}"
        )


if __name__ == "__main__":
    main()
