"""What a model's section of the page shows: the facts of each analysis and its named lists."""

from __future__ import annotations

import math
import numbers
from collections.abc import Iterable, Mapping, Sequence
from typing import Any, Callable

from dornvex_models.analysis.parts import PARTS

#: a summary, or a part of one (plain JSON values)
Summary = Mapping[str, Any]
#: (label, value text) of a fact in a model's section
Fact = tuple[str, str]
#: a named list of a model's section: its "title", "headers" and "rows"
NamedList = dict[str, Any]


def number(value: object) -> str:
    """A number as the page shows it."""
    if value is None:
        return "\u2014"
    if isinstance(value, bool):
        return "yes" if value else "no"
    if isinstance(value, numbers.Integral):
        return f"{int(value):,}".replace(",", "\u2009")
    if isinstance(value, numbers.Real):
        x = float(value)
        if math.isnan(x):
            return "nan"
        if math.isinf(x):
            return "inf" if x > 0 else "-inf"
        return "%.6g" % x
    return str(value)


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
    """(title, [(label, value text)]) per analysis that was run."""
    rk = summary.get("row_kind", "constraint")
    ck = summary.get("column_kind", "variable")
    out = []
    for key, title, part_facts in _FACTS:
        part = summary.get(key)
        if part is not None:
            out.append((title, part_facts(part, rk, ck)))
    return out


def _determinable_facts(d: Summary, rk: str, ck: str) -> list[Fact]:
    return [
        ("tolerance", number(d["tolerance"])),
        ("%ss with one coefficient above it" % rk, number(d["constraints"])),
        ("of them equalities", number(d["equality_constraints"])),
        ("distinct %ss determined" % ck, number(d["variables"])),
    ]


def _properties_facts(p: Summary, rk: str, ck: str) -> list[Fact]:
    return [
        ("nonzeros per %s" % rk, _stats(p["row_nonzeros"])),
        ("nonzeros per %s" % ck, _stats(p["column_nonzeros"])),
        ("empty %ss" % rk, number(p["empty_rows"])),
        ("empty %ss" % ck, number(p["empty_columns"])),
        ("singleton %ss" % rk, number(p["singleton_rows"])),
        ("singleton %ss" % ck, number(p["singleton_columns"])),
        (
            "|coefficients|",
            "%s to %s" % (number(p["magnitude_min"]), number(p["magnitude_max"])),
        ),
    ]


def _groups_facts(g: Summary, rk: str, ck: str) -> list[Fact]:
    hist = ", ".join(
        "%s \u00d7 %s" % (number(h["groups"]), number(h["columns"]))
        for h in g["size_histogram"][:20]
    )
    if len(g["size_histogram"]) > 20:
        hist += ", \u2026"
    return [
        ("groups", number(g["count"])),
        (
            "largest",
            "%s \u00d7 %s" % (_n(g["largest"]["rows"], rk), _n(g["largest"]["columns"], ck)),
        ),
        ("groups \u00d7 %ss in each" % ck, hist or "none"),
    ]


def _echelon_facts(e: Summary, rk: str, ck: str) -> list[Fact]:
    rows = [("equality %ss" % rk, number(e["equality_rows"]))]
    return rows + _present(
        e,
        ("rank", "rank"),
        ("dependent_rows", "dependent %ss" % rk),
        ("inconsistent_rows", "inconsistent %ss" % rk),
        ("nonzeros_before", "nonzeros before"),
        ("nonzeros_after", "nonzeros after"),
    )


def _tightening_facts(b: Summary, rk: str, ck: str) -> list[Fact]:
    return _present(
        b,
        ("bounds_tightened", "bounds tightened"),
        ("lower_tightened", "lower bounds tightened"),
        ("upper_tightened", "upper bounds tightened"),
        ("variables_tightened", "%ss tightened" % ck),
        ("fixed_variables_before", "fixed %ss before" % ck),
        ("fixed_variables_after", "fixed %ss after" % ck),
        ("newly_fixed", "newly fixed %ss" % ck),
        ("infinite_bounds_made_finite", "infinite bounds made finite"),
        ("passes", "passes"),
        ("fixed_point", "fixed point"),
        ("export_margin_ulps", "export margin (float32 ulps)"),
    )


