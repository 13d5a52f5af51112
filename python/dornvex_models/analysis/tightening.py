"""Bound tightening: what ``ineq_red`` makes of the variable bounds, and the safe export."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

from dornvex_models.formats import is_metabolic
from dornvex_models.native import module as native
from dornvex_models.system import ConstraintSystem

from .common import Names, short
from .safe_bounds import ULPS, ExportedBounds, exported, proof_matrix


@dataclass(frozen=True, repr=False)
class BoundTightening:
    """What ``ineq_red`` made of the variable bounds.

    ``before`` and ``float32_after`` are the float32 (variables x 2) bounds
    that ``ineq_red`` took and returned; ``exported`` the float64 bounds that
    are safe to reuse (``safe_bounds``); the name lists compare ``before``
    with ``float32_after``.  ``blocked`` (SBML models) lists the reactions
    fixed at zero."""

    column_names: Names
    before: NDArray[np.float32]
    float32_after: NDArray[np.float32]
    exported: ExportedBounds
    passes: int
    fixed_point: bool
    tightened: Names
    newly_fixed: Names
    made_finite: Names
    blocked: Names | None

    def __repr__(self) -> str:
        return short(
            "BoundTightening",
            tightened=len(self.tightened),
            newly_fixed=len(self.newly_fixed),
            passes=self.passes,
        )

    def summary(self) -> dict[str, Any]:
        before, after = self.before, self.float32_after
        changed = after != before
        fixed_before = before[:, 0] == before[:, 1]
        fixed_after = after[:, 0] == after[:, 1]
        e = self.exported
        out = {
            "bounds_tightened": int(np.count_nonzero(changed)),
            "lower_tightened": int(np.count_nonzero(changed[:, 0])),
            "upper_tightened": int(np.count_nonzero(changed[:, 1])),
            "variables_tightened": len(self.tightened),
            "fixed_variables_before": int(np.count_nonzero(fixed_before)),
            "fixed_variables_after": int(np.count_nonzero(fixed_after)),
            "newly_fixed": len(self.newly_fixed),
            "infinite_bounds_made_finite": int(
                np.count_nonzero(np.isinf(before) & np.isfinite(after))
            ),
            "passes": self.passes,
            "fixed_point": self.fixed_point,
            "tightened_names": list(self.tightened),
            "newly_fixed_names": list(self.newly_fixed),
            "made_finite_names": list(self.made_finite),
            "export_margin_ulps": ULPS,
            "widened_by_proof": e.widened_by_proof,
            "bounds": {
                "variable": list(self.column_names),
                "lower": e.file_lower,
                "upper": e.file_upper,
                "tightened_lower": e.lower,
                "tightened_upper": e.upper,
                "float32_lower": e.float32_lower,
                "float32_upper": e.float32_upper,
            },
        }
        if self.blocked is not None:
            out["blocked_reactions"] = list(self.blocked)
        return out


def bound_tightening(system: ConstraintSystem) -> BoundTightening:
    """``ineq_red`` on the system, its passes, and the safe export (one
    native call: the same ``ineq_red`` as ``dornvex.ineq_red`` on
    ``system.ineq_red_arguments()``, the proof of ``sound_propagation`` and
    the export of ``export_bounds``)."""
    file = system.file_bounds()
    metabolic = is_metabolic(system.format)
    after2, passes, fixed_point, export, tightened, newly_fixed, made_finite, blocked = (
        native.tightening_stage(
            system.bounds,
            system.matrix,
            system.lower,
            system.upper,
            proof_matrix(system),
            system.file_lower(),
            system.file_upper(),
            file,
            ULPS,
            metabolic,
            tuple(system.column_names),
        )
    )
    return BoundTightening(
        column_names=tuple(system.column_names),
        before=system.bounds[:, :2].copy(),
        float32_after=after2,
        exported=exported(export, after2, file),
        passes=int(passes),
        fixed_point=bool(fixed_point),
        tightened=tightened,
        newly_fixed=newly_fixed,
        made_finite=made_finite,
        blocked=blocked if metabolic else None,
    )
