"""The reduced row echelon form of the equality constraints: rank, pivots, dependent rows."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
import scipy.sparse as sp
from numpy.typing import NDArray

from dornvex_models.cstdout import c_stdout_redirected
from dornvex_models.native import module as native
from dornvex_models.system import ConstraintSystem

from .common import Names, names, short

#: the elimination's pivot threshold: an entry x can become a pivot when
#: abs(x) > 2^-22, and a right-hand side above it makes a dependent row
#: inconsistent
PIVOT_THRESHOLD = 2.0**-22


def echelon_rank(reduced: sp.csr_matrix, variables: int) -> tuple[int, list[int], list[int]]:
    """(rank, inconsistent result rows, pivot columns) of an equality system
    reduced by ``to_reduced_row_echelon_form`` with ``variables``
    coefficient columns followed by the two carried right-hand-side columns.

    The elimination makes its pivot rows a prefix of the result; a pivot row
    holds exactly 1.0 in its pivot column, which no other row stores, and the
    pivot columns ascend.  The rank is the length of that prefix; every later
    row is dependent, and inconsistent when a right-hand side exceeds the
    pivot threshold in absolute value (or is NaN).
    """
    reduced = reduced.tocsr()
    m = reduced.shape[0]
    per_column = np.bincount(reduced.indices, minlength=reduced.shape[1])
    previous, rank, pivots = -1, 0, []
    for r in range(m):
        lo, hi = reduced.indptr[r], reduced.indptr[r + 1]
        idx, val = reduced.indices[lo:hi], reduced.data[lo:hi]
        unit = (idx > previous) & (idx < variables) & (val == 1.0) & (per_column[idx] == 1)
        if not unit.any():
            break
        previous = int(idx[unit].min())
        pivots.append(previous)
        rank += 1
    inconsistent = []
    for r in range(rank, m):
        lo, hi = reduced.indptr[r], reduced.indptr[r + 1]
        idx, val = reduced.indices[lo:hi], reduced.data[lo:hi]
        rhs = val[idx >= variables]
        if np.any(np.abs(rhs) > PIVOT_THRESHOLD) or np.any(np.isnan(rhs)):
            inconsistent.append(r)
    return rank, inconsistent, pivots


@dataclass(frozen=True, repr=False)
class EchelonForm:
    """The equality rows brought to reduced row echelon form.

    ``row_order[k]`` is the system row that ended in row k of ``reduced``
    (through the elimination's row exchanges).  The first ``rank`` rows are
    pivot rows; the others are dependent (combinations of the pivot rows;
    for a metabolic model, conservation relations), and inconsistent when
    their right-hand side is not 0 (beyond the pivot threshold)."""

    equality_rows: Names
    rank: int
    pivot_variables: Names  # the dependent variables, one per pivot row
    free_variables: Names  # every other variable: the degrees of freedom
    dependent_rows: Names
    inconsistent_rows: Names
    row_order: NDArray[np.intp]
    reduced: sp.csr_matrix
    nonzeros_before: int

    def __repr__(self) -> str:
        return short(
            "EchelonForm",
            equality_rows=len(self.equality_rows),
            rank=self.rank,
            dependent_rows=len(self.dependent_rows),
            inconsistent_rows=len(self.inconsistent_rows),
        )

    def summary(self) -> dict[str, Any]:
        return {
            "equality_rows": len(self.equality_rows),
            "rank": self.rank,
            "dependent_rows": len(self.dependent_rows),
            "inconsistent_rows": len(self.inconsistent_rows),
            "nonzeros_before": self.nonzeros_before,
            "nonzeros_after": int(self.reduced.nnz),
            "pivot_variables": list(self.pivot_variables),
            "free_variables": list(self.free_variables),
            "dependent_row_names": list(self.dependent_rows),
            "inconsistent_row_names": list(self.inconsistent_rows),
        }


def reduced_row_echelon_form(system: ConstraintSystem) -> EchelonForm:
    """Rank, pivot and free variables, dependent and inconsistent rows of
    the equality constraints, by name."""
    rows = system.equality_rows()
    matrix = system.echelon_matrix()
    # The elimination writes progress marks to the C-level standard output.
    with c_stdout_redirected():
        reduced, order = native.reduced_row_echelon_form(matrix)
    rank, inconsistent, pivots = echelon_rank(reduced, system.columns)
    system_rows = rows[np.asarray(order, dtype=np.int64)]
    is_pivot = np.zeros(system.columns, dtype=bool)
    is_pivot[pivots] = True
    rn, cn = system.row_names, system.column_names
    return EchelonForm(
        equality_rows=names(rn, rows),
        rank=rank,
        pivot_variables=names(cn, pivots),
        free_variables=names(cn, np.flatnonzero(~is_pivot)),
        dependent_rows=names(rn, system_rows[rank:]),
        inconsistent_rows=names(rn, system_rows[inconsistent]),
        row_order=system_rows,
        reduced=reduced,
        nonzeros_before=int(matrix.nnz),
    )
