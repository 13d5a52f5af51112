"""The ``dornvex`` command: ``dornvex report MODEL...``.

Each model is read (``read_model``), analysed (``report.analyse``) and
reported as a table on the terminal or, with ``--json``, as one JSON document
on standard output.  Models that cannot be read are reported on standard
error, get no report and make the exit code 1.
"""

import argparse
import json
import os
import queue as queue_module
import sys
import threading
import time
from concurrent.futures import FIRST_COMPLETED, ProcessPoolExecutor, wait
from multiprocessing import get_context

from ._cstdout import flush_c_stdio
from .readers import MissingReaderError, ModelReadError, read_model
from .report import DEFAULT_TOLERANCE, analyse

JSON_FORMAT_VERSION = 1
PROGRESS_DELAY = 0.5  # seconds before the progress display appears


# --- one model -----------------------------------------------------------------------


def run_model(index, path, stem, tolerance, plots, stage=None):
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
        analysis = analyse(system, tolerance, report_stage)
    except (ModelReadError, MissingReaderError) as e:
        return {"ok": False, "error": str(e)}
    except Exception as e:  # an analysis failed: say which model, keep going
        return {"ok": False, "error": "%s: analysis failed: %s: %s" % (path, type(e).__name__, e)}
    summary = {"file": str(path)}
    summary.update(analysis.summary)
    summary["seconds"] = dict({"read": read_seconds}, **summary["seconds"])
    if plots:
        report_stage("plots")
        try:
            from .plots import write_plots

            summary["plots"] = write_plots(system, analysis, plots, stem)
        except MissingReaderError as e:
            return {"ok": False, "error": str(e)}
    return {"ok": True, "summary": summary}


_stage_queue = None


def _init_worker(stage_queue):
    global _stage_queue
    _stage_queue = stage_queue


def _queued_stage(index, name):
    if _stage_queue is not None:
        _stage_queue.put((index, name))


def _run_in_worker(index, path, stem, tolerance, plots):
    return run_model(index, path, stem, tolerance, plots, _queued_stage)


# --- progress on standard error ----------------------------------------------------------


class ProgressDisplay:
    """A rich progress display on standard error while models are analysed:
    only on a terminal, and only once the work has taken more than
    ``PROGRESS_DELAY`` seconds; it disappears when closed."""

    def __init__(self, console, models):
        self.console = console
        self.models = models
        self.enabled = console.is_terminal
        self._lock = threading.Lock()
        self._started = self._closed = False
        self._tasks = {}
        self._done = 0
        if not self.enabled:
            return
        from rich.progress import BarColumn, Progress, SpinnerColumn, TextColumn, TimeElapsedColumn

        self.progress = Progress(
            SpinnerColumn(),
            TextColumn("{task.description}"),
            BarColumn(),
            TextColumn("{task.fields[count]}"),
            TimeElapsedColumn(),
            console=console,
            transient=True,
            redirect_stdout=False,
            redirect_stderr=False,
        )
        self.overall = self.progress.add_task(
            "models", total=len(models), count="0/%d" % len(models)
        )
        self._timer = threading.Timer(PROGRESS_DELAY, self._start)
        self._timer.daemon = True
        self._timer.start()

    def _start(self):
        with self._lock:
            if not self._closed and not self._started:
                self.progress.start()
                self._started = True

    def stage(self, index, name):
        if not self.enabled:
            return
        label = "%s: %s" % (os.path.basename(self.models[index]), name)
        with self._lock:
            if index in self._tasks:
                self.progress.update(self._tasks[index], description=label)
            else:
                self._tasks[index] = self.progress.add_task(label, total=None, count="")

    def done(self, index):
        if not self.enabled:
            return
        with self._lock:
            task = self._tasks.pop(index, None)
            if task is not None:
                self.progress.remove_task(task)
            self._done += 1
            self.progress.update(
                self.overall, completed=self._done, count="%d/%d" % (self._done, len(self.models))
            )

    def error(self, text):
        from rich.text import Text

        with self._lock:
            self.console.print(Text("dornvex: " + text), soft_wrap=True)

    def close(self):
        if not self.enabled:
            return
        self._timer.cancel()
        with self._lock:
            self._closed = True
            if self._started:
                self.progress.stop()


