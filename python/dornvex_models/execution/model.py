"""One model from file to result: reading, the analyses, the bounds CSV and the figures.

``run_model`` is what a worker process runs for its model; it returns the
``ModelResult`` that goes back to the command.
"""

from __future__ import annotations

import time
from collections.abc import Collection
from typing import Any, Callable

import numpy as np

from dornvex_models.analysis import analyse, part
from dornvex_models.errors import MissingExtraError, ModelReadError
from dornvex_models.formats import read_model, vocabulary
from dornvex_models.formats.sbml import check_beside_parse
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


def crossed_bounds(system: ConstraintSystem) -> str | None:
    """Why the model has no point on its bounds alone: the first variable,
    then the first row, whose lower bound is above its upper one (in the
    file's values or the analyses' float32 ones), in words; None when
    every lower bound is at most its upper one."""
    words = vocabulary(system.format)
    file_bounds = system.file_bounds()
    checks = (
        (
            words.column,
            system.column_names,
            (file_bounds[:, 0] > file_bounds[:, 1]) | (system.bounds[:, 0] > system.bounds[:, 1]),
            file_bounds[:, 0],
            file_bounds[:, 1],
        ),
        (
            words.row,
            system.row_names,
            (system.file_lower() > system.file_upper()) | (system.lower > system.upper),
            system.file_lower(),
            system.file_upper(),
        ),
    )
    for word, names, crossed, low, high in checks:
        where = np.flatnonzero(crossed)
        if where.size == 0:
            continue
        k = int(where[0])
        name = names[k] if k < len(names) else "%s %d" % (word, k)
        more = where.size - 1
        return "infeasible model: the %s %s has lower bound %r > upper bound %r%s" % (
            word,
            name,
            float(low[k]),
            float(high[k]),
            ""
            if not more
            else " (and %d more %s%s with lower > upper)" % (more, word, "" if more == 1 else "s"),
        )
    return None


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


def _write_files(
    system: ConstraintSystem,
    analysis: Any,
    stem: str,
    options: RunOptions,
    summary: dict[str, Any],
    report_stage: Callable[[str], None],
) -> list[str]:
    """The bounds CSV and the figures of a model, their paths put in
    ``summary``; returns the files that could not be written, each as
    ``"--option PATH: cause"`` (the model's report is kept)."""
    unwritten: list[str] = []
    if options.bounds and analysis.tightening is not None:
        target = bounds_path(options.bounds, stem, options.bounds_per_model)
        try:
            write_bounds_csv(target, analysis)
            summary["bounds_file"] = target
        except OSError as e:
            unwritten.append("--bounds %s" % e)
    if options.plots:
        report_stage("plots")
        written: list[str] = []
        try:
            write_plots(
                system,
                analysis,
                options.plots,
                stem,
                options.figure_format,
                options.dpi,
                written=written,
            )
        except OSError as e:
            unwritten.append("--plots %s" % e)
        summary["plots"] = written
    return unwritten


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

    # a worker process: the XML check may run in a process of its own
    # beside libSBML's parse
    check_beside_parse(True)
    try:
        report_stage("reading")
        start = time.perf_counter()
        system = read_model(path, options.limits, options.sbml)
        read_seconds = round(time.perf_counter() - start, 6)
        crossed = crossed_bounds(system)
        if crossed is not None:
            return {"ok": False, "error": "%s: %s" % (path, crossed)}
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
            lp_threads=options.fva_jobs,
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
    try:
        unwritten = _write_files(system, analysis, stem, options, summary, report_stage)
    except MissingExtraError as e:
        return {"ok": False, "error": str(e)}
    result: ModelResult = {"ok": True, "summary": summary}
    if unwritten:
        result["unwritten"] = unwritten
    if options.html:
        report_stage("figures")
        try:
            result["svg"] = figures_svg(system, analysis)
        except MissingExtraError as e:
            return {"ok": False, "error": str(e)}
    return result
