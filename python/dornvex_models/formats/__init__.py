"""Model formats: the registry, and one module per family that reads and writes its files.

``read_model(path)`` reads any format the registry knows, chosen by the file
name; each family's readers can be called directly too.  Every reader
returns a complete ``ConstraintSystem`` or raises one ``ModelReadError``
that names the file (and the line, where the library reports one); a
missing library of an extra raises ``MissingExtraError``, which names the
extra to install.
"""

from __future__ import annotations

from typing import Callable, cast

from dornvex_models.errors import ModelReadError
from dornvex_models.system import ConstraintSystem, StrPath

from .cobra import from_cobra, read_cobra_json
from .files import DEFAULT_LIMITS, ReadLimits, format_size
from .highs import from_highs, read_lp, read_mps
from .matlab import read_cobra_mat
from .npz import read_npz
from .registry import (
    BY_KIND,
    FORMATS,
    FORMATS_TABLE,
    Format,
    Vocabulary,
    endings_text,
    format_of,
    is_metabolic,
    is_model_file,
    library,
    model_format,
    reader,
    stem,
    vocabulary,
)
from .sbml import DEFAULT_SBML, SBMLOptions, read_sbml
from .tightened import check_output, read_for_writing, tightened_writer, write_tightened


def read_model(
    path: StrPath, limits: ReadLimits | None = None, sbml: SBMLOptions | None = None
) -> ConstraintSystem:
    """Reads a model file with the reader its name calls for (see
    ``model_format``); ``limits`` (default ``DEFAULT_LIMITS``) bounds what
    the file may expand to; ``sbml`` (default ``SBMLOptions()``) says how an
    SBML file's ids and boundary species are read."""
    f = format_of(path)
    if f.kind == "sbml" and sbml is not None and sbml != DEFAULT_SBML:
        read_sbml_file = cast(Callable[..., ConstraintSystem], reader(f))
        return read_sbml_file(path, limits or DEFAULT_LIMITS, sbml)
    return reader(f)(path, limits or DEFAULT_LIMITS)


def read_cobra(path: StrPath, limits: ReadLimits | None = None) -> ConstraintSystem:
    """A COBRA JSON or MATLAB model file (read without cobrapy)."""
    f = format_of(path)
    if f.kind not in ("cobra-json", "cobra-mat"):
        raise ModelReadError(path, "not a COBRA model file (.json or .mat)")
    return reader(f)(path, limits)


__all__ = [
    "BY_KIND",
    "DEFAULT_LIMITS",
    "FORMATS",
    "FORMATS_TABLE",
    "Format",
    "ReadLimits",
    "SBMLOptions",
    "Vocabulary",
    "check_output",
    "endings_text",
    "format_of",
    "format_size",
    "from_cobra",
    "from_highs",
    "is_metabolic",
    "is_model_file",
    "library",
    "model_format",
    "read_cobra",
    "read_cobra_json",
    "read_cobra_mat",
    "read_for_writing",
    "read_lp",
    "read_model",
    "read_mps",
    "read_npz",
    "read_sbml",
    "reader",
    "stem",
    "tightened_writer",
    "vocabulary",
    "write_tightened",
]
