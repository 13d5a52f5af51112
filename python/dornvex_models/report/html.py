"""The report as one HTML page, and one model's section of it for a notebook.

``render_report(entries)`` gives the page of a run: an overview table with
one row per model (its answers counted, every column sortable, a filter
box, a line on each column), then a section per model that opens with the
answers, every member named and how each answer is known, then its
figures, then the details of how the answers were found.
``write_report(path, entries)`` writes it; ``render_section`` gives one
model's section (what ``Analysis._repr_html_`` shows in a notebook).

The page needs nothing but itself and stays quick to open at a thousand
models: styles and a small script (search fields, sortable columns, long
lists built when opened) are inline; a list of more than ``LAZY_ROWS``
rows (``SINGLE_LAZY_ROWS`` on a page of one model) travels as JSON in an
attribute and becomes a table when opened;
sections out of view are not laid out (``content-visibility``), and those
of a collection of more than ``INLINE_SECTIONS`` models travel packed (``packed``: gzip in
base64, in a ``<script type="text/html">`` data block, never run) and
become the section when scrolled to or linked.  The
figures are inline SVG while all of them together take at most
``INLINE_FIGURES`` characters; beyond, ``write_report`` writes them as SVG
files into a folder beside the page (``PAGE-figures/``), which the page
shows as images loaded when scrolled to.  Its Content-Security-Policy
allows no network access and no script but its own (by its hash).  Every
text from a model reaches the page through Jinja2's autoescaping or, in a
list built when opened, as the text of a table cell.
"""

from __future__ import annotations

import base64
import gzip
import hashlib
import json
import os
from collections.abc import Iterable, Mapping, Sequence
from importlib.resources import files
from typing import TYPE_CHECKING, Any, Protocol
from urllib.parse import quote

from dornvex_models.errors import MissingExtraError, optional
from dornvex_models.output_files import write_text_atomically
from dornvex_models.safe_text import printable
from dornvex_models.system import ConstraintSystem

from .answers import AnswerLine, answer_lines, infeasible, overview_counts
from .figures import Drawn, figures, is_sentence, sizes_sentence, svg_markup
from .sections import facts, named_lists, number

if TYPE_CHECKING:
    import jinja2
    from markupsafe import Markup


#: a summary, a part of one, or an entry of the report (plain JSON values)
Summary = Mapping[str, Any]

#: lists longer than this are shown collapsed
OPEN_LIST_LIMIT = 12
#: lists longer than this are built when opened (on a page of one model,
#: ``SINGLE_LAZY_ROWS``: there every name is in the page's text)
LAZY_ROWS = OPEN_LIST_LIMIT
SINGLE_LAZY_ROWS = 2000
#: figures inline up to this many characters of SVG in all; beyond, files
INLINE_FIGURES = 4_000_000
#: the sections of a page of up to this many models are in its first render;
#: those of a larger collection are text that becomes a section when scrolled to
INLINE_SECTIONS = 10

#: the page's script (search fields, sortable columns, lists and sections
#: built when opened); the page allows it by its hash
_SCRIPT = (files("dornvex_models.report") / "templates" / "page.js").read_text(encoding="utf-8")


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


#: the answers counted in the overview: (key in ``overview_counts``, key of the row)
_COUNTED = (
    ("blocked", "blocked"),
    ("fixed", "fixed_total"),
    ("unbounded", "unbounded"),
    ("dead_ends", "dead_ends"),
    ("relations", "conservation_relations"),
)


def _overview_row(index: int, entry: Summary) -> dict[str, Any]:
    s = entry.get("summary")
    file = str(entry["file"])
    row = {
        "index": index,
        "file": file,
        "file_name": os.path.basename(file) or file,
        "ok": entry["ok"],
        "error": entry.get("error"),
    }
    if not entry["ok"] or s is None:
        return row

    def part(key: str, field: str) -> Any:
        return (s.get(key) or {}).get(field) if s.get(key) is not None else None

    counts = overview_counts(s)
    partial = {key for c, key in _COUNTED if not counts[c + "_complete"]}
    if not counts["consistent_complete"]:
        partial.add("consistent")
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
        **{key: counts[c] for c, key in _COUNTED},
        consistent=counts["consistent"],
        answers=None if s.get("answers") is None else ("incomplete" if partial else "complete"),
        partial=partial,
    )
    return row


