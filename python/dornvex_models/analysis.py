"""The analyses of one constraint system, with named results.

``analyse(system)`` runs five of the six analyses of ``dornvex`` on a
``ConstraintSystem`` (``ineq_red_old`` computes the bounds of ``ineq_red``
from flat tables and is left out) and returns an ``Analysis``: one part per
analysis, each holding its per-item results by the names of the model's
rows and columns, and ``summary``, a dict of plain JSON values derived from
the parts (the keys are documented in docs/command.md).

The elimination's row order and the number of passes of the bound
tightening come from the package's private native module, which runs the
same core as ``dornvex`` and gives the same results bit for bit.
"""

from __future__ import annotations

import time
from collections.abc import Collection, Iterable, Sequence
from dataclasses import dataclass, field
from types import ModuleType
from typing import TYPE_CHECKING, Any, Callable

import numpy as np
import scipy.sparse as sp
from numpy.typing import ArrayLike, NDArray

from ._cstdout import c_stdout_redirected
from .safe_bounds import ULPS, ExportedBounds, export_bounds, sound_propagation
from .system import ConstraintSystem

if TYPE_CHECKING:
    from matplotlib.figure import Figure

    from .fva import FvaResult

#: the elimination's pivot threshold: an entry x can become a pivot when
#: abs(x) > 2^-22, and a right-hand side above it makes a dependent row
#: inconsistent
PIVOT_THRESHOLD = 2.0**-22

DEFAULT_TOLERANCE = 1e-6

#: ineq_red stops after this many passes
PASS_LIMIT = 100

#: the analyses, in the order they run; ``analyse(stages=...)`` takes a
#: collection of these names
STAGES = (
    "determinable variables",
    "constraint properties",
    "free-variable groups",
    "reduced row echelon form",
    "bound tightening",
)

Names = tuple[str, ...]


def _dornvex() -> ModuleType:
    import dornvex

    return dornvex


def _native() -> ModuleType:
    from . import _native  # type: ignore[attr-defined]  # compiled, without stubs

    return _native


def _names(system_names: Sequence[str], indices: Iterable[Any]) -> Names:
    return tuple(system_names[int(i)] for i in indices)


def _stats(counts: ArrayLike) -> dict[str, Any]:
    counts = np.asarray(counts, dtype=np.int64)
    if counts.size == 0:
        return {"min": None, "max": None, "mean": None, "median": None}
    return {
        "min": int(counts.min()),
        "max": int(counts.max()),
        "mean": round(float(counts.mean()), 6),
        "median": float(np.median(counts)),
    }


def _short(cls_name: str, **fields: object) -> str:
    return "%s(%s)" % (cls_name, ", ".join("%s=%r" % kv for kv in fields.items()))


# --- determinable variables --------------------------------------------------------------


@dataclass(frozen=True)
class DeterminablePair:
    """Constraint ``row`` has exactly one coefficient above the tolerance,
    that of variable ``column``.  ``coefficient`` is the model's own value;
    for an equality row ``implied_value`` is its right-hand side divided by
    that coefficient (entries at or below the tolerance ignored), else None."""

    row: str
    column: str
    row_index: int
    column_index: int
    coefficient: float
    equality: bool
    implied_value: float | None


@dataclass(frozen=True, repr=False)
class DeterminableVariables:
    tolerance: float  # as the analysis took it (float32)
    pairs: tuple[DeterminablePair, ...]

    @property
    def variables(self) -> Names:
        """The distinct variables determined, in the order first met."""
        return tuple(dict.fromkeys(p.column for p in self.pairs))

    def __repr__(self) -> str:
        return _short("DeterminableVariables", pairs=len(self.pairs), tolerance=self.tolerance)

    def summary(self) -> dict[str, Any]:
        return {
            "tolerance": self.tolerance,
            "constraints": len(self.pairs),
            "equality_constraints": sum(p.equality for p in self.pairs),
            "variables": len(self.variables),
            "pairs": [
                {
                    "row": p.row,
                    "column": p.column,
                    "coefficient": p.coefficient,
                    "implied_value": p.implied_value,
                }
                for p in self.pairs
            ],
        }


def _stored_value(matrix: sp.csr_matrix, row: int, column: int, above: float = 0.0) -> float:
    """The first stored entry of ``row`` in ``column`` whose magnitude
    exceeds ``above`` (0.0 when there is none)."""
    lo, hi = matrix.indptr[row], matrix.indptr[row + 1]
    idx, val = matrix.indices[lo:hi], matrix.data[lo:hi]
    hits = np.flatnonzero((idx == column) & ~(np.abs(val) <= above))
    return float(val[hits[0]]) if hits.size else 0.0


