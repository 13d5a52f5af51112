"""What the command writes: never over an input or another output, whole or
not at all, with the mode a file had or the umask gives; the record that
--resume reads; names written as data in the CSVs, the page and file names."""

import filecmp
import json
import os
import resource
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import time

import numpy as np
import pytest
from hostile_models import AFIRO, command_env, jsonl_lines, slow_npz, write_npz

pytest.importorskip("highspy")
pytest.importorskip("rich")

pytestmark = pytest.mark.command


def dornvex(*args, cwd=None, umask=None, file_size=None, env=None, timeout=300):
    """``python -m dornvex_models ARGS`` in a fresh process, under ``umask``
    and with files limited to ``file_size`` bytes (a write beyond fails
    with EFBIG, as a full disk fails with ENOSPC)."""

    def limits():
        if umask is not None:
            os.umask(umask)
        if file_size is not None:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size, file_size))

    return subprocess.run(
        [sys.executable, "-m", "dornvex_models", *map(str, args)],
        cwd=cwd,
        env=command_env(env),
        capture_output=True,
        text=True,
        timeout=timeout,
        preexec_fn=limits,
    )


def leftovers(folder):
    return sorted(p for p in os.listdir(folder) if p.startswith(".dornvex-"))


# --- what is refused ----------------------------------------------------------------------


@pytest.mark.parametrize(
    ("args", "kept"),
    [
        (["--jsonl", "run.jsonl", "--html", "run.jsonl"], "run.jsonl"),
        (["--jsonl", "run.jsonl", "--summary", "./run.jsonl"], "run.jsonl"),
        (["--html", "model.mps"], "model.mps"),
        (["--summary", "model.mps"], "model.mps"),
        (["--jsonl", "model.mps"], "model.mps"),
        (["--bounds", "model.mps"], "model.mps"),
        (["--bounds", "link.mps"], "model.mps"),
        (["--html", "hard.mps"], "model.mps"),
        (["--summary", "page.html", "--html", "page.html"], "page.html"),
        (["--plots", ".", "--summary", "model-sparsity.png"], "model-sparsity.png"),
        (["--bounds", "b.csv", "--summary", "sub/../b.csv"], "b.csv"),
    ],
    ids=[
        "html-is-the-record",
        "summary-is-the-record",
        "html-is-the-model",
        "summary-is-the-model",
        "jsonl-is-the-model",
        "bounds-is-the-model",
        "bounds-is-a-link-to-the-model",
        "html-is-a-hard-link-to-the-model",
        "summary-is-the-page",
        "summary-is-a-figure",
        "summary-is-the-bounds",
    ],
)
def test_an_output_that_is_an_input_or_another_output_is_refused(tmp_path, args, kept):
    model = tmp_path / "model.mps"
    shutil.copyfile(AFIRO, model)
    (tmp_path / "link.mps").symlink_to("model.mps")
    os.link(model, tmp_path / "hard.mps")
    (tmp_path / "sub").mkdir()
    for name in ("run.jsonl", "page.html", "model-sparsity.png", "b.csv"):
        (tmp_path / name).write_text("before\n")
    before = (tmp_path / kept).read_bytes()
    result = dornvex("report", "model.mps", *args, cwd=tmp_path)
    assert result.returncode == 2, result.stderr
    assert "the same file as" in result.stderr
    assert result.stderr.count("\n") == 1
    assert (tmp_path / kept).read_bytes() == before
    assert not (tmp_path / "model-bounds.png").exists()  # refused before any work


@pytest.mark.parametrize("target", ["model.mps", "link.mps", "hard.mps"])
def test_tighten_never_writes_over_its_model(tmp_path, target):
    model = tmp_path / "model.mps"
    shutil.copyfile(AFIRO, model)
    (tmp_path / "link.mps").symlink_to("model.mps")
    os.link(model, tmp_path / "hard.mps")
    result = dornvex("tighten", "model.mps", "-o", target, cwd=tmp_path)
    assert result.returncode == 2
    assert "would overwrite the model" in result.stderr
    assert filecmp.cmp(model, AFIRO, shallow=False)


