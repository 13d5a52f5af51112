"""Constraint properties: nonzeros per row and column, empty and singleton rows and columns."""

from __future__ import annotations

from collections.abc import Iterable
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

import dornvex
from dornvex_models.system import ConstraintSystem

from .common import Names, names, short, stats


@dataclass(frozen=True)
class Singleton:
    """A row (column) with one nonzero coefficient: its ``name``, the
    ``other`` column (row) and the ``coefficient`` (float32, as analysed)."""

    name: str
    other: str
    coefficient: float


@dataclass(frozen=True, repr=False)
class ConstraintProperties:
    row_nonzeros: NDArray[np.int64]  # nonzero coefficients per row
    column_nonzeros: NDArray[np.int64]  # per column
    row_magnitude_min: NDArray[np.float64]  # smallest |coefficient| per row (nan for an empty row)
    row_magnitude_max: NDArray[np.float64]
    empty_rows: Names
    empty_columns: Names
    singleton_rows: tuple[Singleton, ...]
    singleton_columns: tuple[Singleton, ...]
    magnitude_min: float | None
    magnitude_max: float | None

    def __repr__(self) -> str:
        return short(
            "ConstraintProperties",
            empty_rows=len(self.empty_rows),
            empty_columns=len(self.empty_columns),
            singleton_rows=len(self.singleton_rows),
            singleton_columns=len(self.singleton_columns),
        )

    def summary(self) -> dict[str, Any]:
        def singles(items: Iterable[Singleton], other: str) -> list[dict[str, Any]]:
            return [{"name": s.name, other: s.other, "coefficient": s.coefficient} for s in items]

        return {
            "row_nonzeros": stats(self.row_nonzeros),
            "column_nonzeros": stats(self.column_nonzeros),
            "empty_rows": len(self.empty_rows),
            "empty_columns": len(self.empty_columns),
            "singleton_rows": len(self.singleton_rows),
            "singleton_columns": len(self.singleton_columns),
            "magnitude_min": self.magnitude_min,
            "magnitude_max": self.magnitude_max,
            "empty_row_names": list(self.empty_rows),
            "empty_column_names": list(self.empty_columns),
            "singleton_row_entries": singles(self.singleton_rows, "column"),
            "singleton_column_entries": singles(self.singleton_columns, "row"),
        }


def constraint_properties(system: ConstraintSystem) -> ConstraintProperties:
    """Nonzero coefficients per row and column, by name."""
    cols, magnitudes, signs, positions = dornvex.define_constraints_properties(system.matrix)
    m, n = system.rows, system.columns
    per_row = np.fromiter((len(c) for c in cols), dtype=np.int64, count=len(cols))
    per_column = np.zeros(n, dtype=np.int64)
    for j, inner in positions.items():
        per_column[j] = len(inner)
    row_min = np.full(m, np.nan)
    row_max = np.full(m, np.nan)
    for i, mags in enumerate(magnitudes):
        if mags:
            row_min[i], row_max[i] = min(mags), max(mags)
    rn, cn = system.row_names, system.column_names
    singleton_rows = tuple(
        Singleton(rn[int(i)], cn[cols[i][0]], float(magnitudes[i][0] * signs[i][0]))
        for i in np.flatnonzero(per_row == 1)
    )
    singleton_columns = []
    for column in np.flatnonzero(per_column == 1):
        ((i, place),) = positions[int(column)].items()
        singleton_columns.append(
            Singleton(cn[int(column)], rn[i], float(magnitudes[i][place] * signs[i][place]))
        )
    values = [x for row in magnitudes for x in row]
    return ConstraintProperties(
        row_nonzeros=per_row,
        column_nonzeros=per_column,
        row_magnitude_min=row_min,
        row_magnitude_max=row_max,
        empty_rows=names(rn, np.flatnonzero(per_row == 0)),
        empty_columns=names(cn, np.flatnonzero(per_column == 0)),
        singleton_rows=singleton_rows,
        singleton_columns=tuple(singleton_columns),
        magnitude_min=float(min(values)) if values else None,
        magnitude_max=float(max(values)) if values else None,
    )
