"""A collection of published and shipped metabolic models, read by the command and
compared with cobrapy's readers model by model.

    python benchmarks/bench_sbml_collection.py [DIR ...] [--jobs N]

The models: every SBML and COBRA MATLAB file under ../shared/data/metabolic/legacy
(published models in the older styles: Level 2 kinetic-law bounds, no bounds
but ``reversible``, an id that breaks the SId syntax) and every one that the
installed dependencies ship (cobrapy's ``cobra/data``: iJO1366, salmonella,
textbook, mini_cobra and mini.mat), or those of the DIRs given.

1. The command's collection run, as a user runs it: the models linked into
   one folder, ``dornvex report FOLDER --jobs N --no-lp --only properties
   --jsonl``; per model read (with its warnings) or refused (with the cause),
   and the run's wall time.
2. Per model, dornvex's reader beside cobrapy's (``cobra.io.read_sbml_model``
   / ``load_matlab_model``): dimensions as dornvex reads them by default
   (boundary species without rows) and with ``boundary="exchange"``
   (cobrapy's convention), then, in that convention, the names, the
   stoichiometric matrix (every entry, float64) and the bounds: equal where
   the file gives them; where it gives none, dornvex reads -inf/inf (lower 0
   for an irreversible reaction) and cobrapy writes its default -1000/1000,
   counted apart.

Exit code 1 when a model that cobrapy reads differs in names, matrix or a
bound the file gives.
"""

import argparse
import json
import logging
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dornvex_models as dm
import systems  # noqa: F401  (makes dornvex_models importable from a source tree)
from dornvex_models.formats import SBMLOptions, format_of, is_model_file

HERE = Path(__file__).resolve().parent
LEGACY = HERE.parent.parent / "shared" / "data" / "metabolic" / "legacy"


def shipped_models():
    """The SBML and MATLAB models of the installed cobrapy package."""
    try:
        import cobra
    except ImportError:
        return []
    data = Path(cobra.__file__).parent / "data"
    return sorted(p for p in data.iterdir() if is_model_file(p) and not p.name.endswith(".json"))


def collection_run(models, jobs):
    with tempfile.TemporaryDirectory(prefix="dornvex-collection-") as tmp:
        folder = Path(tmp) / "models"
        folder.mkdir()
        for p in models:
            name = p.name
            if (folder / name).exists():
                name = "%s-%s" % (p.parent.name, name)
            (folder / name).symlink_to(p.resolve())
        jsonl = Path(tmp) / "run.jsonl"
        start = time.perf_counter()
        result = subprocess.run(
            [sys.executable, "-m", "dornvex_models", "report", str(folder), "--jobs", str(jobs),
             "--no-lp", "--only", "properties", "--jsonl", str(jsonl)],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            text=True,
        )  # fmt: skip
        seconds = time.perf_counter() - start
        lines = [json.loads(t) for t in jsonl.read_text().splitlines() if t.strip()]
    return seconds, result.returncode, lines


def peer(path):
    import cobra

    if format_of(path).kind == "cobra-mat":
        return cobra.io.load_matlab_model(str(path))
    return cobra.io.read_sbml_model(str(path))


def compare(path):
    """One line of comparison with cobrapy, and whether it agrees."""
    from cobra.util.array import create_stoichiometric_matrix

    sbml = format_of(path).kind == "sbml"
    default = dm.read_model(path)
    ours = dm.read_model(path, sbml=SBMLOptions(boundary="exchange")) if sbml else default
    try:
        theirs = peer(path)
    except Exception as e:
        return "cobrapy refuses it (%s: %s)" % (type(e).__name__, str(e).splitlines()[0][:60]), True
    rows = [m.id for m in theirs.metabolites]
    cols = [r.id for r in theirs.reactions]
    dims = "dornvex %dx%d (exchange convention %dx%d), cobrapy %dx%d" % (
        default.rows, default.columns, ours.rows, ours.columns, len(rows), len(cols))  # fmt: skip
    if tuple(rows) != ours.row_names or tuple(cols) != ours.column_names:
        missing = set(rows) ^ set(ours.row_names) | set(cols) ^ set(ours.column_names)
        return "%s; names differ (%d, e.g. %s)" % (dims, len(missing), sorted(missing)[:3]), False
    a = create_stoichiometric_matrix(theirs)
    b = ours.file_matrix().toarray()
    both = ~np.isnan(a)  # cobrapy keeps an unset Level 3 stoichiometry as NaN
    matrix_same = np.array_equal(a[both], b[both])
    unset = int((~both).sum())
    mine = ours.file_bounds()
    given = np.ones(ours.columns, dtype=bool)
    reading = ours.reading or {}
    if sbml:
        defaulted = set(reading["defaulted_bounds"]["names"])
        given = np.array(
            [rid is not None and name not in defaulted
             for rid, name in zip(reading["column_ids"], ours.column_names)]
        )  # fmt: skip
    bounds = np.array([r.bounds for r in theirs.reactions], dtype=np.float64).reshape(-1, 2)
    bounds_same = np.array_equal(mine[given], bounds[given])
    text = (
        "%s; matrix %s%s; bounds %s where the file gives them (%d reactions); "
        "%d without (defaulted, or added exchanges)"
        % (
            dims,
            "equal" if matrix_same else "DIFFERS",
            " (%d entries cobrapy leaves NaN)" % unset if unset else "",
            "equal" if bounds_same else "DIFFER",
            int(given.sum()),
            int((~given).sum()),
        )
    )
    return text, matrix_same and bounds_same


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dirs", nargs="*", type=Path)
    parser.add_argument("--jobs", type=int, default=2)
    args = parser.parse_args()
    logging.getLogger("cobra").setLevel(logging.CRITICAL)
    if args.dirs:
        models = sorted(p for d in args.dirs for p in d.iterdir() if is_model_file(p))
    else:
        models = sorted(p for p in LEGACY.iterdir() if is_model_file(p)) + shipped_models()
    print("%d models, %d cores (nproc), --jobs %d" % (len(models), os.cpu_count() or 0, args.jobs))
    seconds, code, lines = collection_run(models, args.jobs)
    print("\ncollection run: %.2f s wall, exit %d" % (seconds, code))
    for line in lines:
        name = os.path.basename(line["file"])
        if line["ok"]:
            s = line["summary"]
            print("  read     %-24s %d x %d" % (name, s["rows"], s["columns"]))
            for w in s.get("warnings", []):
                print("           warning: %s" % w)
        else:
            print("  refused  %-24s %s" % (name, line["error"]))
    try:
        import cobra  # noqa: F401
    except ImportError:
        print("\ncobrapy is not installed: no comparison")
        return 0
    print("\nagainst cobrapy's readers")
    failed = 0
    for path in models:
        try:
            text, same = compare(path)
        except dm.ModelReadError as e:
            text, same = "dornvex refuses it: %s" % e, True
        failed += not same
        print("  %-24s %s" % (path.name, text))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