def determinable_variables(
    system: ConstraintSystem, tolerance: float = DEFAULT_TOLERANCE
) -> DeterminableVariables:
    """Constraints with exactly one coefficient above ``tolerance``."""
    columns, rows = _dornvex().extract_determinable_variables(system.matrix, tolerance, False)
    tol32 = float(np.float32(tolerance))
    equality = np.zeros(system.rows, dtype=bool)
    equality[system.equality_rows()] = True
    m64 = system.file_matrix()
    rhs = system.file_lower()
    pairs = []
    for c, r in zip(columns, rows):
        coefficient = _stored_value(m64, r, c, tol32)
        if coefficient == 0.0:  # the float64 value of an entry found in float32
            coefficient = _stored_value(system.matrix, r, c, tol32)
        implied = float(rhs[r] / coefficient) if equality[r] else None
        pairs.append(
            DeterminablePair(
                row=system.row_names[r],
                column=system.column_names[c],
                row_index=int(r),
                column_index=int(c),
                coefficient=coefficient,
                equality=bool(equality[r]),
                implied_value=implied,
            )
        )
    return DeterminableVariables(tolerance=tol32, pairs=tuple(pairs))


# --- constraint properties ---------------------------------------------------------------


@dataclass(frozen=True)
class Singleton:
    """A row (column) with one nonzero coefficient: its ``name``, the
    ``other`` column (row) and the ``coefficient`` (float32, as analysed)."""

    name: str
    other: str
    coefficient: float


@dataclass(frozen=True, repr=False)
class ConstraintProperties:
    row_nonzeros: NDArray[np.int64]  # nonzero coefficients per row
    column_nonzeros: NDArray[np.int64]  # per column
    row_magnitude_min: NDArray[np.float64]  # smallest |coefficient| per row (nan for an empty row)
    row_magnitude_max: NDArray[np.float64]
    empty_rows: Names
    empty_columns: Names
    singleton_rows: tuple[Singleton, ...]
    singleton_columns: tuple[Singleton, ...]
    magnitude_min: float | None
    magnitude_max: float | None

    def __repr__(self) -> str:
        return _short(
            "ConstraintProperties",
            empty_rows=len(self.empty_rows),
            empty_columns=len(self.empty_columns),
            singleton_rows=len(self.singleton_rows),
            singleton_columns=len(self.singleton_columns),
        )

    def summary(self) -> dict[str, Any]:
        def singles(items: Iterable[Singleton], other: str) -> list[dict[str, Any]]:
            return [{"name": s.name, other: s.other, "coefficient": s.coefficient} for s in items]

        return {
            "row_nonzeros": _stats(self.row_nonzeros),
            "column_nonzeros": _stats(self.column_nonzeros),
            "empty_rows": len(self.empty_rows),
            "empty_columns": len(self.empty_columns),
            "singleton_rows": len(self.singleton_rows),
            "singleton_columns": len(self.singleton_columns),
            "magnitude_min": self.magnitude_min,
            "magnitude_max": self.magnitude_max,
            "empty_row_names": list(self.empty_rows),
            "empty_column_names": list(self.empty_columns),
            "singleton_row_entries": singles(self.singleton_rows, "column"),
            "singleton_column_entries": singles(self.singleton_columns, "row"),
        }


