"""The structural answers of a model by LP: complete, in a few LPs.

Bound propagation proves part of what a modeller asks of a model (the
variables it fixes, the reactions it blocks); the rest needs LPs.  This
module computes the complete answers with HiGHS (``highspy``) on the
model's own float64 data, in far fewer LPs than a full variability analysis
(two per variable):

- ``blocked_and_fixed``: the variables that can take no value but one
  (fixed) and those fixed at zero (blocked);
- ``unbounded_variables``: the variables whose range is infinite above or
  below under the model's own bounds;
- ``universally_blocked``: the reactions blocked with every bound opened
  except the signs of the irreversible ones;
- ``flux_cycles``: the reactions that carry flux with every boundary
  reaction closed;
- ``stoichiometric_consistency``: whether every metabolite can get a
  positive mass that every internal reaction conserves, and the
  metabolites that cannot;
- ``conservation_relations``: every dependent equality row as a combination
  of the other rows, with its coefficients, verified;
- ``structural_answers``: all of them.

How a set is decided
--------------------
Every question is one side of one variable: can ``x_j`` rise above a
reference value ``r_j``, can it fall below it?  (Fixed and blocked: the
value the variable takes in the first LP's solution, taken as 0 when it
counts as zero and as the bound when it lies at one; a variable fixed at 0
is blocked.  Unbounded: 0 in the model's recession cone.)  Where only
whether a variable moves at all matters (fixed, blocked, universally
blocked, cycles), one side shown "yes" settles both.  A side is answered

1. "yes" by any solution that shows the variable beyond the reference: the
   first LP's solution, an interior-point solution of the model (a point
   inside the feasible set, where every variable that can move sits away
   from its bounds), and every later LP's solution;
2. "no" for many sides at once when the side is a bound of the variable
   (``x_j >= r_j`` holds for every point, by the bounds or by propagation):
   one LP maximises ``sum z_j`` with ``s_j z_j <= x_j - r_j`` and
   ``0 <= z_j <= 1`` over the open sides (``s_j = max(1, |r_j|)``); its
   optimum is at least ``min(1, (max x_j - r_j) / s_j)`` for every side, so
   an optimum that counts as zero proves every one of them, and a solution
   that moves some removes those and the LP runs again;
3. "no" or "yes" for each side still open, by its own LP (the variable's
   maximum or minimum, warm-started from the previous basis).

Each LP instance is passed the model once; later LPs change costs and
bounds only.

The zero tolerance
------------------
``ZERO_TOLERANCE`` (1e-7) is the one threshold of every answer: a value
``x`` equals a reference ``r`` when ``|x - r| <= ZERO_TOLERANCE *
max(1, |r|)``, so zero means ``|x| <= 1e-7``.  It is measured on the public
models: the rounding of LP solutions shows as values up to 7.5e-9 in
variables that cannot move (iJR904, whose bounds of 999999 stand for
infinity, so that solutions carry fluxes of 1e6 and their rounding), while
the smallest flux a reaction can really carry is 7.6e-7 (salmonella),
1.5e-6 (iJO1366) and 6.4e-6 (iJR904); 1e-7 lies a factor of 13 above the
one and 7 below the other.  It is also cobrapy's default zero cutoff
(``cobra.Configuration().tolerance``), so blocked sets compare like with
like.  Every LP is solved with HiGHS's primal and dual feasibility
tolerances at ``LP_TOLERANCE`` (1e-9, two orders below; HiGHS's default is
1e-7).  An interior-point solution counts as evidence only when it
satisfies every bound and row within ``LP_TOLERANCE`` (relative to the
bound and to the row's terms).

Reruns give the same sets: HiGHS runs single-threaded with fixed options,
the sides are visited in the order of the variables, and the few
pseudo-random numbers (the box of a cone, below) are a fixed sequence.

Failures
--------
An LP that does not end optimal (or, where that answers the question,
unbounded) is solved again on a new instance, without presolve and with
feasibility tolerances of ``RETRY_TOLERANCE``; if that fails too, the sides
that LP was to decide stay undecided and only the answers that need them
are ``known_by == "incomplete"``, with the cause in ``message``.  The first
LP decides whether the model has a point at all: an infeasible model gives
``infeasible=True`` and no LP answers (those of propagation stay).

Cones
-----
Unboundedness, universally blocked reactions, flux cycles and mass
conservation are sign questions on a cone (a set closed under positive
scaling, holding 0).  The cone is cut by a box, each side at ``-CONE_BOX``
or at ``CONE_BOX`` times a value in (1, 2) taken from a fixed
low-discrepancy sequence.  In exact arithmetic no box changes a sign
answer; in floating point a variable that moves only as a small share of
another (a cofactor's share of biomass, 2e-6 in iJO1366) reaches only that
share of the box, so the box is as large as the largest bounds of the
public models (1e6), where their rounding stays below the tolerance.  The
asymmetry keeps the interior point off zero for a variable that can move
(a symmetric box would centre a reversible loop on 0).

Metabolic models
----------------
Items that concern reactions and metabolites apply to models read from
SBML or COBRA files (``system.format``); for other models their answers
have ``known_by == "not applicable"``.  A reaction is a boundary reaction
(exchange, demand, sink or biomass, left out of the internal network) when
its column has a single nonzero (one metabolite), when its id, after an
``R_`` prefix is removed, starts with ``EX_``, ``DM_`` or ``SK_``, when its
id contains "biomass" (any case), or when it is named in ``objective``.
"""

from __future__ import annotations

import time
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from types import ModuleType
from typing import Any, Callable

import numpy as np
import scipy.sparse as sp
from numpy.typing import NDArray

from .errors import optional
from .system import ConstraintSystem, bound_column

#: a value x equals the reference r when |x - r| <= ZERO_TOLERANCE * max(1, |r|)
#: (see the module's docstring for the choice)
ZERO_TOLERANCE = 1e-7
#: HiGHS's primal and dual feasibility tolerances for every LP
LP_TOLERANCE = 1e-9
#: the same for an LP solved again from scratch after a failure
RETRY_TOLERANCE = 1e-10
#: the cap of each auxiliary variable of an LP that moves many sides at once
PUSH_CAP = 1.0
#: the size of the box that cuts a cone (see the module's docstring)
CONE_BOX = 1e6
#: rounds of such LPs before the open sides are decided one by one
PUSH_ROUNDS = 20

