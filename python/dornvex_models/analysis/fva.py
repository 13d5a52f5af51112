"""The exact range of every variable by LP (flux variability analysis), with HiGHS.

``variability(system)`` computes, for every variable, its minimum and its
maximum subject to the constraints and the original bounds, with HiGHS
through ``highspy`` on the model's own float64 data.  A variable that an
equality row makes a fixed multiple of another (``a x_i + b x_j = 0``, the
row's other variables fixed at 0) takes its range from that one
(``known_sides.coupling``), so only representatives are solved.  They are
split into chunks that do not depend on the number of processes; each
chunk starts from the first LP's optimal basis on its own HiGHS instance
and then only changes the objective (cost 1 or -1 on one variable), so
every LP goes on from the previous optimal basis.  A side is not solved
when the first solution, an earlier solution of the same chunk or a
settled answer already puts the variable at its bound there (no LP can go
beyond it).  The ranges are thus the same, bit for bit, on one process,
on ``jobs`` processes and on a Dask cluster.  ``time_limit`` bounds the
wall-clock time of the whole model.

On a Dask cluster the chunks are tasks of a ``fva_cluster.DaskConnection``,
made while this process does other work (``analyse`` starts it before its
first stage).
"""

from __future__ import annotations

import os
import time
from concurrent.futures import FIRST_COMPLETED, wait
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Callable, cast

import numpy as np
from numpy.typing import NDArray

from dornvex_models import processes
from dornvex_models.analysis.answers.results import LP_TOLERANCE, ZERO_TOLERANCE
from dornvex_models.analysis.fva_cluster import DaskConnection
from dornvex_models.analysis.known_sides import (
    Coupling,
    Settled,
    coupling,
    known_sides,
    resolve_crossed,
    settle,
)
from dornvex_models.analysis.lp_solver import (
    ModelArrays,
    Solver,
    model_arrays,
    require_highspy,
    warm_primal,
)
from dornvex_models.cstdout import c_stdout_redirected

if TYPE_CHECKING:
    from dornvex_models.system import ConstraintSystem

    from .tightening import BoundTightening

#: an LP value beyond an exported bound by more than this (relative to
#: max(1, |value|)) counts as a violation
VIOLATION_TOLERANCE = 1e-9
#: how a chunk says that some of its sides failed (the others are good)
SIDES_FAILED = "sides failed: "
#: the representatives still open after the first LP are solved in about
#: this many chunks (tasks) of at least ``_CHUNK`` each, whatever the number
#: of processes; each chunk starts again from the first LP's basis (iJO1366:
#: 32 chunks of 35, on 8 processes about 0.94 of a perfect share)
_CHUNKS = 32
_CHUNK = 16

_Ranges = tuple[np.ndarray, np.ndarray, int, int, str]


