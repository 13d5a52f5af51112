"""The sides of the variables still open, and the ways to decide many of them at once."""

from __future__ import annotations

import contextlib
import threading
import time
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any, Callable

import numpy as np
import scipy.sparse as sp
from numpy.typing import NDArray

from dornvex_models.analysis.answers.lp import Lp, LpData, LpError, cone_box
from dornvex_models.analysis.answers.results import (
    CONE_BOX,
    IPM_ITERATIONS,
    LP_TOLERANCE,
    PUSH_CAP,
    PUSH_ROUNDS,
    ZERO_TOLERANCE,
    BoolArray,
    FloatArray,
    Names,
)
from dornvex_models.analysis.common import names as names_at
from dornvex_models.system import ConstraintSystem

# --- the sides of the variables ----------------------------------------------------------


def scales_of(ref: FloatArray) -> FloatArray:
    """The scale of each variable's zero tolerance: max(1, |ref|)."""
    return np.fmax(1.0, np.abs(ref))


def beyond_reference(
    x: FloatArray, ref: FloatArray, scale: FloatArray
) -> tuple[BoolArray, BoolArray]:
    """(x above ref, x below ref), each by more than ZERO_TOLERANCE * scale."""
    margin = ZERO_TOLERANCE * scale
    with np.errstate(invalid="ignore"):
        return x - ref > margin, ref - x > margin


@dataclass
class Sides:
    """The two questions of each variable: can it rise above ``ref`` (up),
    can it fall below (down).  ``open_*``: asked and not yet decided;
    ``yes_*``: a solution showed it; ``failed_*``: its LP failed.  A side
    neither open, yes nor failed is "no".  ``definite_*``: every point of
    the model lies on the side's bound (``x >= ref`` for up), so that many
    such sides can be proved "no" by one LP.  ``either``: only whether the
    variable moves at all matters, so one side shown "yes" settles both."""

    ref: FloatArray
    scale: FloatArray
    open_up: BoolArray
    open_down: BoolArray
    definite_up: BoolArray
    definite_down: BoolArray
    either: bool = False
    yes_up: BoolArray = field(init=False)
    yes_down: BoolArray = field(init=False)
    failed_up: BoolArray = field(init=False)
    failed_down: BoolArray = field(init=False)
    messages: list[str] = field(default_factory=list)

    def __post_init__(self) -> None:
        n = self.ref.size
        self.yes_up, self.yes_down = np.zeros(n, bool), np.zeros(n, bool)
        self.failed_up, self.failed_down = np.zeros(n, bool), np.zeros(n, bool)

    def learn(self, x: FloatArray) -> int:
        """Marks "yes" every open side that ``x`` shows; returns how many."""
        up, down = beyond_reference(x[: self.ref.size], self.ref, self.scale)
        new_up, new_down = self.open_up & up, self.open_down & down
        self.yes_up |= new_up
        self.yes_down |= new_down
        self.open_up &= ~new_up
        self.open_down &= ~new_down
        self.settle()
        return int(np.count_nonzero(new_up) + np.count_nonzero(new_down))

    def settle(self) -> None:
        if self.either:
            moved = self.moves
            for side in (self.open_up, self.open_down, self.failed_up, self.failed_down):
                side &= ~moved

    def fail(self, up: BoolArray, down: BoolArray, message: str) -> None:
        self.failed_up |= up & self.open_up
        self.failed_down |= down & self.open_down
        self.open_up &= ~up
        self.open_down &= ~down
        if message not in self.messages:
            self.messages.append(message)

    @property
    def undecided(self) -> BoolArray:
        return self.failed_up | self.failed_down | self.open_up | self.open_down

    @property
    def moves(self) -> BoolArray:
        return self.yes_up | self.yes_down


def _interior_point(data: LpData, deadline: float | None) -> FloatArray | None:
    """A point inside the feasible set (HiGHS's interior-point solver without
    presolve or crossover, zero objective, at most IPM_ITERATIONS
    iterations), or None when it is not a point of the model within
    LP_TOLERANCE.  An infinite bound is replaced by a
    far finite one (1000 times the largest finite bound of the model, the
    upper ones scaled by the box sequence so that no two sides mirror each
    other): the point lies in a part of the model, and whatever it shows,
    the model allows."""
    finite = [v[np.isfinite(v)] for v in (data.col_lower, data.col_upper)]
    finite += [v[np.isfinite(v)] for v in (data.row_lower, data.row_upper)]
    far = 1e3 * max([1.0] + [float(np.max(np.abs(v))) for v in finite if v.size])
    box = cone_box(data.n) / CONE_BOX
    inner = LpData(
        data.a,
        np.where(np.isfinite(data.col_lower), data.col_lower, -far),
        np.where(np.isfinite(data.col_upper), data.col_upper, far * box),
        data.row_lower,
        data.row_upper,
    )
    try:
        lp = Lp(inner, solver="ipm")
        lp.h.setOptionValue("presolve", "off")
        lp.h.setOptionValue("ipm_iteration_limit", IPM_ITERATIONS)
        lp._run(deadline)
        x = lp.values()
    except Exception:  # a hint only: nothing depends on it
        return None
    if x.size != data.n or data.violation(x) > LP_TOLERANCE:
        return None
    return x