#: the overview columns (the summary CSV has them all): (key, header)
OVERVIEW = (
    ("name", "model"),
    ("format", "format"),
    ("rows", "rows"),
    ("columns", "columns"),
    ("nonzeros", "nonzeros"),
    ("determinable", "determinable variables"),
    ("singletons", "singleton rows"),
    ("groups", "independent parts"),
    ("rank", "rank of the equalities"),
    ("dependent", "dependent rows"),
    ("inconsistent", "inconsistent rows"),
    ("tightened", "bounds tightened"),
    ("fixed", "newly fixed by propagation"),
    ("seconds", "time (s)"),
    ("blocked", "blocked"),
    ("fixed_total", "fixed"),
    ("unbounded", "unbounded"),
    ("dead_ends", "dead-end"),
    ("conservation_relations", "conservation relations"),
    ("consistent", "consistent"),
    ("answers", "answers"),
)

#: the columns of the page's overview, which fits a window 1200 pixels
#: wide: (key, header, its one-line description); the summary CSV has every
#: column of ``OVERVIEW``, each model's section the whole detail
PAGE_OVERVIEW = (
    ("name", "model", "the model's id, its file's name below it"),
    ("format", "format", "the file's format"),
    ("rows", "rows", "metabolites, or the constraints of an LP"),
    ("columns", "columns", "reactions, or the variables of an LP"),
    ("nonzeros", "nonzeros", "the coefficients the matrix stores"),
    ("blocked", "blocked", "reactions (variables) that no point of the model moves from 0"),
    (
        "fixed_total",
        "fixed",
        "reactions (variables) whose whole range is one value, the blocked ones included",
    ),
    ("unbounded", "unbounded", "reactions (variables) whose range is infinite above or below"),
    ("dead_ends", "dead-end", "metabolites in one reaction (constraints on a single variable)"),
    (
        "conservation_relations",
        "conservation relations",
        "dependent equalities: conserved moieties, or an LP's redundant rows",
    ),
    (
        "consistent",
        "consistent",
        "whether every metabolite can be given a positive mass (metabolic models)",
    ),
    ("groups", "parts", "independent parts of the model: they share no reaction (variable)"),
    ("seconds", "time (s)", "wall-clock seconds of reading and analysing the model"),
)


def overview_rows(entries: Iterable[Summary]) -> list[dict[str, Any]]:
    """One dict per model with the keys of ``OVERVIEW`` (and ``file``,
    ``file_name``, ``ok``, ``error``, and ``partial``: the keys whose answer
    is incomplete, a lower bound): the overview table and the ``--summary``
    CSV."""
    return [_overview_row(i, e) for i, e in enumerate(entries)]


def _listing(
    key: str,
    title: str,
    headers: Sequence[str],
    rows: Iterable[Sequence[str]],
    lazy_rows: int = LAZY_ROWS,
) -> dict[str, Any]:
    """A named list of a section: open when short, collapsed with its count
    when long, built when opened when longer than ``lazy_rows``."""
    rows = [tuple(r) for r in rows]
    lazy = len(rows) > lazy_rows
    return {
        "key": key,
        "title": title,
        "headers": list(headers),
        "rows": [] if lazy else rows,
        "count": len(rows),
        # the page's escapes first (its finalize step does not see inside the
        # JSON), then JSON in ASCII, which no step of the page changes
        "data": json.dumps([[printable(c, multiline=True) for c in r] for r in rows])
        if lazy
        else None,
    }


