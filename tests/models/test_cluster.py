"""Models as tasks on a real dask.distributed cluster: a scheduler and two
single-threaded worker processes on 127.0.0.1, started by the tests."""

import os
import signal
import sys
import time

import pytest
from hostile_models import AFIRO, TEXTBOOK, dornvex_report, jsonl_lines, slow_npz, started_report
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
    slow = slow_npz(tmp_path / "slow.npz", length=4000)
    result = dornvex_report(
        "--scheduler", cluster.scheduler_address, "--timeout", "1", "--jsonl", "-", slow, AFIRO
    )
    bad, good = jsonl_lines(result.stdout)
    assert result.returncode == 1
    assert bad["error"] == "%s: time limit of 1 s reached in bound tightening" % slow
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
