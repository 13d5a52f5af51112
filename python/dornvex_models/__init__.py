"""Readers of linear constraint models, the analysis API and the ``dornvex``
command.

``import dornvex`` gives the analyses (the extension module);
``import dornvex_models`` gives the readers, which turn MPS, CPLEX LP, SBML,
``.npz`` and COBRA (``.json``, ``.mat``) files, cobrapy models and HiGHS
instances into a ``ConstraintSystem`` holding exactly the arguments those
analyses take, and ``analyse(system)``, which runs them and returns named
results.  The readers need the optional extras:
``pip install "dornvex[models]"`` (and ``"dornvex[cobra]"`` for COBRA).
"""

try:
    from importlib.metadata import PackageNotFoundError, version as _version

    __version__ = _version("dornvex")
except PackageNotFoundError:  # running from a source tree
    __version__ = "unknown"

from .analysis import STAGES, Analysis, analyse
from .interop import from_cobra, from_highs, read_cobra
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
from .safe_bounds import ExportedBounds, export_bounds
from .system import ConstraintSystem, bound_column, flat_tables

__all__ = [
    "FORMATS",
    "STAGES",
    "Analysis",
    "ConstraintSystem",
    "ExportedBounds",
    "MissingExtraError",
    "MissingReaderError",
    "ModelReadError",
    "analyse",
    "bound_column",
    "export_bounds",
    "flat_tables",
    "from_cobra",
    "from_highs",
    "model_format",
    "read_cobra",
    "read_lp",
    "read_model",
    "read_mps",
    "read_npz",
    "read_sbml",
]
