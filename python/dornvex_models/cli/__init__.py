"""The ``dornvex`` command: ``dornvex report MODEL...`` and ``dornvex tighten MODEL -o OUT``.

``parser`` holds the command line as one table of options, ``inputs`` the
checks of what it names, ``report`` and ``tighten`` the two subcommands,
each a thin layer over the public API.
"""

from __future__ import annotations

import atexit
import os
import sys
import threading
import warnings
from collections.abc import Sequence
from typing import NoReturn

from dornvex_models.cstdout import flush_c_stdio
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


def run() -> NoReturn:
    """The ``dornvex`` program: ``main()`` on the process's own command line,
    then the end of the process with its exit code.

    Once every output is written (the outputs are closed by ``main``, the
    standard streams and C's stdio flushed here) and the exit handlers have
    run, the process ends at once: the interpreter's teardown of NumPy,
    SciPy, libSBML and the rest, a fifth of a second that nobody sees the
    result of, is skipped.  Where something is left that the teardown
    would still do (a thread that is not a daemon, a standard stream that
    cannot be flushed), the process exits as any Python program does."""
    code = main()
    _end(code)


def _end(code: int) -> NoReturn:
    if any(t.is_alive() and not t.daemon for t in _other_threads()):
        sys.exit(code)  # the interpreter waits for them
    atexit._run_exitfuncs()
    try:
        for stream in (sys.stdout, sys.stderr):
            if stream is not None:
                stream.flush()
    except (OSError, ValueError):
        sys.exit(code)  # the interpreter's own flush reports it, as always
    flush_c_stdio()
    os._exit(code)


def _other_threads() -> list[threading.Thread]:
    return [t for t in threading.enumerate() if t is not threading.main_thread()]


__all__ = ["build_parser", "main", "run"]
