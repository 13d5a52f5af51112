"""Runs of ``dornvex report`` that must survive their models: worker
processes with budgets, streamed reports, Ctrl-C, output folders, figure
names, stage selection and exit codes."""

import json
import multiprocessing
import os
import signal
import subprocess
import sys
import time
import uuid

import pytest

pytest.importorskip("highspy")
pytest.importorskip("libsbml")
pytest.importorskip("rich")

from hostile_models import (
    AFIRO,
    TEXTBOOK,
    dornvex_report,
    huge_npz,
    jsonl_lines,
    slow_npz,
    started_report,
)
from models_fixtures import lp_model, write

from dornvex_models.cli import parser as cli
from dornvex_models.cli.report import run_options
from dornvex_models.errors import EXIT_PIPE, UsageError
from dornvex_models.execution import local, model, options as run, worker
from dornvex_models.report.progress import ProgressDisplay

pytestmark = pytest.mark.command


@pytest.fixture(scope="module")
def slow(tmp_path_factory):
    """A 40 KB model whose bound tightening runs for about 15 s."""
    return slow_npz(tmp_path_factory.mktemp("slow") / "slow.npz", length=4000)


def processes_with(mark):
    """Pids of the processes whose environment holds ``mark``."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if mark.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


# --- budgets -----------------------------------------------------------------------------


def test_time_limit_names_the_stage_and_the_run_goes_on(slow):
    start = time.monotonic()
    result = dornvex_report("--timeout", "1", "--jsonl", "-", slow, AFIRO)
    assert time.monotonic() - start < 20
    assert result.returncode == 1
    assert "Traceback" not in result.stderr
    bad, good = jsonl_lines(result.stdout)
    assert bad["error"] == "%s: time limit of 1 s reached in bound tightening" % slow
    assert good["ok"]
    assert good["summary"]["name"] == "afiro"


def test_a_stage_that_may_take_long_is_announced_and_can_be_skipped(slow):
    result = dornvex_report("--skip", "tightening", "--jsonl", "-", slow)
    assert result.returncode == 0, result.stderr
    (line,) = jsonl_lines(result.stdout)
    assert line["summary"]["bound_tightening"] is None
    assert line["summary"]["warnings"] == []
    warned = dornvex_report("--timeout", "1", slow)
    assert "warning: bound tightening may take long: its longest row has 4000 entries" in (
        warned.stderr
    )


@pytest.mark.parametrize(
    ("shape", "entries", "stages", "warned"),
    [
        ((8000, 8000), "diagonal", None, ["reduced row echelon form"]),
        ((8000, 8000), "diagonal", ("bound tightening",), []),
        ((3, 5000), "dense", None, ["bound tightening"]),
        ((0, 4), "none", None, ["empty"]),
        ((20, 20), "diagonal", None, []),
    ],
)
def test_stage_warnings_from_the_shape(shape, entries, stages, warned):
    import numpy as np
    import scipy.sparse as sp

    from dornvex_models import ConstraintSystem

    m, n = shape
    if entries == "diagonal":
        matrix = sp.eye(m, n, format="csr", dtype=np.float32)
    elif entries == "dense":
        matrix = sp.csr_matrix(np.ones(shape, np.float32))
    else:
        matrix = sp.csr_matrix(shape, dtype=np.float32)
    system = ConstraintSystem(
        matrix=matrix, lower=np.zeros(m), upper=np.zeros(m), bounds=np.zeros((n, 2))
    )
    texts = model.stage_warnings(system, stages)
    assert len(texts) == len(warned)
    for text, words in zip(texts, warned):
        assert words in text


def test_memory_limit(tmp_path):
    huge = huge_npz(tmp_path / "huge.npz")
    result = dornvex_report("--max-memory", "400M", "--jsonl", "-", huge, AFIRO)
    assert result.returncode == 1
    assert "Traceback" not in result.stderr
    bad, good = jsonl_lines(result.stdout)
    assert bad["error"] == "%s: memory limit of 400 MiB reached while reading" % huge
    assert good["ok"]


@pytest.mark.parametrize("model", [AFIRO, TEXTBOOK], ids=["mps", "sbml"])
def test_a_small_budget_counts_only_what_the_model_adds(model):
    """The worker inherits the command's libraries (hundreds of MB of address
    space): a budget of 100M is still plenty for a small model."""
    result = dornvex_report("--max-memory", "100M", "--jsonl", "-", model)
    assert result.returncode == 0, result.stderr
    (line,) = jsonl_lines(result.stdout)
    assert line["ok"], line


def test_many_jobs_never_blame_a_memory_option_not_given():
    args = cli.build_parser().parse_args(["report", "--jobs", "1000", AFIRO])
    options = run_options(args, jobs=1000)
    assert options.max_memory == max(run.physical_memory() // 2000, 64 << 20)
    args = cli.build_parser().parse_args(["report", "--max-memory", "1M", AFIRO])
    with pytest.raises(UsageError, match="--max-memory 1 MiB is too small"):
        run_options(args, jobs=1)


def test_default_budgets():
    args = cli.build_parser().parse_args(["report", AFIRO])
    options = run_options(args, jobs=2)
    assert options.timeout == cli.DEFAULT_TIMEOUT == 600
    assert options.max_memory == run.physical_memory() // 4
    assert run.RunOptions().timeout is None
    assert run.RunOptions().max_memory is None
    args = cli.build_parser().parse_args(["report", "--timeout", "0", "--max-memory", "0", AFIRO])
    options = run_options(args, jobs=1)
    assert options.timeout is None
    assert options.max_memory is None


@pytest.mark.parametrize(
    ("option", "value"),
    [
        ("--timeout", "-1"),
        ("--timeout", "nan"),
        ("--max-memory", "lots"),
        ("--max-memory", "1M"),
        ("--max-decompressed", "-5"),
        ("--max-xml-depth", "0"),
        ("--skip", "everything"),
        ("--jobs", "-1"),
    ],
)
def test_bad_option_values_stop_before_any_work(option, value):
    result = dornvex_report("--json", option, value, AFIRO)
    assert result.returncode == 2
    assert result.stdout == ""
    assert option in result.stderr or "max-memory" in result.stderr
    assert "Traceback" not in result.stderr


# --- the worker processes (through the library API, with a stand-in model run) ------------


def _sleeping_model(index, path, stem, options, stage=None, warn=None):
    """Starts a grandchild that would outlive the worker, then sleeps."""
    import resource

    child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    limit = resource.getrlimit(resource.RLIMIT_DATA)[0]
    with open(path, "w") as f:
        f.write("%d %d %d\n" % (child.pid, limit, worker.memory_in_use()[0]))
    stage(index, "bound tightening")
    time.sleep(60)


def _model_with_a_pool(index, path, stem, options, stage=None, warn=None):
    """A model run that spreads work over processes of its own."""
    import multiprocessing

    with multiprocessing.get_context("spawn").Pool(2) as pool:
        squares = pool.map(abs, [-1, -2, -3])
    return {"ok": True, "summary": {"file": path, "squares": squares}}


class _Silent:
    enabled = False

    def stage(self, index, name):
        pass

    def warning(self, text):
        pass


def test_timeout_kills_the_workers_children(tmp_path, monkeypatch):
    monkeypatch.setattr(worker, "run_model", _sleeping_model)
    note = tmp_path / "note"
    results = {}
    options = run.RunOptions(timeout=1.0, max_memory=1 << 30)
    start = time.monotonic()
    local.run_models(
        [str(note)], ["m"], options, 1, _Silent(), lambda i, r: results.setdefault(i, r)
    )
    assert time.monotonic() - start < 10
    assert results[0] == {
        "ok": False,
        "error": "%s: time limit of 1 s reached in bound tightening" % note,
    }
    pid, limit, held = map(int, note.read_text().split())
    # the budget on top of what the worker held when it set it
    assert 0 < limit - (1 << 30) <= held
    deadline = time.monotonic() + 5
    while os.path.exists("/proc/%d" % pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    # The grandchild was killed with the worker's process group (it may stay
    # a zombie of init for a moment, but it no longer runs).
    if os.path.exists("/proc/%d/stat" % pid):
        with open("/proc/%d/stat" % pid) as f:
            assert f.read().split(")")[1].split()[0] in ("Z", "X")


def test_a_worker_may_start_processes_of_its_own(tmp_path, monkeypatch):
    monkeypatch.setattr(worker, "run_model", _model_with_a_pool)
    results = {}
    local.run_models(["a"], ["a"], run.RunOptions(timeout=60), 1, _Silent(), results.setdefault)
    assert results[0] == {"ok": True, "summary": {"file": "a", "squares": [1, 2, 3]}}


def _noting_model(index, path, stem, options, stage=None, warn=None):
    """Notes its process, its temporary folder and its memory limit; a path
    named "crash" ends its worker without a result, after a last word."""
    import resource
    import tempfile as tf

    here = tf.gettempdir()
    if os.path.basename(path) == "crash":
        sys.stderr.write("the crashing model's last word\n")
        sys.stderr.flush()
        os._exit(3)
    if os.path.basename(path) == "big":
        big = bytearray(150 << 20)  # held by the worker after the model, as a leak would
        _noting_model.kept = big
    limit = resource.getrlimit(resource.RLIMIT_DATA)[0]
    return {"ok": True, "summary": {"pid": os.getpid(), "tmp": here, "limit": limit}}


def test_workers_run_model_after_model_and_a_dead_one_is_replaced(tmp_path, monkeypatch):
    monkeypatch.setattr(worker, "run_model", _noting_model)
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    names = ["a", "big", "b", "crash", "c"]
    results = {}
    options = run.RunOptions(timeout=60, max_memory=200 << 20)
    local.run_models(names, names, options, 1, _Silent(), results.setdefault)
    a, big, b, crash, c = (results[i] for i in range(5))
    pids = [r["summary"]["pid"] for r in (a, big, b, c)]
    assert pids[0] == pids[1] == pids[2] != pids[3]  # one worker, a new one after the crash
    assert crash["ok"] is False
    assert "exit code 3" in crash["error"]
    assert "crashing model's last word" in crash["error"]
    folders = [r["summary"]["tmp"] for r in (a, big, b, c)]
    assert len(set(folders)) == 4  # a folder of its own for each model, removed after it
    assert not any(os.path.exists(f) for f in folders)
    assert os.listdir(tmp_path) == []
    # the budget is each model's: on top of what the worker holds when it starts
    assert b["summary"]["limit"] - a["summary"]["limit"] >= 150 << 20


def test_a_resident_worker_runs_the_next_runs_with_their_own_budgets(monkeypatch):
    """A Dask worker's thread keeps its worker process from task to task;
    each run's memory budget is its own, none where the run has none."""
    monkeypatch.setattr(worker, "run_model", _noting_model)
    resident = local.Resident()
    results = []
    try:
        for budget in (200 << 20, None, 300 << 20):
            options = run.RunOptions(timeout=60, max_memory=budget)
            local.run_models(
                ["a"], ["a"], options, 1, _Silent(), lambda i, r: results.append(r), None, resident
            )
        (kept,) = resident.known
        assert kept.process.is_alive()
    finally:
        resident.close()
    assert not kept.process.is_alive()
    assert not os.path.exists(resident.base)
    limits = [r["summary"]["limit"] for r in results]
    assert len({r["summary"]["pid"] for r in results}) == 1
    assert limits[1] == -1  # unlimited, as the worker started
    assert 0 < limits[0] < limits[2] != -1


