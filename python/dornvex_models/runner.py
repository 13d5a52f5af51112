"""Running the analyses of many models, each in a worker process of its own.

``run_model`` reads and analyses one model and writes its figures;
``run_models`` runs it for every model, each in a fresh worker process with
a time and memory budget, and hands each result, as it arrives, to a
callback.  A worker that crashes, runs out of time or out of memory becomes
that model's failure, named by file and cause, and the other models go on.

A worker process

- is its own process group (and session): on a timeout or an interrupt the
  whole group is killed, so processes the worker started end with it; it
  is not a daemonic process, so it may start processes of its own;
- has its memory limited by ``RLIMIT_DATA`` (heap and private mappings) and
  ``RLIMIT_AS`` (address space, twice the limit plus room for the shared
  libraries), set in the worker itself: processes it starts inherit the same
  limits, each for itself;
- keeps file descriptor 1 pointed to ``/dev/null`` for its whole life and
  writes its standard error to a file in its own temporary directory; its
  results and progress come back over a pipe;
- keeps its temporary files in a directory that the command removes when
  the worker has ended, however it ended.
"""

from __future__ import annotations

import contextlib
import contextvars
import os
import shutil
import signal
import sys
import tempfile
import time
import warnings
from collections.abc import Collection, Iterator, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Callable, Protocol, TypedDict

from .analysis import DEFAULT_TOLERANCE, STAGES, analyse
from .readers import (
    DEFAULT_LIMITS,
    MissingExtraError,
    ModelReadError,
    ReadLimits,
    format_size,
    model_format,
    read_model,
)
from .system import ConstraintSystem, StrPath

if TYPE_CHECKING:
    from multiprocessing.connection import Connection
    from multiprocessing.context import ForkContext, SpawnContext

#: a warning is given before bound tightening when its passes (at most
#: TIGHTENING_PASSES) may visit more entry pairs than this (a row of L entries
#: costs L * L per visit; about 10 s on a current machine)
TIGHTENING_WARNING = 2 * 10**9
TIGHTENING_PASSES = 100
#: and before the elimination when equality rows x columns exceeds this
ELIMINATION_WARNING = 5 * 10**7


@dataclass(frozen=True)
class RunOptions:
    """What the command asks of every model (picklable: it goes to the
    worker processes)."""

    tolerance: float = DEFAULT_TOLERANCE  # of the determinable variables
    plots: str | None = None  # directory for the figures, or None
    stages: tuple[str, ...] | None = None  # names from analysis.STAGES; None: all
    timeout: float | None = None  # seconds per model (wall clock); None: no limit
    max_memory: int | None = None  # bytes per worker process; None: no limit
    limits: ReadLimits = DEFAULT_LIMITS  # what a file may expand to
    bounds: str | None = None  # the bounds CSV (--bounds), or None
    bounds_per_model: bool = False  # several models: one CSV each (bounds_path)
    fva: bool = False  # exact ranges by LP
    fva_jobs: int = 1  # processes for the LPs of one model
    fva_time_limit: float | None = None  # seconds per model for the LPs
    fva_scheduler: str | None = None  # Dask scheduler whose workers share the LPs
    figure_format: str = "png"  # of the figure files: png, svg or pdf
    dpi: int = 100  # of the figure files (their raster parts for svg and pdf)
    html: bool = False  # also the figures as SVG text for the HTML page


class _Outcome(TypedDict):
    ok: bool


class ModelResult(_Outcome, total=False):
    """What ``run_model`` gives for one model: ``ok`` and, with it, the
    ``summary`` (and ``svg``, the figures of the HTML page), else the
    ``error`` text.  A worker that ran out of memory sends ``memory``
    instead, which ``run_models`` turns into the error."""

    summary: dict[str, Any]
    error: str
    svg: dict[str, str]
    memory: bool


