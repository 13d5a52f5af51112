"""The record of a run (``--jsonl FILE``) and what ``--resume`` takes from it.

Each line of the record is one JSON object (see ``outputs.jsonl_line``)
that names its model three ways: ``file`` as the command line gave it,
``path`` resolved (symbolic links followed, absolute) and ``sha256``, the
SHA-256 of the file's bytes when the run began; ``record_version`` is the
version of these keys.  ``--resume`` takes a line only when

- it is whole (it ends with a newline: a line cut short by a killed run is
  left out), UTF-8 and a JSON object with every key of this command's lines,
  of the types it writes, ``format_version`` and ``record_version`` those of
  this command;
- it says the model was reported (``"ok": true``): failed models are run
  again, and so are models that were running when a worker or the
  scheduler died, which have no line;
- its ``path`` and ``sha256`` are those of a model of this run, now: a
  model given from another directory or changed since is run again.

Of several lines for one model the last decides.  Lines that are not of
this command, or cannot be decoded, are counted and said in one warning
(a damaged record), never taken.
"""

from __future__ import annotations

import hashlib
import json
import os
import re
import stat
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any, Optional

from dornvex_models.system import StrPath

#: the version of the keys that name a model in a line (file, path, sha256)
RECORD_VERSION = 1

#: how a model is known in the record: its resolved path and the SHA-256
#: of its bytes (None for a file that cannot be read, never matched)
Identity = tuple[str, Optional[str]]

_SHA256 = re.compile(r"\A[0-9a-f]{64}\Z")


def model_identity(path: StrPath) -> Identity:
    """The resolved path of the model file and the SHA-256 of its bytes
    (None when it is not a regular file that can be read)."""
    resolved = os.path.realpath(path)
    try:
        # a FIFO is opened without waiting for a writer, and not read
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_BINARY", 0))
        with open(fd, "rb", buffering=0) as f:
            if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
                return resolved, None
            if hasattr(os, "O_NONBLOCK"):
                os.set_blocking(fd, True)
            digest = hashlib.sha256()
            while True:
                block = f.read(1 << 20)
                if not block:
                    break
                digest.update(block)
    except OSError:
        return resolved, None
    return resolved, digest.hexdigest()


def _is_int(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _ours(line: Any, format_version: int) -> bool:
    """Whether ``line`` (decoded JSON) has the shape of a line this command writes."""
    if not isinstance(line, dict):
        return False
    if not (
        _is_int(line.get("format_version"))
        and line["format_version"] == format_version
        and _is_int(line.get("record_version"))
        and line["record_version"] == RECORD_VERSION
        and _is_int(line.get("index"))
        and isinstance(line.get("file"), str)
        and isinstance(line.get("path"), str)
        and (
            line.get("sha256", "") is None  # a file that could not be read
            or (isinstance(line.get("sha256"), str) and _SHA256.match(line["sha256"]) is not None)
        )
        and isinstance(line.get("ok"), bool)
    ):
        return False
    if line["ok"]:
        return isinstance(line.get("summary"), dict)
    return isinstance(line.get("error"), str)


@dataclass
class Record:
    """What an earlier run's record holds: the last line of each model,
    by identity, and the lines left out as damaged."""

    lines: dict[Identity, dict[str, Any]] = field(default_factory=dict)
    damaged: int = 0  # lines not of this command or that cannot be decoded
    first_damaged: int = 0  # the number of the first of them (1 for the first line)

    def finished(self, identity: Identity) -> Mapping[str, Any] | None:
        """The line of a model reported before, or None (never reported,
        failed, or not the same file)."""
        if identity[1] is None:
            return None
        line = self.lines.get(identity)
        return line if line is not None and line["ok"] else None


def read_record(path: str, format_version: int) -> Record:
    """The record at ``path`` (``OSError`` when it cannot be read; a file
    that does not exist is an empty record)."""
    record = Record()
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return record
    whole = data.split(b"\n")[:-1]  # the part after the last newline is cut short
    for number, raw in enumerate(whole, 1):
        if not raw.strip():
            continue
        try:
            line = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError, RecursionError):
            line = None
        if line is None or not _ours(line, format_version):
            record.damaged += 1
            record.first_damaged = record.first_damaged or number
            continue
        record.lines[(line["path"], line["sha256"])] = line
    return record


__all__ = ["RECORD_VERSION", "Identity", "Record", "model_identity", "read_record"]
