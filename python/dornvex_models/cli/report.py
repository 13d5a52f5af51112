"""``dornvex report MODEL...``: the command line checked, the models run, the outputs picked.

Each model is read, analysed and reported as a table on the terminal or,
with ``--json``, as one JSON document on standard output; with ``--jsonl
FILE`` one JSON line per model also goes to FILE.  Every model runs in a
worker process of its own with a time and memory budget; reports are
printed as soon as they are done, in the order the models were given.
Models that cannot be read or analysed are reported on standard error and
make the exit code 1.
"""

from __future__ import annotations

import argparse
import dataclasses
import os
import signal
import sys
import threading
from dataclasses import dataclass, field
from types import FrameType
from typing import Any, Callable, NoReturn, Optional, Union

from dornvex_models.analysis import STAGES, part
from dornvex_models.errors import (
    EXIT_FAILED,
    EXIT_INTERRUPTED,
    EXIT_OK,
    EXIT_PIPE,
    EXIT_USAGE,
    MissingExtraError,
    SchedulerError,
    SchedulerLostError,
    UsageError,
    optional,
)
from dornvex_models.execution.cluster import run_models_dask
from dornvex_models.execution.local import preload, run_models
from dornvex_models.execution.options import (
    SMALLEST_MEMORY,
    WORKER_DEFAULT_MEMORY,
    ModelResult,
    RunOptions,
    default_max_memory,
)
from dornvex_models.formats import ReadLimits, SBMLOptions, format_size
from dornvex_models.report.outputs import (
    JSON_FORMAT_VERSION,
    Errors,
    JsonDocument,
    JsonLines,
    Output,
    PageFiles,
    Tables,
    open_jsonl,
    worker_rendering,
)
from dornvex_models.report.progress import ProgressDisplay
from dornvex_models.report.record import Identity, Record, model_identity
from dornvex_models.report.view import ModelEntry
from dornvex_models.safe_text import printable

from .inputs import (
    check_bounds,
    check_output,
    check_plots,
    check_targets,
    earlier_record,
    expand_inputs,
    stems,
)

#: a signal handler as ``signal.signal`` takes and returns it
_Handler = Union[Callable[[int, Optional[FrameType]], Any], int, signal.Handlers, None]


