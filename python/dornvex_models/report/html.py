"""The report as one self-contained HTML page, and one model's section of it for a notebook.

``render_report(entries)`` gives the page of a run: an overview table with
one row per model, then a section per model with the analyses' figures,
their named lists and the figures as inline SVG.  ``render_section`` gives
one model's section (what ``Analysis._repr_html_`` shows in a notebook).

The page needs nothing but itself: styles, figures and a small script (a
search field per list and sortable columns) are inline; its
Content-Security-Policy allows no network access and no script but that one
(by its hash).  Every text from a model reaches the page through Jinja2's
autoescaping.
"""

from __future__ import annotations

import base64
import hashlib
import math
import numbers
from collections.abc import Iterable, Mapping, Sequence
from typing import TYPE_CHECKING, Any, Protocol

from dornvex_models.errors import MissingExtraError, optional
from dornvex_models.system import ConstraintSystem

from .figures import Drawn, figures, svg_markup

if TYPE_CHECKING:
    import jinja2
    from markupsafe import Markup


#: a summary, a part of one, or an entry of the report (plain JSON values)
Summary = Mapping[str, Any]
#: (label, value text) of a fact in a model's section
Fact = tuple[str, str]
#: a named list of a model's section: its "title", "headers" and "rows"
NamedList = dict[str, Any]

#: lists longer than this are shown collapsed
OPEN_LIST_LIMIT = 12

_SCRIPT = """
document.querySelectorAll("input.dv-filter").forEach(function (input) {
  input.addEventListener("input", function () {
    var table = document.getElementById(input.dataset.table);
    var q = input.value.toLowerCase();
    Array.prototype.forEach.call(table.tBodies[0].rows, function (row) {
      row.hidden = q !== "" && row.textContent.toLowerCase().indexOf(q) < 0;
    });
  });
});
document.querySelectorAll("table.dv-sortable").forEach(function (table) {
  Array.prototype.forEach.call(table.tHead.rows[0].cells, function (th, col) {
    th.addEventListener("click", function () {
      var up = th.dataset.order !== "up";
      th.dataset.order = up ? "up" : "down";
      var body = table.tBodies[0];
      var rows = Array.prototype.slice.call(body.rows);
      var key = function (row) {
        var cell = row.cells[col];
        var text = (cell ? cell.textContent : "").trim();
        var x = Number(text.replace(/\u2009/g, ""));
        return text !== "" && !isNaN(x) ? x : text;
      };
      rows.sort(function (a, b) {
        var x = key(a), y = key(b), r;
        if (typeof x === "number" && typeof y === "number") r = x - y;
        else r = String(x).localeCompare(String(y));
        return up ? r : -r;
      });
      rows.forEach(function (row) { body.appendChild(row); });
    });
  });
});
"""


def _environment() -> tuple[jinja2.Environment, type[Markup]]:
    jinja2 = optional("jinja2", "Jinja2", "the HTML report")
    env = jinja2.Environment(
        loader=jinja2.PackageLoader("dornvex_models.report", "templates"),
        autoescape=True,
        undefined=jinja2.StrictUndefined,
        trim_blocks=True,
        lstrip_blocks=True,
    )
    env.filters["num"] = number
    env.filters["seconds"] = _seconds
    return env, optional("markupsafe", "Jinja2", "the HTML report").Markup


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


def _seconds(value: float | None) -> str:
    if value is None:
        return "\u2014"
    return "%.2f s" % value if value < 100 else "%.0f s" % value


def _total_seconds(summary: Summary) -> float:
    return float(sum(v for v in (summary.get("seconds") or {}).values() if v is not None))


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


