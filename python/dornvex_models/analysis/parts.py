"""The one table of analysis parts: key, stage name, title, result attribute, how each runs.

``analyse()`` runs the parts in this order, the command's ``--skip`` and
``--only`` take their keys or stage names, and every output finds a part's
summary under its summary key.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Callable

from dornvex_models.system import ConstraintSystem

from .determinable import determinable_variables
from .echelon import reduced_row_echelon_form
from .groups import free_variable_groups
from .properties import constraint_properties
from .tightening import bound_tightening


@dataclass(frozen=True)
class Part:
    """One analysis: ``key`` (the command's short name), ``stage`` (the name
    ``analyse(stages=...)`` takes and progress shows), ``title``,
    ``attribute`` of ``Analysis``, ``summary_key`` of the summary dict and
    ``run(system, tolerance)``."""

    key: str
    stage: str
    title: str
    attribute: str
    summary_key: str
    run: Callable[[ConstraintSystem, float], Any]


PARTS = (
    Part(
        "determinable",
        "determinable variables",
        "Determinable variables",
        "determinable",
        "determinable_variables",
        lambda system, tolerance: determinable_variables(system, tolerance),
    ),
    Part(
        "properties",
        "constraint properties",
        "Constraint properties",
        "properties",
        "constraint_properties",
        lambda system, tolerance: constraint_properties(system),
    ),
    Part(
        "groups",
        "free-variable groups",
        "Free-variable groups",
        "groups",
        "free_variable_groups",
        lambda system, tolerance: free_variable_groups(system),
    ),
    Part(
        "echelon",
        "reduced row echelon form",
        "Reduced row echelon form",
        "echelon",
        "reduced_row_echelon_form",
        lambda system, tolerance: reduced_row_echelon_form(system),
    ),
    Part(
        "tightening",
        "bound tightening",
        "Bound tightening",
        "tightening",
        "bound_tightening",
        lambda system, tolerance: bound_tightening(system),
    ),
)

#: the stage names, in the order the parts run; ``analyse(stages=...)`` takes
#: a collection of these
STAGES = tuple(p.stage for p in PARTS)

BY_KEY = {p.key: p for p in PARTS}
BY_STAGE = {p.stage: p for p in PARTS}

#: the stage and summary key of the exact ranges by LP (``fva=True``)
FVA_STAGE = "fva"
#: the stage and summary key of the complete answers (by LP unless ``lp=False``)
ANSWERS_STAGE = "answers"


def part(name: str) -> Part:
    """The part with this key or stage name (``KeyError`` when none)."""
    return BY_KEY.get(name) or BY_STAGE[name]


def seconds_key(stage: str) -> str:
    """The key of a stage's time in the summary's ``seconds``."""
    return BY_STAGE[stage].summary_key if stage in BY_STAGE else stage