def constraint_properties(system: ConstraintSystem) -> ConstraintProperties:
    """Nonzero coefficients per row and column, by name."""
    cols, magnitudes, signs, positions = _dornvex().define_constraints_properties(system.matrix)
    m, n = system.rows, system.columns
    per_row = np.fromiter((len(c) for c in cols), dtype=np.int64, count=len(cols))
    per_column = np.zeros(n, dtype=np.int64)
    for j, inner in positions.items():
        per_column[j] = len(inner)
    row_min = np.full(m, np.nan)
    row_max = np.full(m, np.nan)
    for i, mags in enumerate(magnitudes):
        if mags:
            row_min[i], row_max[i] = min(mags), max(mags)
    rn, cn = system.row_names, system.column_names
    singleton_rows = tuple(
        Singleton(rn[int(i)], cn[cols[i][0]], float(magnitudes[i][0] * signs[i][0]))
        for i in np.flatnonzero(per_row == 1)
    )
    singleton_columns = []
    for j in np.flatnonzero(per_column == 1):
        ((i, place),) = positions[int(j)].items()
        singleton_columns.append(
            Singleton(cn[int(j)], rn[i], float(magnitudes[i][place] * signs[i][place]))
        )
    values = [x for row in magnitudes for x in row]
    return ConstraintProperties(
        row_nonzeros=per_row,
        column_nonzeros=per_column,
        row_magnitude_min=row_min,
        row_magnitude_max=row_max,
        empty_rows=_names(rn, np.flatnonzero(per_row == 0)),
        empty_columns=_names(cn, np.flatnonzero(per_column == 0)),
        singleton_rows=singleton_rows,
        singleton_columns=tuple(singleton_columns),
        magnitude_min=float(min(values)) if values else None,
        magnitude_max=float(max(values)) if values else None,
    )


# --- free-variable groups ----------------------------------------------------------------


@dataclass(frozen=True, repr=False)
class Group:
    rows: Names
    columns: Names
    row_indices: NDArray[np.int64]
    column_indices: NDArray[np.int64]

    def __repr__(self) -> str:
        return _short("Group", rows=len(self.rows), columns=len(self.columns))


@dataclass(frozen=True, repr=False)
class FreeVariableGroups:
    groups: tuple[Group, ...]  # in the order of their first row

    @property
    def group_columns(self) -> NDArray[np.int64]:
        return np.array([len(g.columns) for g in self.groups], dtype=np.int64)

    def largest(self) -> Group | None:
        if not self.groups:
            return None
        return max(self.groups, key=lambda g: (len(g.columns), len(g.rows)))

    def __repr__(self) -> str:
        return _short("FreeVariableGroups", groups=len(self.groups))

    def summary(self) -> dict[str, Any]:
        big = self.largest()
        sizes = self.group_columns
        values, counts = np.unique(sizes, return_counts=True)
        return {
            "count": len(self.groups),
            "largest": {"rows": len(big.rows), "columns": len(big.columns)}
            if big
            else {"rows": 0, "columns": 0},
            "size_histogram": [
                {"columns": int(v), "groups": int(c)} for v, c in zip(values, counts)
            ],
            "groups": [{"rows": list(g.rows), "columns": list(g.columns)} for g in self.groups],
        }


def free_variable_groups(system: ConstraintSystem) -> FreeVariableGroups:
    """The groups of rows and columns linked by nonzero coefficients."""
    groups = _dornvex().get_free_variables_groups(system.matrix)
    rn, cn = system.row_names, system.column_names
    return FreeVariableGroups(
        tuple(
            Group(
                _names(rn, r),
                _names(cn, c),
                np.asarray(r, dtype=np.int64),
                np.asarray(c, dtype=np.int64),
            )
            for r, c in groups
        )
    )


# --- reduced row echelon form ------------------------------------------------------------


def echelon_rank(reduced: sp.csr_matrix, variables: int) -> tuple[int, list[int], list[int]]:
    """(rank, inconsistent result rows, pivot columns) of an equality system
    reduced by ``to_reduced_row_echelon_form`` with ``variables``
    coefficient columns followed by the two carried right-hand-side columns.

    The elimination makes its pivot rows a prefix of the result; a pivot row
    holds exactly 1.0 in its pivot column, which no other row stores, and the
    pivot columns ascend.  The rank is the length of that prefix; every later
    row is dependent, and inconsistent when a right-hand side exceeds the
    pivot threshold in absolute value (or is NaN).
    """
    reduced = reduced.tocsr()
    m = reduced.shape[0]
    per_column = np.bincount(reduced.indices, minlength=reduced.shape[1])
    previous, rank, pivots = -1, 0, []
    for r in range(m):
        lo, hi = reduced.indptr[r], reduced.indptr[r + 1]
        idx, val = reduced.indices[lo:hi], reduced.data[lo:hi]
        unit = (idx > previous) & (idx < variables) & (val == 1.0) & (per_column[idx] == 1)
        if not unit.any():
            break
        previous = int(idx[unit].min())
        pivots.append(previous)
        rank += 1
    inconsistent = []
    for r in range(rank, m):
        lo, hi = reduced.indptr[r], reduced.indptr[r + 1]
        idx, val = reduced.indices[lo:hi], reduced.data[lo:hi]
        rhs = val[idx >= variables]
        if np.any(np.abs(rhs) > PIVOT_THRESHOLD) or np.any(np.isnan(rhs)):
            inconsistent.append(r)
    return rank, inconsistent, pivots