#: how an answer is known
PROPAGATION, LP, INCOMPLETE, NOT_APPLICABLE = "propagation", "lp", "incomplete", "not applicable"
#: the model formats whose columns are reactions and whose rows are metabolites
METABOLIC_FORMATS = ("sbml", "cobra", "cobra-json", "cobra-mat")
#: reaction id prefixes of boundary reactions (after an "R_" prefix is removed)
BOUNDARY_PREFIXES = ("EX_", "DM_", "SK_")

Names = tuple[str, ...]
FloatArray = NDArray[np.float64]
BoolArray = NDArray[np.bool_]


def _highspy() -> ModuleType:
    return optional("highspy", "highspy", "the LP answers")


# --- answers -----------------------------------------------------------------------------


@dataclass(frozen=True, repr=False)
class NameAnswer:
    """A set of names and how it is known.

    ``known_by``: "propagation" (no LP was needed), "lp" (decided by LP
    within ``ZERO_TOLERANCE``), "incomplete" (``undecided`` lists the names
    no LP could decide, ``message`` says why; ``names`` holds the members
    found so far) or "not applicable" (``message``).  ``by_propagation``
    counts the members known from the bounds or from propagation without an
    LP; ``lps`` the LPs solved for this answer and ``seconds`` their wall
    clock time (an answer that shares its LPs with another reports the
    shared ones)."""

    names: Names
    known_by: str
    seconds: float = 0.0
    lps: int = 0
    message: str = ""
    undecided: Names = ()
    by_propagation: int = 0

    @property
    def count(self) -> int:
        return len(self.names)

    @property
    def complete(self) -> bool:
        return self.known_by in (PROPAGATION, LP)

    def __repr__(self) -> str:
        return "NameAnswer(count=%d, known_by=%r%s)" % (
            self.count,
            self.known_by,
            ", undecided=%d" % len(self.undecided) if self.undecided else "",
        )

    def summary(self) -> dict[str, Any]:
        return {
            "count": self.count,
            "known_by": self.known_by,
            "names": list(self.names),
            "undecided": list(self.undecided),
            "by_propagation": self.by_propagation,
            "lps": self.lps,
            "seconds": self.seconds,
            "message": self.message,
        }


@dataclass(frozen=True, repr=False)
class FixedAnswer(NameAnswer):
    """``NameAnswer`` of the fixed variables with ``values``: the value of
    each, in the order of ``names``."""

    values: tuple[float, ...] = ()

    def summary(self) -> dict[str, Any]:
        out = super().summary()
        out["values"] = list(self.values)
        return out


@dataclass(frozen=True, repr=False)
class BlockedAndFixed:
    """``blocked``: the variables whose every value counts as zero;
    ``fixed``: those whose range has width zero (the blocked ones
    included), with their values.  ``infeasible``: the model has no point;
    the answers are then propagation's alone (``message`` says so)."""

    blocked: NameAnswer
    fixed: FixedAnswer
    infeasible: bool
    seconds: float
    lps: int
    message: str = ""

    def __repr__(self) -> str:
        return "BlockedAndFixed(blocked=%d, fixed=%d, infeasible=%s, lps=%d)" % (
            self.blocked.count,
            self.fixed.count,
            self.infeasible,
            self.lps,
        )

    def summary(self) -> dict[str, Any]:
        return {
            "infeasible": self.infeasible,
            "blocked": self.blocked.summary(),
            "fixed": self.fixed.summary(),
            "lps": self.lps,
            "seconds": self.seconds,
            "message": self.message,
        }


@dataclass(frozen=True, repr=False)
class Unbounded:
    """``above``/``below``: the variables whose range is infinite above /
    below under the model's own bounds."""

    above: NameAnswer
    below: NameAnswer
    infeasible: bool
    seconds: float
    lps: int
    message: str = ""

    def __repr__(self) -> str:
        return "Unbounded(above=%d, below=%d, infeasible=%s, lps=%d)" % (
            self.above.count,
            self.below.count,
            self.infeasible,
            self.lps,
        )

    def summary(self) -> dict[str, Any]:
        return {
            "infeasible": self.infeasible,
            "above": self.above.summary(),
            "below": self.below.summary(),
            "lps": self.lps,
            "seconds": self.seconds,
            "message": self.message,
        }


@dataclass(frozen=True, repr=False)
class Consistency:
    """``consistent``: every metabolite can get a positive mass conserved by
    every internal reaction (None when not decided or not applicable);
    ``unconserved``: the metabolites that cannot; ``boundary``: the
    reactions left out (``boundary_reactions``)."""

    consistent: bool | None
    unconserved: NameAnswer
    boundary: Names

    def __repr__(self) -> str:
        return "Consistency(consistent=%s, unconserved=%d, known_by=%r)" % (
            self.consistent,
            self.unconserved.count,
            self.unconserved.known_by,
        )

    def summary(self) -> dict[str, Any]:
        return {
            "consistent": self.consistent,
            "unconserved": self.unconserved.summary(),
            "boundary_reactions": list(self.boundary),
        }


@dataclass(frozen=True, repr=False)
class ConservationRelations:
    """Each dependent equality row as a combination of the others.

    ``relations[k]`` maps row names to coefficients: 1 for the dependent
    row ``dependent_rows[k]`` and the coefficients of the rows it is a
    combination of, such that ``sum_r c_r * row_r`` is zero in every column
    within ``ZERO_TOLERANCE`` relative to the terms of that column
    (``residuals[k]`` is the largest such relative sum).  ``rhs[k]`` is the
    same combination of the right-hand sides (not zero: the rows
    contradict each other).  ``known_by``: "elimination" (no LP: the
    elimination finds them and float64 arithmetic checks them), or
    "incomplete" with ``message`` when some relation did not pass its check
    (those are left out and named in ``unverified``)."""

    relations: tuple[dict[str, float], ...]
    dependent_rows: Names
    residuals: tuple[float, ...]
    rhs: tuple[float, ...]
    rank: int
    known_by: str
    seconds: float
    message: str = ""
    unverified: Names = ()

    @property
    def count(self) -> int:
        return len(self.relations)

    def __repr__(self) -> str:
        return "ConservationRelations(count=%d, rank=%d, known_by=%r)" % (
            self.count,
            self.rank,
            self.known_by,
        )

    def summary(self) -> dict[str, Any]:
        return {
            "count": self.count,
            "rank": self.rank,
            "known_by": self.known_by,
            "relations": [dict(r) for r in self.relations],
            "dependent_rows": list(self.dependent_rows),
            "residuals": list(self.residuals),
            "rhs": list(self.rhs),
            "unverified": list(self.unverified),
            "seconds": self.seconds,
            "message": self.message,
        }


