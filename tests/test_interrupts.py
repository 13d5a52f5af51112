"""Ctrl-C during long calls: SIGINT sent a second into the call raises
KeyboardInterrupt within a second more, and leaves the caller's objects as
they were; a SIGINT handler that returns lets the call restart and finish.

Each call runs in a child interpreter that reports when it starts and when
the interrupt arrives; every wait has a deadline and the child is killed at
the end, so nothing can hang.

(extract_determinable_variables is not among them: it needs about 0.15 s
for 2 x 10^7 stored entries, far below a second.)
"""

import time

import pytest

import child_process

PRELUDE = """
import time
import numpy as np, scipy.sparse as sp, dornvex
rng = np.random.default_rng(1)

def dense_row(n):
    # One constraint 0 <= x_0 + ... + x_(n-1) <= 10, every x_k in [0, 100]:
    # a visit forms n candidates of n terms each.
    m = sp.csr_matrix((np.ones(n, np.float32), np.arange(n, dtype=np.int32),
                       np.int32([0, n])), shape=(1, n))
    return (np.float32([[0, 100]] * n), m, sp.csc_matrix(np.float32([[0]])),
            sp.csc_matrix(np.float32([[10]])))

def flat_tables(n):
    ones = np.ones((1, n), np.float32)
    return [np.float32([[0, 100]] * n), np.float32([0]), np.float32([10]),
            np.arange(n, dtype=np.int32)[None, :], ones, ones.copy(), np.zeros((n, 1), np.int32)]

def nan_chain(n):
    # x_i + x_(i+1) for i < n: NaN bounds change on every visit, so all 100
    # passes run over all n constraints.
    i = np.arange(n, dtype=np.int32)
    m = sp.csr_matrix((np.ones(2 * n, np.float32), np.stack([i, (i + 1) % n], 1).ravel(),
                       np.arange(0, 2 * n + 1, 2, dtype=np.int32)), shape=(n, n))
    bounds = np.full((n, 2), np.nan, np.float32)
    lo = sp.csc_matrix(np.zeros((n, 1), np.float32))
    hi = sp.csc_matrix(np.full((n, 1), 10, np.float32))
    return bounds, m, lo, hi

def proof_cycle(n):
    # x_i - x_(i+1) <= -1 around a cycle, x in [0, 1e9]: the sound
    # propagation moves the bounds on every visit, for all 100 passes.
    i = np.arange(n, dtype=np.int32)
    m = sp.csr_matrix((np.tile([1.0, -1.0], n), np.stack([i, (i + 1) % n], 1).ravel(),
                       np.arange(0, 2 * n + 1, 2, dtype=np.int32)), shape=(n, n))
    return m, np.full(n, -np.inf), np.full(n, -1.0), np.zeros(n), np.full(n, 1e9)

def same(a, b):
    return all(np.array_equal(getattr(a, k), getattr(b, k)) for k in ("data", "indices", "indptr"))

def sorted_rows(m, per, repeated):
    # m x m with `per` entries per row: sorted columns, with repeats (which
    # sends the groups through the column index) or distinct.
    if repeated:
        idx = np.sort(rng.integers(0, m, (m, per), dtype=np.int32), axis=1)
    else:
        idx = np.sort((np.arange(m)[:, None] * 7 + np.arange(per)[None, :] * 101) % m, axis=1)
    return sp.csr_matrix((rng.standard_normal(m * per).astype(np.float32),
                          idx.ravel().astype(np.int32),
                          np.arange(0, m * per + 1, per, dtype=np.int32)), shape=(m, m))
"""

