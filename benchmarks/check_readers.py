"""Checks the readers of dornvex_models against an independent reading of
every model under ../shared/data (or --data DIR).  Not a test: it needs the
public models and, for SBML, cobrapy (``pip install cobra``; not a
dependency of the package).

- SBML: cobrapy's reader (``cobra.io.read_sbml_model`` without its id
  rewriting, ``cobra.util.array.create_stoichiometric_matrix``, reaction
  bounds).  Rows and columns are matched by id; the stoichiometry is
  compared after rounding cobrapy's values to float32, the bounds exactly
  where the file gives them; dornvex's names (as cobrapy writes ids) are
  checked against cobrapy's default reading.
- MPS: a count of the file's own sections, independent of HiGHS: the
  constraint rows of ROWS (N rows are not constraints), the distinct
  columns of COLUMNS and their entries on constraint rows with a nonzero
  value, per row and per column; and the NAME line's SIZE note where the
  file has one (N columns, M rows with the objective, NZ as the note's
  writer counted).

    python benchmarks/check_readers.py [--data ../shared/data]

Exit code 1 when a reading disagrees.
"""

import argparse
import os
import re
import sys
import time
from collections import Counter

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dornvex_models as dm
import systems  # noqa: F401  (makes dornvex_models importable from a source tree)
from dornvex_models.formats import SBMLOptions

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "..", "shared", "data")


# --- MPS: counting the file's sections ---------------------------------------------------


def count_mps(path):
    """(constraint rows, columns, nonzeros, entries per row name, entries per
    column name, SIZE note or None), counted from the file's text."""
    kinds, columns = {}, []
    per_row, per_column = Counter(), Counter()
    size = None
    section = None
    with open(path) as f:
        for line in f:
            if not line.strip() or line.startswith("*"):
                continue
            if not line[0].isspace():
                section = line.split()[0]
                if section == "NAME":
                    m = re.search(r"SIZE:\s*N=(\d+),\s*M=(\d+),\s*NZ=(\d+)", line)
                    size = tuple(int(x) for x in m.groups()) if m else None
                continue
            tokens = line.split()
            if section == "ROWS":
                kinds[tokens[1]] = tokens[0]
            elif section == "COLUMNS" and "'MARKER'" not in tokens:
                col = tokens[0]
                if not columns or columns[-1] != col:
                    columns.append(col)
                for row, value in zip(tokens[1::2], tokens[2::2]):
                    if kinds.get(row, "N") != "N" and float(value) != 0.0:
                        per_row[row] += 1
                        per_column[col] += 1
    rows = sum(1 for k in kinds.values() if k != "N")
    return rows, len(set(columns)), sum(per_row.values()), per_row, per_column, size


def check_mps(path):
    start = time.perf_counter()
    system = dm.read_mps(path)
    seconds = time.perf_counter() - start
    rows, cols, nnz, per_row, per_column, size = count_mps(path)
    row_nnz = np.diff(system.matrix.indptr)
    col_nnz = np.bincount(system.matrix.indices, minlength=system.columns)
    same_rows = all(row_nnz[i] == per_row[n] for i, n in enumerate(system.row_names))
    same_cols = all(col_nnz[j] == per_column[n] for j, n in enumerate(system.column_names))
    ok = (
        (system.rows, system.columns, system.nonzeros) == (rows, cols, nnz)
        and same_rows
        and same_cols
    )
    if size is not None:
        ok = ok and size[0] == system.columns and size[1] == system.rows + 1
    note = "-" if size is None else "N=%d M=%d NZ=%d" % size
    detail = "per row %s, per column %s; SIZE note %s" % (
        "same" if same_rows else "DIFFERENT",
        "same" if same_cols else "DIFFERENT",
        note,
    )
    return ok, (system.rows, system.columns, system.nonzeros), (rows, cols, nnz), detail, seconds


# --- SBML: cobrapy ---------------------------------------------------------------------------