def _push(
    data: LpData, sides: Sides, deadline: float | None, lps: list[int]
) -> tuple[BoolArray, BoolArray]:
    """Proves "no" for many definite sides at once (see the module's
    docstring); returns the (up, down) sides it proved.  A failed LP here
    proves nothing and leaves its sides to their own LPs."""
    n = data.n
    proved_up, proved_down = np.zeros(n, bool), np.zeros(n, bool)
    up = np.flatnonzero(sides.open_up & sides.definite_up)
    down = np.flatnonzero(sides.open_down & sides.definite_down)
    k = up.size + down.size
    if k == 0:
        return proved_up, proved_down
    # One auxiliary column z and one row per side: x_j - s_j z >= ref_j (up)
    # or x_j + s_j z <= ref_j (down), 0 <= z <= PUSH_CAP, cost -1 (HiGHS
    # minimises), with s_j the scale of the side's zero tolerance: the
    # optimum is at least min(PUSH_CAP, (max x_j - ref_j) / s_j) for every
    # side, so an optimum that counts as zero proves them all.
    m = int(data.a.shape[0])
    targets = np.concatenate([up, down])
    signs = np.concatenate([np.ones(up.size), -np.ones(down.size)])
    link = sp.csc_matrix((np.ones(k), (np.arange(k), targets)), shape=(k, n))
    aux = sp.diags(-signs * sides.scale[targets], format="csc")
    a = sp.csc_matrix(
        sp.vstack([sp.hstack([data.a, sp.csc_matrix((m, k))]), sp.hstack([link, aux])])
    )
    a.sort_indices()
    ref = sides.ref[targets]
    big = np.inf
    wide = LpData(
        a,
        np.concatenate([data.col_lower, np.zeros(k)]),
        np.concatenate([data.col_upper, np.full(k, PUSH_CAP)]),
        np.concatenate([data.row_lower, np.where(signs > 0, ref, -big)]),
        np.concatenate([data.row_upper, np.where(signs > 0, big, ref)]),
    )
    lp = Lp(wide)
    aux_cols = n + np.arange(k)
    lp.set_costs(aux_cols, -np.ones(k))
    active = np.ones(k, bool)
    try:
        for _ in range(PUSH_ROUNDS):
            lp.solve(deadline)
            x = lp.values()
            found = sides.learn(x[:n])
            still = np.where(signs > 0, sides.open_up[targets], sides.open_down[targets])
            if not found:
                if lp.objective() >= -ZERO_TOLERANCE:  # no side of them can move
                    hit = targets[active & still]
                    hit_up = hit[signs[active & still] > 0]
                    hit_down = hit[signs[active & still] < 0]
                    proved_up[hit_up] = proved_down[hit_down] = True
                break
            # the sides that moved leave the LP: z fixed at 0, row free
            gone = np.flatnonzero(active & ~still)
            active &= still
            lp.set_col_bounds(n + gone, np.zeros(gone.size), np.zeros(gone.size))
            lp.set_costs(n + gone, np.zeros(gone.size))
            lp.set_row_bounds(m + gone, np.full(gone.size, -big), np.full(gone.size, big))
            if not active.any():
                break
    except LpError:
        pass
    finally:
        lps[0] += lp.lps
    sides.open_up &= ~proved_up
    sides.open_down &= ~proved_down
    return proved_up, proved_down


def _one_by_one(lp: Lp, sides: Sides, deadline: float | None) -> None:
    """Decides every open side by its own LP on ``lp`` (the model with zero
    costs, already solved): the variable's maximum (up) or minimum (down),
    warm-started; each solution also decides the other sides it shows."""
    # Only the cost changes from one LP to the next: the last optimal basis
    # stays primal feasible, and the primal simplex goes on from it.
    lp.strategy = 4
    n = sides.ref.size
    for up in (True, False):
        is_open = sides.open_up if up else sides.open_down
        for j in range(n):
            if not is_open[j]:
                continue  # decided on the way by another LP's solution
            col = np.array([j])
            lp.set_costs(col, np.array([-1.0 if up else 1.0]))
            try:
                status = lp.solve(deadline, accept=("optimal", "unbounded"))
            except LpError as e:
                lp.set_costs(col, np.zeros(1))
                if e.statuses == ("time limit",):  # every later LP would stop at once
                    sides.fail(sides.open_up.copy(), sides.open_down.copy(), str(e))
                    return
                mask = np.zeros(n, bool)
                mask[j] = True
                none = np.zeros(n, bool)
                what = "the maximum" if up else "the minimum"
                sides.fail(
                    mask if up else none, none if up else mask, "%s of a variable: %s" % (what, e)
                )
                continue
            lp.set_costs(col, np.zeros(1))
            if status == "unbounded":
                (sides.yes_up if up else sides.yes_down)[j] = True
                is_open[j] = False
                sides.settle()
                continue
            sides.learn(lp.values())
            is_open[j] = False  # not shown beyond its reference: "no"