def _fva_facts(f: Summary, rk: str, ck: str) -> list[Fact]:
    rows = [("status", number(f.get("status"))), ("LPs solved", number(f.get("lps")))]
    comparison = f.get("comparison") or {}
    for key, value in comparison.items():
        if not isinstance(value, (list, dict)):
            rows.append((key.replace("_", " "), number(value)))
    return rows


#: (summary key, title, facts) of each part of a model's section
_FACTS: tuple[tuple[str, str, Callable[[Summary, str, str], list[Fact]]], ...] = (
    *(
        (p.summary_key, p.title, f)
        for p, f in zip(
            PARTS,
            (
                _determinable_facts,
                _properties_facts,
                _groups_facts,
                _echelon_facts,
                _tightening_facts,
            ),
        )
    ),
    ("fva", "Flux variability (exact ranges by LP)", _fva_facts),
)


def named_lists(summary: Summary) -> list[NamedList]:
    """The named lists of one model: dicts with ``title``, ``headers``,
    ``rows`` (tuples of cell texts)."""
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
    add(
        "Determinable %ss" % ck,
        [rk, ck, "coefficient", "implied value"],
        [
            (p["row"], p["column"], number(p["coefficient"]), number(p.get("implied_value")))
            for p in d.get("pairs") or ()
        ],
    )
    p = summary.get("constraint_properties") or {}
    names("Empty %ss" % rk, p.get("empty_row_names"), rk)
    names("Empty %ss" % ck, p.get("empty_column_names"), ck)
    dead = "Dead-end metabolites (in one reaction)" if rk == "metabolite" else "Singleton %ss" % rk
    add(
        dead,
        [rk, ck, "coefficient"],
        [
            (s["name"], s["column"], number(s["coefficient"]))
            for s in p.get("singleton_row_entries") or ()
        ],
    )
    add(
        "Singleton %ss" % ck,
        [ck, rk, "coefficient"],
        [
            (s["name"], s["row"], number(s["coefficient"]))
            for s in p.get("singleton_column_entries") or ()
        ],
    )
    g = summary.get("free_variable_groups") or {}
    add(
        "Free-variable groups",
        ["group", "%ss" % rk, "%ss" % ck, "members (%ss)" % ck],
        [
            (
                str(k + 1),
                number(len(grp["rows"])),
                number(len(grp["columns"])),
                ", ".join(grp["columns"]),
            )
            for k, grp in enumerate(g.get("groups") or ())
        ],
    )
    e = summary.get("reduced_row_echelon_form") or {}
    dependent = "Conservation relations (dependent metabolites)" if rk == "metabolite" else None
    names(dependent or "Dependent %ss" % rk, e.get("dependent_row_names"), rk)
    names("Inconsistent %ss" % rk, e.get("inconsistent_row_names"), rk)
    names("Pivot (dependent) %ss" % ck, e.get("pivot_variables"), ck)
    names("Free %ss (degrees of freedom)" % ck, e.get("free_variables"), ck)
    b = summary.get("bound_tightening") or {}
    names("Newly fixed %ss" % ck, b.get("newly_fixed_names"), ck)
    names("Reactions fixed at zero by propagation", b.get("blocked_reactions"), ck)
    names("%ss with infinite bounds made finite" % ck.capitalize(), b.get("made_finite_names"), ck)
    bounds = _bounds_list(summary, b, ck)
    if bounds is not None:
        out.append(bounds)
    return out


def _bounds_list(summary: Summary, b: Summary, ck: str) -> NamedList | None:
    """The table of every variable's bounds (and LP range)."""
    bounds = b.get("bounds")
    if not bounds:
        return None
    f = summary.get("fva") or {}
    headers = [ck, "lower", "upper", "tightened lower", "tightened upper"]
    columns = [bounds[k] for k in ("lower", "upper", "tightened_lower", "tightened_upper")]
    if f.get("minimum") is not None and f.get("maximum") is not None:
        headers += ["LP minimum", "LP maximum"]
        columns += [f["minimum"], f["maximum"]]
    rows = [(name, *(number(c[i]) for c in columns)) for i, name in enumerate(bounds["variable"])]
    return {"title": "Bounds of every %s" % ck, "headers": headers, "rows": rows}
