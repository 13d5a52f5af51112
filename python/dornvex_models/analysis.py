"""The analyses of one constraint system, summarised for the report.

``analyse`` runs five of the six analyses on a ``ConstraintSystem``
(``ineq_red_old`` computes the bounds of ``ineq_red`` from flat tables and is
left out) and returns an ``Analysis``: a summary made of plain JSON values, whose keys are
documented in the README, and the arrays the figures are drawn from.
"""

import time
from dataclasses import dataclass, field
from typing import Callable, Optional

import numpy as np

from ._cstdout import c_stdout_redirected

#: the elimination's pivot threshold: an entry x can become a pivot when
#: abs(x) > 2^-22, and a right-hand side above it makes a dependent row
#: inconsistent
PIVOT_THRESHOLD = 2.0**-22

DEFAULT_TOLERANCE = 1e-6

#: progress stages, in the order they run
STAGES = (
    "determinable variables",
    "constraint properties",
    "free-variable groups",
    "reduced row echelon form",
    "bound tightening",
)


@dataclass
class Analysis:
    summary: dict
    group_columns: Optional[np.ndarray] = field(repr=False)  # columns of each group
    bounds_after: Optional[np.ndarray] = field(repr=False)  # tightened (columns x 2) bounds
    system: Optional[object] = field(default=None, repr=False)  # the system analysed

    def figures(self, dpi=100):
        """The figures of this result as matplotlib ``Figure`` objects:
        ``{"sparsity": ..., "groups": ..., "bounds": ...}`` (see ``plots``)."""
        from .plots import figures

        return figures(self.system, self, dpi)

    def _repr_html_(self):
        from .html import analysis_html

        return analysis_html(self)


def _dornvex():
    import dornvex

    return dornvex


def _stats(counts):
    counts = np.asarray(counts, dtype=np.int64)
    if counts.size == 0:
        return {"min": None, "max": None, "mean": None, "median": None}
    return {
        "min": int(counts.min()),
        "max": int(counts.max()),
        "mean": round(float(counts.mean()), 6),
        "median": float(np.median(counts)),
    }


def determinable_variables(system, tolerance=DEFAULT_TOLERANCE):
    """Constraints with exactly one coefficient above ``tolerance``."""
    columns, rows = _dornvex().extract_determinable_variables(system.matrix, tolerance, False)
    eq = system.lower == system.upper
    return {
        "tolerance": float(np.float32(tolerance)),
        "constraints": len(rows),
        "equality_constraints": int(np.count_nonzero(eq[np.asarray(rows, dtype=np.int64)]))
        if rows
        else 0,
        "variables": len(set(columns)),
    }


def constraint_properties(system):
    """Counts of nonzero coefficients per row and per column."""
    cols, magnitudes, _signs, positions = _dornvex().define_constraints_properties(system.matrix)
    per_row = np.fromiter((len(c) for c in cols), dtype=np.int64, count=len(cols))
    per_column = np.zeros(system.columns, dtype=np.int64)
    for j, inner in positions.items():
        per_column[j] = len(inner)
    values = [x for row in magnitudes for x in row]
    return {
        "row_nonzeros": _stats(per_row),
        "column_nonzeros": _stats(per_column),
        "empty_rows": int(np.count_nonzero(per_row == 0)),
        "empty_columns": int(np.count_nonzero(per_column == 0)),
        "singleton_rows": int(np.count_nonzero(per_row == 1)),
        "singleton_columns": int(np.count_nonzero(per_column == 1)),
        "magnitude_min": float(min(values)) if values else None,
        "magnitude_max": float(max(values)) if values else None,
    }


def free_variable_groups(system):
    """Number of groups, the largest, and how many groups have each size
    (size = number of columns, i.e. variables, of a group)."""
    groups = _dornvex().get_free_variables_groups(system.matrix)
    sizes = np.array([len(c) for _, c in groups], dtype=np.int64)
    rows = np.array([len(r) for r, _ in groups], dtype=np.int64)
    if len(groups):
        k = max(range(len(groups)), key=lambda g: (sizes[g], rows[g]))
        largest = {"rows": int(rows[k]), "columns": int(sizes[k])}
    else:
        largest = {"rows": 0, "columns": 0}
    values, counts = np.unique(sizes, return_counts=True)
    summary = {
        "count": len(groups),
        "largest": largest,
        "size_histogram": [{"columns": int(v), "groups": int(c)} for v, c in zip(values, counts)],
    }
    return summary, sizes