class Display(Protocol):
    """What ``run_models`` tells of the models as they run (a
    ``ProgressDisplay``)."""

    def stage(self, index: int, name: str) -> None: ...

    def warning(self, text: str) -> None: ...


# --- one model -----------------------------------------------------------------------


def stage_warnings(system: ConstraintSystem, stages: Collection[str] | None = None) -> list[str]:
    """Warnings on an empty model and on stages whose cost, estimated from the
    model's shape, is large."""
    out = []
    if system.rows == 0 or system.columns == 0:
        out.append(
            "the model is empty (%d rows, %d columns): every analysis has nothing to do"
            % (system.rows, system.columns)
        )

    def selected(name: str) -> bool:
        return stages is None or name in stages

    lengths = system.matrix.indptr[1:] - system.matrix.indptr[:-1]
    if selected(STAGES[4]) and lengths.size:
        work = TIGHTENING_PASSES * float((lengths.astype(float) ** 2).sum())
        if work > TIGHTENING_WARNING:
            out.append(
                "bound tightening may take long: its longest row has %d entries, and its "
                "passes may visit about %.2g entry pairs (skip it with --skip tightening)"
                % (int(lengths.max()), work)
            )
    if selected(STAGES[3]):
        cells = int(system.equality_rows().size) * system.columns
        if cells > ELIMINATION_WARNING:
            out.append(
                "the reduced row echelon form may take long and much memory: %d equality rows "
                "x %d columns (skip it with --skip echelon)"
                % (system.equality_rows().size, system.columns)
            )
    return out


def run_model(
    index: int,
    path: StrPath,
    stem: str,
    options: RunOptions,
    stage: Callable[[int, str], None] | None = None,
    warn: Callable[[int, str], None] | None = None,
) -> ModelResult:
    """Reads and analyses one model, writes its figures; returns
    ``{"ok": True, "summary": {...}}`` or ``{"ok": False, "error": text}``.
    Figures are written only after every analysis has succeeded.
    ``stage(index, name)`` is called before reading, each analysis and the
    figures; ``warn(index, text)`` with each warning (they are also listed
    in the summary's ``warnings``).  ``MemoryError`` is raised, not reported."""

    def report_stage(name: str) -> None:
        if stage is not None:
            stage(index, name)

    try:
        report_stage("reading")
        start = time.perf_counter()
        system = read_model(path, options.limits)
        read_seconds = round(time.perf_counter() - start, 6)
        notes = stage_warnings(system, options.stages)
        for text in notes:
            if warn is not None:
                warn(index, text)
        analysis = analyse(
            system,
            options.tolerance,
            report_stage,
            stages=options.stages,
            fva=options.fva,
            fva_jobs=options.fva_jobs,
            fva_time_limit=options.fva_time_limit,
            fva_scheduler=options.fva_scheduler,
        )
    except (ModelReadError, MissingExtraError) as e:
        return {"ok": False, "error": str(e)}
    except MemoryError:
        raise
    except Exception as e:  # an analysis failed: say which model, keep going
        return {"ok": False, "error": "%s: analysis failed: %s: %s" % (path, type(e).__name__, e)}
    summary: dict[str, Any] = {"file": str(path)}
    summary.update(analysis.summary)
    summary["seconds"] = dict({"read": read_seconds}, **summary["seconds"])
    summary["warnings"] = notes
    if options.bounds and analysis.tightening is not None:
        from .bounds_csv import bounds_path, write_bounds_csv

        target = bounds_path(options.bounds, stem, options.bounds_per_model)
        try:
            write_bounds_csv(target, analysis)
        except OSError as e:
            return {"ok": False, "error": "%s: cannot write %s: %s" % (path, target, e)}
        summary["bounds_file"] = target
    if options.plots:
        report_stage("plots")
        try:
            from .plots import write_plots

            summary["plots"] = write_plots(
                system, analysis, options.plots, stem, options.figure_format, options.dpi
            )
        except MissingExtraError as e:
            return {"ok": False, "error": str(e)}
        except OSError as e:
            return {"ok": False, "error": "%s: the figures cannot be written: %s" % (path, e)}
    result: ModelResult = {"ok": True, "summary": summary}
    if options.html:
        report_stage("figures")
        try:
            from .html import figures_svg

            result["svg"] = figures_svg(system, analysis)
        except MissingExtraError as e:
            return {"ok": False, "error": str(e)}
    return result