def run_options(
    args: argparse.Namespace, jobs: int, cores: int | None = None, models: int = 1
) -> RunOptions:
    """The RunOptions of the command line; ``cores`` (default ``jobs``) are
    shared by the models run at once and the LPs of each."""
    cores = cores or jobs
    stages = None
    if args.only:
        stages = [s for s in STAGES if s in args.only]
    if args.skip:
        stages = [s for s in (stages or STAGES) if s not in args.skip]
    max_memory: int | None
    if args.max_memory is None and args.scheduler:
        max_memory = WORKER_DEFAULT_MEMORY  # each worker's own default
    elif args.max_memory is None:
        max_memory = default_max_memory(jobs)
    else:
        max_memory = args.max_memory or None
    if max_memory is not None and 0 <= max_memory < SMALLEST_MEMORY:
        raise UsageError("--max-memory %s is too small to start a worker" % format_size(max_memory))
    return RunOptions(
        tolerance=args.tolerance,
        plots=args.plots,
        stages=None if stages is None else tuple(stages),
        timeout=args.timeout or None,
        max_memory=max_memory,
        limits=ReadLimits(
            max_decompressed=args.max_decompressed or (1 << 62),
            max_xml_depth=args.max_xml_depth,
        ),
        sbml=SBMLOptions(ids=args.sbml_ids, boundary=args.sbml_boundary),
        figure_format=args.figure_format,
        dpi=args.dpi,
        html=bool(args.html),
        bounds=args.bounds,
        bounds_per_model=models > 1,
        lp=not args.no_lp,
        fva=args.fva,
        fva_jobs=max(1, cores // max(jobs, 1)),
        fva_time_limit=args.fva_time_limit,
        fva_scheduler=args.scheduler if args.fva else None,
    )


def check_extras(args: argparse.Namespace) -> None:
    """The libraries the options need, checked before any work."""
    needed = [("rich", "rich", "the report command", "models")]
    if args.plots or args.html:
        what = "--plots" if args.plots else "--html"
        needed.append(("matplotlib", "matplotlib", what, "models"))
    if args.html:
        needed.append(("jinja2", "Jinja2", "--html", "models"))
    if args.scheduler:
        needed.append(("distributed", "distributed", "--scheduler", "cluster"))
    if args.fva:
        needed.append(("highspy", "highspy", "--fva", "models"))
    for module, library, what, extra in needed:
        optional(module, library, what, extra)


@dataclass
class _Plan:
    """What the command line asks for, checked: the models of this run, those
    an earlier run finished, and the options."""

    given: list[str]
    order: list[int]  # the input index of each model of this run
    record: Record  # the earlier run's (--resume), else empty
    identities: dict[int, Identity]  # of each model given, by input index (with --jsonl)
    jobs: int
    options: RunOptions
    jsonl: Any = None  # the open JSON lines stream
    notes: list[str] = field(default_factory=list)  # said before the run
    hashing: _Hashing | None = None  # the identities still being computed

    def identities_known(self) -> None:
        """Waits for the identities computed meanwhile (``_Hashing``)."""
        if self.hashing is not None:
            hashing, self.hashing = self.hashing, None
            hashing.wait()

    @property
    def paths(self) -> list[str]:
        return [self.given[i] for i in self.order]

    def earlier(self, index: int) -> Any:
        """The line of an earlier run for the model given at ``index``, or None."""
        identity = self.identities.get(index)
        return None if identity is None else self.record.finished(identity)


class _Hashing:
    """The identities of the models (each file read whole and hashed) put in
    ``identities`` by a thread while the command starts: hashing runs
    outside the interpreter's lock, beside the imports before the workers
    are forked.  ``wait`` ends it (before any fork, and before any line is
    written)."""

    def __init__(self, given: list[str], identities: dict[int, Identity]) -> None:
        self.given, self.identities = given, identities
        self.failure: BaseException | None = None
        self.thread = threading.Thread(target=self._hash, name="dornvex-hashing", daemon=True)
        self.thread.start()

    def _hash(self) -> None:
        try:
            for i, p in enumerate(self.given):
                self.identities[i] = model_identity(p)
        except BaseException as e:  # said where the identities are waited for
            self.failure = e

    def wait(self) -> None:
        self.thread.join()
        if self.failure is not None:
            raise self.failure


def _selected(args: argparse.Namespace, stage: str) -> bool:
    if args.only and stage not in args.only:
        return False
    return not (args.skip and stage in args.skip)


def _plan(args: argparse.Namespace) -> _Plan:
    """Every check of the command line, before any work (``UsageError``)."""
    notes: list[str] = []  # said before the run
    given = expand_inputs(args.models, notes)
    if args.resume and (not args.jsonl or args.jsonl == "-"):
        raise UsageError("--resume needs --jsonl FILE: the models finished are read there")
    if args.json and args.jsonl == "-":
        raise UsageError("--json and --jsonl - both write to standard output; choose one")
    if args.scheduler and args.jobs != 1:
        raise UsageError("--jobs and --scheduler: the cluster's workers run the models")
    outputs = [
        (option, path)
        for option, path in (
            ("--jsonl", args.jsonl),
            ("--html", args.html),
            ("--summary", args.summary),
        )
        if path and path != "-"
    ]
    for option, path in outputs[1:] if args.jsonl and args.jsonl != "-" else outputs:
        check_output(option, path)
    record = Record()
    if args.resume:
        record = earlier_record(args.jsonl, JSON_FORMAT_VERSION)
        if record.damaged:
            notes.append(
                "--jsonl %s: a damaged record: %d line%s (the first: line %d) not written "
                "whole by this command, left out"
                % (
                    args.jsonl,
                    record.damaged,
                    "" if record.damaged == 1 else "s",
                    record.first_damaged,
                )
            )
    identities: dict[int, Identity] = {}
    if args.jsonl and args.resume:  # the identities tell which models are left
        identities = {i: model_identity(p) for i, p in enumerate(given)}
    order = (
        [i for i in range(len(given)) if record.finished(identities[i]) is None]
        if args.resume
        else list(range(len(given)))
    )
    cores = args.jobs or os.cpu_count() or 1
    jobs = max(1, min(cores, len(order)))
    options = run_options(args, jobs, cores, len(order))
    if args.plots:
        check_plots(args.plots)
    bounds = args.bounds
    if bounds:
        check_bounds(bounds)
        if not _selected(args, part("tightening").stage):
            notes.append(
                "--bounds %s: nothing is written: bound tightening does not run (--skip or "
                "--only)" % bounds
            )
            bounds = None
    check_targets(
        given,
        outputs,
        args.plots,
        args.figure_format,
        bounds,
        stems([given[i] for i in order]),
    )
    plan = _Plan(given, order, record, identities, jobs, options, notes=notes)
    if args.jsonl:
        plan.jsonl = open_jsonl(args.jsonl)
        if not args.resume:  # every check done: computed while the command starts
            plan.hashing = _Hashing(given, identities)
    return plan


def _earlier(plan: _Plan) -> dict[int, ModelEntry]:
    """The entries of the models an earlier run finished, by input index."""
    out = {}
    for i, path in enumerate(plan.given):
        line = plan.earlier(i)
        if line is not None and i not in plan.order:
            result = {"ok": True, "summary": line["summary"]}
            out[i] = ModelEntry.of_result(i, path, result)
    return out


@dataclass
class _Ordered:
    """The results of the run, handed to the outputs in input order."""

    plan: _Plan
    outputs: list[Output]
    display: ProgressDisplay
    results: list[ModelResult | None] = field(default_factory=list)
    shown: int = 0  # the models before this one have gone to the outputs

    def __post_init__(self) -> None:
        self.results = [None] * len(self.plan.order)

    def show(self, k: int) -> None:
        result = self.results[k]
        assert result is not None, "a model is shown once finished"
        entry = ModelEntry.of_result(
            self.plan.order[k], self.plan.given[self.plan.order[k]], result
        )
        for output in self.outputs:
            output.add(entry)

    def finished(self, k: int, result: ModelResult) -> None:
        self.results[k] = result
        self.display.done(k, result["ok"])
        for text in result.get("unwritten") or ():
            self.display.error(text)
        while self.shown < len(self.results) and self.results[self.shown] is not None:
            self.shown += 1
            self.show(self.shown - 1)

    def rest(self) -> None:
        """The models finished out of order, when the run was cut short."""
        for k in range(self.shown, len(self.results)):
            if self.results[k] is not None:
                self.show(k)

    @property
    def done(self) -> int:
        return sum(r is not None for r in self.results)

    @property
    def all_ok(self) -> bool:
        return all(r is not None and r["ok"] and not r.get("unwritten") for r in self.results)


def _outputs(args: argparse.Namespace, plan: _Plan, display: ProgressDisplay) -> list[Output]:
    """The outputs the options ask for, in the order each model goes to them."""
    console = optional("rich.console", "rich", "the report command", "models")
    outputs: list[Output] = []
    if plan.jsonl is not None:
        outputs.append(JsonLines(plan.jsonl, plan.identities, display))
    outputs.append(Errors(display))
    if args.json:
        outputs.append(JsonDocument(sys.stdout))
    elif args.jsonl != "-":
        outputs.append(Tables(console.Console(highlight=False), display))
    if args.html or args.summary:
        outputs.append(PageFiles(args.html, args.summary, display, _earlier(plan)))
    return outputs


def report(args: argparse.Namespace) -> int:
    """The ``report`` subcommand; returns the exit code."""
    try:
        check_extras(args)
    except MissingExtraError as e:
        print("dornvex: %s" % e, file=sys.stderr)
        return EXIT_USAGE if e.library in ("Jinja2", "distributed", "highspy") else EXIT_FAILED
    console = optional("rich.console", "rich", "the report command", "models")
    try:
        plan = _plan(args)
    except UsageError as e:
        print("dornvex: %s" % printable(e), file=sys.stderr)
        return e.exit_code
    err = console.Console(stderr=True, highlight=False)
    display = ProgressDisplay(err, plan.paths)
    for note in plan.notes:
        display.error(note)
    if args.resume and len(plan.order) < len(plan.given):
        display.error(
            "resuming: %d of %d models already in %s"
            % (len(plan.given) - len(plan.order), len(plan.given), args.jsonl)
        )
    outputs = _outputs(args, plan, display)
    # the workers render each model's text for the outputs
    plan.options = dataclasses.replace(plan.options, rendering=worker_rendering(outputs))
    run = _Ordered(plan, outputs, display)
    try:
        code = _run(args, plan, run, err)
    except BrokenPipeError:
        # The reader of standard output has gone (``dornvex report ... | head``).
        _silence_stdout()
        return EXIT_PIPE
    finally:
        if plan.jsonl is not None and plan.jsonl is not sys.stdout:
            plan.jsonl.close()
    if code is not None:
        return code
    return EXIT_OK if run.all_ok else EXIT_FAILED


def _run(args: argparse.Namespace, plan: _Plan, run: _Ordered, err: Any) -> int | None:
    """Runs the models; the exit code where the run decides it, else None."""
    previous_term = terminate_as_interrupt()
    previous_int: _Handler = None
    document = next((o for o in run.outputs if isinstance(o, JsonDocument)), None)
    try:
        try:
            if not args.scheduler:
                preload(plan.paths, plan.options)  # while the identities are computed
            plan.identities_known()
            if args.scheduler:
                stem_list = stems(plan.paths)
                run_models_dask(
                    args.scheduler,
                    plan.paths,
                    stem_list,
                    plan.options,
                    run.display,
                    run.finished,
                    worker_wait=args.scheduler_wait,
                )
            else:
                run_models(
                    plan.paths,
                    stems(plan.paths),
                    plan.options,
                    plan.jobs,
                    run.display,
                    run.finished,
                )
        except SchedulerError as e:
            run.display.close()
            run.display.error(str(e))
            if isinstance(e, SchedulerLostError):  # what finished is written
                run.rest()
                for output in run.outputs:
                    output.finish(True)
                sys.stdout.flush()
            return e.exit_code
        except KeyboardInterrupt:
            run.display.close()
            if previous_term is not None:
                previous_int = signal.signal(signal.SIGINT, signal.SIG_IGN)  # a second Ctrl-C
            _interrupted(run, err)
            return EXIT_INTERRUPTED
        except Exception as e:
            if document is not None and not isinstance(e, BrokenPipeError):
                document.close()  # whatever failed, the document stays whole
            raise
        finally:
            run.display.close()
        written = [o.finish(False) for o in run.outputs]
        sys.stdout.flush()
        return EXIT_FAILED if not all(written) else None
    finally:
        if previous_term is not None:
            signal.signal(signal.SIGTERM, previous_term)
        if previous_int is not None:
            signal.signal(signal.SIGINT, previous_int)


def _interrupted(run: _Ordered, err: Any) -> None:
    """Ctrl-C or SIGTERM: what finished is shown and written, and said."""
    run.rest()
    for output in run.outputs:
        output.finish(True)
    err.print(
        printable(
            "dornvex: interrupted: %d of %d models finished, the others were stopped"
            % (run.done, len(run.results))
        ),
        soft_wrap=True,
        markup=False,
    )


def terminate_as_interrupt() -> _Handler:
    """SIGTERM ends the run as Ctrl-C does (workers stopped, what was
    finished shown)."""

    def handler(signum: int, frame: FrameType | None) -> NoReturn:
        raise KeyboardInterrupt

    if threading.current_thread() is not threading.main_thread():
        return None
    return signal.signal(signal.SIGTERM, handler)


def _silence_stdout() -> None:
    try:
        fd = os.open(os.devnull, os.O_WRONLY)
        os.dup2(fd, sys.stdout.fileno())
        os.close(fd)
    except (OSError, ValueError):
        pass


__all__ = ["check_extras", "report", "run_options"]
