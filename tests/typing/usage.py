"""Typed use of dornvex, checked by mypy and pyright (tests/test_typing.py).

Never run: the checkers read it.  Each assert_type states the exact result
type the stubs give; each ignored line is a call the stubs must reject (the
checkers are told to report ignores that are not needed).
"""

import numpy as np
import scipy.sparse as sp
from numpy.typing import NDArray
from typing_extensions import assert_type

import dornvex

m32 = sp.csr_matrix(np.array([[0, 2, 0], [1, 1, 0]], dtype=np.float32))
dense = np.array([[0.0, 2.0], [1.0, 1.0]])
bounds = np.zeros((2, 2), dtype=np.float32)
lo = sp.csc_matrix(np.zeros((2, 1), dtype=np.float32))

assert_type(dornvex.__version__, str)

# Every accepted form of a constraint matrix.
assert_type(dornvex.get_free_variables_groups(m32), list[tuple[list[int], list[int]]])
dornvex.get_free_variables_groups(sp.csc_matrix(m32))
dornvex.get_free_variables_groups(sp.coo_matrix(m32))
dornvex.get_free_variables_groups(dense)
dornvex.get_free_variables_groups([[1.0, 0.0], [0.0, 2.0]])

assert_type(
    dornvex.define_constraints_properties(m32),
    tuple[list[list[int]], list[list[float]], list[list[int]], dict[int, dict[int, int]]],
)
columns, magnitudes, signs, positions = dornvex.define_constraints_properties(m32)
assert_type(positions[0][1], int)

assert_type(dornvex.extract_determinable_variables(m32, 1e-6, False), tuple[list[int], list[int]])
dornvex.extract_determinable_variables(m32, 1, 0)
dornvex.extract_determinable_variables(m32, np.float32(0.5), None)
dornvex.extract_determinable_variables(m32, 0.0, np.bool_(True))

reduced = dornvex.to_reduced_row_echelon_form(sp.csr_matrix(dense))
assert_type(reduced, sp.csr_matrix[np.float64])

assert_type(dornvex.ineq_red(bounds, m32, lo, lo), NDArray[np.float32])
assert_type(dornvex.ineq_red([[0.0, 1.0], [0.0, 1.0]], m32, lo, lo), NDArray[np.float32])

one = np.ones((1, 2), dtype=np.float32)
tightened = dornvex.ineq_red_old(
    bounds,
    np.zeros(1, np.float32),
    [10.0],
    np.array([[0, 1]], np.int32),
    one,
    one,
    [[0], [0]],
)
assert_type(tightened, NDArray[np.float32])

# Calls the module rejects with TypeError: keywords, missing arguments, a
# str as the flag or as the tolerance.
dornvex.get_free_variables_groups(constraints=m32)  # type: ignore[call-arg]
dornvex.extract_determinable_variables(m32, 1e-6)  # type: ignore[call-arg]
dornvex.extract_determinable_variables(m32, 1e-6, "yes")  # type: ignore[arg-type]
dornvex.extract_determinable_variables(m32, "0.5", False)  # type: ignore[arg-type]
dornvex.to_reduced_row_echelon_form(m32, m32)  # type: ignore[call-arg]
