"""The six entry points of the module, once for every test that goes over
them: their names in registration order, their parameter names, and one
call of each of the five that take a sparse matrix."""

import numpy as np
import scipy.sparse as sp

import dornvex

#: registration order
NAMES = (
    "get_free_variables_groups",
    "ineq_red_old",
    "ineq_red",
    "to_reduced_row_echelon_form",
    "extract_determinable_variables",
    "define_constraints_properties",
)

PARAMETERS = {
    "get_free_variables_groups": ["constraints"],
    "ineq_red_old": ["bounds", "lower", "upper", "columns", "magnitudes", "signs", "rows"],
    "ineq_red": ["bounds", "constraints", "lower", "upper"],
    "to_reduced_row_echelon_form": ["matrix"],
    "extract_determinable_variables": ["constraints", "tolerance", "flag"],
    "define_constraints_properties": ["constraints"],
}

#: the entry points that take a sparse constraint matrix (every one but
#: ineq_red_old), in registration order
SPARSE = tuple(name for name in NAMES if name != "ineq_red_old")


def sparse_calls():
    """One call of each of SPARSE with the matrix as its argument, for
    matrices of up to 3 columns and 2 rows; results as plain lists."""
    b = np.float32([[0, 5]] * 3)
    lo = sp.csc_matrix(np.float32([[0], [0]]))
    hi = sp.csc_matrix(np.float32([[1], [1]]))
    calls = {
        "get_free_variables_groups": lambda m: dornvex.get_free_variables_groups(m),
        "define_constraints_properties": lambda m: dornvex.define_constraints_properties(m),
        "extract_determinable_variables": lambda m: dornvex.extract_determinable_variables(
            m, 0.5, False
        ),
        "to_reduced_row_echelon_form": lambda m: (
            dornvex.to_reduced_row_echelon_form(m).toarray().tolist()
        ),
        "ineq_red": lambda m: dornvex.ineq_red(b, m, lo, hi).tolist(),
    }
    return {name: calls[name] for name in SPARSE}
