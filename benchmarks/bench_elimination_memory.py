"""Memory and time of to_reduced_row_echelon_form beside the landed
elimination (commit 8b9347b), in one run.

Inputs: random flow networks (node-arc incidence matrices, one equality row
per node, three arcs per node, seeded; systems.flow_network) through
ConstraintSystem.echelon_matrix(), and the equality systems of the models
under ../shared/data (read with dornvex_models.read_model) when present.

Every measurement runs in a process of its own, so that the peak resident
memory is that of one call: the child builds the input, makes one small
call (so that NumPy, SciPy and the module are loaded), resets the peak
(/proc/self/clear_refs) and reads the resident memory, then times the call
and reads the peak (VmHWM) and, once the result has been released, the
resident memory again.  A call shorter than 50 ms is then repeated in the
same process and timed as the best of those calls.  The figures are beyond
what the process held before the call, that is beyond its input; a result holds 12 bytes per entry
(float64 value, int32 column index) plus 4 per row start.  The two builds
run alternately, each case `--repeats` times; a time is the best of those
runs, a memory figure the largest.  Both builds must give the same result
to the bit (a SHA-256 of the three arrays).

    # the landed module, built once into a cache directory (about a minute):
    python benchmarks/bench_elimination_memory.py --build-old
    # or one built by hand:
    #   git -C /path/to/repo worktree add /tmp/elim-old 8b9347b
    #   pip install --no-deps --target /tmp/elim-old-site /tmp/elim-old
    python benchmarks/bench_elimination_memory.py --old-site /tmp/elim-old-site

The new module is the one that Python imports (an installed package), or the
build tree that DORNVEX_BUILD_DIR names.  Options: --sizes (default 8000
16000 32000 64000), --repeats (default 3), --no-models, --old-64000 (also
run the landed elimination on 64,000 rows: about 2 to 3 minutes and 16 GB,
once; without it that cell is left empty).
"""

import argparse
import ctypes
import gc
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
DATA = REPO.parent / "shared" / "data"
OLD_COMMIT = "8b9347b"
# What the call may hold beyond 3 x its result: the per-row bookkeeping of
# the elimination and the objects of a call (see docs/functions.md, "Memory").
ALLOWANCE = 16 << 20
MODEL_SUFFIXES = (".mps", ".xml", ".xml.gz", ".sbml")


# --- the child: one measurement -------------------------------------------


def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no %s in /proc/self/status" % field)


def build_input(case):
    sys.path.insert(0, str(HERE))
    import systems

    kind, _, arg = case.partition(":")
    if kind == "flow":
        system = systems.flow_network(int(arg))
    else:
        from dornvex_models import read_model

        system = read_model(arg)
    return system.echelon_matrix()


def digest_of(reduced):
    import numpy as np

    digest = hashlib.sha256()
    for a in (reduced.indptr, reduced.indices, reduced.data):
        digest.update(np.ascontiguousarray(a).data)  # no copy
    return digest.hexdigest()


def child(args):
    if args.module_dir:
        sys.path.insert(0, args.module_dir)
    # The readers of this tree for both builds.
    sys.path.insert(0, str(REPO / "python"))
    import numpy as np
    import scipy.sparse as sp

    import dornvex

    if args.module_dir:
        assert Path(dornvex.__file__).resolve().parent == Path(args.module_dir).resolve(), (
            dornvex.__file__
        )
    matrix = build_input(args.case)
    libc = ctypes.CDLL(None)
    null = os.open(os.devnull, os.O_WRONLY)
    saved = os.dup(1)
    sys.stdout.flush()
    os.dup2(null, 1)  # the progress marks
    try:
        dornvex.to_reduced_row_echelon_form(sp.csr_matrix(np.eye(3, 5)))
        gc.collect()
        # What the readers left in the C library's heap goes back first, so
        # that the call's own frees cannot return it (glibc).
        if hasattr(libc, "malloc_trim"):
            libc.malloc_trim(0)
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # the peak starts again from the current resident memory
        before = status("VmRSS")
        start = time.perf_counter()
        reduced = dornvex.to_reduced_row_echelon_form(matrix)
        seconds = time.perf_counter() - start
        peak = status("VmHWM")
        # A call shorter than 50 ms is timed again in the same process, as
        # the best of as many calls as half a second allows.
        spent = seconds if seconds < 0.05 else 1.0
        while spent < 0.5:
            start = time.perf_counter()
            dornvex.to_reduced_row_echelon_form(matrix)
            once = time.perf_counter() - start
            seconds = min(seconds, once)
            spent += once
        libc.fflush(None)
    finally:
        os.dup2(saved, 1)
    digest = digest_of(reduced)
    stored = int(reduced.nnz)
    result_bytes = reduced.data.nbytes + reduced.indices.nbytes + reduced.indptr.nbytes
    del reduced
    gc.collect()
    after = status("VmRSS")
    with open(args.out, "w") as out:
        json.dump(
            {
                "rows": matrix.shape[0],
                "input": int(matrix.nnz),
                "stored": stored,
                "result_bytes": int(result_bytes),
                "seconds": seconds,
                "peak": peak - before,
                "after": after - before,
                "digest": digest,
            },
            out,
        )


# --- the parent ---------------------------------------------------------------


