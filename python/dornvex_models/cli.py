"""The ``dornvex`` command: ``dornvex report MODEL...``.

Each model is read (``read_model``), analysed (``analysis.analyse``) and
reported as a table on the terminal or, with ``--json``, as one JSON document
on standard output; with ``--jsonl FILE`` one JSON line per model also goes
to FILE.  Every model runs in a worker process of its own with a time and
memory budget; reports are printed as soon as they are done, in the order
the models were given.  Models that cannot be read or analysed are reported
on standard error and make the exit code 1.

``dornvex tighten MODEL -o OUT`` writes the model with its safe tightened
bounds (``tighten``).

The parts: ``runner`` runs the models in worker processes, ``progress``
shows how far they are, ``table`` prints the text report.

Exit codes: 0 every model reported, 1 some model failed, 2 the command
line or an output cannot be used (nothing was run), 130 interrupted
(Ctrl-C), 141 standard output was closed before the end (a pipe).
"""

from __future__ import annotations

import argparse
import csv
import glob
import json
import math
import os
import re
import signal
import sys
import tempfile
import threading
from collections.abc import Iterable, Mapping, Sequence
from types import FrameType
from typing import IO, Any, Callable, NoReturn, Optional, TypeVar, Union, cast

import numpy as np

from ._outputs import folder_problem, write_text_atomically
from .analysis import DEFAULT_TOLERANCE, STAGES
from .plots import FIGURE_FORMATS
from .progress import ProgressDisplay
from .readers import DEFAULT_LIMITS, FORMATS, MissingExtraError, ReadLimits, format_size
from .runner import ModelResult, RunOptions
from .safe_text import json_value, printable
from .system import StrPath
from .table import print_text

_T = TypeVar("_T")
#: a signal handler as ``signal.signal`` takes and returns it
_Handler = Union[Callable[[int, Optional[FrameType]], Any], int, signal.Handlers, None]

JSON_FORMAT_VERSION = 2
DEFAULT_TIMEOUT = 600.0  # seconds per model

#: short names of the stages for --skip and --only
STAGE_NAMES = dict(zip(("determinable", "properties", "groups", "echelon", "tightening"), STAGES))

EXIT_FAILED, EXIT_USAGE, EXIT_INTERRUPTED, EXIT_PIPE = 1, 2, 130, 141


class UsageError(Exception):
    """An option that cannot be honoured; reported before any work."""


# --- figure names -------------------------------------------------------------------


def _stems(paths: Sequence[StrPath]) -> list[str]:
    """A distinct file-name stem per model for its figures.

    The stem is the file name without its endings, control characters
    replaced by ``_``.  The first model with a stem keeps it; each later
    model with the same stem (compared ignoring case) gets ``STEM-2``,
    ``STEM-3``, ...: the smallest number whose name no other model's stem
    takes."""
    from .readers import _stem

    plain = [re.sub(r"[\x00-\x1f\x7f]", "_", _stem(p)) or "model" for p in paths]
    taken = {s.casefold() for s in plain}
    used: set[str] = set()
    out: list[str] = []
    for stem in plain:
        name = stem
        if name.casefold() in used:
            n = 2
            while ("%s-%d" % (stem, n)).casefold() in taken | used:
                n += 1
            name = "%s-%d" % (stem, n)
        used.add(name.casefold())
        out.append(name)
    return out


# --- option values ------------------------------------------------------------------

_UNITS = {"": 1, "k": 1 << 10, "m": 1 << 20, "g": 1 << 30, "t": 1 << 40}


def _size(text: str) -> int:
    """Bytes: a number with an optional unit K, M, G or T (powers of 1024;
    ``KiB``, ``MB`` and the like are read the same); 0 means no limit."""
    m = re.fullmatch(r"\s*([0-9]*\.?[0-9]+)\s*([kKmMgGtT]?)(?:i?[bB])?\s*", text)
    if not m:
        raise argparse.ArgumentTypeError("expected a size such as 512M or 2G, got %r" % text)
    value = float(m.group(1)) * _UNITS[m.group(2).lower()]
    if not math.isfinite(value) or value > 1 << 62:
        raise argparse.ArgumentTypeError("size %r is too large" % text)
    return int(value)


def _read(text: str, convert: Callable[[str], _T], expected: str) -> _T:
    """``convert(text)``; a text it cannot read is refused, naming what was
    ``expected``."""
    try:
        return convert(text)
    except ValueError:
        raise argparse.ArgumentTypeError("expected %s, got %r" % (expected, text)) from None


