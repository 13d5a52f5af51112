"""The analyses of one constraint system, with named results.

``analyse(system)`` runs five of the six analyses of ``dornvex`` on a
``ConstraintSystem`` (``ineq_red_old`` computes the bounds of ``ineq_red``
from flat tables and is left out) and returns an ``Analysis``: one part per
analysis (``parts.PARTS``), each holding its per-item results by the names
of the model's rows and columns, and ``summary``, a dict of plain JSON
values derived from the parts (the keys are documented in docs/command.md).

The elimination's row order and the number of passes of the bound
tightening come from the package's private native module, which runs the
same core as ``dornvex`` and gives the same results bit for bit.
"""

from __future__ import annotations

import time
from collections.abc import Collection
from typing import Callable

import numpy as np

from dornvex_models.analysis.answers import structural_answers, without_lp
from dornvex_models.analysis.answers.results import require_highspy
from dornvex_models.errors import MissingExtraError
from dornvex_models.system import ConstraintSystem

from .common import DEFAULT_TOLERANCE, check_tolerance
from .determinable import DeterminablePair, DeterminableVariables, determinable_variables
from .echelon import PIVOT_THRESHOLD, EchelonForm, echelon_rank, reduced_row_echelon_form
from .fva import FvaResult, Settled, variability
from .fva_cluster import DaskConnection
from .groups import FreeVariableGroups, Group, free_variable_groups
from .parts import ANSWERS_STAGE, FVA_STAGE, PARTS, STAGES, Part, part, stage_name
from .properties import ConstraintProperties, Singleton, constraint_properties
from .result import Analysis
from .safe_bounds import ExportedBounds, export_bounds
from .tightening import BoundTightening, bound_tightening


def analyse(
    system: ConstraintSystem,
    tolerance: float = DEFAULT_TOLERANCE,
    on_stage: Callable[[str], None] | None = None,
    stages: Collection[str] | None = None,
    *,
    lp: bool = True,
    fva: bool = False,
    fva_jobs: int = 1,
    fva_time_limit: float | None = None,
    fva_scheduler: str | None = None,
    lp_threads: int | None = None,
) -> Analysis:
    """Runs the analyses on ``system`` and returns their named results.

    ``tolerance``: of the determinable variables, a finite number >= 0 that
    float32 can hold (``ValueError`` otherwise, as the command refuses it);
    ``on_stage(name)`` is called before each stage that runs; ``stages``:
    the stages to run, by the names the command's ``--only`` takes (a key
    such as ``"tightening"`` or a stage name from ``STAGES`` such as
    ``"bound tightening"``; ``ValueError`` for any other), None for all (a
    stage not run leaves its part None).  ``fva=True`` adds each variable's minimum and maximum by
    LP (HiGHS, ``fva_jobs`` processes, at most ``fva_time_limit`` seconds);
    it needs ``highspy``.  ``lp=True`` (the default) completes the answers
    (``Analysis.answers``: blocked, fixed and unbounded variables, and for a
    metabolic model universally blocked reactions, flux cycles and mass
    conservation) by a few LPs; with ``lp=False``, or without ``highspy``,
    they are propagation's, labelled incomplete.  ``fva_scheduler``: the address of a
    dask.distributed scheduler whose workers share the LPs instead (connected
    in the background while the other stages run).
    ``lp_threads``: how many of the answers' LP problems are solved at once
    (threads; None: up to the machine's cores); the answers do not depend
    on it.
    """
    tolerance = check_tolerance(tolerance)
    if isinstance(stages, str):
        stages = (stages,)
    wanted = set(STAGES)
    if stages is not None:
        wanted, unknown = set(), []
        for name in stages:
            try:
                wanted.add(stage_name(name))
            except ValueError:
                unknown.append(name)
        if unknown:
            raise ValueError(
                "unknown stages %s; the stages are %s (or their full names: %s)"
                % (unknown, ", ".join(p.key for p in PARTS), ", ".join(STAGES))
            )
    result = Analysis(system=system)
    # the ranges' connection to the cluster is made while the other stages run
    connection = DaskConnection(fva_scheduler, system) if fva and fva_scheduler else None
    try:
        for p in PARTS:
            if p.stage not in wanted:
                continue
            if on_stage is not None:
                on_stage(p.stage)
            start = time.perf_counter()
            setattr(result, p.attribute, p.run(system, tolerance))
            result.seconds[p.summary_key] = round(time.perf_counter() - start, 6)
        _complete_answers(result, on_stage, lp, lp_threads)
        if fva:
            _ranges_by_lp(result, on_stage, fva_jobs, fva_time_limit, connection)
    finally:
        if connection is not None:
            connection.close()
    return result