@dataclass(frozen=True, repr=False)
class StructuralAnswers:
    """Every answer of this module for one model."""

    blocked_and_fixed: BlockedAndFixed
    unbounded: Unbounded
    universally_blocked: NameAnswer
    flux_cycles: NameAnswer
    consistency: Consistency
    conservation: ConservationRelations
    seconds: dict[str, float] = field(default_factory=dict)

    def __repr__(self) -> str:
        return "StructuralAnswers(blocked=%d, fixed=%d, unbounded=%d)" % (
            self.blocked_and_fixed.blocked.count,
            self.blocked_and_fixed.fixed.count,
            len(set(self.unbounded.above.names) | set(self.unbounded.below.names)),
        )

    def summary(self) -> dict[str, Any]:
        return {
            "blocked_and_fixed": self.blocked_and_fixed.summary(),
            "unbounded": self.unbounded.summary(),
            "universally_blocked": self.universally_blocked.summary(),
            "flux_cycles": self.flux_cycles.summary(),
            "consistency": self.consistency.summary(),
            "conservation_relations": self.conservation.summary(),
            "seconds": dict(self.seconds),
        }


# --- the LP data and one HiGHS instance ------------------------------------------------


@dataclass
class _LpData:
    """``row_lower <= a @ x <= row_upper``, ``col_lower <= x <= col_upper``
    in float64, ``a`` column-wise with sorted indices."""

    a: sp.csc_matrix
    col_lower: FloatArray
    col_upper: FloatArray
    row_lower: FloatArray
    row_upper: FloatArray

    @property
    def n(self) -> int:
        return int(self.a.shape[1])

    def violation(self, x: FloatArray) -> float:
        """The largest violation of a bound or a row by ``x``, relative to
        max(1, |bound|) for a bound and to max(1, |bound|, sum_j |a_ij x_j|)
        for a row."""
        if not np.all(np.isfinite(x)):
            return np.inf
        worst = 0.0
        for value, lo, hi, size in (
            (x, self.col_lower, self.col_upper, np.ones(x.size)),
            (self.a @ x, self.row_lower, self.row_upper, abs(self.a) @ np.abs(x)),
        ):
            for gap, bound in ((lo - value, lo), (value - hi, hi)):
                finite = np.isfinite(bound)
                scale = np.fmax(np.fmax(1.0, size), np.abs(np.where(finite, bound, 0.0)))
                worst = max(worst, float(np.max(np.where(finite, gap, 0.0) / scale, initial=0.0)))
        return worst


def _clean(values: FloatArray, missing: float) -> FloatArray:
    return np.where(np.isnan(values), missing, values).astype(np.float64)


def _model_data(system: ConstraintSystem) -> _LpData:
    a = sp.csc_matrix(system.file_matrix(), dtype=np.float64, copy=True)
    a.sort_indices()
    bounds = system.file_bounds()
    return _LpData(
        a,
        _clean(bounds[:, 0], -np.inf),
        _clean(bounds[:, 1], np.inf),
        _clean(system.file_lower(), -np.inf),
        _clean(system.file_upper(), np.inf),
    )


def _box(n: int) -> FloatArray:
    """The upper sides of a cone's box: ``CONE_BOX`` times a fixed
    low-discrepancy sequence in (1, 2) (the fractional parts of multiples
    of the golden ratio)."""
    golden = (np.sqrt(5.0) - 1.0) / 2.0
    return CONE_BOX * (1.01 + np.mod((np.arange(n) + 1.0) * golden, 1.0) * 0.98)


def _cone(a: sp.csc_matrix, down: BoolArray, up: BoolArray) -> _LpData:
    """The cone ``{d: a d = 0, d_j <= 0 unless up[j], d_j >= 0 unless
    down[j]}`` cut by the box (rows: ``a d = 0``)."""
    n = int(a.shape[1])
    m = int(a.shape[0])
    return _LpData(
        a,
        np.where(down, -CONE_BOX, 0.0),
        np.where(up, _box(n), 0.0),
        np.zeros(m),
        np.zeros(m),
    )


class _LpError(Exception):
    """An LP that failed twice, or the time limit; ``statuses`` are the
    statuses of the two runs ("time limit" alone for the time limit)."""

    def __init__(self, *statuses: str) -> None:
        self.statuses = statuses
        if statuses == ("time limit",):
            text = "time limit reached"
        else:
            text = "an LP ended %s, and %s when solved again from scratch" % statuses
        super().__init__(text)


