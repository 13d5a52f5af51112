"""Blocked, fixed and unbounded variables: complete, in a few LPs."""

from __future__ import annotations

import time
from collections.abc import Sequence
from typing import Any

import numpy as np

from dornvex_models.analysis.answers.lp import LpData, cone_box, model_data
from dornvex_models.analysis.answers.results import (
    CONE_BOX,
    INCOMPLETE,
    LP,
    PROPAGATION,
    ZERO_TOLERANCE,
    BlockedAndFixed,
    BoolArray,
    FixedAnswer,
    FloatArray,
    NameAnswer,
    Unbounded,
    require_highspy,
)
from dornvex_models.analysis.answers.sides import (
    Opening,
    Run,
    Sides,
    beyond_reference,
    deadline_from,
    decide_sides,
    first_lp,
    names_where,
    propagated_bounds,
    scales_of,
)
from dornvex_models.system import ConstraintSystem

# --- 1. blocked and fixed variables ------------------------------------------------------


def blocked_and_fixed(
    system: ConstraintSystem,
    propagated: Any = None,
    time_limit: float | None = None,
) -> BlockedAndFixed:
    """The complete sets of fixed and of blocked variables.

    ``propagated``: the (variables x 2) bounds that bound propagation proved
    (``BoundTightening.float32_after``), or None; a variable it fixes is
    fixed (and blocked when fixed at 0) without an LP, and a variable it
    keeps on one side of zero needs no LP for the other side."""
    return shared_blocked_and_fixed(system, propagated, time_limit, None)


def shared_blocked_and_fixed(
    system: ConstraintSystem, propagated: Any, time_limit: float | None, opening: Opening | None
) -> BlockedAndFixed:
    """``blocked_and_fixed`` on the model's first LP when already started
    (``opening``: ``structural_answers`` shares it with the unbounded
    variables)."""
    require_highspy()
    start = time.perf_counter()
    deadline = deadline_from(time_limit)
    data = model_data(system) if opening is None else opening.data
    p = propagated_bounds(system, propagated)
    seeds = _Seeds(data, p)
    run = decide_sides(data, seeds.sides, deadline, opening)
    seconds = time.perf_counter() - start
    if run.infeasible or run.failed:
        return _without_lps(system.column_names, seeds, run, seconds)
    return _with_lps(system.column_names, seeds, run, seconds)


class _Seeds:
    """What is fixed before any LP (by the bounds, by propagation), and the
    sides of every other variable around the first solution."""

    def __init__(self, data: LpData, p: FloatArray | None) -> None:
        self.lo, self.hi, self.p = data.col_lower, data.col_upper, p
        by_bounds = self.lo == self.hi
        self.seeded = by_bounds.copy()
        self.value = np.where(by_bounds, self.lo, 0.0)
        if p is not None:
            by_prop = (p[:, 0] == p[:, 1]) & ~by_bounds
            self.seeded |= by_prop
            self.value = np.where(by_prop, p[:, 0], self.value)
        self.zero = self.seeded & (self.value == 0.0)

    def sides(self, x: FloatArray) -> Sides:
        """The sides around ``x``: the reference is its value, taken as 0
        when it counts as zero and as the bound when it lies at one."""
        lo, hi, p = self.lo, self.hi, self.p
        scale = scales_of(x)
        at_lo = np.isfinite(lo) & ~_differs(x, lo, scale)
        at_hi = np.isfinite(hi) & ~_differs(x, hi, scale)
        ref = np.where(at_lo, lo, np.where(at_hi, hi, x))
        ref = np.where(np.abs(ref) <= ZERO_TOLERANCE * scale, 0.0, ref)
        scale = scales_of(ref)
        up_room, _ = beyond_reference(hi, ref, scale)
        _, down_room = beyond_reference(lo, ref, scale)
        open_up = ~self.seeded & up_room
        open_down = ~self.seeded & down_room
        definite_up = lo >= ref
        definite_down = hi <= ref
        if p is not None:  # sides of zero that propagation closed
            zero = ref == 0.0
            open_up &= ~(zero & (p[:, 1] <= 0))
            open_down &= ~(zero & (p[:, 0] >= 0))
            definite_up |= zero & (p[:, 0] >= 0)
            definite_down |= zero & (p[:, 1] <= 0)
        return Sides(ref, scale, open_up, open_down, definite_up, definite_down, either=True)


