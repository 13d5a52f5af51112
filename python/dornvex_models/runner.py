"""Running the analyses of many models: one after another in this process,
or in a pool of worker processes.

``run_model`` reads and analyses one model and writes its figures;
``run_models`` runs it for every model and hands each result, as it
arrives, to a callback.
"""

import queue as queue_module
import time
from dataclasses import dataclass
from typing import Optional
from concurrent.futures import FIRST_COMPLETED, ProcessPoolExecutor, wait
from multiprocessing import get_context

from ._cstdout import flush_c_stdio
from .analysis import DEFAULT_TOLERANCE, analyse
from .readers import MissingExtraError, ModelReadError, read_model


@dataclass(frozen=True)
class RunOptions:
    """What the command asks of every model (picklable: it goes to the
    worker processes)."""

    tolerance: float = DEFAULT_TOLERANCE  # of the determinable variables
    plots: Optional[str] = None  # directory for the figures, or None
    bounds: Optional[str] = None  # the bounds CSV (--bounds), or None
    bounds_per_model: bool = False  # several models: one CSV each (bounds_path)
    fva: bool = False  # exact ranges by LP
    fva_jobs: int = 1  # processes for the LPs of one model
    fva_time_limit: Optional[float] = None  # seconds per model for the LPs


# --- one model -----------------------------------------------------------------------


def run_model(index, path, stem, options, stage=None):
    """Reads and analyses one model, writes its figures; returns
    ``{"ok": True, "summary": {...}}`` or ``{"ok": False, "error": text}``.
    Figures are written only after every analysis has succeeded."""

    def report_stage(name):
        if stage is not None:
            stage(index, name)

    try:
        report_stage("reading")
        start = time.perf_counter()
        system = read_model(path)
        read_seconds = round(time.perf_counter() - start, 6)
        analysis = analyse(
            system,
            options.tolerance,
            report_stage,
            fva=options.fva,
            fva_jobs=options.fva_jobs,
            fva_time_limit=options.fva_time_limit,
        )
    except (ModelReadError, MissingExtraError) as e:
        return {"ok": False, "error": str(e)}
    except Exception as e:  # an analysis failed: say which model, keep going
        return {"ok": False, "error": "%s: analysis failed: %s: %s" % (path, type(e).__name__, e)}
    summary = {"file": str(path)}
    summary.update(analysis.summary)
    summary["seconds"] = dict({"read": read_seconds}, **summary["seconds"])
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

            summary["plots"] = write_plots(system, analysis, options.plots, stem)
        except MissingExtraError as e:
            return {"ok": False, "error": str(e)}
    return {"ok": True, "summary": summary}


_stage_queue = None


def _init_worker(stage_queue):
    global _stage_queue
    _stage_queue = stage_queue


def _queued_stage(index, name):
    if _stage_queue is not None:
        _stage_queue.put((index, name))


def _run_in_worker(index, path, stem, options):
    return run_model(index, path, stem, options, _queued_stage)


# --- many models ---------------------------------------------------------------------


def run_models(paths, stems, options, jobs, display, finished):
    """Runs ``run_model`` for every path; ``finished(index, result)`` is
    called for each as it arrives (in this process, in completion order).

    ``display`` (a ``ProgressDisplay``) receives the stages of every model.
    The analyses hold the interpreter lock for as long as they run, so a
    live display needs them in another process, even for one job.
    """
    if jobs <= 1 and not display.enabled:
        for i, path in enumerate(paths):
            finished(i, run_model(i, path, stems[i], options, display.stage))
        return
    context = get_context("spawn")
    stage_queue = context.Queue() if display.enabled else None
    flush_c_stdio()
    with ProcessPoolExecutor(
        max_workers=max(jobs, 1),
        mp_context=context,
        initializer=_init_worker,
        initargs=(stage_queue,),
    ) as pool:
        pending = {
            pool.submit(_run_in_worker, i, p, stems[i], options): i for i, p in enumerate(paths)
        }
        while pending:
            done, _ = wait(pending, timeout=0.1, return_when=FIRST_COMPLETED)
            while stage_queue is not None:
                try:
                    display.stage(*stage_queue.get_nowait())
                except queue_module.Empty:
                    break
            for future in done:
                index = pending.pop(future)
                try:
                    result = future.result()
                except Exception as e:  # the worker process died
                    result = {
                        "ok": False,
                        "error": "%s: analysis process failed: %s: %s"
                        % (paths[index], type(e).__name__, e),
                    }
                finished(index, result)
