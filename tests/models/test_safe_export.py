"""The safe export of the bounds and the bound-tightening stage in one native
call, against their literal references bit for bit: ``export_bounds``
against the NumPy export (``reference.safe_export``) on drawn float32
results, proofs and file bounds; ``bound_tightening`` against
``dornvex.ineq_red``, the NumPy proof and the NumPy export, on drawn
systems, the example models and systems large enough that the proof runs
on a thread of its own."""

import math

import numpy as np
import pytest
import scipy.sparse as sp
from hypothesis import example, given, settings, strategies as st
from models_fixtures import EXAMPLES

import dornvex
import dornvex_models as dm
from dornvex_models.analysis.safe_bounds import export_bounds
from dornvex_models.analysis.tightening import bound_tightening
from dornvex_models.native import PASS_LIMIT, module as _native
from harness import csr_matrices
from reference import safe_export, sound_propagation as proof_reference

INF = math.inf
NAN = math.nan
TINY = 5e-324

#: values at the edges of the export: signed zeros, NaN, infinities, the
#: proof's outward 0, values beyond float32's range, ordinary bounds
EDGE_VALUES = [0.0, -0.0, NAN, INF, -INF, TINY, -TINY, 1e39, -1e39, 3.4028234663852886e38]
VALUES = st.one_of(
    st.sampled_from(EDGE_VALUES),
    st.integers(-50, 50).map(float),
    st.floats(-1e4, 1e4),
    st.floats(allow_nan=True, allow_infinity=True),
)


def same_bits(a, b):
    a, b = np.asarray(a), np.asarray(b)
    assert a.dtype == b.dtype
    assert a.shape == b.shape
    assert a.tobytes() == b.tobytes()


@st.composite
def exports(draw):
    """(raw float32 result, float32 bounds taken, file bounds, proved lower,
    proved upper): raw mostly near the file's bounds, equal to them in about
    a third of the sides, the proof near raw or at 5e-324."""
    n = draw(st.integers(0, 12))
    file = np.array(draw(st.lists(VALUES, min_size=2 * n, max_size=2 * n)), dtype=np.float64)
    file = file.reshape(n, 2)
    with np.errstate(over="ignore"):
        given32 = file.astype(np.float32)
    raw = given32.copy()
    proved = file.copy()
    for k in range(n):
        for side in (0, 1):
            kind = draw(st.sampled_from(["same", "tightened", "other", "nan"]))
            if kind == "tightened":
                raw[k, side] = np.float32(draw(st.floats(-1e4, 1e4, width=32)))
            elif kind == "other":
                raw[k, side] = np.float32(draw(st.sampled_from([0.0, -0.0, INF, -INF, 1.0])))
            elif kind == "nan":
                raw[k, side] = np.float32(NAN)
            proof = draw(st.sampled_from(["raw", "near", "tiny", "file", "drawn"]))
            near = float(raw[k, side]) * (1 + draw(st.floats(-1e-6, 1e-6)))
            proved[k, side] = {
                "raw": float(raw[k, side]),
                "near": near,
                "tiny": (-TINY, TINY)[side],
                "file": file[k, side],
                "drawn": draw(VALUES),
            }[proof]
    proved = np.where(np.isnan(proved), (-INF, INF), proved)
    return raw, given32, file, proved[:, 0].copy(), proved[:, 1].copy()


class Drawn:
    """Just what export_bounds reads of a system."""

    def __init__(self, bounds32, file):
        self.bounds = bounds32
        self._file = file

    def file_bounds(self):
        return self._file


def _signed_zero_tie():
    """A lower bound where the float32 result is inf and the file's bound
    -0.0: the proof's 0.0 meets the file's -0.0, a tie whose sign NumPy's
    own fmax chose differently in its versions."""
    raw = np.zeros((2, 2), np.float32)
    raw[1, 0] = np.inf
    given32 = np.zeros((2, 2), np.float32)
    given32[1, 0] = -0.0
    file = given32.astype(np.float64)
    return raw, given32, file, np.zeros(2), np.zeros(2)


@settings(max_examples=500, deadline=None)
@given(exports())
@example(_signed_zero_tie())
def test_export_equals_the_numpy_export(drawn):
    raw, given32, file, proved_lower, proved_upper = drawn
    ours = export_bounds(Drawn(given32, file), raw, (proved_lower, proved_upper))
    lower, upper, moved = safe_export.export(raw, given32, file, proved_lower, proved_upper)
    same_bits(ours.lower, lower)
    same_bits(ours.upper, upper)
    assert ours.widened_by_proof == moved
    same_bits(ours.float32_lower, raw[:, 0])
    same_bits(ours.file_upper, file[:, 1])


