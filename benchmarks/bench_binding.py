"""What a call costs beyond its analysis: the three read-only analyses
against NumPy/SciPy peers in the same run, small calls against one NumPy
ufunc call, growth with the input, and peak memory.

    DORNVEX_BUILD_DIR=build/dev python benchmarks/bench_binding.py [--rows 1000000] [--repeat 5]

Peers (each result checked equal to the module's before it is timed):
- extract_determinable_variables: a vectorised NumPy computation of the
  same lists; one NumPy read of the three input arrays (a reduction over
  data, indices and indptr), the least any reader of the input pays; and
  that read plus tolist() of the result's two lists from int64 arrays, the
  least any Python function returning these lists pays;
- define_constraints_properties: the fastest NumPy/Python construction of
  the four tables (tolist and slices, a CSC transpose carrying positions);
- get_free_variables_groups: scipy.sparse.csgraph.connected_components on
  the bipartite row/column graph plus the NumPy work to form the same lists.
A 3 x 3 call is set against np.abs on its data.  "growth" is the time at
`rows` divided by the time at rows / 4, for each analysis and its peer.
Peak memory is measured in a fresh process: the peak resident size during
the call (the kernel's high-water mark, reset before the call) less the
resident size before it and less the size of the result, as a multiple of
the input arrays' bytes.
"""

import argparse
import gc
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import scipy.sparse as sp

HERE = Path(__file__).resolve().parent
if os.environ.get("DORNVEX_BUILD_DIR"):
    sys.path.insert(0, os.path.abspath(os.environ["DORNVEX_BUILD_DIR"]))
sys.path.insert(0, str(HERE))

import dornvex  # noqa: E402
from bench_properties_groups import groups_peer, properties_peer, same_properties  # noqa: E402
from scaling import numpy_determinable  # noqa: E402
from systems import random_system  # noqa: E402
from timing import best_of  # noqa: E402


def best(f, repeat, warmup=1):
    return best_of(f, repeat, warmup)[0]


def per_call(f, calls=20000, repeat=5):
    """Best time per call of a loop of `calls` calls."""

    def loop():
        for _ in range(calls):
            f()

    return best(loop, repeat) / calls


def one_read(m):
    return m.data.max(), m.indices.max(), m.indptr.max()


def system(rows):
    return random_system(rows, per_row=4, seed=rows)


ANALYSES = {
    "extract_determinable_variables": lambda m: dornvex.extract_determinable_variables(
        m, 0.5, False
    ),
    "define_constraints_properties": dornvex.define_constraints_properties,
    "get_free_variables_groups": dornvex.get_free_variables_groups,
}


def input_bytes(m):
    return m.data.nbytes + m.indices.nbytes + m.indptr.nbytes


# ---------------------------------------------------------------- memory


def rss_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def measure_memory(name, rows):
    """Run in a fresh process: prints a JSON dict of the peak figures."""
    m = system(rows)
    call = ANALYSES[name]
    call(m)  # imports and first-use allocations
    gc.collect()
    gc.disable()
    before = rss_kib("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the peak resident size to the current one
    result = call(m)
    peak = rss_kib("VmHWM")
    after = rss_kib("VmRSS")
    print(
        json.dumps(
            {
                "input": input_bytes(m),
                "before": before * 1024,
                "peak": peak * 1024,
                "result": (after - before) * 1024,
            }
        )
    )
    del result


def memory(name, rows):
    # Every large block fresh from the kernel, so that the high-water mark
    # sees it (glibc would otherwise reuse memory freed while building the
    # input).
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="65536")
    out = subprocess.run(
        [sys.executable, __file__, "--memory", name, "--rows", str(rows)],
        capture_output=True,
        text=True,
        check=True,
        env=env,
    )
    d = json.loads(out.stdout)
    beyond = d["peak"] - d["before"] - d["result"]
    return d, beyond / d["input"]