def _complete_answers(
    result: Analysis, on_stage: Callable[[str], None] | None, lp: bool, threads: int | None
) -> None:
    """``result.answers``: by LP where it can be, else propagation's."""
    if on_stage is not None:
        on_stage(ANSWERS_STAGE)
    start = time.perf_counter()
    system = result.system
    propagated = result.tightening.float32_after if result.tightening is not None else None
    reason = "" if lp else "--no-lp"
    if lp:
        try:
            require_highspy()
        except MissingExtraError:
            reason = "highspy is not installed"
    relations = result.echelon is not None
    if reason:
        result.answers = without_lp(system, propagated, reason, relations)
    else:
        result.answers = structural_answers(
            system, propagated, relations=relations, threads=threads
        )
    result.seconds[ANSWERS_STAGE] = round(time.perf_counter() - start, 6)


def _ranges_by_lp(
    result: Analysis,
    on_stage: Callable[[str], None] | None,
    jobs: int,
    time_limit: float | None,
    scheduler: DaskConnection | None,
) -> None:
    if on_stage is not None:
        on_stage(FVA_STAGE)
    start = time.perf_counter()
    progress = None
    if on_stage is not None:
        progress = lambda done, total: on_stage("%s %d/%d" % (FVA_STAGE, done, total))
    system = result.system
    result.fva = variability(
        system,
        jobs=jobs,
        time_limit=time_limit,
        progress=progress,
        scheduler=scheduler,
        settled=_settled(result),
    )
    if result.tightening is not None:
        e = result.tightening.exported
        result.fva.recheck(system, e.lower, e.upper)
    result.seconds[FVA_STAGE] = round(time.perf_counter() - start, 6)


def _settled(result: Analysis) -> Settled | None:
    """The sides of the ranges that the complete answers decided: blocked
    variables (0 on both sides), variables whose own bounds fix them, and
    unbounded sides; None when the answers are not complete."""
    answers, system = result.answers, result.system
    if answers is None or answers.infeasible:
        return None
    bounds = system.file_bounds()
    fixed = bounds[:, 0] == bounds[:, 1]
    values = np.where(fixed, bounds[:, 0], 0.0)
    column = {name: j for j, name in enumerate(system.column_names)}

    def mask(names: Collection[str]) -> np.ndarray:
        out = np.zeros(system.columns, bool)
        out[[column[n] for n in names]] = True
        return out

    blocked = answers.blocked_and_fixed.blocked
    if blocked.complete:
        fixed |= mask(blocked.names)
    u = answers.unbounded
    above = mask(u.above.names) if u.above.complete else np.zeros(system.columns, bool)
    below = mask(u.below.names) if u.below.complete else np.zeros(system.columns, bool)
    return Settled(fixed, values, above, below)


__all__ = [
    "DEFAULT_TOLERANCE",
    "PARTS",
    "PIVOT_THRESHOLD",
    "STAGES",
    "Analysis",
    "BoundTightening",
    "ConstraintProperties",
    "DeterminablePair",
    "DeterminableVariables",
    "EchelonForm",
    "ExportedBounds",
    "FreeVariableGroups",
    "FvaResult",
    "Group",
    "Part",
    "Singleton",
    "analyse",
    "bound_tightening",
    "check_tolerance",
    "constraint_properties",
    "determinable_variables",
    "echelon_rank",
    "export_bounds",
    "free_variable_groups",
    "part",
    "reduced_row_echelon_form",
    "stage_name",
    "variability",
]
