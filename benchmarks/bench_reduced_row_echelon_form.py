"""Benchmark of to_reduced_row_echelon_form against two peers, in one run:

* literal: the elimination written step by step on Eigen's compressed matrix
  (row writes that move every later row, pivot search and elimination
  scanning every row).  It is the benchmark-only module dornvex_literal_rref,
  built with  cmake -DDORNVEX_BENCHMARKS=ON;
* dense: Gauss-Jordan on a dense NumPy array with the same thresholds, pivot
  rule and pruning of eliminated rows, where the array fits in memory.

Matrices are shaped like stoichiometric matrices: metabolites as rows,
reactions as columns with a few integer-like coefficients each (pathways of
consecutive conversions, a dozen cofactor metabolites shared by many
reactions, branches within modules), plus two trailing right-hand-side
columns.  The metabolic SBML models under ../shared/data/metabolic are
added when present.

Every peer's result is checked against ours (bit for bit for the literal,
value for value for the dense one).

    DORNVEX_BUILD_DIR=build/benchmarks python benchmarks/bench_reduced_row_echelon_form.py
"""

import ctypes
import os
import sys
import time

import numpy as np
import scipy.sparse as sp

_build = os.environ.get("DORNVEX_BUILD_DIR")
if _build:
    sys.path.insert(0, os.path.abspath(_build))

import dornvex  # noqa: E402
import timing  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import systems  # noqa: E402,F401  (makes dornvex_models importable from a source tree)
from dornvex_models import read_sbml  # noqa: E402

try:
    import dornvex_literal_rref
except ImportError:
    dornvex_literal_rref = None

PIVOT_THRESHOLD = 2.0**-22
DROP_THRESHOLD = 2.0**-23
DATA = os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "data", "metabolic"
)


# --- matrices ---------------------------------------------------------------


