"""Readers of linear constraint models and the ``dornvex`` report command.

``import dornvex`` gives the analyses (the extension module);
``import dornvex_models`` gives the readers, which turn MPS, CPLEX LP, SBML
and ``.npz`` files into a ``ConstraintSystem`` holding exactly the arguments
those analyses take.  The readers need the optional extras:
``pip install "dornvex[models]"``.
"""

try:
    from importlib.metadata import PackageNotFoundError, version as _version

    __version__ = _version("dornvex")
except PackageNotFoundError:  # running from a source tree
    __version__ = "unknown"

from .readers import (
    FORMATS,
    MissingExtraError,
    MissingReaderError,
    ModelReadError,
    model_format,
    read_lp,
    read_model,
    read_mps,
    read_npz,
    read_sbml,
)
from .system import ConstraintSystem, bound_column, flat_tables

__all__ = [
    "ConstraintSystem",
    "FORMATS",
    "MissingExtraError",
    "MissingReaderError",
    "ModelReadError",
    "bound_column",
    "flat_tables",
    "model_format",
    "read_lp",
    "read_model",
    "read_mps",
    "read_npz",
    "read_sbml",
]
