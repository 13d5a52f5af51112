"""Calls all six entry points of dornvex with malformed and adversarial
arguments: random index and value arrays of random types, lengths and
layouts, huge and negative values, NaN, wrong dimensions, and the hostile
objects of hostile.py.

Run by tests/test_asan_fuzz.py against a build with AddressSanitizer and
UndefinedBehaviorSanitizer; any report or crash there fails the test.  Case
k of seed s is drawn from its own generator, so one case can be replayed
alone:

    python tests/fuzz_entry_points.py --seed S --first K --count 1 --show

The first line of standard output names the module file; before each case
its number is written (line-buffered), so the last number printed names the
case that crashed.  At the end a line "outcomes {...}" counts results and
exception types per entry point.
"""

import argparse
import contextlib
import os
import sys
import warnings

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dornvex
import hostile
from entry_points import NAMES

INDEX_TYPES = ["i1", "u1", "i2", "u2", "i4", "u4", "i8", "u8", ">i4", ">i8", "?", "f8", "f4"]
VALUE_TYPES = [
    "f4",
    "f4",
    "f8",
    "f8",
    ">f4",
    ">f8",
    "f2",
    "i4",
    "u8",
    "?",
    "c8",
    "O",
    "U3",
    "M8[s]",
    "g",
]
SPECIAL = [
    0.0,
    -0.0,
    np.nan,
    -np.nan,
    np.inf,
    -np.inf,
    1e-45,
    1e-30,
    1e30,
    3.4e38,
    -1.0,
    1.0,
    2.0**-22,
    2.0**-23,
]
HUGE = [2**31 - 1, 2**31, 2**32 - 1, 2**32 + 1, 2**63 - 1, -(2**31), -1, -2]


class Draw:
    """Random pieces for one case."""

    def __init__(self, seed, case):
        self.rng = np.random.default_rng([seed, case])

    def chance(self, p):
        return self.rng.random() < p

    def pick(self, options):
        return options[int(self.rng.integers(len(options)))]

    def size(self, limit=6):
        return int(self.rng.integers(0, limit + 1))

    def ints(self, count, low, high, huge=0.05):
        """Integers in [low, high], now and then a huge or negative one."""
        out = [int(v) for v in self.rng.integers(low, max(low, high) + 1, count)]
        for k in range(count):
            if self.chance(huge):
                out[k] = self.pick(HUGE)
        return out

    def floats(self, count):
        out = self.rng.standard_normal(count) * 10.0 ** self.rng.integers(-3, 4)
        for k in range(count):
            if self.chance(0.2):
                out[k] = self.pick(SPECIAL)
        return out

    def as_array(self, values, dtype):
        """values as an array of dtype (by NumPy's unsafe cast, wrapping
        huge integers), sometimes non-contiguous, read-only or 2-D."""
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                source = np.array(values, dtype=object)
                if np.dtype(dtype).kind in "iub":
                    source = np.array(
                        [int(v) if np.isfinite(float(v)) else 0 for v in values], dtype=object
                    )
                    a = np.array([v % 2**64 for v in source], dtype=np.uint64).astype(dtype)
                elif np.dtype(dtype).kind == "M":
                    a = np.array(
                        [int(v) % 1000 if np.isfinite(float(v)) else 0 for v in values], dtype="i8"
                    ).astype(dtype)
                elif np.dtype(dtype).kind == "U":
                    a = np.array([str(v)[:3] for v in values], dtype=dtype)
                else:
                    a = np.array(values, dtype=np.float64).astype(dtype)
        except (OverflowError, ValueError, TypeError):
            a = np.zeros(len(values), dtype=np.float64)
        roll = self.rng.random()
        if roll < 0.15:
            a = np.repeat(a, 2)[::2]
        elif roll < 0.2:
            a = a.copy()
            a.flags.writeable = False
        elif roll < 0.23:
            a = a.reshape(1, -1)
        return a


# --- sparse arguments --------------------------------------------------------


