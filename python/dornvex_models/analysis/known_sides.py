"""The sides of the exact ranges that need no LP, and how LP values settle onto the bounds."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import scipy.sparse as sp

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


#: two coupled variables whose ratios along two paths differ by more than
#: this (relative) are not coupled: such a cycle forces them to zero, which
#: their own LPs then show
RATIO_AGREEMENT = 1e-12


@dataclass(frozen=True)
class Coupling:
    """Variables that are a fixed multiple of another at every point of the
    model: ``x_j = factor[j] * x_rep[j]``.  Their ranges are their
    representative's times the factor (the sides swapped for a negative
    one), so only the representatives need LPs."""

    rep: np.ndarray  # intp, rep[j] == j for a representative
    factor: np.ndarray  # float64, 1 for a representative

    @property
    def representatives(self) -> np.ndarray:
        return np.flatnonzero(self.rep == np.arange(self.rep.size))

    def onto_representatives(
        self, low: np.ndarray, high: np.ndarray
    ) -> tuple[np.ndarray, np.ndarray]:
        """Known sides (NaN where unknown) with every member's known side
        also carried to its representative (the first member in the order
        of the variables where several know it)."""
        low, high = low.copy(), high.copy()
        members = np.flatnonzero(self.rep != np.arange(self.rep.size))
        for j in members:
            r, f = int(self.rep[j]), float(self.factor[j])
            own_low, own_high = (low[j], high[j]) if f > 0 else (high[j], low[j])
            if np.isnan(low[r]) and not np.isnan(own_low):
                low[r] = own_low / f
            if np.isnan(high[r]) and not np.isnan(own_high):
                high[r] = own_high / f
        return low, high

    def spread(self, minimum: np.ndarray, maximum: np.ndarray) -> None:
        """Every member's range from its representative's."""
        members = np.flatnonzero(self.rep != np.arange(self.rep.size))
        r, f = self.rep[members], self.factor[members]
        low, high = minimum[r], maximum[r]
        with np.errstate(invalid="ignore"):
            minimum[members] = np.where(f > 0, f * low, f * high)
            maximum[members] = np.where(f > 0, f * high, f * low)


def coupling(arrays: ModelArrays, settled: Settled | None) -> Coupling:
    """The variables coupled by an equality row ``a x_i + b x_j = 0`` whose
    other variables are fixed at 0 (by their bounds or by the settled
    answers): ``x_i = -(b / a) x_j`` at every point.  Chains of such rows
    share one representative (the first variable of the chain); a chain
    whose ratios disagree around a cycle is left uncoupled."""
    m, n = arrays["shape"]
    lower, upper = arrays["col_lower"], arrays["col_upper"]
    fixed = lower == upper
    values = np.where(fixed, lower, 0.0)
    if settled is not None:
        fixed = fixed | settled.fixed
        values = np.where(settled.fixed, settled.values, values)
    rep, factor = np.arange(n), np.ones(n)
    a = sp.csc_matrix((arrays["value"], arrays["index"], arrays["start"]), shape=(m, n)).tocsr()
    a.sort_indices()
    rows = np.flatnonzero((arrays["row_lower"] == 0.0) & (arrays["row_upper"] == 0.0))
    neighbours: dict[int, list[tuple[int, float]]] = {}
    for i in rows:
        cols = a.indices[a.indptr[i] : a.indptr[i + 1]]
        coefficients = a.data[a.indptr[i] : a.indptr[i + 1]]
        free = ~fixed[cols]
        if np.count_nonzero(free) != 2 or np.any(values[cols[~free]] != 0.0):
            continue
        (p, q), (cp, cq) = (int(c) for c in cols[free]), (float(c) for c in coefficients[free])
        if cp == 0.0 or cq == 0.0:
            continue
        neighbours.setdefault(p, []).append((q, -cp / cq))  # x_q = (-cp / cq) x_p
        neighbours.setdefault(q, []).append((p, -cq / cp))
    seen = np.zeros(n, bool)
    for root in sorted(neighbours):
        if seen[root]:
            continue
        factors = {root: 1.0}
        stack, agree = [root], True
        seen[root] = True
        while stack:
            u = stack.pop()
            for v, ratio in neighbours[u]:
                f = factors[u] * ratio
                if v in factors:
                    agree &= abs(factors[v] - f) <= RATIO_AGREEMENT * max(abs(f), abs(factors[v]))
                    continue
                factors[v] = f
                seen[v] = True
                stack.append(v)
        if agree and all(np.isfinite(f) and f != 0.0 for f in factors.values()):
            for v, f in factors.items():
                rep[v], factor[v] = root, f
    return Coupling(rep, factor)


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
