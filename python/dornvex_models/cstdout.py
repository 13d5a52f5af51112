"""Keeping native output (the elimination's progress marks) off the process's standard output.

The elimination writes its progress marks through ``std::cout``; they land
in C-level buffers of file descriptor 1, not in Python's ``sys.stdout``.

- In a worker process of the ``dornvex`` command, file descriptor 1 points
  to ``/dev/null`` for the process's whole life (``keep_stdout_private``)
  and results go back to the command over a pipe: nothing needs redirecting
  and nothing else is lost.
- In any other process (the library API), ``c_stdout_redirected`` points
  file descriptor 1 to ``/dev/null`` around the call.  File descriptors are
  shared by all threads: whatever another thread writes to file descriptor 1
  (``print`` included, once flushed) in that time is lost too.  Nested and
  concurrent blocks share one redirect (the first one in makes it, the last
  one out restores the descriptor), so standard output always comes back.
"""

import contextlib
import ctypes
import os
import sys
import threading
from collections.abc import Iterator
from typing import Optional

_libc: Optional[ctypes.CDLL]
try:
    _libc = ctypes.CDLL(None)
    _libc.fflush.argtypes = [ctypes.c_void_p]
except (OSError, AttributeError):  # no C library to flush (not a POSIX system)
    _libc = None

_lock = threading.Lock()
_depth = 0
_saved: Optional[int] = None
_private = False


def flush_c_stdio() -> None:
    """Flushes every C stdio output stream (``fflush(NULL)``)."""
    if _libc is not None:
        _libc.fflush(None)


def _flush_python() -> None:
    if sys.stdout is not None:
        with contextlib.suppress(OSError, ValueError):
            sys.stdout.flush()


def keep_stdout_private() -> None:
    """Points file descriptor 1 to ``/dev/null`` for the rest of the
    process's life and makes ``c_stdout_redirected`` a no-op.  For worker
    processes whose results travel another way."""
    global _private
    _flush_python()
    flush_c_stdio()
    fd = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(fd, 1)
    finally:
        os.close(fd)
    _private = True


@contextlib.contextmanager
def c_stdout_redirected(target: str = os.devnull) -> Iterator[None]:
    """Within the block, file descriptor 1 writes to ``target`` (a path,
    truncated first; the first of several concurrent blocks chooses it).
    Nothing happens in a process whose standard output is private."""
    global _depth, _saved
    if _private:
        yield
        return
    with _lock:
        if _depth == 0:
            _flush_python()
            flush_c_stdio()
            saved = os.dup(1)
            try:
                fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
                try:
                    os.dup2(fd, 1)
                finally:
                    os.close(fd)
            except BaseException:
                os.close(saved)
                raise
            _saved = saved
        _depth += 1
    try:
        yield
    finally:
        with _lock:
            _depth -= 1
            if _depth == 0:
                flush_c_stdio()
                assert _saved is not None
                os.dup2(_saved, 1)
                os.close(_saved)
                _saved = None