# ---------------------------------------------------------------- main


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--rows", type=int, default=10**6)
    ap.add_argument("--properties-rows", type=int, default=2 * 10**5)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--memory", metavar="ANALYSIS", help=argparse.SUPPRESS)
    ap.add_argument("--memory-only", action="store_true", help="only the peak memory figures")
    args = ap.parse_args()
    if args.memory:
        measure_memory(args.memory, args.rows)
        return
    if args.memory_only:
        report_memory(args.rows)
        return

    m = system(args.rows)
    mp = system(args.properties_rows)
    print(
        f"input: {m.shape[0]} x {m.shape[1]}, {m.nnz} stored entries "
        f"({input_bytes(m) / 2**20:.1f} MiB of arrays); "
        f"properties at {mp.shape[0]} rows, {mp.nnz} entries\n"
    )

    rows = []
    ours = best(lambda: ANALYSES["extract_determinable_variables"](m), args.repeat)
    assert numpy_determinable(m, 0.5) == ANALYSES["extract_determinable_variables"](m)
    rows.append(
        (
            "extract_determinable_variables",
            "vectorised NumPy",
            ours,
            best(lambda: numpy_determinable(m, 0.5), args.repeat),
        )
    )
    rows.append(
        (
            "extract_determinable_variables",
            "one NumPy read of the input",
            ours,
            best(lambda: one_read(m), args.repeat),
        )
    )
    # The least any Python function that reads the input and returns these
    # two lists pays: one read, and the lists made from ready int64 arrays.
    found = [np.array(x, dtype=np.int64) for x in ANALYSES["extract_determinable_variables"](m)]
    rows.append(
        (
            "extract_determinable_variables",
            "one read + tolist of the result",
            ours,
            best(lambda: (one_read(m), found[0].tolist(), found[1].tolist()), args.repeat),
        )
    )
    assert same_properties(dornvex.define_constraints_properties(mp), properties_peer(mp))
    rows.append(
        (
            "define_constraints_properties",
            "NumPy/Python construction",
            best(lambda: dornvex.define_constraints_properties(mp), args.repeat),
            best(lambda: properties_peer(mp), args.repeat),
        )
    )
    assert dornvex.get_free_variables_groups(m) == groups_peer(m)
    rows.append(
        (
            "get_free_variables_groups",
            "csgraph + NumPy lists",
            best(lambda: dornvex.get_free_variables_groups(m), args.repeat),
            best(lambda: groups_peer(m), args.repeat),
        )
    )

    print(f"{'analysis':32} {'peer':30} {'dornvex ms':>11} {'peer ms':>9} {'dornvex/peer':>13}")
    for name, peer, t, tp in rows:
        print(f"{name:32} {peer:30} {t * 1e3:11.2f} {tp * 1e3:9.2f} {t / tp:13.3f}")

    print("\ngrowth: time at the full size / time at a quarter of it, and the same for the peer")
    quarter = system(args.rows // 4)
    quarter_p = system(args.properties_rows // 4)
    peers = {
        "extract_determinable_variables": lambda x: numpy_determinable(x, 0.5),
        "define_constraints_properties": properties_peer,
        "get_free_variables_groups": groups_peer,
    }
    for name, call in ANALYSES.items():
        big, small = (mp, quarter_p) if name == "define_constraints_properties" else (m, quarter)
        growth = []
        for f in (call, peers[name]):
            t_big = best(lambda: f(big), args.repeat)
            t_small = best(lambda: f(small), args.repeat)
            growth.append(t_big / t_small)
        print(
            f"{name:32} {small.shape[0]:>9} -> {big.shape[0]:<9} {growth[0]:6.2f}x"
            f"   peer {growth[1]:6.2f}x"
        )

    print("\na 3 x 3 call against one NumPy ufunc call on its data (microseconds per call)")
    tiny = sp.csr_matrix(np.array([[0, 2, 0], [1, 1, 0], [0, 0, -5]], dtype=np.float32))
    ufunc = per_call(lambda: np.abs(tiny.data))
    for name, call in ANALYSES.items():
        t = per_call(lambda: call(tiny))
        print(
            f"{name:32} {t * 1e6:8.2f} us   np.abs {ufunc * 1e6:6.2f} us   ratio {t / ufunc:5.2f}"
        )

    report_memory(args.rows)


def report_memory(rows):
    print(f"\npeak memory beyond the result, in a fresh process, at {rows} rows")
    for name in ANALYSES:
        d, ratio = memory(name, rows)
        print(
            f"{name:32} peak {(d['peak'] - d['before']) / 2**20:8.1f} MiB"
            f"  result {d['result'] / 2**20:8.1f} MiB"
            f"  beyond {ratio:5.2f} x the input arrays"
        )


if __name__ == "__main__":
    main()