class _Lp:
    """One HiGHS instance holding an ``_LpData`` (with optional auxiliary
    columns and rows), its costs and bounds mirrored so that a failed LP
    can be solved again on a new instance."""

    def __init__(self, data: _LpData, solver: str = "simplex") -> None:
        self.highspy = _highspy()
        self.a = data.a
        self.cost = np.zeros(data.n)
        self.col_lower = data.col_lower.copy()
        self.col_upper = data.col_upper.copy()
        self.row_lower = data.row_lower.copy()
        self.row_upper = data.row_upper.copy()
        self.solver = solver
        self.strategy = 0  # HiGHS chooses
        self.lps = 0
        self.retries = 0
        self.h = self._instance(LP_TOLERANCE, presolve=True)

    def _instance(self, tolerance: float, presolve: bool) -> Any:
        highspy = self.highspy
        h = highspy.Highs()
        for name, value in (
            ("output_flag", False),
            ("threads", 1),
            ("random_seed", 0),
            ("primal_feasibility_tolerance", tolerance),
            ("dual_feasibility_tolerance", tolerance),
            ("presolve", "on" if presolve else "off"),
            ("solver", self.solver),
        ):
            h.setOptionValue(name, value)
        if self.solver == "ipm":
            h.setOptionValue("run_crossover", "off")
        m, n = self.a.shape
        inf = highspy.kHighsInf
        lp = highspy.HighsLp()
        lp.num_col_, lp.num_row_ = int(n), int(m)
        lp.col_cost_ = self.cost.copy()
        lp.col_lower_ = np.clip(self.col_lower, -inf, inf)
        lp.col_upper_ = np.clip(self.col_upper, -inf, inf)
        lp.row_lower_ = np.clip(self.row_lower, -inf, inf)
        lp.row_upper_ = np.clip(self.row_upper, -inf, inf)
        lp.a_matrix_.format_ = highspy.MatrixFormat.kColwise
        lp.a_matrix_.start_ = self.a.indptr.astype(np.int32)
        lp.a_matrix_.index_ = self.a.indices.astype(np.int32)
        lp.a_matrix_.value_ = self.a.data.astype(np.float64)
        lp.a_matrix_.num_col_, lp.a_matrix_.num_row_ = int(n), int(m)
        h.passModel(lp)
        return h

    # --- changes: costs and bounds only ---

    def set_costs(self, cols: NDArray[np.intp], values: FloatArray) -> None:
        if len(cols):
            self.cost[cols] = values
            self.h.changeColsCost(len(cols), cols.astype(np.int32), values.astype(np.float64))

    def set_col_bounds(self, cols: NDArray[np.intp], lo: FloatArray, hi: FloatArray) -> None:
        if len(cols):
            self.col_lower[cols], self.col_upper[cols] = lo, hi
            inf = self.highspy.kHighsInf
            self.h.changeColsBounds(
                len(cols), cols.astype(np.int32), np.clip(lo, -inf, inf), np.clip(hi, -inf, inf)
            )

    def set_row_bounds(self, rows: NDArray[np.intp], lo: FloatArray, hi: FloatArray) -> None:
        if len(rows):
            self.row_lower[rows], self.row_upper[rows] = lo, hi
            inf = self.highspy.kHighsInf
            self.h.changeRowsBounds(
                len(rows), rows.astype(np.int32), np.clip(lo, -inf, inf), np.clip(hi, -inf, inf)
            )

    # --- solving ---

    def _run(self, deadline: float | None) -> str:
        """One HiGHS run: "optimal", "unbounded", "infeasible", "time limit"
        or HiGHS's own word for another status."""
        h = self.h
        if deadline is not None:
            left = deadline - time.monotonic()
            if left <= 0:
                return "time limit"
            # HiGHS's clock runs on across the runs of one instance.
            h.setOptionValue("time_limit", float(h.getRunTime() + left))
        if self.strategy:
            h.setOptionValue("simplex_strategy", self.strategy)
        h.run()
        self.lps += 1
        status = h.getModelStatus()
        S = self.highspy.HighsModelStatus
        if status == S.kOptimal:
            return "optimal"
        if status == S.kInfeasible:
            return "infeasible"
        if status in (S.kUnbounded, S.kUnboundedOrInfeasible):
            return "unbounded"
        if status == S.kTimeLimit:
            return "time limit"
        return str(h.modelStatusToString(status))

    def solve(self, deadline: float | None, accept: tuple[str, ...] = ("optimal",)) -> str:
        """Solves the LP; a status outside ``accept`` is solved again on a
        new instance (no presolve, tighter tolerances), which then serves
        the later LPs.  Returns the accepted status, or raises ``_LpError``."""
        first = self._run(deadline)
        if first in accept:
            return first
        if first == "time limit":
            raise _LpError(first)
        self.retries += 1
        self.h = self._instance(RETRY_TOLERANCE, presolve=False)
        second = self._run(deadline)
        for name in ("primal_feasibility_tolerance", "dual_feasibility_tolerance"):
            self.h.setOptionValue(name, LP_TOLERANCE)
        if second in accept:
            return second
        if second == "time limit":
            raise _LpError(second)
        raise _LpError(first, second)

    def values(self) -> FloatArray:
        return np.asarray(self.h.getSolution().col_value, dtype=np.float64)

    def objective(self) -> float:
        return float(self.h.getInfo().objective_function_value)


# --- the sides of the variables ----------------------------------------------------------


def _scale(ref: FloatArray) -> FloatArray:
    """The scale of each variable's zero tolerance: max(1, |ref|)."""
    return np.fmax(1.0, np.abs(ref))


def _beyond(x: FloatArray, ref: FloatArray, scale: FloatArray) -> tuple[BoolArray, BoolArray]:
    """(x above ref, x below ref), each by more than ZERO_TOLERANCE * scale."""
    margin = ZERO_TOLERANCE * scale
    with np.errstate(invalid="ignore"):
        return x - ref > margin, ref - x > margin


@dataclass
class _Sides:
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
        up, down = _beyond(x[: self.ref.size], self.ref, self.scale)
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


def _interior_point(data: _LpData, deadline: float | None) -> FloatArray | None:
    """A point inside the feasible set (HiGHS's interior-point solver without
    presolve or crossover, zero objective), or None when it is not a point
    of the model within LP_TOLERANCE.  An infinite bound is replaced by a
    far finite one (1000 times the largest finite bound of the model, the
    upper ones scaled by the box sequence so that no two sides mirror each
    other): the point lies in a part of the model, and whatever it shows,
    the model allows."""
    finite = [v[np.isfinite(v)] for v in (data.col_lower, data.col_upper)]
    finite += [v[np.isfinite(v)] for v in (data.row_lower, data.row_upper)]
    far = 1e3 * max([1.0] + [float(np.max(np.abs(v))) for v in finite if v.size])
    box = _box(data.n) / CONE_BOX
    inner = _LpData(
        data.a,
        np.where(np.isfinite(data.col_lower), data.col_lower, -far),
        np.where(np.isfinite(data.col_upper), data.col_upper, far * box),
        data.row_lower,
        data.row_upper,
    )
    try:
        lp = _Lp(inner, solver="ipm")
        lp.h.setOptionValue("presolve", "off")
        lp._run(deadline)
        x = lp.values()
    except Exception:  # a hint only: nothing depends on it
        return None
    if x.size != data.n or data.violation(x) > LP_TOLERANCE:
        return None
    return x


