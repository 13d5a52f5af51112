"""The text a worker renders for the outputs (the terminal table, the JSON
line and document) is the text the command renders itself, to the character:
for hostile names, a model read with warnings, every kind of console."""

import io
import json
import subprocess
import sys

import numpy as np
import pytest
from hostile_models import command_env, dornvex_report, write_npz
from models_fixtures import sbml_text, write
from rich.console import Console

from dornvex_models.execution.model import run_model
from dornvex_models.execution.options import RunOptions
from dornvex_models.execution.worker import rendered
from dornvex_models.report import outputs
from dornvex_models.report.outputs import (
    JsonDocument,
    JsonLines,
    Rendering,
    Tables,
    jsonl_line,
    worker_rendering,
)
from dornvex_models.report.progress import ProgressDisplay
from dornvex_models.report.table import print_text, table_text, terminal_of
from dornvex_models.report.view import ModelEntry

pytestmark = pytest.mark.command

#: names that a terminal, rich or a bidirectional display would act on, and
#: wide and long ones that move the table's columns
HOSTILE = ["\x1b[31mred\x1b[0m", "[bold]x[/bold]", "report-\u202egnp.exe", "\u53cd\u5fdc$x$"]


def _hostile_model(folder):
    return write_npz(
        folder / "m[red]\u202e.npz",
        name="\x1b]0;title\x07[link=x]model",
        row_names=np.array(["r\x1b[2J", "[i]r2" + "w" * 90]),
        column_names=np.array(HOSTILE[:3]),
    )


@pytest.fixture(scope="module")
def results(tmp_path_factory):
    """(file, result) of a model with hostile names and of one read with warnings."""
    folder = tmp_path_factory.mktemp("text")
    paths = [_hostile_model(folder), write(folder / "warned.xml", sbml_text("fbc1"))]
    out = []
    for path in paths:
        result = run_model(0, path, "m", RunOptions())
        assert result["ok"], result
        out.append((str(path), result))
    assert out[1][1]["summary"]["warnings"], "the SBML file is read with warnings"
    return out


class _Shown:
    def error(self, text):
        raise AssertionError(text)

    def above(self, write):
        write()


class _Ascii(io.TextIOWrapper):
    """A stream in ASCII, as standard output is under a C locale."""

    def __init__(self):
        super().__init__(io.BytesIO(), encoding="ascii", errors="replace")

    def text(self):
        self.flush()
        return self.buffer.getvalue().decode("ascii")


#: consoles of the command: plain output, terminals of each colour system and
#: width, NO_COLOR, and an ASCII stream (rich's ASCII boxes)
CONSOLES = [
    {},
    {"width": 120, "force_terminal": True, "color_system": "truecolor"},
    {"width": 47, "force_terminal": True, "color_system": "standard"},
    {"width": 200, "force_terminal": True, "color_system": "256", "no_color": True},
    {"width": 80, "ascii": True},
]


def _console(settings):
    settings = dict(settings)
    ascii_only = settings.pop("ascii", False)
    file = _Ascii() if ascii_only else io.StringIO()
    return Console(file=file, highlight=False, **settings), file


def _written(file):
    return file.text() if isinstance(file, _Ascii) else file.getvalue()


@pytest.mark.parametrize("settings", CONSOLES)
def test_a_workers_table_is_the_commands_table(results, settings):
    for path, result in results:
        summary = result["summary"]
        console, file = _console(settings)
        print_text(console, [summary])
        expected = _written(file)
        assert "\x1b]0;" not in expected  # names stay text
        assert "\u202e" not in expected
        console, file = _console(settings)
        text = table_text(summary, terminal_of(console))
        if not isinstance(file, _Ascii):  # (else the stream's encoding replaces some)
            assert text == expected
        # the command writes the worker's text as it stands
        tables = Tables(console, _Shown())
        tables.add(ModelEntry(0, path, True, texts={"table": text}))
        assert _written(file) == expected


def test_a_resized_terminal_gets_the_table_for_its_new_size(results):
    path, result = results[0]
    console, file = _console({"width": 100, "force_terminal": True})
    tables = Tables(console, _Shown())
    text = table_text(result["summary"], tables.terminal)
    console.width = 60  # between the worker's rendering and its writing
    tables.add(ModelEntry(0, path, True, summary=result["summary"], texts={"table": text}))
    wide = _console({"width": 60, "force_terminal": True})
    print_text(wide[0], [result["summary"]])
    assert file.getvalue() == wide[1].getvalue() != text


