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
from collections.abc import Iterable, Mapping, Sequence
from typing import TYPE_CHECKING, Any, Protocol

from dornvex_models.errors import MissingExtraError, optional
from dornvex_models.safe_text import printable
from dornvex_models.system import ConstraintSystem

from .answers import answer_lines, infeasible
from .figures import Drawn, figures, svg_markup
from .sections import facts, named_lists, number

if TYPE_CHECKING:
    import jinja2
    from markupsafe import Markup


#: a summary, a part of one, or an entry of the report (plain JSON values)
Summary = Mapping[str, Any]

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
    markup = optional("markupsafe", "Jinja2", "the HTML report").Markup

    def shown(value: Any) -> Any:
        # every text of the page as on the terminal: the marks that reorder
        # text and the invisible characters escaped (markup is the page's own)
        if isinstance(value, str) and not isinstance(value, markup):
            return printable(value, multiline=True)
        return value

    env = jinja2.Environment(
        loader=jinja2.PackageLoader("dornvex_models.report", "templates"),
        autoescape=True,
        undefined=jinja2.StrictUndefined,
        trim_blocks=True,
        lstrip_blocks=True,
        finalize=shown,
    )
    env.filters["num"] = number
    env.filters["seconds"] = _seconds
    return env, markup


def _seconds(value: float | None) -> str:
    if value is None:
        return "\u2014"
    return "%.2f s" % value if value < 100 else "%.0f s" % value


def _total_seconds(summary: Summary) -> float:
    return float(sum(v for v in (summary.get("seconds") or {}).values() if v is not None))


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
        "answers": answer_lines(s) if entry["ok"] else [],
        "infeasible": infeasible(s) if entry["ok"] else False,
        "facts": facts(s) if entry["ok"] else [],
        "lists": named_lists(s) if entry["ok"] else [],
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
