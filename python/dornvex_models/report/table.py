"""The text report of the ``dornvex`` command: one rich table per model on the terminal.

Each list of names shows its first ``SHOWN`` names and its length (the JSON
document holds them all).  A metabolic model is described in its own terms
(metabolites and reactions, dead-end metabolites, blocked reactions,
conservation relations), any other in those of a constraint system.  Every
name passes through ``safe_text``: it is shown, never interpreted.

A worker process renders its model's table itself (``table_text``), for
the command's console as ``Terminal`` describes it; the command then only
writes the text.
"""

from __future__ import annotations

import os
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Optional

from dornvex_models.analysis.parts import PARTS as ANALYSIS_PARTS
from dornvex_models.errors import optional
from dornvex_models.report.answers import answer_lines, infeasible
from dornvex_models.report.sections import number, short_number
from dornvex_models.safe_text import printable, rich_text

if TYPE_CHECKING:
    from rich.console import Console

#: a row of the text report: (analysis, result, seconds)
Row = tuple[str, str, Optional[float]]
#: the summary of one model, or a part of it (plain JSON values)
Summary = Mapping[str, Any]

#: names shown per list
SHOWN = 5

#: what the table says for an analysis that was not run (--skip, --only)
SKIPPED = "skipped"

#: the summary's part of each analysis and its row in the table
PARTS = tuple((p.summary_key, p.stage) for p in ANALYSIS_PARTS)


def _range(stats: Summary) -> str:
    if stats["min"] is None:
        return "none"
    return "%d-%d (mean %.2f)" % (stats["min"], stats["max"], stats["mean"])


def _histogram(hist: Sequence[Summary], limit: int = 12) -> str:
    parts = ["%d:%d" % (h["columns"], h["groups"]) for h in hist[:limit]]
    if len(hist) > limit:
        parts.append("... (%d sizes)" % len(hist))
    return ", ".join(parts) if parts else "none"


def _n(count: int, word: str, plural: str | None = None) -> str:
    return "%d %s" % (count, word if count == 1 else (plural or word + "s"))


def _number(x: float | str) -> str:
    return number(x)  # the page's way: 6 significant digits, -0 as 0


def names_line(label: str, names: Sequence[str], limit: int = SHOWN) -> str:
    """ "label (count): a, b, c, ... (+n more)", names made printable."""
    if not names:
        return "%s: none" % label
    shown = ", ".join(printable(n) for n in names[:limit])
    more = " ... (+%d more)" % (len(names) - limit) if len(names) > limit else ""
    return "%s (%d): %s%s" % (label, len(names), shown, more)


class _Words:
    def __init__(self, s: Summary) -> None:
        metabolic = s.get("row_kind") == "metabolite"
        self.metabolic = metabolic
        self.row = "metabolite" if metabolic else "row"
        self.column = "reaction" if metabolic else "column"
        self.constraint = "metabolite" if metabolic else "constraint"
        self.variable = "reaction" if metabolic else "variable"


def text_rows(s: Summary) -> list[Row]:
    """(analysis, result, seconds) rows of the text report of one model; the
    result lines are short enough for an 80-column table (names may run
    longer)."""
    w = _Words(s)
    sec = s["seconds"]
    rows = [_model_row(s, w)]
    answers = _answers_text(s)
    if answers:
        rows.append(("answers", answers, sec.get("answers")))
    skipped = [(label, SKIPPED, None) for key, label in PARTS if s.get(key) is None]
    for key, label in PARTS:
        part = s.get(key)
        if part is not None:
            rows.append((label, _PART_TEXT[key](part, w), sec[key]))
    rows.extend(skipped)
    fva = s.get("fva")
    if fva is not None:
        rows.append(("exact ranges by LP", _fva_text(fva, w), sec.get("fva")))
    if s.get("bounds_file"):
        rows.append(("bounds file", printable(s["bounds_file"]), None))
    if s.get("warnings"):
        rows.append(("warnings", "\n".join(printable(t) for t in s["warnings"]), None))
    if "plots" in s:
        rows.append(("plots", "\n".join(printable(p) for p in s["plots"]), None))
    return rows


def _model_row(s: Summary, w: _Words) -> Row:
    text = "%s (%d equalities), %s\n%s" % (
        _n(s["rows"], w.row),
        s["equality_rows"],
        _n(s["columns"], w.column),
        _n(s["nonzeros"], "nonzero"),
    )
    if s.get("warnings"):  # a file read with warnings says so at once
        text += "\nread with %s (below)" % _n(len(s["warnings"]), "warning")
    return ("model", text, s["seconds"].get("read"))