def _whole_number(text: str, low: int, high: int | None = None, refusal: str = "") -> int:
    """A whole number from ``low`` to ``high`` (None: no upper end); one
    outside is refused with ``refusal``."""
    value = _read(text, int, "a whole number")
    if value < low or (high is not None and value > high):
        raise argparse.ArgumentTypeError(refusal)
    return value


def _seconds(text: str) -> float:
    value = _read(text, float, "a number of seconds")
    if not math.isfinite(value) or value < 0:
        raise argparse.ArgumentTypeError("must be 0 (no limit) or a positive number of seconds")
    return value


def _tolerance(text: str) -> float:
    value = _read(text, float, "a number")
    if not math.isfinite(value) or value < 0 or not np.isfinite(np.float32(value)):
        raise argparse.ArgumentTypeError(
            "must be a finite number >= 0 that float32 can hold, got %r" % text
        )
    return value


def _jobs(text: str) -> int:
    return _whole_number(text, 0, refusal="must be 0 (one per core) or more")


def _positive_seconds(text: str) -> float:
    value = _seconds(text)
    if value == 0:
        raise argparse.ArgumentTypeError("must be a positive number of seconds")
    return value


def _depth(text: str) -> int:
    return _whole_number(text, 1, refusal="must be 1 or more")


def _dpi(text: str) -> int:
    return _whole_number(text, 10, 1200, "must be from 10 to 1200")


def _stage(text: str) -> str:
    key = text.strip().lower().replace("_", "-")
    for short, name in STAGE_NAMES.items():
        if key in (short, name.replace(" ", "-"), name):
            return name
    raise argparse.ArgumentTypeError(
        "unknown stage %r; the stages are %s" % (text, ", ".join(STAGE_NAMES))
    )


def physical_memory() -> int | None:
    """The machine's memory in bytes (None where it cannot be told)."""
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (AttributeError, ValueError, OSError):
        return None


def default_max_memory(jobs: int) -> int | None:
    """Half of the machine's memory, shared by the workers that run at once."""
    total = physical_memory()
    return None if not total else total // (2 * max(jobs, 1))


# --- outputs ------------------------------------------------------------------------


def _check_plots(directory: str) -> None:
    """Creates the figure directory and checks that files can be written in it."""
    if os.path.exists(directory) and not os.path.isdir(directory):
        raise UsageError("--plots %s: not a directory" % directory)
    try:
        os.makedirs(directory, exist_ok=True)
        fd, probe = tempfile.mkstemp(prefix=".dornvex-probe-", dir=directory)
        os.close(fd)
        os.unlink(probe)
    except OSError as e:
        raise UsageError(
            "--plots %s: cannot write figures there (%s)" % (directory, e.strerror or e)
        ) from None


def _open_jsonl(path: str) -> IO[str]:
    """The JSON lines file, opened to append (a last line cut short by an
    earlier run is ended first, so that every new line stands alone)."""
    if path == "-":
        return sys.stdout
    if os.path.isdir(path):
        raise UsageError("--jsonl %s: is a directory" % path)
    try:
        stream = open(path, "a+", encoding="utf-8")  # noqa: SIM115 (the caller's to close)
        if stream.tell() > 0:
            stream.seek(stream.tell() - 1)
            if stream.read(1) != "\n":
                stream.write("\n")
        return stream
    except OSError as e:
        raise UsageError("--jsonl %s: cannot be written (%s)" % (path, e.strerror or e)) from None


def _finished_before(path: str | None) -> dict[str, dict[str, Any]]:
    """The models that have a line in the JSON lines file ``path`` (of an
    earlier run): ``{absolute path: line}``; lines that are not whole JSON
    objects (cut short by an interrupted run) are left out."""
    done: dict[str, dict[str, Any]] = {}
    if path is None or path == "-" or not os.path.exists(path):
        return done
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for text in f:
                try:
                    line = json.loads(text)
                except ValueError:
                    continue
                if isinstance(line, dict) and isinstance(line.get("file"), str):
                    done[os.path.abspath(line["file"])] = line
    except OSError as e:
        raise UsageError("--jsonl %s: cannot be read (%s)" % (path, e.strerror or e)) from None
    return done


def _check_output(option: str, path: str) -> None:
    """A file the command writes at the end: its folder must exist and take files."""
    if os.path.isdir(path):
        raise UsageError("%s %s: is a directory" % (option, path))
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise UsageError("%s %s: the folder %s does not exist" % (option, path, folder))
    if not os.access(folder, os.W_OK):
        raise UsageError("%s %s: cannot write in %s" % (option, path, folder))


