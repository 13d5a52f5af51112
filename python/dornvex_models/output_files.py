"""The one writer of the command's output files: whole or not at all, never over an input.

Every file the command writes (the page, the CSVs, the JSON lines, the
figures, the bounds, the tightened models) goes through this module:

- a target must be a regular file or a new name; a directory, device, pipe
  or socket is refused before any work (``target_problem``), as is a target
  that is one of the run's inputs or another of its outputs, compared by
  resolved path and by device and inode (``clash``);
- a regular file is written to a temporary file in the same directory and
  renamed over the target (``write_atomically``): a reader sees the old
  file or the new one, never a part; on any failure the temporary file is
  removed and the old file stays;
- the new file keeps the mode of the file it replaces; a new name gets the
  mode of a file created under the process's umask (``0666 & ~umask``);
- a JSON line is appended whole or not at all (``AppendFile``);
- a temporary file is named ``.dornvex-PID-...``, so that the command can
  remove those of a worker process it had to kill (``remove_leftovers``).
"""

from __future__ import annotations

import contextlib
import glob
import os
import stat
import tempfile
from collections.abc import Iterable, Sequence
from typing import TYPE_CHECKING, Callable

if TYPE_CHECKING:
    from .system import StrPath

#: the start of every temporary file's name
TEMPORARY_PREFIX = ".dornvex-"


class OutputError(OSError):
    """An output file that cannot be written: the message names the file
    (``path``) and the cause (``reason``)."""

    def __init__(self, path: StrPath, reason: str, joint: str = ": ") -> None:
        super().__init__("%s%s%s" % (path, joint, reason))
        self.path, self.reason = os.fspath(path), reason


def cause(error: BaseException) -> str:
    """The cause of an ``OSError`` in words (``No space left on device``)."""
    if isinstance(error, OutputError):
        return error.reason
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    return str(error) or type(error).__name__


def target_problem(path: StrPath) -> str | None:
    """Why ``path`` cannot be replaced by a written file (it is a directory,
    or a device, pipe or socket, which a rename would replace), or None for
    a regular file or a new name."""
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        return None
    except OSError as e:
        return cause(e)
    if stat.S_ISDIR(mode):
        return "is a directory"
    if not stat.S_ISREG(mode):
        return "is not a regular file (a device, pipe or socket), which is never replaced"
    return None


def folder_problem(path: StrPath) -> str | None:
    """Why the folder of ``path`` cannot take a new file (it does not exist,
    or is not writable), or None."""
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        return "the directory %s does not exist" % directory
    if not os.access(directory, os.W_OK):
        return "the directory %s is not writable" % directory
    return None


# --- which files are the same ----------------------------------------------------------


def _identity(path: StrPath) -> tuple[str, tuple[int, int] | None]:
    """The resolved path of ``path`` and, when it exists, its device and inode."""
    resolved = os.path.realpath(path)
    try:
        st = os.stat(path)
    except OSError:
        return resolved, None
    return resolved, (st.st_dev, st.st_ino)


def clash(
    outputs: Iterable[tuple[str, StrPath]], inputs: Iterable[tuple[str, StrPath]] = ()
) -> str | None:
    """The first output that is an input or another output, in words
    (``--html run.jsonl: the same file as --jsonl run.jsonl``), or None.
    ``outputs`` and ``inputs`` are ``(what, path)`` pairs; files are the
    same when their resolved paths are, or their device and inode."""
    by_path: dict[str, str] = {}
    by_inode: dict[tuple[int, int], str] = {}

    def seen(label: str, path: StrPath) -> str | None:
        resolved, inode = _identity(path)
        other = by_path.get(resolved) or (by_inode.get(inode) if inode is not None else None)
        by_path.setdefault(resolved, label)
        if inode is not None:
            by_inode.setdefault(inode, label)
        return other

    for what, path in inputs:
        seen("%s %s" % (what, path), path)
    for what, path in outputs:
        label = "%s %s" % (what, path)
        other = seen(label, path)
        if other is not None:
            return (
                "%s: the same file as %s; an output never replaces an input or another "
                "output" % (label, other)
            )
    return None


# --- modes -----------------------------------------------------------------------------


def _umask() -> int:
    """The process's umask (read without changing it where the system tells it)."""
    with (
        contextlib.suppress(OSError, ValueError),
        open("/proc/self/status", encoding="ascii", errors="replace") as f,
    ):
        for line in f:
            if line.startswith("Umask:"):
                return int(line.split()[1], 8)
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def new_file_mode() -> int:
    """The mode of a file created now: ``0666`` less the umask."""
    return 0o666 & ~_umask()


def _mode_for(path: str) -> int:
    """The mode a file written to ``path`` gets: that of the regular file
    there (its permission bits), else that of a new file."""
    try:
        st = os.lstat(path)
    except OSError:
        return new_file_mode()
    if stat.S_ISREG(st.st_mode):
        return stat.S_IMODE(st.st_mode) & 0o777
    return new_file_mode()


