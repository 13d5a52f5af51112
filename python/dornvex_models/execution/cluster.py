"""Models run as tasks on a ``dask.distributed`` cluster, each still in a worker process of its own.

``run_models_dask(address, paths, stems, options, display, finished)`` sends
each model as one task to the scheduler at ``address``.  On the worker the
task runs the model as the command does on one machine: in a worker process
of the Dask worker's thread, forked at its first task and kept for the next
ones, with the same time and memory budgets (``local.run_models``), so that
a reading library that crashes, a model that runs out of time or memory is
that model's failure, and the Dask worker lives on.  The task renders the
model's text for the command's outputs, which only write it.  Results come
back as the tasks finish, fetched together.  A worker that dies while it runs a model (killed,
out of memory at the level of the machine) makes the scheduler run the task
again on another worker; after ``allowed-failures`` such deaths (Dask's
setting, 3 by default) the model is reported as failed.

The scheduler itself is watched: when it has had no worker for
``worker_wait`` seconds (``--scheduler-wait``, at most ``--timeout``), or
the connection to it is lost and not back within that time, the run ends
with one line (``SchedulerError``).  The models not finished by then are
handed to no output, so that the JSON lines record has no line of them and
``--resume`` runs them.

Workers need ``dornvex[models]`` installed and must see the model files (and
a ``--plots`` directory) under the same paths as the command; paths are
made absolute before they are sent.
"""

from __future__ import annotations

import atexit
import contextlib
import dataclasses
import logging
import multiprocessing
import multiprocessing.util
import os
import threading
import time
import uuid
from collections.abc import Iterator, Sequence
from typing import TYPE_CHECKING, Any, Callable

from dornvex_models.errors import SchedulerError, SchedulerLostError
from dornvex_models.processes import DASK_CONNECT_TIMEOUT, dask_client, distributed_module
from dornvex_models.system import StrPath

from .local import Resident, run_models
from .options import WORKER_DEFAULT_MEMORY, ModelResult, RunOptions, physical_memory
from .worker import Display

if TYPE_CHECKING:
    from distributed import Future


class _Quiet:
    """The progress display of a task on a worker: nothing to show."""

    def stage(self, index: int, name: str) -> None:
        pass

    def warning(self, text: str) -> None:
        pass


_daemon_lock = threading.Lock()
_daemon_users: list[Any] = [0, None]  # blocks in _children_allowed, the flag they found


@contextlib.contextmanager
def _children_allowed() -> Iterator[None]:
    """Lets this (Dask worker) process start a child process.

    Dask starts its worker processes as daemonic multiprocessing processes,
    and multiprocessing refuses children to those.  The model's child is
    always ended by the task (and set to die with the worker, see
    ``worker``), which is what the refusal guards against."""
    # the private settings of the process, where multiprocessing keeps the flag
    config = multiprocessing.current_process()._config  # type: ignore[attr-defined]
    with _daemon_lock:
        if _daemon_users[0] == 0:
            _daemon_users[1] = config.get("daemon")
            config["daemon"] = False
        _daemon_users[0] += 1
    try:
        yield
    finally:
        with _daemon_lock:
            _daemon_users[0] -= 1
            if _daemon_users[0] == 0:
                config["daemon"] = _daemon_users[1]


_resident_lock = threading.Lock()
#: the worker processes kept by each thread of this (Dask worker) process
_residents: dict[int, tuple[threading.Thread, Resident]] = {}


def _close_residents() -> None:
    with _resident_lock:
        kept = [resident for _thread, resident in _residents.values()]
        _residents.clear()
    for resident in kept:
        resident.close()


def _resident() -> Resident:
    """The worker processes this thread keeps from one task to the next.

    A worker process dies with the thread that forked it (the parent-death
    signal), so each thread keeps its own; those of threads that have ended
    are ended and their folders removed.  They are all ended when this
    process exits (before multiprocessing would wait for them)."""
    me = threading.current_thread()
    with _resident_lock:
        if not _residents:
            atexit.register(_close_residents)
            multiprocessing.util.Finalize(None, _close_residents, exitpriority=10)
        gone = [
            _residents.pop(ident)[1]
            for ident, (thread, _) in list(_residents.items())
            if thread is not me and not thread.is_alive()
        ]
        entry = _residents.get(me.ident or 0)
        if entry is None or entry[0] is not me:
            entry = _residents[me.ident or 0] = (me, Resident())
    for resident in gone:
        resident.close()
    return entry[1]


