"""Ranges by LP: the same bit for bit on any number of processes, and the
ranges of coupled variables taken from their representative's."""

import sys

import numpy as np
import pytest
import scipy.sparse as sp

import dornvex_models as dm
from dornvex_models.analysis.fva import variability
from dornvex_models.analysis.known_sides import coupling
from dornvex_models.analysis.lp_solver import model_arrays

highspy = pytest.importorskip("highspy", reason="the ranges by LP need highspy")


def _reference(system):
    """Every side by its own LP from scratch, in plain highspy."""
    a = sp.csc_matrix(system.file_matrix(), dtype=np.float64)
    bounds = system.file_bounds()
    m, n = a.shape
    out = np.empty((2, n))
    for j in range(n):
        for side, sense in ((0, 1.0), (1, -1.0)):
            h = highspy.Highs()
            h.setOptionValue("output_flag", False)
            lp = highspy.HighsLp()
            lp.num_col_, lp.num_row_ = n, m
            cost = np.zeros(n)
            cost[j] = sense
            lp.col_cost_ = cost
            lp.col_lower_, lp.col_upper_ = bounds[:, 0].copy(), bounds[:, 1].copy()
            lp.row_lower_ = np.asarray(system.file_lower(), dtype=np.float64)
            lp.row_upper_ = np.asarray(system.file_upper(), dtype=np.float64)
            lp.a_matrix_.format_ = highspy.MatrixFormat.kColwise
            lp.a_matrix_.start_ = a.indptr
            lp.a_matrix_.index_ = a.indices
            lp.a_matrix_.value_ = a.data
            h.passModel(lp)
            h.run()
            assert h.getModelStatus() == highspy.HighsModelStatus.kOptimal
            out[side, j] = h.getSolution().col_value[j]
    return out


def _network(n=150, m=60, seed=11):
    """A flux network ``S v = 0``: every metabolite made by one reaction and
    used by another, half of them also by a third (so that many reactions
    are chained two by two), exchanges of a few, reversible and
    irreversible reactions with varied bounds."""
    rng = np.random.default_rng(seed)
    rows, cols, vals = [], [], []
    for i in range(m):
        picked = rng.choice(n, size=2 if i % 2 else 3, replace=False)
        for k, j in enumerate(picked):
            rows.append(i)
            cols.append(int(j))
            vals.append(float(rng.integers(1, 4)) * (1.0 if k == 0 else -1.0))
    a = sp.csr_matrix((vals, (rows, cols)), shape=(m, n))
    lower = np.where(rng.random(n) < 0.5, 0.0, -rng.integers(1, 20, n).astype(float))
    upper = rng.integers(1, 20, n).astype(float)
    return dm.ConstraintSystem(
        matrix=a, lower=np.zeros(m), upper=np.zeros(m), bounds=np.column_stack([lower, upper])
    )


def test_ranges_are_the_same_bit_for_bit_on_one_and_two_processes():
    system = _network()
    coupled = coupling(model_arrays(system), None)
    assert coupled.representatives.size < system.columns  # some are coupled
    one = variability(system, jobs=1)
    two = variability(system, jobs=2)
    assert one.status == two.status == "optimal"
    assert two.jobs == 2
    np.testing.assert_array_equal(one.minimum, two.minimum)
    np.testing.assert_array_equal(one.maximum, two.maximum)
    again = variability(system, jobs=1)
    np.testing.assert_array_equal(one.minimum, again.minimum)
    np.testing.assert_array_equal(one.maximum, again.maximum)
    reference = _reference(system)
    for mine, theirs in ((one.minimum, reference[0]), (one.maximum, reference[1])):
        assert np.all(np.abs(mine - theirs) <= 1e-7 * np.fmax(1.0, np.abs(theirs)))


# x0 + x3 <= 4 and x3 in [-1, 3] keep x0's range inside its bounds
_TIE = ([1, 0, 0, 1], -np.inf, 4.0)