def check_sbml(path):
    import logging

    import cobra
    from cobra.util.array import create_stoichiometric_matrix

    logging.getLogger("cobra").setLevel(logging.ERROR)

    start = time.perf_counter()
    system = dm.read_sbml(path, options=SBMLOptions(ids="sbml"))
    seconds = time.perf_counter() - start
    model = cobra.io.read_sbml_model(path, f_replace={})
    shown = dm.read_sbml(path)  # the names as cobrapy writes them, by default
    named = cobra.io.read_sbml_model(path)
    unknown = set(shown.row_names) - {m.id for m in named.metabolites}
    unknown |= set(shown.column_names) - {r.id for r in named.reactions}
    s = create_stoichiometric_matrix(model, array_type="dense")
    mets = [m.id for m in model.metabolites]
    rxns = [r.id for r in model.reactions]
    theirs = (len(mets), len(rxns), int(np.count_nonzero(s)))
    ours = (system.rows, system.columns, system.nonzeros)
    problems, notes = [], []
    if unknown:
        problems.append("%d names not as cobrapy writes them" % len(unknown))
    missing_rows = set(system.row_names) - set(mets)
    missing_cols = set(system.column_names) - set(rxns)
    if missing_rows or missing_cols:
        problems.append(
            "%d of our rows and %d of our columns not in cobrapy's model"
            % (len(missing_rows), len(missing_cols))
        )
    else:
        # cobrapy keeps boundary species as metabolites and gives each an
        # exchange reaction of its own; those must touch nothing else.
        extra_rows = set(mets) - set(system.row_names)
        extra_cols = [r for r in model.reactions if r.id not in set(system.column_names)]
        if any({m.id for m in r.metabolites} - extra_rows for r in extra_cols):
            problems.append("cobrapy's extra reactions involve inner species")
        if extra_rows or extra_cols:
            notes.append(
                "cobrapy adds %d boundary-species rows and %d exchange reactions"
                % (len(extra_rows), len(extra_cols))
            )
        rows = [mets.index(n) for n in system.row_names]
        cols = [rxns.index(n) for n in system.column_names]
        theirs_f32 = s[np.ix_(rows, cols)].astype(np.float32)
        diff = system.matrix.toarray() != theirs_f32
        if diff.any():
            problems.append("%d stoichiometric entries differ" % np.count_nonzero(diff))
        bounds = np.array(
            [[model.reactions[k].lower_bound, model.reactions[k].upper_bound] for k in cols],
            dtype=np.float32,
        ).reshape(-1, 2)
        # where the file gives no bound cobrapy writes -1000 / 1000, dornvex
        # -inf / inf (lower 0 for an irreversible reaction)
        defaulted = set(system.reading["defaulted_bounds"]["names"])
        given = np.array([n not in defaulted for n in system.column_names], dtype=bool)
        wrong = np.count_nonzero(bounds[given] != system.bounds[given])
        if wrong:
            problems.append("%d bounds differ" % wrong)
        if defaulted:
            notes.append("%d reactions without bounds in the file" % len(defaulted))
    detail = "; ".join(problems or ["matrix and bounds the same", *notes])
    return not problems, ours, theirs, detail, seconds


def is_model(name):
    try:
        dm.model_format(name)
        return True
    except dm.ModelReadError:
        return False


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", default=DATA)
    args = parser.parse_args()
    if not os.path.isdir(args.data):
        sys.exit("no model folder at %s" % args.data)
    paths = sorted(
        os.path.join(d, f) for d, _, files in os.walk(args.data) for f in files if is_model(f)
    )
    header = "%-34s %-7s %-22s %-22s %-8s %s" % (
        "model",
        "reader",
        "ours (m, n, nnz)",
        "independent",
        "read s",
        "result",
    )
    print(header)
    print("-" * len(header))
    failed = 0
    for path in paths:
        kind = dm.model_format(path)
        if kind == "sbml":
            try:
                import cobra  # noqa: F401
            except ImportError:
                print(
                    "%-34s %-7s (cobrapy not installed: pip install cobra)"
                    % (os.path.basename(path), kind)
                )
                continue
            ok, ours, theirs, detail, seconds = check_sbml(path)
            against = "cobrapy"
        else:
            ok, ours, theirs, detail, seconds = check_mps(path)
            against = "count"
        failed += not ok
        print(
            "%-34s %-7s %-22s %-22s %-8.3f %s: %s"
            % (
                os.path.basename(path),
                kind,
                str(ours),
                "%s %s" % (against, theirs),
                seconds,
                "agrees" if ok else "DISAGREES",
                detail,
            ),
            flush=True,
        )
    print("%d of %d models agree" % (len(paths) - failed, len(paths)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
