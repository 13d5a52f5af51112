"""Literal sound propagation: the float64 propagation behind the exported
bounds (``dornvex_models.analysis.safe_bounds.sound_propagation``), in NumPy, one
constraint at a time, with every rounding error bounded and added outward.
The sums are ``np.sum``'s (pairwise)."""

from typing import Union

import numpy as np
import scipy.sparse as sp

#: the unit roundoff of float64
_U = 2.0**-53
#: an adoption needs an improvement of more than this
_STEP = 0.05
_PASS_LIMIT = 100


def prepared(system):
    """(matrix, row lower, row upper, lower, upper) as the propagation takes
    them from a system: its float64 data, duplicates summed, indices sorted,
    NaN bounds as missing sides."""
    a = sp.csr_matrix(system.file_matrix(), dtype=np.float64, copy=True)
    a.sum_duplicates()
    a.sort_indices()
    lo = np.array(system.file_lower(), dtype=np.float64)
    hi = np.array(system.file_upper(), dtype=np.float64)
    file = system.file_bounds()
    lower = np.where(np.isnan(file[:, 0]), -np.inf, file[:, 0])
    upper = np.where(np.isnan(file[:, 1]), np.inf, file[:, 1])
    lo = np.where(np.isnan(lo), -np.inf, lo)
    hi = np.where(np.isnan(hi), np.inf, hi)
    return a, lo, hi, lower, upper


def sound_propagation(system):
    """(lower, upper): the bounds that every point of the system satisfies."""
    return propagate(*prepared(system))


def propagate(a, lo, hi, lower, upper):
    """The passes on a float64 csr_matrix as it stands (its rows taken entry
    by entry), from copies of the variable bounds."""
    m, _n = a.shape
    lower = np.array(lower, dtype=np.float64)
    upper = np.array(upper, dtype=np.float64)
    useful = (np.isfinite(lo) | np.isfinite(hi)) & (np.diff(a.indptr) > 0)
    columns = a.tocsc()
    columns.eliminate_zeros()
    flags = useful.copy()
    indptr, indices, data = a.indptr, a.indices, a.data
    with np.errstate(invalid="ignore", over="ignore", divide="ignore"):
        for _ in range(_PASS_LIMIT):
            changed_any = False
            j = 0
            while True:
                pending = np.flatnonzero(flags[j:])
                if pending.size == 0:
                    break
                j += int(pending[0])
                flags[j] = False
                cols = indices[indptr[j] : indptr[j + 1]]
                coef = data[indptr[j] : indptr[j + 1]]
                changed = _visit(cols, coef, lo[j], hi[j], lower, upper)
                if changed.size:
                    changed_any = True
                    for k in changed:
                        rows = columns.indices[columns.indptr[k] : columns.indptr[k + 1]]
                        flags[rows[useful[rows]]] = True
                j += 1
                if j >= m:
                    break
            if not changed_any:
                break
    return lower, upper


def _side_sums(terms: np.ndarray, bad_sign: float) -> tuple[np.ndarray, np.ndarray]:
    """Per entry the sum of the other entries' terms, and a bound on its
    rounding error; a term that is infinite (or NaN) makes the sums of the
    others unbounded (``bad_sign`` * inf)."""
    infinite = ~np.isfinite(terms)
    count = int(np.count_nonzero(infinite))
    finite = np.where(infinite, 0.0, terms)
    total = float(np.sum(finite))
    magnitude = float(np.sum(np.abs(finite)))
    rest = total - finite
    if count:
        rest = np.where(infinite & (count == 1), total, bad_sign * np.inf)
        rest = np.where(~infinite & (count == 0), total - finite, rest)
    error = (terms.size + 1) * _U * magnitude + 4 * _U * np.abs(rest)
    return rest, error


def _visit(
    cols: np.ndarray,
    coef: np.ndarray,
    lo_j: float,
    hi_j: float,
    lower: np.ndarray,
    upper: np.ndarray,
) -> np.ndarray:
    """Tightens the bounds of one constraint's variables; returns the
    variables whose bounds changed."""
    usable = np.isfinite(coef) & (coef != 0.0)
    if not usable.all():
        # a NaN or infinite coefficient gives no bound through this constraint
        if not np.all(usable | (coef == 0.0)):
            return np.empty(0, dtype=np.int64)
        cols, coef = cols[usable], coef[usable]
    if cols.size == 0:
        return np.empty(0, dtype=np.int64)
    L, U = lower[cols], upper[cols]
    positive = coef > 0
    with np.errstate(invalid="ignore"):
        low_terms = np.where(positive, coef * L, coef * U)  # smallest a_q x_q
        high_terms = np.where(positive, coef * U, coef * L)  # largest a_q x_q
    low_terms = np.where(np.isnan(low_terms), -np.inf, low_terms)
    high_terms = np.where(np.isnan(high_terms), np.inf, high_terms)
    low_rest, low_error = _side_sums(low_terms, -1.0)
    high_rest, high_error = _side_sums(high_terms, 1.0)
    # a_k x_k <= hi - low_rest and a_k x_k >= lo - high_rest
    top = hi_j - low_rest
    top_error: Union[np.ndarray, float] = low_error + 4 * _U * (abs(hi_j) + np.abs(low_rest))
    bottom = lo_j - high_rest
    bottom_error: Union[np.ndarray, float] = high_error + 4 * _U * (abs(lo_j) + np.abs(high_rest))
    if _exact_integers(coef, L, U, lo_j, hi_j):
        # integers below 2^50 throughout: products, sums and differences are exact
        top_error = bottom_error = 0.0
    magnitude = np.abs(coef)
    up = np.where(positive, top / coef, bottom / coef)
    up_error = np.where(positive, top_error, bottom_error) / magnitude + 4 * _U * np.abs(up)
    down = np.where(positive, bottom / coef, top / coef)
    down_error = np.where(positive, bottom_error, top_error) / magnitude + 4 * _U * np.abs(down)
    up = np.nextafter(up + 2 * up_error, np.inf)
    down = np.nextafter(down - 2 * down_error, -np.inf)
    up = np.where(np.isfinite(up), up, np.inf)
    down = np.where(np.isfinite(down), down, -np.inf)
    new_upper = (up < U - _STEP) & (up >= L)
    new_lower = (down > L + _STEP) & (down <= U)
    if not (new_upper.any() or new_lower.any()):
        return np.empty(0, dtype=np.int64)
    upper[cols[new_upper]] = up[new_upper]
    lower[cols[new_lower]] = down[new_lower]
    return np.unique(cols[new_upper | new_lower])


def _exact_integers(
    coef: np.ndarray, L: np.ndarray, U: np.ndarray, lo_j: float, hi_j: float
) -> bool:
    values = np.concatenate([coef, L, U, [lo_j, hi_j]])
    finite = values[np.isfinite(values)]
    if not np.array_equal(finite, np.round(finite)):
        return False
    magnitude = float(
        np.sum(
            np.abs(coef)
            * np.fmax(
                np.abs(np.where(np.isfinite(L), L, 0)), np.abs(np.where(np.isfinite(U), U, 0))
            )
        )
    )
    return (
        magnitude + abs(lo_j if np.isfinite(lo_j) else 0) + abs(hi_j if np.isfinite(hi_j) else 0)
        < 2.0**50
    )
