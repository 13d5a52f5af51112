"""The command line of ``dornvex``: its option values, and the parser as one table.

Exit codes: 0 every model reported, 1 some model failed, 2 the command
line or an output cannot be used (nothing was run), 130 interrupted
(Ctrl-C), 141 standard output was closed before the end (a pipe).
"""

from __future__ import annotations

import argparse
import math
import re
from collections.abc import Sequence
from typing import Any, Callable, NoReturn, TypeVar

from dornvex_models.analysis import DEFAULT_TOLERANCE, PARTS, check_tolerance, stage_name
from dornvex_models.errors import EXIT_USAGE
from dornvex_models.execution.cluster import DEFAULT_WORKER_WAIT
from dornvex_models.formats import DEFAULT_LIMITS, endings_text, format_size
from dornvex_models.formats.sbml import BOUNDARY_CONVENTIONS, DEFAULT_SBML
from dornvex_models.formats.sbml_ids import ID_CONVENTIONS
from dornvex_models.report.figures import FIGURE_FORMATS
from dornvex_models.version import __version__

_T = TypeVar("_T")

DEFAULT_TIMEOUT = 600.0  # seconds per model

#: short names of the stages for --skip and --only
STAGE_NAMES = {p.key: p.stage for p in PARTS}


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
    try:
        return check_tolerance(_read(text, float, "a number"))
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e).replace("the tolerance ", "")) from None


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
    try:
        return stage_name(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


# --- the parser ---------------------------------------------------------------------------

#: (flags, argparse keywords) of every option of ``dornvex report``
REPORT_OPTIONS: tuple[tuple[tuple[str, ...], dict[str, Any]], ...] = (
    (
        ("models",),
        {
            "nargs": "+",
            "metavar": "MODEL",
            "help": "model files, folders of model files (searched with their subfolders) or glob "
            "patterns such as 'models/*.xml.gz'",
        },
    ),
    (
        ("--json",),
        {
            "action": "store_true",
            "help": "write one JSON document (keys in docs/command.md) instead of tables",
        },
    ),
    (
        ("--jsonl",),
        {
            "metavar": "FILE",
            "help": "also append one JSON line per model to FILE as it finishes ('-': standard "
            "output, instead of the tables)",
        },
    ),
    (
        ("--plots",),
        {"metavar": "DIR", "help": "write figures (sparsity, group sizes, bound widths) into DIR"},
    ),
    (
        ("--figure-format",),
        {
            "choices": FIGURE_FORMATS,
            "default": "png",
            "help": "file format of the --plots figures (default png)",
        },
    ),
    (
        ("--dpi",),
        {
            "type": _dpi,
            "default": 100,
            "metavar": "N",
            "help": "resolution of the --plots figures in dots per inch (default 100)",
        },
    ),
    (
        ("--html",),
        {
            "metavar": "FILE",
            "help": "write one self-contained HTML page with every model's results and figures",
        },
    ),
    (
        ("--summary",),
        {
            "metavar": "FILE",
            "help": "write one CSV row per model (the overview of the HTML page, with more "
            "columns)",
        },
    ),
    (
        ("--resume",),
        {
            "action": "store_true",
            "help": "skip the models that already have a line in the --jsonl FILE",
        },
    ),
    (
        ("--scheduler",),
        {
            "metavar": "ADDRESS",
            "help": "run each model as a task on the dask.distributed scheduler at ADDRESS "
            "(e.g. tcp://10.0.0.1:8786); the workers need dornvex[models] and the files",
        },
    ),
    (
        ("--scheduler-wait",),
        {
            "type": _positive_seconds,
            "default": DEFAULT_WORKER_WAIT,
            "metavar": "SECONDS",
            "help": "end the run when the --scheduler has had no worker, or cannot be reached, "
            "for SECONDS (default %g; at most --timeout); the models not finished are not "
            "recorded, so --resume runs them" % DEFAULT_WORKER_WAIT,
        },
    ),
    (
        ("--jobs", "-j"),
        {
            "type": _jobs,
            "default": 1,
            "metavar": "N",
            "help": "analyse N models at once, each in its own process (0: one per core)",
        },
    ),
    (
        ("--tolerance",),
        {
            "type": _tolerance,
            "default": DEFAULT_TOLERANCE,
            "help": "coefficient tolerance of the determinable variables (default %g)"
            % DEFAULT_TOLERANCE,
        },
    ),
    (
        ("--skip",),
        {
            "type": _stage,
            "action": "append",
            "metavar": "STAGE",
            "help": "do not run STAGE (%s); may be repeated" % ", ".join(STAGE_NAMES),
        },
    ),
    (
        ("--only",),
        {
            "type": _stage,
            "action": "append",
            "metavar": "STAGE",
            "help": "run only STAGE (may be repeated)",
        },
    ),
    (
        ("--timeout",),
        {
            "type": _seconds,
            "default": DEFAULT_TIMEOUT,
            "metavar": "SECONDS",
            "help": "time limit per model (default %g; 0: none)" % DEFAULT_TIMEOUT,
        },
    ),
    (
        ("--max-memory",),
        {
            "type": _size,
            "default": None,
            "metavar": "SIZE",
            "help": "memory limit of each model's process, e.g. 4G (default: half the machine's "
            "memory divided by the jobs; 0: none)",
        },
    ),
    (
        ("--max-decompressed",),
        {
            "type": _size,
            "default": DEFAULT_LIMITS.max_decompressed,
            "metavar": "SIZE",
            "help": "largest size a compressed model file (a gzip or zlib stream, whatever its "
            "name; the compressed variables of a .mat file) may decompress to, and the .npz "
            "arrays may take (default %s; 0: none)" % format_size(DEFAULT_LIMITS.max_decompressed),
        },
    ),
    (
        ("--max-xml-depth",),
        {
            "type": _depth,
            "default": DEFAULT_LIMITS.max_xml_depth,
            "metavar": "N",
            "help": "deepest XML nesting an SBML file may have (default %d)"
            % DEFAULT_LIMITS.max_xml_depth,
        },
    ),
    (
        ("--sbml-ids",),
        {
            "choices": ID_CONVENTIONS,
            "default": DEFAULT_SBML.ids,
            "help": "names of SBML species and reactions: cobrapy (default: the ids as cobrapy "
            "and the model databases write them, R_/M_ prefixes and __N__ escapes undone) or "
            "sbml (the file's own ids)",
        },
    ),
    (
        ("--sbml-boundary",),
        {
            "choices": BOUNDARY_CONVENTIONS,
            "default": DEFAULT_SBML.boundary,
            "help": "SBML boundary species: drop (default: no row, as SBML means them) or "
            "exchange (as cobrapy reads them: a row each and an exchange reaction EX_... each)",
        },
    ),
    (
        ("--bounds",),
        {
            "metavar": "FILE.csv",
            "help": "write the variable bounds and the safe tightened bounds to FILE.csv "
            "(several models: FILE-STEM.csv each)",
        },
    ),
    (
        ("--no-lp",),
        {
            "action": "store_true",
            "help": "no LPs: the blocked, fixed and unbounded variables that propagation "
            "proves, labelled incomplete (by default LPs complete them)",
        },
    ),
    (
        ("--fva",),
        {
            "action": "store_true",
            "help": "compute every variable's exact range by LP (HiGHS) and compare it with the "
            "tightened bounds",
        },
    ),
    (
        ("--fva-time-limit",),
        {
            "type": _positive_seconds,
            "default": None,
            "metavar": "SECONDS",
            "help": "time limit of the LPs of one model (default: none)",
        },
    ),
)

#: (flags, argparse keywords) of every option of ``dornvex tighten``
TIGHTEN_OPTIONS: tuple[tuple[tuple[str, ...], dict[str, Any]], ...] = (
    (("model",), {"metavar": "MODEL", "help": "model file"}),
    (("-o", "--output"), {"required": True, "metavar": "OUT", "help": "file to write"}),
    (("-q", "--quiet"), {"action": "store_true", "help": "print nothing on success"}),
    # the time limit and the reader limits, as report has them
    *(
        o
        for o in REPORT_OPTIONS
        if o[0][0] in ("--timeout", "--max-decompressed", "--max-xml-depth")
    ),
)


class CommandParser(argparse.ArgumentParser):
    """A parser whose errors are one line, ``dornvex report: MESSAGE``,
    followed by the one-line usage of the command they concern (not
    argparse's whole usage block)."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        #: the one-line usage shown under an error
        self.short_usage = ""
        #: the parser of each subcommand, by name
        self.commands: dict[str, CommandParser] = {}

    def error(self, message: str) -> NoReturn:
        text = "%s: %s\n" % (self.prog, message)
        if self.short_usage:
            text += "usage: %s\n" % self.short_usage
        self.exit(EXIT_USAGE, text)


#: the one-line usage of each subcommand under an error
SHORT_USAGE = {
    "report": "dornvex report [OPTIONS] MODEL|DIR|PATTERN... (every option: dornvex report --help)",
    "tighten": "dornvex tighten MODEL -o OUT (more: dornvex tighten --help)",
}


def build_parser() -> CommandParser:
    """The parser of the command line, with its two subcommands."""
    parser = CommandParser(
        prog="dornvex",
        description="Analyses of sparse linear constraint systems read from MPS, CPLEX LP, "
        "SBML, .npz or COBRA model files.",
    )
    parser.short_usage = "dornvex report|tighten ... (more: dornvex --help)"
    parser.add_argument("--version", action="version", version="dornvex %s" % __version__)
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=CommandParser)
    report = sub.add_parser(
        "report",
        help="read models and report the analyses of each",
        description="Reads each MODEL (%s) and reports, first, the complete answers: "
        "blocked, fixed and unbounded variables (by LP where propagation cannot see) and, "
        "for metabolic models, universally blocked reactions, flux cycles, mass "
        "conservation and conservation relations, each saying how it is known; then "
        "determinable variables, constraint properties, free-variable groups, the rank of "
        "the equality constraints and bound tightening.  Each model runs in a worker "
        "process of its own, within a time and memory budget.  Exit codes: 0 all "
        "reported, 1 a model failed, 2 unusable options, "
        "130 interrupted, 141 standard output closed early." % endings_text(),
    )
    tighten = sub.add_parser(
        "tighten",
        help="write a model with its safe tightened bounds",
        description="Reads MODEL, tightens its variable bounds with ineq_red, rounds them "
        "outward so that no point of the model is cut off, and writes the model with "
        "these bounds to OUT (MPS or LP for MPS/LP models, SBML for SBML, .npz for .npz); "
        "everything else stays as the file holds it.",
    )
    parser.commands = {"report": report, "tighten": tighten}
    for name, command, options in (
        ("report", report, REPORT_OPTIONS),
        ("tighten", tighten, TIGHTEN_OPTIONS),
    ):
        command.short_usage = SHORT_USAGE[name]
        for flags, keywords in options:
            command.add_argument(*flags, **keywords)
    return parser


def parse(parser: CommandParser, argv: Sequence[str] | None) -> argparse.Namespace:
    """The options of ``argv``; an option that the subcommand does not know
    is refused by the subcommand's own parser, with its usage."""
    args, extra = parser.parse_known_args(argv)
    if extra:
        owner = parser.commands.get(args.command or "", parser)
        owner.error("unrecognized arguments: %s" % " ".join(extra))
    return args
