"""The LP data of a model or a cone, and one HiGHS instance that answers one side at a time."""

from __future__ import annotations

import time
from dataclasses import dataclass
from typing import Any

import numpy as np
import scipy.sparse as sp
from numpy.typing import NDArray

from dornvex_models.analysis.answers.results import (
    CONE_BOX,
    LP_TOLERANCE,
    RETRY_TOLERANCE,
    BoolArray,
    FloatArray,
    require_highspy,
)
from dornvex_models.analysis.lp_solver import (
    from_scratch_options,
    start_scheduler,
    status_word,
    warm_primal,
)
from dornvex_models.system import ConstraintSystem

# --- the LP data and one HiGHS instance ------------------------------------------------


@dataclass
class LpData:
    """``row_lower <= a @ x <= row_upper``, ``col_lower <= x <= col_upper``
    in float64, ``a`` column-wise with sorted indices."""

    a: sp.csc_matrix
    col_lower: FloatArray
    col_upper: FloatArray
    row_lower: FloatArray
    row_upper: FloatArray

    @property
    def n(self) -> int:
        return int(self.a.shape[1])

    def violation(self, x: FloatArray) -> float:
        """The largest violation of a bound or a row by ``x``, relative to
        max(1, |bound|) for a bound and to max(1, |bound|, sum_j |a_ij x_j|)
        for a row."""
        if not np.all(np.isfinite(x)):
            return np.inf
        worst = 0.0
        for value, lo, hi, size in (
            (x, self.col_lower, self.col_upper, np.ones(x.size)),
            (self.a @ x, self.row_lower, self.row_upper, abs(self.a) @ np.abs(x)),
        ):
            for gap, bound in ((lo - value, lo), (value - hi, hi)):
                finite = np.isfinite(bound)
                scale = np.fmax(np.fmax(1.0, size), np.abs(np.where(finite, bound, 0.0)))
                worst = max(worst, float(np.max(np.where(finite, gap, 0.0) / scale, initial=0.0)))
        return worst


def _clean(values: FloatArray, missing: float) -> FloatArray:
    return np.where(np.isnan(values), missing, values).astype(np.float64)


def model_data(system: ConstraintSystem) -> LpData:
    a = sp.csc_matrix(system.file_matrix(), dtype=np.float64, copy=True)
    a.sort_indices()
    bounds = system.file_bounds()
    return LpData(
        a,
        _clean(bounds[:, 0], -np.inf),
        _clean(bounds[:, 1], np.inf),
        _clean(system.file_lower(), -np.inf),
        _clean(system.file_upper(), np.inf),
    )


def cone_box(n: int) -> FloatArray:
    """The upper sides of a cone's box: ``CONE_BOX`` times a fixed
    low-discrepancy sequence in (1, 2) (the fractional parts of multiples
    of the golden ratio)."""
    golden = (np.sqrt(5.0) - 1.0) / 2.0
    return CONE_BOX * (1.01 + np.mod((np.arange(n) + 1.0) * golden, 1.0) * 0.98)


def cut_cone(a: sp.csc_matrix, down: BoolArray, up: BoolArray) -> LpData:
    """The cone ``{d: a d = 0, d_j <= 0 unless up[j], d_j >= 0 unless
    down[j]}`` cut by the box (rows: ``a d = 0``)."""
    n = int(a.shape[1])
    m = int(a.shape[0])
    return LpData(
        a,
        np.where(down, -CONE_BOX, 0.0),
        np.where(up, cone_box(n), 0.0),
        np.zeros(m),
        np.zeros(m),
    )


class LpError(Exception):
    """An LP that failed twice, or the time limit; ``statuses`` are the
    statuses of the two runs ("time limit" alone for the time limit)."""

    def __init__(self, *statuses: str) -> None:
        self.statuses = statuses
        if statuses == ("time limit",):
            text = "time limit reached"
        else:
            text = "an LP ended %s, and %s when solved again from scratch" % statuses
        super().__init__(text)


