"""define_constraints_properties and get_free_variables_groups against the
fastest NumPy/SciPy constructions of the same results, in the same run.

    DORNVEX_BUILD_DIR=build/dev python benchmarks/bench_properties_groups.py \
        [--sizes 10000 100000 1000000]

Matrices: float32 CSR, canonical, about 5 stored entries per row, as many
columns as rows; "random" places the entries anywhere (one giant group),
"blocks" inside diagonal blocks of 10 x 10 (about one group per block).

Peers:
- properties: NumPy arrays turned into lists once (tolist) and sliced per
  row; the position index from SciPy's CSR -> CSC transpose carrying the
  positions as values, one dict(zip(...)) per column.
- groups: scipy.sparse.csgraph.connected_components on the bipartite
  row/column graph, then a stable argsort of the labels, one tolist and two
  slices per group.
Every peer result is checked equal to the module's before it is timed.
Ratios are peer time / dornvex time (above 1: dornvex is faster).

The breakdown of the module's call uses the native timing program
(configure with -DDORNVEX_BENCHMARKS=ON; it is looked up in the build
directory): "input" is the argument conversion (timed as a call of
extract_determinable_variables with a NaN tolerance, which returns at
once), "native" the analysis plus the release of its native result,
"output" the remainder: building the Python lists, tuples and dicts.
"""

import math
import os
import subprocess
import sys
import tempfile

import numpy as np
import scipy.sparse as sp
from scipy.sparse.csgraph import connected_components

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.abspath(
    os.environ.get("DORNVEX_BUILD_DIR", os.path.join(HERE, "..", "build", "dev"))
)
if os.path.isdir(BUILD):
    sys.path.insert(0, BUILD)
import dornvex  # noqa: E402
from timing import benchmark_arguments, best_of  # noqa: E402

NATIVE = os.path.join(BUILD, "native_properties_groups")


# ---------------------------------------------------------------- matrices


def random_matrix(m, per_row, rng):
    n = m
    cols = rng.integers(0, n, size=(m, per_row), dtype=np.int32)
    return canonical(m, n, cols, rng)


