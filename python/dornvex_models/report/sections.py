"""What the details of a model's section show: the facts of each analysis and its named lists.

The answers come first on the page (``answers.answer_lines``); what is here
is how they were found: each analysis's tolerances, passes, nonzeros, ranks
and margins, under the part's title in the model's terms
(``Part.title_for``), and the lists that are not answers themselves
(variables a single constraint fixes, the bounds of every variable, ...).
``number`` is how the page and the terminal write a number.
"""

from __future__ import annotations

import math
import numbers
import re
from collections.abc import Iterable, Mapping, Sequence
from typing import Any, Callable

from dornvex_models.analysis.parts import FVA_TITLE, PARTS

#: a summary, or a part of one (plain JSON values)
Summary = Mapping[str, Any]
#: (label, value text) of a fact in a model's section
Fact = tuple[str, str]
#: a named list of a model's section: its "title", "headers" and "rows"
NamedList = dict[str, Any]


#: significant digits of a number on the page and the terminal
DIGITS = 6


def number(value: object) -> str:
    """A number as the page and the terminal show it: whole numbers with
    thin spaces between thousands, others with ``DIGITS`` significant
    digits (``-0`` as 0), ``inf``, ``-inf``, ``nan``, None as a dash."""
    if value is None:
        return "\u2014"
    if isinstance(value, bool):
        return "yes" if value else "no"
    if isinstance(value, numbers.Integral):
        return f"{int(value):,}".replace(",", "\u2009")
    if isinstance(value, str) and value in ("nan", "inf", "-inf"):  # from JSON
        return value
    if isinstance(value, numbers.Real):
        x = float(value)
        if math.isnan(x):
            return "nan"
        if math.isinf(x):
            return "inf" if x > 0 else "-inf"
        return "%.*g" % (DIGITS, x + 0.0)
    return str(value)


def short_number(value: float) -> str:
    """A tolerance or limit as people write it: ``1e-7``, ``0.05``, ``1000``."""
    text = "%g" % value
    return re.sub(
        r"e([+-])0*(\d)", lambda m: "e%s%s" % (m.group(1).replace("+", ""), m.group(2)), text
    )


def solver_value(value: object, tolerance: float) -> str:
    """An LP solver's value as ``number`` writes it, 0 where it lies within
    the zero ``tolerance`` of 0 (a solver's -2.8e-14 is its 0)."""
    real = isinstance(value, numbers.Real) and not isinstance(value, bool)
    if real and abs(float(value)) <= tolerance:  # type: ignore[arg-type]
        return "0"
    return number(value)


def _stats(stats: Summary | None) -> str:
    if not stats or stats.get("min") is None:
        return "none"
    return "%s to %s (median %s, mean %s)" % tuple(
        number(stats[k]) for k in ("min", "max", "median", "mean")
    )


def _n(count: int, word: str) -> str:
    return "%s %s%s" % (number(count), word, "" if count == 1 else "s")


# --- what each model's section holds ---------------------------------------------------


def _present(part: Summary, *labels: tuple[str, str]) -> list[Fact]:
    """``(label, value text)`` of each ``(key, label)`` whose key ``part`` has."""
    return [(label, number(part[key])) for key, label in labels if key in part]


def facts(summary: Summary) -> list[tuple[str, list[Fact]]]:
    """(title, [(label, value text)]) per analysis that was run, titled in
    the model's terms."""
    rk = summary.get("row_kind", "constraint")
    ck = summary.get("column_kind", "variable")
    metabolic = rk == "metabolite"
    out = []
    for p, part_facts in zip(PARTS, _FACTS):
        part = summary.get(p.summary_key)
        if part is not None:
            out.append((p.title_for(metabolic), part_facts(part, rk, ck)))
    f = summary.get("fva")
    if f is not None:
        out.append((FVA_TITLE, _fva_facts(f, rk, ck)))
    return out


def _determinable_facts(d: Summary, rk: str, ck: str) -> list[Fact]:
    return [
        ("coefficients counted above", number(d["tolerance"])),
        ("%ss with one such coefficient" % rk, number(d["constraints"])),
        ("of them equalities", number(d["equality_constraints"])),
        ("distinct %ss they fix or bound" % ck, number(d["variables"])),
    ]