@pytest.mark.parametrize(
    ("shown", "keep"), [(None, False), ("as/given.npz", False), ("as/given.npz", True)]
)
def test_the_worker_sends_the_outputs_text(results, shown, keep):
    path, result = results[0]
    summary = dict(result["summary"], nonfinite=[np.inf, -np.inf, np.nan, np.float32(-0.0)])
    console, _ = _console({"width": 90, "force_terminal": True, "color_system": "256"})
    rendering = Rendering(table=terminal_of(console), line=True, document=True, summary=keep)
    sent = rendered({"ok": True, "summary": dict(summary)}, RunOptions(rendering=rendering), shown)
    assert ("summary" in sent) is keep
    named = dict(summary, file=shown or summary["file"])
    entry = ModelEntry(3, shown or path, True, summary=named)
    worker = ModelEntry(3, shown or path, True, summary=sent.get("summary"), texts=sent["texts"])
    identity = ("/abs/" + entry.file, "ab" * 32)
    line = jsonl_line(worker, identity)
    assert line == jsonl_line(entry, identity)
    assert json.loads(line)["summary"]["nonfinite"] == ["inf", "-inf", "nan", -0.0]
    documents = []
    for e in (entry, worker):
        stream = io.StringIO()
        document = JsonDocument(stream)
        document.add(e)
        document.add(e)
        document.finish(False)
        documents.append(stream.getvalue())
    assert documents[0] == documents[1]
    json.loads(documents[0])
    expected, _ = _console({"width": 90, "force_terminal": True, "color_system": "256"})
    expected.begin_capture()
    print_text(expected, [named])
    assert sent["texts"]["table"] == expected.end_capture()


def test_a_summary_the_worker_cannot_render_goes_as_it_is(results, monkeypatch):
    def broken(summary, rendering):
        raise ValueError("not here")

    monkeypatch.setattr(sys.modules[rendered.__module__], "rendered_texts", broken)
    summary = results[0][1]["summary"]
    options = RunOptions(rendering=Rendering(line=True, summary=False))
    assert rendered({"ok": True, "summary": summary}, options) == {"ok": True, "summary": summary}


def test_what_the_workers_render_follows_the_outputs():
    console, _ = _console({"width": 99})
    display = ProgressDisplay(console, [])
    tables = Tables(console, display)
    lines = JsonLines(io.StringIO(), {})
    assert worker_rendering([tables, lines, outputs.Errors(display)]) == Rendering(
        table=tables.terminal, line=True, summary=False
    )
    page = outputs.PageFiles("p.html", None, display)
    assert worker_rendering([lines, page]).summary  # the page reads the summaries
    assert worker_rendering([lines, object()]).summary  # an output that does not say


#: the command's tables, rendered in a child with the command's environment
#: from the summaries the run wrote
_EXPECTED = """
import json, sys
from rich.console import Console
from dornvex_models.report.table import print_text
lines = [json.loads(t) for t in open(sys.argv[1])]
print_text(Console(highlight=False), [t["summary"] for t in lines if t["ok"]])
"""


@pytest.mark.parametrize(
    "env",
    [{}, {"COLUMNS": "52", "FORCE_COLOR": "1", "TERM": "xterm-256color"}],
    ids=["plain", "narrow terminal in colour"],
)
def test_the_commands_tables_are_the_ones_it_rendered_itself(tmp_path, results, env):
    models = [path for path, _ in results] * 2
    record = tmp_path / "run.jsonl"
    result = dornvex_report("--jobs", "2", "--jsonl", record, *models, env=env)
    assert result.returncode == 0, result.stderr
    script = tmp_path / "expected.py"
    script.write_text(_EXPECTED)
    expected = subprocess.run(
        [sys.executable, script, record], env=command_env(env), capture_output=True, text=True
    )
    assert expected.returncode == 0, expected.stderr
    assert result.stdout == expected.stdout
    assert ("\x1b[1m" in result.stdout) is bool(env)  # bold, on the terminal only