class Lp:
    """One HiGHS instance holding an ``LpData`` (with optional auxiliary
    columns and rows), its costs and bounds mirrored so that a failed LP
    can be solved again on a new instance."""

    def __init__(self, data: LpData, solver: str = "simplex") -> None:
        self.highspy = require_highspy()
        self.a = data.a
        self.cost = np.zeros(data.n)
        self.col_lower = data.col_lower.copy()
        self.col_upper = data.col_upper.copy()
        self.row_lower = data.row_lower.copy()
        self.row_upper = data.row_upper.copy()
        self.solver = solver
        self.strategy = 0  # HiGHS chooses
        self.lps = 0
        self.retries = 0
        self.h = self._instance(LP_TOLERANCE, presolve=True)

    def _instance(self, tolerance: float, presolve: bool) -> Any:
        highspy = self.highspy
        start_scheduler(highspy)
        h = highspy.Highs()
        for name, value in (
            ("output_flag", False),
            ("threads", 1),
            ("random_seed", 0),
            ("primal_feasibility_tolerance", tolerance),
            ("dual_feasibility_tolerance", tolerance),
            ("presolve", "on" if presolve else "off"),
            ("solver", self.solver),
        ):
            h.setOptionValue(name, value)
        if self.solver == "ipm":
            h.setOptionValue("run_crossover", "off")
        m, n = self.a.shape
        inf = highspy.kHighsInf
        lp = highspy.HighsLp()
        lp.num_col_, lp.num_row_ = int(n), int(m)
        lp.col_cost_ = self.cost.copy()
        lp.col_lower_ = np.clip(self.col_lower, -inf, inf)
        lp.col_upper_ = np.clip(self.col_upper, -inf, inf)
        lp.row_lower_ = np.clip(self.row_lower, -inf, inf)
        lp.row_upper_ = np.clip(self.row_upper, -inf, inf)
        lp.a_matrix_.format_ = highspy.MatrixFormat.kColwise
        lp.a_matrix_.start_ = self.a.indptr.astype(np.int32)
        lp.a_matrix_.index_ = self.a.indices.astype(np.int32)
        lp.a_matrix_.value_ = self.a.data.astype(np.float64)
        lp.a_matrix_.num_col_, lp.a_matrix_.num_row_ = int(n), int(m)
        h.passModel(lp)
        return h

    # --- changes: costs and bounds only ---

    def set_costs(self, cols: NDArray[np.intp], values: FloatArray) -> None:
        if len(cols):
            self.cost[cols] = values
            self.h.changeColsCost(len(cols), cols.astype(np.int32), values.astype(np.float64))

    def set_col_bounds(self, cols: NDArray[np.intp], lo: FloatArray, hi: FloatArray) -> None:
        if len(cols):
            self.col_lower[cols], self.col_upper[cols] = lo, hi
            inf = self.highspy.kHighsInf
            self.h.changeColsBounds(
                len(cols), cols.astype(np.int32), np.clip(lo, -inf, inf), np.clip(hi, -inf, inf)
            )

    def set_row_bounds(self, rows: NDArray[np.intp], lo: FloatArray, hi: FloatArray) -> None:
        if len(rows):
            self.row_lower[rows], self.row_upper[rows] = lo, hi
            inf = self.highspy.kHighsInf
            self.h.changeRowsBounds(
                len(rows), rows.astype(np.int32), np.clip(lo, -inf, inf), np.clip(hi, -inf, inf)
            )

    # --- solving ---

    def _run(self, deadline: float | None) -> str:
        """One HiGHS run: "optimal", "unbounded", "infeasible", "time limit"
        or HiGHS's own word for another status."""
        h = self.h
        if deadline is not None:
            left = deadline - time.monotonic()
            if left <= 0:
                return "time limit"
            # HiGHS's clock runs on across the runs of one instance.
            h.setOptionValue("time_limit", float(h.getRunTime() + left))
        if self.strategy == 4:  # the primal simplex from the last basis
            warm_primal(h, sum(self.a.shape))
        elif self.strategy:
            from_scratch_options(h, self.strategy)
        h.run()
        self.lps += 1
        return status_word(h, self.highspy)

    def solve(self, deadline: float | None, accept: tuple[str, ...] = ("optimal",)) -> str:
        """Solves the LP; a status outside ``accept`` is solved again on a
        new instance (no presolve, tighter tolerances), which then serves
        the later LPs.  Returns the accepted status, or raises ``LpError``."""
        first = self._run(deadline)
        if first in accept:
            return first
        if first == "time limit":
            raise LpError(first)
        self.retries += 1
        self.h = self._instance(RETRY_TOLERANCE, presolve=False)
        second = self._from_scratch(deadline, accept)
        for name in ("primal_feasibility_tolerance", "dual_feasibility_tolerance"):
            self.h.setOptionValue(name, LP_TOLERANCE)
        if second in accept:
            return second
        if second == "time limit":
            raise LpError(second)
        raise LpError(first, second)

    def _from_scratch(self, deadline: float | None, accept: tuple[str, ...]) -> str:
        """The LP on the new instance: by the dual simplex, and where that
        does not end in ``accept``, by the interior-point solver with
        crossover (a basis for the later LPs).  The primal simplex, which
        serves the warm-started cost changes, and the dual one each end
        Unknown on LPs of published models that another solver settles."""
        warm, self.strategy = self.strategy, 1
        try:
            status = self._run(deadline)
            if status in accept or status == "time limit" or self.solver != "simplex":
                return status
            self.h.setOptionValue("solver", "ipm")
            self.h.setOptionValue("run_crossover", "on")
            return self._run(deadline)
        finally:
            self.strategy = warm
            self.h.setOptionValue("solver", self.solver)

    def values(self) -> FloatArray:
        return np.asarray(self.h.getSolution().col_value, dtype=np.float64)

    def objective(self) -> float:
        return float(self.h.getInfo().objective_function_value)