# --- the worker process ----------------------------------------------------------------

#: room for the shared libraries and thread stacks, on top of the address
#: space limit of twice the memory limit
_ADDRESS_SPACE_ROOM = 2 << 30


def _limit_memory(limit: int) -> None:
    import resource

    for which, value in (
        (resource.RLIMIT_DATA, limit),
        (resource.RLIMIT_AS, 2 * limit + _ADDRESS_SPACE_ROOM),
    ):
        _soft, hard = resource.getrlimit(which)
        if hard != resource.RLIM_INFINITY:
            value = min(value, hard)
        try:
            resource.setrlimit(which, (value, hard))
        except (ValueError, OSError):  # a system that does not take this limit
            if which == resource.RLIMIT_DATA:
                raise


def _die_with_parent(parent: int) -> None:
    """Linux: the kernel kills this process when the thread that started it
    ends (a command or Dask worker killed by SIGKILL leaves no model running)."""
    if not sys.platform.startswith("linux"):
        return
    try:
        import ctypes

        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGKILL, 0, 0, 0)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        return
    if os.getppid() != parent:  # the parent ended before the call
        os._exit(1)


def _forget_dask_task() -> None:
    """A worker forked from a Dask task is not that task: a Dask client it
    starts (for the LPs of --fva) must not take it for the Dask worker."""
    module = sys.modules.get("distributed.worker")
    state = getattr(module, "thread_state", None)
    if state is not None:
        state.__dict__.clear()


