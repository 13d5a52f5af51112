"""Many models on this machine: in worker processes, at most ``jobs`` at once.

Each worker runs model after model; a worker that crashes, runs out of
time or out of memory becomes that model's failure, named by file and
cause, and ends; the other models go on in the other workers and in new
ones.
"""

from __future__ import annotations

import contextlib
import os
import shutil
import signal
import tempfile
import time
from collections.abc import Sequence
from multiprocessing import active_children
from multiprocessing.connection import wait
from typing import Callable

import dornvex  # noqa: F401  # loaded before the workers are forked
from dornvex_models.formats import FORMATS_TABLE, ModelReadError, format_of, format_size
from dornvex_models.output_files import remove_leftovers
from dornvex_models.processes import context
from dornvex_models.system import StrPath

from .options import ModelResult, RunOptions
from .worker import (
    WORKER_NAME,
    Display,
    Worker,
    died,
    drain,
    interrupts_ignored,
    signals_held,
    where,
)

#: the modules the figures need, loaded before the workers are forked
_FIGURE_MODULES = ("matplotlib.figure", "matplotlib.backends.backend_agg")


def preload(paths: Sequence[StrPath], options: RunOptions) -> None:
    """Imports, in this process, the libraries the workers will need, so that
    each forked worker starts with them loaded."""
    wanted = set()
    for p in paths:
        with contextlib.suppress(ModelReadError):
            wanted.add(format_of(p).kind)
    modules = [f.module for f in FORMATS_TABLE if f.kind in wanted and f.module]
    if options.plots or options.html:
        modules += _FIGURE_MODULES
    for name in dict.fromkeys(modules):
        with contextlib.suppress(ImportError):
            __import__(name)


def _outcome(
    worker: Worker, options: RunOptions, display: Display, now: float
) -> ModelResult | None:
    """The worker's result once it has one, or its failure once it has died
    or run out of time; None while it runs."""
    alive = worker.process.is_alive()
    open_pipe = drain(worker, display)
    result = worker.result
    if result is None and (not alive or not open_pipe):
        worker.process.join(1)
        drain(worker, display)
        result = worker.result
        if result is None:
            result = {"ok": False, "error": died(worker, options)}
    elif result is None and options.timeout is not None and now - worker.started > options.timeout:
        worker.kill()
        result = {
            "ok": False,
            "error": "%s: time limit of %g s reached %s"
            % (worker.path, options.timeout, where(worker.stage)),
        }
    if result is not None and result.get("memory"):
        result = {
            "ok": False,
            "error": "%s: memory limit of %s reached %s"
            % (worker.path, format_size(options.max_memory or 0), where(worker.stage)),
        }
    return result


def _reusable(options: RunOptions) -> bool:
    """Whether a worker may run another model after one: not with --fva on
    processes of its own, which a worker forks before it reads its model
    (never from a process that has run HiGHS)."""
    return not (options.fva and options.fva_jobs > 1 and not options.fva_scheduler)


class Resident:
    """Worker processes kept from one run to the next of the same thread (a
    Dask worker's thread runs one model per task): each model still runs in
    a worker process, without one forked for it.  ``close`` ends them."""

    def __init__(self) -> None:
        self.base = tempfile.mkdtemp(prefix="dornvex-run-")
        self.idle: list[Worker] = []
        self.known: list[Worker] = []  # every worker started and not yet ended
        self.started = 0

    def close(self) -> None:
        for worker in list(self.known):
            with contextlib.suppress(OSError, ValueError):
                worker.finish()
        self.idle.clear()
        self.known.clear()
        shutil.rmtree(self.base, ignore_errors=True)