@dataclass
class Run:
    """The outcome of deciding the sides of one LP model."""

    sides: Sides
    infeasible: bool
    first: FloatArray | None
    lps: int
    seconds: float
    failed: str = ""  # the first LP itself failed


class Opening:
    """The first LP of a model (``first_lp``) and its interior point
    (``_interior_point``), solved side by side: the interior point needs no
    solution of the first LP, and HiGHS releases the GIL while it solves.
    The two instances are independent, so their results do not depend on
    the order in which they end."""

    def __init__(self, data: LpData, deadline: float | None) -> None:
        self.data = data
        self._point: list[FloatArray | None] = [None]
        self._deadline = deadline
        self._thread: threading.Thread | None = threading.Thread(
            target=self._solve_point, args=(deadline,), name="dornvex-interior", daemon=True
        )
        try:
            self._thread.start()
        except RuntimeError:  # no thread could be started (memory): solved when asked
            self._thread = None
        self.lp, self.verdict = first_lp(data, deadline)
        self.first_lps = self.lp.lps  # of the first LP alone (its retry included)

    def _solve_point(self, deadline: float | None) -> None:
        with contextlib.suppress(Exception):  # a hint only: nothing depends on it
            self._point[0] = _interior_point(self.data, deadline)

    def interior(self) -> FloatArray | None:
        """The interior point, once its solver has ended."""
        if self._thread is None:
            self._solve_point(self._deadline)
            self._thread = threading.current_thread()  # solved once
        elif self._thread is not threading.current_thread():
            self._thread.join()
        return self._point[0]


def decide_sides(
    data: LpData,
    make_sides: Callable[[FloatArray], Sides],
    deadline: float | None,
    opening: Opening | None = None,
) -> Run:
    """The first LP (feasibility and a first solution), then ``make_sides``
    of that solution decided by an interior point, LPs on many sides at
    once and LPs on one side each.  ``opening``: the first LP and interior
    point of ``data`` when already started (they are then not solved
    again)."""
    start = time.perf_counter()
    if opening is None:
        opening = Opening(data, deadline)
    lp, verdict = opening.lp, opening.verdict
    if verdict:
        opening.interior()  # no thread of it left running
        return Run(
            _empty_sides(data.n),
            verdict == "infeasible",
            None,
            lp.lps,
            time.perf_counter() - start,
            "" if verdict == "infeasible" else verdict,
        )
    first = lp.values()
    sides = make_sides(first)
    sides.learn(first)
    lps = [lp.lps]
    if sides.open_up.any() or sides.open_down.any():
        x = opening.interior()
        lps[0] += 1
        if x is not None:
            sides.learn(x)
    _push(data, sides, deadline, lps)
    before = lp.lps
    _one_by_one(lp, sides, deadline)
    lps[0] += lp.lps - before
    return Run(sides, False, first, lps[0], time.perf_counter() - start)


def first_lp(data: LpData, deadline: float | None) -> tuple[Lp, str]:
    """The model with zero costs, solved: (instance, "" for a model with a
    point, "infeasible" when the LP and its retry from scratch both find
    none, or why it failed)."""
    lp = Lp(data)
    try:
        lp.solve(deadline)
    except LpError as e:
        if e.statuses[-1] == "infeasible":
            return lp, "infeasible"
        return lp, "the first LP: %s" % e
    return lp, ""


def _empty_sides(n: int) -> Sides:
    none = np.zeros(n, bool)
    return Sides(np.zeros(n), np.ones(n), none.copy(), none.copy(), none.copy(), none.copy())


def deadline_from(time_limit: float | None) -> float | None:
    return None if time_limit is None else time.monotonic() + time_limit


def names_where(names: Sequence[str], mask: BoolArray) -> Names:
    """The names where ``mask`` is true."""
    return names_at(names, np.flatnonzero(mask))


def propagated_bounds(system: ConstraintSystem, propagated: Any) -> NDArray[np.float64] | None:
    if propagated is None:
        return None
    p = np.asarray(propagated, dtype=np.float64)
    if p.ndim != 2 or p.shape[0] != system.columns or p.shape[1] < 2:
        raise ValueError(
            "propagated bounds must have shape (%d, 2), got %s" % (system.columns, p.shape)
        )
    return p[:, :2]