def reference_stage(system):
    """What the stage gives, from the public ineq_red, the NumPy proof and
    the NumPy export: (float32 result, passes, fixed point, lower, upper,
    widened, tightened, newly fixed, made finite)."""
    arguments = system.ineq_red_arguments()
    after = np.asarray(dornvex.ineq_red(arguments[0].copy(), *arguments[1:]))
    _, passes = _native.ineq_red(arguments[0].copy(), *arguments[1:])
    fixed_point = passes < PASS_LIMIT or _native.ineq_red(after.copy(), *arguments[1:])[1] == 1
    after2 = np.ascontiguousarray(after[:, :2])
    before = system.bounds[:, :2]
    proof = proof_reference.sound_propagation(system)
    lower, upper, moved = safe_export.export(after2, before, system.file_bounds(), *proof)
    with np.errstate(invalid="ignore"):
        changed = (after2 != before).any(axis=1)
        newly = (after2[:, 0] == after2[:, 1]) & ~(before[:, 0] == before[:, 1])
        finite = (np.isinf(before) & np.isfinite(after2)).any(axis=1)
    cn = system.column_names
    listed = [tuple(cn[k] for k in np.flatnonzero(w)) for w in (changed, newly, finite)]
    return (after2, passes, fixed_point, lower, upper, moved, *listed)


def assert_stage_equals_reference(system):
    t = bound_tightening(system)
    after2, passes, fixed_point, lower, upper, moved, tightened, newly, finite = reference_stage(
        system
    )
    same_bits(t.float32_after, after2)
    assert (t.passes, t.fixed_point) == (passes, fixed_point)
    same_bits(t.exported.lower, lower)
    same_bits(t.exported.upper, upper)
    assert t.exported.widened_by_proof == moved
    assert (t.tightened, t.newly_fixed, t.made_finite) == (tightened, newly, finite)
    return t


SYSTEM_VALUES = st.one_of(
    st.sampled_from([0.0, -0.0, NAN, INF, -INF, 1.0, -1.0, 2.0, 0.5, 1e39]),
    st.integers(-8, 8).map(float),
    st.floats(-100, 100),
)


@st.composite
def systems(draw):
    a = draw(csr_matrices(dtype=np.float64, max_rows=7, max_cols=7, elements=SYSTEM_VALUES))
    m, n = a.shape

    def pairs(count):
        drawn = draw(
            st.lists(st.tuples(SYSTEM_VALUES, SYSTEM_VALUES), min_size=count, max_size=count)
        )
        if draw(st.booleans()):
            drawn = [(min(p), max(p)) for p in drawn]
        return np.array(drawn, dtype=np.float64).reshape(count, 2)

    rows, columns = pairs(m), pairs(n)
    with np.errstate(over="ignore"):
        return dm.ConstraintSystem(
            matrix=a, lower=rows[:, 0], upper=rows[:, 1], bounds=columns, format="sbml"
        )


@settings(max_examples=300, deadline=None)
@given(systems())
def test_stage_equals_its_references_on_drawn_systems(system):
    t = assert_stage_equals_reference(system)
    after = t.float32_after
    blocked = tuple(
        system.column_names[k] for k in np.flatnonzero((after[:, 0] == 0) & (after[:, 1] == 0))
    )
    assert t.blocked == blocked


def generated(rows, columns, per_row, seed, integer):
    """A random system with rows x per_row stored entries (above the size
    from which the proof runs on a second thread), bounds that tighten."""
    rng = np.random.default_rng(seed)
    cols = np.concatenate([rng.choice(columns, per_row, replace=False) for _ in range(rows)])
    values = rng.integers(-5, 6, cols.size).astype(float)
    if not integer:
        values = values * 10.0 ** rng.uniform(-3, 3, cols.size)
    values[values == 0] = 1.0
    a = sp.csr_matrix(
        (values, cols, np.arange(0, rows * per_row + 1, per_row)), shape=(rows, columns)
    )
    lower = -rng.uniform(0, 100, columns)
    upper = rng.uniform(0, 100, columns)
    upper[rng.random(columns) < 0.01] = INF
    hi = np.abs(a).sum(axis=1).A1 * rng.uniform(0.1, 20, rows)
    return dm.ConstraintSystem(matrix=a, lower=-hi, upper=hi, bounds=np.c_[lower, upper])


@pytest.mark.parametrize(
    ("rows", "columns", "per_row", "seed", "integer"),
    [(60, 300, 80, 1, True), (60, 300, 80, 2, False), (500, 2000, 9, 3, False)],
)
def test_stage_equals_its_references_with_the_proof_on_a_thread(
    rows, columns, per_row, seed, integer
):
    system = generated(rows, columns, per_row, seed, integer)
    assert system.nonzeros >= 4096
    t = assert_stage_equals_reference(system)
    assert t.tightened  # the case tightens


@pytest.mark.parametrize("name", ["afiro.mps", "textbook.xml.gz"])
def test_stage_equals_its_references_on_the_example_models(name):
    if name.endswith(".xml.gz"):
        pytest.importorskip("libsbml", reason="reading SBML needs python-libsbml")
    t = assert_stage_equals_reference(dm.read_model(EXAMPLES / name))
    assert t.tightened
