"""Free-variable groups: the rows and columns linked by nonzero coefficients."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

import dornvex
from dornvex_models.system import ConstraintSystem

from .common import Names, names, short


@dataclass(frozen=True, repr=False)
class Group:
    rows: Names
    columns: Names
    row_indices: NDArray[np.int64]
    column_indices: NDArray[np.int64]

    def __repr__(self) -> str:
        return short("Group", rows=len(self.rows), columns=len(self.columns))


@dataclass(frozen=True, repr=False)
class FreeVariableGroups:
    groups: tuple[Group, ...]  # in the order of their first row

    @property
    def group_columns(self) -> NDArray[np.int64]:
        return np.array([len(g.columns) for g in self.groups], dtype=np.int64)

    def largest(self) -> Group | None:
        if not self.groups:
            return None
        return max(self.groups, key=lambda g: (len(g.columns), len(g.rows)))

    def __repr__(self) -> str:
        return short("FreeVariableGroups", groups=len(self.groups))

    def summary(self) -> dict[str, Any]:
        big = self.largest()
        sizes = self.group_columns
        values, counts = np.unique(sizes, return_counts=True)
        return {
            "count": len(self.groups),
            "largest": {"rows": len(big.rows), "columns": len(big.columns)}
            if big
            else {"rows": 0, "columns": 0},
            "size_histogram": [
                {"columns": int(v), "groups": int(c)} for v, c in zip(values, counts)
            ],
            "groups": [{"rows": list(g.rows), "columns": list(g.columns)} for g in self.groups],
        }


def free_variable_groups(system: ConstraintSystem) -> FreeVariableGroups:
    """The groups of rows and columns linked by nonzero coefficients."""
    groups = dornvex.get_free_variables_groups(system.matrix)
    rn, cn = system.row_names, system.column_names
    return FreeVariableGroups(
        tuple(
            Group(
                names(rn, r),
                names(cn, c),
                np.asarray(r, dtype=np.int64),
                np.asarray(c, dtype=np.int64),
            )
            for r, c in groups
        )
    )
