"""The sound propagation (the proof behind the exported bounds): native
against ineq_red on the same system, and against the literal NumPy
reference of the tests (not a test).

For each model: ``dornvex_models.analysis.safe_bounds.sound_propagation(system)``
(the system's float64 data prepared in Python, then the native passes),
the native passes alone on the prepared arrays, ``ineq_red`` on the
system's arguments (the float32 propagation whose result the proof makes
safe), and the NumPy reference (tests/reference/sound_propagation.py).
The native and NumPy results are checked bit for bit.

Columns: m, n, nnz; ineq_red (s); proof (s), its native passes alone (s);
NumPy proof (s); proof/ineq_red; NumPy/proof; same (bit for bit).

Models: iJO1366, pilot87 and 80bau3b under ../shared/data (or the folder
given as the first argument); ``--all`` takes every model there.

Run: ``python benchmarks/bench_sound_propagation.py [DATA] [--all] [--repeat N]``.
"""

import argparse
import os
import sys
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import systems  # noqa: F401  (makes dornvex_models importable from a source tree)
from timing import best_of

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))  # the NumPy reference
import dornvex_models as dm
from dornvex_models.analysis.safe_bounds import sound_propagation
from dornvex_models.native import module as _native
from reference import sound_propagation as reference

MODELS = ("metabolic/iJO1366.xml.gz", "netlib/pilot87.mps", "netlib/80bau3b.mps")


def models(folder, every):
    if not every:
        return [folder / name for name in MODELS if (folder / name).is_file()]
    return [
        p
        for sub in ("metabolic", "netlib")
        for p in sorted((folder / sub).glob("*"))
        if p.suffix in (".mps", ".xml", ".gz")
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "data", nargs="?", default=str(Path(__file__).resolve().parents[2] / "shared" / "data")
    )
    parser.add_argument("--all", action="store_true", help="every model in the folder")
    parser.add_argument("--repeat", type=int, default=7, help="timed calls of the native ones")
    args = parser.parse_args()
    folder = Path(args.data)
    paths = models(folder, args.all)
    if not paths:
        sys.exit("no models under %s" % folder)
    print(
        "cores: %d (nproc), %d (os.cpu_count)" % (len(os.sched_getaffinity(0)), os.cpu_count() or 0)
    )
    header = "%-32s %6s %6s %7s %11s %9s %9s %9s %10s %9s %5s" % (
        "model",
        "m",
        "n",
        "nnz",
        "ineq_red s",
        "proof s",
        "native s",
        "NumPy s",
        "proof/ineq",
        "NumPy/pr",
        "same",
    )
    print(header)
    all_same = True
    for path in paths:
        system = dm.read_model(path)
        arguments = system.ineq_red_arguments()
        prepared = reference.prepared(system)
        t_ineq, _ = best_of(lambda: _native.ineq_red(*arguments), args.repeat, warmup=1)
        t_proof, ours = best_of(lambda: sound_propagation(system), args.repeat, warmup=1)
        t_native, _ = best_of(lambda: _native.sound_propagation(*prepared), args.repeat, warmup=1)
        t_numpy, theirs = best_of(lambda: reference.sound_propagation(system), 2)
        same = all(a.tobytes() == b.tobytes() for a, b in zip(ours, theirs))
        all_same &= same
        print(
            "%-32s %6d %6d %7d %11.5f %9.5f %9.5f %9.4f %10.2f %9.1f %5s"
            % (
                path.name,
                system.rows,
                system.columns,
                system.nonzeros,
                t_ineq,
                t_proof,
                t_native,
                t_numpy,
                t_proof / t_ineq,
                t_numpy / t_proof,
                "yes" if same else "NO",
            )
        )
    if not all_same:
        sys.exit("the native proof differs from the NumPy reference")
    print("native and NumPy proofs equal bit for bit on every model")


if __name__ == "__main__":
    main()