def test_the_workers_of_an_ended_thread_are_ended(monkeypatch):
    import threading

    from dornvex_models.execution import cluster

    monkeypatch.setattr(worker, "run_model", _noting_model)
    monkeypatch.setattr(cluster, "_residents", {})
    kept = []

    def task():
        resident = cluster._resident()
        options = run.RunOptions(timeout=60)
        local.run_models(["a"], ["a"], options, 1, _Silent(), {}.setdefault, None, resident)
        kept.append((resident, resident.known[0]))

    thread = threading.Thread(target=task)
    thread.start()
    thread.join()
    (resident, process), here = kept[0], cluster._resident()
    try:
        # dead with its thread (the parent-death signal); its folder removed at the next task
        process.process.join(10)
        assert not process.process.is_alive()
        assert not os.path.exists(resident.base)
        assert list(cluster._residents.values()) == [(threading.current_thread(), here)]
    finally:
        cluster._close_residents()


@pytest.mark.parametrize(
    ("owner", "step"),
    [(local._Workers, "new"), (worker.Worker, "start")],
    ids=["worker started", "model sent"],
)
def test_ctrl_c_while_a_worker_is_started_leaves_no_worker_behind(monkeypatch, owner, step):
    """A Ctrl-C between a worker's start and its place among the running
    ones: the worker is ended all the same (multiprocessing would otherwise
    wait for it when the command exits)."""
    monkeypatch.setattr(worker, "run_model", _noting_model)
    original = getattr(owner, step)

    def interrupted(self, *args):
        original(self, *args)
        raise KeyboardInterrupt

    monkeypatch.setattr(owner, step, interrupted)
    with pytest.raises(KeyboardInterrupt):
        local.run_models(["a"], ["a"], run.RunOptions(timeout=60), 1, _Silent(), {}.setdefault)
    left = [p for p in multiprocessing.active_children() if p.name.startswith("dornvex-worker")]
    assert left == []


