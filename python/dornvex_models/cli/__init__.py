"""The ``dornvex`` command: ``dornvex report MODEL...`` and ``dornvex tighten MODEL -o OUT``.

``parser`` holds the command line as one table of options, ``inputs`` the
checks of what it names, ``report`` and ``tighten`` the two subcommands,
each a thin layer over the public API.
"""

from __future__ import annotations

import sys
import warnings
from collections.abc import Sequence

from dornvex_models.errors import EXIT_USAGE

from .parser import build_parser, parse
from .report import report
from .tighten import tighten


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line ``argv`` (default ``sys.argv[1:]``); returns the exit code.

    Python's warnings (a library's deprecation, NumPy's overflow notes) are
    not shown to the command's user unless asked for with ``-W`` or
    ``PYTHONWARNINGS``: what the user needs to know is said in the report's
    own warnings."""
    if not sys.warnoptions:
        warnings.simplefilter("ignore")
    parser = build_parser()
    args = parse(parser, argv)
    if args.command is None:
        parser.print_help(sys.stderr)
        return EXIT_USAGE
    if args.command == "tighten":
        return tighten(args)
    return report(args)


__all__ = ["build_parser", "main"]
