"""The chunks of a model's ranges by LP as tasks on a dask.distributed cluster, connected early.

``DaskConnection(address, system)`` connects to the scheduler in a thread
of its own, sends every worker one task that loads what a chunk needs
(this package, highspy, HiGHS' scheduler) and scatters the model's LP data
to every worker once, under a key of its own, while the process goes on
with other work (``analyse`` starts it before its first stage).  ``pool()``
then gives the connected ``_DaskPool``, which submits all the chunks at
once, or raises what connecting raised; ``close()`` ends the connection,
also while it is still being made.
"""

from __future__ import annotations

import threading
from typing import TYPE_CHECKING, Any, Callable, cast

import numpy as np

from dornvex_models import processes
from dornvex_models.analysis.lp_solver import (
    ModelArrays,
    model_arrays,
    require_highspy,
    start_scheduler,
)

if TYPE_CHECKING:
    from collections.abc import Iterable

    from distributed import Future

    from dornvex_models.system import ConstraintSystem


def _warm() -> None:
    """Loads on a worker what a chunk needs (the package's analyses,
    highspy, HiGHS' scheduler), so that its first chunk does not pay for it."""
    start_scheduler(require_highspy())


class _DaskPool:
    """The chunks of one model as tasks on a dask.distributed scheduler."""

    def __init__(self, address: str, arrays: ModelArrays) -> None:
        self.client = processes.dask_client(address, "--fva with --scheduler")
        try:
            threads = self.client.nthreads()
            self.workers = max(1, sum(threads.values()))
            # one task per worker, so that none of them imports the package
            # for its first chunk; released once the chunks are submitted
            self.warming = [
                self.client.submit(_warm, workers=[w], allow_other_workers=False, pure=False)
                for w in threads
            ]
            # one object under a key of its own (a dict would be scattered
            # as one task per entry, under the entries' names, which other
            # models' connections to the same scheduler share)
            self.arrays = self.client.scatter([arrays], broadcast=True, hash=False)[0]
        except BaseException:
            self.client.close()
            raise

    def submit(
        self, task: Callable[..., Any], chunks: list[np.ndarray], start: object
    ) -> dict[Future, np.ndarray]:
        """Every chunk as a task ``task(arrays, chunk, start)`` at once, in
        the order given (Dask's priorities); ``start``: what every chunk
        starts from."""
        futures = self.client.map(
            task, [self.arrays] * len(chunks), chunks, [start] * len(chunks), pure=False
        )
        self.warming = []
        return dict(zip(futures, chunks))

    def as_completed(self, futures: list[Future]) -> Iterable[Future]:
        distributed = processes.distributed_module("--fva with --scheduler")
        return cast("Iterable[Future]", distributed.as_completed(futures, loop=self.client.loop))

    def close(self, cancel: bool = False) -> None:
        if cancel:
            self.client.cancel(list(self.client.futures), force=True)
        self.client.close()


class DaskConnection:
    """The connection of one model's LPs to the dask.distributed scheduler
    at ``address``, made in a thread of its own from the moment this object
    is created: connecting, loading what a chunk needs on every worker and
    scattering the model to them overlap with what this process does
    meanwhile (the model's other stages, the first LP).  ``pool()`` waits
    for it and raises what connecting raised; ``close()`` ends it, also
    while it is still connecting."""

    def __init__(self, address: str, system: ConstraintSystem) -> None:
        self.address, self.system = address, system
        self._pool: _DaskPool | None = None
        self._error: BaseException | None = None
        self._closed = False
        self._lock = threading.Lock()
        self._thread = threading.Thread(
            target=self._connect, name="dornvex-fva-connection", daemon=True
        )
        self._thread.start()

    def _connect(self) -> None:
        try:
            pool = _DaskPool(self.address, model_arrays(self.system))
        except BaseException as e:  # raised by pool(), in the caller's thread
            self._error = e
            return
        with self._lock:
            if not self._closed:
                self._pool = pool
                return
        pool.close()  # closed while connecting

    def pool(self) -> _DaskPool:
        self._thread.join()
        if self._error is not None:
            error, self._error = self._error, None
            raise error
        if self._pool is None:
            raise RuntimeError("the connection to %s is closed" % self.address)
        return self._pool

    def close(self) -> None:
        """Ends the connection: now, or as soon as it is made."""
        with self._lock:
            self._closed = True
            pool, self._pool = self._pool, None
        if pool is not None:
            pool.close()
