"""The sound propagation behind the exported bounds: the native function
against its literal NumPy reference, bit for bit, through
``analysis.safe_bounds.sound_propagation`` (the system's float64 data, duplicates
summed, NaN bounds as missing sides) and on raw arrays as they stand."""

import math

import numpy as np
import pytest
import scipy.sparse as sp
from hypothesis import given, settings, strategies as st
from models_fixtures import EXAMPLES

import dornvex_models as dm
from dornvex_models.analysis.safe_bounds import sound_propagation
from dornvex_models.native import module as _native
from harness import csr_matrices
from reference import sound_propagation as reference

INF = math.inf
NAN = math.nan


def assert_same(ours, theirs):
    assert len(ours) == len(theirs) == 2
    for a, b in zip(ours, theirs):  # lower, upper
        assert a.dtype == b.dtype == np.float64
        assert a.shape == b.shape
        assert a.tobytes() == b.tobytes()  # NaN, -0.0 and every last bit


def system_of(a, lo, hi, lower, upper):
    with np.errstate(over="ignore"):  # beyond float32: the float32 arrays hold +-inf
        return dm.ConstraintSystem(
            matrix=a,
            lower=np.array(lo, dtype=np.float64),
            upper=np.array(hi, dtype=np.float64),
            bounds=np.column_stack([lower, upper]).astype(np.float64).reshape(-1, 2),
        )


@pytest.mark.parametrize("name", ["afiro.mps", "textbook.xml.gz"])
def test_example_models_equal_the_reference(name):
    if name.endswith(".xml.gz"):
        pytest.importorskip("libsbml", reason="reading SBML needs python-libsbml")
    system = dm.read_model(EXAMPLES / name)
    ours = sound_propagation(system)
    assert_same(ours, reference.sound_propagation(system))
    assert np.count_nonzero(ours[1] != system.file_bounds()[:, 1]) > 0  # the proof tightens


# Small systems at the edges: (rows, row lower, row upper, lower, upper),
# every entry of the rows stored, zeros included.
MEETS = float.fromhex("0x1.fffffffffffc4p+1")  # the lower bound that x_0 + x_1 >= 9 proves
CYCLE = [[1 if k == i else -1 if k == (i + 1) % 5 else 0 for k in range(5)] for i in range(5)]
EDGES = {
    # an infinite or NaN coefficient gives no bound through its constraint
    "infinite coefficient": ([[INF, 1]], [-INF], [0.5], [-1, -1], [1, 1]),
    "NaN coefficient": ([[NAN, 1]], [-INF], [0.5], [-1, -1], [1, 1]),
    # stored zeros are left out; a row of zeros gives nothing
    "stored zeros": ([[0.0, 1, -0.0, 1], [0.0, -0.0, 0, 0]], [-INF, 0], [1, 0], [0] * 4, [10] * 4),
    # one term without bound: only its own variable is bounded
    "one unbounded term": ([[1, 1, 1]], [-INF], [5], [-INF, 0, 0], [10, 10, 10]),
    "two unbounded terms": ([[1, 1, 1]], [-INF], [5], [-INF, -INF, 0], [10, 10, 10]),
    "NaN variable bound": ([[1, 2]], [1], [5], [NAN, 0], [10, NAN]),
    "NaN constraint bound": ([[1, 2]], [NAN], [5], [0, 0], [10, 10]),
    # the exact path ends where the magnitudes reach 2^50
    "integers below 2^50": ([[1, 1]], [-INF], [2.0**48], [0, 2.0**47], [2.0**49 - 1, 2.0**48]),
    "integers at 2^50": ([[1, 1]], [-INF], [2.0**48], [0, 2.0**47], [2.0**49, 2.0**48]),
    "crossed bounds": ([[1, 1]], [0], [4], [5, 0], [1, 10]),
    # a proved bound equal to the opposite one is adopted
    "lower meets upper": ([[1, 1]], [9], [INF], [0, 0], [MEETS, 5]),
    "upper meets lower": ([[1, 1]], [-INF], [-9], [-MEETS, -5], [0, 0]),
    "overflowing terms": ([[1e300, 1e300, 1]], [-INF], [1e300], [1e10, 1, 0], [1e300, 1e10, 1e300]),
    "subnormal coefficients": ([[5e-324, 1]], [-1], [1], [-1e-300, -2], [1e-300, 2]),
    # an infeasible cycle x_i <= x_(i+1) - 1 moves the bounds in every one
    # of the 100 passes
    "100 passes": (CYCLE, [-INF] * 5, [-1] * 5, [0] * 5, [1e6] * 5),
}


@pytest.mark.parametrize("name", list(EDGES))
def test_edges_equal_the_reference(name):
    rows, lo, hi, lower, upper = (np.array(x, dtype=np.float64) for x in EDGES[name])
    m, n = rows.shape
    a = sp.csr_matrix(
        (rows.ravel(), np.tile(np.arange(n, dtype=np.int32), m), np.arange(0, m * n + 1, n)),
        shape=(m, n),
    )
    ours = _native.sound_propagation(a, lo, hi, lower, upper)
    assert_same(ours, reference.propagate(a, lo, hi, lower, upper))


