"""``dornvex tighten MODEL -o OUT``: the model written with its safe tightened bounds."""

from __future__ import annotations

import argparse
import sys

from dornvex_models.analysis import bound_tightening
from dornvex_models.errors import (
    EXIT_FAILED,
    EXIT_OK,
    MissingExtraError,
    ModelReadError,
    TightenError,
)
from dornvex_models.formats import check_output, read_for_writing, write_tightened
from dornvex_models.safe_text import printable


def tighten(args: argparse.Namespace) -> int:
    """The ``tighten`` subcommand; returns the exit code."""
    try:
        check_output(args.model, args.output)
    except TightenError as e:
        print("dornvex: %s" % printable(e), file=sys.stderr)
        return e.exit_code
    try:
        system, document = read_for_writing(args.model)
        result = bound_tightening(system)
        changed = write_tightened(args.model, system, result.exported, args.output, document)
    except TightenError as e:
        print("dornvex: %s" % printable(e), file=sys.stderr)
        return e.exit_code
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
    return EXIT_OK