# Setup, the call, and what is checked after the interrupt (printed as a
# line starting with "after").
LONG_CALLS = {
    "ineq_red, NaN bounds, 10^6 constraints": (
        "args = nan_chain(10**6); before = args[0].copy()",
        "dornvex.ineq_red(*args)",
        "np.array_equal(args[0], before, equal_nan=True)",
    ),
    "ineq_red, one row of 10^5 entries": (
        "args = dense_row(10**5); before = args[0].copy()",
        "dornvex.ineq_red(*args)",
        "np.array_equal(args[0], before)",
    ),
    "ineq_red_old, one row of 10^5 entries": (
        "args = flat_tables(10**5); before = args[0].copy()",
        "dornvex.ineq_red_old(*args)",
        "np.array_equal(args[0], before)",
    ),
    "sound_propagation (dornvex_models), a cycle of 10^6 constraints": (
        (
            "from dornvex_models import _native; args = proof_cycle(10**6); "
            "before = [x.copy() for x in args[1:]]"
        ),
        "_native.sound_propagation(*args)",
        "all(np.array_equal(x, y) for x, y in zip(args[1:], before))",
    ),
    # ineq_red has nothing to do (no finite constraint bound in float32);
    # the interrupt arrives while the proof runs on its own thread.
    "bound-tightening stage (dornvex_models), its proof on a second thread": (
        (
            "from dornvex_models import _native; m64, lo, hi, lower, upper = proof_cycle(10**6); "
            "file = np.stack([lower, upper], 1); free = np.full(10**6, np.inf, np.float32); "
            "args = (file.astype(np.float32), m64.astype(np.float32), -free, free, m64, lo, hi, "
            "file, 4, False, ('x',) * 10**6); before = [args[k].copy() for k in (0, 2, 3, 5, 6, 7)]"
        ),
        "_native.tightening_stage(*args)",
        "all(np.array_equal(args[k], y) for k, y in zip((0, 2, 3, 5, 6, 7), before))",
    ),
    # One call takes well under a second (union-find), so the call is
    # repeated: the interrupt arrives during one of them.
    "get_free_variables_groups, 2 x 10^7 entries": (
        "a = sorted_rows(2 * 10**6, 10, repeated=True); before = a.copy()",
        "for _ in range(100): dornvex.get_free_variables_groups(a)",
        "same(a, before)",
    ),
    # The analysis takes a fraction of a second here; the interrupt arrives
    # while the lists and dicts of the result are built.
    "define_constraints_properties, 10^7 entries": (
        "a = sorted_rows(10**6, 10, repeated=False); before = a.copy()",
        "dornvex.define_constraints_properties(a)",
        "same(a, before)",
    ),
}

CHILD = (
    PRELUDE
    + """
{setup}
print("started", flush=True)
start = time.monotonic()
try:
    {call}
    print("finished", time.monotonic() - start, flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic() - start, flush=True)
print("after", {check}, flush=True)
"""
)


@pytest.mark.parametrize("name", list(LONG_CALLS))
def test_sigint_raises_keyboard_interrupt_within_a_second(name):
    setup, call, check = LONG_CALLS[name]
    with child_process.Child(CHILD.format(setup=setup, call=call, check=check)) as child:
        child.expect("started", 120)
        time.sleep(1.0)
        sent = time.monotonic()
        child.interrupt()
        line = child.line(10)
        latency = time.monotonic() - sent
        assert line is not None, child.stop()[-3000:]
        assert line.startswith("interrupted"), (line, child.stop()[-3000:])
        assert latency < 1.0, f"KeyboardInterrupt {latency:.2f} s after SIGINT"
        assert child.expect("after", 30) == "after True"  # the caller's objects as at entry


RESTARTS = {
    "ineq_red": ("args = dense_row(20000)", "dornvex.ineq_red(*args)"),
    "ineq_red_old": ("args = flat_tables(20000)", "dornvex.ineq_red_old(*args)"),
}

RESTART_CHILD = (
    PRELUDE
    + """
import signal
{setup}
handled = []
signal.signal(signal.SIGINT, lambda signum, frame: handled.append(signum))
print("started", flush=True)
got = {call}
print("done", len(handled), got.tolist() == [[0, 10]] * 20000, flush=True)
"""
)


@pytest.mark.parametrize("name", list(RESTARTS))
def test_handler_that_returns_lets_the_call_finish(name):
    setup, call = RESTARTS[name]
    with child_process.Child(RESTART_CHILD.format(setup=setup, call=call)) as child:
        child.expect("started", 60)
        time.sleep(0.5)
        child.interrupt()
        assert child.expect("done", 120) == "done 1 True"
