"""Readers of linear constraint models, the analysis API and the ``dornvex``
command.

``import dornvex`` gives the analyses (the extension module);
``import dornvex_models`` gives the readers, which turn MPS, CPLEX LP, SBML,
``.npz`` and COBRA (``.json``, ``.mat``) files, cobrapy models and HiGHS
instances into a ``ConstraintSystem`` holding exactly the arguments those
analyses take, and ``analyse(system)``, which runs them and returns named
results.  The readers need the optional extras:
``pip install "dornvex[models]"`` (COBRA JSON and MATLAB files need
nothing more; cobrapy, ``"dornvex[cobra]"``, only for cobrapy models).

The package's modules: ``system`` (the constraint system), ``formats``
(the registry of model formats and one module per family), ``analysis``
(the analysis parts and ``analyse``), ``report`` (the view of a run and its
outputs), ``execution`` (models in isolated worker processes, locally or on
a Dask cluster), ``cli`` (the command), ``errors`` (every exception).
"""

from .analysis import STAGES, Analysis, analyse
from .analysis.safe_bounds import ExportedBounds, export_bounds
from .errors import MissingExtraError, MissingReaderError, ModelReadError
from .formats import (
    FORMATS,
    from_cobra,
    from_highs,
    model_format,
    read_cobra,
    read_lp,
    read_model,
    read_mps,
    read_npz,
    read_sbml,
)
from .system import ConstraintSystem, bound_column, flat_tables
from .version import __version__

__all__ = [
    "FORMATS",
    "STAGES",
    "Analysis",
    "ConstraintSystem",
    "ExportedBounds",
    "MissingExtraError",
    "MissingReaderError",
    "ModelReadError",
    "__version__",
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