# --- model inputs -------------------------------------------------------------------

_GLOB = re.compile(r"[*?\[]")


def _model_file(path: str) -> bool:
    """Whether a reader takes a file of this name (by its ending)."""
    name = path.lower()
    if name.endswith(".gz"):
        name = name[:-3]
    return os.path.splitext(name)[1] in FORMATS


def expand_inputs(items: Iterable[StrPath]) -> list[str]:
    """The model files of the command line: a file as given; a folder: the
    files in it and its subfolders whose endings a reader takes, sorted;
    a glob pattern (``*``, ``?``, ``[...]``, ``**`` for any depth) that is
    not itself a file: the files it matches, sorted.  A folder without
    models or a pattern that matches nothing is a usage error."""
    out: list[str] = []
    for item in items:
        item = str(item)
        if os.path.isdir(item):
            found = []
            for folder, dirs, files in os.walk(item):
                dirs.sort()
                found += [os.path.join(folder, f) for f in sorted(files) if _model_file(f)]
            if not found:
                raise UsageError("%s: a folder without model files" % item)
            out += found
        elif not os.path.lexists(item) and _GLOB.search(item):
            found = sorted(p for p in glob.glob(item, recursive=True) if not os.path.isdir(p))
            if not found:
                raise UsageError("%s: no file matches this pattern" % item)
            out += found
        else:
            out.append(item)
    return out


def _json_text(value: Any, indent: int | None = None) -> str:
    return json.dumps(json_value(value), indent=indent, allow_nan=False)


class _JsonDocument:
    """``{"format_version": 2, "models": [...]}`` on standard output, one
    model at a time; ``close`` ends the document, whatever came before."""

    def __init__(self, stream: IO[str]) -> None:
        self.stream, self.count, self.closed = stream, 0, False
        stream.write('{\n  "format_version": %d,\n  "models": [' % JSON_FORMAT_VERSION)

    def add(self, summary: Mapping[str, Any]) -> None:
        text = _json_text(summary, indent=2).replace("\n", "\n    ")
        self.stream.write("%s\n    %s" % ("," if self.count else "", text))
        self.count += 1
        self.stream.flush()

    def close(self) -> None:
        if not self.closed:
            self.closed = True
            self.stream.write("%s]\n}\n" % ("\n  " if self.count else ""))
            self.stream.flush()


def _jsonl_line(index: int, path: StrPath, result: ModelResult) -> str:
    """One self-contained line: the model's place in the input, its file,
    whether it was reported and its summary or error."""
    line: dict[str, Any] = {
        "format_version": JSON_FORMAT_VERSION,
        "index": index,
        "file": str(path),
    }
    line["ok"] = bool(result["ok"])
    if result["ok"]:
        line["summary"] = result["summary"]
    else:
        line["error"] = result["error"]
    return _json_text(line) + "\n"


# --- the report command -------------------------------------------------------------


def _check_bounds(path: str) -> None:
    """The directory of the bounds CSV exists and can be written."""
    problem = folder_problem(path)
    if problem is not None:
        raise UsageError("--bounds %s: %s" % (path, problem))
    if os.path.isdir(path):
        raise UsageError("--bounds %s is a directory; give a file name" % path)


