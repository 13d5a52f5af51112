"""Runs the analyses of dornvex on a small generated constraint system.

    python examples/quickstart.py

The system: 8 constraints on 7 variables, built so that each analysis has
something to find (a fixed variable, two independent blocks, a chain).
"""

import numpy as np
import scipy.sparse as sp

import dornvex

#            x0   x1   x2   x3   x4   x5   x6
A = np.array(
    [
        [1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0],  # c0: x0 alone: determines x0
        [1.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0],  # c1: x0 + x1
        [0.0, 2.0, -1.0, 0.0, 0.0, 0.0, 0.0],  # c2: 2 x1 - x2
        [0.0, 0.0, 0.0, 3.0, 1.0, 0.0, 0.0],  # c3: 3 x3 + x4   (second block)
        [0.0, 0.0, 0.0, 0.0, -1.0, 1.0, 0.0],  # c4: -x4 + x5
        [0.0, 0.0, 0.0, 0.0, 0.0, 1e-9, 4.0],  # c5: tiny x5 + 4 x6: determines x6
        [0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0],  # c6: x2 alone
        [0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0],  # c7: empty
    ],
    dtype=np.float32,
)
constraints = sp.csr_matrix(A)
lower = np.array([0, 0, -10, 0, 0, 0, 0, 0], dtype=np.float32)  # constraint lower bounds
upper = np.array([5, 8, 10, 30, 4, 1, 20, 0], dtype=np.float32)  # constraint upper bounds
bounds = np.array([[0, 100]] * 7, dtype=np.float32)  # variable bounds


def section(title):
    print(f"\n== {title} ==")


print(
    f"constraint matrix: {constraints.shape[0]} constraints x {constraints.shape[1]} variables, "
    f"{constraints.nnz} stored coefficients"
)

section("extract_determinable_variables (tolerance 1e-6)")
columns, rows = dornvex.extract_determinable_variables(constraints, 1e-6, False)
for column, row in zip(columns, rows):
    print(f"constraint c{row} determines variable x{column}")

if hasattr(dornvex, "define_constraints_properties"):
    section("define_constraints_properties")
    cols, magnitudes, signs, positions = dornvex.define_constraints_properties(constraints)
    for i, (c, mag, sgn) in enumerate(zip(cols, magnitudes, signs)):
        terms = (
            " ".join(f"{'+' if s > 0 else '-'}{m:g}*x{j}" for j, m, s in zip(c, mag, sgn))
            or "(empty)"
        )
        print(f"c{i}: {terms}")
    for j, where in positions.items():
        print(f"x{j} appears in " + ", ".join(f"c{i} (position {k})" for i, k in where.items()))

if hasattr(dornvex, "get_free_variables_groups"):
    section("get_free_variables_groups")
    for rows_, cols_ in dornvex.get_free_variables_groups(constraints):
        print(f"constraints {rows_} with variables {cols_}")

if hasattr(dornvex, "to_reduced_row_echelon_form"):
    section("to_reduced_row_echelon_form (last two columns are right-hand sides)")
    augmented = sp.hstack([constraints, sp.csr_matrix(np.stack([lower, upper], axis=1))]).tocsr()
    reduced = dornvex.to_reduced_row_echelon_form(augmented.astype(np.float64))
    print()  # the progress marks "#" were written to standard output
    print(np.array2string(reduced.toarray(), precision=3, suppress_small=True))

if hasattr(dornvex, "ineq_red"):
    section("ineq_red (variable bounds tightened through the constraints)")
    tightened = dornvex.ineq_red(
        bounds,
        constraints,
        sp.csc_matrix(lower.reshape(-1, 1)),
        sp.csc_matrix(upper.reshape(-1, 1)),
    )
    for k, (lo, hi) in enumerate(tightened):
        print(f"x{k}: [{lo:g}, {hi:g}]")

if hasattr(dornvex, "ineq_red_old") and hasattr(dornvex, "define_constraints_properties"):
    section("ineq_red_old (the same propagation on flat tables, in place)")
    cols, magnitudes, signs, positions = dornvex.define_constraints_properties(constraints)
    width = max(1, max(map(len, cols)))
    pad = lambda lists, dtype, fill: np.array(
        [row + [fill] * (width - len(row)) for row in lists], dtype=dtype
    )
    row_table = [list(positions.get(k, {})) for k in range(constraints.shape[1])]
    w7 = max(1, max(map(len, row_table)))
    row_table = np.array([r + [-1] * (w7 - len(r)) for r in row_table], dtype=np.int32)
    in_place = bounds.copy()
    out = dornvex.ineq_red_old(
        in_place,
        lower,
        upper,
        pad(cols, np.int32, -1),
        pad(magnitudes, np.float32, 0),
        pad(signs, np.float32, 1),
        row_table,
    )
    print(
        f"returned the caller's array itself: {out is in_place}; "
        f"same bounds as ineq_red: {np.array_equal(out, tightened)}"
    )
