"""Models as tasks on a real dask.distributed cluster: a scheduler and two
single-threaded worker processes on 127.0.0.1, started by the tests."""

import contextlib
import json
import os
import signal
import subprocess
import sys
import time

import pytest
from hostile_models import (
    AFIRO,
    TEXTBOOK,
    command_env,
    dornvex_report,
    jsonl_lines,
    slow_npz,
    started_report,
)
from models_fixtures import untimed

distributed = pytest.importorskip(
    "distributed", reason="the cluster tests need dask.distributed (the cluster extra)"
)
psutil = pytest.importorskip("psutil", reason="psutil comes with dask.distributed")


pytestmark = pytest.mark.command


def _ours():
    """This process's descendants but multiprocessing's own helpers (its
    resource tracker lives as long as this process)."""
    out = []
    for p in psutil.Process().children(recursive=True):
        try:
            if p.status() == psutil.STATUS_ZOMBIE:
                continue
            if any(part in " ".join(p.cmdline()) for part in ("resource_tracker", "forkserver")):
                continue
        except psutil.NoSuchProcess:
            continue
        out.append(p)
    return out


@pytest.fixture(scope="module")
def cluster():
    before = {p.pid for p in _ours()}
    with distributed.LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address=None,
        worker_dashboard_address=None,
    ) as cluster:
        yield cluster
    deadline = time.monotonic() + 10
    while [p for p in _ours() if p.pid not in before] and time.monotonic() < deadline:
        time.sleep(0.2)
    left = [(p.pid, p.cmdline()) for p in _ours() if p.pid not in before]
    assert left == [], "processes left behind: %s" % left


def _comparable(line):
    return line["file"], untimed(line["summary"])


_LOADED = """
import sys
from dornvex_models.cli import main
code = main(sys.argv[1:])
sys.stderr.write("\\nLOADED %s\\n" % " ".join(sorted({m.split(".")[0] for m in sys.modules})))
sys.exit(code)
"""


@pytest.mark.parametrize("model", [AFIRO, TEXTBOOK])
def test_the_command_leaves_the_readers_libraries_to_the_workers(cluster, model):
    """On a cluster the command's own process reads no model: it loads
    neither libSBML nor HiGHS (a local run loads them before it forks)."""
    result = subprocess.run(
        [sys.executable, "-c", _LOADED, "report", "--scheduler", cluster.scheduler_address, model],
        capture_output=True,
        text=True,
        env=command_env(),
        timeout=300,
    )
    assert result.returncode == 0, result.stderr
    loaded = set(result.stderr.rsplit("\nLOADED ", 1)[1].split())
    assert "distributed" in loaded  # the probe sees what was loaded
    assert not loaded & {"libsbml", "highspy"}, sorted(loaded & {"libsbml", "highspy"})


def test_cluster_run_equals_local_run(cluster, tmp_path):
    broken = tmp_path / "broken.mps"
    broken.write_text("NAME x\nROWS\n N obj\nCOLUMNS\n x obj nonsense\n")
    models = [AFIRO, TEXTBOOK, str(broken), AFIRO]
    local = dornvex_report("--jsonl", "-", *models)
    remote = dornvex_report("--scheduler", cluster.scheduler_address, "--jsonl", "-", *models)
    assert remote.returncode == local.returncode == 1, remote.stderr
    here, there = jsonl_lines(local.stdout), jsonl_lines(remote.stdout)
    assert [line["ok"] for line in there] == [True, True, False, True]
    assert [_comparable(x) for x in there if x["ok"]] == [_comparable(x) for x in here if x["ok"]]
    assert there[2]["error"] == here[2]["error"]


def test_budget_on_the_worker_is_that_models_failure(cluster, tmp_path):
    slow = slow_npz(tmp_path / "slow.npz", length=4000)  # about 18 s of passes
    # 3 s, not 1: afiro and the slow model's reading must fit under heavy load
    result = dornvex_report(
        "--scheduler", cluster.scheduler_address, "--timeout", "3", "--jsonl", "-", slow, AFIRO
    )
    bad, good = jsonl_lines(result.stdout)
    assert result.returncode == 1
    assert bad["error"] == "%s: time limit of 3 s reached in bound tightening" % slow
    assert good["ok"]


