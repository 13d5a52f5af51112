"""The answers of a model in the modeller's words with how each is known, for table and page.

``answer_lines(summary)`` turns the summary's ``answers`` object into one
``AnswerLine`` per answer, titled in the model's vocabulary (reactions and
metabolites, or variables and constraints); the terminal table and the page
both show these, first.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any

from dornvex_models.analysis.answers.results import (
    ELIMINATION,
    LP,
    NOT_APPLICABLE,
    PROPAGATION,
)

Summary = Mapping[str, Any]


@dataclass(frozen=True)
class AnswerLine:
    """One answer: its ``title``, ``count`` (None for a yes/no answer, whose
    ``value`` is "yes", "no" or "not decided"), ``known`` (how it is known,
    in words), ``names`` (every member) and whether it is ``complete``."""

    key: str
    title: str
    count: int | None
    known: str
    names: Sequence[str]
    complete: bool
    value: str = ""


def known_text(part: Summary, tolerance: float) -> str:
    """How an answer is known, in words."""
    how = part.get("known_by")
    if how == PROPAGATION:
        return "proved by propagation"
    if how == LP:
        return "by LP (zero within %g)" % tolerance
    if how == ELIMINATION:
        return "by the elimination, checked in float64"
    if how == NOT_APPLICABLE:
        return "not applicable to this model"
    message = part.get("message") or "not every LP could decide"
    undecided = part.get("undecided") or ()
    more = " (%d undecided)" % len(undecided) if undecided else ""
    return "incomplete%s: %s" % (more, message)


def _titles(summary: Summary) -> dict[str, str]:
    if summary.get("row_kind") == "metabolite":
        return {
            "blocked": "Blocked reactions",
            "fixed": "Fixed reactions (range of width zero)",
            "unbounded": "Unbounded reactions",
            "universally_blocked": "Universally blocked reactions (every bound opened)",
            "flux_cycles": "Reactions in flux cycles (exchanges closed)",
            "unconserved_metabolites": "Unconserved metabolites",
            "conservation_relations": "Conservation relations",
        }
    return {
        "blocked": "Variables fixed at zero",
        "fixed": "Fixed variables (range of width zero)",
        "unbounded": "Unbounded variables",
        "conservation_relations": "Dependent equality constraints",
    }


def answer_lines(summary: Summary) -> list[AnswerLine]:
    """The answers of a model, in the order a modeller reads them; empty when
    the summary holds none."""
    answers = summary.get("answers")
    if not answers:
        return []
    tolerance = float(answers.get("zero_tolerance") or 0.0)
    out = []
    for key, title in _titles(summary).items():
        part = answers.get(key)
        if part is None:
            continue
        known = known_text(part, tolerance)
        complete = part.get("known_by") in (PROPAGATION, LP, ELIMINATION)
        if key == "conservation_relations":
            names = [_relation_text(r) for r in part.get("relations") or ()]
            out.append(AnswerLine(key, title, len(names), known, names, complete))
            continue
        names = list(part.get("names") or ())
        out.append(AnswerLine(key, title, len(names), known, names, complete))
        if key == "unconserved_metabolites":
            c = answers.get("stoichiometrically_consistent") or {}
            decided = c.get("value")
            value = "not decided" if decided is None else ("yes" if decided else "no")
            line = AnswerLine(
                "stoichiometrically_consistent",
                "Stoichiometrically consistent",
                None,
                known_text(c, tolerance),
                (),
                c.get("known_by") in (PROPAGATION, LP),
                value,
            )
            out.insert(len(out) - 1, line)
    return out


def _relation_text(relation: Mapping[str, float]) -> str:
    """``a + 2 b - c = 0``: the rows of a relation with their coefficients."""
    terms = []
    for name, c in relation.items():
        size = abs(float(c))
        coefficient = "" if size == 1.0 else "%.6g " % size
        sign = "-" if c < 0 else "+"
        terms.append((sign, coefficient + str(name)))
    if not terms:
        return ""
    first_sign, first = terms[0]
    text = ("-" if first_sign == "-" else "") + first
    for sign, term in terms[1:]:
        text += " %s %s" % (sign, term)
    return text + " = 0"


def infeasible(summary: Summary) -> bool:
    """Whether the LP found the model infeasible under its own bounds."""
    return bool((summary.get("answers") or {}).get("infeasible"))
