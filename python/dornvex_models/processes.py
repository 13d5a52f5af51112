"""How the package starts processes: start method, parallel pool, the one Dask connection.

- ``context()``: the start method of the command's isolated model workers
  (fork where the system has it: a worker starts in milliseconds with the
  libraries loaded, and runs only the package's own code);
- ``pool(jobs, initializer, initargs)``: a pool of spawned processes for a
  feature that shares its work (the LPs of ``--fva``), each set up once by
  ``initializer``; ``stop(pool)`` ends it at once (Ctrl-C, a failed task);
- ``forked_pool(jobs)``: a pool of processes forked at once, for a process
  that starts its pool before it holds large data (a model's worker, before
  it reads the model); None where the system cannot fork; ``prepared_pool``
  keeps such a pool for the work of a block (``prepared``);
- ``dask_client(address)``: the connection to a dask.distributed scheduler,
  with the one connect timeout, for the command's models and for the LPs.
"""

from __future__ import annotations

import contextlib
import multiprocessing
from collections.abc import Iterator
from concurrent.futures import ProcessPoolExecutor
from multiprocessing.context import ForkContext, SpawnContext
from typing import TYPE_CHECKING, Any, Callable

from .errors import optional

if TYPE_CHECKING:
    from distributed import Client

#: seconds to wait for a scheduler to answer
DASK_CONNECT_TIMEOUT = 10.0


def context() -> ForkContext | SpawnContext:
    """fork where the system has it, else spawn."""
    if "fork" in multiprocessing.get_all_start_methods():
        return multiprocessing.get_context("fork")
    return multiprocessing.get_context("spawn")


def pool(
    jobs: int, initializer: Callable[..., None], initargs: tuple[Any, ...]
) -> ProcessPoolExecutor:
    """``jobs`` spawned processes, each set up by ``initializer(*initargs)``
    (spawned: nothing of this process's threads or state goes with them)."""
    return ProcessPoolExecutor(
        max_workers=jobs,
        mp_context=multiprocessing.get_context("spawn"),
        initializer=initializer,
        initargs=initargs,
    )


def forked_pool(jobs: int) -> ProcessPoolExecutor | None:
    """``jobs`` processes forked now (they share this process's loaded
    libraries and nothing it builds later), or None without fork.  Fork
    only from a process that runs no other thread and has not yet run
    HiGHS, whose thread pool a child could not use."""
    if "fork" not in multiprocessing.get_all_start_methods():
        return None
    executor = ProcessPoolExecutor(max_workers=jobs, mp_context=multiprocessing.get_context("fork"))
    executor.submit(int).result()  # with fork, the first task starts every process
    return executor


_prepared: list[ProcessPoolExecutor] = []  # the pool of ``prepared_pool``


@contextlib.contextmanager
def prepared_pool(jobs: int) -> Iterator[None]:
    """Forks ``jobs`` processes now (``forked_pool``) and ends them with the
    block; ``prepared(jobs)`` gives them to work that needs at most that
    many meanwhile (the LPs of ``--fva``).  For a model's worker about to
    read its model: the processes then hold nothing of it."""
    executor = forked_pool(jobs) if jobs > 1 and not _prepared else None
    if executor is None:
        yield
        return
    _prepared.append(executor)
    try:
        yield
    finally:
        _prepared.remove(executor)
        executor.shutdown(wait=True, cancel_futures=True)


def prepared(jobs: int) -> ProcessPoolExecutor | None:
    """The pool of the enclosing ``prepared_pool`` when it has at least
    ``jobs`` processes, else None."""
    if _prepared and _prepared[0]._max_workers >= jobs:  # type: ignore[attr-defined]
        return _prepared[0]
    return None


def stop(executor: ProcessPoolExecutor) -> None:
    """Ends the pool's processes at once and drops the tasks not started."""
    for process in list((getattr(executor, "_processes", None) or {}).values()):
        process.terminate()
    executor.shutdown(wait=False, cancel_futures=True)


def distributed_module(what: str) -> Any:
    """``distributed``, or the MissingExtraError naming the cluster extra."""
    return optional("distributed", "distributed", what, "cluster")


def dask_client(address: str, what: str, timeout: float = DASK_CONNECT_TIMEOUT) -> Client:
    """A client of the scheduler at ``address`` that is not the default
    client of this process (``what``: the option that needs it)."""
    distributed = distributed_module(what)
    client: Client = distributed.Client(address, timeout=timeout, set_as_default=False)
    return client