# --- whole files ---------------------------------------------------------------------------


def temporary_beside(path: str) -> str:
    """A new empty file in the directory of ``path`` (mode 0600), named
    ``.dornvex-PID-...`` with the ending of ``path``."""
    directory = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(
        prefix="%s%d-" % (TEMPORARY_PREFIX, os.getpid()),
        suffix=os.path.splitext(path)[1] or ".tmp",
        dir=directory,
    )
    os.close(fd)
    return temporary


def write_atomically(path: str, write: Callable[[str], None]) -> None:
    """Calls ``write(temporary_path)`` and renames the file into ``path``
    with the mode it keeps or gets (see the module); nothing is left behind
    when ``write`` fails or is interrupted.  A ``path`` that is not a
    regular file or a new name is refused before anything is written.
    Failures are ``OutputError``: ``"PATH: CAUSE"``."""
    problem = target_problem(path)
    if problem is not None:
        raise OutputError(path, problem, " ")
    try:
        temporary = temporary_beside(path)
    except OSError as e:
        raise OutputError(path, cause(e)) from None
    try:
        write(temporary)
        fd = os.open(temporary, os.O_RDONLY)
        try:
            os.fsync(fd)  # the data is on the disk before the name is
        finally:
            os.close(fd)
        os.chmod(temporary, _mode_for(path))
        os.replace(temporary, path)
    except OSError as e:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise OutputError(path, cause(e)) from None
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


def write_text_atomically(path: str, text: str) -> None:
    """Writes ``text`` (UTF-8, newlines as given) to ``path`` through a
    temporary file in the same folder."""

    def write(temporary: str) -> None:
        with open(temporary, "w", encoding="utf-8", newline="") as f:
            f.write(text)

    write_atomically(path, write)


def copy_atomically(source: str, path: str) -> None:
    """``path`` replaced by a copy of the file ``source``."""

    def write(temporary: str) -> None:
        with open(source, "rb") as src, open(temporary, "wb") as dst:
            while True:
                block = src.read(1 << 20)
                if not block:
                    break
                dst.write(block)

    write_atomically(path, write)


def remove_leftovers(directories: Iterable[str], pid: int) -> None:
    """Removes the temporary files that process ``pid`` (ended) left in
    ``directories``."""
    for directory in dict.fromkeys(directories):
        pattern = os.path.join(glob.escape(directory), "%s%d-*" % (TEMPORARY_PREFIX, pid))
        for leftover in glob.glob(pattern):
            with contextlib.suppress(OSError):
                os.unlink(leftover)


# --- lines appended ------------------------------------------------------------------------


class AppendFile:
    """A file that lines are appended to, each whole or not at all.

    A line is written with one ``write`` of the file opened to append, so
    that lines of two runs appending at once do not interleave; a write
    that fails part of the way (a full disk) is cut back to where it began,
    unless another writer has appended since.  A last line that an earlier
    run left without its end (it was killed) is ended before the first new
    line, which thus stands alone."""

    def __init__(self, path: str) -> None:
        problem = target_problem(path)
        if problem is not None:
            raise OutputError(path, problem, " ")
        self.path = path
        flags = os.O_APPEND | os.O_CREAT | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_BINARY", 0)
        readable = True
        try:
            try:
                self.fd = os.open(path, flags | os.O_RDWR, 0o666)
            except PermissionError:  # a file that may be written, not read
                self.fd, readable = os.open(path, flags | os.O_WRONLY, 0o666), False
        except OSError as e:
            raise OutputError(path, cause(e)) from None
        try:
            size = os.fstat(self.fd).st_size
            self.pending = b""
            if (
                readable
                and size
                and os.lseek(self.fd, size - 1, os.SEEK_SET) >= 0
                and os.read(self.fd, 1) != b"\n"
            ):
                self.pending = b"\n"
        except OSError as e:
            os.close(self.fd)
            raise OutputError(path, cause(e)) from None

    def append(self, line: bytes) -> None:
        """Appends ``line`` (ending in a newline); ``OutputError`` when it
        cannot be, with nothing of it left in the file."""
        data = self.pending + line
        start = os.fstat(self.fd).st_size
        written = 0
        try:
            while written < len(data):
                written += os.write(self.fd, data[written:])
        except OSError as e:
            with contextlib.suppress(OSError):
                if written and os.fstat(self.fd).st_size == start + written:
                    os.ftruncate(self.fd, start)
            raise OutputError(self.path, cause(e)) from None
        self.pending = b""

    def close(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


def planned_problem(targets: Sequence[tuple[str, str]]) -> str | None:
    """The first of ``targets`` (``(what, path)``) that is not a regular
    file or a new name, in words, or None."""
    for what, path in targets:
        problem = target_problem(path)
        if problem is not None:
            return "%s %s: %s" % (what, path, problem)
    return None