def _push(
    data: _LpData, sides: _Sides, deadline: float | None, lps: list[int]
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
    wide = _LpData(
        a,
        np.concatenate([data.col_lower, np.zeros(k)]),
        np.concatenate([data.col_upper, np.full(k, PUSH_CAP)]),
        np.concatenate([data.row_lower, np.where(signs > 0, ref, -big)]),
        np.concatenate([data.row_upper, np.where(signs > 0, big, ref)]),
    )
    lp = _Lp(wide)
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
    except _LpError:
        pass
    finally:
        lps[0] += lp.lps
    sides.open_up &= ~proved_up
    sides.open_down &= ~proved_down
    return proved_up, proved_down


def _one_by_one(lp: _Lp, sides: _Sides, deadline: float | None) -> None:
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
            except _LpError as e:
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
class _Run:
    """The outcome of deciding the sides of one LP model."""

    sides: _Sides
    infeasible: bool
    first: FloatArray | None
    lps: int
    seconds: float
    failed: str = ""  # the first LP itself failed


def _decide(
    data: _LpData,
    make_sides: Callable[[FloatArray], _Sides],
    deadline: float | None,
) -> _Run:
    """The first LP (feasibility and a first solution), then ``make_sides``
    of that solution decided by an interior point, LPs on many sides at
    once and LPs on one side each."""
    start = time.perf_counter()
    lp, verdict = _first_lp(data, deadline)
    if verdict:
        return _Run(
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
        x = _interior_point(data, deadline)
        lps[0] += 1
        if x is not None:
            sides.learn(x)
    _push(data, sides, deadline, lps)
    before = lp.lps
    _one_by_one(lp, sides, deadline)
    lps[0] += lp.lps - before
    return _Run(sides, False, first, lps[0], time.perf_counter() - start)


def _first_lp(data: _LpData, deadline: float | None) -> tuple[_Lp, str]:
    """The model with zero costs, solved: (instance, "" for a model with a
    point, "infeasible" when the LP and its retry from scratch both find
    none, or why it failed)."""
    lp = _Lp(data)
    try:
        lp.solve(deadline)
    except _LpError as e:
        if e.statuses[-1] == "infeasible":
            return lp, "infeasible"
        return lp, "the first LP: %s" % e
    return lp, ""


def _empty_sides(n: int) -> _Sides:
    none = np.zeros(n, bool)
    return _Sides(np.zeros(n), np.ones(n), none.copy(), none.copy(), none.copy(), none.copy())


def _deadline(time_limit: float | None) -> float | None:
    return None if time_limit is None else time.monotonic() + time_limit


def _names(names: Sequence[str], mask: BoolArray) -> Names:
    return tuple(names[int(k)] for k in np.flatnonzero(mask))


def _propagated(system: ConstraintSystem, propagated: Any) -> NDArray[np.float64] | None:
    if propagated is None:
        return None
    p = np.asarray(propagated, dtype=np.float64)
    if p.ndim != 2 or p.shape[0] != system.columns or p.shape[1] < 2:
        raise ValueError(
            "propagated bounds must have shape (%d, 2), got %s" % (system.columns, p.shape)
        )
    return p[:, :2]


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
    _highspy()
    start = time.perf_counter()
    deadline = _deadline(time_limit)
    data = _model_data(system)
    lo, hi = data.col_lower, data.col_upper
    p = _propagated(system, propagated)
    names = system.column_names
    by_bounds = lo == hi
    seeded = by_bounds.copy()
    seed_value = np.where(by_bounds, lo, 0.0)
    if p is not None:
        by_prop = (p[:, 0] == p[:, 1]) & ~by_bounds
        seeded |= by_prop
        seed_value = np.where(by_prop, p[:, 0], seed_value)
    zero_seed = seeded & (seed_value == 0.0)

    def make_sides(x: FloatArray) -> _Sides:
        # The reference is the first solution's value, taken as 0 when it
        # counts as zero and as the bound when it lies at one.
        scale = _scale(x)
        at_lo = np.isfinite(lo) & ~_differs(x, lo, scale)
        at_hi = np.isfinite(hi) & ~_differs(x, hi, scale)
        ref = np.where(at_lo, lo, np.where(at_hi, hi, x))
        ref = np.where(np.abs(ref) <= ZERO_TOLERANCE * scale, 0.0, ref)
        scale = _scale(ref)
        up_room, _ = _beyond(hi, ref, scale)
        _, down_room = _beyond(lo, ref, scale)
        open_up = ~seeded & up_room
        open_down = ~seeded & down_room
        definite_up = lo >= ref
        definite_down = hi <= ref
        if p is not None:  # sides of zero that propagation closed
            zero = ref == 0.0
            open_up &= ~(zero & (p[:, 1] <= 0))
            open_down &= ~(zero & (p[:, 0] >= 0))
            definite_up |= zero & (p[:, 0] >= 0)
            definite_down |= zero & (p[:, 1] <= 0)
        return _Sides(ref, scale, open_up, open_down, definite_up, definite_down, either=True)

    run = _decide(data, make_sides, deadline)
    seconds = time.perf_counter() - start
    if run.infeasible or run.failed:
        # No LP answers: propagation's sets, and for a failed first LP every
        # other variable undecided.
        if run.infeasible:
            message = "the model is infeasible: no LP answers; propagation's sets are shown"
        else:
            message = "%s; propagation's sets are shown" % run.failed
        known = PROPAGATION if run.infeasible else INCOMPLETE
        none = np.zeros(data.n, bool)
        blocked = NameAnswer(
            _names(names, zero_seed),
            known,
            seconds,
            run.lps,
            message,
            _names(names, none if run.infeasible else ~zero_seed),
            int(np.count_nonzero(zero_seed)),
        )
        fixed = FixedAnswer(
            _names(names, seeded),
            known,
            seconds,
            run.lps,
            message,
            _names(names, none if run.infeasible else ~seeded),
            int(np.count_nonzero(seeded)),
            values=tuple(float(v) for v in seed_value[seeded]),
        )
        return BlockedAndFixed(blocked, fixed, run.infeasible, seconds, run.lps, message)
    sides = run.sides
    message = "; ".join(sides.messages)
    if run.first is not None:  # a check of the seeds against the first LP's solution
        off = seeded & _differs(run.first, seed_value, _scale(seed_value))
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
    value = np.where(seeded, seed_value, sides.ref)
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
        _names(names, blocked_mask),
        how(undecided_blocked),
        seconds,
        run.lps,
        message if undecided_blocked.any() else "",
        _names(names, undecided_blocked),
        int(np.count_nonzero(blocked_mask & seeded)),
    )
    fixed = FixedAnswer(
        _names(names, fixed_mask),
        how(undecided),
        seconds,
        run.lps,
        message if undecided.any() else "",
        _names(names, undecided),
        int(np.count_nonzero(seeded)),
        values=tuple(float(v) for v in value[fixed_mask]),
    )
    return BlockedAndFixed(blocked, fixed, False, seconds, run.lps, message)


def _differs(x: FloatArray, ref: FloatArray, scale: FloatArray) -> BoolArray:
    up, down = _beyond(x, ref, scale)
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
    _highspy()
    start = time.perf_counter()
    deadline = _deadline(time_limit)
    data = _model_data(system)
    n = data.n
    names = system.column_names
    p = _propagated(system, propagated)
    free_up = ~np.isfinite(data.col_upper)
    free_down = ~np.isfinite(data.col_lower)
    if p is not None:
        free_up &= ~np.isfinite(p[:, 1])
        free_down &= ~np.isfinite(p[:, 0])
    # a point of the model first: the cone answers hold only for a model with one
    feasible, verdict = _first_lp(data, deadline)
    if verdict:
        lps = feasible.lps
        infeasible = verdict == "infeasible"
        seconds = time.perf_counter() - start
        message = "the model is infeasible" if infeasible else verdict
        known = PROPAGATION if infeasible else INCOMPLETE
        und_up = () if infeasible else _names(names, free_up)
        und_down = () if infeasible else _names(names, free_down)
        return Unbounded(
            NameAnswer((), known, seconds, lps, message, und_up),
            NameAnswer((), known, seconds, lps, message, und_down),
            infeasible,
            seconds,
            lps,
            message,
        )
    lps = feasible.lps
    a = data.a
    row_lower = np.where(np.isfinite(data.row_lower), 0.0, -np.inf)
    row_upper = np.where(np.isfinite(data.row_upper), 0.0, np.inf)
    box = _box(n)
    cone = _LpData(
        a,
        np.where(free_down, -CONE_BOX, 0.0),
        np.where(free_up, box, 0.0),
        row_lower,
        row_upper,
    )

    def make_sides(x: FloatArray) -> _Sides:
        ref = np.zeros(n)
        scale = _scale(ref)
        return _Sides(ref, scale, free_up.copy(), free_down.copy(), ~free_down, ~free_up)

    run = _decide(cone, make_sides, deadline)
    lps += run.lps
    seconds = time.perf_counter() - start
    sides = run.sides
    if run.failed:
        message = run.failed
        return Unbounded(
            NameAnswer((), INCOMPLETE, seconds, lps, message, _names(names, free_up)),
            NameAnswer((), INCOMPLETE, seconds, lps, message, _names(names, free_down)),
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
                _names(names, yes),
                known,
                seconds,
                lps,
                message if und.any() else "",
                _names(names, und),
            )
        )
    return Unbounded(out[0], out[1], False, seconds, lps, message)