def _answers_text(s: Summary) -> str:
    """The answers first: each set with its size, its first names and how
    it is known."""
    lines = []
    if infeasible(s):
        lines.append("INFEASIBLE: the model has no point under its own bounds;")
        lines.append("the answers below are propagation's and hold for an empty model")
    for a in answer_lines(s):
        if a.count is None:
            lines.append("%s: %s" % (a.title.lower(), a.value))
        elif a.key == "parts":  # the largest part is the rest of the model
            lines.append("%s: %d" % (a.title.lower(), a.count))
            if a.count > 1:
                smaller = [n for n, r in zip(a.names, a.rows) if not r[3].startswith("the ")]
                lines.append(names_line("the smaller parts", smaller, 3))
        else:
            lines.append(names_line(a.title.lower(), a.names))
        lines.append("  " + printable(a.known))
    return "\n".join(lines)


def _determinable_text(dv: Summary, w: _Words) -> str:
    lines = [
        "%s determine %s\n(one |a| > %s; %d equalities)"
        % (
            _n(dv["constraints"], w.constraint),
            _n(dv["variables"], w.variable),
            short_number(dv["tolerance"]),
            dv["equality_constraints"],
        )
    ]
    for p in dv["pairs"][:SHOWN]:
        value = "" if p["implied_value"] is None else " = %s" % _number(p["implied_value"])
        lines.append("%s -> %s%s" % (printable(p["row"]), printable(p["column"]), value))
    if len(dv["pairs"]) > SHOWN:
        lines.append("... (+%d more)" % (len(dv["pairs"]) - SHOWN))
    return "\n".join(lines)


def _properties_text(cp: Summary, w: _Words) -> str:
    lines = [
        "nonzeros per %s %s" % (w.row, _range(cp["row_nonzeros"])),
        "per %s %s" % (w.column, _range(cp["column_nonzeros"])),
        "empty: %s, %s" % (_n(cp["empty_rows"], w.row), _n(cp["empty_columns"], w.column)),
    ]
    if cp["magnitude_min"] is not None:
        lines.append(
            "|coefficients| %s to %s" % (_number(cp["magnitude_min"]), _number(cp["magnitude_max"]))
        )
    if cp["empty_rows"]:
        lines.append(names_line("empty %ss" % w.row, cp["empty_row_names"]))
    if cp["empty_columns"]:
        lines.append(names_line("empty %ss" % w.column, cp["empty_column_names"]))
    # the rows in one column are an answer (dead-end metabolites), above
    single_cols = [e["name"] for e in cp["singleton_column_entries"]]
    lines.append(names_line("%ss of one %s" % (w.variable, w.constraint), single_cols))
    return "\n".join(lines)


def _groups_text(fg: Summary, w: _Words) -> str:
    lines = [
        "%s, largest %d %ss x %d %ss\n%ss:parts %s"
        % (
            _n(fg["count"], "part"),
            fg["largest"]["rows"],
            w.row,
            fg["largest"]["columns"],
            w.column,
            w.column,
            _histogram(fg["size_histogram"]),
        )
    ]
    return "\n".join(lines)


def _echelon_text(rr: Summary, w: _Words) -> str:
    if not rr["equality_rows"]:
        return "no equality constraints"
    dependent = "conservation relations" if w.metabolic else "dependent rows"
    # the relations and the degrees of freedom by name are answers, above
    lines = [
        "rank %d of %s" % (rr["rank"], _n(rr["equality_rows"], "equality " + w.row)),
        "%d %s, %d inconsistent" % (rr["dependent_rows"], dependent, rr["inconsistent_rows"]),
        "nonzeros %d -> %d" % (rr["nonzeros_before"], rr["nonzeros_after"]),
    ]
    if rr["inconsistent_rows"]:
        lines.append(names_line("inconsistent %ss" % w.row, rr["inconsistent_row_names"]))
    lines.append("degrees of freedom: %d free %ss" % (len(rr["free_variables"]), w.variable))
    return "\n".join(lines)


def _tightening_text(bt: Summary, w: _Words) -> str:
    lines = [
        "%s tightened (%d lower, %d upper)"
        % (_n(bt["bounds_tightened"], "bound"), bt["lower_tightened"], bt["upper_tightened"]),
        "on %s" % _n(bt["variables_tightened"], w.variable),
        "%d newly fixed (%d fixed in all)" % (bt["newly_fixed"], bt["fixed_variables_after"]),
        "%s made finite" % _n(bt["infinite_bounds_made_finite"], "infinite bound"),
        "passes: %d, fixed point: %s"
        % (bt["passes"], "yes" if bt["fixed_point"] else "no (stopped at the pass limit)"),
    ]
    if "blocked_reactions" in bt:
        lines.append(names_line("fixed at zero by propagation", bt["blocked_reactions"]))
    lines.append(names_line("newly fixed", bt["newly_fixed_names"]))
    lines.append(names_line("tightened", bt["tightened_names"]))
    return "\n".join(lines)


