"""One model from file to result: reading, the analyses, the bounds CSV and the figures.

``run_model`` is what a worker process runs for its model; it returns the
``ModelResult`` that goes back to the command.
"""

from __future__ import annotations

import time
from collections.abc import Collection
from typing import Any, Callable

from dornvex_models.analysis import analyse, part
from dornvex_models.errors import MissingExtraError, ModelReadError
from dornvex_models.formats import read_model
from dornvex_models.native import PASS_LIMIT
from dornvex_models.report.bounds_csv import bounds_path, write_bounds_csv
from dornvex_models.report.figures import write_plots
from dornvex_models.report.html import figures_svg
from dornvex_models.system import ConstraintSystem, StrPath

from .options import ModelResult, RunOptions

#: a warning is given before bound tightening when its passes (at most the
#: native pass limit) may visit more entry pairs than this (a row of L
#: entries costs L * L per visit; about 10 s on a current machine)
TIGHTENING_WARNING = 2 * 10**9
#: and before the elimination when equality rows x columns exceeds this
ELIMINATION_WARNING = 5 * 10**7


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
    if selected(part("tightening").stage) and lengths.size:
        work = PASS_LIMIT * float((lengths.astype(float) ** 2).sum())
        if work > TIGHTENING_WARNING:
            out.append(
                "bound tightening may take long: its longest row has %d entries, and its "
                "passes may visit about %.2g entry pairs (skip it with --skip tightening)"
                % (int(lengths.max()), work)
            )
    if selected(part("echelon").stage):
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
        system = read_model(path, options.limits, options.sbml)
        read_seconds = round(time.perf_counter() - start, 6)
        notes = list(system.warnings) + stage_warnings(system, options.stages)
        for text in notes:
            if warn is not None:
                warn(index, text)
        analysis = analyse(
            system,
            options.tolerance,
            report_stage,
            stages=options.stages,
            lp=options.lp,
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
    if system.reading is not None:
        summary["reading"] = system.reading
    if options.bounds and analysis.tightening is not None:
        target = bounds_path(options.bounds, stem, options.bounds_per_model)
        try:
            write_bounds_csv(target, analysis)
        except OSError as e:
            return {"ok": False, "error": "%s: cannot write %s: %s" % (path, target, e)}
        summary["bounds_file"] = target
    if options.plots:
        report_stage("plots")
        try:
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
            result["svg"] = figures_svg(system, analysis)
        except MissingExtraError as e:
            return {"ok": False, "error": str(e)}
    return result