def old_module(args):
    if args.old_site:
        return args.old_site
    if not args.build_old:
        sys.exit("give --old-site DIR (the landed module) or --build-old")
    cache = Path(os.environ.get("XDG_CACHE_HOME", Path.home() / ".cache")) / "dornvex-bench"
    site = cache / ("elimination-%s" % OLD_COMMIT)
    if not any(site.glob("dornvex*.so")):
        source = cache / ("source-%s" % OLD_COMMIT)
        source.mkdir(parents=True, exist_ok=True)
        archive = subprocess.run(
            ["git", "-C", str(REPO), "archive", OLD_COMMIT], check=True, capture_output=True
        ).stdout
        subprocess.run(["tar", "-x", "-C", str(source)], input=archive, check=True)
        env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL="2")
        subprocess.run(
            [
                sys.executable,
                "-m",
                "pip",
                "install",
                "--no-deps",
                "--target",
                str(site),
                str(source),
            ],
            check=True,
            env=env,
        )
    return str(site)


def new_module():
    build = os.environ.get("DORNVEX_BUILD_DIR")
    return str(Path(build).resolve()) if build else ""


def module_file(module_dir):
    code = (
        "import sys\n"
        "if sys.argv[1]: sys.path.insert(0, sys.argv[1])\n"
        "import dornvex\n"
        "print(dornvex.__file__)"
    )
    out = subprocess.run(
        [sys.executable, "-c", code, module_dir], check=True, capture_output=True, text=True
    )
    return str(Path(out.stdout.strip()).resolve())


def measure(module_dir, case):
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as f:
        out = f.name
    try:
        command = [sys.executable, __file__, "--child", "--case", case, "--out", out]
        if module_dir:
            command += ["--module-dir", module_dir]
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        return json.load(open(out))
    finally:
        os.unlink(out)


def model_cases():
    if not DATA.is_dir():
        return []
    paths = sorted(p for p in DATA.rglob("*") if p.name.endswith(MODEL_SUFFIXES))
    return ["model:%s" % p for p in paths]


def mb(n):
    return "%.1f MB" % (n / 1e6) if abs(n) >= 1e6 else "%.0f kB" % (n / 1e3)


def seconds(s):
    return "%.2f s" % s if s >= 1 else "%.2f ms" % (s * 1e3) if s < 0.01 else "%.0f ms" % (s * 1e3)


def per_entry(n, stored):
    return "%.0f" % (n / stored) if stored else "-"


def row(label, new, old):
    stored = new["stored"]
    bound = 3 * new["result_bytes"] + ALLOWANCE
    cells = [
        label,
        "{:,}".format(new["rows"]),
        "{:,}".format(new["input"]),
        f"{stored:,}",
        seconds(new["seconds"]),
        seconds(old["seconds"]) if old else "",
        "%.2f" % (new["seconds"] / old["seconds"]) if old else "",
        mb(new["peak"]),
        per_entry(new["peak"], stored),
        mb(old["peak"]) if old else "",
        per_entry(old["peak"], stored) if old else "",
        mb(new["after"]),
        mb(old["after"]) if old else "",
        "yes" if new["peak"] <= bound else "NO",
    ]
    return "| " + " | ".join(cells) + " |"


HEADER = (
    "| case | rows | input entries | result entries | time | time (landed) | new / landed "
    "| peak beyond input | bytes / result entry | peak (landed) | bytes / entry (landed) "
    "| resident after release | after release (landed) | within 3 x result + 16 MiB |\n"
    "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
)


def parent(args):
    old = old_module(args)
    new = new_module()
    new_file, old_file = module_file(new), module_file(old)
    if new_file == old_file:
        sys.exit("the new and the landed module are the same file: %s" % new_file)
    print("new: %s\nlanded (%s): %s\n" % (new_file, OLD_COMMIT, old_file), flush=True)
    cases = ["flow:%d" % n for n in args.sizes]
    if not args.no_models:
        cases += model_cases()
    print(HEADER, flush=True)
    for case in cases:
        runs = {"new": [], "old": []}
        skip_old = case == "flow:64000" and not args.old_64000
        for k in range(args.repeats):
            runs["new"].append(measure(new, case))
            if not skip_old and (k == 0 or case != "flow:64000"):
                runs["old"].append(measure(old, case))
        summary = {}
        for name, results in runs.items():
            if not results:
                summary[name] = None
                continue
            digests = {r["digest"] for r in results}
            assert len(digests) == 1, (case, name, "results differ between runs")
            s = dict(results[0])
            s["seconds"] = min(r["seconds"] for r in results)
            s["peak"] = max(r["peak"] for r in results)
            s["after"] = max(r["after"] for r in results)
            summary[name] = s
        if summary["old"]:
            assert summary["old"]["digest"] == summary["new"]["digest"], (case, "results differ")
        label = case.split(":", 1)[1]
        label = "flow network" if case.startswith("flow:") else Path(label).name
        print(row(label, summary["new"], summary["old"]), flush=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--old-site", help="directory holding the landed dornvex module")
    p.add_argument("--build-old", action="store_true", help="build the landed module (cached)")
    p.add_argument("--sizes", type=int, nargs="*", default=[8000, 16000, 32000, 64000])
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--no-models", action="store_true")
    p.add_argument("--old-64000", action="store_true", help="run the landed one on 64,000 rows")
    p.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--case", help=argparse.SUPPRESS)
    p.add_argument("--out", help=argparse.SUPPRESS)
    p.add_argument("--module-dir", default="", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        child(args)
    else:
        parent(args)


if __name__ == "__main__":
    main()