def sparse(d, fmt="csr", dtype=np.float32, max_outer=6, max_inner=6, malformed=True):
    """A SciPy compressed matrix whose arrays and shape are set directly:
    mostly consistent, often not (unless `malformed` is false: SciPy's own
    conversions, which run on any matrix not of the class an argument
    takes, do not check the structure and crash on a malformed one)."""
    outer, inner = d.size(max_outer), d.size(max_inner)
    if d.chance(0.1):
        outer, inner = d.pick([(outer, inner), (inner, 0), (0, inner)])
    lengths = [d.size(4) for _ in range(outer)]
    indptr = [0, *np.cumsum(lengths)]
    nnz = indptr[-1]
    indices = d.ints(nnz, 0, max(inner - 1, 0))
    data = d.floats(nnz)
    # Break one piece of the structure now and then.
    roll = d.rng.random() if malformed else 1.0
    if roll < 0.08 and outer:
        indptr[d.size(outer)] = d.pick([*HUGE, nnz + 1, -1])
    elif roll < 0.14:
        indptr = indptr[: d.size(len(indptr))]
    elif roll < 0.2:
        indptr = indptr + [nnz] * d.size(3)
    elif roll < 0.26:
        indices = indices[: d.size(len(indices))]
    elif roll < 0.32:
        data = data[: d.size(len(data))]
    elif roll < 0.36 and nnz:
        indices[d.size(nnz - 1)] = d.pick([inner, inner + 1, -1, 2**31, 2**40])
    shape = (outer, inner) if fmt == "csr" else (inner, outer)
    if malformed and d.chance(0.08):
        shape = d.pick(
            [
                (2**31, 1),
                (shape[0], -1),
                (float(shape[0]), shape[1]),
                (shape[0],),
                (*shape, 1),
                [shape[0], shape[1]],
                (shape[0], "2"),
                (np.int64(shape[0]), np.uint8(shape[1])),
            ]
        )
    cls = sp.csr_matrix if fmt == "csr" else sp.csc_matrix
    if not malformed:
        indices = [min(max(v, 0), max(inner - 1, 0)) for v in indices] if inner else []
        if not inner:
            indptr, data = [0] * (outer + 1), []
        return cls(
            (np.asarray(data, dtype), np.asarray(indices, np.int32), np.asarray(indptr, np.int32)),
            shape=shape,
        )
    m = cls((0, 0), dtype=dtype)
    m.indptr = d.as_array(indptr, d.pick(INDEX_TYPES[:10] if d.chance(0.9) else INDEX_TYPES))
    m.indices = d.as_array(indices, d.pick(INDEX_TYPES[:10] if d.chance(0.9) else INDEX_TYPES))
    m.data = d.as_array(data, d.pick(VALUE_TYPES if d.chance(0.3) else ["f4", "f8"]))
    m._shape = shape
    return m


def well_formed(d, fmt, dtype, max_outer, max_inner, hostile_forms=True):
    """A consistent matrix, now and then in a hostile form of hostile.py
    (only for the class the argument takes: converting a hostile subclass of
    another format can crash SciPy itself)."""
    m = sparse(d, fmt, dtype, max_outer, max_inner, malformed=False)
    if hostile_forms and d.chance(0.3):
        with contextlib.suppress(Exception):  # a route that does not apply to this matrix
            m = d.pick(list(hostile.ROUTES.values()))(m)
    return m


def matrix_argument(d, dtype=np.float32, max_outer=6, max_inner=6):
    """A constraint matrix, or something else that may or may not convert."""
    roll = d.rng.random()
    if roll < 0.75:
        return sparse(d, "csr", dtype, max_outer, max_inner)
    if roll < 0.85:
        return well_formed(d, "csr", dtype, max_outer, max_inner)
    if roll < 0.9:
        return (
            d.floats(d.size() * d.size()).reshape(-1, 1)
            if d.chance(0.5)
            else d.floats(d.size()).tolist()
        )
    if roll < 0.95:
        return well_formed(d, "csc", dtype, max_outer, max_inner, hostile_forms=False)
    return d.pick([None, "matrix", 3.0, [[1, 2], [3]], np.zeros((2, 2, 2)), object()])


def bound_vector(d, m):
    """A constraint-bound vector for m constraints: a column, a row, or
    neither."""
    if d.chance(0.7):
        v = sp.csc_matrix(d.floats(m).reshape(m, 1).astype(np.float32))
        if d.chance(0.5):
            # Stored indices in any order, repeated, sometimes out of range.
            k = d.size(m + 2)
            v = sp.csc_matrix(
                (np.zeros(0, np.float32), np.zeros(0, np.int32), np.zeros(2, np.int32)),
                shape=(m, 1),
            )
            v.indices = d.as_array(d.ints(k, 0, max(m - 1, 0)), d.pick(INDEX_TYPES[:10]))
            v.data = d.as_array(d.floats(k), d.pick(["f4", "f8", ">f4"]))
            v.indptr = d.as_array([0, k] if d.chance(0.9) else [0, k + 1], "i4")
        return v
    if d.chance(0.5):
        return sp.csc_matrix(d.floats(m).reshape(1, m).astype(np.float32))
    if d.chance(0.2):
        fmt = d.pick(["csc", "csr"])
        return well_formed(d, fmt, np.float32, 3, 3, hostile_forms=fmt == "csc")
    return sparse(d, "csc", np.float32)


def bounds_argument(d, rows):
    shape = d.pick(
        [
            (rows, 2),
            (rows, 2),
            (rows, 3),
            (rows + 1, 2),
            (rows, 1),
            (rows,),
            (max(rows - 1, 0), 2),
            (rows, 2, 1),
        ]
    )
    a = d.floats(int(np.prod(shape))).reshape(shape)
    dtype = d.pick(["f4", "f4", "f8", ">f4", "i4", "f2"])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        a = a.astype(dtype)
    if d.chance(0.1):
        a = np.asfortranarray(a)
    if d.chance(0.05):
        a = a.tolist()
    return a


# --- one case per entry point ------------------------------------------------


def groups(d):
    return (matrix_argument(d),)


def properties(d):
    return (matrix_argument(d),)


