"""The sides of the exact ranges that need no LP, and how LP values settle onto the bounds."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from dornvex_models.analysis.answers.results import ZERO_TOLERANCE
from dornvex_models.analysis.lp_solver import ModelArrays, Solver
from dornvex_models.cstdout import c_stdout_redirected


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
    """LP values within the zero tolerance of the variable's own bound
    become that bound: a side beyond its bound by no more than the
    tolerance, a minimum above its lower bound or a maximum below its upper
    bound by no more than the tolerance (the bound is then attained within
    the LPs' tolerances).  A maximum below its minimum by no more than the
    tolerance becomes the minimum.  LP solutions stop anywhere within their
    tolerances, and a range must never read wider than the bounds, crossed,
    or a hair inside a bound it reaches.  Values are only ever moved
    outward or onto a bound, so that no LP value beyond an exported bound is
    hidden."""
    lower, upper = arrays["col_lower"], arrays["col_upper"]
    with np.errstate(invalid="ignore"):
        for values in (minimum, maximum):
            for bound, beyond in ((lower, values < lower), (upper, values > upper)):
                near = beyond & _near(values, bound)
                values[near] = bound[near]
        for values, bound in ((minimum, lower), (maximum, upper)):
            near = np.isfinite(bound) & _near(values, bound)
            values[near] = bound[near]
        crossed = (maximum < minimum) & (
            minimum - maximum <= ZERO_TOLERANCE * np.fmax(1.0, np.abs(minimum))
        )
        maximum[crossed] = minimum[crossed]


def crossed(minimum: np.ndarray, maximum: np.ndarray) -> np.ndarray:
    """The variables whose maximum lies below their minimum by more than the
    zero tolerance (to be solved again)."""
    with np.errstate(invalid="ignore"):
        return np.flatnonzero(minimum - maximum > ZERO_TOLERANCE * np.fmax(1.0, np.abs(minimum)))


def _near(values: np.ndarray, bound: np.ndarray) -> np.ndarray:
    return np.abs(values - bound) <= ZERO_TOLERANCE * np.fmax(1.0, np.abs(bound))


def resolve_crossed(
    arrays: ModelArrays, minimum: np.ndarray, maximum: np.ndarray, deadline: float | None
) -> int:
    """Solves both sides again, from scratch and with feasibility
    tolerances of 1e-10, of every variable whose maximum came out below its
    minimum by more than the zero tolerance (two warm-started LPs that
    stopped at different points within HiGHS' tolerances); returns the LPs
    solved.  A side whose LP fails keeps its value."""
    lps = 0
    with c_stdout_redirected():
        for k in crossed(minimum, maximum):
            for cost, out in ((1.0, minimum), (-1.0, maximum)):
                solver = Solver.tight(arrays)
                solver.objective(int(k), cost)
                lps += 1
                if solver.run(deadline) == "optimal":
                    out[k] = solver.values()[k]
    return lps