def block_matrix(m, per_row, rng, block=10):
    n = m
    base = (np.arange(m, dtype=np.int32) // block) * block
    cols = base[:, None] + rng.integers(0, block, size=(m, per_row), dtype=np.int32)
    cols = np.minimum(cols, n - 1)
    return canonical(m, n, cols, rng)


def canonical(m, n, cols, rng):
    per_row = cols.shape[1]
    data = rng.uniform(0.5, 2.0, size=cols.size).astype(np.float32)
    data[rng.random(cols.size) < 0.5] *= -1
    indptr = np.arange(0, cols.size + 1, per_row, dtype=np.int32)
    a = sp.csr_matrix((data, cols.ravel(), indptr), shape=(m, n))
    a.sum_duplicates()  # sorted, repeated columns merged
    a.data[a.data == 0] = 1.0
    return a


# ---------------------------------------------------------------- peers


def properties_peer(a):
    m, n = a.shape
    indptr = a.indptr
    keep = a.data != 0
    indices, data = a.indices[keep], a.data[keep]
    if not keep.all():
        row_of = np.repeat(np.arange(m), np.diff(indptr))
        indptr = np.concatenate(([0], np.cumsum(np.bincount(row_of[keep], minlength=m))))
    bounds = indptr.tolist()
    spans = list(zip(bounds, bounds[1:]))
    col_list = indices.tolist()
    mag_list = np.abs(data).tolist()
    sign_list = np.where(data < 0, -1, 1).tolist()
    columns = [col_list[s:e] for s, e in spans]
    magnitudes = [mag_list[s:e] for s, e in spans]
    signs = [sign_list[s:e] for s, e in spans]
    # Position of each entry within its row, carried through the transpose.
    nnz = len(indices)
    lengths = np.diff(indptr)
    position = np.arange(nnz, dtype=np.int64) - np.repeat(
        np.asarray(indptr[:-1], np.int64), lengths
    )
    t = sp.csr_matrix((position + 1, indices, indptr), shape=(m, n)).tocsc()
    # +1 keeps position 0 from being read as a zero by SciPy; removed again.
    rows = t.indices.tolist()
    pos = (t.data - 1).tolist()
    cstarts = t.indptr
    present = np.flatnonzero(np.diff(cstarts)).tolist()
    cs = cstarts.tolist()
    index = {c: dict(zip(rows[cs[c] : cs[c + 1]], pos[cs[c] : cs[c + 1]])) for c in present}
    return columns, magnitudes, signs, index


def groups_peer(a):
    m, n = a.shape
    nnz = a.indptr[-1]
    # Rows are nodes 0..m-1, columns m..m+n-1; the undirected search takes
    # each stored entry as an edge both ways, so the row -> column half suffices.
    indptr = np.concatenate((a.indptr, np.full(n, nnz, dtype=a.indptr.dtype)))
    graph = sp.csr_matrix(
        (np.ones(nnz, dtype=np.int8), a.indices + m, indptr), shape=(m + n, m + n)
    )
    k, labels = connected_components(graph, directed=False)
    order = np.argsort(labels, kind="stable")  # nodes ascending within each label
    ends = np.cumsum(np.bincount(labels, minlength=k))
    row_counts = np.bincount(labels[:m], minlength=k)
    # Labels follow the smallest node, so groups holding rows come first,
    # in order of their smallest row; column-only labels follow.
    groups_with_rows = int(np.count_nonzero(row_counts))
    starts = ends - np.bincount(labels, minlength=k)
    nodes = np.where(order >= m, order - m, order).tolist()
    s, r, e = starts.tolist(), (starts + row_counts).tolist(), ends.tolist()
    return [(nodes[s[g] : r[g]], nodes[r[g] : e[g]]) for g in range(groups_with_rows)]


# ---------------------------------------------------------------- timing

COLLECT = True  # cyclic garbage collector on while timing (the default)


def best(f, repeats):
    """Best time of `repeats` calls after one untimed warm-up call, and the
    last result."""
    return best_of(f, repeats, warmup=1, collect=COLLECT)


def native_times(a, repeats):
    """(properties build, release, groups build, release) in seconds, or None."""
    if not os.path.exists(NATIVE):
        return None
    with tempfile.NamedTemporaryFile(suffix=".csr", delete=False) as f:
        np.array([a.shape[0], a.shape[1], a.indptr[-1]], dtype=np.int64).tofile(f)
        a.indptr.astype(np.int32).tofile(f)
        a.indices.astype(np.int32).tofile(f)
        a.data.astype(np.float32).tofile(f)
        path = f.name
    try:
        out = subprocess.run(
            [NATIVE, path, str(repeats + 2)], check=True, capture_output=True, text=True
        )
        return [float(x) for x in out.stdout.split()]
    finally:
        os.unlink(path)


def same_properties(x, y):
    return (
        x[0] == y[0]
        and x[1] == y[1]
        and x[2] == y[2]
        and [(j, list(r.items())) for j, r in x[3].items()]
        == [(j, list(r.items())) for j, r in y[3].items()]
    )


def main():
    ap = benchmark_arguments(__doc__, [10**4, 10**5, 10**6])
    ap.add_argument("--per-row", type=int, default=5)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument(
        "--no-gc",
        action="store_true",
        help="time with the cyclic garbage collector off (both sides)",
    )
    args = ap.parse_args()
    global COLLECT
    COLLECT = not args.no_gc
    rng = np.random.default_rng(args.seed)
    if not os.path.exists(NATIVE):
        print(
            f"(no native timing program at {NATIVE}: configure with -DDORNVEX_BENCHMARKS=ON"
            " for the breakdown)\n"
        )

    prop_rows, group_rows = [], []
    for m in args.sizes:
        repeats = 7 if m <= 10**4 else 5 if m <= 10**5 else 3
        for family, make in (("random", random_matrix), ("blocks", block_matrix)):
            a = make(m, args.per_row, rng)
            t_in, _ = best(
                lambda: dornvex.extract_determinable_variables(a, math.nan, False), repeats
            )
            native = native_times(a, repeats)

            t_call, ours = best(lambda: dornvex.define_constraints_properties(a), repeats)
            t_peer, theirs = best(lambda: properties_peer(a), repeats)
            assert same_properties(ours, theirs), "properties peer disagrees"
            del ours, theirs
            prop_rows.append(
                (
                    m,
                    family,
                    a.nnz,
                    t_call,
                    t_peer,
                    t_in,
                    None if native is None else native[0] + native[1],
                )
            )

            t_call, ours = best(lambda: dornvex.get_free_variables_groups(a), repeats)
            t_peer, theirs = best(lambda: groups_peer(a), repeats)
            assert ours == theirs, "groups peer disagrees"
            n_groups = len(ours)
            del ours, theirs
            group_rows.append(
                (
                    m,
                    family,
                    a.nnz,
                    n_groups,
                    t_call,
                    t_peer,
                    t_in,
                    None if native is None else native[2] + native[3],
                )
            )

    def ms(t):
        if t is None:
            return f"{'-':>9}"
        # The parts come from separate runs; a remainder below zero is noise.
        return f"{'~0':>9}" if t < 0 else f"{t * 1e3:9.2f}"

    def share(part, whole):
        return "-" if part is None else f"{max(0.0, 100 * part / whole):5.1f}%"

    print(f"garbage collector {'on' if COLLECT else 'off'} while timing\n")
    print("define_constraints_properties vs NumPy/SciPy construction (times in ms, best of runs)")
    print(
        f"{'rows':>8} {'matrix':>7} {'stored':>8} | {'dornvex':>9} {'peer':>9} {'ratio':>6} |"
        f" {'input':>9} {'native':>9} {'output':>9} {'output%':>7}"
    )
    for m, family, nnz, t_call, t_peer, t_in, t_nat in prop_rows:
        out = None if t_nat is None else t_call - t_in - t_nat
        print(
            f"{m:>8} {family:>7} {nnz:>8} | {ms(t_call)} {ms(t_peer)} {t_peer / t_call:6.2f} |"
            f" {ms(t_in)} {ms(t_nat)} {ms(out)} {share(out, t_call):>7}"
        )
    print()
    print("get_free_variables_groups vs connected_components + NumPy lists")
    print("(times in ms, best of runs)")
    print(
        f"{'rows':>8} {'matrix':>7} {'stored':>8} {'groups':>7} |"
        f" {'dornvex':>9} {'peer':>9} {'ratio':>6} |"
        f" {'input':>9} {'native':>9} {'output':>9}"
    )
    for m, family, nnz, k, t_call, t_peer, t_in, t_nat in group_rows:
        out = None if t_nat is None else t_call - t_in - t_nat
        print(
            f"{m:>8} {family:>7} {nnz:>8} {k:>7} |"
            f" {ms(t_call)} {ms(t_peer)} {t_peer / t_call:6.2f} |"
            f" {ms(t_in)} {ms(t_nat)} {ms(out)}"
        )
    print(
        "\nratio = peer / dornvex; input = argument conversion, native = analysis + release of"
        " its native result, output = conversion of the result to Python objects."
    )


if __name__ == "__main__":
    main()
