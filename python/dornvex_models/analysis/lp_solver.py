"""One HiGHS instance holding a model's LP, solving one objective at a time from the last basis.

``model_arrays(system)`` gives the LP data of a system (the file's float64
values, column-wise) as plain picklable arrays for worker processes;
``Solver(arrays)`` passes them to HiGHS once, and each ``run`` after an
``objective`` change goes on from the previous optimal basis.
"""

from __future__ import annotations

import os
import threading
import time
from types import ModuleType
from typing import Any, TypedDict

import numpy as np
from numpy.typing import NDArray

from dornvex_models.errors import optional
from dornvex_models.system import ConstraintSystem


class ModelArrays(TypedDict):
    """The LP data of one model (``_model_arrays``), picklable for the
    worker processes."""

    shape: tuple[int, int]
    start: np.ndarray
    index: np.ndarray
    value: np.ndarray
    col_lower: np.ndarray
    col_upper: np.ndarray
    row_lower: np.ndarray
    row_upper: np.ndarray


#: what ``_ranges`` returns: (minimum, maximum, lps, skipped, status)


def require_highspy() -> ModuleType:
    return optional("highspy", "highspy", "--fva")


_scheduler_lock = threading.Lock()
_scheduler_pid: list[int] = [0]  # the process whose HiGHS scheduler has been started


def start_scheduler(highspy: ModuleType) -> None:
    """Starts HiGHS' global task scheduler in this process, once, by one
    empty LP with one thread (as every HiGHS instance of the package).  HiGHS
    starts it on a process's first run, and two first runs at once (the
    answers' instances in threads) can race; an instance asking for one
    thread where the scheduler was started with more fails ("Not Set")."""
    pid = os.getpid()
    if _scheduler_pid[0] == pid:
        return
    with _scheduler_lock:
        if _scheduler_pid[0] == pid:
            return
        h = highspy.Highs()
        h.setOptionValue("output_flag", False)
        h.setOptionValue("threads", 1)
        h.run()
        _scheduler_pid[0] = pid


#: a warm-started LP's iteration limit per column and row of the model
ITERATIONS_PER_SIZE = 10


def warm_primal(h: Any, size: int) -> None:
    """Options of a HiGHS instance whose next LPs change only the objective:
    the last optimal basis stays primal feasible, and the primal simplex
    goes on from it.  Without its bound perturbation it needs about a
    quarter fewer iterations on the public models, and the cones of the
    answers (cut by a box of 1e6) no longer end Unknown after the
    perturbation's clean-up (iJO1366's flux cycles: 12 such LPs of 217
    became 3 of 208); an LP that stalls instead meets the iteration limit
    (``ITERATIONS_PER_SIZE`` times ``size``, the model's columns and rows)
    and the caller solves it again from scratch."""
    h.setOptionValue("simplex_strategy", 4)
    h.setOptionValue("primal_simplex_bound_perturbation_multiplier", 0.0)
    h.setOptionValue("simplex_iteration_limit", ITERATIONS_PER_SIZE * size)


def from_scratch_options(h: Any, strategy: int) -> None:
    """The options ``warm_primal`` changed, back to HiGHS' defaults, with
    the simplex ``strategy`` of an LP solved from scratch."""
    h.setOptionValue("simplex_strategy", strategy)
    h.setOptionValue("primal_simplex_bound_perturbation_multiplier", 1.0)
    h.setOptionValue("simplex_iteration_limit", 2147483647)


def model_arrays(system: ConstraintSystem) -> ModelArrays:
    """The LP data (float64, column-wise) as plain picklable arrays."""
    a = system.file_matrix().tocsc()
    a.sort_indices()
    bounds = system.file_bounds()
    lower = np.where(np.isnan(bounds[:, 0]), -np.inf, bounds[:, 0])
    upper = np.where(np.isnan(bounds[:, 1]), np.inf, bounds[:, 1])
    row_lower = np.where(np.isnan(system.file_lower()), -np.inf, system.file_lower())
    row_upper = np.where(np.isnan(system.file_upper()), np.inf, system.file_upper())
    return {
        "shape": a.shape,
        "start": a.indptr.astype(np.int32),
        "index": a.indices.astype(np.int32),
        "value": a.data.astype(np.float64),
        "col_lower": lower,
        "col_upper": upper,
        "row_lower": row_lower,
        "row_upper": row_upper,
    }


#: what ``status_word`` calls the model statuses the LPs act on
STATUS_WORDS = ("optimal", "infeasible", "unbounded", "time limit")