# --- streaming and Ctrl-C ------------------------------------------------------------------


@pytest.mark.parametrize("jobs", ["1", "2"])
def test_ctrl_c_stops_everything_and_keeps_what_finished(tmp_path, slow, jobs):
    mark = "DORNVEX_TEST_RUN=%s" % uuid.uuid4().hex
    key, value = mark.split("=")
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    models = [AFIRO, slow, TEXTBOOK, slow, AFIRO]
    process = started_report(
        "--jobs", jobs, "--jsonl", "-", *models, env={key: value, "TMPDIR": str(tmp)}
    )
    try:
        # The first model's report arrives while the slow one still runs.
        first = json.loads(process.stdout.readline())
        assert first["file"] == AFIRO
        assert first["ok"]
        time.sleep(1.0)  # the slow model is well into its analyses
        assert process.poll() is None
        sent = time.monotonic()
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=30)
        took = time.monotonic() - sent
    finally:
        if process.poll() is None:
            process.kill()
    assert process.returncode == 130
    assert took < 2.0
    assert "Traceback" not in err
    assert "KeyboardInterrupt" not in err
    assert err.strip().splitlines()[-1].startswith("dornvex: interrupted: ")
    assert len(err.strip().splitlines()) == 1 + err.count("warning")
    finished = [first, *jsonl_lines(out)]
    assert [f["file"] for f in finished][:1] == [AFIRO]
    if jobs == "2":  # textbook ran beside the slow model and finished
        assert "%s" % TEXTBOOK in [f["file"] for f in finished]
    time.sleep(0.2)
    assert processes_with(mark) == []
    assert os.listdir(tmp) == []


