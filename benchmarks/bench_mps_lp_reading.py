"""MPS and LP reading against a bare ``highspy.Highs.readModel`` of the same
file, in one run: the goal is that ``dm.read_mps`` / ``dm.read_lp`` take at
most 1.5 times as long.

    python benchmarks/bench_mps_lp_reading.py [DATA_DIR] [--repeat N]

DATA_DIR defaults to ../shared/data/netlib.  Each MPS model there is read
as it is, and as the LP file HiGHS writes of it (into a temporary folder);
the peer is ``Highs()`` with its output off and ``readModel`` (HiGHS' parse
alone); dornvex's reading adds what a reader of untrusted files must do:
the regular-file and compressed-stream checks, HiGHS' log read back for
its errors and repeated names, the arrays taken out of HiGHS, the value
and name checks, and the float32 system.  Times are the best of N; the
two are timed in alternation so that the machine's load falls on both.
"""

import argparse
import gc
import glob
import math
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import highspy

import dornvex_models as dm
import systems  # noqa: F401  (makes dornvex_models importable from a source tree)

HERE = os.path.dirname(os.path.abspath(__file__))
GOAL = 1.5


def bare(path):
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    h.readModel(path)
    return h


def timed(f):
    gc.collect()
    start = time.perf_counter()
    f()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "data", nargs="?", default=os.path.join(HERE, "..", "..", "shared", "data", "netlib")
    )
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    paths = sorted(glob.glob(os.path.join(args.data, "*.mps")))
    if not paths:
        sys.exit("no MPS models in %s" % args.data)
    print("%d cores; best of %d, alternating" % (os.cpu_count() or 0, args.repeat))
    header = "%-16s %-20s %-10s %-10s %s" % (
        "model",
        "(m, n, nnz)",
        "HiGHS s",
        "dornvex s",
        "ratio",
    )
    print(header)
    print("-" * len(header))
    worst = 0.0
    total_ours = total_peer = 0.0
    with tempfile.TemporaryDirectory() as tmp:
        files = []
        for path in paths:
            files.append(path)
            lp = os.path.join(tmp, os.path.basename(path)[:-4] + ".lp")
            h = bare(path)
            h.writeModel(lp)
            if bare(lp).getNumCol() == h.getNumCol():  # HiGHS reads what it wrote
                files.append(lp)
        for path in files:
            read = dm.read_lp if path.endswith(".lp") else dm.read_mps
            system = read(path)
            peer = ours = math.inf
            for _ in range(args.repeat):
                peer = min(peer, timed(lambda: bare(path)))
                ours = min(ours, timed(lambda: read(path)))
            ratio = ours / peer
            worst = max(worst, ratio)
            total_ours += ours
            total_peer += peer
            print(
                "%-16s %-20s %-10.4f %-10.4f %.2f"
                % (
                    os.path.basename(path),
                    (system.rows, system.columns, system.nonzeros),
                    peer,
                    ours,
                    ratio,
                ),
                flush=True,
            )
    print(
        "all files: %.2f (goal <= %.1f); worst file %.2f" % (total_ours / total_peer, GOAL, worst)
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