def _answer_lists(lines: Sequence[AnswerLine], lazy_rows: int) -> list[dict[str, Any]]:
    out = []
    for a in lines:
        if a.count:
            headers, rows = a.table
            out.append(_listing(a.key, a.title, headers, rows, lazy_rows))
    return out


#: what each figure shows, for its text alternative
_ALT = {
    "sparsity": "where the coefficients of the %(row)ss and %(column)ss are",
    "groups": "how many independent parts of the model have each size",
    "bounds": "the widths of the %(column)s bounds in the file and as the constraints imply",
}


def vocabulary_of(summary: Summary) -> dict[str, str]:
    """What the rows and columns of a model are called: ``row``, ``column``."""
    return {
        "row": str(summary.get("row_kind") or "constraint"),
        "column": str(summary.get("column_kind") or "variable"),
    }


def _model(
    index: int,
    entry: Summary,
    markup: type[Markup],
    figure_files: Mapping[str, str] | None = None,
    lazy_rows: int = LAZY_ROWS,
) -> dict[str, Any]:
    s = entry.get("summary") or {}
    svg = entry.get("svg") or {}
    ok = bool(entry["ok"])
    lines = answer_lines(s) if ok else []
    words = vocabulary_of(s)
    lists = named_lists(s) if ok else []
    return {
        "id": "model-%d" % (index + 1),
        "file": entry["file"],
        "ok": ok,
        "error": entry.get("error"),
        "name": s.get("name") or entry["file"],
        "summary": s,
        "words": words,
        "answers": lines,
        "answer_lists": _answer_lists(lines, lazy_rows),
        "infeasible": infeasible(s) if ok else False,
        "facts": facts(s) if ok else [],
        "lists": [_listing("list", x["title"], x["headers"], x["rows"], lazy_rows) for x in lists],
        "warnings": s.get("warnings") or [],
        "seconds": _total_seconds(s) if ok else None,
        # SVG written by matplotlib (text as paths); nothing of it is model text
        "figures": [] if figure_files is not None else [(k, markup(t)) for k, t in svg.items()],
        "figure_files": [(k, path) for k, path in (figure_files or {}).items()],
        "figure_alt": {kind: text % words for kind, text in _ALT.items()},
        "figure_notes": _figure_notes(s, svg, words) if ok else [],
    }


def _figure_notes(summary: Summary, svg: Mapping[str, str], words: Mapping[str, str]) -> list[str]:
    """What a figure left out would have said: the parts of the model when a
    sentence says it all."""
    g = summary.get("free_variable_groups")
    if g is None or "groups" in svg or not svg:
        return []
    sizes = [len(x["columns"]) for x in g.get("groups") or ()]
    sentence = sizes_sentence(sizes, words["row"], words["column"])
    return [sentence[0].upper() + sentence[1:] + "."] if sentence else []


def _script_hash() -> str:
    digest = hashlib.sha256(_SCRIPT.encode("utf-8")).digest()
    return "sha256-" + base64.b64encode(digest).decode("ascii")


def render_report(
    entries: Sequence[Summary],
    title: str = "dornvex report",
    figure_files: Sequence[Mapping[str, str] | None] | None = None,
) -> str:
    """The HTML page of a run.  ``entries``: one dict per model with
    ``file``, ``ok``, and ``summary`` (a report summary) and optionally
    ``svg`` (``{kind: svg text}``) when ok, ``error`` when not.
    ``figure_files``: per entry, ``{kind: address of its SVG file relative to
    the page}`` where the figures are files beside the page (None: inline)."""
    env, markup = _environment()
    files = list(figure_files) if figure_files is not None else [None] * len(entries)
    lazy_rows = SINGLE_LAZY_ROWS if len(entries) == 1 else LAZY_ROWS
    inline = len(entries) <= INLINE_SECTIONS
    section = env.get_template("section.html.j2")

    def section_text(model: Mapping[str, Any]) -> str:
        """A model's section as the text of a data block: gzip in base64."""
        text = section.render(model=model, open_limit=OPEN_LIST_LIMIT, standalone=False)
        return packed(text)

    return env.get_template("report.html.j2").render(
        section_text=section_text,
        title=title,
        overview=PAGE_OVERVIEW,
        rows=overview_rows(entries),
        # a section that is text until scrolled to builds its lists with it
        models=[
            _model(i, e, markup, files[i], lazy_rows if inline else SINGLE_LAZY_ROWS)
            for i, e in enumerate(entries)
        ],
        open_limit=OPEN_LIST_LIMIT,
        script=markup(_SCRIPT),
        script_hash=_script_hash(),
        standalone=False,
        files=figure_files is not None,
        inline=inline,
    )