def _without_lps(names: Sequence[str], seeds: _Seeds, run: Run, seconds: float) -> BlockedAndFixed:
    """No LP answers (an infeasible model, or a first LP that failed):
    propagation's sets, and for a failed first LP every other variable
    undecided."""
    if run.infeasible:
        message = "the model is infeasible: no LP answers; propagation's sets are shown"
    else:
        message = "%s; propagation's sets are shown" % run.failed
    known = PROPAGATION if run.infeasible else INCOMPLETE
    none = np.zeros(seeds.seeded.size, bool)
    blocked = NameAnswer(
        names_where(names, seeds.zero),
        known,
        seconds,
        run.lps,
        message,
        names_where(names, none if run.infeasible else ~seeds.zero),
        int(np.count_nonzero(seeds.zero)),
    )
    fixed = FixedAnswer(
        names_where(names, seeds.seeded),
        known,
        seconds,
        run.lps,
        message,
        names_where(names, none if run.infeasible else ~seeds.seeded),
        int(np.count_nonzero(seeds.seeded)),
        values=tuple(float(v) for v in seeds.value[seeds.seeded]),
    )
    return BlockedAndFixed(blocked, fixed, run.infeasible, seconds, run.lps, message)


def _with_lps(names: Sequence[str], seeds: _Seeds, run: Run, seconds: float) -> BlockedAndFixed:
    sides, seeded = run.sides, seeds.seeded
    message = "; ".join(sides.messages)
    if run.first is not None:  # a check of the seeds against the first LP's solution
        off = seeded & _differs(run.first, seeds.value, scales_of(seeds.value))
        if off.any():
            message = "; ".join(
                [message] * bool(message)
                + [
                    "an LP solution puts %d variables that propagation fixed elsewhere "
                    "(first: %s)" % (int(np.count_nonzero(off)), names[int(np.argmax(off))])
                ]
            )
    undecided = sides.undecided
    fixed_mask = seeded | (~sides.moves & ~undecided)
    value = np.where(seeded, seeds.value, sides.ref)
    blocked_mask = fixed_mask & (value == 0.0)
    # whether a variable is blocked is open where its reference is 0 and a
    # side of it is undecided (a variable seen away from 0 is not blocked)
    undecided_blocked = undecided & (sides.ref == 0.0) & ~sides.moves
    any_lp = bool(np.any(~seeded))

    def how(open_mask: BoolArray) -> str:
        if open_mask.any():
            return INCOMPLETE
        return LP if any_lp else PROPAGATION

    blocked = NameAnswer(
        names_where(names, blocked_mask),
        how(undecided_blocked),
        seconds,
        run.lps,
        message if undecided_blocked.any() else "",
        names_where(names, undecided_blocked),
        int(np.count_nonzero(blocked_mask & seeded)),
    )
    fixed = FixedAnswer(
        names_where(names, fixed_mask),
        how(undecided),
        seconds,
        run.lps,
        message if undecided.any() else "",
        names_where(names, undecided),
        int(np.count_nonzero(seeded)),
        values=tuple(float(v) for v in value[fixed_mask]),
    )
    return BlockedAndFixed(blocked, fixed, False, seconds, run.lps, message)


def _differs(x: FloatArray, ref: FloatArray, scale: FloatArray) -> BoolArray:
    up, down = beyond_reference(x, ref, scale)
    return up | down


# --- 2. unbounded variables ----------------------------------------------------------------