@dataclass(frozen=True, repr=False)
class EchelonForm:
    """The equality rows brought to reduced row echelon form.

    ``row_order[k]`` is the system row that ended in row k of ``reduced``
    (through the elimination's row exchanges).  The first ``rank`` rows are
    pivot rows; the others are dependent (combinations of the pivot rows;
    for a metabolic model, conservation relations), and inconsistent when
    their right-hand side is not 0 (beyond the pivot threshold)."""

    equality_rows: Names
    rank: int
    pivot_variables: Names  # the dependent variables, one per pivot row
    free_variables: Names  # every other variable: the degrees of freedom
    dependent_rows: Names
    inconsistent_rows: Names
    row_order: NDArray[np.intp]
    reduced: sp.csr_matrix
    nonzeros_before: int

    def __repr__(self) -> str:
        return _short(
            "EchelonForm",
            equality_rows=len(self.equality_rows),
            rank=self.rank,
            dependent_rows=len(self.dependent_rows),
            inconsistent_rows=len(self.inconsistent_rows),
        )

    def summary(self) -> dict[str, Any]:
        return {
            "equality_rows": len(self.equality_rows),
            "rank": self.rank,
            "dependent_rows": len(self.dependent_rows),
            "inconsistent_rows": len(self.inconsistent_rows),
            "nonzeros_before": self.nonzeros_before,
            "nonzeros_after": int(self.reduced.nnz),
            "pivot_variables": list(self.pivot_variables),
            "free_variables": list(self.free_variables),
            "dependent_row_names": list(self.dependent_rows),
            "inconsistent_row_names": list(self.inconsistent_rows),
        }


def reduced_row_echelon_form(system: ConstraintSystem) -> EchelonForm:
    """Rank, pivot and free variables, dependent and inconsistent rows of
    the equality constraints, by name."""
    rows = system.equality_rows()
    matrix = system.echelon_matrix()
    # The elimination writes progress marks to the C-level standard output.
    with c_stdout_redirected():
        reduced, order = _native().reduced_row_echelon_form(matrix)
    rank, inconsistent, pivots = echelon_rank(reduced, system.columns)
    system_rows = rows[np.asarray(order, dtype=np.int64)]
    is_pivot = np.zeros(system.columns, dtype=bool)
    is_pivot[pivots] = True
    rn, cn = system.row_names, system.column_names
    return EchelonForm(
        equality_rows=_names(rn, rows),
        rank=rank,
        pivot_variables=_names(cn, pivots),
        free_variables=_names(cn, np.flatnonzero(~is_pivot)),
        dependent_rows=_names(rn, system_rows[rank:]),
        inconsistent_rows=_names(rn, system_rows[inconsistent]),
        row_order=system_rows,
        reduced=reduced,
        nonzeros_before=int(matrix.nnz),
    )


# --- bound tightening --------------------------------------------------------------------


@dataclass(frozen=True, repr=False)
class BoundTightening:
    """What ``ineq_red`` made of the variable bounds.

    ``before`` and ``float32_after`` are the float32 (variables x 2) bounds
    that ``ineq_red`` took and returned; ``exported`` the float64 bounds that
    are safe to reuse (``safe_bounds``); the name lists compare ``before``
    with ``float32_after``.  ``blocked`` (SBML models) lists the reactions
    fixed at zero."""

    column_names: Names
    before: NDArray[np.float32]
    float32_after: NDArray[np.float32]
    exported: ExportedBounds
    passes: int
    fixed_point: bool
    tightened: Names
    newly_fixed: Names
    made_finite: Names
    blocked: Names | None

    def __repr__(self) -> str:
        return _short(
            "BoundTightening",
            tightened=len(self.tightened),
            newly_fixed=len(self.newly_fixed),
            passes=self.passes,
        )

    def summary(self) -> dict[str, Any]:
        before, after = self.before, self.float32_after
        changed = after != before
        fixed_before = before[:, 0] == before[:, 1]
        fixed_after = after[:, 0] == after[:, 1]
        e = self.exported
        out = {
            "bounds_tightened": int(np.count_nonzero(changed)),
            "lower_tightened": int(np.count_nonzero(changed[:, 0])),
            "upper_tightened": int(np.count_nonzero(changed[:, 1])),
            "variables_tightened": len(self.tightened),
            "fixed_variables_before": int(np.count_nonzero(fixed_before)),
            "fixed_variables_after": int(np.count_nonzero(fixed_after)),
            "newly_fixed": len(self.newly_fixed),
            "infinite_bounds_made_finite": int(
                np.count_nonzero(np.isinf(before) & np.isfinite(after))
            ),
            "passes": self.passes,
            "fixed_point": self.fixed_point,
            "tightened_names": list(self.tightened),
            "newly_fixed_names": list(self.newly_fixed),
            "made_finite_names": list(self.made_finite),
            "export_margin_ulps": ULPS,
            "widened_by_proof": e.widened_by_proof,
            "bounds": {
                "variable": list(self.column_names),
                "lower": e.file_lower,
                "upper": e.file_upper,
                "tightened_lower": e.lower,
                "tightened_upper": e.upper,
                "float32_lower": e.float32_lower,
                "float32_upper": e.float32_upper,
            },
        }
        if self.blocked is not None:
            out["blocked_reactions"] = list(self.blocked)
        return out


