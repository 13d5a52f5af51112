"""The package's private native functions, and the constants of the native core they share.

``dornvex_models._native`` runs the same core as ``dornvex`` and gives what
the report needs beyond the public results: the elimination's row order and
the number of passes of the bound tightening.  This module is its only
importer.
"""

from __future__ import annotations

from types import ModuleType
from typing import cast

from . import _native as _compiled  # type: ignore[attr-defined]  # compiled, without stubs

#: the compiled module
module = cast(ModuleType, _compiled)

#: the most passes ``ineq_red`` runs (the native core's limit)
PASS_LIMIT: int = int(module.PASS_LIMIT)
