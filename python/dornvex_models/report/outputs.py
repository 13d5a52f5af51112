"""The outputs of a report run, each behind one small interface: start, add a model, finish.

The command picks the outputs its options ask for and hands every model's
``ModelEntry`` to each, in input order, as the models finish:

- ``Tables``: one text table per reported model on standard output;
- ``Errors``: one line per failed model on standard error;
- ``JsonDocument``: ``{"format_version": ..., "models": [...]}`` on
  standard output, one model at a time, whole whatever ends the run;
- ``JsonLines``: one self-contained JSON line per model, appended to a file
  (or standard output), each whole or not at all: the record that
  ``--resume`` reads (``record``);
- ``PageFiles``: the HTML page and the summary CSV of every model finished,
  those of an earlier run (``--resume``) included, written at the end.

Each output says what a worker may render for it (``wants``, merged by
``worker_rendering``): the worker then sends the text of its model's table
and JSON (``rendered_texts``), and the output writes that text as it
stands; an entry without the text is rendered here, to the same
characters.
"""

from __future__ import annotations

import csv
import io
import json
import sys
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import IO, TYPE_CHECKING, Any, Callable, Protocol, Union

from dornvex_models.errors import UsageError
from dornvex_models.output_files import AppendFile, OutputError, cause, write_text_atomically
from dornvex_models.safe_text import csv_text, json_value, printable

from .html import OVERVIEW, overview_rows, write_report
from .record import RECORD_VERSION, Identity
from .table import Terminal, print_text, table_text, terminal_of
from .view import ModelEntry

if TYPE_CHECKING:
    from rich.console import Console

#: the version of the JSON document and lines
JSON_FORMAT_VERSION = 3


@dataclass(frozen=True)
class Rendering:
    """What a worker renders of its model's summary for the outputs of the
    run, so that the command only writes text: the terminal table for
    ``table`` (None: no table), the JSON line's summary (``line``), the JSON
    document's (``document``); ``summary``: the summary itself is sent too
    (an output that reads it, such as the page)."""

    table: Terminal | None = None
    line: bool = False
    document: bool = False
    summary: bool = True


class Output(Protocol):
    """What the command asks of each output."""

    def add(self, entry: ModelEntry) -> None:
        """A model has finished (entries come in input order)."""

    def finish(self, interrupted: bool) -> bool:
        """The run has ended (``interrupted``: by Ctrl-C or SIGTERM); False
        when the output could not be written."""


class Shown(Protocol):
    """Where the tables and error lines go (a ``ProgressDisplay``)."""

    def error(self, text: str) -> None: ...

    def above(self, write: Callable[[], object]) -> None: ...


def json_text(value: Any, indent: int | None = None) -> str:
    """``value`` as JSON text, non-finite numbers as strings (``safe_text``)."""
    return json.dumps(json_value(value), indent=indent, allow_nan=False)


def document_text(summary: Any) -> str:
    """A model's summary as it stands in the JSON document (indented to its place)."""
    return json_text(summary, indent=2).replace("\n", "\n    ")


def rendered_texts(summary: Any, rendering: Rendering) -> dict[str, str]:
    """What ``rendering`` asks of a summary, as the outputs write it:
    ``table`` (the terminal table), ``line`` (the summary in the JSON line),
    ``document`` (the summary in the JSON document)."""
    texts = {}
    if rendering.table is not None:
        texts["table"] = table_text(summary, rendering.table)
    if rendering.line:
        texts["line"] = json_text(summary)
    if rendering.document:
        texts["document"] = document_text(summary)
    return texts


def worker_rendering(outputs: Iterable[object]) -> Rendering:
    """What the workers render for ``outputs``: all that each output wants;
    the summary is sent as well when one of them reads it, or does not say
    what it wants."""
    table, line, document, summary = None, False, False, False
    for output in outputs:
        wants = getattr(output, "wants", None)
        if wants is None:
            summary = True
            continue
        table = table or wants.table
        line, document = line or wants.line, document or wants.document
        summary = summary or wants.summary
    return Rendering(table=table, line=line, document=document, summary=summary)


def _text(entry: ModelEntry, key: str) -> str | None:
    return None if entry.texts is None else entry.texts.get(key)


class Tables:
    """The text table of each reported model, printed above the progress
    display: the worker's text when it was rendered for this console as it
    is now, else rendered here."""

    def __init__(self, console: Console, display: Shown) -> None:
        self.console, self.display = console, display
        self.terminal = terminal_of(console)
        # a terminal's size may change meanwhile: the summary comes too
        resizable = self.terminal is not None and self.terminal.resizable
        self.wants = Rendering(table=self.terminal, summary=resizable)

    def add(self, entry: ModelEntry) -> None:
        if not entry.ok:
            return
        text, summary = _text(entry, "table"), entry.summary
        if summary is not None and (text is None or terminal_of(self.console) != self.terminal):
            # none rendered, or for the console as it was: rendered here
            self.display.above(lambda: self._print(summary))
        elif text is not None:
            self.display.above(lambda: self._write(text))

    def _print(self, summary: Mapping[str, Any]) -> None:
        print_text(self.console, [summary])
        sys.stdout.flush()

    def _write(self, text: str) -> None:
        try:
            self.console.file.write(text)
            self.console.file.flush()
        except BrokenPipeError:
            self.console.on_broken_pipe()  # as the console's own print does
        sys.stdout.flush()

    def finish(self, interrupted: bool) -> bool:
        return True


class Errors:
    """The error line of each failed model."""

    wants = Rendering(summary=False)

    def __init__(self, display: Shown) -> None:
        self.display = display

    def add(self, entry: ModelEntry) -> None:
        if not entry.ok:
            self.display.error(entry.error or "")

    def finish(self, interrupted: bool) -> bool:
        return True