def test_reports_are_streamed_in_input_order(tmp_path):
    lp = write(tmp_path / "small.lp", lp_model(" c1: x + y <= 4\n c2: x - y = 1", " x <= 9"))
    models = [TEXTBOOK, AFIRO, lp, AFIRO]
    result = dornvex_report("--jobs", "2", "--jsonl", tmp_path / "out.jsonl", *models)
    assert result.returncode == 0, result.stderr
    lines = jsonl_lines((tmp_path / "out.jsonl").read_text())
    assert [(line["index"], line["file"]) for line in lines] == list(enumerate(map(str, models)))
    assert result.stdout.index("e_coli_core") < result.stdout.index("afiro")


def test_progress_display_steps_aside_for_reports():
    import io

    from rich.console import Console

    console = Console(file=io.StringIO(), force_terminal=True)
    display = ProgressDisplay(console, ["a.mps"])
    display._start()
    printed = []
    display.above(lambda: printed.append(display.progress.live.is_started))
    assert printed == [False]
    assert display.progress.live.is_started
    display.close()


# --- output folders, names of figures, the pipe ----------------------------------------------


@pytest.mark.parametrize(
    ("make", "words"),
    [
        (lambda p: p.write_text("x") and p, "not a directory"),
        (lambda p: p.write_text("x") and p / "sub", "cannot write figures there"),
        (lambda p: "/proc/self", "cannot write figures there"),
        (lambda p: "/proc/no-such-dir/figures", "cannot write figures there"),
    ],
)
def test_unusable_plots_directory_stops_before_any_work(tmp_path, make, words):
    target = make(tmp_path / "taken")
    for jobs in ("1", "2"):
        result = dornvex_report("--jobs", jobs, "--plots", target, AFIRO, TEXTBOOK)
        assert result.returncode == 2
        assert result.stdout == ""
        assert result.stderr.count("\n") == 1
        assert words in result.stderr