def _worker_memory(options: RunOptions) -> RunOptions:
    if options.max_memory != WORKER_DEFAULT_MEMORY:
        return options
    threads = 1
    with contextlib.suppress(ImportError, ValueError, AttributeError):
        threads = distributed_module("--scheduler").get_worker().state.nthreads
    total = physical_memory()
    return dataclasses.replace(options, max_memory=total // (2 * threads) if total else None)


def model_task(
    index: int, path: StrPath, stem: str, options: RunOptions, shown: str | None = None
) -> dict[str, Any]:
    """One model on a Dask worker, in a worker process with the budgets of
    ``options``; returns what ``model.run_model`` returns, with the outputs'
    text rendered there (the summary naming the file as ``shown``)."""
    return models_task([path], [stem], options, None if shown is None else [shown])[0]


def models_task(
    paths: Sequence[StrPath],
    stems: Sequence[str],
    options: RunOptions,
    shown: Sequence[str] | None = None,
) -> list[dict[str, Any]]:
    """Models on a Dask worker, one after the other, each in the worker
    process that this thread keeps (``_resident``) with the budgets of
    ``options``, as ``model_task`` runs one; their results in order."""
    options = _worker_memory(options)
    out: dict[int, ModelResult] = {}
    seceded = False
    if options.fva_scheduler:
        # the model's LPs run as tasks on the workers, this one included:
        # its thread waits without holding a slot meanwhile
        distributed = distributed_module("--scheduler")
        distributed.secede()
        seceded = True
    try:
        with _children_allowed():
            run_models(paths, stems, options, 1, _Quiet(), out.__setitem__, shown, _resident())
    finally:
        if seceded:
            distributed.rejoin()
    return [dict(out[k]) for k in range(len(paths))]


def _absolute(options: RunOptions) -> RunOptions:
    if options.plots:
        options = dataclasses.replace(options, plots=os.path.abspath(options.plots))
    return options


#: seconds the scheduler may be without a worker, or out of reach, before
#: the run ends (``--scheduler-wait``)
DEFAULT_WORKER_WAIT = 60.0
#: seconds between two looks at the scheduler while no task finishes
_POLL = 0.2
#: seconds between two looks at the tasks
_READY_POLL = 0.02
#: tasks per thread of the cluster, at least, when models share tasks
_TASKS_PER_THREAD = 8
#: the most models of one task
_MOST_PER_TASK = 16


def _threads(client: Any) -> int:
    """The threads of the cluster's workers now (0 when it cannot be told)."""
    with contextlib.suppress(Exception):
        workers = (client.scheduler_info() or {}).get("workers") or {}
        return sum(int(w.get("nthreads", 0)) for w in workers.values())
    return 0


def _models_per_task(models: int, threads: int) -> int:
    """How many models go in one task: each task costs the cluster some
    milliseconds of its own, so short models share tasks, as long as every
    thread still gets ``_TASKS_PER_THREAD`` tasks (the last ones finish
    close together)."""
    if threads <= 0:
        return 1
    return max(1, min(_MOST_PER_TASK, models // (_TASKS_PER_THREAD * threads)))


def _fetched(client: Any, batch: Sequence[Future]) -> list[Any]:
    """The results of the finished tasks of ``batch``, fetched together (one
    round trip), each failed one's exception in its place."""
    done = [f for f in batch if f.status == "finished"]
    got: dict[Any, Any] = {}
    if done:
        with contextlib.suppress(Exception):  # each is asked for below
            got = dict(zip(done, client.gather(done)))
    out: list[Any] = []
    for future in batch:
        if future in got:
            out.append(got[future])
            continue
        try:
            out.append(future.result())
        except Exception as e:
            out.append(e)
    return out


class _Watch:
    """How long the scheduler has been without a worker or out of reach."""

    def __init__(self, client: Any, address: str, wait: float) -> None:
        self.client, self.address, self.wait = client, address, wait
        self.since: float | None = None

    def check(self, left: int) -> None:
        """Raises SchedulerError once the scheduler has had no worker, or
        been out of reach, for ``wait`` seconds (``left``: the models not
        finished)."""
        status = str(getattr(self.client, "status", "running"))
        workers = -1
        if status == "running":
            with contextlib.suppress(Exception):
                workers = len((self.client.scheduler_info() or {}).get("workers") or {})
            if workers != 0:
                self.since = None
                return
        now = time.monotonic()
        if self.since is None:
            self.since = now
        if status in ("closing", "closed") or now - self.since >= self.wait:
            raise SchedulerLostError(_lost(self.address, status, self.wait, left))


def _lost(address: str, status: str, wait: float, left: int) -> str:
    if status == "running":
        what = "no worker on the scheduler for %g s" % wait
    else:
        what = "the connection to the scheduler was lost"
    return "--scheduler %s: %s; %d model%s not finished, not recorded (--resume runs them)" % (
        address,
        what,
        left,
        "" if left == 1 else "s",
    )


def _scheduler_gone(error: BaseException) -> bool:
    """Whether a task's failure is the connection's (the scheduler died or
    was left), not the model's."""
    name = type(error).__name__
    return name in ("CancelledError", "FutureCancelledError") or isinstance(
        error, (OSError, EOFError)
    )


def run_models_dask(
    address: str,
    paths: Sequence[StrPath],
    stems: Sequence[str],
    options: RunOptions,
    display: Display,
    finished: Callable[[int, ModelResult], None],
    connect_timeout: float = DASK_CONNECT_TIMEOUT,
    worker_wait: float = DEFAULT_WORKER_WAIT,
) -> None:
    """Runs every model as a task on the scheduler at ``address``;
    ``finished(index, result)`` is called here for each, in completion
    order.  On any exception here (``KeyboardInterrupt`` included) the tasks
    not yet finished are cancelled: queued ones do not start; a running one
    ends on its worker within its time limit.  A scheduler without workers
    for ``worker_wait`` seconds (at most the models' time limit), or lost,
    ends the run (``SchedulerError``) with the models not finished not
    handed to ``finished``."""
    distributed = distributed_module("--scheduler")
    with _quiet_distributed():
        _run_on(
            distributed,
            address,
            paths,
            stems,
            options,
            display,
            finished,
            connect_timeout,
            worker_wait,
        )


@contextlib.contextmanager
def _quiet_distributed() -> Iterator[None]:
    """Dask's own log lines (its retries, the tracebacks of a lost
    connection) kept off standard error: the run says what happened, in one line."""
    import distributed.client  # noqa: F401  # its loggers exist from here on

    loggers = [
        logging.getLogger(name)
        for name in list(logging.root.manager.loggerDict)
        if name == "distributed" or name.startswith("distributed.")
    ]
    before = [log.disabled for log in loggers]
    for log in loggers:
        log.disabled = True
    try:
        yield
    finally:
        for log, disabled in zip(loggers, before):
            log.disabled = disabled


def _run_on(
    distributed: Any,
    address: str,
    paths: Sequence[StrPath],
    stems: Sequence[str],
    options: RunOptions,
    display: Display,
    finished: Callable[[int, ModelResult], None],
    connect_timeout: float,
    worker_wait: float,
) -> None:
    try:
        client = dask_client(address, "--scheduler", connect_timeout)
    except (OSError, ValueError, TypeError) as e:  # TimeoutError is an OSError
        raise SchedulerError(
            "--scheduler %s: cannot connect to a scheduler there (%s)"
            % (address, str(e).splitlines()[0] if str(e) else type(e).__name__)
        ) from None
    options = _absolute(options)
    futures: dict[Future, list[int]] = {}
    run = uuid.uuid4().hex[:12]

    def submit(models: list[int]) -> Future:
        future = client.submit(
            models_task,
            [os.path.abspath(paths[i]) for i in models],
            [stems[i] for i in models],
            options,
            [str(paths[i]) for i in models],
            key="dornvex-model-%s-%s" % ("-".join(map(str, models)), run),
            pure=False,
        )
        futures[future] = models
        return future

    try:
        size = _models_per_task(len(paths), _threads(client))
        for first in range(0, len(paths), size):
            submit(list(range(first, min(first + size, len(paths)))))
        for i in range(len(paths)):
            display.stage(i, "queued on the cluster")
        wait = min(worker_wait, options.timeout) if options.timeout else worker_wait
        watch = _Watch(client, address, wait)
        pending = distributed.as_completed(list(futures), loop=client.loop)
        checked = time.monotonic()
        done = 0
        while futures:
            batch = pending.next_batch(block=False) if pending.has_ready() else []
            if not batch:
                if time.monotonic() - checked >= _POLL:
                    watch.check(len(paths) - done)
                    checked = time.monotonic()
                time.sleep(_READY_POLL)
                continue
            for future, results in zip(batch, _fetched(client, batch)):
                models = futures.pop(future)
                if isinstance(results, Exception):
                    failure = results
                    if _scheduler_gone(failure):
                        left = len(paths) - done
                        raise SchedulerLostError(_lost(address, "closed", wait, left)) from None
                    if len(models) > 1:  # each again on its own: the failure is one model's
                        pending.update([submit([i]) for i in models])
                        continue
                    results = [_not_run(paths[models[0]], failure)]
                for i, result in zip(models, results):
                    done += 1
                    finished(i, _as_given(result, paths[i]))
    finally:
        if futures:
            with contextlib.suppress(Exception):  # a scheduler that is gone
                client.cancel(list(futures), force=True)
        with contextlib.suppress(Exception):
            client.close(timeout=2)


def _not_run(path: StrPath, failure: Exception) -> ModelResult:
    """The result of a model whose task failed: its worker died too often."""
    return {
        "ok": False,
        "error": "%s: the cluster could not run the model: %s: %s"
        % (path, type(failure).__name__, failure),
    }


def _as_given(result: ModelResult, path: StrPath) -> ModelResult:
    """The result with the model's path as the user gave it."""
    absolute = os.path.abspath(path)
    if result.get("ok"):
        if "summary" not in result:  # rendered on the worker, under this name
            return result
        summary = dict(result["summary"], file=str(path))
        return {**result, "summary": summary}
    error = result.get("error", "")
    if error.startswith(absolute):
        error = str(path) + error[len(absolute) :]
    return {**result, "error": error}