def unbounded_variables(
    system: ConstraintSystem,
    propagated: Any = None,
    time_limit: float | None = None,
) -> Unbounded:
    """The variables whose range is infinite above / below.

    The model's recession cone (``lower <= A d <= upper`` with every finite
    side at 0, ``d_j >= 0`` where the lower bound is finite, ``d_j <= 0``
    where the upper is) holds a direction with ``d_j > 0`` exactly when
    ``x_j`` is unbounded above (for a model with a point).  A side whose
    bound is finite, in the file or in ``propagated``, needs no LP."""
    return shared_unbounded_variables(system, propagated, time_limit, None)


def shared_unbounded_variables(
    system: ConstraintSystem, propagated: Any, time_limit: float | None, opening: Opening | None
) -> Unbounded:
    """``unbounded_variables`` with the model's first LP when already solved
    (``opening``: its verdict is taken, and its LPs counted here too)."""
    require_highspy()
    start = time.perf_counter()
    deadline = deadline_from(time_limit)
    data = model_data(system) if opening is None else opening.data
    n = data.n
    names = system.column_names
    p = propagated_bounds(system, propagated)
    free_up = ~np.isfinite(data.col_upper)
    free_down = ~np.isfinite(data.col_lower)
    if p is not None:
        free_up &= ~np.isfinite(p[:, 1])
        free_down &= ~np.isfinite(p[:, 0])
    # a point of the model first: the cone answers hold only for a model with one
    if opening is None:
        feasible, verdict = first_lp(data, deadline)
        lps = feasible.lps
    else:
        verdict, lps = opening.verdict, opening.first_lps
    if verdict:
        seconds = time.perf_counter() - start
        return _no_point(names, verdict, free_up, free_down, seconds, lps)
    cone = _recession_cone(data, free_up, free_down)

    def make_sides(x: FloatArray) -> Sides:
        ref = np.zeros(n)
        scale = scales_of(ref)
        return Sides(ref, scale, free_up.copy(), free_down.copy(), ~free_down, ~free_up)

    run = decide_sides(cone, make_sides, deadline)
    lps += run.lps
    seconds = time.perf_counter() - start
    sides = run.sides
    if run.failed:
        message = run.failed
        return Unbounded(
            NameAnswer((), INCOMPLETE, seconds, lps, message, names_where(names, free_up)),
            NameAnswer((), INCOMPLETE, seconds, lps, message, names_where(names, free_down)),
            False,
            seconds,
            lps,
            message,
        )
    message = "; ".join(sides.messages)
    any_lp = bool(free_up.any() or free_down.any())
    out = []
    for yes, und in ((sides.yes_up, sides.failed_up), (sides.yes_down, sides.failed_down)):
        known = INCOMPLETE if und.any() else (LP if any_lp else PROPAGATION)
        out.append(
            NameAnswer(
                names_where(names, yes),
                known,
                seconds,
                lps,
                message if und.any() else "",
                names_where(names, und),
            )
        )
    return Unbounded(out[0], out[1], False, seconds, lps, message)


def _recession_cone(data: LpData, free_up: BoolArray, free_down: BoolArray) -> LpData:
    """The model's recession cone, cut by the box, in the free directions."""
    row_lower = np.where(np.isfinite(data.row_lower), 0.0, -np.inf)
    row_upper = np.where(np.isfinite(data.row_upper), 0.0, np.inf)
    return LpData(
        data.a,
        np.where(free_down, -CONE_BOX, 0.0),
        np.where(free_up, cone_box(data.n), 0.0),
        row_lower,
        row_upper,
    )


def _no_point(
    names: Sequence[str],
    verdict: str,
    free_up: BoolArray,
    free_down: BoolArray,
    seconds: float,
    lps: int,
) -> Unbounded:
    """The unbounded sets of a model without a point (infeasible) or whose
    first LP failed."""
    infeasible = verdict == "infeasible"
    message = "the model is infeasible" if infeasible else verdict
    known = PROPAGATION if infeasible else INCOMPLETE
    und_up = () if infeasible else names_where(names, free_up)
    und_down = () if infeasible else names_where(names, free_down)
    return Unbounded(
        NameAnswer((), known, seconds, lps, message, und_up),
        NameAnswer((), known, seconds, lps, message, und_down),
        infeasible,
        seconds,
        lps,
        message,
    )