def test_a_worker_killed_mid_run_is_survived(cluster, tmp_path):
    slow = slow_npz(tmp_path / "slow.npz", length=2500)
    client = distributed.Client(cluster.scheduler_address, set_as_default=False)
    process = started_report("--scheduler", cluster.scheduler_address, "--jsonl", "-", slow, AFIRO)
    try:
        # the worker that runs the slow model, and the model's own process
        deadline = time.monotonic() + 60
        victim = None
        while victim is None:
            assert time.monotonic() < deadline
            assert process.poll() is None
            for address, keys in client.processing().items():
                if any(str(k).startswith("dornvex-model-0-") for k in keys):
                    victim = address
            time.sleep(0.1)
        pid = client.run(os.getpid, workers=[victim])[victim]
        deadline = time.monotonic() + 30
        while not psutil.Process(pid).children():
            assert time.monotonic() < deadline
            time.sleep(0.1)
        (child,) = psutil.Process(pid).children()
        os.kill(pid, signal.SIGKILL)
        out, err = process.communicate(timeout=180)
    finally:
        if process.poll() is None:
            process.kill()
        client.close()
    # the model's process went with its worker, the task ran again elsewhere
    psutil.wait_procs([child], timeout=10)
    assert not child.is_running() or child.status() == psutil.STATUS_ZOMBIE
    assert process.returncode == 0, err
    lines = jsonl_lines(out)
    assert [line["ok"] for line in lines] == [True, True]
    assert lines[0]["summary"]["name"] == "slow"
    cluster.wait_for_workers(2, timeout=60)


def test_models_that_share_a_task_whose_worker_dies_run_again_each_on_its_own(tmp_path):
    """Short models share tasks; when the worker of such a task dies and the
    scheduler gives it up (no retries allowed here), each of its models runs
    again in a task of its own, and every model is reported in its place."""
    import dask

    slow = slow_npz(tmp_path / "slow.npz", length=2500)
    broken = tmp_path / "broken.mps"
    broken.write_text("NAME x\nROWS\n N obj\nCOLUMNS\n x obj nonsense\n")
    models = [str(slow), AFIRO, str(broken)] + [AFIRO] * 33  # two threads: 2 models a task
    with (
        dask.config.set({"distributed.scheduler.allowed-failures": 0}),
        distributed.LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=None,
            worker_dashboard_address=None,
        ) as own,
        distributed.Client(own.scheduler_address, set_as_default=False) as client,
    ):
        process = started_report("--scheduler", own.scheduler_address, "--jsonl", "-", *models)
        try:
            deadline = time.monotonic() + 60
            victim = None
            while victim is None:
                assert time.monotonic() < deadline
                assert process.poll() is None
                for address, keys in client.processing().items():
                    if any(str(k).startswith("dornvex-model-0-1-") for k in keys):
                        victim = address
                time.sleep(0.1)
            os.kill(client.run(os.getpid, workers=[victim])[victim], signal.SIGKILL)
            out, err = process.communicate(timeout=180)
        finally:
            if process.poll() is None:
                process.kill()
    assert process.returncode == 1, err
    lines = jsonl_lines(out)
    assert [line["file"] for line in lines] == models
    assert [line["ok"] for line in lines] == [True, True, False] + [True] * 33
    assert lines[0]["summary"]["name"] == "slow"
    assert lines[2]["error"].startswith("%s: " % broken)
    assert "could not run" not in out + err


def test_scheduler_without_distributed_names_the_extra(tmp_path):
    stub = tmp_path / "stub"
    stub.mkdir()
    (stub / "distributed.py").write_text("raise ImportError('no distributed here')\n")
    path = os.pathsep.join([str(stub)] + [p for p in sys.path if p])
    result = dornvex_report("--scheduler", "tcp://127.0.0.1:1", AFIRO, env={"PYTHONPATH": path})
    assert result.returncode == 2
    assert 'pip install "dornvex[cluster]"' in result.stderr
    assert "distributed" in result.stderr


def test_unreachable_scheduler_is_one_line(tmp_path):
    result = dornvex_report("--scheduler", "tcp://127.0.0.1:9", AFIRO, timeout=120)
    assert result.returncode == 2
    assert "Traceback" not in result.stderr
    assert "--scheduler" in result.stderr  # names the option