def _facts(summary: Summary) -> list[tuple[str, list[Fact]]]:
    """(title, [(label, value text)]) per analysis that was run."""
    rk = summary.get("row_kind", "constraint")
    ck = summary.get("column_kind", "variable")
    out = []
    d = summary.get("determinable_variables")
    if d is not None:
        out.append(
            (
                "Determinable variables",
                [
                    ("tolerance", number(d["tolerance"])),
                    ("%ss with one coefficient above it" % rk, number(d["constraints"])),
                    ("of them equalities", number(d["equality_constraints"])),
                    ("distinct %ss determined" % ck, number(d["variables"])),
                ],
            )
        )
    p = summary.get("constraint_properties")
    if p is not None:
        out.append(
            (
                "Constraint properties",
                [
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
                ],
            )
        )
    g = summary.get("free_variable_groups")
    if g is not None:
        hist = ", ".join(
            "%s \u00d7 %s" % (number(h["groups"]), number(h["columns"]))
            for h in g["size_histogram"][:20]
        )
        if len(g["size_histogram"]) > 20:
            hist += ", \u2026"
        out.append(
            (
                "Free-variable groups",
                [
                    ("groups", number(g["count"])),
                    (
                        "largest",
                        "%s \u00d7 %s"
                        % (_n(g["largest"]["rows"], rk), _n(g["largest"]["columns"], ck)),
                    ),
                    ("groups \u00d7 %ss in each" % ck, hist or "none"),
                ],
            )
        )
    e = summary.get("reduced_row_echelon_form")
    if e is not None:
        rows = [("equality %ss" % rk, number(e["equality_rows"]))]
        rows += _present(
            e,
            ("rank", "rank"),
            ("dependent_rows", "dependent %ss" % rk),
            ("inconsistent_rows", "inconsistent %ss" % rk),
            ("nonzeros_before", "nonzeros before"),
            ("nonzeros_after", "nonzeros after"),
        )
        out.append(("Reduced row echelon form", rows))
    b = summary.get("bound_tightening")
    if b is not None:
        rows = _present(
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
        out.append(("Bound tightening", rows))
    f = summary.get("fva")
    if f is not None:
        rows = [("status", number(f.get("status"))), ("LPs solved", number(f.get("lps")))]
        comparison = f.get("comparison") or {}
        for key, value in comparison.items():
            if not isinstance(value, (list, dict)):
                rows.append((key.replace("_", " "), number(value)))
        out.append(("Flux variability (exact ranges by LP)", rows))
    return out


def _lists(summary: Summary) -> list[NamedList]:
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
    names("Blocked reactions (fixed at zero)", b.get("blocked_reactions"), ck)
    names("%ss with infinite bounds made finite" % ck.capitalize(), b.get("made_finite_names"), ck)
    bounds = b.get("bounds")
    if bounds:
        f = summary.get("fva") or {}
        headers = [ck, "lower", "upper", "tightened lower", "tightened upper"]
        columns = [bounds[k] for k in ("lower", "upper", "tightened_lower", "tightened_upper")]
        if f.get("minimum") is not None and f.get("maximum") is not None:
            headers += ["LP minimum", "LP maximum"]
            columns += [f["minimum"], f["maximum"]]
        add(
            "Bounds of every %s" % ck,
            headers,
            [(name, *(number(c[i]) for c in columns)) for i, name in enumerate(bounds["variable"])],
        )
    return out


def _overview_row(index: int, entry: Summary) -> dict[str, Any]:
    s = entry.get("summary")
    row = {"index": index, "file": entry["file"], "ok": entry["ok"], "error": entry.get("error")}
    if not entry["ok"] or s is None:
        return row

    def part(key: str, field: str) -> Any:
        return (s.get(key) or {}).get(field) if s.get(key) is not None else None

    row.update(
        name=s.get("name") or entry["file"],
        format=s.get("format"),
        rows=s.get("rows"),
        columns=s.get("columns"),
        nonzeros=s.get("nonzeros"),
        determinable=part("determinable_variables", "variables"),
        singletons=part("constraint_properties", "singleton_rows"),
        groups=part("free_variable_groups", "count"),
        rank=part("reduced_row_echelon_form", "rank"),
        dependent=part("reduced_row_echelon_form", "dependent_rows"),
        inconsistent=part("reduced_row_echelon_form", "inconsistent_rows"),
        tightened=part("bound_tightening", "bounds_tightened"),
        fixed=part("bound_tightening", "newly_fixed"),
        seconds=_total_seconds(s),
        warnings=len(s.get("warnings") or ()),
    )
    return row


#: the overview columns: (key, header)
OVERVIEW = (
    ("name", "model"),
    ("format", "format"),
    ("rows", "rows"),
    ("columns", "columns"),
    ("nonzeros", "nonzeros"),
    ("determinable", "determinable variables"),
    ("singletons", "singleton rows"),
    ("groups", "free-variable groups"),
    ("rank", "rank of the equalities"),
    ("dependent", "dependent rows"),
    ("inconsistent", "inconsistent rows"),
    ("tightened", "bounds tightened"),
    ("fixed", "newly fixed"),
    ("seconds", "time (s)"),
)


#: the columns of the page's overview, which fits a window 1200 pixels
#: wide: (key, header, the full header as its title); the summary CSV has
#: every column of ``OVERVIEW``, each model's section the whole detail
_PAGE_LEFT_OUT = ("singletons", "fixed")
_HEADED_BY_KEY = ("determinable", "groups", "rank", "dependent", "inconsistent", "tightened")
PAGE_OVERVIEW = tuple(
    (key, key if key in _HEADED_BY_KEY else header, header)
    for key, header in OVERVIEW
    if key not in _PAGE_LEFT_OUT
)


def overview_rows(entries: Iterable[Summary]) -> list[dict[str, Any]]:
    """One dict per model with the keys of ``OVERVIEW`` (and ``file``,
    ``ok``, ``error``): the overview table and the ``--summary`` CSV."""
    return [_overview_row(i, e) for i, e in enumerate(entries)]


def _model(index: int, entry: Summary, markup: type[Markup]) -> dict[str, Any]:
    s = entry.get("summary") or {}
    svg = entry.get("svg") or {}
    return {
        "id": "model-%d" % (index + 1),
        "file": entry["file"],
        "ok": entry["ok"],
        "error": entry.get("error"),
        "name": s.get("name") or entry["file"],
        "summary": s,
        "facts": _facts(s) if entry["ok"] else [],
        "lists": _lists(s) if entry["ok"] else [],
        "warnings": s.get("warnings") or [],
        "seconds": _total_seconds(s) if entry["ok"] else None,
        # SVG written by matplotlib (text as paths); nothing of it is model text
        "figures": [(kind, markup(text)) for kind, text in svg.items()],
    }


def _script_hash() -> str:
    digest = hashlib.sha256(_SCRIPT.encode("utf-8")).digest()
    return "sha256-" + base64.b64encode(digest).decode("ascii")


def render_report(entries: Sequence[Summary], title: str = "dornvex report") -> str:
    """The HTML page of a run.  ``entries``: one dict per model with
    ``file``, ``ok``, and ``summary`` (a report summary) and optionally
    ``svg`` (``{kind: svg text}``) when ok, ``error`` when not."""
    env, markup = _environment()
    return env.get_template("report.html.j2").render(
        title=title,
        overview=PAGE_OVERVIEW,
        rows=overview_rows(entries),
        models=[_model(i, e, markup) for i, e in enumerate(entries)],
        open_limit=OPEN_LIST_LIMIT,
        script=markup(_SCRIPT),
        script_hash=_script_hash(),
        standalone=False,
    )


def render_section(
    summary: Summary,
    svg: Mapping[str, str] | None = None,
    file: str | None = None,
    index: int = 0,
) -> str:
    """One model's section (its own styles included), for a notebook."""
    env, markup = _environment()
    entry = {"file": file or summary.get("file") or summary.get("name"), "ok": True}
    entry.update(summary=summary, svg=svg or {})
    return env.get_template("section.html.j2").render(
        model=_model(index, entry, markup), open_limit=OPEN_LIST_LIMIT, standalone=True
    )


class Analysed(Drawn, Protocol):
    """What a model's section is rendered from (an ``Analysis``)."""

    @property
    def summary(self) -> dict[str, Any]: ...

    @property
    def system(self) -> ConstraintSystem: ...


def figures_svg(system: ConstraintSystem, analysis: Drawn) -> dict[str, str]:
    """The figures of a model as SVG texts, ``{kind: text}``."""
    return {kind: svg_markup(fig) for kind, fig in figures(system, analysis).items()}


def analysis_html(analysis: Analysed, system: ConstraintSystem | None = None) -> str:
    """The section of one ``Analysis`` (with its figures when matplotlib is
    there and the system is known)."""
    system = system if system is not None else getattr(analysis, "system", None)
    svg = {}
    if system is not None:
        try:
            svg = figures_svg(system, analysis)
        except MissingExtraError:
            svg = {}
    return render_section(analysis.summary, svg)
