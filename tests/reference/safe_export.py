"""Literal safe export: ``ineq_red``'s float32 result made float64 bounds that
no point of the model lies beyond (``dornvex_models.analysis.safe_bounds``),
in NumPy, side by side: NumPy's ``nextafter`` in float32 for the margin, its
``fmin``/``fmax`` for the proof and the file's bounds, the decimal arithmetic
of ``shortest_between`` for the shortest decimals."""

import numpy as np

from dornvex_models.analysis.safe_bounds import ULPS, shortest_between

#: the smallest positive float64, one ulp above 0
_TINY = float(np.nextafter(0.0, 1.0))


def outward32(values, ulps, direction):
    """Each value as float32 moved ``ulps`` times by ``nextafter`` toward
    ``direction * inf``, as float64."""
    x = np.array(values, dtype=np.float32)
    toward = np.float32(direction * np.inf)
    with np.errstate(over="ignore"):  # the largest float32 moved up is inf
        for _ in range(ulps):
            x = np.nextafter(x, toward)
    return x.astype(np.float64)


def _fmin(a, b):
    """numpy.fmin, with the tie written out: of two equal values (0.0 and
    -0.0 among them) the second; NumPy's own choice there differs between
    its versions and code paths."""
    return np.where((a < b) | np.isnan(b), a, b)


def _fmax(a, b):
    """numpy.fmax, the tie as in ``_fmin``."""
    return np.where((a > b) | np.isnan(b), a, b)


def export(raw, given32, file, proof_lower, proof_upper, ulps=ULPS):
    """(lower, upper, bound sides that the proof moved beyond the margin)."""
    raw = np.asarray(raw, dtype=np.float32)[:, :2]
    out = []
    moved = 0
    with np.errstate(invalid="ignore"):
        for side, direction, proved in ((0, -1, proof_lower), (1, 1, proof_upper)):
            same = (raw[:, side] == given32[:, side]) | (
                np.isnan(raw[:, side]) & np.isnan(given32[:, side])
            )
            widened = outward32(raw[:, side], ulps, direction)
            zero = (proved == direction * _TINY) & (proved != file[:, side])
            proved_at_zero = np.where(zero, 0.0, proved)
            if direction < 0:
                safe = _fmin(widened, proved)
                moved += int(np.count_nonzero(~same & (safe < widened)))
                safe = _fmax(safe, file[:, side])
                tight = _fmax(proved_at_zero, file[:, side])
            else:
                safe = _fmax(widened, proved)
                moved += int(np.count_nonzero(~same & (safe > widened)))
                safe = _fmin(safe, file[:, side])
                tight = _fmin(proved_at_zero, file[:, side])
            safe = np.where(same, file[:, side], safe)
            picked = np.flatnonzero(~same & np.isfinite(safe) & (safe != tight))
            for j in picked.tolist():
                safe[j] = shortest_between(float(safe[j]), float(tight[j]), direction)
            out.append(safe)
    return out[0], out[1], moved
