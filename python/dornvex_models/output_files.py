"""The one writer of the command's output files: whole or not at all, in a folder."""

import contextlib
import os
import stat
import tempfile
from typing import TYPE_CHECKING, Callable, Optional

if TYPE_CHECKING:
    from .system import StrPath


def target_problem(path: "StrPath") -> Optional[str]:
    """Why ``path`` cannot be replaced by a written file (it is a directory,
    or a device, pipe or socket, which a rename would replace), or None for
    a regular file or a new name."""
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        return None
    except OSError as e:
        return e.strerror or str(e)
    if stat.S_ISDIR(mode):
        return "is a directory"
    if not stat.S_ISREG(mode):
        return "is not a regular file (a device, pipe or socket), which is never replaced"
    return None


def write_atomically(path: str, write: Callable[[str], None]) -> None:
    """Calls ``write(temporary_path)`` and renames the file into ``path``;
    nothing is left behind when ``write`` fails.  A ``path`` that is not a
    regular file or a new name is refused (``OSError``) before anything is
    written."""
    problem = target_problem(path)
    if problem is not None:
        raise OSError("%s %s" % (path, problem))
    directory = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(
        prefix=".dornvex-", suffix=os.path.splitext(path)[1] or ".tmp", dir=directory
    )
    os.close(fd)
    try:
        write(temporary)
        os.chmod(temporary, 0o644)
        os.replace(temporary, path)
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


def folder_problem(path: "StrPath") -> Optional[str]:
    """Why the folder of ``path`` cannot take a new file (it does not exist,
    or is not writable), or None."""
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        return "the directory %s does not exist" % directory
    if not os.access(directory, os.W_OK):
        return "the directory %s is not writable" % directory
    return None