# --- modes ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("args", "name"),
    [
        (["report", AFIRO, "--summary", "OUT"], "out.csv"),
        (["report", AFIRO, "--html", "OUT"], "out.html"),
        (["report", AFIRO, "--bounds", "OUT"], "out.csv"),
        (["report", AFIRO, "--jsonl", "OUT"], "out.jsonl"),
        (["tighten", AFIRO, "-o", "OUT"], "out.mps"),
    ],
    ids=["summary", "html", "bounds", "jsonl", "tighten"],
)
def test_modes_follow_the_umask_and_are_kept(tmp_path, args, name):
    out = tmp_path / name
    command = [out if a == "OUT" else a for a in args]
    assert dornvex(*command, umask=0o027).returncode == 0
    assert stat.S_IMODE(out.stat().st_mode) == 0o640
    os.chmod(out, 0o604)
    assert dornvex(*command, umask=0o077).returncode == 0
    assert stat.S_IMODE(out.stat().st_mode) == 0o604
    assert leftovers(tmp_path) == []


def test_a_link_planted_among_the_figures_is_replaced_not_followed(tmp_path):
    plots, victim = tmp_path / "plots", tmp_path / "victim.txt"
    plots.mkdir()
    victim.write_text("keep me\n")
    (plots / "afiro-sparsity.png").symlink_to(victim)
    result = dornvex("report", AFIRO, "--plots", plots, "--json")
    assert result.returncode == 0, result.stderr
    assert victim.read_text() == "keep me\n"
    figure = plots / "afiro-sparsity.png"
    assert not figure.is_symlink()
    assert figure.read_bytes().startswith(b"\x89PNG\r\n\x1a\n")


# --- write errors -------------------------------------------------------------------------


def test_a_jsonl_that_cannot_be_written_is_one_line_and_the_rest_is_kept(tmp_path):
    record, summary = tmp_path / "run.jsonl", tmp_path / "summary.csv"
    assert dornvex("report", AFIRO, "--jsonl", record, "--json").returncode == 0
    before = record.read_bytes()
    # room for the summary CSV, not for another line of the record
    result = dornvex(
        "report",
        AFIRO,
        AFIRO,
        "--jsonl",
        record,
        "--summary",
        summary,
        file_size=len(before) + 200,
    )
    assert result.returncode == 1
    assert "Traceback" not in result.stderr
    (line,) = result.stderr.splitlines()
    assert line.startswith("dornvex: --jsonl %s: File too large" % record)
    assert result.stdout.count("afiro (") == 2  # both tables shown
    assert record.read_bytes() == before  # no half line
    assert summary.read_text().count("\n") == 3
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize(
    ("option", "target"),
    [
        ("--summary", "summary.csv"),
        ("--html", "page.html"),
        ("--bounds", "bounds.csv"),
        ("--plots", "plots/afiro-sparsity.png"),
    ],
)
def test_a_file_that_cannot_be_written_keeps_the_old_one(tmp_path, option, target):
    path = tmp_path / target
    path.parent.mkdir(exist_ok=True)
    path.write_bytes(b"the previous file\n")
    given = path.parent if option == "--plots" else path
    result = dornvex("report", AFIRO, option, given, file_size=100)
    assert result.returncode == 1
    assert "Traceback" not in result.stderr
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert "File too large" in lines[0]
    assert option in lines[0]
    assert str(tmp_path) in lines[0]
    assert path.read_bytes() == b"the previous file\n"
    assert leftovers(path.parent) == []
    assert "afiro (" in result.stdout  # the model's report is kept


# --- the record and --resume ----------------------------------------------------------------


def _small(path, value=1.0):
    from hostile_models import small_system

    import dornvex_models  # noqa: F401

    system = small_system("small", upper=np.float32([4, value]))
    system.save_npz(path)
    return path