# Coefficients and bounds: signed zeros, NaN, infinities, integers (the
# exact path), the extremes of float64 (subnormal, huge: sums that overflow),
# and arbitrary floats.
SPECIAL = [0.0, -0.0, NAN, INF, -INF, 1.0, -1.0, 0.5, 1 / 3, 5e-324, 1e-300, 1e300, 2.0**50]
INTEGERS = st.one_of(st.integers(-6, 6).map(float), st.sampled_from([0.0, -0.0, 2.0**49, 2.0**53]))
INTEGER_BOUNDS = st.one_of(
    st.integers(-30, 30).map(float), st.sampled_from([-INF, INF, NAN, 2.0**48, -(2.0**51)])
)
FLOATS = st.one_of(
    st.sampled_from(SPECIAL),
    st.integers(-6, 6).map(float),
    st.floats(-100, 100),
    st.floats(allow_nan=False, allow_infinity=False),
)


@st.composite
def systems(draw):
    """(matrix, row lower, row upper, lower, upper): raw float64 CSR arrays
    (unsorted and repeated columns, stored zeros, empty rows and columns)
    and bounds, all integers in about half the draws."""
    integer = draw(st.booleans())
    coefficients = INTEGERS if integer else FLOATS
    bound = INTEGER_BOUNDS if integer else FLOATS
    a = draw(csr_matrices(dtype=np.float64, max_rows=8, max_cols=8, elements=coefficients))
    m, n = a.shape

    def pairs(count):
        # mostly ordered pairs, so that bounds get tightened rather than crossed
        drawn = draw(st.lists(st.tuples(bound, bound), min_size=count, max_size=count))
        if draw(st.booleans()):
            drawn = [(min(p), max(p)) for p in drawn]
        return np.array(drawn, dtype=np.float64).reshape(count, 2)

    rows, columns = pairs(m), pairs(n)
    return a, rows[:, 0], rows[:, 1], columns[:, 0], columns[:, 1]


@settings(max_examples=400, deadline=None)
@given(systems())
def test_adversarial_systems_equal_the_reference(drawn):
    a, lo, hi, lower, upper = drawn
    # through the model package: the system's float64 data as prepared
    system = system_of(a, lo, hi, lower, upper)
    assert_same(sound_propagation(system), reference.sound_propagation(system))
    # the native function on the arrays as they stand (rows entry by entry,
    # NaN bounds as given)
    raw = (lo, hi, lower, upper)
    assert_same(_native.sound_propagation(a, *raw), reference.propagate(a, *raw))


def long_rows(length, rows, seed):
    """`rows` constraints of `length` entries over the same variables, with
    coefficients of both signs over twelve orders of magnitude and bounds
    such that every variable is tightened: the proved bounds depend on every
    bit of the sums of the other terms."""
    rng = np.random.default_rng(seed)
    sign = rng.choice([-1.0, 1.0], size=(rows, length))
    coef = sign * 10.0 ** rng.uniform(-6, 6, (rows, length))
    lower = rng.uniform(-1e3, 1e3, length)
    upper = lower + rng.uniform(1, 100, length)
    smallest = np.where(coef > 0, coef * lower, coef * upper)
    hi = smallest.sum(axis=1) + 0.5 * np.abs(coef).min(axis=1)
    a = sp.csr_matrix(coef)
    return a, np.full(rows, -INF), hi, lower, upper


# Around the blocks of the pairwise sums: 8 accumulators, blocks of 128,
# halves rounded down to multiples of 8.
@pytest.mark.parametrize("length", [2, 7, 8, 9, 16, 127, 128, 129, 136, 255, 256, 257, 1000, 4099])
def test_long_rows_equal_the_reference(length):
    a, lo, hi, lower, upper = long_rows(length, 3, seed=length)
    ours = _native.sound_propagation(a, lo, hi, lower, upper)
    assert_same(ours, reference.propagate(a, lo, hi, lower, upper))
    assert np.count_nonzero((ours[0] != lower) | (ours[1] != upper)) > length // 2


@pytest.mark.parametrize(
    ("position", "length"),
    [(1, 2), (2, 2), (3, 4), (4, 4)],
    ids=["row_lower", "row_upper", "lower", "upper"],
)
def test_lengths_that_do_not_fit_are_refused(position, length):
    args = [sp.csr_matrix(np.ones((3, 5))), np.zeros(3), np.ones(3), np.zeros(5), np.ones(5)]
    size = len(args[position])
    args[position] = np.zeros(length)
    with pytest.raises(ValueError, match="have length %d but the constraint matrix has" % length):
        _native.sound_propagation(*args)
    args[position] = np.zeros((size, 1))
    with pytest.raises(ValueError, match="must be one-dimensional"):
        _native.sound_propagation(*args)