def _properties_facts(p: Summary, rk: str, ck: str) -> list[Fact]:
    return [
        ("nonzeros per %s" % rk, _stats(p["row_nonzeros"])),
        ("nonzeros per %s" % ck, _stats(p["column_nonzeros"])),
        ("empty %ss" % rk, number(p["empty_rows"])),
        ("empty %ss" % ck, number(p["empty_columns"])),
        ("%ss in one %s" % (rk, ck), number(p["singleton_rows"])),
        ("%ss of one %s" % (ck, rk), number(p["singleton_columns"])),
        (
            "|coefficients|",
            "%s to %s" % (number(p["magnitude_min"]), number(p["magnitude_max"])),
        ),
    ]


def _groups_facts(g: Summary, rk: str, ck: str) -> list[Fact]:
    hist = ", ".join(
        "%s \u00d7 %s" % (number(h["groups"]), _n(h["columns"], ck))
        for h in g["size_histogram"][:20]
    )
    if len(g["size_histogram"]) > 20:
        hist += ", \u2026"
    return [
        ("parts", number(g["count"])),
        (
            "largest",
            "%s \u00d7 %s" % (_n(g["largest"]["rows"], rk), _n(g["largest"]["columns"], ck)),
        ),
        ("parts \u00d7 their size", hist or "none"),
    ]


def _echelon_facts(e: Summary, rk: str, ck: str) -> list[Fact]:
    dependent = "conservation relations" if rk == "metabolite" else "dependent %ss" % rk
    rows = [("equality %ss" % rk, number(e["equality_rows"]))]
    return rows + _present(
        e,
        ("rank", "rank"),
        ("dependent_rows", dependent),
        ("inconsistent_rows", "inconsistent %ss" % rk),
        ("nonzeros_before", "nonzeros of the equalities"),
        ("nonzeros_after", "nonzeros after the elimination"),
    )


def _tightening_facts(b: Summary, rk: str, ck: str) -> list[Fact]:
    return _present(
        b,
        ("bounds_tightened", "bounds tightened"),
        ("lower_tightened", "lower bounds tightened"),
        ("upper_tightened", "upper bounds tightened"),
        ("variables_tightened", "%ss tightened" % ck),
        ("fixed_variables_before", "fixed %ss in the file" % ck),
        ("fixed_variables_after", "fixed %ss by propagation" % ck),
        ("newly_fixed", "newly fixed %ss" % ck),
        ("infinite_bounds_made_finite", "infinite bounds made finite"),
        ("passes", "passes"),
        ("fixed_point", "ended at a fixed point"),
        ("export_margin_ulps", "export margin (float32 ulps)"),
        ("widened_by_proof", "bounds widened by the float64 proof"),
    )


#: the labels of the comparison of the exact ranges with the implied bounds
_COMPARISON = (
    ("width_removed_by_lp", "bound width the LPs remove"),
    ("width_removed_by_propagation", "of it, removed by propagation"),
    ("share_of_width", "share propagation removes"),
    ("infinite_sides_made_finite_by_lp", "infinite bounds made finite by LP"),
    ("infinite_sides_made_finite_by_propagation", "of them, by propagation"),
    ("fixed_by_lp", "fixed by LP"),
    ("fixed_by_both", "of them, by propagation too"),
)


def _fva_facts(f: Summary, rk: str, ck: str) -> list[Fact]:
    rows = [
        ("status", number(f.get("status"))),
        ("LPs solved", number(f.get("lps"))),
        ("sides known from earlier solutions", number(f.get("skipped_sides"))),
    ]
    comparison = f.get("comparison") or {}
    for key, label in _COMPARISON:
        if key in comparison:
            value = comparison[key]
            if key == "share_of_width" and isinstance(value, (int, float)):
                text = "%.1f %%" % (100 * value)
            else:
                text = number(value)
            rows.append((label, text))
    if "violations" in comparison:
        v = comparison["violations"]
        rows.append(("exported bounds that exclude an LP solution", number(len(v))))
    return rows