#: the text of each part of the summary, by its key
_PART_TEXT = {
    "determinable_variables": _determinable_text,
    "constraint_properties": _properties_text,
    "free_variable_groups": _groups_text,
    "reduced_row_echelon_form": _echelon_text,
    "bound_tightening": _tightening_text,
}


def _fva_text(fva: Summary, w: _Words) -> str:
    if fva["status"] not in ("optimal", "time limit"):
        return "the LP is %s%s" % (
            fva["status"],
            (": " + printable(fva["message"]))
            if fva["message"] and fva["message"] != fva["status"]
            else "",
        )
    lines = ["%d LPs, %d sides known from earlier solutions" % (fva["lps"], fva["skipped_sides"])]
    if fva["status"] == "time limit":
        lines.append(printable(fva["message"]))
    c = fva.get("comparison")
    if c:
        share = c["share_of_width"]
        lines.append(
            "propagation removed %s of the width the LPs remove"
            % ("n/a (the LPs remove none)" if share is None else "%.1f %%" % (100 * share))
        )
        lines.append(
            "infinite bounds made finite: %d by propagation, %d by LP"
            % (
                c["infinite_sides_made_finite_by_propagation"],
                c["infinite_sides_made_finite_by_lp"],
            )
        )
        lines.append(
            "fixed: %d by LP, %d of them by propagation too"
            % (c["fixed_by_lp"], c["fixed_by_both"])
        )
        v = c["violations"]
        if v:
            lines.append(
                names_line(
                    "VIOLATIONS: exported bounds exclude LP solutions",
                    ["%s (%s)" % (x["variable"], x["side"]) for x in v],
                )
            )
        else:
            lines.append("exported bounds contain every LP range: no violation")
    return "\n".join(lines)


def print_text(console: Console, summaries: Iterable[Summary]) -> None:
    """Prints the table of each summary on ``console``."""
    box = optional("rich.box", "rich", "the report command")
    Table = optional("rich.table", "rich", "the report command").Table
    for s in summaries:
        table = Table(
            title=rich_text("%s (%s, %s)" % (s["name"], s["file"], s["format"])),
            title_justify="left",
            box=box.SIMPLE_HEAD,
            expand=False,
        )
        table.add_column("analysis", style="bold", no_wrap=True)
        table.add_column("result")
        table.add_column("seconds", justify="right", no_wrap=True)
        for name, result, seconds in text_rows(s):
            table.add_row(
                name, rich_text(result, multiline=True), "" if seconds is None else "%.3f" % seconds
            )
        console.print(table)


# --- the table rendered away from the console it is shown on --------------------------------


@dataclass(frozen=True)
class Terminal:
    """What of the command's console shapes a table's text (picklable: a
    worker renders the table for it): its size, colours, whether it is a
    terminal, its encoding; ``resizable``: the size is the terminal's, which
    may change while the models run."""

    width: int
    height: int
    color_system: str | None
    is_terminal: bool
    no_color: bool
    encoding: str
    resizable: bool


def terminal_of(console: Console) -> Terminal | None:
    """The ``Terminal`` of ``console``, or None for a console whose output a
    text cannot stand for (Jupyter, the legacy Windows console, which is
    written through its own calls)."""
    if console.is_jupyter or console.legacy_windows:
        return None
    size = console.size
    # rich takes the size of the first standard stream that is a terminal,
    # unless COLUMNS and LINES say it
    fixed = "COLUMNS" in os.environ and "LINES" in os.environ
    resizable = not fixed and any(os.isatty(fd) for fd in (0, 1, 2))
    return Terminal(
        width=size.width,
        height=size.height,
        color_system=console.color_system,
        is_terminal=console.is_terminal,
        no_color=bool(console.no_color),
        encoding=console.encoding,
        resizable=resizable,
    )


class _Sink:
    """The file of a console that only captures: it has the encoding of the
    console the text is for, and keeps nothing."""

    def __init__(self, encoding: str) -> None:
        self.encoding = encoding

    def write(self, text: str) -> int:
        return len(text)

    def flush(self) -> None:
        pass

    def isatty(self) -> bool:
        return False


def table_text(summary: Summary, terminal: Terminal) -> str:
    """The text that ``print_text`` writes for ``summary`` on a console
    described by ``terminal``, to the character."""
    Console = optional("rich.console", "rich", "the report command").Console
    console = Console(
        file=_Sink(terminal.encoding),
        width=terminal.width,
        height=terminal.height,
        color_system=terminal.color_system,
        force_terminal=terminal.is_terminal,
        force_jupyter=False,
        force_interactive=False,
        legacy_windows=False,
        no_color=terminal.no_color,
        highlight=False,
    )
    with console.capture() as captured:
        print_text(console, [summary])
    text: str = captured.get()
    return text