def test_resume_matches_the_resolved_path_and_the_content(tmp_path):
    one, two = tmp_path / "one", tmp_path / "two"
    one.mkdir()
    two.mkdir()
    _small(one / "m.npz", 2.0)
    _small(two / "m.npz", 3.0)
    record = tmp_path / "run.jsonl"
    assert dornvex("report", "m.npz", "--jsonl", record, cwd=one).returncode == 0
    # the same relative name in another directory is another model
    again = dornvex("report", "m.npz", "--jsonl", record, "--resume", "--json", cwd=two)
    assert "resuming" not in again.stderr
    assert json.loads(again.stdout)["models"][0]["file"] == "m.npz"
    lines = jsonl_lines(record.read_text())
    assert [line["path"] for line in lines] == [str(one / "m.npz"), str(two / "m.npz")]
    assert lines[0]["sha256"] != lines[1]["sha256"]
    # the first one, given from elsewhere, is done; changed, it is run again
    done = dornvex("report", one / "m.npz", "--jsonl", record, "--resume")
    assert "resuming: 1 of 1 models" in done.stderr
    _small(one / "m.npz", 2.5)
    changed = dornvex("report", one / "m.npz", "--jsonl", record, "--resume")
    assert "resuming" not in changed.stderr
    assert len(jsonl_lines(record.read_text())) == 3


def test_a_fifo_given_as_a_model_is_recorded_without_a_hash(tmp_path):
    fifo = tmp_path / "m.mps"
    os.mkfifo(fifo)
    record = tmp_path / "run.jsonl"
    result = dornvex("report", fifo, "--jsonl", record, timeout=60)  # never waits for a writer
    assert result.returncode == 1
    (line,) = jsonl_lines(record.read_text())
    assert line["sha256"] is None
    assert line["ok"] is False
    again = dornvex("report", fifo, "--jsonl", record, "--resume", timeout=60)
    assert "damaged" not in again.stderr  # a line of this command, never taken
    assert len(jsonl_lines(record.read_text())) == 2


def _line(record, **changes):
    line = jsonl_lines(record.read_text())[-1]
    line.update(changes)
    return json.dumps(line).encode() + b"\n"


@pytest.mark.parametrize(
    ("make", "damaged"),
    [
        (lambda r: r.read_bytes()[:-1], 0),  # cut short: no newline
        (lambda r: r.read_bytes()[:-3] + "\u00e9".encode()[:1], 0),  # cut in a character
        (lambda r: r.read_bytes()[:30] + b"\xff" + r.read_bytes()[30:], 1),
        (lambda r: _line(r, ok="no"), 1),
        (lambda r: json.dumps({"file": str(r.parent / "m.npz")}).encode() + b"\n", 1),
        (lambda r: _line(r, summary=[1, 2]), 1),
        (lambda r: _line(r, record_version=99), 1),
        (lambda r: _line(r, ok=False, error="it failed", summary=None), 0),
        (lambda r: b"[1, 2]\n" + b"nonsense\n", 2),
    ],
    ids=[
        "cut-line",
        "cut-character",
        "not-utf8",
        "ok-is-a-string",
        "a-file-key-only",
        "summary-not-an-object",
        "another-version",
        "failed",
        "not-objects",
    ],
)
def test_resume_takes_only_whole_lines_it_wrote(tmp_path, make, damaged):
    model = _small(tmp_path / "m.npz")
    record = tmp_path / "run.jsonl"
    assert dornvex("report", model, "--jsonl", record).returncode == 0
    record.write_bytes(make(record))
    result = dornvex("report", model, "--jsonl", record, "--resume", "--html", tmp_path / "p.html")
    assert result.returncode == 0, result.stderr
    assert "Traceback" not in result.stderr
    assert "resuming" not in result.stderr  # the model is run again
    if damaged:
        assert "a damaged record: %d line" % damaged in result.stderr
    else:
        assert "damaged" not in result.stderr
    lines = record.read_bytes().split(b"\n")
    new = json.loads(lines[-2])  # the new line stands alone, after a newline
    assert new["ok"] is True
    assert new["path"] == str(model)
    assert "yes" in (tmp_path / "p.html").read_text()


def test_a_resumed_record_feeds_the_page(tmp_path):
    model = _small(tmp_path / "m.npz")
    record = tmp_path / "run.jsonl"
    assert dornvex("report", model, "--jsonl", record).returncode == 0
    result = dornvex(
        "report", model, AFIRO, "--jsonl", record, "--resume", "--summary", tmp_path / "s.csv"
    )
    assert result.returncode == 0, result.stderr
    rows = (tmp_path / "s.csv").read_text().splitlines()
    assert [r.split(",")[0] for r in rows[1:]] == [str(model), AFIRO]