class _Workers:
    """The worker processes of one run: those running a model, the idle
    ones, and how each is started, given a model and ended; with a
    ``resident``, the idle ones are kept for the next run."""

    def __init__(
        self,
        paths: Sequence[StrPath],
        stems: Sequence[str],
        options: RunOptions,
        finished: Callable[[int, ModelResult], None],
        shown: Sequence[str] | None = None,
        resident: Resident | None = None,
    ) -> None:
        self.paths, self.stems, self.options, self.finished = paths, stems, options, finished
        self.shown = shown
        self.start_method = context()
        self.folders = _output_folders(options)
        self.reuse = _reusable(options)
        self.running: list[Worker] = []
        self.leaving: list[Worker] = []  # told to end, not yet waited for
        self.resident = resident or Resident()
        self.keep = resident is not None
        # the idle ones and those started: the resident's own lists
        self.idle, self.known = self.resident.idle, self.resident.known

    def new(self) -> Worker:
        # a Ctrl-C during the fork would hit the fork handlers of both
        # processes; it is taken once the worker is known
        with signals_held():
            worker = Worker(self.start_method, self.resident.started, self.resident.base)
            self.known.append(worker)
        self.resident.started += 1
        return worker

    def end(self, worker: Worker) -> None:
        worker.finish()
        with contextlib.suppress(ValueError):
            self.known.remove(worker)
        if worker.process.pid is not None:
            remove_leftovers(self.folders, worker.process.pid)

    def leave(self, worker: Worker) -> None:
        """Tells a worker with no model left to end, without waiting for its
        end (``end_left`` waits): the others' results are not held up
        meanwhile, and the workers end side by side."""
        worker.tell_end()
        self.leaving.append(worker)

    def end_left(self) -> None:
        for worker in self.leaving:
            self.end(worker)
        self.leaving.clear()

    def give(self, i: int) -> None:
        """Model ``i`` to an idle worker, or to a new one."""
        shown = None if self.shown is None else self.shown[i]
        path, stem = self.paths[i], self.stems[i]
        try:
            worker = self.idle.pop() if self.idle else self.new()
            try:
                worker.start(i, path, stem, self.options, shown)
            except OSError:  # it ended while idle: a new one
                self.end(worker)
                worker = self.new()
                worker.start(i, path, stem, self.options, shown)
            self.running.append(worker)
        except OSError as e:  # no process could be started (memory, process limit)
            self.finished(i, {"ok": False, "error": "%s: no worker process: %s" % (path, e)})

    def done(self, worker: Worker, more: bool) -> None:
        """A worker whose model has its result: kept for the next model
        (``more``, or a resident's next run) when it may run another, else
        ended: one that lives and has no model left is told to end and waited
        for at the end of the run (``leave``)."""
        self.running.remove(worker)
        lives = worker.result is not None and not worker.result.get("memory")
        if self.reuse and lives and (more or self.keep) and worker.process.is_alive():
            self.idle.append(worker)
        elif lives and not more and worker.process.is_alive():
            self.leave(worker)
        else:
            self.end(worker)

    def end_idle(self) -> None:
        for worker in self.idle:
            self.leave(worker)
        self.idle.clear()

    def kill_all(self) -> None:
        with interrupts_ignored():
            # A Ctrl-C that came while a worker was being started, handed
            # a model or put aside leaves it in none of the lists but the
            # known ones; left alive, it would hold the command's exit
            # (multiprocessing joins its children then).
            for worker in self.known:
                worker.kill()
            for worker in list(self.known):
                self.end(worker)
            self.idle.clear()
            self.leaving.clear()
            if self.keep:  # other threads' workers are theirs
                return
            for process in active_children():
                if process.name.startswith(WORKER_NAME) and process.pid is not None:
                    with contextlib.suppress(OSError, AttributeError):
                        os.killpg(process.pid, signal.SIGKILL)  # and what it started
                    process.kill()
                    process.join()


def run_models(
    paths: Sequence[StrPath],
    stems: Sequence[str],
    options: RunOptions,
    jobs: int,
    display: Display,
    finished: Callable[[int, ModelResult], None],
    shown: Sequence[str] | None = None,
    resident: Resident | None = None,
) -> None:
    """Runs ``run_model`` for every path in worker processes, at most
    ``jobs`` at once; ``finished(index, result)`` is called in this process
    for each, in completion order.  The workers render the outputs' text of
    each summary (``options.rendering``), the summary naming the file as
    ``shown`` does (default: as ``paths`` do).  With a ``resident``, its
    idle workers run the models and those idle at the end stay with it.
    The temporary files a worker that was killed leaves beside its output
    files (``--plots``, ``--bounds``) are removed.

    Each worker is started once and runs model after model; one that dies,
    runs out of time or of memory is that model's failure and ends, and a
    new one takes the next model.  ``display`` (a ``ProgressDisplay``)
    receives the stages of every model and the warnings.  On any exception
    here, ``KeyboardInterrupt`` included, every worker is killed and its
    temporary files removed before the exception goes on.
    """
    preload(paths, options)
    workers = _Workers(paths, stems, options, finished, shown, resident)
    running = workers.running
    queue = list(range(len(paths)))
    try:
        while queue or running:
            while queue and len(running) < max(jobs, 1):
                workers.give(queue.pop(0))
            if not queue and not workers.keep:
                workers.end_idle()  # nothing left for them
            ready = set(
                wait([w.conn for w in running] + [w.process.sentinel for w in running], timeout=0.1)
            )
            now = time.monotonic()
            for worker in list(running):
                # only those that sent something, ended, or may be out of time
                if not (
                    worker.conn in ready
                    or worker.process.sentinel in ready
                    or (options.timeout is not None and now - worker.started > options.timeout)
                ):
                    continue
                result = _outcome(worker, options, display, now)
                if result is None:
                    continue
                workers.done(worker, bool(queue))
                finished(worker.index, result)
    except BaseException:
        workers.kill_all()
        raise
    finally:
        if not workers.keep:
            workers.end_idle()
        workers.end_left()
        if not workers.keep:
            shutil.rmtree(workers.resident.base, ignore_errors=True)


def _output_folders(options: RunOptions) -> list[str]:
    """The directories a worker writes its output files in."""
    folders = [os.path.abspath(options.plots)] if options.plots else []
    if options.bounds:
        folders.append(os.path.dirname(os.path.abspath(options.bounds)))
    return folders