# --- the text report -----------------------------------------------------------------------


def _range(stats):
    if stats["min"] is None:
        return "none"
    return "%d-%d (mean %.2f)" % (stats["min"], stats["max"], stats["mean"])


def _histogram(hist, limit=12):
    parts = ["%d:%d" % (h["columns"], h["groups"]) for h in hist[:limit]]
    if len(hist) > limit:
        parts.append("... (%d sizes)" % len(hist))
    return ", ".join(parts) if parts else "none"


def _n(count, word, plural=None):
    return "%d %s" % (count, word if count == 1 else (plural or word + "s"))


def text_rows(s):
    """(analysis, result, seconds) rows of the text report of one model; the
    result lines are short enough for an 80-column table."""
    sec = s["seconds"]
    dv, cp, fg = s["determinable_variables"], s["constraint_properties"], s["free_variable_groups"]
    rr, bt = s["reduced_row_echelon_form"], s["bound_tightening"]
    rows = [
        (
            "model",
            "%s (%d equalities), %s\n%s"
            % (
                _n(s["rows"], "row"),
                s["equality_rows"],
                _n(s["columns"], "column"),
                _n(s["nonzeros"], "nonzero"),
            ),
            sec["read"],
        )
    ]
    rows.append(
        (
            "determinable variables",
            "%s determine %s\n(one |a| > %g; %d equalities)"
            % (
                _n(dv["constraints"], "constraint"),
                _n(dv["variables"], "variable"),
                dv["tolerance"],
                dv["equality_constraints"],
            ),
            sec["determinable_variables"],
        )
    )
    lines = [
        "nonzeros per row %s" % _range(cp["row_nonzeros"]),
        "per column %s" % _range(cp["column_nonzeros"]),
        "empty: %s, %s" % (_n(cp["empty_rows"], "row"), _n(cp["empty_columns"], "column")),
        "singletons: %s, %s"
        % (_n(cp["singleton_rows"], "row"), _n(cp["singleton_columns"], "column")),
    ]
    if cp["magnitude_min"] is not None:
        lines.append("|coefficients| %.3g to %.3g" % (cp["magnitude_min"], cp["magnitude_max"]))
    rows.append(("constraint properties", "\n".join(lines), sec["constraint_properties"]))
    rows.append(
        (
            "free-variable groups",
            "%s, largest %d rows x %d columns\nvariables:groups %s"
            % (
                _n(fg["count"], "group"),
                fg["largest"]["rows"],
                fg["largest"]["columns"],
                _histogram(fg["size_histogram"]),
            ),
            sec["free_variable_groups"],
        )
    )
    if rr["equality_rows"]:
        echelon = "rank %d of %s\n%d dependent, %d inconsistent\nnonzeros %d -> %d" % (
            rr["rank"],
            _n(rr["equality_rows"], "equality row"),
            rr["dependent_rows"],
            rr["inconsistent_rows"],
            rr["nonzeros_before"],
            rr["nonzeros_after"],
        )
    else:
        echelon = "no equality constraints"
    rows.append(("reduced row echelon form", echelon, sec["reduced_row_echelon_form"]))
    rows.append(
        (
            "bound tightening",
            "%s tightened (%d lower, %d upper)\n"
            "on %s\n%d newly fixed (%d fixed in all)\n"
            "%s made finite\n"
            "passes: not reported by ineq_red\nfixed point: %s"
            % (
                _n(bt["bounds_tightened"], "bound"),
                bt["lower_tightened"],
                bt["upper_tightened"],
                _n(bt["variables_tightened"], "variable"),
                bt["newly_fixed"],
                bt["fixed_variables_after"],
                _n(bt["infinite_bounds_made_finite"], "infinite bound"),
                "yes" if bt["fixed_point"] else "no (stopped at the pass limit)",
            ),
            sec["bound_tightening"],
        )
    )
    if "plots" in s:
        rows.append(("plots", "\n".join(s["plots"]), None))
    return rows