# --- boundary reactions ------------------------------------------------------------------


def boundary_reactions(system: ConstraintSystem, objective: Iterable[str] = ()) -> BoolArray:
    """The exchange, demand, sink and biomass reactions of a metabolic model
    (a mask over the columns): a column with a single nonzero (one
    metabolite), an id that starts with EX_, DM_ or SK_ after an R_ prefix
    is removed, an id that contains "biomass" (any case), or a reaction
    named in ``objective``."""
    a = sp.csc_matrix(system.file_matrix())
    a.eliminate_zeros()
    single = np.diff(a.indptr) == 1
    named = set(objective)
    out = np.zeros(system.columns, bool)
    for j, name in enumerate(system.column_names):
        bare = name[2:] if name.startswith("R_") else name
        out[j] = bool(
            single[j]
            or bare.startswith(BOUNDARY_PREFIXES)
            or "biomass" in name.lower()
            or name in named
            or bare in named
        )
    return out


def _metabolic(system: ConstraintSystem) -> bool:
    return system.format in METABOLIC_FORMATS


def _not_metabolic(what: str) -> str:
    return "%s concerns reactions and metabolites: it applies to metabolic models only" % what


def _sign_cone(system: ConstraintSystem, closed: BoolArray) -> _LpData:
    """The model's columns with their bounds opened to their signs (a lower
    bound below 0 to -inf, an upper bound above 0 to +inf, a positive lower
    bound or a negative upper bound to 0), ``closed`` columns at 0 and every
    row at 0 (a metabolic model's rows are 0 = 0), cut by the box."""
    data = _model_data(system)
    down = (data.col_lower < 0) & ~closed
    up = (data.col_upper > 0) & ~closed
    return _cone(data.a, down, up)


def _propagate(data: _LpData) -> NDArray[np.float32] | None:
    """The bounds that the package's bound propagation (``ineq_red``, on the
    float32 rounding) proves for ``data``, or None when it cannot run."""
    try:
        from . import _native  # type: ignore[attr-defined]  # compiled, without stubs
    except ImportError:
        return None
    bounds = np.ascontiguousarray(np.c_[data.col_lower, data.col_upper], dtype=np.float32)
    matrix = sp.csr_matrix(data.a, dtype=np.float32)
    matrix.sort_indices()
    after, _ = _native.ineq_red(
        bounds, matrix, bound_column(data.row_lower), bound_column(data.row_upper)
    )
    return np.asarray(after, dtype=np.float32)[:, :2]


def _cone_blocked(
    system: ConstraintSystem, closed: BoolArray, deadline: float | None
) -> tuple[BoolArray, BoolArray, BoolArray, _Run]:
    """(can move, undecided, blocked by propagation, run) of every column of
    the sign cone.  Propagation on the cone closes the sides it proves (a
    variable it keeps on one side of zero needs no LP for the other)."""
    cone = _sign_cone(system, closed)
    up = cone.col_upper > 0
    down = cone.col_lower < 0
    definite_up, definite_down = ~down, ~up
    p = _propagate(cone)
    if p is not None:
        up &= ~(p[:, 1] <= 0)
        down &= ~(p[:, 0] >= 0)
        definite_up |= p[:, 0] >= 0
        definite_down |= p[:, 1] <= 0
    by_propagation = (cone.col_upper > 0) | (cone.col_lower < 0)
    by_propagation &= ~up & ~down

    def make_sides(x: FloatArray) -> _Sides:
        ref = np.zeros(cone.n)
        return _Sides(
            ref, _scale(ref), up.copy(), down.copy(), definite_up, definite_down, either=True
        )

    run = _decide(cone, make_sides, deadline)
    moves, undecided = run.sides.moves, run.sides.undecided & ~run.sides.moves
    return moves, undecided, by_propagation, run


