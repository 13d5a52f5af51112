"""What the analysis parts share: names by index, count statistics, short reprs."""

from __future__ import annotations

import math
import operator
from collections.abc import Iterable, Sequence
from typing import Any

import numpy as np
from numpy.typing import ArrayLike

Names = tuple[str, ...]

#: the tolerance of the determinable variables, the command's default too
DEFAULT_TOLERANCE = 1e-6


#: the largest finite float32
_FLOAT32_MAX = float(np.finfo(np.float32).max)


def check_tolerance(value: object) -> float:
    """``value`` as the tolerance of the determinable variables: a finite
    number >= 0 that float32 can hold (its comparisons are made in
    float32); ``ValueError`` otherwise, with the reason."""
    try:
        x = float(value)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        raise ValueError("the tolerance must be a number, got %r" % (value,)) from None
    if isinstance(value, bool) or not math.isfinite(x) or x < 0 or x > _FLOAT32_MAX:
        raise ValueError(
            "the tolerance must be a finite number >= 0 that float32 can hold, got %r" % (value,)
        )
    return x


def names(system_names: Sequence[str], indices: Iterable[Any]) -> Names:
    """The names at ``indices``."""
    at = np.asarray(indices, dtype=np.intp).tolist()
    if len(at) < 2:
        return tuple([system_names[i] for i in at])
    picked: Names = operator.itemgetter(*at)(system_names)
    return picked


def stats(counts: ArrayLike) -> dict[str, Any]:
    """min, max, mean (6 decimals) and median of counts (None each when empty)."""
    counts = np.asarray(counts, dtype=np.int64)
    if counts.size == 0:
        return {"min": None, "max": None, "mean": None, "median": None}
    return {
        "min": int(counts.min()),
        "max": int(counts.max()),
        "mean": round(float(counts.mean()), 6),
        "median": float(np.median(counts)),
    }


def short(cls_name: str, **fields: object) -> str:
    return "%s(%s)" % (cls_name, ", ".join("%s=%r" % kv for kv in fields.items()))
