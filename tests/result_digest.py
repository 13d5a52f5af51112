"""Prints a SHA-256 of the results of all six analyses on a fixed set of
adversarial inputs, to compare builds (GCC against Clang, one interpreter
against another) bit for bit.

    python tests/result_digest.py [--examples N]

The inputs are drawn by the test suite's generators (tests/harness.py and
tests/bound_systems.py) with a fixed seed:
rows with unsorted and repeated column indices, stored +0.0 and -0.0, NaN,
infinities and empty shapes.  A call that raises contributes its exception
type and message.  The inputs are hashed too: two runs compare only when
their input digests agree (same generator versions).

Every result is hashed to the bit, except that every NaN is hashed as one
value: which NaN an operation on NaNs returns (sign, payload) depends on the
operand order the compiler picks and is no part of the results.
"""

import argparse
import ctypes
import hashlib
import os
import struct
import sys
from pathlib import Path

# The generators are the test suite's helper modules next to this script.
sys.path.insert(0, str(Path(__file__).resolve().parent))

import numpy as np
import scipy.sparse as sp
from hypothesis import HealthCheck, Phase, given, settings, strategies as st

import dornvex
from bound_systems import flat_systems, systems
from entry_points import NAMES
from harness import csr_matrices, values


def draw_inputs(strategy, count):
    """`count` values of `strategy`, the same on every run."""
    drawn = []

    @settings(
        max_examples=count,
        derandomize=True,
        database=None,
        deadline=None,
        phases=[Phase.generate],
        suppress_health_check=list(HealthCheck),
    )
    @given(strategy)
    def collect(value):
        drawn.append(value)

    collect()
    return drawn


class Digest:
    def __init__(self):
        self.hash = hashlib.sha256()

    def add(self, value):
        h = self.hash
        if value is None or isinstance(value, (bool, np.bool_)):
            h.update(b"b" + repr(value).encode())
        elif isinstance(value, (int, np.integer)):
            h.update(b"i" + str(int(value)).encode() + b";")
        elif isinstance(value, float):
            h.update(b"f" + (b"nan" if value != value else struct.pack("<d", value)))
        elif isinstance(value, str):
            h.update(b"s" + value.encode() + b"\0")
        elif isinstance(value, (list, tuple)):
            h.update(b"(" + str(len(value)).encode() + b";")
            for item in value:
                self.add(item)
        elif isinstance(value, dict):
            h.update(b"{" + str(len(value)).encode() + b";")
            for key, item in value.items():  # insertion order is part of the result
                self.add(key)
                self.add(item)
        elif isinstance(value, np.ndarray):
            h.update(f"a{value.dtype.str}{value.shape}{value.flags.f_contiguous}".encode())
            if value.dtype.kind == "f":
                value = np.where(np.isnan(value), np.nan, value).astype(value.dtype)
            h.update(np.ascontiguousarray(value).tobytes())
        elif sp.issparse(value):
            h.update(f"m{type(value).__name__}{value.shape}".encode())
            for array in (value.data, value.indices, value.indptr):
                self.add(np.asarray(array))
        elif isinstance(value, BaseException):
            h.update(f"e{type(value).__name__}: {value}".encode())
        else:
            raise TypeError(f"cannot hash {type(value)!r}")

    def hexdigest(self):
        return self.hash.hexdigest()


def analyses():
    """(name, strategy of argument lists, function), in registration order."""
    flags = st.sampled_from([False, True, None, 0, 1])
    arguments = {
        "get_free_variables_groups": st.tuples(csr_matrices()),
        "ineq_red_old": flat_systems().map(tuple),
        "ineq_red": systems(),
        "to_reduced_row_echelon_form": st.tuples(csr_matrices(dtype=np.float64)),
        "extract_determinable_variables": st.tuples(csr_matrices(), values(), flags),
        "define_constraints_properties": st.tuples(csr_matrices()),
    }
    return [(name, arguments[name], getattr(dornvex, name)) for name in NAMES]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--examples", type=int, default=300, help="inputs per analysis")
    args = parser.parse_args()

    inputs, results = Digest(), Digest()
    lines = []
    libc = ctypes.CDLL(None)
    for name, strategy, function in analyses():
        cases = draw_inputs(strategy, args.examples)
        mine = Digest()
        for case in cases:
            inputs.add(list(case))
            # The elimination writes progress marks to the C stdout: they go
            # to /dev/null, so that only the digests are printed.
            sys.stdout.flush()
            libc.fflush(None)
            saved, null = os.dup(1), os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, 1)
            try:
                result = function(*case)
            except Exception as error:  # the exception is the result
                result = error
            finally:
                libc.fflush(None)
                os.dup2(saved, 1)
                os.close(saved)
                os.close(null)
            for digest in (mine, results):
                digest.add(name)
                digest.add(result)
        lines.append(f"{name:32} {len(cases):5d} {mine.hexdigest()}")
    print("\n".join(lines))
    print(f"inputs  {inputs.hexdigest()}")
    print(f"results {results.hexdigest()}")


if __name__ == "__main__":
    main()