@pytest.mark.parametrize(
    ("rows", "bounds", "rep", "factor"),
    [
        # a chain: x1 = x0 / 2, x2 = x1
        (
            [([1, -2, 0, 0], 0, 0), ([0, 1, -1, 0], 0, 0)],
            [[-8, 8], [-3, 3], [-2, 5], [-1, 3]],
            [0, 0, 0, 3],
            [1, 0.5, 0.5, 1],
        ),
        # a negative ratio: the sides swap
        ([([1, 1, 0, 0], 0, 0)], [[-8, 8], [-2, 6], [0, 0], [-1, 3]], [0, 0, 2, 3], [1, -1, 1, 1]),
        # a third variable fixed at 0 by its bounds does not count
        ([([1, -1, 1, 0], 0, 0)], [[-8, 8], [-5, 6], [0, 0], [-1, 3]], [0, 0, 2, 3], [1, 1, 1, 1]),
        # fixed elsewhere than 0: an offset, not a multiple
        ([([1, -1, 1, 0], 0, 0)], [[-8, 8], [-5, 6], [1, 1], [-1, 3]], [0, 1, 2, 3], [1, 1, 1, 1]),
        # a right-hand side other than 0
        ([([1, -1, 0, 0], 1, 1)], [[-8, 8], [-5, 6], [-1, 1], [-1, 3]], [0, 1, 2, 3], [1, 1, 1, 1]),
        # two rows whose ratios disagree (x0 = x1 = 0): left to their own LPs
        (
            [([1, -1, 0, 0], 0, 0), ([1, 1, 0, 0], 0, 0)],
            [[-8, 8], [-5, 6], [-1, 1], [-1, 3]],
            [0, 1, 2, 3],
            [1, 1, 1, 1],
        ),
    ],
    ids=["chain", "negative", "fixed-at-zero", "fixed-elsewhere", "right-hand-side", "cycle"],
)
def test_coupled_variables_take_their_range_from_the_representative(rows, bounds, rep, factor):
    rows = [*rows, _TIE]
    system = dm.ConstraintSystem(
        matrix=sp.csr_matrix(np.array([r[0] for r in rows], dtype=np.float64)),
        lower=np.array([r[1] for r in rows], dtype=np.float64),
        upper=np.array([r[2] for r in rows], dtype=np.float64),
        bounds=np.array(bounds, dtype=np.float64),
    )
    coupled = coupling(model_arrays(system), None)
    assert coupled.rep.tolist() == rep
    assert coupled.factor.tolist() == factor
    result = variability(system)
    assert result.status == "optimal"
    reference = _reference(system)
    np.testing.assert_allclose(result.minimum, reference[0], rtol=0, atol=1e-9)
    np.testing.assert_allclose(result.maximum, reference[1], rtol=0, atol=1e-9)


def _refused(address, what, timeout=None):
    raise OSError("Timed out trying to connect to %s" % address)


@pytest.mark.parametrize(
    ("broken", "expected", "words"),
    [
        ("distributed", dm.MissingExtraError, "cluster extra"),
        ("scheduler", OSError, "Timed out trying to connect"),
    ],
    ids=["without-distributed", "unreachable"],
)
def test_a_cluster_that_cannot_be_used_fails_the_ranges_in_the_caller(
    monkeypatch, broken, expected, words
):
    """The connection is made in a thread of its own: what it raises comes
    back to the caller of the ranges, not lost in that thread."""
    from dornvex_models import processes
    from dornvex_models.analysis import analyse

    if broken == "distributed":
        monkeypatch.setitem(sys.modules, "distributed", None)  # import fails
    else:
        monkeypatch.setattr(processes, "dask_client", _refused)
    system = _network(n=40, m=16)
    with pytest.raises(expected, match=words):
        variability(system, scheduler="tcp://127.0.0.1:1")
    stages = []
    with pytest.raises(expected, match=words):
        analyse(system, on_stage=stages.append, fva=True, fva_scheduler="tcp://127.0.0.1:1")
    assert stages[-1] == "fva"  # the other stages ran
