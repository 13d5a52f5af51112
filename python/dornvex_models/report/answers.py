"""The answers of a model in the modeller's words with how each is known, for table and page.

``answer_lines(summary)`` turns the summary's ``answers`` object, and the
answers that the structure of the matrix gives (dead-end metabolites, the
independent parts of the model, the degrees of freedom), into one
``AnswerLine`` per answer, titled in the model's vocabulary (reactions and
metabolites, or variables and constraints); the terminal table and the page
both show these, first, and the page's overview counts them per model
(``overview_counts``).  This module is where these words are defined.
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
from dornvex_models.report.sections import number, short_number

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
    #: the list as a table: its column headers and one row per member
    #: (the name first); empty: one column of the names
    headers: Sequence[str] = ()
    rows: Sequence[Sequence[str]] = ()

    @property
    def table(self) -> tuple[Sequence[str], Sequence[Sequence[str]]]:
        """(headers, rows) of the members' list."""
        if self.headers:
            return self.headers, self.rows
        return (self.key.replace("_", " "),), [(n,) for n in self.names]


def known_text(part: Summary, tolerance: float) -> str:
    """How an answer is known, in words."""
    how = part.get("known_by")
    if how == PROPAGATION:
        return "proved by propagation"
    if how == LP:
        return "by LP (zero within %s)" % short_number(tolerance)
    if how == ELIMINATION:
        return "by the elimination, checked in float64"
    if how == NOT_APPLICABLE:
        return "not applicable to this model"
    message = part.get("message") or "not every LP could decide"
    undecided = part.get("undecided") or ()
    more = " (%d undecided)" % len(undecided) if undecided else ""
    return "incomplete%s: %s" % (more, message)


#: the answers' titles, by key: (for a metabolic model, for any other)
TITLES: dict[str, tuple[str, str]] = {
    "blocked": ("Blocked reactions", "Variables fixed at zero"),
    "fixed": ("Fixed reactions (range of width zero)", "Fixed variables (range of width zero)"),
    "unbounded": ("Unbounded reactions", "Unbounded variables"),
    "dead_ends": (
        "Dead-end metabolites (in one reaction)",
        "Constraints on a single variable",
    ),
    "conservation_relations": ("Conservation relations", "Dependent equality constraints"),
    "parts": ("Independent parts of the model", "Independent parts of the model"),
    "degrees_of_freedom": (
        "Degrees of freedom (reactions free in the steady state)",
        "Degrees of freedom (variables free in the equalities)",
    ),
    "stoichiometrically_consistent": ("Stoichiometrically consistent", ""),
    "unconserved_metabolites": ("Unconserved metabolites", ""),
    "universally_blocked": ("Universally blocked reactions (exchanges and bounds opened)", ""),
    "flux_cycles": ("Reactions in flux cycles (exchanges closed)", ""),
}

#: how the answers read from the matrix's structure are known
STRUCTURE = "exact, from the matrix's nonzero pattern"
#: how the degrees of freedom are known
ELIMINATED = "by the elimination of the equalities (pivots above 2\u207b\u00b2\u00b2)"


def title(key: str, metabolic: bool) -> str:
    """The title of an answer in the model's terms ("" where it does not apply)."""
    words = TITLES[key]
    return words[0] if metabolic else words[1]


def _titles(summary: Summary) -> dict[str, str]:
    metabolic = summary.get("row_kind") == "metabolite"
    return {key: title(key, metabolic) for key in TITLES if title(key, metabolic)}