def test_fva_of_one_model_split_over_the_workers(cluster, tmp_path):
    pytest.importorskip("highspy", reason="--fva needs highspy (the models extra)")
    import numpy as np
    import scipy.sparse as sp

    import dornvex_models as dm

    rng = np.random.default_rng(7)
    m, n = 60, 300
    matrix = sp.random(m, n, density=0.05, random_state=rng, format="csr")
    matrix.data[:] = rng.integers(1, 4, matrix.nnz)
    path = tmp_path / "wide.npz"
    dm.ConstraintSystem(
        matrix=sp.csr_matrix(matrix, dtype=np.float32),
        lower=np.full(m, -np.inf),
        upper=np.full(m, 20.0),
        bounds=np.tile(np.float32([0, 10]), (n, 1)),
        name="wide",
    ).save_npz(path)
    local = dornvex_report("--fva", "--only", "tightening", "--jsonl", "-", path)
    remote = dornvex_report(
        "--scheduler",
        cluster.scheduler_address,
        "--fva",
        "--only",
        "tightening",
        "--jsonl",
        "-",
        path,
    )
    assert remote.returncode == local.returncode == 0, remote.stderr
    (here,), (there,) = jsonl_lines(local.stdout), jsonl_lines(remote.stdout)
    a, b = here["summary"]["fva"], there["summary"]["fva"]
    assert b["status"] == "optimal"
    assert b["jobs"] == 2
    np.testing.assert_allclose(b["minimum"], a["minimum"], rtol=0, atol=1e-7)
    np.testing.assert_allclose(b["maximum"], a["maximum"], rtol=0, atol=1e-7)
    assert b["comparison"]["violations"] == a["comparison"]["violations"]


def _wide(seed, m=40, n=200):
    """A random LP whose columns share rows, with varied ranges."""
    import numpy as np
    import scipy.sparse as sp

    import dornvex_models as dm

    rng = np.random.default_rng(seed)
    matrix = sp.random(m, n, density=0.06, random_state=rng, format="csr")
    matrix.data[:] = rng.integers(1, 4, matrix.nnz) * rng.choice([-1.0, 1.0], matrix.nnz)
    return dm.ConstraintSystem(
        matrix=matrix,
        lower=np.full(m, -np.inf),
        upper=rng.integers(5, 30, m).astype(float),
        bounds=np.column_stack([-rng.integers(0, 10, n), rng.integers(1, 10, n)]).astype(float),
        name="wide-%d" % seed,
    )


def _new_clients(cluster, before):
    """The scheduler's clients that were not there ``before`` (a set of
    their ids), once those have left or a bounded time has passed."""
    deadline = time.monotonic() + 30
    while set(cluster.scheduler.clients) - before and time.monotonic() < deadline:
        time.sleep(0.05)
    return set(cluster.scheduler.clients) - before


def test_ranges_on_the_cluster_are_one_process_ranges_for_models_connected_at_once(cluster):
    """Two models scattered to one scheduler before either runs (as two
    models of a run do): each chunk gets its own model's data, and the
    ranges are those of one process, bit for bit."""
    pytest.importorskip("highspy", reason="the ranges by LP need highspy")
    import numpy as np

    from dornvex_models.analysis.fva import variability
    from dornvex_models.analysis.fva_cluster import DaskConnection

    systems = [_wide(3), _wide(4)]
    before = set(cluster.scheduler.clients)
    connections = [DaskConnection(cluster.scheduler_address, s) for s in systems]
    for c in connections:
        c.pool()  # connected and scattered
    for system, connection in zip(systems, connections):
        here = variability(system, jobs=1)
        there = variability(system, scheduler=connection)
        assert there.status == here.status == "optimal"
        assert there.jobs == 2
        np.testing.assert_array_equal(there.minimum, here.minimum)
        np.testing.assert_array_equal(there.maximum, here.maximum)
    again = variability(systems[0], scheduler=cluster.scheduler_address)
    np.testing.assert_array_equal(again.minimum, variability(systems[0]).minimum)
    assert _new_clients(cluster, before) == set()


class _Interrupted(BaseException):
    pass