def packed(html: str) -> str:
    """``html`` as the page carries a section until it is shown: gzip
    (without a time stamp, so that the same report gives the same page) in
    base64, which holds nothing but letters, digits, ``+``, ``/`` and ``=``."""
    return base64.b64encode(gzip.compress(html.encode("utf-8"), mtime=0)).decode("ascii")


def figures_folder(path: str) -> str:
    """The folder beside the page ``path`` that holds its figures as files."""
    name = os.path.basename(path)
    stem, ending = os.path.splitext(name)
    if ending.lower() not in (".html", ".htm"):
        stem = name
    return os.path.join(os.path.dirname(path), stem + "-figures")


def write_report(path: str, entries: Sequence[Summary], title: str = "dornvex report") -> str:
    """Writes the page of ``entries`` to ``path`` (every file written whole:
    a temporary file renamed): the figures inline or, when they take more
    than ``INLINE_FIGURES`` characters in all, as SVG files in
    ``figures_folder(path)``.  Returns the figure folder written, or ""."""
    total = sum(len(t) for e in entries for t in (e.get("svg") or {}).values())
    if total <= INLINE_FIGURES:
        write_text_atomically(path, render_report(entries, title))
        return ""
    folder = figures_folder(path)
    os.makedirs(folder, exist_ok=True)
    relative = quote(os.path.basename(folder))
    files: list[Mapping[str, str] | None] = []
    for i, entry in enumerate(entries):
        names = {}
        for kind, text in (entry.get("svg") or {}).items():
            name = "model-%d-%s.svg" % (i + 1, kind)
            write_text_atomically(os.path.join(folder, name), text)
            names[kind] = "%s/%s" % (relative, name)
        files.append(names)
    write_text_atomically(path, render_report(entries, title, files))
    return folder


def render_section(
    summary: Summary,
    svg: Mapping[str, str] | None = None,
    file: str | None = None,
    index: int = 0,
) -> str:
    """One model's section (its own styles and no script: every list in it
    is a table), for a notebook."""
    env, markup = _environment()
    entry = {"file": file or summary.get("file") or summary.get("name"), "ok": True}
    entry.update(summary=summary, svg=svg or {})
    model = _model(index, entry, markup, None, SINGLE_LAZY_ROWS)
    for listing in (*model["answer_lists"], *model["lists"]):
        if listing["data"] is not None:  # no script in a notebook: the rows themselves
            listing["rows"], listing["data"] = json.loads(listing["data"]), None
    return env.get_template("section.html.j2").render(
        model=model, open_limit=OPEN_LIST_LIMIT, standalone=True, files=False
    )


class Analysed(Drawn, Protocol):
    """What a model's section is rendered from (an ``Analysis``)."""

    @property
    def summary(self) -> dict[str, Any]: ...

    @property
    def system(self) -> ConstraintSystem: ...


def figures_svg(system: ConstraintSystem, analysis: Drawn) -> dict[str, str]:
    """The figures of a model as SVG texts, ``{kind: text}``; a figure that
    is only a sentence is left out (the page says it in text)."""
    return {
        kind: svg_markup(fig)
        for kind, fig in figures(system, analysis).items()
        if not is_sentence(fig)
    }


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
