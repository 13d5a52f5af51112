"""The file-level steps every reader shares: limits, the regular-file check, decompression.

``ReadLimits`` says what one model file may expand to; ``check_readable``
refuses what is not a regular file; ``plain_copy`` gives the decompressed
copy of a compressed file within those limits.
"""

from __future__ import annotations

import os
import re
import stat
import zlib
from dataclasses import dataclass
from typing import Any, BinaryIO

from dornvex_models.errors import ModelReadError
from dornvex_models.system import StrPath


def format_size(size: float) -> str:
    """``size`` bytes as a short text (``"1 GiB"``, ``"512 MiB"``, ``"300 bytes"``)."""
    for unit, scale in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if size >= scale:
            return "%g %s" % (round(size / scale, 2), unit)
    return "%d bytes" % size


@dataclass(frozen=True)
class ReadLimits:
    """What one model file may expand to; a file beyond a limit is refused
    with a ``ModelReadError`` naming the limit.

    - ``max_decompressed``: bytes a ``.gz`` file may decompress to, and the
      bytes that the arrays of an ``.npz`` archive may take together;
    - ``max_xml_depth``: the deepest nesting of XML elements an SBML document
      may have (checked before libSBML reads it; libSBML's parser recurses).
    """

    max_decompressed: int = 1 << 30
    max_xml_depth: int = 256


DEFAULT_LIMITS = ReadLimits()


def check_dimensions(
    path: StrPath, rows: int, columns: int, limits: ReadLimits, what: str = "the matrix"
) -> None:
    """Refuses a matrix shape that a file claims without holding the data
    for it (a sparse matrix's row count costs nothing in the file): at most
    the int32 index range, and its rows and columns, at 8 bytes each (one
    float64 per row and column: the bounds and sides), within
    ``limits.max_decompressed``."""
    if max(rows, columns) > (1 << 31) - 1 or 8 * (rows + columns) > limits.max_decompressed:
        raise ModelReadError(
            path,
            "%s claims %d x %d entries, more than the limits allow (--max-decompressed)"
            % (what, rows, columns),
        )


def check_readable(path: StrPath) -> None:
    """A regular file that can be opened (a FIFO or a device would block the
    reader or never end)."""
    try:
        info = os.stat(path)
    except OSError as e:
        raise ModelReadError(path, e.strerror or str(e)) from None
    if stat.S_ISDIR(info.st_mode):
        raise ModelReadError(path, "is a directory, not a model file")
    if not stat.S_ISREG(info.st_mode):
        raise ModelReadError(path, "is not a regular file (a pipe, socket or device)")
    try:
        with open(path, "rb"):
            pass
    except OSError as e:
        raise ModelReadError(path, e.strerror or str(e)) from None


CHUNK = 1 << 20

#: the first bytes of a gzip stream, and of a zlib stream (the three headers
#: that zlib writes: fastest, default and best compression) -- the streams
#: that HiGHS and libSBML would otherwise unpack themselves, whatever the name
GZIP_MAGIC = b"\x1f\x8b"
ZLIB_MAGIC = (b"\x78\x01", b"\x78\x9c", b"\x78\xda")


def compression_of(path: StrPath) -> str | None:
    """``"gzip"`` or ``"zlib"`` when the file begins as such a stream does
    (its name does not matter), else None."""
    with open(path, "rb") as f:
        head = f.read(2)
    if head == GZIP_MAGIC:
        return "gzip"
    if head in ZLIB_MAGIC:
        return "zlib"
    return None


class Budget:
    """The bytes that decompression may still write for one model file;
    taking more refuses the file, naming the limit."""

    def __init__(self, path: StrPath, limits: ReadLimits) -> None:
        self.path = path
        self.limit = limits.max_decompressed
        self.left = limits.max_decompressed

    def take(self, size: int) -> None:
        self.left -= size
        if self.left < 0:
            raise ModelReadError(
                self.path,
                "decompresses to more than %s, the limit (--max-decompressed)"
                % format_size(self.limit),
            )


def inflate(
    src: BinaryIO, dst: BinaryIO, budget: Budget, length: int | None = None, members: bool = True
) -> None:
    """Decompresses the gzip or zlib stream read from ``src`` into ``dst``
    within ``budget``: ``length`` compressed bytes, or up to the end of
    ``src`` when None.  With ``members``, further gzip members that follow
    are decompressed too (as gzip does); zero bytes after the end are
    padding; anything else there is an error.  Output comes in CHUNK pieces,
    so no more than the budget is ever held or written.  ``zlib.error`` or
    ``EOFError`` for a damaged or truncated stream."""
    d: Any = None
    started = False
    tail = b""  # bytes after a finished stream, too few yet to tell what they are
    left = length
    while left is None or left > 0:
        data = src.read(CHUNK if left is None else min(CHUNK, left))
        if not data:
            break
        if left is not None:
            left -= len(data)
        while data:
            if d is None:
                data, tail = tail + data, b""
                if started and not (members and data.startswith(GZIP_MAGIC)):
                    if len(data) < len(GZIP_MAGIC) and members and GZIP_MAGIC.startswith(data):
                        tail = data
                    elif data.strip(b"\0"):
                        raise zlib.error("data after the end of the compressed stream")
                    break
                d = zlib.decompressobj(zlib.MAX_WBITS | 32)  # gzip or zlib, by the header
                started = True
            out = d.decompress(data, CHUNK)
            budget.take(len(out))
            dst.write(out)
            data = d.unconsumed_tail
            if d.eof:
                data, d = d.unused_data, None
    if tail:
        raise zlib.error("data after the end of the compressed stream")
    if d is not None or not started:
        raise EOFError("the compressed data end early")


def plain_copy(path: StrPath, directory: str, limits: ReadLimits | None = None) -> str:
    """The file itself, or, for a file that holds a gzip or zlib stream
    (recognised by its first bytes, whatever its name; a name ending in .gz
    must hold one), its decompressed copy in ``directory`` (under the name
    without .gz), at most ``limits.max_decompressed`` bytes long
    (``DEFAULT_LIMITS`` when None).  Every reader takes its file through
    here, so that no library unpacks a stream beyond the limit itself."""
    named = str(path).lower().endswith(".gz")
    try:
        kind = compression_of(path)
    except OSError as e:
        raise ModelReadError(path, e.strerror or str(e)) from None
    if kind is None:
        if named:
            raise ModelReadError(path, "not a readable gzip file (no gzip signature)")
        return str(path)
    base = os.path.basename(str(path))
    target = os.path.join(directory, "plain-" + printable_name(base[:-3] if named else base))
    try:
        with open(path, "rb") as src, open(target, "wb") as dst:
            inflate(src, dst, Budget(path, limits or DEFAULT_LIMITS))
    except ModelReadError:
        os.unlink(target)
        raise
    except (OSError, EOFError, zlib.error) as e:
        raise ModelReadError(path, "not a readable %s stream (%s)" % (kind, e)) from None
    return target


def printable_name(name: str) -> str:
    """``name`` with everything but letters, digits and ``.-_+`` replaced by
    ``_``: a name for a temporary copy that no tool misreads."""
    return re.sub(r"[^A-Za-z0-9._+-]", "_", name) or "model"
