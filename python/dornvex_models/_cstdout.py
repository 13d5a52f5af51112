"""Keeping native output off the process's standard output.

The elimination writes its progress marks through ``std::cout`` and HiGHS
prints its banner through C stdio; both land in C-level buffers of file
descriptor 1, not in Python's ``sys.stdout``.  Around such a call the
descriptor is pointed elsewhere, and the C buffers are flushed before it is
restored, so that nothing written during the call reaches the report.
"""

import contextlib
import ctypes
import os
import sys

try:
    _libc = ctypes.CDLL(None)
    _libc.fflush.argtypes = [ctypes.c_void_p]
except (OSError, AttributeError):  # no C library to flush (not a POSIX system)
    _libc = None


def flush_c_stdio():
    """Flushes every C stdio output stream (``fflush(NULL)``)."""
    if _libc is not None:
        _libc.fflush(None)


@contextlib.contextmanager
def c_stdout_redirected(target=os.devnull):
    """Within the block, file descriptor 1 writes to ``target`` (a path,
    truncated first)."""
    if sys.stdout is not None:
        try:
            sys.stdout.flush()
        except (OSError, ValueError):
            pass
    flush_c_stdio()
    saved = os.dup(1)
    try:
        fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            os.dup2(fd, 1)
        finally:
            os.close(fd)
        try:
            yield
        finally:
            flush_c_stdio()
            os.dup2(saved, 1)
    finally:
        os.close(saved)
