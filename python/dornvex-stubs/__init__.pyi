"""Fast, exact analyses of sparse linear constraint systems.

Type information for the extension module ``dornvex``.  Every function takes
its arguments by position only.  A constraint matrix is a
``scipy.sparse.csr_matrix`` of float32; other SciPy sparse formats and
arrays, NumPy arrays and lists of lists are accepted and converted by
``scipy.sparse.csr_matrix(...)`` first (float64 values round to float32).
"""

from typing import Any, SupportsFloat, SupportsIndex

import numpy as np
from numpy.typing import ArrayLike, NDArray
from scipy.sparse import csc_matrix, csr_matrix, sparray, spmatrix
from typing_extensions import TypeAlias

# A sparse matrix argument: csr_matrix (csc_matrix for the constraint
# bounds of ineq_red) as it stands, anything else after conversion.
_Matrix: TypeAlias = csr_matrix[Any] | csc_matrix[Any] | spmatrix | sparray | ArrayLike
# A float32 scalar: anything that converts to float.
_Float: TypeAlias = SupportsFloat | SupportsIndex
# A bool: True and False, None (false), and numbers with a truth value.
_Flag: TypeAlias = bool | int | float | np.bool_ | np.number[Any] | None

__version__: str

def get_free_variables_groups(constraints: _Matrix, /) -> list[tuple[list[int], list[int]]]:
    """Groups (rows, columns) of constraints and variables linked by nonzero coefficients."""

def ineq_red_old(
    bounds: ArrayLike,
    lower: ArrayLike,
    upper: ArrayLike,
    columns: ArrayLike,
    magnitudes: ArrayLike,
    signs: ArrayLike,
    rows: ArrayLike,
    /,
) -> NDArray[np.float32]:
    """Tightens the variable bounds in place by propagation through flat constraint tables."""

def ineq_red(
    bounds: ArrayLike, constraints: _Matrix, lower: _Matrix, upper: _Matrix, /
) -> NDArray[np.float32]:
    """Tightens the variable bounds through a sparse constraint matrix; returns new bounds."""

def to_reduced_row_echelon_form(matrix: _Matrix, /) -> csr_matrix[np.float64]:
    """Gauss-Jordan elimination; the last two columns are right-hand sides that never pivot."""

def extract_determinable_variables(
    constraints: _Matrix, tolerance: _Float, flag: _Flag, /
) -> tuple[list[int], list[int]]:
    """Constraints with one coefficient above the tolerance, and that variable: (columns, rows)."""

def define_constraints_properties(
    constraints: _Matrix, /
) -> tuple[list[list[int]], list[list[float]], list[list[int]], dict[int, dict[int, int]]]:
    """Per constraint its nonzero columns, magnitudes and signs; per variable its positions."""
