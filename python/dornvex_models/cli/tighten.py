"""``dornvex tighten MODEL -o OUT``: the model written with its safe tightened bounds.

The model is read once, within the reader limits (``--max-decompressed``,
``--max-xml-depth``), tightened and written in a process of its own that
ends after ``--timeout`` seconds, as a model of ``report`` does; that
process writes into a private folder (its temporary and decompressed files
too), and OUT is replaced from there only once all went well, so a model
that runs out of time leaves nothing behind.  Ctrl-C and SIGTERM end the
command as they end ``report``: the process stopped, the private folder
removed, OUT as it was, exit code 130, one line.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import shutil
import signal
import sys
import tempfile
from multiprocessing.connection import Connection
from typing import Any

from dornvex_models.analysis import bound_tightening
from dornvex_models.errors import (
    EXIT_FAILED,
    EXIT_INTERRUPTED,
    EXIT_OK,
    MissingExtraError,
    ModelReadError,
    TightenError,
)
from dornvex_models.execution.model import crossed_bounds
from dornvex_models.formats import ReadLimits, check_output, read_for_writing, tightened_writer
from dornvex_models.output_files import cause, write_atomically
from dornvex_models.processes import context
from dornvex_models.safe_text import printable

from .report import terminate_as_interrupt

#: seconds to wait for the process to end once it was told to
_END_WAIT = 5.0


def tighten(args: argparse.Namespace) -> int:
    """The ``tighten`` subcommand; returns the exit code."""
    previous = terminate_as_interrupt()
    try:
        return _tighten(args)
    except KeyboardInterrupt:
        print("dornvex: %s: interrupted; nothing written" % printable(args.model), file=sys.stderr)
        return EXIT_INTERRUPTED
    finally:
        if previous is not None:
            signal.signal(signal.SIGTERM, previous)


def _tighten(args: argparse.Namespace) -> int:
    try:
        check_output(args.model, args.output)
    except TightenError as e:
        print("dornvex: %s" % printable(e), file=sys.stderr)
        return e.exit_code
    limits = ReadLimits(
        max_decompressed=args.max_decompressed or (1 << 62),
        max_xml_depth=args.max_xml_depth,
    )
    timeout = args.timeout or None
    with tempfile.TemporaryDirectory(prefix="dornvex-tighten-") as private:
        outcome = _run(args.model, args.output, limits, timeout, private)
        if outcome[0] != "written":
            _, code, message = outcome
            print("dornvex: %s" % printable(message), file=sys.stderr)
            return int(code)
        _, changed, written = outcome

        def copy(temporary: str) -> None:
            shutil.copyfile(written, temporary)

        try:
            write_atomically(str(args.output), copy)
        except OSError as e:
            print(
                "dornvex: %s: cannot write: %s" % (printable(args.output), printable(cause(e))),
                file=sys.stderr,
            )
            return EXIT_FAILED
    if not args.quiet:
        print(
            "%s: %d bound sides tightened, written to %s"
            % (printable(args.model), changed, printable(args.output))
        )
    return EXIT_OK


def _run(
    model: str, output: str, limits: ReadLimits, timeout: float | None, private: str
) -> tuple[Any, ...]:
    """The child's outcome: ``("written", changed, path)``, or ``("failed",
    exit code, message)``, including the time limit and a child that died."""
    ctx = context()
    receive, send = ctx.Pipe(duplex=False)
    process = ctx.Process(
        target=_child,
        args=(send, model, output, limits, private, os.getpid()),
        name="dornvex-tighten",
        daemon=True,
    )
    process.start()
    send.close()
    try:
        if not receive.poll(timeout) and timeout is not None:
            return (
                "failed",
                EXIT_FAILED,
                "%s: the time limit of %g s was reached (--timeout); nothing written"
                % (model, timeout),
            )
        try:
            outcome: tuple[Any, ...] = receive.recv()
        except EOFError:
            process.join(_END_WAIT)
            how = (
                "by signal %d" % -process.exitcode
                if process.exitcode is not None and process.exitcode < 0
                else "with exit code %s" % process.exitcode
            )
            return (
                "failed",
                EXIT_FAILED,
                "%s: the process tightening it ended %s (out of memory?); nothing written"
                % (model, how),
            )
        return outcome
    except KeyboardInterrupt:
        return ("failed", EXIT_INTERRUPTED, "%s: interrupted; nothing written" % model)
    finally:
        receive.close()
        if process.is_alive():
            process.kill()
        process.join(_END_WAIT)


def _child(
    send: Connection, model: str, output: str, limits: ReadLimits, private: str, parent: int
) -> None:
    """Reads, tightens and writes MODEL into ``private``; sends the outcome."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the command answers Ctrl-C
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    from dornvex_models.execution.worker import die_with_parent

    die_with_parent(parent)
    os.environ["TMPDIR"] = private  # decompressed copies go where the command removes them
    tempfile.tempdir = private
    try:
        outcome: tuple[Any, ...]
        try:
            system, document = read_for_writing(model, limits)
            crossed = crossed_bounds(system)
            if crossed is not None:  # no point to cut off: written, and said
                print("dornvex: %s: warning: %s" % (printable(model), crossed), file=sys.stderr)
                sys.stderr.flush()
            result = bound_tightening(system)
            write, changed = tightened_writer(model, system, result.exported, output, document)
            written = os.path.join(private, "tightened" + _ending(output))
            write(written)
            outcome = ("written", changed, written)
        except TightenError as e:
            outcome = ("failed", e.exit_code, str(e))
        except (ModelReadError, MissingExtraError) as e:
            outcome = ("failed", EXIT_FAILED, str(e))
        except MemoryError:
            outcome = ("failed", EXIT_FAILED, "%s: out of memory; nothing written" % model)
        except OSError as e:
            outcome = ("failed", EXIT_FAILED, "%s: cannot write: %s" % (output, e))
        except Exception as e:
            outcome = (
                "failed",
                EXIT_FAILED,
                "%s: tightening failed (%s: %s)" % (model, type(e).__name__, e),
            )
        with contextlib.suppress(OSError):
            send.send(outcome)
    finally:
        send.close()
        os._exit(0)


def _ending(path: str) -> str:
    """OUT's endings (``.mps.gz``), so that the written file is named as OUT is."""
    name = os.path.basename(path)
    dot = name.find(".")
    return name[dot:] if dot > 0 else ""
