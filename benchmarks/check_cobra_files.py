"""Compares dornvex's own COBRA MATLAB and JSON readers with cobrapy's, on the
models that cobrapy ships.  Not a test: it needs cobrapy (``pip install
cobra``).

The files: cobrapy's own ``mini.json`` and ``mini.mat`` (``cobra/data``), and
each SBML model cobrapy ships there (``textbook.xml.gz``, ``iJO1366.xml.gz``,
``salmonella.xml.gz``, ``mini_cobra.xml``), read by cobrapy and written by it
as ``.json`` and ``.mat`` (``save_json_model`` / ``save_matlab_model``, into
a temporary folder): every COBRA file cobrapy can give a user of these
models.  For each file, dornvex's reader (``dm.read_model``) is compared
with cobrapy's (``load_json_model`` / ``load_matlab_model`` then
``dm.from_cobra``): the dimensions, the metabolite and reaction ids in
order, the stoichiometric matrix entry by entry in float64, the bounds and
the row sides exactly; and the time of each, best of three.

    python benchmarks/check_cobra_files.py

Exit code 1 when a reading disagrees.
"""

import glob
import logging
import os
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dornvex_models as dm
import systems  # noqa: F401  (makes dornvex_models importable from a source tree)
from timing import best_of


def compare(native, peer):
    """The differences between two systems, as a list of texts."""
    problems = []
    if native.matrix.shape != peer.matrix.shape:
        return ["shape %s against %s" % (native.matrix.shape, peer.matrix.shape)]
    if native.row_names != peer.row_names:
        problems.append("metabolite ids differ")
    if native.column_names != peer.column_names:
        problems.append("reaction ids differ")
    differ = (native.file_matrix() != peer.file_matrix()).nnz
    if differ:
        problems.append("%d matrix entries differ" % differ)
    for what, a, b in (
        ("bounds", native.file_bounds(), peer.file_bounds()),
        ("lower sides", native.file_lower(), peer.file_lower()),
        ("upper sides", native.file_upper(), peer.file_upper()),
    ):
        wrong = np.count_nonzero(~((a == b) | (np.isnan(a) & np.isnan(b))))
        if wrong:
            problems.append("%d %s differ" % (wrong, what))
    return problems


def files(cobra, tmp):
    folder = os.path.join(os.path.dirname(cobra.__file__), "data")
    out = [os.path.join(folder, n) for n in ("mini.json", "mini.mat")]
    for sbml in sorted(glob.glob(os.path.join(folder, "*.xml*"))):
        model = cobra.io.read_sbml_model(sbml)
        base = os.path.join(tmp, os.path.basename(sbml).split(".")[0])
        cobra.io.save_json_model(model, base + ".json")
        cobra.io.save_matlab_model(model, base + ".mat")
        out += [base + ".json", base + ".mat"]
    return out


def main():
    try:
        import cobra
    except ImportError:
        sys.exit("cobrapy is not installed: pip install cobra")
    logging.getLogger("cobra").setLevel(logging.ERROR)
    header = "%-22s %-20s %-9s %-9s %-6s %s" % (
        "file",
        "(m, n, nnz)",
        "dornvex s",
        "cobrapy s",
        "ratio",
        "result",
    )
    print(header)
    print("-" * len(header))
    failed = 0
    with tempfile.TemporaryDirectory() as tmp:
        paths = files(cobra, tmp)
        for path in paths:
            load = (
                cobra.io.load_json_model if path.endswith(".json") else cobra.io.load_matlab_model
            )
            ours, native = best_of(lambda: dm.read_model(path), 3)
            theirs, peer = best_of(lambda: dm.from_cobra(load(path)), 3)
            problems = compare(native, peer)
            failed += bool(problems)
            print(
                "%-22s %-20s %-9.4f %-9.4f %-6.2f %s"
                % (
                    os.path.basename(path),
                    (native.rows, native.columns, native.nonzeros),
                    ours,
                    theirs,
                    ours / theirs,
                    "DISAGREES: " + "; ".join(problems) if problems else "same",
                ),
                flush=True,
            )
    print(
        "%d of %d files the same as cobrapy's reading (%d cores)"
        % (len(paths) - failed, len(paths), os.cpu_count() or 0)
    )
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