def _cone_answer(
    system: ConstraintSystem,
    closed: BoolArray,
    deadline: float | None,
    want_moving: bool,
    start: float,
) -> NameAnswer:
    moves, undecided, by_propagation, run = _cone_blocked(system, closed, deadline)
    seconds = time.perf_counter() - start
    names = system.column_names
    if run.failed:
        return NameAnswer((), INCOMPLETE, seconds, run.lps, run.failed, tuple(names))
    members = moves if want_moving else ~moves & ~undecided
    message = "; ".join(run.sides.messages) if undecided.any() else ""
    return NameAnswer(
        _names(names, members),
        INCOMPLETE if undecided.any() else LP,
        seconds,
        run.lps,
        message,
        _names(names, undecided),
        0 if want_moving else int(np.count_nonzero(members & by_propagation)),
    )


# --- 3. universally blocked reactions ------------------------------------------------------


def universally_blocked(system: ConstraintSystem, time_limit: float | None = None) -> NameAnswer:
    """The reactions blocked whatever their bounds, short of reversing an
    irreversible one: every lower bound below 0 opened to -inf, every upper
    bound above 0 to +inf, positive lower and negative upper bounds relaxed
    to 0 (a reaction with lower bound 0 keeps its direction)."""
    start = time.perf_counter()
    if not _metabolic(system):
        return NameAnswer((), NOT_APPLICABLE, message=_not_metabolic("universal blocking"))
    _highspy()
    closed = np.zeros(system.columns, bool)
    return _cone_answer(system, closed, _deadline(time_limit), False, start)


# --- 5. flux cycles ------------------------------------------------------------------------


def flux_cycles(
    system: ConstraintSystem,
    time_limit: float | None = None,
    objective: Iterable[str] = (),
) -> NameAnswer:
    """The reactions that carry flux with every boundary reaction
    (``boundary_reactions``) closed and every other reaction's bounds opened
    to its directions (lower < 0 to -inf, upper > 0 to +inf, a forced
    positive lower bound such as a maintenance flux relaxed to 0): the
    reactions of flux cycles, which run without any exchange."""
    start = time.perf_counter()
    if not _metabolic(system):
        return NameAnswer((), NOT_APPLICABLE, message=_not_metabolic("flux cycles"))
    _highspy()
    closed = boundary_reactions(system, objective)
    return _cone_answer(system, closed, _deadline(time_limit), True, start)


# --- 4. stoichiometric consistency ---------------------------------------------------------


def stoichiometric_consistency(
    system: ConstraintSystem,
    time_limit: float | None = None,
    objective: Iterable[str] = (),
) -> Consistency:
    """Whether a mass vector ``m >= 1`` (after scaling) with ``S_int^T m = 0``
    exists over the internal reactions (boundary reactions left out, see
    ``boundary_reactions``), and the metabolites that cannot have a positive
    mass (unconserved).  The masses form a cone (``m >= 0``): every
    metabolite that can be positive in some solution is positive in their
    sum, so the model is consistent when none is unconserved."""
    start = time.perf_counter()
    if not _metabolic(system):
        return Consistency(
            None, NameAnswer((), NOT_APPLICABLE, message=_not_metabolic("mass conservation")), ()
        )
    _highspy()
    boundary = boundary_reactions(system, objective)
    s = sp.csc_matrix(system.file_matrix())
    internal = np.flatnonzero(~boundary)
    st = sp.csc_matrix(s[:, internal].T)
    st.sort_indices()
    m = system.rows
    up = np.ones(m, bool)
    cone = _cone(st, np.zeros(m, bool), up)

    def make_sides(x: FloatArray) -> _Sides:
        none = np.zeros(m, bool)
        ref = np.zeros(m)
        return _Sides(ref, _scale(ref), up.copy(), none.copy(), np.ones(m, bool), none.copy())

    run = _decide(cone, make_sides, _deadline(time_limit))
    seconds = time.perf_counter() - start
    names = system.row_names
    bnames = _names(system.column_names, boundary)
    if run.failed:
        return Consistency(
            None, NameAnswer((), INCOMPLETE, seconds, run.lps, run.failed, tuple(names)), bnames
        )
    sides = run.sides
    undecided = sides.failed_up
    unconserved = ~sides.yes_up & ~undecided
    consistent: bool | None = None if undecided.any() else not unconserved.any()
    if unconserved.any():
        consistent = False
    answer = NameAnswer(
        _names(names, unconserved),
        INCOMPLETE if undecided.any() else LP,
        seconds,
        run.lps,
        "; ".join(sides.messages) if undecided.any() else "",
        _names(names, undecided),
    )
    return Consistency(consistent, answer, bnames)


# --- 6. conservation relations -------------------------------------------------------------


