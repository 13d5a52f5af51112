"""The ``dornvex`` command: ``dornvex report MODEL...``.

Each model is read (``read_model``), analysed (``analysis.analyse``) and
reported as a table on the terminal or, with ``--json``, as one JSON document
on standard output.  Models that cannot be read are reported on standard
error, get no report and make the exit code 1.

The parts: ``runner`` runs the models (in worker processes where needed),
``progress`` shows how far they are, ``table`` prints the text report.
"""

import argparse
import math
import os
import sys

from .analysis import DEFAULT_TOLERANCE
from .progress import ProgressDisplay
from .readers import MissingExtraError
from .runner import RunOptions, run_models
from .safe_text import dump_json, printable
from .table import print_text

JSON_FORMAT_VERSION = 2


def _refuse(message):
    """An option that cannot be honoured: one line, exit code 2, before any
    work."""
    print("dornvex: %s" % printable(message), file=sys.stderr)
    return 2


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
        print("dornvex: %s" % MissingExtraError("rich", "the report command"), file=sys.stderr)
        return 1
    if args.plots:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            print("dornvex: %s" % MissingExtraError("matplotlib", "--plots"), file=sys.stderr)
            return 1
    if args.fva:
        try:
            import highspy  # noqa: F401
        except ImportError:
            return _refuse("--fva needs the Python package highspy: pip install highspy")
    if args.bounds:
        directory = os.path.dirname(os.path.abspath(args.bounds))
        if not os.path.isdir(directory):
            return _refuse(
                "--bounds %s: the directory %s does not exist" % (args.bounds, directory)
            )
        if not os.access(directory, os.W_OK):
            return _refuse(
                "--bounds %s: the directory %s is not writable" % (args.bounds, directory)
            )
        if os.path.isdir(args.bounds):
            return _refuse("--bounds %s is a directory; give a file name" % args.bounds)
    paths = list(args.models)
    stems = _stems(paths)
    cores = args.jobs or os.cpu_count() or 1
    jobs = min(cores, len(paths))
    err = Console(stderr=True, highlight=False)
    display = ProgressDisplay(err, paths)
    results = [None] * len(paths)

    def finished(index, result):
        results[index] = result
        display.done(index)
        if not result["ok"]:
            display.error(result["error"])

    try:
        options = RunOptions(
            tolerance=args.tolerance,
            plots=args.plots,
            bounds=args.bounds,
            bounds_per_model=len(paths) > 1,
            fva=args.fva,
            fva_jobs=max(1, cores // max(jobs, 1)),
            fva_time_limit=args.fva_time_limit,
        )
        run_models(paths, stems, options, jobs, display, finished)
    finally:
        display.close()

    summaries = [r["summary"] for r in results if r is not None and r["ok"]]
    if args.json:
        dump_json(
            {"format_version": JSON_FORMAT_VERSION, "models": summaries}, sys.stdout, indent=1
        )
        sys.stdout.write("\n")
    else:
        print_text(Console(highlight=False), summaries)
    sys.stdout.flush()
    return 0 if all(r is not None and r["ok"] for r in results) else 1


def tighten(args):
    from .analysis import bound_tightening
    from .readers import ModelReadError, read_model
    from .tighten import TightenError, check_output, write_tightened

    try:
        check_output(args.model, args.output)
    except TightenError as e:
        return _refuse(str(e))
    try:
        system = read_model(args.model)
        result = bound_tightening(system)
        changed = write_tightened(args.model, system, result.exported, args.output)
    except (ModelReadError, MissingExtraError) as e:
        print("dornvex: %s" % printable(e), file=sys.stderr)
        return 1
    except OSError as e:
        print(
            "dornvex: %s: cannot write: %s" % (printable(args.output), printable(e)),
            file=sys.stderr,
        )
        return 1
    if not args.quiet:
        print(
            "%s: %d bound sides tightened, written to %s"
            % (printable(args.model), changed, printable(args.output))
        )
    return 0


def _seconds(text):
    value = float(text)
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError("must be a positive number of seconds")
    return value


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
        type=_seconds,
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


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command is None:
        parser.print_help(sys.stderr)
        return 2
    if args.command == "tighten":
        return tighten(args)
    return report(args)


if __name__ == "__main__":
    sys.exit(main())
