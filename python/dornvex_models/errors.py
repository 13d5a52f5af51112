"""Every exception of dornvex_models with its exit code, and the one optional-import helper.

- ``ModelReadError``: a model file that cannot be read (exit code 1: that
  model failed);
- ``MissingExtraError``: a library of an optional extra is not installed;
  the message names the package and the extra (exit code 1, or 2 where the
  command refuses the option before any work);
- ``UsageError``: an option of the command that cannot be honoured, found
  before any work (exit code 2);
- ``TightenError``: ``dornvex tighten`` cannot write what was asked
  (exit code 2);
- ``SchedulerError``: the Dask scheduler cannot be reached (exit code 2).

``optional(module, library, what, extra)`` imports an optional library or
raises ``MissingExtraError`` from the ``ImportError``.
"""

from __future__ import annotations

import importlib
from types import ModuleType

from dornvex_models.system import StrPath

#: exit codes of the command: every model reported; a model failed; the
#: command line or an output cannot be used (nothing was run); interrupted
#: (Ctrl-C, SIGTERM); standard output closed before the end (a pipe)
EXIT_OK, EXIT_FAILED, EXIT_USAGE, EXIT_INTERRUPTED, EXIT_PIPE = 0, 1, 2, 130, 141


class DornvexError(Exception):
    """The base of the package's own exceptions; ``exit_code`` is what the
    command exits with when this ends it."""

    exit_code = EXIT_FAILED


class ModelReadError(DornvexError):
    """A model file that cannot be read: missing, unreadable or malformed.

    ``path`` is the file as given, ``line`` the line the reading library
    named (or None) and ``reason`` the description without the location.
    """

    def __init__(self, path: StrPath, reason: str, line: int | None = None) -> None:
        self.path, self.reason, self.line = str(path), reason, line
        where = self.path if line is None else "%s, line %d" % (self.path, line)
        super().__init__("%s: %s" % (where, reason))


class MissingExtraError(ImportError):
    """A library of an optional extra (a reader's library, rich, matplotlib)
    is not installed; the message names the package and the extra."""

    exit_code = EXIT_FAILED

    def __init__(self, library: str, what: str, extra: str = "models") -> None:
        self.library, self.extra = library, extra
        super().__init__(
            "%s needs the Python package %s, which is not installed; it comes "
            'with the %s extra: pip install "dornvex[%s]"' % (what, library, extra, extra)
        )


#: the former name of MissingExtraError, kept for existing callers
MissingReaderError = MissingExtraError


class UsageError(DornvexError):
    """An option that cannot be honoured; reported before any work."""

    exit_code = EXIT_USAGE


class TightenError(UsageError):
    """``dornvex tighten`` cannot write the output asked for (checked before
    any work)."""


class SchedulerError(UsageError):
    """The scheduler cannot be reached; nothing was run."""


class SchedulerLostError(SchedulerError):
    """The scheduler went away during the run, or had no worker for too
    long; the models not finished were not run."""

    exit_code = EXIT_FAILED


def optional(module: str, library: str, what: str, extra: str = "models") -> ModuleType:
    """``import module``, or ``MissingExtraError(library, what, extra)`` (with
    the ``ImportError`` as its cause) when it is not installed."""
    try:
        return importlib.import_module(module)
    except ImportError as e:
        raise MissingExtraError(library, what, extra) from e


__all__ = [
    "EXIT_FAILED",
    "EXIT_INTERRUPTED",
    "EXIT_OK",
    "EXIT_PIPE",
    "EXIT_USAGE",
    "DornvexError",
    "MissingExtraError",
    "MissingReaderError",
    "ModelReadError",
    "SchedulerError",
    "SchedulerLostError",
    "TightenError",
    "UsageError",
]