def echelon_rank(reduced, variables):
    """(rank, inconsistent rows) of an equality system reduced by
    ``to_reduced_row_echelon_form`` with ``variables`` coefficient columns
    followed by the two carried right-hand-side columns.

    The elimination makes its pivot rows a prefix of the result; a pivot row
    holds exactly 1.0 in its pivot column, which no other row stores, and the
    pivot columns ascend.  The rank is the length of that prefix; every later
    row is dependent, and inconsistent when a right-hand side exceeds the
    pivot threshold in absolute value.
    """
    reduced = reduced.tocsr()
    m = reduced.shape[0]
    per_column = np.bincount(reduced.indices, minlength=reduced.shape[1])
    previous, rank = -1, 0
    for r in range(m):
        lo, hi = reduced.indptr[r], reduced.indptr[r + 1]
        idx, val = reduced.indices[lo:hi], reduced.data[lo:hi]
        unit = (idx > previous) & (idx < variables) & (val == 1.0) & (per_column[idx] == 1)
        if not unit.any():
            break
        previous = int(idx[unit].min())
        rank += 1
    inconsistent = 0
    for r in range(rank, m):
        lo, hi = reduced.indptr[r], reduced.indptr[r + 1]
        idx, val = reduced.indices[lo:hi], reduced.data[lo:hi]
        rhs = val[idx >= variables]
        if np.any(np.abs(rhs) > PIVOT_THRESHOLD) or np.any(np.isnan(rhs)):
            inconsistent += 1
    return rank, inconsistent


def reduced_row_echelon_form(system):
    """Rank, dependent and inconsistent rows of the equality constraints."""
    rows = system.equality_rows()
    matrix = system.echelon_matrix()
    # The elimination writes progress marks to the C-level standard output.
    with c_stdout_redirected():
        reduced = _dornvex().to_reduced_row_echelon_form(matrix)
    rank, inconsistent = echelon_rank(reduced, system.columns)
    return {
        "equality_rows": int(rows.size),
        "rank": rank,
        "dependent_rows": int(rows.size) - rank,
        "inconsistent_rows": inconsistent,
        "nonzeros_before": int(matrix.nnz),
        "nonzeros_after": int(reduced.nnz),
    }


def bound_tightening(system):
    """What ``ineq_red`` changed.  It does not report its passes; a second
    call on its result tells whether that result is a fixed point (no
    constraint tightens it further), as opposed to a stop at the pass
    limit with work left."""
    dornvex = _dornvex()
    bounds, matrix, lower, upper = system.ineq_red_arguments()
    after = np.asarray(dornvex.ineq_red(bounds, matrix, lower, upper))
    again = np.asarray(dornvex.ineq_red(after, matrix, lower, upper))
    before = system.bounds
    changed = after[:, :2] != before[:, :2]
    fixed_before = before[:, 0] == before[:, 1]
    fixed_after = after[:, 0] == after[:, 1]
    summary = {
        "bounds_tightened": int(np.count_nonzero(changed)),
        "lower_tightened": int(np.count_nonzero(changed[:, 0])),
        "upper_tightened": int(np.count_nonzero(changed[:, 1])),
        "variables_tightened": int(np.count_nonzero(changed.any(axis=1))),
        "fixed_variables_before": int(np.count_nonzero(fixed_before)),
        "fixed_variables_after": int(np.count_nonzero(fixed_after)),
        "newly_fixed": int(np.count_nonzero(fixed_after & ~fixed_before)),
        "infinite_bounds_made_finite": int(
            np.count_nonzero(np.isinf(before[:, :2]) & np.isfinite(after[:, :2]))
        ),
        "passes": None,
        "fixed_point": bool(np.array_equal(again, after, equal_nan=True)),
    }
    return summary, np.ascontiguousarray(after[:, :2])


def analyse(
    system,
    tolerance=DEFAULT_TOLERANCE,
    on_stage: Optional[Callable[[str], None]] = None,
    stages=None,
) -> Analysis:
    """Runs the analyses on ``system``; ``on_stage(name)`` is called before
    each of ``STAGES``.  ``stages`` (names from ``STAGES``; None: all) selects
    the analyses to run: the part of the summary of one not run is None, and
    so are the figure arrays it would give."""
    seconds = {}
    if stages is not None:
        unknown = set(stages) - set(STAGES)
        if unknown:
            raise ValueError("unknown stages %s; the stages are %s" % (sorted(unknown), STAGES))

    def stage(name, fn, *args):
        if stages is not None and name not in stages:
            return None
        if on_stage is not None:
            on_stage(name)
        start = time.perf_counter()
        result = fn(*args)
        seconds[name.replace(" ", "_").replace("-", "_")] = round(time.perf_counter() - start, 6)
        return result

    summary = {
        "name": system.name,
        "format": system.format,
        "rows": system.rows,
        "columns": system.columns,
        "nonzeros": system.nonzeros,
        "equality_rows": int(system.equality_rows().size),
        "seconds": seconds,
    }
    summary["determinable_variables"] = stage(STAGES[0], determinable_variables, system, tolerance)
    summary["constraint_properties"] = stage(STAGES[1], constraint_properties, system)
    groups, group_columns = stage(STAGES[2], free_variable_groups, system) or (None, None)
    summary["free_variable_groups"] = groups
    summary["reduced_row_echelon_form"] = stage(STAGES[3], reduced_row_echelon_form, system)
    tightening, bounds_after = stage(STAGES[4], bound_tightening, system) or (None, None)
    summary["bound_tightening"] = tightening
    return Analysis(
        summary=summary, group_columns=group_columns, bounds_after=bounds_after, system=system
    )
