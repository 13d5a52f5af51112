"""The sparse arrays are read where they are when they have the required
types and layout, and copied only when they need converting.

Each case runs in a fresh process that resets the kernel's high-water mark
of its resident memory just before the call and reports how far the call
raised it.  With a NaN tolerance extract_determinable_variables returns as
soon as its argument is loaded and validated, so the growth is the cost of
loading alone."""

import json
import os
import subprocess
import sys

import pytest

from child_process import child_env

pytestmark = pytest.mark.skipif(
    not os.path.exists("/proc/self/clear_refs"), reason="needs Linux's /proc/self/clear_refs"
)

STORED = 4_000_000  # 16 MB of float32 values, 16 MB of int32 indices

CHILD = r"""
import json, math, sys
import numpy as np, scipy.sparse as sp
import dornvex

def rss(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024

stored, variant = int(sys.argv[1]), sys.argv[2]
rows = stored // 4
rng = np.random.default_rng(0)
indptr = np.arange(0, stored + 1, 4, dtype=np.int32)
indices = np.tile(np.arange(4, dtype=np.int32), rows)
data = rng.uniform(1, 2, stored).astype(np.float32)
m = sp.csr_matrix((data, indices, indptr), shape=(rows, 4))
# Set after construction, which would convert them.
if variant == "int64 indices":
    m.indices = indices.astype(np.int64)
elif variant == "float64 data":
    m.data = data.astype(np.float64)
elif variant == "non-contiguous data":
    m.data = np.repeat(data, 2)[::2]
# First-use work on a small matrix (the memory of a large copy freed here
# would be reused by the measured call).
dornvex.extract_determinable_variables(m[:4], math.nan, False)
before = rss("VmRSS")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
result = dornvex.extract_determinable_variables(m, math.nan, False)
print(json.dumps({"growth": rss("VmHWM") - before, "result": result}))
"""


def load_growth(variant):
    # Every large block comes fresh from the kernel (glibc would otherwise
    # hand out memory freed earlier, which the high-water mark misses).
    env = child_env({"MALLOC_MMAP_THRESHOLD_": "65536"})
    out = subprocess.run(
        [sys.executable, "-c", CHILD, str(STORED), variant],
        capture_output=True,
        text=True,
        env=env,
        timeout=300,
        check=True,
    )
    found = json.loads(out.stdout)
    assert found["result"] == [[], []]
    return found["growth"]


def test_canonical_arrays_are_read_in_place():
    # Nothing of the size of an input array is allocated.
    assert load_growth("canonical") < 0.1 * 4 * STORED


@pytest.mark.parametrize("variant", ["int64 indices", "float64 data", "non-contiguous data"])
def test_arrays_that_need_converting_are_copied(variant):
    # One converted copy: 4 bytes per stored entry.
    assert load_growth(variant) > 0.9 * 4 * STORED
