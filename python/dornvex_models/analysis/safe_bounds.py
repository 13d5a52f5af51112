"""Variable bounds that are safe to hand on: ``ineq_red``'s float32 result made sound.

``ineq_red`` works in float32 on the float32 rounding of the model: its
candidates are rounded at every operation, and the coefficients, constraint
bounds and variable bounds it starts from are the file's float64 values
rounded to nearest.  A tightened bound can therefore lie a few float32 ulps
inside the model's true range and cut off points that satisfy the model.
``export_bounds`` turns its result into float64 bounds that do not:

1. a bound that ``ineq_red`` left as it was is exported as the file's own
   float64 value (its float32 rounding may lie inside it);
2. a tightened bound is moved outward by ``ULPS`` float32 ulps (lower bounds
   down, upper bounds up), which covers the rounding of the candidates seen
   on the public models (at most 2.63 ulps) with room to spare;
3. it is moved further out, where needed, to the bound that
   ``sound_propagation`` proves from the file's own float64 data: the same
   propagation in float64 with every rounding error bounded and added
   outward, so that each bound it derives holds for every point of the
   model;
4. it is never exported looser than the file's own bound.

Step 3 makes the export sound whatever the rounding of step 2 missed (long
chains of tightenings, data that float32 rounds a long way, such as values
beyond float32's range); ``ExportedBounds.widened_by_proof`` counts the
bounds it moved.
"""

from dataclasses import dataclass
from typing import TYPE_CHECKING, Optional, Union

import numpy as np
import scipy.sparse as sp

from dornvex_models.native import PASS_LIMIT

if TYPE_CHECKING:
    from dornvex_models.system import ConstraintSystem

#: float32 ulps by which a tightened bound is moved outward
ULPS = 4
#: the unit roundoff of float64
_U = 2.0**-53
#: an adoption needs an improvement of more than this (the float32
#: propagation needs 0.1, so this one goes at least as far in most cases)
_STEP = 0.05


@dataclass(frozen=True, repr=False)
class ExportedBounds:
    """``lower``/``upper``: the exported float64 bounds; ``float32_lower``/
    ``float32_upper``: ``ineq_red``'s raw result; ``file_lower``/
    ``file_upper``: the model's own bounds."""

    lower: np.ndarray
    upper: np.ndarray
    float32_lower: np.ndarray
    float32_upper: np.ndarray
    file_lower: np.ndarray
    file_upper: np.ndarray
    widened_by_proof: int  # bound sides that step 3 moved beyond step 2

    def __repr__(self) -> str:
        return "ExportedBounds(variables=%d, widened_by_proof=%d)" % (
            self.lower.size,
            self.widened_by_proof,
        )


def _outward32(values: np.ndarray, ulps: int, direction: int) -> np.ndarray:
    out = np.asarray(values, dtype=np.float32)
    target = np.float32(direction * np.inf)
    for _ in range(ulps):
        out = np.nextafter(out, target)
    return out.astype(np.float64)


def export_bounds(
    system: "ConstraintSystem",
    tightened32: np.ndarray,
    proof: Optional[tuple[np.ndarray, np.ndarray]] = None,
) -> ExportedBounds:
    """Safe float64 bounds from ``ineq_red``'s (variables x 2) float32
    result on ``system``; ``proof`` is ``sound_propagation(system)`` when
    already computed."""
    raw = np.asarray(tightened32, dtype=np.float32)[:, :2]
    given32 = system.bounds[:, :2]
    file = system.file_bounds()
    if proof is None:
        proof = sound_propagation(system)
    proof_lower, proof_upper = proof
    out = []
    moved = 0
    with np.errstate(invalid="ignore"):
        for side, direction, proved in ((0, -1, proof_lower), (1, 1, proof_upper)):
            same = (raw[:, side] == given32[:, side]) | (
                np.isnan(raw[:, side]) & np.isnan(given32[:, side])
            )
            widened = _outward32(raw[:, side], ULPS, direction)
            if direction < 0:
                safe = np.fmin(widened, proved)
                moved += int(np.count_nonzero(~same & (safe < widened)))
                safe = np.fmax(safe, file[:, side])
            else:
                safe = np.fmax(widened, proved)
                moved += int(np.count_nonzero(~same & (safe > widened)))
                safe = np.fmin(safe, file[:, side])
            out.append(np.where(same, file[:, side], safe))
    return ExportedBounds(
        lower=out[0],
        upper=out[1],
        float32_lower=raw[:, 0].copy(),
        float32_upper=raw[:, 1].copy(),
        file_lower=file[:, 0].copy(),
        file_upper=file[:, 1].copy(),
        widened_by_proof=moved,
    )


def sound_propagation(system: "ConstraintSystem") -> tuple[np.ndarray, np.ndarray]:
    """(lower, upper): float64 bounds that every point of the model
    satisfies, by propagation through the constraints on the file's own
    float64 data.

    It follows ``ineq_red``'s scheme (constraints visited in order, a
    worklist of constraints whose variables changed, at most 100 passes, no
    bound adopted that crosses the opposite one), but derives all bounds of
    one constraint from the bounds at the start of its visit, in float64.
    Each candidate is the exact implied bound moved outward by a bound on
    every rounding error made in computing it: the products and the sum of
    the other terms (at most (n + 1) u times the sum of their magnitudes
    for n terms, u = 2^-53), the subtraction from the constraint bound and
    the division by the coefficient (u times the result each), all doubled,
    plus one float64 ulp.  NaN data gives no bound.
    """
    a = sp.csr_matrix(system.file_matrix(), dtype=np.float64, copy=True)
    a.sum_duplicates()
    a.sort_indices()
    m, _n = a.shape
    lo = np.array(system.file_lower(), dtype=np.float64)
    hi = np.array(system.file_upper(), dtype=np.float64)
    file = system.file_bounds()
    lower = np.where(np.isnan(file[:, 0]), -np.inf, file[:, 0])
    upper = np.where(np.isnan(file[:, 1]), np.inf, file[:, 1])
    lo = np.where(np.isnan(lo), -np.inf, lo)
    hi = np.where(np.isnan(hi), np.inf, hi)
    useful = (np.isfinite(lo) | np.isfinite(hi)) & (np.diff(a.indptr) > 0)
    columns = a.tocsc()
    columns.eliminate_zeros()
    flags = useful.copy()
    indptr, indices, data = a.indptr, a.indices, a.data
    with np.errstate(invalid="ignore", over="ignore", divide="ignore"):
        for _ in range(PASS_LIMIT):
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
