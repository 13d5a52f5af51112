"""Ctrl-C during to_reduced_row_echelon_form.

Each case runs the elimination of a matrix that takes far longer than the
test in a child process, sends it SIGINT about a second after the call has
started and expects the child to catch KeyboardInterrupt within one more
second.  Every wait has a timeout and the child is killed on the way out, so
a call that does not stop fails the test instead of hanging it."""

import os
import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from child_process import child_env

CHILD = textwrap.dedent("""
    import sys
    import numpy as np, scipy.sparse as sp
    import dornvex
    kind = sys.argv[1]
    if kind == "dense":
        # Fill-in makes every row dense after its first update: about a
        # minute of work.
        rng = np.random.default_rng(0)
        matrix = sp.random(3000, 3002, density=0.3, random_state=rng, format="csr")
    else:
        # x[i] + x[i + 1]: every pivot fills the next column into all rows
        # above it, about n^2 / 2 row updates for n = 10^6.
        n = 10**6
        rows = np.repeat(np.arange(n), 2)
        matrix = sp.csr_matrix((np.ones(2 * n), (rows, rows + np.tile([0, 1], n))),
                               shape=(n, n + 2))
    print("started", flush=True)
    try:
        dornvex.to_reduced_row_echelon_form(matrix)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
""")


def read_line(stream, timeout):
    """The next line of the child's output (bytes), or None after `timeout`
    seconds without one."""
    deadline = time.monotonic() + timeout
    line = b""
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            return None
        chunk = os.read(stream.fileno(), 1)
        if not chunk:
            return line or None
        line += chunk
    return line


@pytest.mark.parametrize(
    "kind", ["dense", "chain"], ids=["3000 x 3002 dense-ish", "chain of 10^6 rows"]
)
def test_sigint_stops_the_elimination_within_a_second(kind):
    # Unbuffered Python would make the C++ stream unbuffered too; buffered,
    # the marks come after the child's own lines, when it exits.
    env = child_env(without=("PYTHONUNBUFFERED",))
    child = subprocess.Popen([sys.executable, "-c", CHILD, kind], stdout=subprocess.PIPE, env=env)
    try:
        assert read_line(child.stdout, 120) == b"started\n"
        time.sleep(1.0)
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        line = read_line(child.stdout, 10)
        elapsed = time.monotonic() - sent
        assert line == b"interrupted\n", line
        assert elapsed < 1.0
        # The marks of the rows started before the stop are still written.
        rest, _ = child.communicate(timeout=60)
        assert rest.startswith(b"#")
        assert set(rest) == {ord("#")}
        assert child.returncode == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