def _options(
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
        from .cluster import WORKER_DEFAULT_MEMORY

        max_memory = WORKER_DEFAULT_MEMORY  # each worker's own default
    elif args.max_memory is None:
        max_memory = default_max_memory(jobs)
    else:
        max_memory = args.max_memory or None
    if max_memory is not None and 0 <= max_memory < 64 << 20:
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
        figure_format=args.figure_format,
        dpi=args.dpi,
        html=bool(args.html),
        bounds=args.bounds,
        bounds_per_model=models > 1,
        fva=args.fva,
        fva_jobs=max(1, cores // max(jobs, 1)),
        fva_time_limit=args.fva_time_limit,
        fva_scheduler=args.scheduler if args.fva else None,
    )


def _extras(args: argparse.Namespace) -> None:
    """The libraries the options need, checked before any work."""
    needed = [("rich", "the report command", "models")]
    if args.plots or args.html:
        needed.append(("matplotlib", "--plots" if args.plots else "--html", "models"))
    if args.html:
        needed.append(("jinja2", "--html", "models"))
    if args.scheduler:
        needed.append(("distributed", "--scheduler", "cluster"))
    for module, what, extra in needed:
        try:
            __import__(module)
        except ImportError:
            name = {"jinja2": "Jinja2"}.get(module, module)
            raise MissingExtraError(name, what, extra=extra) from None


def _summary_csv(entries: Sequence[Mapping[str, Any]]) -> str:
    import io

    from .html import OVERVIEW, overview_rows

    buffer = io.StringIO()
    writer = csv.writer(buffer, lineterminator="\n")
    keys = ["file", "ok"] + [k for k, _ in OVERVIEW] + ["error"]
    writer.writerow(keys)
    for row in overview_rows(entries):
        values: list[object] = []
        for k in keys:
            v = row.get(k)
            if k == "ok":
                v = "yes" if v else "no"
            elif k == "seconds" and v is not None:
                v = "%.3f" % v
            values.append("" if v is None else v)
        writer.writerow(values)
    return buffer.getvalue()


def _entries(
    paths: Sequence[StrPath],
    results: Sequence[Mapping[str, Any] | None],
    resumed: Mapping[str, Mapping[str, Any]],
) -> list[dict[str, Any]]:
    """What the HTML page and the summary CSV show: the models of this run
    that finished and those taken from the JSON lines file, in input order."""
    out: list[dict[str, Any]] = []
    for path, result in zip(paths, results):
        if result is None:
            line = resumed.get(os.path.abspath(path))
            if line is None:
                continue
            result = {
                "ok": bool(line.get("ok")),
                "summary": line.get("summary"),
                "error": line.get("error"),
            }
        entry: dict[str, Any] = {
            "file": str(path),
            "ok": result["ok"],
            "error": result.get("error"),
        }
        entry["summary"] = result.get("summary")
        entry["svg"] = result.get("svg")
        out.append(entry)
    return out


def report(args: argparse.Namespace) -> int:
    try:
        _extras(args)
    except MissingExtraError as e:
        print("dornvex: %s" % e, file=sys.stderr)
        return EXIT_USAGE if e.library in ("Jinja2", "distributed") else EXIT_FAILED
    from rich.console import Console

    jsonl: IO[str] | None = None
    try:
        given = expand_inputs(args.models)
        resumed: dict[str, dict[str, Any]] = {}
        if args.resume:
            if not args.jsonl or args.jsonl == "-":
                raise UsageError("--resume needs --jsonl FILE: the models finished are read there")
            resumed = _finished_before(args.jsonl)
        order = [i for i, p in enumerate(given) if os.path.abspath(p) not in resumed]
        paths = [given[i] for i in order]
        cores = args.jobs or os.cpu_count() or 1
        jobs = max(1, min(cores, len(paths)))
        if args.json and args.jsonl == "-":
            raise UsageError("--json and --jsonl - both write to standard output; choose one")
        if args.scheduler and args.jobs != 1:
            raise UsageError("--jobs and --scheduler: the cluster's workers run the models")
        if args.fva:
            try:
                import highspy  # noqa: F401
            except ImportError:
                raise UsageError(str(MissingExtraError("highspy", "--fva"))) from None
        options = _options(args, jobs, cores, len(paths))
        if args.plots:
            _check_plots(args.plots)
        if args.bounds:
            _check_bounds(args.bounds)
        for option, path in (("--html", args.html), ("--summary", args.summary)):
            if path:
                _check_output(option, path)
        if args.jsonl:
            jsonl = _open_jsonl(args.jsonl)
    except UsageError as e:
        print("dornvex: %s" % printable(e), file=sys.stderr)
        return EXIT_USAGE
    stems = _stems(paths)
    err = Console(stderr=True, highlight=False)
    out = Console(highlight=False)
    display = ProgressDisplay(err, paths)
    if resumed and len(paths) < len(given):
        display.error(
            "resuming: %d of %d models already in %s"
            % (len(given) - len(paths), len(given), args.jsonl)
        )
    results: list[ModelResult | None] = [None] * len(paths)
    shown = [0]  # the models before this index have been shown
    document = _JsonDocument(sys.stdout) if args.json else None
    tables = not args.json and args.jsonl != "-"

    def show(index: int) -> None:
        result = cast(ModelResult, results[index])  # shown once finished
        if jsonl is not None:
            jsonl.write(_jsonl_line(index, paths[index], result))
            jsonl.flush()
        if not result["ok"]:
            display.error(result["error"])
        elif document is not None:
            document.add(result["summary"])
        elif tables:

            def write() -> None:
                print_text(out, [result["summary"]])
                sys.stdout.flush()

            display.above(write)

    def finished(index: int, result: ModelResult) -> None:
        results[index] = result
        display.done(index, result["ok"])
        while shown[0] < len(paths) and results[shown[0]] is not None:
            shown[0] += 1
            show(shown[0] - 1)

    def pages() -> bool | None:
        """The HTML page and the summary CSV of what is finished."""
        if not (args.html or args.summary):
            return None
        merged: list[ModelResult | None] = [None] * len(given)
        for k, i in enumerate(order):
            merged[i] = results[k]
        entries = _entries(given, merged, resumed)
        try:
            if args.summary:
                write_text_atomically(args.summary, _summary_csv(entries))
            if args.html:
                from .html import render_report

                write_text_atomically(args.html, render_report(entries))
        except OSError as e:
            display.error("the report files cannot be written: %s" % e)
            return False
        return True

    previous_term = _terminate_as_interrupt()
    previous_int: _Handler = None
    code: int | None = None
    try:
        try:
            if args.scheduler:
                from .cluster import SchedulerError, run_models_dask

                try:
                    run_models_dask(args.scheduler, paths, stems, options, display, finished)
                except SchedulerError as e:
                    display.close()
                    display.error(str(e))
                    return EXIT_USAGE
            else:
                from .runner import run_models

                run_models(paths, stems, options, jobs, display, finished)
        except KeyboardInterrupt:
            display.close()
            if previous_term is not None:
                previous_int = signal.signal(signal.SIGINT, signal.SIG_IGN)  # a second Ctrl-C
            for i in range(shown[0], len(paths)):
                if results[i] is not None:
                    show(i)
            done = sum(r is not None for r in results)
            if document is not None:
                document.close()
            pages()
            err.print(
                printable(
                    "dornvex: interrupted: %d of %d models finished, the others were stopped"
                    % (done, len(paths))
                ),
                soft_wrap=True,
                markup=False,
            )
            code = EXIT_INTERRUPTED
        except Exception as e:
            if document is not None and not isinstance(e, BrokenPipeError):
                document.close()  # whatever failed, the document stays whole
            raise
        finally:
            display.close()
        if document is not None:
            document.close()
        sys.stdout.flush()
        if code is None and pages() is False:
            code = EXIT_FAILED
    except BrokenPipeError:
        # The reader of standard output has gone (``dornvex report ... | head``).
        _silence_stdout()
        return EXIT_PIPE
    finally:
        if previous_term is not None:
            signal.signal(signal.SIGTERM, previous_term)
        if previous_int is not None:
            signal.signal(signal.SIGINT, previous_int)
        if jsonl is not None and jsonl is not sys.stdout:
            jsonl.close()
    if code is not None:
        return code
    return 0 if all(r is not None and r["ok"] for r in results) else EXIT_FAILED


def tighten(args: argparse.Namespace) -> int:
    from .analysis import bound_tightening
    from .readers import ModelReadError, read_model
    from .tighten import TightenError, check_output, write_tightened

    try:
        check_output(args.model, args.output)
    except TightenError as e:
        print("dornvex: %s" % printable(e), file=sys.stderr)
        return EXIT_USAGE
    try:
        system = read_model(args.model)
        result = bound_tightening(system)
        changed = write_tightened(args.model, system, result.exported, args.output)
    except (ModelReadError, MissingExtraError) as e:
        print("dornvex: %s" % printable(e), file=sys.stderr)
        return EXIT_FAILED
    except OSError as e:
        print(
            "dornvex: %s: cannot write: %s" % (printable(args.output), printable(e)),
            file=sys.stderr,
        )
        return EXIT_FAILED
    if not args.quiet:
        print(
            "%s: %d bound sides tightened, written to %s"
            % (printable(args.model), changed, printable(args.output))
        )
    return 0


def _terminate_as_interrupt() -> _Handler:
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


def build_parser() -> argparse.ArgumentParser:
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
        "groups, the rank of the equality constraints and bound tightening.  Each model "
        "runs in a worker process of its own, within a time and memory budget.  Exit "
        "codes: 0 all reported, 1 a model failed, 2 unusable options, 130 interrupted, "
        "141 standard output closed early.",
    )
    rep.add_argument(
        "models",
        nargs="+",
        metavar="MODEL",
        help="model files, folders of model files (searched with their subfolders) or glob "
        "patterns such as 'models/*.xml.gz'",
    )
    rep.add_argument(
        "--json",
        action="store_true",
        help="write one JSON document (keys in docs/command.md) instead of tables",
    )
    rep.add_argument(
        "--jsonl",
        metavar="FILE",
        help="also append one JSON line per model to FILE as it finishes ('-': standard "
        "output, instead of the tables)",
    )
    rep.add_argument(
        "--plots",
        metavar="DIR",
        help="write figures (sparsity, group sizes, bound widths) into DIR",
    )
    rep.add_argument(
        "--figure-format",
        choices=FIGURE_FORMATS,
        default="png",
        help="file format of the --plots figures (default png)",
    )
    rep.add_argument(
        "--dpi",
        type=_dpi,
        default=100,
        metavar="N",
        help="resolution of the --plots figures in dots per inch (default 100)",
    )
    rep.add_argument(
        "--html",
        metavar="FILE",
        help="write one self-contained HTML page with every model's results and figures",
    )
    rep.add_argument(
        "--summary",
        metavar="FILE",
        help="write one CSV row per model (the overview of the HTML page, with more columns)",
    )
    rep.add_argument(
        "--resume",
        action="store_true",
        help="skip the models that already have a line in the --jsonl FILE",
    )
    rep.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="run each model as a task on the dask.distributed scheduler at ADDRESS "
        "(e.g. tcp://10.0.0.1:8786); the workers need dornvex[models] and the files",
    )
    rep.add_argument(
        "--jobs",
        "-j",
        type=_jobs,
        default=1,
        metavar="N",
        help="analyse N models at once, each in its own process (0: one per core)",
    )
    rep.add_argument(
        "--tolerance",
        type=_tolerance,
        default=DEFAULT_TOLERANCE,
        help="coefficient tolerance of the determinable variables (default %g)" % DEFAULT_TOLERANCE,
    )
    rep.add_argument(
        "--skip",
        type=_stage,
        action="append",
        metavar="STAGE",
        help="do not run STAGE (%s); may be repeated" % ", ".join(STAGE_NAMES),
    )
    rep.add_argument(
        "--only",
        type=_stage,
        action="append",
        metavar="STAGE",
        help="run only STAGE (may be repeated)",
    )
    rep.add_argument(
        "--timeout",
        type=_seconds,
        default=DEFAULT_TIMEOUT,
        metavar="SECONDS",
        help="time limit per model (default %g; 0: none)" % DEFAULT_TIMEOUT,
    )
    rep.add_argument(
        "--max-memory",
        type=_size,
        default=None,
        metavar="SIZE",
        help="memory limit of each model's process, e.g. 4G (default: half the machine's "
        "memory divided by the jobs; 0: none)",
    )
    rep.add_argument(
        "--max-decompressed",
        type=_size,
        default=DEFAULT_LIMITS.max_decompressed,
        metavar="SIZE",
        help="largest size a .gz file may decompress to, and the .npz arrays may take "
        "(default %s; 0: none)" % format_size(DEFAULT_LIMITS.max_decompressed),
    )
    rep.add_argument(
        "--max-xml-depth",
        type=_depth,
        default=DEFAULT_LIMITS.max_xml_depth,
        metavar="N",
        help="deepest XML nesting an SBML file may have (default %d)"
        % DEFAULT_LIMITS.max_xml_depth,
    )
    rep.add_argument(
        "--bounds",
        metavar="FILE.csv",
        help="write the variable bounds and the safe tightened bounds to FILE.csv "
        "(several models: FILE-STEM.csv each)",
    )
    rep.add_argument(
        "--fva",
        action="store_true",
        help="compute every variable's exact range by LP (HiGHS) and compare it with the "
        "tightened bounds",
    )
    rep.add_argument(
        "--fva-time-limit",
        type=_positive_seconds,
        default=None,
        metavar="SECONDS",
        help="time limit of the LPs of one model (default: none)",
    )
    tig = sub.add_parser(
        "tighten",
        help="write a model with its safe tightened bounds",
        description="Reads MODEL, tightens its variable bounds with ineq_red, rounds them "
        "outward so that no point of the model is cut off, and writes the model with "
        "these bounds to OUT (MPS or LP for MPS/LP models, SBML for SBML, .npz for .npz); "
        "everything else stays as the file holds it.",
    )
    tig.add_argument("model", metavar="MODEL", help="model file")
    tig.add_argument("-o", "--output", required=True, metavar="OUT", help="file to write")
    tig.add_argument("-q", "--quiet", action="store_true", help="print nothing on success")
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command is None:
        parser.print_help(sys.stderr)
        return EXIT_USAGE
    if args.command == "tighten":
        return tighten(args)
    return report(args)


if __name__ == "__main__":
    sys.exit(main())
