"""Conservation relations with their coefficients, from the elimination's row order."""

from __future__ import annotations

import time
from collections.abc import Sequence

import numpy as np
import scipy.sparse as sp
from numpy.typing import NDArray
from scipy.sparse.linalg import splu

from dornvex_models.analysis.answers.results import (
    ELIMINATION,
    INCOMPLETE,
    ZERO_TOLERANCE,
    ConservationRelations,
    FloatArray,
)
from dornvex_models.analysis.echelon import echelon_rank
from dornvex_models.cstdout import c_stdout_redirected
from dornvex_models.native import module as native
from dornvex_models.system import ConstraintSystem

# --- 6. conservation relations -------------------------------------------------------------


def conservation_relations(system: ConstraintSystem) -> ConservationRelations:
    """Every dependent equality row as a combination of the independent
    ones, with coefficients.

    The elimination (the elimination's row order (``dornvex_models.native``), on
    the equality rows) gives the rank, the rows that are independent
    (``B``) and their pivot columns (``P``); for a dependent row ``d`` the
    coefficients solve ``S[B, P]^T c = S[d, P]^T`` by a sparse LU
    factorisation of the pivot block in float64, refined once.  Each
    relation is then checked on every column: ``|S_d - c^T S_B|`` at most
    ``ZERO_TOLERANCE * max(1, |S_d| + |c|^T |S_B|)``; coefficients that
    count as zero (``|c| <= ZERO_TOLERANCE * max|c|``) are left out."""
    start = time.perf_counter()
    rows = _equality_rows(system)
    names = system.row_names
    s64 = sp.csr_matrix(system.file_matrix())
    s = sp.csr_matrix(s64[rows])
    s.sort_indices()
    rhs = system.file_lower()[rows]
    if rows.size == 0:
        return ConservationRelations((), (), (), (), 0, ELIMINATION, 0.0)
    rank, order, pivots = _elimination(system)
    independent = order[:rank]
    dependent = order[rank:]
    relations: list[dict[str, float]] = []
    dep_names: list[str] = []
    residuals: list[float] = []
    sums: list[float] = []
    unverified: list[str] = []
    if dependent.size:
        block = sp.csc_matrix(s[independent][:, pivots].T)
        try:
            lu = splu(block)
        except RuntimeError as e:  # the pivot block is singular in float64
            names_d = tuple(names[rows[d]] for d in dependent)
            return ConservationRelations(
                (),
                (),
                (),
                (),
                rank,
                INCOMPLETE,
                time.perf_counter() - start,
                "the pivot block cannot be factorised: %s" % e,
                names_d,
            )
        sb = sp.csr_matrix(s[independent])
        sd = sp.csr_matrix(s[dependent])
        target = sd[:, pivots].toarray().T  # rank x dependent
        c = lu.solve(target)
        # one step of refinement on the pivot columns
        c += lu.solve(target - block @ c)
        relations, dep_names, residuals, sums, unverified = _checked(
            names, rows, independent, dependent, sb, sd, rhs, c
        )
    message = ""
    if unverified:
        message = "%d relations did not pass the check within %g" % (
            len(unverified),
            ZERO_TOLERANCE,
        )
    return ConservationRelations(
        tuple(relations),
        tuple(dep_names),
        tuple(residuals),
        tuple(sums),
        rank,
        INCOMPLETE if unverified else ELIMINATION,
        time.perf_counter() - start,
        message,
        tuple(unverified),
    )


def _equality_rows(system: ConstraintSystem) -> NDArray[np.intp]:
    """The rows whose own float64 bounds are equal and finite."""
    lo, hi = system.file_lower(), system.file_upper()
    return np.flatnonzero((lo == hi) & np.isfinite(lo))


def _elimination(
    system: ConstraintSystem,
) -> tuple[int, NDArray[np.intp], NDArray[np.intp]]:
    """(rank, row order, pivot columns) of the equality rows by the
    package's elimination: the order is over the equality rows (positions in
    ``system.equality_rows()``), its first ``rank`` rows independent; the
    pivot columns are those of the reduced row echelon form's analysis
    (``echelon_rank``)."""

    rows = _equality_rows(system)
    a = sp.csr_matrix(system.file_matrix()[rows])
    rhs = system.file_lower()[rows].reshape(-1, 1)
    # the coefficients and twice the right-hand side, which the elimination
    # carries along without pivoting in them
    matrix = sp.csr_matrix(sp.hstack([a, sp.csr_matrix(np.hstack([rhs, rhs]))]))
    matrix.sort_indices()
    # The elimination writes progress marks to the C-level standard output.
    with c_stdout_redirected():
        reduced, order = native.reduced_row_echelon_form(matrix)
    rank, _, pivots = echelon_rank(sp.csr_matrix(reduced), system.columns)
    return rank, np.asarray(order, dtype=np.intp), np.asarray(pivots, dtype=np.intp)


def _checked(
    names: Sequence[str],
    rows: NDArray[np.intp],
    independent: NDArray[np.intp],
    dependent: NDArray[np.intp],
    sb: sp.csr_matrix,
    sd: sp.csr_matrix,
    rhs: FloatArray,
    c: FloatArray,
) -> tuple[list[dict[str, float]], list[str], list[float], list[float], list[str]]:
    """The relations whose combination passes the check on every column,
    with their residuals and right-hand sides, and the dependent rows whose
    relation does not."""
    relations: list[dict[str, float]] = []
    dep_names: list[str] = []
    residuals: list[float] = []
    sums: list[float] = []
    unverified: list[str] = []
    abs_sb = abs(sb)
    for k, d in enumerate(dependent):
        ck = c[:, k]
        big = float(np.max(np.abs(ck), initial=0.0))
        ck = np.where(np.abs(ck) <= ZERO_TOLERANCE * max(big, 1.0), 0.0, ck)
        row = sd[k].toarray().ravel()
        combo = row - sb.T @ ck
        scale = np.abs(row) + abs_sb.T @ np.abs(ck)
        rel = float(np.max(np.abs(combo) / np.fmax(1.0, scale), initial=0.0))
        name = names[rows[d]]
        if not rel <= ZERO_TOLERANCE:
            unverified.append(name)
            continue
        relation = {name: 1.0}
        for i in np.flatnonzero(ck):
            relation[names[rows[independent[i]]]] = float(-ck[i])
        relations.append(relation)
        dep_names.append(name)
        residuals.append(rel)
        sums.append(float(rhs[d] - rhs[independent] @ ck))
    return relations, dep_names, residuals, sums, unverified
