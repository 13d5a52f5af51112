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
"""

from __future__ import annotations

import csv
import io
import json
import sys
from collections.abc import Mapping, Sequence
from typing import IO, TYPE_CHECKING, Any, Callable, Protocol, Union

from dornvex_models.errors import UsageError
from dornvex_models.output_files import AppendFile, OutputError, cause, write_text_atomically
from dornvex_models.safe_text import csv_text, json_value, printable

from .html import OVERVIEW, overview_rows, write_report
from .record import RECORD_VERSION, Identity
from .table import print_text
from .view import ModelEntry

if TYPE_CHECKING:
    from rich.console import Console

#: the version of the JSON document and lines
JSON_FORMAT_VERSION = 3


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


class Tables:
    """The text table of each reported model, printed above the progress display."""

    def __init__(self, console: Console, display: Shown) -> None:
        self.console, self.display = console, display

    def add(self, entry: ModelEntry) -> None:
        if not entry.ok or entry.summary is None:
            return
        summary = entry.summary

        def write() -> None:
            print_text(self.console, [summary])
            sys.stdout.flush()

        self.display.above(write)

    def finish(self, interrupted: bool) -> bool:
        return True


class Errors:
    """The error line of each failed model."""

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

    def __init__(self, stream: IO[str]) -> None:
        self.stream, self.count, self.closed = stream, 0, False
        stream.write('{\n  "format_version": %d,\n  "models": [' % JSON_FORMAT_VERSION)

    def add(self, entry: ModelEntry) -> None:
        if not entry.ok:
            return
        text = json_text(entry.summary, indent=2).replace("\n", "\n    ")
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