def stoichiometric(m, seed, n_hubs=12, cofactor_p=0.3, branch_ratio=0.15):
    rng = np.random.default_rng(seed)
    order = rng.permutation(m)
    hubs, rest = order[:n_hubs], order[n_hubs:]
    pathways, k = [], 0
    while k < len(rest):
        length = int(rng.integers(3, 13))
        pathways.append(rest[k : k + length])
        k += length

    def coefficient():
        return float(rng.choice([1.0, 1.0, 1.0, 1.0, 2.0, 3.0]))

    columns = []
    for path in pathways:
        columns.append({int(path[0]): 1.0})  # uptake
        for a, b in zip(path[:-1], path[1:]):
            column = {int(a): -coefficient(), int(b): coefficient()}
            if rng.random() < cofactor_p:
                h1, h2 = rng.choice(hubs, size=2, replace=False)
                column[int(h1)] = -1.0
                column[int(h2)] = 1.0
            columns.append(column)
        columns.append({int(path[-1]): -1.0})  # secretion
    modules = [np.concatenate(pathways[i : i + 6]) for i in range(0, len(pathways), 6)]
    for _ in range(int(branch_ratio * m)):
        if rng.random() < 0.97:
            module = modules[int(rng.integers(len(modules)))]
            if len(module) < 2:
                continue
            a, b = rng.choice(module, size=2, replace=False)
        else:
            a, b = rng.choice(rest, size=2, replace=False)
        columns.append({int(a): -coefficient(), int(b): coefficient()})
    columns = [columns[j] for j in rng.permutation(len(columns))]
    rows, cols, vals = [], [], []
    for j, column in enumerate(columns):
        for i, x in column.items():
            rows.append(i)
            cols.append(j)
            vals.append(x)
    n = len(columns)
    for t in range(2):  # right-hand sides
        chosen = rng.choice(m, size=max(1, m // 20), replace=False)
        rows += [int(i) for i in chosen]
        cols += [n + t] * len(chosen)
        vals += [float(x) for x in rng.choice([-2.0, -1.0, 1.0, 3.0], size=len(chosen))]
    return sp.csr_matrix((vals, (rows, cols)), shape=(m, n + 2))


def sbml_stoichiometry(path, seed=0):
    """The stoichiometric matrix of an SBML model as dornvex_models reads it
    (species that are not boundary species x reactions), plus two
    right-hand sides."""
    a = read_sbml(path).matrix.tocoo()
    m, n = a.shape
    rows, cols, vals = a.row.tolist(), a.col.tolist(), a.data.astype(np.float64).tolist()
    rng = np.random.default_rng(seed)
    for t in range(2):
        chosen = rng.choice(m, size=max(1, m // 20), replace=False)
        rows += [int(i) for i in chosen]
        cols += [n + t] * len(chosen)
        vals += [1.0] * len(chosen)
    return sp.csr_matrix((vals, (rows, cols)), shape=(m, n + 2))


# --- the dense peer -----------------------------------------------------------


def dense_gauss_jordan(a):
    """Same pivot rule (first row at or below r above 2^-22 or NaN, column
    not advanced after a pivot, last two columns never pivot), exact nonzero
    test for elimination, eliminated rows pruned at 2^-23."""
    a = np.array(a, dtype=np.float64)
    rows, cols = a.shape
    limit = cols - 2
    c = 0
    with np.errstate(all="ignore"):
        for r in range(rows):
            if c >= limit:
                break
            while True:
                x = a[r:, c]
                hits = np.flatnonzero((np.abs(x) > PIVOT_THRESHOLD) | np.isnan(x))
                if hits.size:
                    break
                c += 1
                if c >= limit:
                    return a
            i = r + int(hits[0])
            pivot = a[i] / a[i, c]
            a[i] = a[r]
            a[r] = pivot
            v = a[:, c].copy()
            v[r] = 0.0
            changed = np.flatnonzero(v != 0.0)
            if changed.size:
                block = a[changed] + (-v[changed])[:, None] * pivot[None, :]
                block[np.abs(block) <= DROP_THRESHOLD] = 0.0
                a[changed] = block
    return a


# --- running ----------------------------------------------------------------

_libc = ctypes.CDLL(None)


def quiet(fn, *args):
    """fn(*args) with the progress marks sent to /dev/null; (result, seconds)."""
    _libc.fflush(None)
    sys.stdout.flush()
    saved = os.dup(1)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    try:
        start = time.perf_counter()
        result = fn(*args)
        seconds = time.perf_counter() - start
        _libc.fflush(None)
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(null)
    return result, seconds


def best_of(repeats, fn, *args):
    """(result, best seconds) of `repeats` calls of fn(*args) with the marks
    sent to /dev/null (the redirection, some microseconds, is timed too)."""
    seconds, result = timing.best_of(lambda: quiet(fn, *args)[0], repeats)
    return result, seconds


def same_bits(a, b):
    return (
        a.shape == b.shape
        and np.array_equal(a.indptr, b.indptr)
        and np.array_equal(a.indices, b.indices)
        and a.data.tobytes() == b.data.tobytes()
    )


def same_values(dense, ours):
    ours = ours.toarray()
    both_nan = np.isnan(dense) & np.isnan(ours)
    return bool(np.all(both_nan | (dense == ours)))


def main():
    parser = timing.benchmark_arguments(__doc__, [1000, 5000, 20000])
    parser.add_argument(
        "--dense-max-gib",
        type=float,
        default=4.0,
        help="largest dense array the dense peer may allocate",
    )
    parser.add_argument("--literal-max-rows", type=int, default=20000)
    parser.add_argument("--no-sbml", action="store_true")
    args = parser.parse_args()

    cases = [(f"stoichiometric {m}", stoichiometric(m, seed=m)) for m in args.sizes]
    if not args.no_sbml and os.path.isdir(DATA):
        for name in ("iJO1366.xml.gz", "salmonella_consensus_build_1.xml"):
            path = os.path.join(DATA, name)
            if os.path.exists(path):
                cases.append((name.split(".")[0], sbml_stoichiometry(path)))

    if dornvex_literal_rref is None:
        print("literal peer not built (cmake -DDORNVEX_BENCHMARKS=ON); its column stays empty")
    header = (
        f"{'matrix':<28}{'shape':>15}{'nnz in':>9}{'nnz out':>10}{'ours s':>9}"
        f"{'literal s':>11}{'literal/ours':>14}{'dense s':>10}{'dense/ours':>12}"
    )
    print(header)
    print("-" * len(header))
    for name, a in cases:
        reduced, ours = best_of(
            3 if a.shape[0] <= 5000 else 1, dornvex.to_reduced_row_echelon_form, a
        )
        literal_s = dense_s = None
        if dornvex_literal_rref is not None and a.shape[0] <= args.literal_max_rows:
            lit, literal_s = quiet(dornvex_literal_rref.to_reduced_row_echelon_form, a)
            assert same_bits(lit, reduced), f"{name}: literal result differs"
        if a.shape[0] * a.shape[1] * 8 <= args.dense_max_gib * 2**30:
            dense, dense_s = quiet(dense_gauss_jordan, a.toarray())
            assert same_values(dense, reduced), f"{name}: dense result differs"
            del dense

        def cell(x, width, fmt="{:.3f}"):
            return f"{fmt.format(x) if x is not None else '-':>{width}}"

        print(
            f"{name:<28}{a.shape!s:>15}{a.nnz:>9}{reduced.nnz:>10}{cell(ours, 9)}"
            f"{cell(literal_s, 11)}"
            f"{cell(literal_s / ours if literal_s else None, 14, '{:.1f}x')}"
            f"{cell(dense_s, 10)}{cell(dense_s / ours if dense_s else None, 12, '{:.1f}x')}",
            flush=True,
        )


if __name__ == "__main__":
    main()