#: the facts of each part of ``PARTS``, in its order
_FACTS: tuple[Callable[[Summary, str, str], list[Fact]], ...] = (
    _determinable_facts,
    _properties_facts,
    _groups_facts,
    _echelon_facts,
    _tightening_facts,
)


def named_lists(summary: Summary) -> list[NamedList]:
    """The named lists of one model's details (the answers' lists are the
    answers'): dicts with ``title``, ``headers``, ``rows`` (tuples of cell
    texts)."""
    rk = summary.get("row_kind", "constraint")
    ck = summary.get("column_kind", "variable")
    out = []

    def add(title: str, headers: list[str], rows: Iterable[Iterable[str]]) -> None:
        rows = [tuple(r) for r in rows]
        if rows:
            out.append({"title": title, "headers": headers, "rows": rows})

    def names(title: str, values: Sequence[str] | None, header: str) -> None:
        if values:
            add(title, [header], [(v,) for v in values])

    d = summary.get("determinable_variables") or {}
    p = summary.get("constraint_properties") or {}
    # a metabolite in one reaction is a dead end, an answer above: not again
    said = set()
    if rk == "metabolite":
        said = {e["name"] for e in p.get("singleton_row_entries") or ()}
    add(
        "%ss a single %s fixes or bounds%s"
        % (ck.capitalize(), rk, " (besides the dead ends)" if said else ""),
        [rk, ck, "coefficient", "value an equality implies"],
        [
            (x["row"], x["column"], number(x["coefficient"]), number(x.get("implied_value")))
            for x in d.get("pairs") or ()
            if x["row"] not in said
        ],
    )
    names("Empty %ss" % rk, p.get("empty_row_names"), rk)
    names("Empty %ss" % ck, p.get("empty_column_names"), ck)
    add(
        "%ss of one %s" % (ck.capitalize(), rk),
        [ck, rk, "coefficient"],
        [
            (s["name"], s["row"], number(s["coefficient"]))
            for s in p.get("singleton_column_entries") or ()
        ],
    )
    e = summary.get("reduced_row_echelon_form") or {}
    names("Inconsistent %ss" % rk, e.get("inconsistent_row_names"), rk)
    names(
        "%ss the degrees of freedom determine (one per pivot)" % ck.capitalize(),
        e.get("pivot_variables"),
        ck,
    )
    b = summary.get("bound_tightening") or {}
    names("%ss whose bounds propagation tightened" % ck.capitalize(), b.get("tightened_names"), ck)
    names("%ss newly fixed by propagation" % ck.capitalize(), b.get("newly_fixed_names"), ck)
    names("%ss with infinite bounds made finite" % ck.capitalize(), b.get("made_finite_names"), ck)
    bounds = _bounds_list(summary, b, ck)
    if bounds is not None:
        out.append(bounds)
    return out


def _bounds_list(summary: Summary, b: Summary, ck: str) -> NamedList | None:
    """The table of every variable's bounds: the file's, the implied ones
    (as exported, safe to reuse) and, with the exact ranges, the LP's."""
    bounds = b.get("bounds")
    if not bounds:
        return None
    f = summary.get("fva") or {}
    headers = [ck, "lower (file)", "upper (file)", "implied lower", "implied upper"]
    columns = [bounds[k] for k in ("lower", "upper", "tightened_lower", "tightened_upper")]
    cells: list[Callable[[object], str]] = [number] * 4
    if f.get("minimum") is not None and f.get("maximum") is not None:
        tolerance = float((summary.get("answers") or {}).get("zero_tolerance") or 0.0)
        headers += ["LP minimum", "LP maximum"]
        columns += [f["minimum"], f["maximum"]]
        cells += [lambda v: solver_value(v, tolerance)] * 2
    rows = [
        (name, *(cell(c[i]) for cell, c in zip(cells, columns)))
        for i, name in enumerate(bounds["variable"])
    ]
    return {"title": "Bounds of every %s" % ck, "headers": headers, "rows": rows}