def bound_tightening(system: ConstraintSystem) -> BoundTightening:
    """``ineq_red`` on the system, its passes, and the safe export."""
    bounds, matrix, lower, upper = system.ineq_red_arguments()
    after, passes = _native().ineq_red(bounds, matrix, lower, upper)
    after = np.asarray(after)
    if passes < PASS_LIMIT:
        fixed_point = True  # the last pass changed nothing
    else:  # the 100th pass may or may not have changed something
        _, again = _native().ineq_red(after.copy(), matrix, lower, upper)
        fixed_point = again == 1
    before = system.bounds[:, :2]
    after2 = np.ascontiguousarray(after[:, :2])
    changed = after2 != before
    fixed_before = before[:, 0] == before[:, 1]
    fixed_after = after2[:, 0] == after2[:, 1]
    cn = system.column_names
    blocked = None
    if system.format in ("sbml", "cobra", "cobra-json", "cobra-mat"):
        blocked = _names(cn, np.flatnonzero((after2[:, 0] == 0) & (after2[:, 1] == 0)))
    return BoundTightening(
        column_names=tuple(cn),
        before=before.copy(),
        float32_after=after2,
        exported=export_bounds(system, after2, sound_propagation(system)),
        passes=int(passes),
        fixed_point=bool(fixed_point),
        tightened=_names(cn, np.flatnonzero(changed.any(axis=1))),
        newly_fixed=_names(cn, np.flatnonzero(fixed_after & ~fixed_before)),
        made_finite=_names(
            cn, np.flatnonzero((np.isinf(before) & np.isfinite(after2)).any(axis=1))
        ),
        blocked=blocked,
    )


# --- the result --------------------------------------------------------------------------


@dataclass(repr=False)
class Analysis:
    """The result of ``analyse``: one part per analysis (None for a stage
    that was not run), ``fva`` with ``fva=True``, the wall-clock ``seconds``
    of each stage, and ``summary``, a dict of plain JSON values derived from
    the parts."""

    system: ConstraintSystem
    determinable: DeterminableVariables | None = None
    properties: ConstraintProperties | None = None
    groups: FreeVariableGroups | None = None
    echelon: EchelonForm | None = None
    tightening: BoundTightening | None = None
    fva: FvaResult | None = None
    seconds: dict[str, float] = field(default_factory=dict)

    def __repr__(self) -> str:
        parts = [
            name
            for name, part in (
                ("determinable", self.determinable),
                ("properties", self.properties),
                ("groups", self.groups),
                ("echelon", self.echelon),
                ("tightening", self.tightening),
                ("fva", self.fva),
            )
            if part is not None
        ]
        return "Analysis(%r, parts=%s)" % (self.system, "+".join(parts) or "none")

    def figures(self, dpi: int = 100) -> dict[str, Figure]:
        """The figures of this result as matplotlib ``Figure`` objects:
        ``{"sparsity": ..., "groups": ..., "bounds": ...}`` (``plots.figures``)."""
        from .plots import figures

        return figures(self.system, self, dpi)

    def _repr_html_(self) -> str | None:
        """The model's section of the HTML report (a notebook shows it);
        None (the plain ``repr`` instead) without Jinja2."""
        from .html import analysis_html
        from .readers import MissingExtraError

        try:
            return analysis_html(self)
        except MissingExtraError:
            return None

    # what the figures are drawn from
    @property
    def group_columns(self) -> NDArray[np.int64]:
        return self.groups.group_columns if self.groups else np.zeros(0, dtype=np.int64)

    @property
    def bounds_after(self) -> NDArray[np.float32] | None:
        return self.tightening.float32_after if self.tightening else None

    @property
    def summary(self) -> dict[str, Any]:
        s = self.system
        out = {
            "name": s.name,
            "format": s.format,
            "rows": s.rows,
            "columns": s.columns,
            "nonzeros": s.nonzeros,
            "equality_rows": int(s.equality_rows().size),
            "row_kind": row_kind(s.format),
            "column_kind": column_kind(s.format),
            "seconds": dict(self.seconds),
        }
        for key, part in (
            ("determinable_variables", self.determinable),
            ("constraint_properties", self.properties),
            ("free_variable_groups", self.groups),
            ("reduced_row_echelon_form", self.echelon),
            ("bound_tightening", self.tightening),
        ):
            out[key] = part.summary() if part is not None else None
        if self.fva is not None:
            out["fva"] = self.fva.summary(self.tightening)
        return out


