"""The ``dornvex`` command: ``dornvex report MODEL...``.

Each model is read (``read_model``), analysed (``analysis.analyse``) and
reported as a table on the terminal or, with ``--json``, as one JSON document
on standard output.  Models that cannot be read are reported on standard
error, get no report and make the exit code 1.

The parts: ``runner`` runs the models (in worker processes where needed),
``progress`` shows how far they are, ``table`` prints the text report.
"""

import argparse
import json
import os
import sys

from .analysis import DEFAULT_TOLERANCE
from .progress import ProgressDisplay
from .readers import MissingExtraError
from .runner import RunOptions, run_models
from .table import print_text

JSON_FORMAT_VERSION = 1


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
        options = RunOptions(tolerance=args.tolerance, plots=args.plots)
        run_models(paths, stems, options, jobs, display, finished)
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
