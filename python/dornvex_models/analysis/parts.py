"""The one table of analysis parts: key, stage name, titles, result attribute, how each runs.

``analyse()`` runs the parts in this order; ``analyse(stages=...)`` and the
command's ``--skip`` and ``--only`` take the same names (``stage_name``: a
part's key such as ``tightening``, or its stage name, ``bound tightening``
or ``bound-tightening``), and every output finds a part's summary under its
summary key.  ``Part.title(metabolic)`` is the part's title in the model's
terms, as the page, the table and the docs' guide word it.
"""

from __future__ import annotations

import re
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
    ``attribute`` of ``Analysis``, ``summary_key`` of the summary dict,
    ``run(system, tolerance)`` and ``metabolic_title``, its title for a
    metabolic model (``title`` for any other)."""

    key: str
    stage: str
    title: str
    attribute: str
    summary_key: str
    run: Callable[[ConstraintSystem, float], Any]
    metabolic_title: str = ""

    def title_for(self, metabolic: bool) -> str:
        """The title in the model's terms."""
        return (self.metabolic_title or self.title) if metabolic else self.title


PARTS = (
    Part(
        "determinable",
        "determinable variables",
        "Variables a single constraint fixes",
        "determinable",
        "determinable_variables",
        lambda system, tolerance: determinable_variables(system, tolerance),
        "Reactions a single metabolite fixes",
    ),
    Part(
        "properties",
        "constraint properties",
        "The structure of every constraint",
        "properties",
        "constraint_properties",
        lambda system, tolerance: constraint_properties(system),
        "The structure of every metabolite",
    ),
    Part(
        "groups",
        "free-variable groups",
        "Independent parts of the model",
        "groups",
        "free_variable_groups",
        lambda system, tolerance: free_variable_groups(system),
    ),
    Part(
        "echelon",
        "reduced row echelon form",
        "Rank, dependent constraints and degrees of freedom",
        "echelon",
        "reduced_row_echelon_form",
        lambda system, tolerance: reduced_row_echelon_form(system),
        "Rank, conservation relations and degrees of freedom",
    ),
    Part(
        "tightening",
        "bound tightening",
        "Bounds the constraints imply",
        "tightening",
        "bound_tightening",
        lambda system, tolerance: bound_tightening(system),
        "Flux bounds the steady state implies",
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


#: the title of the exact ranges by LP
FVA_TITLE = "Exact ranges by LP"


def part(name: str) -> Part:
    """The part with this key or stage name (``KeyError`` when none)."""
    return BY_KEY.get(name) or BY_STAGE[name]


def _plain(text: object) -> str:
    return re.sub(r"[\s_-]+", " ", str(text).strip().lower())


def stage_name(text: str) -> str:
    """The stage name of ``text``: a part's key (``tightening``) or its
    stage name, in any case, with spaces, ``-`` or ``_`` between the words
    (``bound tightening``, ``Bound-Tightening``); ``ValueError`` naming the
    stages when it is none of them."""
    key = _plain(text)
    for p in PARTS:
        if key in (_plain(p.key), _plain(p.stage)):
            return p.stage
    raise ValueError(
        "unknown stage %r; the stages are %s (or their full names: %s)"
        % (text, ", ".join(BY_KEY), ", ".join(STAGES))
    )


def seconds_key(stage: str) -> str:
    """The key of a stage's time in the summary's ``seconds``."""
    return BY_STAGE[stage].summary_key if stage in BY_STAGE else stage
