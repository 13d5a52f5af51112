"""What a run asks of every model and gives back, and the memory budget of a worker.

``RunOptions`` is picklable (it goes to the worker processes and to Dask
tasks); ``ModelResult`` is what one model's run gives back; the memory
budget of a worker (what the model adds to the worker's own memory)
defaults to half of the machine's memory shared by the workers that run at
once.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Any, Protocol, TypedDict

from dornvex_models.analysis import DEFAULT_TOLERANCE
from dornvex_models.formats import DEFAULT_LIMITS, ReadLimits, SBMLOptions
from dornvex_models.formats.sbml import DEFAULT_SBML
from dornvex_models.report.outputs import Rendering

#: the smallest memory budget a worker can start in (beyond what it inherits)
SMALLEST_MEMORY = 64 << 20
#: ``RunOptions.max_memory`` that asks each Dask worker for its own default:
#: half of its machine's memory divided by the threads of the worker
WORKER_DEFAULT_MEMORY = -1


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
    sbml: SBMLOptions = DEFAULT_SBML  # how SBML ids and boundary species are read
    bounds: str | None = None  # the bounds CSV (--bounds), or None
    bounds_per_model: bool = False  # several models: one CSV each (bounds_path)
    lp: bool = True  # the complete answers by LP (False: propagation's only)
    fva: bool = False  # exact ranges by LP
    fva_jobs: int = 1  # processes for the LPs of one model
    fva_time_limit: float | None = None  # seconds per model for the LPs
    fva_scheduler: str | None = None  # Dask scheduler whose workers share the LPs
    figure_format: str = "png"  # of the figure files: png, svg or pdf
    dpi: int = 100  # of the figure files (their raster parts for svg and pdf)
    html: bool = False  # also the figures as SVG text for the HTML page
    rendering: Rendering | None = None  # the outputs' text made by the worker; None: none


class _Outcome(TypedDict):
    ok: bool


class ModelResult(_Outcome, total=False):
    """What ``run_model`` gives for one model: ``ok`` and, with it, the
    ``summary`` (and ``svg``, the figures of the HTML page), else the
    ``error`` text; ``texts``: the outputs' text of the summary that the
    worker rendered (``RunOptions.rendering``; the summary is then left out
    unless the rendering keeps it); ``unwritten``: the output files of a reported model
    that could not be written, each as ``"--option PATH: cause"``.  A worker
    that ran out of memory sends ``memory`` instead, which ``run_models``
    turns into the error."""

    summary: dict[str, Any]
    texts: dict[str, str]
    error: str
    svg: dict[str, str]
    memory: bool
    unwritten: list[str]


class Display(Protocol):
    """What ``run_models`` tells of the models as they run (a
    ``ProgressDisplay``)."""

    def stage(self, index: int, name: str) -> None: ...

    def warning(self, text: str) -> None: ...


def physical_memory() -> int | None:
    """The machine's memory in bytes (None where it cannot be told)."""
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (AttributeError, ValueError, OSError):
        return None


def default_max_memory(jobs: int) -> int | None:
    """Half of the machine's memory, shared by the workers that run at once,
    and at least ``SMALLEST_MEMORY`` (a default never stops a run: with very
    many workers each gets the smallest budget)."""
    total = physical_memory()
    return None if not total else max(total // (2 * max(jobs, 1)), SMALLEST_MEMORY)