def _worker(
    conn: Connection,
    index: int,
    path: StrPath,
    stem: str,
    options: RunOptions,
    directory: str,
    parent: int,
) -> None:
    """The body of a worker process."""
    _die_with_parent(parent)
    if hasattr(os, "setsid"):
        os.setsid()  # its own process group: killed as a whole
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the command decides
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    if hasattr(signal, "pthread_sigmask"):  # held back by the parent around the fork
        signal.pthread_sigmask(signal.SIG_UNBLOCK, _HELD)
    fd = os.open(os.path.join(directory, "stderr"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.dup2(fd, 2)
    os.close(fd)
    # New stream objects: the inherited ones may hold the parent's buffered
    # output or a lock taken by one of the parent's threads.
    # The worker's streams for its whole life: never closed.
    sys.stderr = open(2, "w", closefd=False, errors="backslashreplace")  # noqa: SIM115
    sys.stdout = open(os.devnull, "w")  # noqa: SIM115
    from ._cstdout import keep_stdout_private

    keep_stdout_private()
    os.environ["TMPDIR"] = directory
    tempfile.tempdir = directory
    if options.max_memory:
        _limit_memory(options.max_memory)
    _forget_dask_task()
    try:
        # an empty context: nothing of a Dask task this process was forked in
        result = contextvars.Context().run(
            run_model,
            index,
            path,
            stem,
            options,
            lambda i, name: conn.send(("stage", name)),
            lambda i, text: conn.send(("warning", text)),
        )
    except MemoryError:
        result = {"ok": False, "memory": True}
    conn.send(("result", result))
    conn.close()


def _library(path: StrPath) -> str:
    try:
        kind = model_format(path)
    except ModelReadError:
        return "the reader"
    return {"mps": "HiGHS", "lp": "HiGHS", "sbml": "libSBML", "npz": "NumPy"}[kind]


def _preload(paths: Sequence[StrPath], options: RunOptions) -> None:
    """Imports, in this process, the libraries the workers will need, so that
    each forked worker starts with them loaded."""
    import dornvex  # noqa: F401

    wanted: set[str] = set()
    for p in paths:
        with contextlib.suppress(ModelReadError):
            wanted.add(model_format(p))
    modules = []
    if wanted & {"mps", "lp"}:
        modules.append("highspy")
    if "sbml" in wanted:
        modules.append("libsbml")
    if options.plots or options.html:
        modules += ["matplotlib.figure", "matplotlib.backends.backend_agg"]
    for name in modules:
        with contextlib.suppress(ImportError):
            __import__(name)


def _context() -> ForkContext | SpawnContext:
    import multiprocessing

    # fork: a worker starts in milliseconds with the libraries loaded; it
    # only runs code of this module, never the parent's threads' work.
    methods = multiprocessing.get_all_start_methods()
    if "fork" in methods:
        return multiprocessing.get_context("fork")
    return multiprocessing.get_context("spawn")


#: the lines Python's fault handler writes on a crash (they say nothing of the cause)
_FAULTHANDLER_LINES = (
    "Fatal Python error",
    "Current thread",
    "Thread 0x",
    "Extension modules",
    "Python runtime state",
    "<no Python frame>",
)


class _Worker:
    def __init__(
        self,
        context: ForkContext | SpawnContext,
        index: int,
        path: StrPath,
        stem: str,
        options: RunOptions,
        base: str,
    ) -> None:
        self.index, self.path = index, path
        self.directory = tempfile.mkdtemp(prefix="model-%d-" % index, dir=base)
        self.stage = "starting"
        self.result: ModelResult | None = None
        receive, send = context.Pipe(duplex=False)
        self.conn = receive
        self.process = context.Process(
            target=_worker,
            args=(send, index, path, stem, options, self.directory, os.getpid()),
            name="dornvex-model-%d" % index,
            daemon=False,
        )
        from ._cstdout import flush_c_stdio

        flush_c_stdio()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
            self.process.start()
        send.close()
        self.started = time.monotonic()

    def kill(self) -> None:
        """Kills the worker's process group (the worker and what it started)."""
        pid = self.process.pid
        if pid is None:
            return
        if hasattr(os, "killpg"):
            with contextlib.suppress(OSError):
                os.killpg(pid, signal.SIGKILL)
        self.process.kill()

    def finish(self) -> None:
        """Waits for the worker's end, kills what is left of its group and
        removes its temporary directory."""
        self.process.join(2)
        self.kill()
        self.process.join()
        self.conn.close()
        shutil.rmtree(self.directory, ignore_errors=True)

    def stderr_tail(self) -> str:
        try:
            with open(os.path.join(self.directory, "stderr"), "rb") as f:
                f.seek(0, os.SEEK_END)
                start = max(0, f.tell() - 4000)
                f.seek(start)
                lines = f.read().decode("utf-8", "replace").splitlines()[1 if start else 0 :]
        except OSError:
            return ""
        lines = [
            s.strip() for s in lines if s.strip() and not s.startswith((" ", *_FAULTHANDLER_LINES))
        ]
        return lines[-1][:200] if lines else ""


def _where(stage: str) -> str:
    return "while reading" if stage in ("reading", "starting") else "in %s" % stage


def _died(worker: _Worker, options: RunOptions) -> str:
    """The failure of a worker that ended without a result."""
    code = worker.process.exitcode
    stage = worker.stage
    if stage in ("reading", "starting"):
        who = _library(worker.path)
    elif stage in ("plots", "figures"):
        who = "matplotlib"
    else:
        who = "the analysis"
    memory = ""
    if options.max_memory and code in (-signal.SIGABRT, -signal.SIGKILL):
        memory = "; the memory limit of %s may have been reached" % format_size(options.max_memory)
    detail = worker.stderr_tail()
    if detail:
        from .safe_text import printable

        detail = ": " + printable(detail)
    if code is not None and code < 0:
        what = "signal %d" % -code
        return "%s: %s crashed %s (%s%s%s)" % (
            worker.path,
            who,
            _where(stage),
            what,
            memory,
            detail,
        )
    return "%s: the worker process ended with exit code %s %s%s" % (
        worker.path,
        code,
        _where(stage),
        detail,
    )


def _drain(worker: _Worker, display: Display) -> bool:
    """Reads what the worker sent; False once the pipe is closed."""
    try:
        while worker.conn.poll():
            kind, value = worker.conn.recv()
            if kind == "stage":
                worker.stage = value
                display.stage(worker.index, value)
            elif kind == "warning":
                display.warning("%s: warning: %s" % (worker.path, value))
            elif kind == "result":
                worker.result = value
    except (EOFError, OSError):
        return False
    return True


def run_models(
    paths: Sequence[StrPath],
    stems: Sequence[str],
    options: RunOptions,
    jobs: int,
    display: Display,
    finished: Callable[[int, ModelResult], None],
) -> None:
    """Runs ``run_model`` for every path, each in a worker process of its
    own, at most ``jobs`` at once; ``finished(index, result)`` is called in
    this process for each, in completion order.

    ``display`` (a ``ProgressDisplay``) receives the stages of every model
    and the warnings.  On any exception here, ``KeyboardInterrupt``
    included, every worker is killed and its temporary files removed before
    the exception goes on.
    """
    from multiprocessing.connection import wait

    context = _context()
    _preload(paths, options)
    base = tempfile.mkdtemp(prefix="dornvex-run-")
    running: list[_Worker] = []
    queue = list(range(len(paths)))
    try:
        while queue or running:
            while queue and len(running) < max(jobs, 1):
                i = queue.pop(0)
                try:
                    # a Ctrl-C during the fork would hit the fork handlers of
                    # both processes; it is taken once the worker is known
                    with _signals_held():
                        running.append(_Worker(context, i, paths[i], stems[i], options, base))
                except OSError as e:  # no process could be started (memory, process limit)
                    finished(i, {"ok": False, "error": "%s: no worker process: %s" % (paths[i], e)})
            handles = [w.conn for w in running] + [w.process.sentinel for w in running]
            wait(handles, timeout=0.1)
            now = time.monotonic()
            for worker in list(running):
                alive = worker.process.is_alive()
                open_pipe = _drain(worker, display)
                result = worker.result
                if result is None and (not alive or not open_pipe):
                    worker.process.join(1)
                    _drain(worker, display)
                    result = worker.result
                    if result is None:
                        result = {"ok": False, "error": _died(worker, options)}
                elif (
                    result is None
                    and options.timeout is not None
                    and now - worker.started > options.timeout
                ):
                    worker.kill()
                    result = {
                        "ok": False,
                        "error": "%s: time limit of %g s reached %s"
                        % (worker.path, options.timeout, _where(worker.stage)),
                    }
                if result is None:
                    continue
                if result.get("memory"):
                    result = {
                        "ok": False,
                        "error": "%s: memory limit of %s reached %s"
                        % (worker.path, format_size(options.max_memory or 0), _where(worker.stage)),
                    }
                running.remove(worker)
                worker.finish()
                finished(worker.index, result)
    except BaseException:
        with _interrupts_ignored():
            for worker in running:
                worker.kill()
            for worker in running:
                worker.finish()
        raise
    finally:
        shutil.rmtree(base, ignore_errors=True)


_HELD = (signal.SIGINT, signal.SIGTERM)


@contextlib.contextmanager
def _signals_held() -> Iterator[None]:
    """Holds SIGINT and SIGTERM back from this thread meanwhile; one that
    came is handled when the block ends."""
    if not hasattr(signal, "pthread_sigmask"):
        yield
        return
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, _HELD)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


@contextlib.contextmanager
def _interrupts_ignored() -> Iterator[None]:
    """A second Ctrl-C must not break off the clean-up."""
    import threading

    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
