"""Bound tightening: what ``ineq_red`` makes of the variable bounds, and the safe export."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

from dornvex_models.formats import is_metabolic
from dornvex_models.native import PASS_LIMIT, module as native
from dornvex_models.system import ConstraintSystem

from .common import Names, names, short
from .safe_bounds import ULPS, ExportedBounds, export_bounds, sound_propagation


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
    """``ineq_red`` on the system, its passes, and the safe export."""
    bounds, matrix, lower, upper = system.ineq_red_arguments()
    after, passes = native.ineq_red(bounds, matrix, lower, upper)
    after = np.asarray(after)
    if passes < PASS_LIMIT:
        fixed_point = True  # the last pass changed nothing
    else:  # the 100th pass may or may not have changed something
        _, again = native.ineq_red(after.copy(), matrix, lower, upper)
        fixed_point = again == 1
    before = system.bounds[:, :2]
    after2 = np.ascontiguousarray(after[:, :2])
    changed = after2 != before
    # by column: NumPy's any(axis=1) is slow on two columns
    tightened = changed[:, 0] | changed[:, 1]
    made_finite = np.isinf(before) & np.isfinite(after2)
    fixed_before = before[:, 0] == before[:, 1]
    fixed_after = after2[:, 0] == after2[:, 1]
    cn = system.column_names
    blocked = None
    if is_metabolic(system.format):
        blocked = names(cn, np.flatnonzero((after2[:, 0] == 0) & (after2[:, 1] == 0)))
    return BoundTightening(
        column_names=tuple(cn),
        before=before.copy(),
        float32_after=after2,
        exported=export_bounds(system, after2, sound_propagation(system)),
        passes=int(passes),
        fixed_point=bool(fixed_point),
        tightened=names(cn, np.flatnonzero(tightened)),
        newly_fixed=names(cn, np.flatnonzero(fixed_after & ~fixed_before)),
        made_finite=names(cn, np.flatnonzero(made_finite[:, 0] | made_finite[:, 1])),
        blocked=blocked,
    )