def conservation_relations(system: ConstraintSystem) -> ConservationRelations:
    """Every dependent equality row as a combination of the independent
    ones, with coefficients.

    The elimination (``dornvex_models._native.reduced_row_echelon_form``, on
    the equality rows) gives the rank, the rows that are independent
    (``B``) and their pivot columns (``P``); for a dependent row ``d`` the
    coefficients solve ``S[B, P]^T c = S[d, P]^T`` by a sparse LU
    factorisation of the pivot block in float64, refined once.  Each
    relation is then checked on every column: ``|S_d - c^T S_B|`` at most
    ``ZERO_TOLERANCE * max(1, |S_d| + |c|^T |S_B|)``; coefficients that
    count as zero (``|c| <= ZERO_TOLERANCE * max|c|``) are left out."""
    from scipy.sparse.linalg import splu

    start = time.perf_counter()
    rows = _equality_rows(system)
    names = system.row_names
    s64 = sp.csr_matrix(system.file_matrix())
    s = sp.csr_matrix(s64[rows])
    s.sort_indices()
    rhs = system.file_lower()[rows]
    if rows.size == 0:
        return ConservationRelations((), (), (), (), 0, "elimination", 0.0)
    rank, order, pivots = _elimination(system)
    independent = order[:rank]
    dependent = order[rank:]
    relations: list[dict[str, float]] = []
    dep_names: list[str] = []
    residuals: list[float] = []
    sums: list[float] = []
    unverified: list[str] = []
    if dependent.size:
        block = sp.csc_matrix(s[independent][:, pivots].T)
        try:
            lu = splu(block)
        except RuntimeError as e:  # the pivot block is singular in float64
            names_d = tuple(names[rows[d]] for d in dependent)
            return ConservationRelations(
                (),
                (),
                (),
                (),
                rank,
                INCOMPLETE,
                time.perf_counter() - start,
                "the pivot block cannot be factorised: %s" % e,
                names_d,
            )
        sb = sp.csr_matrix(s[independent])
        sd = sp.csr_matrix(s[dependent])
        target = sd[:, pivots].toarray().T  # rank x dependent
        c = lu.solve(target)
        # one step of refinement on the pivot columns
        c += lu.solve(target - block @ c)
        abs_sb = abs(sb)
        for k, d in enumerate(dependent):
            ck = c[:, k]
            big = float(np.max(np.abs(ck), initial=0.0))
            ck = np.where(np.abs(ck) <= ZERO_TOLERANCE * max(big, 1.0), 0.0, ck)
            row = sd[k].toarray().ravel()
            combo = row - sb.T @ ck
            scale = np.abs(row) + abs_sb.T @ np.abs(ck)
            rel = float(np.max(np.abs(combo) / np.fmax(1.0, scale), initial=0.0))
            name = names[rows[d]]
            if not rel <= ZERO_TOLERANCE:
                unverified.append(name)
                continue
            relation = {name: 1.0}
            for i in np.flatnonzero(ck):
                relation[names[rows[independent[i]]]] = float(-ck[i])
            relations.append(relation)
            dep_names.append(name)
            residuals.append(rel)
            sums.append(float(rhs[d] - rhs[independent] @ ck))
    message = ""
    if unverified:
        message = "%d relations did not pass the check within %g" % (
            len(unverified),
            ZERO_TOLERANCE,
        )
    return ConservationRelations(
        tuple(relations),
        tuple(dep_names),
        tuple(residuals),
        tuple(sums),
        rank,
        INCOMPLETE if unverified else "elimination",
        time.perf_counter() - start,
        message,
        tuple(unverified),
    )


def _equality_rows(system: ConstraintSystem) -> NDArray[np.intp]:
    """The rows whose own float64 bounds are equal and finite."""
    lo, hi = system.file_lower(), system.file_upper()
    return np.flatnonzero((lo == hi) & np.isfinite(lo))


def _elimination(
    system: ConstraintSystem,
) -> tuple[int, NDArray[np.intp], NDArray[np.intp]]:
    """(rank, row order, pivot columns) of the equality rows by the
    package's elimination: the order is over the equality rows (positions in
    ``system.equality_rows()``), its first ``rank`` rows independent; the
    pivot column of a pivot row is its leading entry."""
    from . import _native  # type: ignore[attr-defined]  # compiled, without stubs
    from ._cstdout import c_stdout_redirected

    rows = _equality_rows(system)
    a = sp.csr_matrix(system.file_matrix()[rows])
    rhs = system.file_lower()[rows].reshape(-1, 1)
    # the coefficients and twice the right-hand side, which the elimination
    # carries along without pivoting in them
    matrix = sp.csr_matrix(sp.hstack([a, sp.csr_matrix(np.hstack([rhs, rhs]))]))
    matrix.sort_indices()
    # The elimination writes progress marks to the C-level standard output.
    with c_stdout_redirected():
        reduced, order = _native.reduced_row_echelon_form(matrix)
    reduced = sp.csr_matrix(reduced)
    n = system.columns
    pivots = []
    for r in range(reduced.shape[0]):
        lo, hi = reduced.indptr[r], reduced.indptr[r + 1]
        idx, val = reduced.indices[lo:hi], reduced.data[lo:hi]
        inside = idx < n
        if not inside.any():
            break
        lead = int(np.argmin(np.where(inside, idx, n)))
        if val[lead] != 1.0:  # a pivot row leads with 1
            break
        pivots.append(int(idx[lead]))
    return len(pivots), np.asarray(order, dtype=np.intp), np.asarray(pivots, dtype=np.intp)


# --- all of them ---------------------------------------------------------------------------


def structural_answers(
    system: ConstraintSystem,
    propagated: Any = None,
    time_limit: float | None = None,
    objective: Iterable[str] = (),
) -> StructuralAnswers:
    """Every answer of this module (``time_limit`` applies to each)."""
    objective = tuple(objective)
    seconds: dict[str, float] = {}

    def timed(name: str, f: Callable[[], Any]) -> Any:
        t = time.perf_counter()
        out = f()
        seconds[name] = time.perf_counter() - t
        return out

    return StructuralAnswers(
        blocked_and_fixed=timed(
            "blocked_and_fixed", lambda: blocked_and_fixed(system, propagated, time_limit)
        ),
        unbounded=timed("unbounded", lambda: unbounded_variables(system, propagated, time_limit)),
        universally_blocked=timed(
            "universally_blocked", lambda: universally_blocked(system, time_limit)
        ),
        flux_cycles=timed("flux_cycles", lambda: flux_cycles(system, time_limit, objective)),
        consistency=timed(
            "consistency", lambda: stoichiometric_consistency(system, time_limit, objective)
        ),
        conservation=timed("conservation", lambda: conservation_relations(system)),
        seconds=seconds,
    )


__all__ = [
    "BOUNDARY_PREFIXES",
    "LP_TOLERANCE",
    "RETRY_TOLERANCE",
    "ZERO_TOLERANCE",
    "BlockedAndFixed",
    "ConservationRelations",
    "Consistency",
    "FixedAnswer",
    "NameAnswer",
    "StructuralAnswers",
    "Unbounded",
    "blocked_and_fixed",
    "boundary_reactions",
    "conservation_relations",
    "flux_cycles",
    "stoichiometric_consistency",
    "structural_answers",
    "unbounded_variables",
    "universally_blocked",
]