@dataclass(repr=False)
class FvaResult:
    """``status``: "optimal" (every range computed), "infeasible" (the
    constraints and bounds admit no point), "time limit" (ranges not
    reached are NaN) or "error" (``message``).  ``minimum``/``maximum``:
    float64 per variable, -inf/inf for an unbounded side."""

    status: str
    minimum: NDArray[np.float64]
    maximum: NDArray[np.float64]
    lps: int = 0  # LPs solved
    skipped: int = 0  # sides known from earlier solutions
    jobs: int = 1
    message: str = ""
    rechecked: int = 0  # sides solved again from scratch (``recheck``)

    def outside(self, lower: np.ndarray, upper: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """(variables below ``lower``, variables above ``upper``): the sides
        where the LP value lies outside the given bounds by more than
        ``VIOLATION_TOLERANCE`` relative to ``max(1, |value|)``."""
        with np.errstate(invalid="ignore"):
            below = self.minimum < lower - VIOLATION_TOLERANCE * np.fmax(1.0, np.abs(self.minimum))
            above = self.maximum > upper + VIOLATION_TOLERANCE * np.fmax(1.0, np.abs(self.maximum))
        return np.flatnonzero(below), np.flatnonzero(above)

    def recheck(self, system: ConstraintSystem, lower: np.ndarray, upper: np.ndarray) -> None:
        """Solves again, from scratch and with feasibility tolerances of
        1e-10, every side whose value lies outside ``lower``/``upper``: an
        LP started from another LP's basis may stop anywhere within HiGHS'
        tolerances (1e-7), and a value a little beyond the true range is
        not a point of the model."""
        below, above = self.outside(lower, upper)
        if below.size + above.size == 0:
            return
        arrays = model_arrays(system)
        with c_stdout_redirected():
            for indices, cost, out in ((below, 1.0, self.minimum), (above, -1.0, self.maximum)):
                for k in indices:
                    solver = Solver(arrays)
                    solver.h.setOptionValue("primal_feasibility_tolerance", 1e-10)
                    solver.h.setOptionValue("dual_feasibility_tolerance", 1e-10)
                    solver.objective(int(k), cost)
                    if solver.run(None) == "optimal":
                        out[k] = solver.values()[k]
                    self.rechecked += 1

    def __repr__(self) -> str:
        return "FvaResult(status=%r, variables=%d, lps=%d, skipped=%d)" % (
            self.status,
            self.minimum.size,
            self.lps,
            self.skipped,
        )

    def compare(self, tightening: BoundTightening) -> dict[str, Any]:
        """How much of the LP's tightening the propagation achieved, and
        every side where the exported bounds would exclude an LP solution."""
        e = tightening.exported
        lo, up = e.file_lower, e.file_upper
        tlo, tup = e.lower, e.upper
        fmin, fmax = self.minimum, self.maximum
        done = ~(np.isnan(fmin) | np.isnan(fmax))
        below, above = self.outside(tlo, tup)
        with np.errstate(invalid="ignore"):
            finite = done & np.isfinite(lo) & np.isfinite(up)
            width_file = np.where(finite, up - lo, 0.0)
            width_lp = np.where(finite, fmax - fmin, 0.0)
            width_prop = np.where(finite, np.fmin(tup, up) - np.fmax(tlo, lo), 0.0)
            lp_removed = float(np.sum(np.fmax(width_file - width_lp, 0.0)))
            prop_removed = float(np.sum(np.fmax(width_file - width_prop, 0.0)))
            inf_sides = (np.isinf(lo) & done, np.isinf(up) & done)
            lp_finite = int(
                np.count_nonzero(inf_sides[0] & np.isfinite(fmin))
                + np.count_nonzero(inf_sides[1] & np.isfinite(fmax))
            )
            prop_finite = int(
                np.count_nonzero(inf_sides[0] & np.isfinite(tlo))
                + np.count_nonzero(inf_sides[1] & np.isfinite(tup))
            )
            f32 = tightening.float32_after
            prop_fixed = (f32[:, 0] == f32[:, 1]) & (lo < up)
            # fixed: a range whose width counts as zero, with the one zero
            # tolerance of the LP answers; a variable propagation fixes is
            # fixed whatever the LPs' rounding
            width_zero = np.abs(fmax - fmin) <= ZERO_TOLERANCE * np.fmax(1.0, np.abs(fmin))
            lp_fixed = ((done & width_zero) | prop_fixed) & (lo < up)
        names = tightening.column_names
        violations = [
            {"variable": names[k], "side": "lower", "lp": float(fmin[k]), "exported": float(tlo[k])}
            for k in below
        ] + [
            {"variable": names[k], "side": "upper", "lp": float(fmax[k]), "exported": float(tup[k])}
            for k in above
        ]
        return {
            "width_removed_by_lp": lp_removed,
            "width_removed_by_propagation": prop_removed,
            "share_of_width": prop_removed / lp_removed if lp_removed > 0 else None,
            "infinite_sides_made_finite_by_lp": lp_finite,
            "infinite_sides_made_finite_by_propagation": prop_finite,
            "fixed_by_lp": int(np.count_nonzero(lp_fixed)),
            "fixed_by_both": int(np.count_nonzero(lp_fixed & prop_fixed)),
            "violations": violations,
        }

    def summary(self, tightening: BoundTightening | None = None) -> dict[str, Any]:
        out = {
            "status": self.status,
            "message": self.message,
            "lps": self.lps,
            "skipped_sides": self.skipped,
            "rechecked_sides": self.rechecked,
            "jobs": self.jobs,
            "minimum": self.minimum,
            "maximum": self.maximum,
        }
        if tightening is not None and self.status in ("optimal", "time limit"):
            out["comparison"] = self.compare(tightening)
        return out


@dataclass(frozen=True)
class Start:
    """What every chunk starts from, the same for any number of processes:
    the first LP's optimal basis (HiGHS' status codes), the sides known
    before any LP, and the coupled variables (representatives are solved)."""

    col_status: np.ndarray
    row_status: np.ndarray
    known_lower: np.ndarray
    known_upper: np.ndarray
    coupled: Coupling
    deadline: float | None


def _chunk_solver(arrays: ModelArrays, start: Start) -> Solver:
    """A new HiGHS instance of the model at the first LP's basis: each chunk
    starts from the same state, whatever ran before it in this process."""
    solver = Solver.tight(arrays, LP_TOLERANCE)  # as the first LP
    h = solver.h
    # Only the objective changes from one LP to the next (iJO1366: 51,000
    # iterations against 66,000 with the bound perturbation); an LP that
    # meets the iteration limit is solved again from scratch
    # (``Solver.fresh``, with the perturbation).
    warm_primal(h, solver.n + len(start.row_status))
    solver.set_basis(start.col_status, start.row_status)
    return solver


def _ranges(arrays: ModelArrays, indices: np.ndarray, start: Start) -> _Ranges:
    """Minimum and maximum of the variables ``indices`` (a chunk of
    representatives): (minimum, maximum, lps, skipped, status), NaN where
    not reached.  The chunk starts from ``start`` alone and learns only
    from its own solutions, so that its ranges do not depend on which
    process solves it or on what that process solved before."""
    solver = _chunk_solver(arrays, start)
    deadline = start.deadline
    n = solver.n
    minimum = np.full(n, np.nan)
    maximum = np.full(n, np.nan)
    # a side already known (a solution at the bound, or a settled answer),
    # NaN where an LP must find it
    at_lower = start.known_lower.copy()
    at_upper = start.known_upper.copy()
    rep, rising = start.coupled.rep, start.coupled.factor > 0
    lower, upper = solver.col_lower, solver.col_upper
    lps = skipped = failed = 0
    cause = ""

    def learn(x: np.ndarray) -> None:
        # a variable at its bound puts its representative (itself, or the
        # one it is a multiple of) at one of its sides: the value it has there
        low, high = x == lower, x == upper
        for known, hit in (
            (at_lower, (low & rising) | (high & ~rising)),
            (at_upper, (high & rising) | (low & ~rising)),
        ):
            mask = np.zeros(n, bool)
            mask[rep[hit]] = True
            mask &= np.isnan(known)
            known[mask] = x[mask]

    # All minima first, then all maxima: neighbouring LPs then differ
    # least (measured on iJO1366: 2.6 ms per LP against 4.3 ms interleaved).
    for side, cost, known, out in (
        ("min", 1.0, at_lower, minimum),
        ("max", -1.0, at_upper, maximum),
    ):
        for k in indices:
            if not np.isnan(known[k]):
                out[k] = known[k]
                skipped += 1
                continue
            solver.objective(int(k), cost)
            result = solver.run(deadline)
            lps += 1
            if result not in ("optimal", "unbounded", "time limit"):
                # A warm start can end in a status HiGHS does not resolve
                # (Unknown, or the iteration limit of a stalled LP); the
                # same LP from scratch, with tighter tolerances, usually
                # ends optimal.
                again = solver.fresh()
                again.objective(int(k), cost)
                result = again.run(deadline)
                lps += 1
                if result == "optimal":
                    out[k] = again.values()[k]
                    continue
            if result == "optimal":
                x = solver.values()  # each solution read once
                out[k] = x[k]
                learn(x)
            elif result == "unbounded":
                out[k] = -np.inf if side == "min" else np.inf
            elif result == "time limit":
                solver.objective(None, 0.0)
                return minimum, maximum, lps, skipped, result
            else:  # this side alone stays unknown (NaN)
                failed += 1
                cause = cause or "%s of %s: %s" % (side, k, result)
    solver.objective(None, 0.0)
    if failed:
        return minimum, maximum, lps, skipped, "%s%d (first: %s)" % (SIDES_FAILED, failed, cause)
    return minimum, maximum, lps, skipped, "optimal"


_arrays: list[ModelArrays] = []  # the model of a pool's worker process, passed once


def _init_worker(arrays: ModelArrays) -> None:
    _arrays[:] = [arrays]


def _chunk_task(arrays: ModelArrays, indices: np.ndarray, start: Start) -> _Ranges:
    """A chunk of variables in a worker process (of a pool, or Dask's)."""
    with c_stdout_redirected():
        return _ranges(arrays, indices, start)


def _task(indices: np.ndarray, start: Start) -> _Ranges:
    return _chunk_task(_arrays[0], indices, start)  # _init_worker gave the model


def chunks_of(indices: np.ndarray) -> list[np.ndarray]:
    """The chunks of the representatives ``indices``: about ``_CHUNKS`` of
    them, of at least ``_CHUNK`` variables, whatever the number of
    processes (so that the ranges do not depend on it)."""
    size = max(_CHUNK, -(-indices.size // _CHUNKS))
    return [indices[i : i + size] for i in range(0, indices.size, size)]


def variability(
    system: ConstraintSystem,
    jobs: int = 1,
    time_limit: float | None = None,
    progress: Callable[[int, int], None] | None = None,
    scheduler: str | DaskConnection | None = None,
    settled: Settled | None = None,
) -> FvaResult:
    """Each variable's minimum and maximum by LP; ``progress(done, total)``
    is called as variables are finished.  ``settled``: sides the complete
    answers already decided (fixed variables, unbounded sides), which need
    no LP.  With ``scheduler`` (the address of a dask.distributed
    scheduler, or a ``DaskConnection`` to it made earlier for this system)
    the variables are split into chunks that run as tasks on its workers
    (``jobs`` is then their number of threads); the connection is closed
    on return.  The ranges are the same, bit for bit, for any ``jobs`` and
    on a scheduler: the chunks do not depend on the number of processes,
    and each starts from the first LP's basis."""
    require_highspy()

    start = time.time()  # wall clock: the deadline is shared with worker processes
    deadline = None if time_limit is None else start + time_limit
    # connecting overlaps with the coupling and the first LP
    connection = DaskConnection(scheduler, system) if isinstance(scheduler, str) else scheduler
    try:
        arrays = model_arrays(system)
        coupled = coupling(arrays, settled)
        if connection is None:
            jobs = max(
                1, min(int(jobs or os.cpu_count() or 1), len(chunks_of(coupled.representatives)))
            )
        return _variability(
            arrays, coupled, jobs, deadline, time_limit, progress, connection, settled
        )
    finally:
        if connection is not None:
            connection.close()


class _Merged:
    """The ranges of the chunks as they come back."""

    def __init__(
        self, n: int, progress: Callable[[int, int], None] | None, coupled: Coupling
    ) -> None:
        self.minimum = np.full(n, np.nan)
        self.maximum = np.full(n, np.nan)
        self.lps, self.skipped, self.status, self.done = 1, 0, "optimal", 0
        self.failed: list[str] = []
        self.n, self.progress = n, progress
        # the variables each representative stands for (itself included)
        self.weight = np.bincount(coupled.rep, minlength=n)

    def add(self, c: np.ndarray, chunk_result: _Ranges) -> None:
        """The ranges of the chunk ``c`` (the indices of its variables)."""
        mn, mx, k_lps, k_skipped, k_status = chunk_result
        self.minimum[c], self.maximum[c] = mn[c], mx[c]
        self.lps += k_lps
        self.skipped += k_skipped
        if k_status.startswith(SIDES_FAILED):  # only those sides are unknown
            self.failed.append(k_status[len(SIDES_FAILED) :])
        elif k_status != "optimal" and self.status == "optimal":
            self.status = k_status
        self.done += int(np.sum(self.weight[c]))
        if self.progress is not None:
            self.progress(self.done, self.n)


def _collect(executor: Any, pending: dict[Any, np.ndarray], merged: _Merged) -> None:
    """Merges each chunk's ranges as its task finishes; on Ctrl-C or a
    failed task no worker of ``executor`` is left running."""
    try:
        while pending:
            finished, _ = wait(pending, return_when=FIRST_COMPLETED)
            for future in finished:
                merged.add(pending.pop(future), future.result())
    except BaseException:
        processes.stop(executor)
        raise


def _variability(
    arrays: ModelArrays,
    coupled: Coupling,
    jobs: int,
    deadline: float | None,
    time_limit: float | None,
    progress: Callable[[int, int], None] | None,
    connection: DaskConnection | None,
    settled: Settled | None = None,
) -> FvaResult:
    n = arrays["shape"][1]
    merged = _Merged(n, progress, coupled)
    with c_stdout_redirected():
        # One LP without objective: feasibility, a first solution and the
        # basis every chunk starts from.  HiGHS' feasibility tolerances at
        # those of the answers: with its defaults (1e-7) a warm-started LP
        # may stop 1e-6 short of the optimum (scfxm1, iJO1366).
        solver = Solver.tight(arrays, LP_TOLERANCE)
        first = solver.run(deadline)
        dask = None
        if connection is not None:  # connected meanwhile
            dask = connection.pool()
            jobs = max(1, min(dask.workers, len(chunks_of(coupled.representatives))))
        if first != "optimal":
            if first == "unbounded":  # no objective: HiGHS could not decide
                first = "error: feasibility not decided (unbounded or infeasible)"
            return FvaResult(first, merged.minimum, merged.maximum, lps=1, jobs=jobs)
        low, high = coupled.onto_representatives(*known_sides(solver.values(), solver, settled))
        start = Start(*solver.basis(), low, high, coupled, deadline)
        del solver
        # the representatives whose two sides are known need no chunk
        reps = coupled.representatives
        solve = np.isnan(low[reps]) | np.isnan(high[reps])
        merged.add(reps[~solve], (low, high, 0, 2 * int(np.count_nonzero(~solve)), "optimal"))
        chunks = chunks_of(reps[solve])
        jobs = max(1, min(jobs, len(chunks)))
        if dask is not None:
            tasks = dask.submit(_chunk_task, chunks, start)
            for task in dask.as_completed(list(tasks)):
                merged.add(tasks.pop(task), task.result())
        elif jobs == 1:
            for c in chunks:
                merged.add(c, _ranges(arrays, c, start))
        elif (prepared := processes.prepared(jobs)) is not None:
            _collect(
                prepared,
                {prepared.submit(_chunk_task, arrays, c, start): c for c in chunks},
                merged,
            )
        else:
            with processes.pool(jobs, _init_worker, (arrays,)) as executor:
                _collect(executor, {executor.submit(_task, c, start): c for c in chunks}, merged)
    message = ""
    status = merged.status
    if status == "time limit":
        reached = int(np.count_nonzero(~(np.isnan(merged.minimum) | np.isnan(merged.maximum))))
        limit = cast(float, time_limit)  # HiGHS stops at the time limit it was given
        message = "time limit of %g s reached after %d of %d variables" % (limit, reached, n)
    elif status.startswith("error"):
        message = status
    if merged.failed:
        message = "; ".join(
            [message] * bool(message)
            + ["sides that no LP could solve, left NaN: %s" % ", ".join(merged.failed)]
        )
    # crossed sides solved again on the representatives, then every member's range
    resolved = resolve_crossed(arrays, merged.minimum, merged.maximum, deadline)
    merged.lps += resolved
    coupled.spread(merged.minimum, merged.maximum)
    settle(merged.minimum, merged.maximum, arrays)
    return FvaResult(
        status,
        merged.minimum,
        merged.maximum,
        lps=merged.lps,
        skipped=merged.skipped,
        jobs=jobs,
        message=message,
        rechecked=resolved,
    )