def status_word(h: Any, highspy: ModuleType) -> str:
    """The model status of the HiGHS instance ``h`` after a run: one of
    ``STATUS_WORDS`` (unbounded or infeasible counts as unbounded), or
    HiGHS' own name for any other status."""
    status = h.getModelStatus()
    S = highspy.HighsModelStatus
    if status == S.kOptimal:
        return "optimal"
    if status == S.kInfeasible:
        return "infeasible"
    if status in (S.kUnbounded, S.kUnboundedOrInfeasible):
        return "unbounded"
    if status == S.kTimeLimit:
        return "time limit"
    return str(h.modelStatusToString(status))


class Solver:
    """One HiGHS instance holding the model, solving one side at a time."""

    def __init__(self, arrays: ModelArrays) -> None:
        highspy = self.highspy = require_highspy()
        start_scheduler(highspy)
        h = self.h = highspy.Highs()
        h.setOptionValue("output_flag", False)
        h.setOptionValue("threads", 1)  # as every instance: one scheduler
        m, n = arrays["shape"]
        lp = highspy.HighsLp()
        lp.num_col_, lp.num_row_ = int(n), int(m)
        inf = highspy.kHighsInf
        lp.col_cost_ = np.zeros(n)
        lp.col_lower_ = np.clip(arrays["col_lower"], -inf, inf)
        lp.col_upper_ = np.clip(arrays["col_upper"], -inf, inf)
        lp.row_lower_ = np.clip(arrays["row_lower"], -inf, inf)
        lp.row_upper_ = np.clip(arrays["row_upper"], -inf, inf)
        lp.a_matrix_.format_ = highspy.MatrixFormat.kColwise
        lp.a_matrix_.start_ = arrays["start"]
        lp.a_matrix_.index_ = arrays["index"]
        lp.a_matrix_.value_ = arrays["value"]
        lp.a_matrix_.num_col_, lp.a_matrix_.num_row_ = int(n), int(m)
        h.passModel(lp)
        self.n = int(n)
        self.col_lower = arrays["col_lower"]
        self.col_upper = arrays["col_upper"]
        self.arrays = arrays
        self.current: int | None = None

    def fresh(self, tolerance: float = 1e-10) -> Solver:
        """A new instance of the same model, without the basis of this one,
        with HiGHS' primal and dual feasibility tolerances at ``tolerance``:
        how an LP that did not end optimal is solved again."""
        return Solver.tight(self.arrays, tolerance)

    @staticmethod
    def tight(arrays: ModelArrays, tolerance: float = 1e-10) -> Solver:
        """An instance of the model with HiGHS' primal and dual feasibility
        tolerances at ``tolerance``."""
        solver = Solver(arrays)
        solver.h.setOptionValue("primal_feasibility_tolerance", tolerance)
        solver.h.setOptionValue("dual_feasibility_tolerance", tolerance)
        return solver

    def run(self, deadline: float | None) -> str:
        if deadline is not None:
            left = deadline - time.time()
            if left <= 0:
                return "time limit"
            # HiGHS measures its time limit on its own clock, which runs on
            # across the runs of one instance.
            self.h.setOptionValue("time_limit", float(self.h.getRunTime() + left))
        self.h.run()
        word = status_word(self.h, self.highspy)
        return word if word in STATUS_WORDS else "error: %s" % word

    def objective(self, k: int | None, cost: float) -> None:
        if self.current is not None:
            self.h.changeColCost(self.current, 0.0)
        self.current = k
        if k is not None:
            self.h.changeColCost(k, cost)

    def values(self) -> NDArray[np.float64]:
        return np.asarray(self.h.getSolution().col_value, dtype=np.float64)

    def basis(self) -> tuple[NDArray[np.int8], NDArray[np.int8]]:
        """The current basis as HiGHS' status codes (columns, rows), picklable."""
        basis = self.h.getBasis()
        return (
            np.array([int(v) for v in basis.col_status], dtype=np.int8),
            np.array([int(v) for v in basis.row_status], dtype=np.int8),
        )

    def set_basis(self, col_status: np.ndarray, row_status: np.ndarray) -> None:
        """Starts the next run from the basis of ``basis()``."""
        status = self.highspy.HighsBasisStatus
        basis = self.highspy.HighsBasis()
        basis.col_status = [status(int(v)) for v in col_status]
        basis.row_status = [status(int(v)) for v in row_status]
        basis.valid = True
        self.h.setBasis(basis)
