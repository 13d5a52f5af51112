"""The isolated worker processes of the models: their budgets, their process group, their end.

A worker process

- is its own process group (and session): on a timeout or an interrupt the
  whole group is killed, so processes the worker started end with it; it
  is not a daemonic process, so it may start processes of its own;
- dies with the command (Linux: the parent-death signal);
- has its memory limited by ``RLIMIT_DATA`` (heap and private mappings) and
  ``RLIMIT_AS`` (address space, twice the limit plus room for the shared
  libraries), set in the worker itself on top of what it holds when it
  starts (the command's libraries, inherited): the budget counts what the
  model adds; processes it starts inherit the same limits, each for itself;
- keeps file descriptor 1 pointed to ``/dev/null`` for its whole life and
  writes its standard error to a file in its own temporary directory; its
  results and progress come back over a pipe;
- keeps its temporary files in a directory that the command removes when
  the worker has ended, however it ended, and each model's in a directory
  of its own that the worker removes when the model is done;
- runs the models the command sends it one after the other, each with the
  options of its run: started once (forked before the command holds any
  model's data), it costs a model no start-up; a worker that dies, runs out
  of time or of memory ends, and the command starts another for the next
  model.
"""

from __future__ import annotations

import contextlib
import contextvars
import ctypes
import os
import shutil
import signal
import sys
import tempfile
import threading
import time
import warnings
from collections.abc import Iterator
from multiprocessing.context import ForkContext, SpawnContext
from typing import TYPE_CHECKING, Protocol

from dornvex_models.cstdout import flush_c_stdio, keep_stdout_private
from dornvex_models.formats import format_size, library
from dornvex_models.processes import prepared_pool
from dornvex_models.report.outputs import rendered_texts
from dornvex_models.safe_text import printable
from dornvex_models.system import StrPath

from .model import run_model
from .options import ModelResult, RunOptions

if TYPE_CHECKING:
    from multiprocessing.connection import Connection


#: the signals held back around a fork and unblocked in the worker
_HELD = (signal.SIGINT, signal.SIGTERM)


class Display(Protocol):
    """What the workers tell of their models as they run (a ``ProgressDisplay``)."""

    def stage(self, index: int, name: str) -> None: ...

    def warning(self, text: str) -> None: ...


# --- the worker process ----------------------------------------------------------------

#: room for the shared libraries and thread stacks, on top of the address
#: space limit of twice the memory limit
_ADDRESS_SPACE_ROOM = 2 << 30


def memory_in_use() -> tuple[int, int]:
    """(data, address space) of this process in bytes, as ``RLIMIT_DATA``
    and ``RLIMIT_AS`` count them (Linux: ``VmData`` and ``VmSize``); (0, 0)
    where the system does not tell."""
    found = {}
    try:
        with open("/proc/self/status", "rb") as f:
            for line in f:
                key, _, rest = line.partition(b":")
                if key in (b"VmData", b"VmSize"):
                    found[key] = int(rest.split()[0]) * 1024  # kB
    except (OSError, ValueError, IndexError):
        return 0, 0
    return found.get(b"VmData", 0), found.get(b"VmSize", 0)


#: the limits this worker started with (soft, by resource), once it has set its own
_FIRST_LIMITS: dict[int, int] = {}


def _limit_memory(limit: int | None) -> None:
    """Limits what this process may add to the memory it holds now: the
    worker inherits the command's own libraries and data (hundreds of MB),
    which are not the model's.  None: the limits the worker started with
    (a model of a run without a budget after one with)."""
    if limit is None and not _FIRST_LIMITS:
        return
    import resource  # POSIX only: imported where a limit is set

    data, size = memory_in_use()
    for which, budget in (
        (resource.RLIMIT_DATA, None if limit is None else data + limit),
        (resource.RLIMIT_AS, None if limit is None else size + 2 * limit + _ADDRESS_SPACE_ROOM),
    ):
        soft, hard = resource.getrlimit(which)
        _FIRST_LIMITS.setdefault(which, soft)
        value = _FIRST_LIMITS[which] if budget is None else budget
        if hard != resource.RLIM_INFINITY:
            value = hard if value == resource.RLIM_INFINITY else min(value, hard)
        try:
            resource.setrlimit(which, (value, hard))
        except (ValueError, OSError):  # a system that does not take this limit
            if which == resource.RLIMIT_DATA:
                raise


