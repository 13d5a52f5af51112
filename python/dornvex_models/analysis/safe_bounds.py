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
4. it is never exported looser than the file's own bound;
5. it is written as the shortest decimal that lies between the bound that
   steps 1 to 4 give and the tightest one the proof allows (the proved
   bound, or the file's own where that is tighter): a bound proved to be 0
   is exported as 0, one that the margin of step 2 leaves room for as,
   say, 83.4578; a bound that needs every digit of the proof keeps them.

A proved bound of the smallest float64 (5e-324) pointing outward is the
proof's 0: the propagation moves every candidate one float64 ulp outward
after it has added its error bounds, and a candidate that was 0 there was
exact (an addition whose result is 0 is exact), so step 5 takes it as 0.

Step 3 makes the export sound whatever the rounding of step 2 missed (long
chains of tightenings, data that float32 rounds a long way, such as values
beyond float32's range); ``ExportedBounds.widened_by_proof`` counts the
bounds it moved.
"""

import math
from dataclasses import dataclass
from decimal import ROUND_CEILING, ROUND_FLOOR, ROUND_HALF_EVEN, Decimal
from typing import TYPE_CHECKING, Any, Optional

import numpy as np
import scipy.sparse as sp

from dornvex_models.native import module as native

if TYPE_CHECKING:
    from dornvex_models.system import ConstraintSystem

#: float32 ulps by which a tightened bound is moved outward
ULPS = 4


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


def shortest_between(loose: float, tight: float, direction: int) -> float:
    """The decimal with the fewest significant digits from ``tight`` to
    ``loose`` (``direction`` -1: a lower bound, ``loose <= tight``; +1: an
    upper bound, ``tight <= loose``), the one nearest ``tight`` among them,
    as a float64 between the two; 0 where the two lie on either side of it."""
    low, high = (loose, tight) if direction < 0 else (tight, loose)
    if not (math.isfinite(low) and math.isfinite(high)) or not low < high:
        return tight if math.isfinite(tight) and low <= high else loose
    if low <= 0.0 <= high:
        return 0.0
    exact = Decimal(tight)
    top = math.floor(math.log10(max(abs(low), abs(high))))
    toward_loose = ROUND_FLOOR if direction < 0 else ROUND_CEILING
    for exponent in range(top, top - 18, -1):
        quantum = Decimal(1).scaleb(exponent)
        # the decimal nearest tight first (21.93 for the float64 just below
        # it), then the one toward the loose end
        for rounding in (ROUND_HALF_EVEN, toward_loose):
            value = float(exact.quantize(quantum, rounding=rounding))
            if low <= value <= high:  # checked in float64, as it is exported
                return value + 0.0
    return tight


def exported(
    native_export: tuple[Any, ...],
    raw: np.ndarray,
    file: np.ndarray,
) -> ExportedBounds:
    """``ExportedBounds`` from the native module's export of both sides
    (``exported_bounds`` or the export of ``tightening_stage``), with the
    shortest decimals that did not fit its integer arithmetic written here
    in decimal arithmetic."""
    lower, upper, moved, pending_lower, tight_lower, pending_upper, tight_upper = native_export
    for out, pending, tight, direction in (
        (lower, pending_lower, tight_lower, -1),
        (upper, pending_upper, tight_upper, 1),
    ):
        for j, t in zip(pending.tolist(), tight.tolist()):
            out[j] = shortest_between(float(out[j]), t, direction)
    return ExportedBounds(
        lower=lower,
        upper=upper,
        float32_lower=raw[:, 0].copy(),
        float32_upper=raw[:, 1].copy(),
        file_lower=file[:, 0].copy(),
        file_upper=file[:, 1].copy(),
        widened_by_proof=int(moved),
    )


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
    return exported(
        native.exported_bounds(raw, given32, file, proof_lower, proof_upper, ULPS), raw, file
    )


def proof_matrix(system: "ConstraintSystem") -> sp.csr_matrix:
    """The system's float64 matrix as the propagation takes it: canonical
    (duplicates summed, indices sorted), a copy where the system's own is
    not."""
    a = system.file_matrix()
    if not (isinstance(a, sp.csr_matrix) and a.dtype == np.float64 and a.has_canonical_format):
        # a copy: the system's own matrix stays as it is
        a = sp.csr_matrix(a, dtype=np.float64, copy=True)
        a.sum_duplicates()
        a.sort_indices()
    return a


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
    plus one float64 ulp; a candidate is adopted when it improves the bound
    by more than 0.05.  On integer data below 2^50 only the division's
    error is added.  NaN data gives no bound.  The propagation runs in the
    native module (``src/bounds/sound_propagation.hpp``).
    """

    a = proof_matrix(system)
    lo = np.asarray(system.file_lower(), dtype=np.float64)
    hi = np.asarray(system.file_upper(), dtype=np.float64)
    file = system.file_bounds()
    lower = np.where(np.isnan(file[:, 0]), -np.inf, file[:, 0])
    upper = np.where(np.isnan(file[:, 1]), np.inf, file[:, 1])
    lo = np.where(np.isnan(lo), -np.inf, lo)
    hi = np.where(np.isnan(hi), np.inf, hi)
    proved_lower, proved_upper = native.sound_propagation(a, lo, hi, lower, upper)
    return proved_lower, proved_upper
