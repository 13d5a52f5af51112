"""The answers by LP as results: a named set, how it is known, its time and its LPs."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass, field
from types import ModuleType
from typing import Any

import numpy as np
from numpy.typing import NDArray

from dornvex_models.errors import optional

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
#: iterations of the interior-point solver that finds a hint point: it
#: converges in far fewer on the public models, and a cone with its
#: exchanges open can make it crawl for thousands (a count, not a clock, so
#: that a rerun learns the same)
IPM_ITERATIONS = 200

#: how an answer is known
PROPAGATION, LP, INCOMPLETE, NOT_APPLICABLE = "propagation", "lp", "incomplete", "not applicable"
#: how the conservation relations are known: found by the elimination, checked in float64
ELIMINATION = "elimination"
#: reaction id prefixes of boundary reactions (after an "R_" prefix is removed)
BOUNDARY_PREFIXES = ("EX_", "DM_", "SK_")

Names = tuple[str, ...]
FloatArray = NDArray[np.float64]
BoolArray = NDArray[np.bool_]


def require_highspy() -> ModuleType:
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

    @property
    def infeasible(self) -> bool:
        return self.blocked_and_fixed.infeasible

    def unbounded_names(self, order: Sequence[str]) -> Names:
        """The variables unbounded above or below, in the model's order."""
        either = set(self.unbounded.above.names) | set(self.unbounded.below.names)
        return tuple(name for name in order if name in either)

    def summary(self, order: Sequence[str] = ()) -> dict[str, Any]:
        """The ``answers`` object of the report: one entry per answer, each
        with ``names``, ``count``, ``known_by`` and ``seconds`` (``order``:
        the model's column names, for the order of the unbounded ones)."""
        u = self.unbounded
        either = list(self.unbounded_names(order or u.above.names + u.below.names))
        unbounded: dict[str, Any] = {
            "names": either,
            "count": len(either),
            "known_by": _worst(u.above.known_by, u.below.known_by),
            "seconds": u.seconds,
            "above": list(u.above.names),
            "below": list(u.below.names),
            "undecided": sorted(set(u.above.undecided) | set(u.below.undecided)),
            "lps": u.lps,
            "message": u.message,
        }
        c = self.consistency
        relations = self.conservation.summary()
        relations["relations"] = [dict(r) for r in self.conservation.relations]
        return {
            "infeasible": self.infeasible,
            "zero_tolerance": ZERO_TOLERANCE,
            "blocked": self.blocked_and_fixed.blocked.summary(),
            "fixed": self.blocked_and_fixed.fixed.summary(),
            "unbounded": unbounded,
            "universally_blocked": self.universally_blocked.summary(),
            "flux_cycles": self.flux_cycles.summary(),
            "unconserved_metabolites": c.unconserved.summary(),
            "stoichiometrically_consistent": {
                "value": c.consistent,
                "known_by": c.unconserved.known_by,
                "seconds": c.unconserved.seconds,
                "message": c.unconserved.message,
            },
            "boundary_reactions": list(c.boundary),
            "conservation_relations": relations,
        }


#: how sure each way of knowing is, from the least
_ORDER = (INCOMPLETE, NOT_APPLICABLE, LP, PROPAGATION)


def _worst(a: str, b: str) -> str:
    """Of two ways of knowing, the one that says less."""
    return min(a, b, key=lambda k: _ORDER.index(k) if k in _ORDER else 0)