def print_text(console, summaries):
    from rich import box
    from rich.table import Table

    for s in summaries:
        table = Table(
            title="%s (%s, %s)" % (s["name"], s["file"], s["format"]),
            title_justify="left",
            box=box.SIMPLE_HEAD,
            expand=False,
        )
        table.add_column("analysis", style="bold", no_wrap=True)
        table.add_column("result")
        table.add_column("seconds", justify="right", no_wrap=True)
        for name, result, seconds in text_rows(s):
            table.add_row(name, result, "" if seconds is None else "%.3f" % seconds)
        console.print(table)


# --- the command ------------------------------------------------------------------------------


def _stems(paths):
    """A distinct file-name stem per model for its figures."""
    from .readers import _stem

    seen, out = {}, []
    for p in paths:
        stem = _stem(p) or "model"
        n = seen.get(stem, 0) + 1
        seen[stem] = n
        out.append(stem if n == 1 else "%s-%d" % (stem, n))
    return out


def report(args):
    try:
        from rich.console import Console
    except ImportError:
        print("dornvex: %s" % MissingReaderError("rich", "the report command"), file=sys.stderr)
        return 1
    if args.plots:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            print("dornvex: %s" % MissingReaderError("matplotlib", "--plots"), file=sys.stderr)
            return 1
    paths = list(args.models)
    stems = _stems(paths)
    jobs = min(args.jobs or os.cpu_count() or 1, len(paths))
    err = Console(stderr=True, highlight=False)
    display = ProgressDisplay(err, paths)
    results = [None] * len(paths)

    def finished(index, result):
        results[index] = result
        display.done(index)
        if not result["ok"]:
            display.error(result["error"])

    try:
        # The analyses hold the interpreter lock for as long as they run, so a
        # live display needs them in another process, even for one job.
        if jobs <= 1 and not display.enabled:
            for i, path in enumerate(paths):
                finished(i, run_model(i, path, stems[i], args.tolerance, args.plots, display.stage))
        else:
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
                    pool.submit(_run_in_worker, i, p, stems[i], args.tolerance, args.plots): i
                    for i, p in enumerate(paths)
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
    finally:
        display.close()

    summaries = [r["summary"] for r in results if r is not None and r["ok"]]
    if args.json:
        json.dump(
            {"format_version": JSON_FORMAT_VERSION, "models": summaries},
            sys.stdout,
            indent=2,
            allow_nan=False,
        )
        sys.stdout.write("\n")
    else:
        print_text(Console(highlight=False), summaries)
    sys.stdout.flush()
    return 0 if all(r is not None and r["ok"] for r in results) else 1


def _jobs(text):
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError("must be 0 (one per core) or more")
    return value


def build_parser():
    from . import __version__

    parser = argparse.ArgumentParser(
        prog="dornvex",
        description="Analyses of sparse linear constraint systems read from MPS, CPLEX LP, "
        "SBML or .npz model files.",
    )
    parser.add_argument("--version", action="version", version="dornvex %s" % __version__)
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    rep = sub.add_parser(
        "report",
        help="read models and report the analyses of each",
        description="Reads each MODEL (.mps, .lp, .xml or .sbml, each optionally .gz, or .npz) "
        "and reports determinable variables, constraint properties, free-variable "
        "groups, the rank of the equality constraints and bound tightening.  Exit "
        "code 1 when a model cannot be read.",
    )
    rep.add_argument("models", nargs="+", metavar="MODEL", help="model files")
    rep.add_argument(
        "--json",
        action="store_true",
        help="write one JSON document (keys in the README) instead of tables",
    )
    rep.add_argument(
        "--plots",
        metavar="DIR",
        help="write PNG figures (sparsity, group sizes, bound widths) into DIR",
    )
    rep.add_argument(
        "--jobs",
        "-j",
        type=_jobs,
        default=1,
        metavar="N",
        help="analyse N models at once in separate processes (0: one per core)",
    )
    rep.add_argument(
        "--tolerance",
        type=float,
        default=DEFAULT_TOLERANCE,
        help="coefficient tolerance of the determinable variables (default %g)" % DEFAULT_TOLERANCE,
    )
    return parser


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command is None:
        parser.print_help(sys.stderr)
        return 2
    return report(args)


if __name__ == "__main__":
    sys.exit(main())