def die_with_parent(parent: int) -> None:
    """Linux: the kernel kills this process when the thread that started it
    ends (a command or Dask worker killed by SIGKILL leaves no model running)."""
    if not sys.platform.startswith("linux"):
        return
    try:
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


def _stderr_to(directory: str, flush: bool = True) -> None:
    """File descriptor 2 to a new file ``stderr`` in ``directory`` (for the
    model that runs next: a crash's last words are that model's)."""
    if flush:
        sys.stderr.flush()
    fd = os.open(os.path.join(directory, "stderr"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.dup2(fd, 2)
    os.close(fd)


def rendered(result: ModelResult, options: RunOptions, shown: str | None = None) -> ModelResult:
    """``result`` with the outputs' text of its summary (``options.rendering``;
    the summary's file is ``shown``, the name the user gave it); the summary
    left out unless the rendering keeps it.  A summary that cannot be
    rendered here goes as it is: the command renders it."""
    if not result.get("ok") or "summary" not in result:
        return result
    if shown is not None:
        result["summary"]["file"] = shown
    rendering = options.rendering
    if rendering is None:
        return result
    try:
        result["texts"] = rendered_texts(result["summary"], rendering)
    except MemoryError:
        raise
    except Exception:  # the command's own rendering says what is wrong
        return result
    if not rendering.summary:
        del result["summary"]
    return result


def _one_model(
    conn: Connection,
    index: int,
    path: StrPath,
    stem: str,
    shown: str | None,
    options: RunOptions,
    directory: str,
) -> ModelResult:
    """One model in this worker, in a temporary directory of its own; its
    outputs' text rendered here (``rendered``)."""
    _stderr_to(directory)
    here = tempfile.mkdtemp(prefix="model-%d-" % index, dir=directory)
    os.environ["TMPDIR"] = here
    tempfile.tempdir = here
    # on top of what the worker holds now: the budget is the model's
    _limit_memory(options.max_memory or None)
    # the processes of --fva forked now, before the model is read: they
    # start in milliseconds and hold nothing of it
    lp_jobs = options.fva_jobs if options.fva and not options.fva_scheduler else 1
    try:
        with prepared_pool(lp_jobs):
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
            return rendered(result, options, shown)
    except MemoryError:
        return {"ok": False, "memory": True}
    finally:
        shutil.rmtree(here, ignore_errors=True)


def _worker(conn: Connection, directory: str, parent: int) -> None:
    """The body of a worker process: the models the command sends (each with
    the options of its run), one after the other, until it sends None or
    closes the pipe."""
    die_with_parent(parent)
    if hasattr(os, "setsid"):
        os.setsid()  # its own process group: killed as a whole
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the command decides
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    if hasattr(signal, "pthread_sigmask"):  # held back by the parent around the fork
        signal.pthread_sigmask(signal.SIG_UNBLOCK, _HELD)
    _stderr_to(directory, flush=False)  # the inherited stream may hold the parent's output
    # New stream objects: the inherited ones may hold the parent's buffered
    # output or a lock taken by one of the parent's threads.
    # The worker's streams for its whole life: never closed.
    sys.stderr = open(2, "w", closefd=False, errors="backslashreplace")  # noqa: SIM115
    sys.stdout = open(os.devnull, "w")  # noqa: SIM115
    keep_stdout_private()
    _forget_dask_task()
    while True:
        try:
            task = conn.recv()
        except (EOFError, OSError):
            break
        if task is None:
            break
        index, path, stem, shown, options = task
        result = _one_model(conn, index, path, stem, shown, options, directory)
        conn.send(("result", result))
    conn.close()


#: the lines Python's fault handler writes on a crash (they say nothing of the cause)
_FAULTHANDLER_LINES = (
    "Fatal Python error",
    "Current thread",
    "Thread 0x",
    "Extension modules",
    "Python runtime state",
    "<no Python frame>",
)


#: the start of every worker process's name
WORKER_NAME = "dornvex-worker-"


class Worker:
    """A worker process, started at once, that runs the models it is given
    one after the other (``start``); the command starts a new one for a
    model whose worker died, ran out of time or of memory."""

    def __init__(self, context: ForkContext | SpawnContext, number: int, base: str) -> None:
        self.index = -1
        self.path: StrPath = ""
        self.directory = tempfile.mkdtemp(prefix="worker-%d-" % number, dir=base)
        self.stage = "starting"
        self.result: ModelResult | None = None
        self.started = time.monotonic()
        self.told_end = False
        ours, theirs = context.Pipe(duplex=True)
        self.conn = ours
        self.process = context.Process(
            target=_worker,
            args=(theirs, self.directory, os.getpid()),
            name="%s%d" % (WORKER_NAME, number),
            daemon=False,
        )
        flush_c_stdio()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
            self.process.start()
        theirs.close()

    def start(
        self, index: int, path: StrPath, stem: str, options: RunOptions, shown: str | None = None
    ) -> None:
        """Sends the worker its next model and the options of its run
        (``OSError`` when it has gone); ``shown``: the model's file as its
        summary names it (default ``path``)."""
        self.index, self.path = index, path
        self.stage = "starting"
        self.result = None
        self.started = time.monotonic()
        self.conn.send((index, path, stem, shown, options))

    def kill(self) -> None:
        """Kills the worker's process group (the worker and what it started)."""
        pid = self.process.pid
        if pid is None:
            return
        if hasattr(os, "killpg"):
            with contextlib.suppress(OSError):
                os.killpg(pid, signal.SIGKILL)
        self.process.kill()

    def tell_end(self) -> None:
        """Tells the worker to end once it has sent what it holds (``finish``
        waits for its end)."""
        if not self.told_end:
            self.told_end = True
            with contextlib.suppress(OSError, ValueError):
                self.conn.send(None)

    def finish(self) -> None:
        """Tells the worker to end, waits for its end, kills what is left of
        its group and removes its temporary directory."""
        self.tell_end()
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


def where(stage: str) -> str:
    return "while reading" if stage in ("reading", "starting") else "in %s" % stage


def died(worker: Worker, options: RunOptions) -> str:
    """The failure of a worker that ended without a result."""
    code = worker.process.exitcode
    stage = worker.stage
    if stage in ("reading", "starting"):
        who = library(worker.path)
    elif stage in ("plots", "figures"):
        who = "matplotlib"
    else:
        who = "the analysis"
    memory = ""
    detail = worker.stderr_tail()
    # a crash, or a library that said it found no memory (the C loader ends
    # the process with code 127 when it cannot allocate a thread's data)
    short = code in (-signal.SIGABRT, -signal.SIGKILL) or "memory" in detail.lower()
    if options.max_memory and short:
        memory = "; the memory limit of %s may have been reached" % format_size(options.max_memory)
    if detail:
        detail = ": " + printable(detail)
    if code is not None and code < 0:
        what = "signal %d" % -code
        return "%s: %s crashed %s (%s%s%s)" % (
            worker.path,
            who,
            where(stage),
            what,
            memory,
            detail,
        )
    return "%s: the worker process ended with exit code %s %s%s%s" % (
        worker.path,
        code,
        where(stage),
        detail,
        memory,
    )


def drain(worker: Worker, display: Display) -> bool:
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


@contextlib.contextmanager
def signals_held() -> Iterator[None]:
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
def interrupts_ignored() -> Iterator[None]:
    """A second Ctrl-C must not break off the clean-up."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