# --- tighten under the time limit and signals ----------------------------------------------


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_tighten_stopped_by_a_signal_leaves_nothing(tmp_path, signum):
    slow = slow_npz(tmp_path / "slow.npz", length=4000)
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    process = subprocess.Popen(
        [sys.executable, "-m", "dornvex_models", "tighten", slow, "-o", tmp_path / "out.npz"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=command_env({"TMPDIR": str(scratch)}),
    )
    deadline = time.monotonic() + 60
    while not any(p.startswith("dornvex-tighten-") for p in os.listdir(scratch)):
        assert time.monotonic() < deadline
        assert process.poll() is None
        time.sleep(0.05)
    time.sleep(0.5)  # the worker is tightening
    process.send_signal(signum)
    _, err = process.communicate(timeout=60)
    assert process.returncode == 130, err
    assert "Traceback" not in err
    assert "interrupted" in err
    assert os.listdir(scratch) == []
    assert sorted(os.listdir(tmp_path)) == ["slow.npz", "tmp"]


def test_tighten_has_a_time_limit(tmp_path):
    slow = slow_npz(tmp_path / "slow.npz", length=4000)
    result = dornvex("tighten", slow, "-o", tmp_path / "out.npz", "--timeout", "1")
    assert result.returncode == 1
    assert "time limit of 1 s was reached" in result.stderr
    assert not (tmp_path / "out.npz").exists()
    assert leftovers(tmp_path) == []


# --- names as data --------------------------------------------------------------------------

FORMULAS = ['=HYPERLINK("http://x")', "+1", "-5", "@SUM(A1)", "\tx", "\rx"]


def test_csv_cells_that_are_formulas_are_written_as_text(tmp_path):
    import csv

    model = write_npz(
        tmp_path / "=cmd.npz",
        name="=1+1",
        column_names=np.array(FORMULAS[:3]),
        row_names=np.array(FORMULAS[3:5]),
    )
    bounds, summary = tmp_path / "b.csv", tmp_path / "s.csv"
    result = dornvex("report", model, "--bounds", bounds, "--summary", summary)
    assert result.returncode == 0, result.stderr
    with open(bounds, newline="") as f:
        rows = list(csv.reader(f))
    assert [r[0] for r in rows[1:]] == ['\'=HYPERLINK("http://x")', "'+1", "'-5"]
    assert rows[3][1:5] == ["-1.0", "1.0", "-1.0", "1.0"]  # numbers stay numbers
    with open(summary, newline="") as f:
        (row,) = list(csv.DictReader(f))
    assert row["name"] == "'=1+1"
    assert row["file"] == str(model)  # a path beginning with /: not a formula


def test_invisible_and_bidi_characters_are_escaped_in_the_page(tmp_path):
    model = write_npz(
        tmp_path / "m.npz",
        name="report-\u202egnp.exe",
        column_names=np.array(["a\u200bb", "c\u2066d", "e"]),
    )
    page = tmp_path / "p.html"
    result = dornvex("report", model, "--html", page, "--json")
    assert result.returncode == 0, result.stderr
    text = page.read_text(encoding="utf-8")
    assert "report-\\u202egnp.exe" in text
    for raw in ("\u202e", "\u200b", "\u2066"):
        assert raw not in text


def test_a_lone_surrogate_in_names_is_shown_and_recorded(tmp_path):
    model = write_npz(
        tmp_path / "s.npz", name="m\udcff", column_names=np.array(["x\ud800", "y", "z"])
    )
    record, summary = tmp_path / "run.jsonl", tmp_path / "s.csv"
    result = dornvex("report", model, AFIRO, "--jsonl", record, "--summary", summary)
    assert result.returncode == 0, result.stderr
    assert "m\\udcff" in result.stdout
    assert "afiro (" in result.stdout
    first, second = jsonl_lines(record.read_text())
    assert first["summary"]["name"] == "m\udcff"  # the JSON keeps the name
    assert second["ok"]
    assert "m\\udcff" in summary.read_text()


def test_long_names_are_shortened_in_figures_and_file_names(tmp_path):
    long_file = tmp_path / ("L" * 242 + ".npz")  # a name of 246 bytes
    write_npz(long_file, name="N" * (1 << 20))
    plots = tmp_path / "plots"
    result = dornvex(
        "report", long_file, "--plots", plots, "--html", tmp_path / "p.html", "--jsonl", "-"
    )
    assert result.returncode == 0, result.stderr
    (line,) = jsonl_lines(result.stdout)
    assert line["summary"]["name"] == "N" * (1 << 20)
    figures = sorted(os.listdir(plots))
    assert len(figures) == 3
    assert all(len(f.encode()) <= 130 for f in figures)
    assert os.path.getsize(tmp_path / "p.html") < 4 << 20  # the titles are short


def test_bounds_with_tightening_skipped_says_nothing_is_written(tmp_path):
    bounds = tmp_path / "b.csv"
    result = dornvex("report", AFIRO, "--bounds", bounds, "--skip", "tightening", "--json")
    assert result.returncode == 0
    assert "--bounds %s: nothing is written" % bounds in result.stderr
    assert not bounds.exists()


# --- bounds that cross ----------------------------------------------------------------------


@pytest.mark.parametrize(
    ("arrays", "words"),
    [
        ({"bounds": np.float32([[0, 10], [5, 3], [-1, 1]])}, "the variable y has lower bound 5.0"),
        ({"lower": np.float32([6, -np.inf])}, "the constraint r1 has lower bound 6.0"),
    ],
    ids=["variable", "row"],
)
def test_crossed_bounds_are_an_infeasible_model(tmp_path, arrays, words):
    model = write_npz(tmp_path / "m.npz", **arrays)
    result = dornvex("report", model, AFIRO, "--jsonl", "-")
    assert result.returncode == 1
    bad, good = jsonl_lines(result.stdout)
    first = bad["error"].splitlines()[0]
    assert first.startswith("%s: infeasible model: " % model)
    assert words in first
    assert good["ok"]
    # tighten has no point to cut off: it writes the model, and says so
    tightened = dornvex("tighten", model, "-o", tmp_path / "out.npz")
    assert tightened.returncode == 0
    assert "%s: warning: infeasible model: " % model in tightened.stderr
    assert words in tightened.stderr


_FULL_DISK = """
import json, os, subprocess, sys
folder, args = sys.argv[1], sys.argv[2:]
previous = os.path.join(folder, "afiro-sparsity.png")
with open(previous, "wb") as f:
    f.write(b"the previous figure")
with open(os.path.join(folder, "filler"), "wb", buffering=0) as f:
    try:
        while True:
            f.write(b"x" * 512)
    except OSError:
        pass
result = subprocess.run(
    [sys.executable, "-m", "dornvex_models", *args], capture_output=True, text=True
)
with open(previous, "rb") as f:
    kept = f.read()
print(json.dumps({"code": result.returncode, "stderr": result.stderr,
                  "stdout": result.stdout, "files": sorted(os.listdir(folder)),
                  "previous": kept.decode("latin-1")}))
"""


@pytest.mark.parametrize(
    "output", [["--plots", "DIR"], ["--jsonl", "DIR/run.jsonl"]], ids=["plots", "jsonl"]
)
def test_a_full_disk_keeps_the_previous_files(tmp_path, output):
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("a full disk is a 64 KiB tmpfs in a mount namespace of its own: needs root")
    folder = tmp_path / "full"
    folder.mkdir()
    args = [str(folder) if a == "DIR" else a.replace("DIR", str(folder)) for a in output]
    script = "mount -t tmpfs -o size=64k tmpfs %s && exec %s -c %s %s" % (
        folder,
        sys.executable,
        shlex.quote(_FULL_DISK),
        " ".join(shlex.quote(a) for a in [str(folder), "report", AFIRO, *args]),
    )
    probe = subprocess.run(
        ["unshare", "-m", "--propagation", "private", "sh", "-c", script],
        capture_output=True,
        text=True,
        env=command_env(),
        timeout=300,
    )
    if probe.returncode != 0 and "mount" in probe.stderr:
        pytest.skip("no tmpfs can be mounted here: %s" % probe.stderr.strip())
    state = json.loads(probe.stdout)
    assert state["code"] == 1, state["stderr"]
    (line,) = state["stderr"].splitlines()
    assert "No space left on device" in line
    assert output[0] in line
    assert "afiro (" in state["stdout"]  # the report is kept
    assert state["previous"] == "the previous figure"
    assert [f for f in state["files"] if f.startswith(".dornvex-")] == []
