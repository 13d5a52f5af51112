"""The sides of the exact ranges that need no LP, and how LP values settle onto the bounds."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from dornvex_models.analysis.answers.results import ZERO_TOLERANCE
from dornvex_models.analysis.lp_solver import ModelArrays, Solver


@dataclass(frozen=True)
class Settled:
    """Sides decided before the ranges: ``fixed`` variables (a mask) with
    their ``values``, and the variables unbounded ``above`` and ``below``
    (masks); each side needs no LP."""

    fixed: np.ndarray
    values: np.ndarray
    above: np.ndarray
    below: np.ndarray


def known_sides(
    x: np.ndarray, solver: Solver, settled: Settled | None
) -> tuple[np.ndarray, np.ndarray]:
    """(minimum, maximum) of each variable where already known, else NaN:
    a first solution at a bound is that side, and the settled answers."""
    low = np.where(x == solver.col_lower, solver.col_lower, np.nan)
    high = np.where(x == solver.col_upper, solver.col_upper, np.nan)
    if settled is not None:
        low = np.where(settled.fixed, settled.values, low)
        high = np.where(settled.fixed, settled.values, high)
        low = np.where(settled.below, -np.inf, low)
        high = np.where(settled.above, np.inf, high)
    return low, high


def settle(minimum: np.ndarray, maximum: np.ndarray, arrays: ModelArrays) -> None:
    """A side beyond the variable's own bound by no more than the zero
    tolerance becomes that bound, and a maximum below its minimum by no more
    than the tolerance becomes the minimum: LP solutions stop anywhere
    within their tolerances, and a range must never read wider than the
    bounds or crossed.  Values are only ever moved outward or onto a bound,
    so that no LP value beyond an exported bound is hidden."""
    lower, upper = arrays["col_lower"], arrays["col_upper"]
    with np.errstate(invalid="ignore"):
        for values in (minimum, maximum):
            for bound, beyond in ((lower, values < lower), (upper, values > upper)):
                near = beyond & (
                    np.abs(values - bound) <= ZERO_TOLERANCE * np.fmax(1.0, np.abs(bound))
                )
                values[near] = bound[near]
        crossed = (maximum < minimum) & (
            minimum - maximum <= ZERO_TOLERANCE * np.fmax(1.0, np.abs(minimum))
        )
        maximum[crossed] = minimum[crossed]