def test_unusable_jsonl_file(tmp_path):
    result = dornvex_report("--jsonl", tmp_path / "missing" / "out.jsonl", AFIRO)
    assert result.returncode == 2
    assert result.stdout == ""
    assert "--jsonl" in result.stderr
    both = dornvex_report("--json", "--jsonl", "-", AFIRO)
    assert both.returncode == 2
    assert "choose one" in both.stderr


def test_figure_names_are_unique(tmp_path):
    with open(AFIRO) as f:
        data = f.read()
    models = [
        write(tmp_path / "dup1" / "afiro.mps", data) if (tmp_path / "dup1").mkdir() is None else 0,
        write(tmp_path / "dup2" / "afiro.mps", data) if (tmp_path / "dup2").mkdir() is None else 0,
        write(tmp_path / "afiro-2.mps", data),
        write(tmp_path / "AFIRO.mps", data),
    ]
    plots = tmp_path / "figures"
    result = dornvex_report("--json", "--plots", plots, *models)
    assert result.returncode == 0, result.stderr
    stems = [
        os.path.basename(m["plots"][0])[: -len("-sparsity.png")]
        for m in json.loads(result.stdout)["models"]
    ]
    assert stems == ["afiro", "afiro-3", "afiro-2", "AFIRO-4"]
    assert len(os.listdir(plots)) == 12


def test_closed_stdout_ends_quietly():
    process = started_report("--json", *[AFIRO] * 6, text=False)
    process.stdout.readline()
    process.stdout.close()
    err = process.stderr.read().decode()
    assert process.wait(timeout=60) == EXIT_PIPE
    assert "Traceback" not in err
    assert "BrokenPipe" not in err


# --- stage selection ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("args", "run"),
    [
        (["--skip", "tightening"], {"determinable", "properties", "groups", "echelon"}),
        (
            ["--skip", "echelon", "--skip", "bound-tightening"],
            {"determinable", "properties", "groups"},
        ),
        (["--only", "groups"], {"groups"}),
        (["--only", "free-variable groups", "--only", "determinable"], {"groups", "determinable"}),
    ],
)
def test_skip_and_only(args, run):
    result = dornvex_report(*args, "--jsonl", "-", AFIRO)
    assert result.returncode == 0, result.stderr
    (line,) = jsonl_lines(result.stdout)
    keys = {
        "determinable": "determinable_variables",
        "properties": "constraint_properties",
        "groups": "free_variable_groups",
        "echelon": "reduced_row_echelon_form",
        "tightening": "bound_tightening",
    }
    for short, key in keys.items():
        assert (line["summary"][key] is not None) == (short in run)
    table = dornvex_report(*args, AFIRO)
    assert table.returncode == 0
    assert table.stdout.count("skipped") == 5 - len(run)