def determinable(d):
    tolerance = d.pick(
        [0.5, 0.0, -0.0, -1.0, np.nan, np.inf, 1e-30, 2**70, np.float64(0.1), "0.5", None]
    )
    flag = d.pick([False, True, None, 0, 1, np.bool_(True), "yes", [1]])
    return (matrix_argument(d), tolerance, flag)


def elimination(d):
    return (matrix_argument(d, np.float64, max_outer=8, max_inner=8),)


def bound_tightening(d):
    a = matrix_argument(d)
    rows, cols = (
        getattr(a, "shape", (3, 3)) if isinstance(getattr(a, "shape", None), tuple) else (3, 3)
    )
    rows = rows if isinstance(rows, int) and 0 <= rows < 100 else 3
    cols = cols if isinstance(cols, int) and 0 <= cols < 100 else 3
    return (bounds_argument(d, cols), a, bound_vector(d, rows), bound_vector(d, rows))


def table(d, shape, dtype, low, high):
    count = int(np.prod(shape))
    if (np.dtype(dtype).kind == "f" and dtype not in ("f4", ">f4")) or np.dtype(dtype).kind in "iu":
        values = d.ints(count, low, high if d.chance(0.9) else high + 1, huge=0.01)
        if np.dtype(dtype).kind == "f" and d.chance(0.3) and count:
            values[d.size(count - 1)] = 0.5
    else:
        values = d.floats(count)
    a = d.as_array(values, dtype)
    with contextlib.suppress(ValueError):
        a = a.reshape(shape)
    if d.chance(0.08) and a.ndim == 2:
        a = np.asfortranarray(a)
    return a


def flat_bound_tightening(d):
    variables, n, w, w7 = d.size(5), d.size(5), d.size(4), d.size(4)
    dims = lambda shape: shape if d.chance(0.97) else d.pick([shape[:1], (*shape, 1), ()])
    grow = lambda shape: tuple(s + d.size(1) for s in shape)
    float_type = lambda: d.pick(["f4", "f4", "f4", "f8", ">f4", "i4"])
    int_type = lambda: d.pick(["i4", "i4", "i4", "i4", "i8", "u4", "f8", ">i4", "u1"])
    bounds = table(
        d, dims((variables, 2 + d.size(1) - (1 if d.chance(0.05) else 0))), float_type(), 0, 0
    )
    lower = table(d, dims((n + d.size(1) - (1 if d.chance(0.1) else 0),)), float_type(), 0, 0)
    upper = table(d, dims((n + d.size(1) - (1 if d.chance(0.1) else 0),)), float_type(), 0, 0)
    columns = table(d, dims((n, w)), int_type(), -1, variables - 1)
    magnitudes = table(
        d, dims(grow((n, w)) if d.chance(0.9) else (max(n - 1, 0), w)), float_type(), 0, 0
    )
    signs = table(d, dims(grow((n, w))), float_type(), 0, 0)
    rows = table(
        d, dims((variables + d.size(1) - (1 if d.chance(0.2) else 0), w7)), int_type(), -1, n - 1
    )
    if d.chance(0.05):
        columns = d.pick([hostile.FlippingArray, Shrinking])(np.asarray(columns))
    return (bounds, lower, upper, columns, magnitudes, signs, rows)


class Shrinking:
    """An array-like whose __array__ gives the honest array first and one
    element of it later."""

    def __init__(self, honest):
        self.honest = honest
        self.calls = 0

    def __array__(self, dtype=None, copy=None):
        self.calls += 1
        return self.honest if self.calls == 1 else self.honest.reshape(-1)[:1].reshape(1, 1)


CASE_MAKERS = {
    "get_free_variables_groups": groups,
    "ineq_red_old": flat_bound_tightening,
    "ineq_red": bound_tightening,
    "to_reduced_row_echelon_form": elimination,
    "extract_determinable_variables": determinable,
    "define_constraints_properties": properties,
}
ENTRY_POINTS = [(name, CASE_MAKERS[name]) for name in NAMES]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--seed", type=int, required=True)
    ap.add_argument("--first", type=int, default=0)
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--show", action="store_true", help="print each case's arguments")
    args = ap.parse_args()
    out = os.fdopen(os.dup(1), "w", buffering=1)
    out.write(f"module {dornvex.__file__}\n")
    outcomes = {}
    for case in range(args.first, args.first + args.count):
        d = Draw(args.seed, case)
        name, make = ENTRY_POINTS[case % len(ENTRY_POINTS)]
        try:
            call_args = make(d)
        except Exception as e:  # a fuzz case that could not be formed
            outcomes["setup " + type(e).__name__] = outcomes.get("setup " + type(e).__name__, 0) + 1
            continue
        out.write(f"{case}\n")
        if args.show:
            out.write(f"{name}{call_args!r}\n")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                getattr(dornvex, name)(*call_args)
                key = "result"
            except Exception as e:  # the type is the outcome
                key = type(e).__name__
        key = f"{name}: {key}"
        outcomes[key] = outcomes.get(key, 0) + 1
    out.write(f"outcomes {outcomes!r}\n")


if __name__ == "__main__":
    main()