@pytest.mark.parametrize(
    ("stage", "nth"),
    [("determinable variables", 1), ("answers", 1), ("fva", 1), ("fva", 3)],
    ids=["first-stage", "answers", "ranges", "ranges-with-chunks-running"],
)
def test_an_analysis_interrupted_leaves_no_connection(cluster, stage, nth):
    """The ranges' connection is made while the other stages run; an
    analysis stopped at any stage (Ctrl-C), while connecting or with chunks
    on the workers, closes it."""
    pytest.importorskip("highspy", reason="the ranges by LP need highspy")
    from dornvex_models.analysis import analyse

    seen = []

    def on_stage(name):
        seen.extend([name] * name.startswith(stage))
        if len(seen) == nth:
            raise _Interrupted(name)

    before = set(cluster.scheduler.clients)
    with pytest.raises(_Interrupted):
        analyse(_wide(5), on_stage=on_stage, fva=True, fva_scheduler=cluster.scheduler_address)
    assert _new_clients(cluster, before) == set()


def _own_process(*args):
    return subprocess.Popen(
        [sys.executable, "-m", *args],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        start_new_session=True,
    )


@pytest.fixture
def scheduler_process(tmp_path):
    """A scheduler in a process of its own (killed by the test or at its
    end) and a function that starts a worker for it."""
    info = tmp_path / "scheduler.json"
    started = [
        _own_process(
            "distributed.cli.dask_scheduler",
            "--host",
            "127.0.0.1",
            "--port",
            "0",
            "--no-dashboard",
            "--scheduler-file",
            str(info),
        )
    ]
    deadline = time.monotonic() + 60
    while not (info.exists() and info.read_text().strip().endswith("}")):
        assert time.monotonic() < deadline, "the scheduler did not start"
        time.sleep(0.1)
    address = json.loads(info.read_text())["address"]

    def worker():
        started.append(
            _own_process(
                "distributed.cli.dask_worker",
                "--nthreads",
                "1",
                "--no-dashboard",
                "--scheduler-file",
                str(info),
            )
        )

    try:
        yield address, started[0], worker
    finally:
        for process in started:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGKILL)
            process.wait()


@pytest.mark.parametrize(
    ("options", "waited"),
    [(["--scheduler-wait", "2"], "2 s"), (["--scheduler-wait", "60", "--timeout", "2"], "2 s")],
    ids=["scheduler-wait", "timeout"],
)
def test_scheduler_without_workers_ends_the_run(scheduler_process, tmp_path, options, waited):
    address, _, _ = scheduler_process
    record = tmp_path / "run.jsonl"
    start = time.monotonic()
    result = dornvex_report("--scheduler", address, *options, "--jsonl", record, AFIRO, timeout=120)
    assert time.monotonic() - start < 60
    assert result.returncode == 1
    assert result.stderr.count("\n") == 1, result.stderr
    assert "no worker on the scheduler for %s" % waited in result.stderr
    assert "1 model not finished" in result.stderr
    assert record.read_text() == ""


def test_a_scheduler_that_dies_leaves_its_running_models_to_resume(scheduler_process, tmp_path):
    address, scheduler, worker = scheduler_process
    worker()
    slow = slow_npz(tmp_path / "slow.npz", length=4000)
    record = tmp_path / "run.jsonl"
    process = started_report(
        "--scheduler", address, "--scheduler-wait", "5", "--jsonl", record, AFIRO, slow
    )
    try:
        deadline = time.monotonic() + 120
        while not record.exists() or record.read_text().count("\n") < 1:
            assert time.monotonic() < deadline, "afiro was not reported"
            assert process.poll() is None, process.communicate()
            time.sleep(0.1)
        os.killpg(scheduler.pid, signal.SIGKILL)  # while the slow model runs
        _, err = process.communicate(timeout=120)
    finally:
        if process.poll() is None:
            process.kill()
    assert process.returncode == 1, err
    assert "Traceback" not in err
    assert "the connection to the scheduler was lost" in err
    lines = jsonl_lines(record.read_text())
    assert [(line["file"], line["ok"]) for line in lines] == [(AFIRO, True)]
    # the slow model has no line: a resumed run (here on this machine) runs it
    again = dornvex_report("--jsonl", record, "--resume", "--timeout", "1", AFIRO, slow)
    assert "resuming: 1 of 2 models already in" in again.stderr
    assert [line["file"] for line in jsonl_lines(record.read_text())] == [AFIRO, str(slow)]
