"""The structure that is validated is the structure that is read.

Every case runs in a child interpreter (a crash there fails the test): hostile
attributes of the matrix, later arguments whose conversion changes an
earlier one, another thread flipping an index while calls run, and a SIGINT
handler that changes the arrays during a long call and lets it restart.
"""

import time

import pytest

import child_process
import hostile

PRELUDE = """
import numpy as np, scipy.sparse as sp, dornvex
import hostile
from hostile import BAD, outcome
"""


def child_outcome(code, timeout=120):
    """What the child printed last as `print(repr(...))`."""
    result = child_process.run(PRELUDE + code, timeout=timeout)
    assert result.returncode == 0, result.stderr[-3000:]
    # The elimination's progress marks (std::cout) may come before or after.
    lines = [line.strip("#") for line in result.stdout.splitlines()]
    return eval([line for line in lines if line][-1])  # our own child's repr


@pytest.mark.parametrize("call", list(hostile.CALLS))
def test_hostile_attributes_are_read_once(call):
    """Each attribute is read once and its array is the one checked and
    read: through every hostile route the result is that of the honest
    matrix."""
    clean, routes = child_outcome(f"""
call = hostile.CALLS[{call!r}]
clean = outcome(call, hostile.matrix_for({call!r}))
routes = {{route: outcome(call, make(hostile.matrix_for({call!r})))
          for route, make in hostile.ROUTES.items()}}
print(repr((clean, routes)))
""")
    assert clean[0] == "result"
    assert {route: got for route, got in routes.items() if got != clean} == {}


# A scalar argument of extract_determinable_variables whose conversion
# (METHOD of class NAME) writes WRITE into the matrix before returning VALUE.
SCALAR_CONVERSION = """
m = hostile.diagonal()
class {name}:
    def {method}(self):
        {write}
        return {value}
print(repr(outcome(dornvex.extract_determinable_variables, m, {arguments})))
"""


def scalar_conversion(name, method, write, value, arguments):
    return SCALAR_CONVERSION.format(
        name=name, method=method, write=write, value=value, arguments=arguments
    )


# Conversions of later arguments that write an out-of-range index into the
# matrix converted before them: the check after all conversions sees it.
LATER_CONVERSIONS = {
    "tolerance __float__": scalar_conversion(
        "Tolerance", "__float__", "m.indices[1] = BAD", "0.5", "Tolerance(), False"
    ),
    "tolerance __index__": scalar_conversion(
        "Tolerance", "__index__", "m.indptr[1] = BAD", "0", "Tolerance(), False"
    ),
    "flag __bool__": scalar_conversion(
        "Flag", "__bool__", "m.indices[1] = BAD", "True", "0.5, Flag()"
    ),
    "ineq_red lower __array__ rewrites constraints.indices": """
m = hostile.diagonal()
class Lower:
    def __array__(self, dtype=None, copy=None):
        m.indices[1] = BAD
        return np.float32([[0], [0]])
print(repr(outcome(dornvex.ineq_red, np.float32([[0, 5], [0, 5]]), m, Lower(),
                   sp.csc_matrix(np.float32([[1], [1]])))))
""",
    "ineq_red upper __array__ rewrites lower.indices": """
lo = sp.csc_matrix((np.float32([0, 0]), np.int32([0, 1]), np.int32([0, 2])), shape=(2, 1))
class Upper:
    def __array__(self, dtype=None, copy=None):
        lo.indices[0] = BAD
        return np.float32([[1], [1]])
print(repr(outcome(dornvex.ineq_red, np.float32([[0, 5], [0, 5]]), hostile.diagonal(), lo,
                   Upper())))
""",
    "ineq_red bounds __array__ rewrites constraints.indices": """
m = hostile.diagonal()
class Bounds:
    def __array__(self, dtype=None, copy=None):
        m.indices[1] = BAD
        return np.float32([[0, 5], [0, 5]])
print(repr(outcome(dornvex.ineq_red, Bounds(), m, sp.csc_matrix(np.float32([[0], [0]])),
                   sp.csc_matrix(np.float32([[1], [1]])))))
""",
    "ineq_red_old magnitudes __array__ rewrites the column table": """
columns = np.int32([[0, 1]])
class Magnitudes:
    def __array__(self, dtype=None, copy=None):
        columns[0, 1] = BAD
        return np.float32([[1, 1]])
print(repr(outcome(dornvex.ineq_red_old, np.float32([[0, 100], [0, 100]]), np.float32([0]),
                   np.float32([10]), columns, Magnitudes(), np.float32([[1, 1]]),
                   np.int32([[0], [0]]))))
""",
}

LATER_ERRORS = {
    "tolerance __index__": ("ValueError", "indptr must be non-decreasing"),
    "ineq_red upper __array__ rewrites lower.indices": ("ValueError", "row index 100000000"),
    "ineq_red_old magnitudes __array__ rewrites the column table": (
        "IndexError",
        "argument 4 (column table) holds 100000000",
    ),
}


@pytest.mark.parametrize("name", list(LATER_CONVERSIONS))
def test_later_conversions_cannot_change_what_is_checked(name):
    kind, message = LATER_ERRORS.get(name, ("ValueError", "column index 100000000"))
    got = child_outcome(LATER_CONVERSIONS[name])
    assert got[:2] == ("error", kind), got
    assert message in got[2], got