def answer_lines(summary: Summary) -> list[AnswerLine]:
    """The answers of a model, in the order a modeller reads them; empty when
    the summary holds none."""
    answers = summary.get("answers") or {}
    tolerance = float(answers.get("zero_tolerance") or 0.0)
    metabolic = summary.get("row_kind") == "metabolite"
    row = "metabolite" if metabolic else "constraint"
    column = "reaction" if metabolic else "variable"
    out = []
    for key, text in _titles(summary).items():
        if key in _STRUCTURAL:
            line = _STRUCTURAL[key](summary, key, text, row, column)
            if line is not None:
                out.append(line)
            continue
        if key == "stoichiometrically_consistent":
            if "unconserved_metabolites" not in answers:
                continue
            c = answers.get("stoichiometrically_consistent") or {}
            decided = c.get("value")
            value = "not decided" if decided is None else ("yes" if decided else "no")
            complete = c.get("known_by") in (PROPAGATION, LP)
            known = known_text(c, tolerance)
            out.append(AnswerLine(key, text, None, known, (), complete, value))
            continue
        part = answers.get(key)
        if part is None:
            continue
        known = known_text(part, tolerance)
        complete = part.get("known_by") in (PROPAGATION, LP, ELIMINATION)
        if key == "conservation_relations":
            names = [_relation_text(r) for r in part.get("relations") or ()]
            out.append(
                AnswerLine(
                    key,
                    text,
                    len(names),
                    known,
                    names,
                    complete,
                    "",
                    ("relation",),
                    [(n,) for n in names],
                )
            )
            continue
        names = list(part.get("names") or ())
        headers: tuple[str, ...] = (row if key == "unconserved_metabolites" else column,)
        rows: list[tuple[str, ...]] = [(n,) for n in names]
        if key == "fixed" and len(part.get("values") or ()) == len(names):
            headers = (column, "value")
            rows = [(n, number(v)) for n, v in zip(names, part["values"])]
        elif key == "unbounded":
            above, below = set(part.get("above") or ()), set(part.get("below") or ())
            headers = (column, "unbounded")
            rows = [(n, _directions(n in above, n in below)) for n in names]
        out.append(AnswerLine(key, text, len(names), known, names, complete, "", headers, rows))
    return out


def _directions(above: bool, below: bool) -> str:
    if above and below:
        return "above and below"
    return "above" if above else "below"


def _dead_ends(summary: Summary, key: str, text: str, row: str, column: str) -> AnswerLine | None:
    p = summary.get("constraint_properties")
    if p is None:
        return None
    entries = p.get("singleton_row_entries") or ()
    names = [e["name"] for e in entries]
    rows = [(e["name"], e["column"], number(e["coefficient"])) for e in entries]
    return AnswerLine(
        key, text, len(names), STRUCTURE, names, True, "", (row, column, "coefficient"), rows
    )


def _parts(summary: Summary, key: str, text: str, row: str, column: str) -> AnswerLine | None:
    """One row per part; the largest is the rest of the model, so its
    members are not listed."""
    g = summary.get("free_variable_groups")
    if g is None:
        return None
    groups = list(g.get("groups") or ())
    sizes = [len(x["columns"]) for x in groups]
    largest = sizes.index(max(sizes)) if sizes else -1
    rows = []
    for k, grp in enumerate(groups):
        if k == largest:
            members = "the whole model" if len(groups) == 1 else "the rest of the model"
        elif not grp["columns"]:
            members = "no %s: %s" % (column, ", ".join(grp["rows"]))
        else:
            members = ", ".join(grp["columns"])
        rows.append((str(k + 1), number(len(grp["rows"])), number(len(grp["columns"])), members))
    headers = ("part", row + "s", column + "s", "its %ss" % column)
    names = ["%s: %s" % (r[0], r[3]) for r in rows]
    without = sum(1 for n in sizes if n == 0)
    known = STRUCTURE
    if without:
        known += "; %s of them without %ss (%ss that no %s enters)" % (
            number(without),
            column,
            row,
            column,
        )
    return AnswerLine(key, text, len(groups), known, names, True, "", headers, rows)


def _freedom(summary: Summary, key: str, text: str, row: str, column: str) -> AnswerLine | None:
    e = summary.get("reduced_row_echelon_form")
    if e is None:
        return None
    names = list(e.get("free_variables") or ())
    return AnswerLine(
        key, text, len(names), ELIMINATED, names, True, "", (column,), [(n,) for n in names]
    )


_STRUCTURAL = {"dead_ends": _dead_ends, "parts": _parts, "degrees_of_freedom": _freedom}


def overview_counts(summary: Summary) -> dict[str, Any]:
    """The answers of a model as the overview counts them: ``{key: count}``
    (None where not computed) and ``KEY_complete`` (False: a lower bound,
    shown with ">="); ``consistent`` is "yes", "no", "not decided" or None."""
    out: dict[str, Any] = {}
    lines = {a.key: a for a in answer_lines(summary)}
    for key, line_key in (
        ("blocked", "blocked"),
        ("fixed", "fixed"),
        ("unbounded", "unbounded"),
        ("dead_ends", "dead_ends"),
        ("relations", "conservation_relations"),
    ):
        a = lines.get(line_key)
        out[key] = None if a is None else a.count
        out[key + "_complete"] = True if a is None else a.complete
    c = lines.get("stoichiometrically_consistent")
    out["consistent"] = None if c is None else c.value
    out["consistent_complete"] = True if c is None else c.complete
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
