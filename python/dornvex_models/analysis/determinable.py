"""Determinable variables: constraints with exactly one coefficient above the tolerance."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
import scipy.sparse as sp

import dornvex
from dornvex_models.system import ConstraintSystem

from .common import DEFAULT_TOLERANCE, Names, short


@dataclass(frozen=True)
class DeterminablePair:
    """Constraint ``row`` has exactly one coefficient above the tolerance,
    that of variable ``column``.  ``coefficient`` is the model's own value;
    for an equality row ``implied_value`` is its right-hand side divided by
    that coefficient (entries at or below the tolerance ignored), else None."""

    row: str
    column: str
    row_index: int
    column_index: int
    coefficient: float
    equality: bool
    implied_value: float | None


@dataclass(frozen=True, repr=False)
class DeterminableVariables:
    tolerance: float  # as the analysis took it (float32)
    pairs: tuple[DeterminablePair, ...]

    @property
    def variables(self) -> Names:
        """The distinct variables determined, in the order first met."""
        return tuple(dict.fromkeys(p.column for p in self.pairs))

    def __repr__(self) -> str:
        return short("DeterminableVariables", pairs=len(self.pairs), tolerance=self.tolerance)

    def summary(self) -> dict[str, Any]:
        return {
            "tolerance": self.tolerance,
            "constraints": len(self.pairs),
            "equality_constraints": sum(p.equality for p in self.pairs),
            "variables": len(self.variables),
            "pairs": [
                {
                    "row": p.row,
                    "column": p.column,
                    "coefficient": p.coefficient,
                    "implied_value": p.implied_value,
                }
                for p in self.pairs
            ],
        }


def _stored_value(matrix: sp.csr_matrix, row: int, column: int, above: float = 0.0) -> float:
    """The first stored entry of ``row`` in ``column`` whose magnitude
    exceeds ``above`` (0.0 when there is none)."""
    lo, hi = matrix.indptr[row], matrix.indptr[row + 1]
    idx, val = matrix.indices[lo:hi], matrix.data[lo:hi]
    hits = np.flatnonzero((idx == column) & ~(np.abs(val) <= above))
    return float(val[hits[0]]) if hits.size else 0.0


def determinable_variables(
    system: ConstraintSystem, tolerance: float = DEFAULT_TOLERANCE
) -> DeterminableVariables:
    """Constraints with exactly one coefficient above ``tolerance``."""
    columns, rows = dornvex.extract_determinable_variables(system.matrix, tolerance, False)
    tol32 = float(np.float32(tolerance))
    equality = np.zeros(system.rows, dtype=bool)
    equality[system.equality_rows()] = True
    m64 = system.file_matrix()
    rhs = system.file_lower()
    pairs = []
    for c, r in zip(columns, rows):
        coefficient = _stored_value(m64, r, c, tol32)
        if coefficient == 0.0:  # the float64 value of an entry found in float32
            coefficient = _stored_value(system.matrix, r, c, tol32)
        implied = float(rhs[r] / coefficient) if equality[r] else None
        pairs.append(
            DeterminablePair(
                row=system.row_names[r],
                column=system.column_names[c],
                row_index=int(r),
                column_index=int(c),
                coefficient=coefficient,
                equality=bool(equality[r]),
                implied_value=implied,
            )
        )
    return DeterminableVariables(tolerance=tol32, pairs=tuple(pairs))
