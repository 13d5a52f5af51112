"""The file-level steps every reader shares: limits, the regular-file check, decompression.

``ReadLimits`` says what one model file may expand to; ``check_readable``
refuses what is not a regular file; ``plain_copy`` gives the decompressed
copy of a compressed file within those limits.
"""

from __future__ import annotations

import gzip
import os
import re
import stat
import zlib
from dataclasses import dataclass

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


def plain_copy(path: StrPath, directory: str, limits: ReadLimits | None = None) -> str:
    """The file itself, or for a name ending in .gz its decompressed copy in
    ``directory`` (under the name without .gz), at most
    ``limits.max_decompressed`` bytes long (``DEFAULT_LIMITS`` when None)."""
    if not str(path).lower().endswith(".gz"):
        return str(path)
    limits = limits or DEFAULT_LIMITS
    target = os.path.join(directory, "plain-" + printable_name(os.path.basename(str(path))[:-3]))
    written = 0
    try:
        with gzip.open(path, "rb") as src, open(target, "wb") as dst:
            while True:
                chunk = src.read(CHUNK)
                if not chunk:
                    break
                written += len(chunk)
                if written > limits.max_decompressed:
                    dst.close()
                    os.unlink(target)
                    raise ModelReadError(
                        path,
                        "decompresses to more than %s, the limit (--max-decompressed)"
                        % format_size(limits.max_decompressed),
                    )
                dst.write(chunk)
    except (OSError, EOFError, zlib.error) as e:
        raise ModelReadError(path, "not a readable gzip file (%s)" % e) from None
    return target


def printable_name(name: str) -> str:
    """``name`` with everything but letters, digits and ``.-_+`` replaced by
    ``_``: a name for a temporary copy that no tool misreads."""
    return re.sub(r"[^A-Za-z0-9._+-]", "_", name) or "model"