class JsonDocument:
    """``{"format_version": 3, "models": [...]}`` on a stream, one model at a
    time; ``finish`` (and ``close``) ends the document, whatever came before."""

    wants = Rendering(document=True, summary=False)

    def __init__(self, stream: IO[str]) -> None:
        self.stream, self.count, self.closed = stream, 0, False
        stream.write('{\n  "format_version": %d,\n  "models": [' % JSON_FORMAT_VERSION)

    def add(self, entry: ModelEntry) -> None:
        if not entry.ok:
            return
        text = _text(entry, "document")
        if text is None:
            text = document_text(entry.summary)
        self.stream.write("%s\n    %s" % ("," if self.count else "", text))
        self.count += 1
        self.stream.flush()

    def close(self) -> None:
        if not self.closed:
            self.closed = True
            self.stream.write("%s]\n}\n" % ("\n  " if self.count else ""))
            self.stream.flush()

    def finish(self, interrupted: bool) -> bool:
        self.close()
        return True


def jsonl_line(entry: ModelEntry, identity: Identity) -> str:
    """One self-contained line: the model's place in the input, its file as
    given, resolved (``path``) and by content (``sha256``, see ``record``),
    whether it was reported and its summary or error."""
    line: dict[str, Any] = {
        "format_version": JSON_FORMAT_VERSION,
        "record_version": RECORD_VERSION,
        "index": entry.index,
        "file": entry.file,
        "path": identity[0],
        "sha256": identity[1],
    }
    line["ok"] = entry.ok
    if entry.ok:
        summary = _text(entry, "line")
        if summary is not None:  # the worker's JSON text, in the place json.dumps puts it
            return '%s, "summary": %s}\n' % (json_text(line)[:-1], summary)
        line["summary"] = entry.summary
    else:
        line["error"] = entry.error
    return json_text(line) + "\n"


#: where the JSON lines go: standard output, or a file appended to
JsonlTarget = Union[IO[str], AppendFile]


def open_jsonl(path: str) -> JsonlTarget:
    """The JSON lines file, opened to append (a last line cut short by an
    earlier run is ended first, so that every new line stands alone)."""
    if path == "-":
        return sys.stdout
    try:
        return AppendFile(path)
    except OutputError as e:
        raise UsageError("--jsonl %s" % printable(e)) from None


class JsonLines:
    """One line per model, appended to ``target`` as each finishes.  A line
    that cannot be written is said in one line on ``display``; the lines of
    the later models are not written (a record with a gap would be read as
    complete), the other outputs go on."""

    wants = Rendering(line=True, summary=False)

    def __init__(
        self,
        target: JsonlTarget,
        identities: Mapping[int, Identity],
        display: Shown | None = None,
    ) -> None:
        self.target, self.identities, self.display = target, identities, display
        self.failed = False

    def add(self, entry: ModelEntry) -> None:
        if self.failed:
            return
        identity = self.identities.get(entry.index, (entry.file, None))
        text = jsonl_line(entry, identity)
        try:
            if isinstance(self.target, AppendFile):
                self.target.append(text.encode("ascii"))  # json_text escapes all else
            else:
                self.target.write(text)
                self.target.flush()
        except BrokenPipeError:
            raise  # the reader of standard output has gone: the command ends
        except OSError as e:
            self.failed = True
            if self.display is not None:
                where = e if isinstance(e, OutputError) else "-: %s" % cause(e)
                self.display.error(
                    "--jsonl %s; no lines are written from model %d on" % (where, entry.index + 1)
                )

    def finish(self, interrupted: bool) -> bool:
        if not isinstance(self.target, AppendFile):
            self.target.flush()  # the command closes the file, however the run ends
        return not self.failed


def summary_csv(entries: Sequence[ModelEntry]) -> str:
    """One CSV row per model: the overview of the page, with more columns."""
    buffer = io.StringIO()
    writer = csv.writer(buffer, lineterminator="\n")
    keys = ["file", "ok"] + [k for k, _ in OVERVIEW] + ["error"]
    writer.writerow(keys)
    for row in overview_rows([e.as_mapping() for e in entries]):
        values: list[object] = []
        for k in keys:
            v = row.get(k)
            if k == "ok":
                v = "yes" if v else "no"
            elif k == "seconds" and v is not None:
                v = "%.3f" % v
            elif isinstance(v, str):
                v = csv_text(v)  # names and messages: data, never a formula
            values.append("" if v is None else v)
        writer.writerow(values)
    return buffer.getvalue()


class PageFiles:
    """The HTML page (``html``) and the summary CSV (``summary``) of every
    model finished, with ``earlier`` (the entries of an earlier run, by
    input index) in their places; written whole at the end."""

    wants = Rendering(summary=True)

    def __init__(
        self,
        html: str | None,
        summary: str | None,
        display: Shown,
        earlier: dict[int, ModelEntry] | None = None,
    ) -> None:
        self.html, self.summary, self.display = html, summary, display
        self.entries: dict[int, ModelEntry] = dict(earlier or {})

    def add(self, entry: ModelEntry) -> None:
        self.entries[entry.index] = entry

    def finish(self, interrupted: bool) -> bool:
        entries = [self.entries[i] for i in sorted(self.entries)]
        written = True
        pages: tuple[tuple[str, str | None, Callable[[str], object]], ...] = (
            ("--summary", self.summary, lambda p: write_text_atomically(p, summary_csv(entries))),
            ("--html", self.html, lambda p: write_report(p, [e.as_mapping() for e in entries])),
        )
        for option, path, write in pages:
            if not path:
                continue
            try:
                write(path)
            except OSError as e:  # the other file is still written
                self.display.error("%s %s" % (option, e))
                written = False
        return written