_METABOLIC = ("sbml", "cobra", "cobra-json", "cobra-mat")


def row_kind(fmt: str) -> str:
    """What a row is called in a model of format ``fmt``."""
    return "metabolite" if fmt in _METABOLIC else "constraint"


def column_kind(fmt: str) -> str:
    return "reaction" if fmt in _METABOLIC else "variable"


def _stage_key(name: str) -> str:
    return name.replace(" ", "_").replace("-", "_")


def analyse(
    system: ConstraintSystem,
    tolerance: float = DEFAULT_TOLERANCE,
    on_stage: Callable[[str], None] | None = None,
    stages: Collection[str] | None = None,
    *,
    fva: bool = False,
    fva_jobs: int = 1,
    fva_time_limit: float | None = None,
    fva_scheduler: str | None = None,
) -> Analysis:
    """Runs the analyses on ``system`` and returns their named results.

    ``tolerance``: of the determinable variables; ``on_stage(name)`` is
    called before each stage that runs; ``stages``: the names (from
    ``STAGES``) of the stages to run, None for all (a stage not run leaves
    its part None).  ``fva=True`` adds each variable's minimum and maximum by
    LP (HiGHS, ``fva_jobs`` processes, at most ``fva_time_limit`` seconds);
    it needs ``highspy``.  ``fva_scheduler``: the address of a
    dask.distributed scheduler whose workers share the LPs instead.
    """
    if stages is not None:
        unknown = [s for s in stages if s not in STAGES]
        if unknown:
            raise ValueError("unknown stages %s; the stages are %s" % (unknown, ", ".join(STAGES)))
    wanted = set(STAGES if stages is None else stages)
    result = Analysis(system=system)
    functions = (
        ("determinable", lambda: determinable_variables(system, tolerance)),
        ("properties", lambda: constraint_properties(system)),
        ("groups", lambda: free_variable_groups(system)),
        ("echelon", lambda: reduced_row_echelon_form(system)),
        ("tightening", lambda: bound_tightening(system)),
    )
    for name, (attribute, run) in zip(STAGES, functions):
        if name not in wanted:
            continue
        if on_stage is not None:
            on_stage(name)
        start = time.perf_counter()
        setattr(result, attribute, run())
        result.seconds[_stage_key(name)] = round(time.perf_counter() - start, 6)
    if fva:
        from .fva import variability

        if on_stage is not None:
            on_stage("fva")
        start = time.perf_counter()
        progress = None
        if on_stage is not None:
            progress = lambda done, total: on_stage("fva %d/%d" % (done, total))
        result.fva = variability(
            system,
            jobs=fva_jobs,
            time_limit=fva_time_limit,
            progress=progress,
            scheduler=fva_scheduler,
        )
        if result.tightening is not None:
            e = result.tightening.exported
            result.fva.recheck(system, e.lower, e.upper)
        result.seconds["fva"] = round(time.perf_counter() - start, 6)
    return result


__all__: list[str] = [
    "STAGES",
    "Analysis",
    "BoundTightening",
    "ConstraintProperties",
    "DeterminablePair",
    "DeterminableVariables",
    "EchelonForm",
    "FreeVariableGroups",
    "Group",
    "Singleton",
    "analyse",
]
