"""The one writer of the command's output files: whole or not at all, in a folder."""

import contextlib
import os
import tempfile
from typing import TYPE_CHECKING, Callable, Optional

if TYPE_CHECKING:
    from .system import StrPath


def write_atomically(path: str, write: Callable[[str], None]) -> None:
    """Calls ``write(temporary_path)`` and renames the file into ``path``;
    nothing is left behind when ``write`` fails."""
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
