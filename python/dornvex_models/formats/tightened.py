"""Models written with their safe tightened bounds (``dornvex tighten``): checks and write.

Only the variable bounds change, and only those that the export moved; the
rest stays as the file holds it.  Each format's module owns its writer
(``highs``: MPS and LP through HiGHS' ``writeModel``; ``sbml``: the flux
bounds of the document, see ``sbml.sbml_writer``; ``npz``: the ``bounds``
array); the registry says which formats a model may be written as.  OUT is
written to a temporary file beside it and renamed, so a failure leaves
nothing behind; a name ending in ``.gz`` is compressed.
"""

from __future__ import annotations

import gzip
import importlib
import os
import shutil
import tempfile
from typing import Any, Callable, Protocol

import numpy as np

from dornvex_models.errors import MissingExtraError, ModelReadError, TightenError, optional
from dornvex_models.output_files import clash, folder_problem, target_problem, write_atomically
from dornvex_models.system import ConstraintSystem, StrPath

from .checks import same_values
from .files import ReadLimits
from .registry import BY_KIND, COMPRESSED, Format, format_of, reader

#: writes a file to the path it is given
Writer = Callable[[str], None]


class Bounds(Protocol):
    """The bounds to write (an ``ExportedBounds``): float64, one per variable."""

    @property
    def lower(self) -> np.ndarray: ...

    @property
    def upper(self) -> np.ndarray: ...


def _choices(f: Format) -> str:
    """The endings a model of format ``f`` may be written with."""
    return " or ".join(e for k in f.writes for e in BY_KIND[k].endings)


def check_output(model: StrPath, out: StrPath) -> None:
    """Raises TightenError when OUT cannot be written for MODEL."""
    if os.path.isdir(model):
        raise TightenError("%s is a folder: tighten takes one model file" % model)
    try:
        source = format_of(model)
    except ModelReadError as e:
        raise TightenError(str(e)) from None
    try:
        target = format_of(out)
    except ModelReadError:
        raise TightenError(
            "%s: the output must end in %s" % (out, _choices(source) or "a known format")
        ) from None
    if source.writer is None:
        writable = [f.title for f in BY_KIND.values() if f.writer is not None]
        raise TightenError(
            "%s: tighten writes %s and %s models only"
            % (model, ", ".join(writable[:-1]), writable[-1])
        )
    if target.kind not in source.writes:
        raise TightenError(
            "%s: %s cannot be written as %s (choose %s)"
            % (out, source.article, target.kind, _choices(source))
        )
    problem = folder_problem(out)
    if problem is not None:
        raise TightenError("%s: %s" % (out, problem))
    if os.path.isdir(out):
        raise TightenError("%s is a directory" % out)
    problem = target_problem(out)
    if problem is not None:
        raise TightenError("%s: %s" % (out, problem))
    if clash([("", out)], [("", model)]) is not None:
        raise TightenError("%s: the output would overwrite the model" % out)
    if source.module is not None:
        try:
            optional(source.module, source.package or "", "writing %s files" % source.title)
        except MissingExtraError:
            raise TightenError(
                "writing %s files needs %s: pip install %s"
                % (source.title, source.package, source.package)
            ) from None


def _gzip_if_named(write: Writer, out: StrPath) -> Writer:
    """``write(path)`` into OUT's temporary file, compressed when OUT ends in .gz."""
    if not str(out).lower().endswith(COMPRESSED):
        return write

    def compressed(temporary: str) -> None:
        with tempfile.TemporaryDirectory(prefix="dornvex-") as tmp:
            plain = os.path.join(tmp, os.path.basename(str(out))[: -len(COMPRESSED)])
            write(plain)
            with open(plain, "rb") as src, gzip.open(temporary, "wb") as dst:
                shutil.copyfileobj(src, dst)

    return compressed


def read_for_writing(
    model: StrPath, limits: ReadLimits | None = None
) -> tuple[ConstraintSystem, Any]:
    """MODEL read once for ``write_tightened``, within ``limits``: its system
    and, for MPS and LP files, HiGHS' model of it (None for the other
    formats), which the writer writes again with the new bounds."""
    f = format_of(model)
    if f.family == "highs":
        from .highs import read_highs_model

        return read_highs_model(model, limits)
    return reader(f)(model, limits), None


def tightened_writer(
    model: StrPath,
    system: ConstraintSystem,
    exported: Bounds,
    out: StrPath,
    document: Any = None,
) -> tuple[Writer, int]:
    """What ``write_tightened`` writes, as ``(write, changed)``: ``write(path)``
    writes OUT's content to ``path`` (compressed when OUT ends in .gz), and
    ``changed`` is the number of bound sides that differ from the file's.
    A name that OUT's format cannot hold is refused here (``TightenError``)
    or, when only the written file shows it, by ``write``."""
    lower, upper = exported.lower, exported.upper
    file = system.file_bounds()
    f = format_of(model)
    if f.writer is None:
        raise TightenError("%s: tighten does not write %s" % (model, f.article))
    family = importlib.import_module("%s.%s" % (__package__, f.family))
    make = getattr(family, f.writer)
    if document is not None:
        write = make(model, system, lower, upper, out, document=document)
    else:
        write = make(model, system, lower, upper, out)
    changed = int(
        np.count_nonzero(~same_values(lower, file[:, 0]))
        + np.count_nonzero(~same_values(upper, file[:, 1]))
    )
    return _gzip_if_named(write, out), changed


def write_tightened(
    model: StrPath,
    system: ConstraintSystem,
    exported: Bounds,
    out: StrPath,
    document: Any = None,
) -> int:
    """Writes MODEL (read as ``system``, and as ``document`` by
    ``read_for_writing``) with the bounds ``exported`` (an
    ``ExportedBounds``) to OUT; returns the number of bound sides changed."""
    write, changed = tightened_writer(model, system, exported, out, document)
    write_atomically(str(out), write)
    return changed