def test_table_made_an_array_once():
    """A column table whose __array__ answers differently on each call (here
    with fewer entries) is read from its first answer only."""
    got = child_outcome("""
class Columns:
    calls = 0
    def __array__(self, dtype=None, copy=None):
        Columns.calls += 1
        return np.int64([[0, 1]]) if Columns.calls == 1 else np.int64([[0]])
b = np.float32([[0, 100], [0, 100]])
r = outcome(dornvex.ineq_red_old, b, np.float32([0]), np.float32([10]), Columns(),
            np.float32([[1, 1]]), np.float32([[1, 1]]), np.int32([[0], [0]]))
print(repr((r[0], b.tolist(), Columns.calls)))
""")
    assert got == ("result", [[0, 10], [0, 10]], 1)


# --- another thread flips an index while calls run --------------------------

# Entry point and the statement that flips one index between a valid value
# and BAD (with `m` the matrix of hostile.matrix_for, `tables` the arguments
# of ineq_red_old).
FLIPS = dict.fromkeys(hostile.CALLS, "m.indptr[1] = value")
FLIPS["ineq_red lower"] = "m.indices[1] = value"
FLIPS["ineq_red_old"] = "tables[3][0, 1] = value"

THREADS = """
import sys, threading, time
sys.setswitchinterval(1e-6)
name = {name!r}
if name == "ineq_red_old":
    tables = [np.float32([[0, 100], [0, 100]]), np.float32([0]), np.float32([10]),
              np.int32([[0, 1]]), np.float32([[1, 1]]), np.float32([[1, 1]]),
              np.int32([[0], [0]])]
    call = lambda: dornvex.ineq_red_old(*tables)
    honest = 1
else:
    m = hostile.matrix_for(name)
    call = lambda: hostile.CALLS[name](m)
    honest = 1
end = time.monotonic() + {seconds}
def flip():
    while time.monotonic() < end:
        for value in (BAD, honest):
            {flip}
threading.Thread(target=flip).start()
counts = {{}}
while time.monotonic() < end:
    o = outcome(call)
    key = o[0] if o[0] == "result" else o[1]
    counts[key] = counts.get(key, 0) + 1
print(repr(counts))
"""


@pytest.mark.parametrize("name", list(FLIPS))
def test_index_flipped_by_another_thread(name):
    counts = child_outcome(THREADS.format(name=name, flip=FLIPS[name], seconds=2.0), timeout=60)
    # Only results and the clean refusals of the flipped index.
    assert set(counts) <= {"result", "ValueError", "IndexError"}, counts
    assert counts.get("result", 0) > 0, counts


# --- a SIGINT handler that changes the arrays and returns -------------------

# A long call of each analysis (a dense row of 3 x 10^4 entries for the
# bound tightening, one visit of which takes about a second), and a change
# of the arguments in place: after it the call restarts on the changed
# arrays and must give their result, or the clean error they deserve.
HANDLER = """
import os, signal, time
n = 30000
name = {name!r}
ones = np.ones(n, np.float32)
if name == "ineq_red_old":
    tables = [np.float32([[0, 100]] * n), np.float32([0]), np.float32([10]),
              np.arange(n, dtype=np.int32)[None, :], ones[None, :].copy(), ones[None, :].copy(),
              np.zeros((n, 1), np.int32)]
    start = tables[0].copy()
    call = lambda: dornvex.ineq_red_old(*tables).copy()
    def change():
        {change_old}
    fresh = lambda: dornvex.ineq_red_old(start.copy(), *[t.copy() for t in tables[1:]])
else:
    m = sp.csr_matrix((ones, np.arange(n, dtype=np.int32), np.int32([0, n])), shape=(1, n))
    lo = sp.csc_matrix(np.float32([[0]]))
    hi = sp.csc_matrix(np.float32([[10]]))
    b = np.float32([[0, 100]] * n)
    call = lambda: dornvex.ineq_red(b, m, lo, hi)
    def change():
        {change_red}
    fresh = lambda: dornvex.ineq_red(b, m.copy(), lo, hi)
calls = []
def handler(signum, frame):
    calls.append(time.monotonic())
    change()
signal.signal(signal.SIGINT, handler)
print("started", flush=True)
got = outcome(call)
expected = outcome(fresh)
same = got[0] == expected[0] and (np.array_equal(got[1], expected[1]) if got[0] == "result"
                                  else got == expected)
print(repr((len(calls), got[0], got[0] == "result" or got[1], same)))
"""

HANDLER_CHANGES = {
    # Shorter rows: the restarted call finishes at once with their result.
    "ineq_red, row shortened, coefficients changed": (
        "ineq_red",
        "pass",
        "m.indptr[1] = 3; m.data[:3] = [2, -1, 4]",
        ("result", True),
    ),
    "ineq_red, column index out of range": (
        "ineq_red",
        "pass",
        "m.indices[5] = BAD",
        ("error", "ValueError"),
    ),
    "ineq_red_old, row ended early, coefficients changed": (
        "ineq_red_old",
        "tables[3][0, 3:] = -1; tables[5][0, :3] = [1, -1, 1]; tables[4][0, 0] = 2",
        "pass",
        ("result", True),
    ),
    "ineq_red_old, table entry out of range": (
        "ineq_red_old",
        "tables[3][0, 5] = BAD",
        "pass",
        ("error", "IndexError"),
    ),
}


@pytest.mark.parametrize("case", list(HANDLER_CHANGES))
def test_handler_that_changes_arrays_restarts_safely(case):
    name, change_old, change_red, expected = HANDLER_CHANGES[case]
    code = PRELUDE + HANDLER.format(name=name, change_old=change_old, change_red=change_red)
    with child_process.Child(code) as child:
        child.expect("started", 60)
        time.sleep(0.3)  # the call is under way
        child.interrupt()
        line = child.line(120)
        assert line is not None, child.stop()[-3000:]
    handled, kind, detail, same = eval(line)  # our own child's repr
    assert handled == 1
    assert same
    assert (kind, detail if kind == "error" else True) == expected
