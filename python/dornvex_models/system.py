"""The constraint system that every reader returns, and the arguments of the
analyses built from it."""

import os
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, Optional, Union, cast

import numpy as np
import scipy.sparse as sp

F32 = np.float32

#: A file name, given as a str or as a path object such as ``pathlib.Path``.
StrPath = Union[str, "os.PathLike[str]"]


@dataclass(eq=False, repr=False)
class ConstraintSystem:
    """``lower <= matrix @ x <= upper`` with ``bounds[:, 0] <= x <= bounds[:, 1]``.

    - ``matrix``: ``scipy.sparse.csr_matrix`` of float32, one row per
      constraint, one column per variable, int32 index arrays;
    - ``lower``, ``upper``: float32 arrays of the constraint bounds (length
      rows), ``-inf`` / ``inf`` for a missing side;
    - ``bounds``: float32 array (columns x 2) of the variable bounds, lower
      in column 0, upper in column 1, C-contiguous;
    - ``row_names``, ``column_names``: tuples of str, one per row / column;
    - ``name``: the model's own name; ``source``: the file it was read from;
      ``format``: "mps", "lp", "sbml", "npz", "cobra-json", "cobra-mat",
      "cobra" or "highs" (empty when built in code);
    - ``matrix64``, ``lower64``, ``upper64``, ``bounds64``: the model's own
      float64 values of the same arrays, as the file holds them (the float32
      arrays are their rounding to nearest).  Readers fill them; a system
      built from arrays may leave them None, and then the float32 arrays
      are the model (``file_matrix()`` and friends give either);
    - ``warnings``: what the reader found wrong with the file and read all
      the same, or what it assumed, one line per kind (a tuple of str);
    - ``reading``: the reader's details for the JSON report, or None (for
      SBML: the file's own ids, every libSBML message, the bounds it
      defaulted and the boundary species).

    A system is built from plain arrays as well::

        ConstraintSystem(matrix=A, lower=lo, upper=hi, bounds=np.c_[lb, ub],
                         row_names=[...], column_names=[...], name="mine")

    with any SciPy sparse matrix or dense array ``A``; float64 input is kept
    in the ``*64`` fields when they are not given.

    The arrays are converted on construction (``ValueError`` for shapes that
    do not fit together); the readers never change them afterwards.
    """

    matrix: sp.csr_matrix
    lower: np.ndarray
    upper: np.ndarray
    bounds: np.ndarray
    row_names: Sequence[str] = ()  # kept as a tuple
    column_names: Sequence[str] = ()
    name: str = ""
    source: str = ""
    format: str = ""
    matrix64: Optional[sp.csr_matrix] = None
    lower64: Optional[np.ndarray] = None
    upper64: Optional[np.ndarray] = None
    bounds64: Optional[np.ndarray] = None
    warnings: Sequence[str] = ()  # kept as a tuple
    reading: Optional[dict[str, Any]] = None

    def __post_init__(self) -> None:
        self.warnings = tuple(str(w) for w in self.warnings)
        given = self.matrix
        if self.matrix64 is None and getattr(given, "dtype", None) == np.float64:
            self.matrix64 = given
        for name in ("lower", "upper", "bounds"):
            value = getattr(self, name)
            if getattr(self, name + "64") is None and getattr(value, "dtype", None) == np.float64:
                setattr(self, name + "64", value)
        matrix = sp.csr_matrix(self.matrix, dtype=F32)
        m, n = matrix.shape
        if matrix.indices.dtype != np.int32 or matrix.indptr.dtype != np.int32:
            matrix = sp.csr_matrix(
                (matrix.data, matrix.indices.astype(np.int32), matrix.indptr.astype(np.int32)),
                shape=(m, n),
            )
        with np.errstate(over="ignore"):  # beyond float32's range: +-inf, as the *64 keep
            lower = np.ascontiguousarray(self.lower, dtype=F32).reshape(-1)
            upper = np.ascontiguousarray(self.upper, dtype=F32).reshape(-1)
            bounds = np.ascontiguousarray(self.bounds, dtype=F32)
        if lower.shape != (m,) or upper.shape != (m,):
            raise ValueError(
                "constraint bounds need %d values each, got %d and %d" % (m, lower.size, upper.size)
            )
        if bounds.shape != (n, 2):
            raise ValueError("variable bounds must have shape (%d, 2), got %s" % (n, bounds.shape))
        row_names = tuple(map(str, self.row_names)) or tuple("R%d" % i for i in range(m))
        column_names = tuple(map(str, self.column_names)) or tuple("C%d" % j for j in range(n))
        if len(row_names) != m or len(column_names) != n:
            raise ValueError(
                "%d row names and %d column names for a %d x %d matrix"
                % (len(row_names), len(column_names), m, n)
            )
        self.matrix, self.lower, self.upper, self.bounds = matrix, lower, upper, bounds
        self.row_names, self.column_names = row_names, column_names
        if self.matrix64 is not None:
            m64 = sp.csr_matrix(self.matrix64, dtype=np.float64, copy=True)
            if m64.shape != (m, n):
                raise ValueError("matrix64 must have shape %s, got %s" % ((m, n), m64.shape))
            m64.sort_indices()
            self.matrix64 = m64
        for name, shape in (("lower64", (m,)), ("upper64", (m,)), ("bounds64", (n, 2))):
            value = getattr(self, name)
            if value is not None:
                value = np.array(value, dtype=np.float64).reshape(shape)
                value.setflags(write=False)
                setattr(self, name, value)

    def __repr__(self) -> str:
        return "ConstraintSystem(name=%r, format=%r, rows=%d, columns=%d, nonzeros=%d%s)" % (
            self.name,
            self.format,
            self.rows,
            self.columns,
            self.nonzeros,
            ", source=%r" % self.source if self.source else "",
        )

    # --- the model's own float64 values ------------------------------------------

    def file_matrix(self) -> sp.csr_matrix:
        """The coefficients as float64: ``matrix64``, or the float32 matrix."""
        if self.matrix64 is not None:
            return self.matrix64
        return sp.csr_matrix(self.matrix, dtype=np.float64)

    def file_lower(self) -> np.ndarray:
        return self.lower64 if self.lower64 is not None else self.lower.astype(np.float64)

    def file_upper(self) -> np.ndarray:
        return self.upper64 if self.upper64 is not None else self.upper.astype(np.float64)

    def file_bounds(self) -> np.ndarray:
        """The variable bounds as float64 (variables x 2)."""
        return self.bounds64 if self.bounds64 is not None else self.bounds.astype(np.float64)

    # --- sizes ---------------------------------------------------------------

    @property
    def rows(self) -> int:
        return self.matrix.shape[0]

    @property
    def columns(self) -> int:
        return self.matrix.shape[1]

    @property
    def nonzeros(self) -> int:
        """Stored entries of the matrix, as read."""
        return int(self.matrix.nnz)

    # --- arguments of the analyses -------------------------------------------

    def constraint_bound_columns(self) -> tuple[sp.csc_matrix, sp.csc_matrix]:
        """``(lower, upper)`` as one-column ``scipy.sparse.csc_matrix`` objects
        for ``ineq_red``, with every entry stored, zeros and infinities
        included: ``ineq_red`` reads an entry that is not stored as 0."""
        return bound_column(self.lower), bound_column(self.upper)

    def ineq_red_arguments(
        self,
    ) -> tuple[np.ndarray, sp.csr_matrix, sp.csc_matrix, sp.csc_matrix]:
        """``(bounds, matrix, lower, upper)``: the four arguments of
        ``dornvex.ineq_red``; ``bounds`` is a copy."""
        lower, upper = self.constraint_bound_columns()
        return self.bounds.copy(), self.matrix, lower, upper

    def ineq_red_old_arguments(self) -> tuple[np.ndarray, ...]:
        """The seven arguments of ``dornvex.ineq_red_old``: a copy of the
        bounds (which it tightens in place), the constraint bounds and the
        column, magnitude, sign and row tables."""
        return (self.bounds.copy(), *flat_tables(self.matrix, self.columns, self.lower, self.upper))

    def equality_rows(self) -> np.ndarray:
        """Indices of the constraints with ``lower == upper`` (finite)."""
        return np.flatnonzero((self.lower == self.upper) & np.isfinite(self.lower))

    def echelon_matrix(self) -> sp.csr_matrix:
        """The equality constraints as a float64 matrix for
        ``dornvex.to_reduced_row_echelon_form``: their coefficients followed
        by two columns that both hold the right-hand side, which the
        elimination carries along without pivoting in them."""
        rows = self.equality_rows()
        a = sp.csr_matrix(self.matrix[rows], dtype=np.float64)
        rhs = self.lower[rows].astype(np.float64).reshape(-1, 1)
        carried = sp.csr_matrix(np.hstack([rhs, rhs]))
        # format="csr" gives a csr_matrix, which not every version of the
        # SciPy stubs can tell from the argument.
        out = cast(sp.csr_matrix, sp.hstack([a, carried], format="csr", dtype=np.float64))
        out.sort_indices()
        return out

    def save_npz(self, path: StrPath) -> None:
        """Writes the system in the layout that ``read_npz`` reads, with the
        model's own float64 values where the system holds them."""
        matrix = self.matrix64 if self.matrix64 is not None else self.matrix
        np.savez_compressed(
            path,
            data=matrix.data,
            indices=matrix.indices.astype(np.int32),
            indptr=matrix.indptr.astype(np.int32),
            shape=np.array(self.matrix.shape, dtype=np.int64),
            lower=self.lower64 if self.lower64 is not None else self.lower,
            upper=self.upper64 if self.upper64 is not None else self.upper,
            bounds=self.bounds64 if self.bounds64 is not None else self.bounds,
            row_names=np.array(self.row_names, dtype=str),
            column_names=np.array(self.column_names, dtype=str),
            name=np.array(self.name),
        )


def bound_column(values: Any) -> sp.csc_matrix:
    """A one-column csc_matrix of float32 holding every value as a stored
    entry (``ineq_red`` reads an entry that is not stored as 0)."""
    values = np.ascontiguousarray(values, dtype=F32).reshape(-1)
    m = values.size
    return sp.csc_matrix(
        (values.copy(), np.arange(m, dtype=np.int32), np.array([0, m], dtype=np.int32)),
        shape=(m, 1),
    )


def flat_tables(
    matrix: Any, variables: int, lower: Any, upper: Any
) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """``(lower, upper, columns, magnitudes, signs, rows)``: the last six
    arguments of ``dornvex.ineq_red_old`` for ``matrix`` with ``variables``
    variables.

    Row i of ``columns`` lists the stored columns of constraint i in storage
    order, ``magnitudes`` and ``signs`` their absolute values and signs (-1
    for a negative coefficient, +1 otherwise), row k of ``rows`` the
    constraints that store variable k, ascending; ``columns`` and ``rows``
    are padded with -1, ``magnitudes`` with 0 and ``signs`` with +1.  Stored
    zeros are left out.  For a matrix with sorted rows and no stored zeros
    these are the tables of ``define_constraints_properties`` and
    ``ineq_red_old`` gives the bounds that ``ineq_red`` gives.  ``lower`` and
    ``upper`` may be arrays or one-column sparse matrices.
    """
    a = sp.csr_matrix(matrix, dtype=F32, copy=True)
    a.eliminate_zeros()
    m = a.shape[0]
    counts = np.diff(a.indptr)
    w = max(int(counts.max(initial=0)), 1)
    C = np.full((m, w), -1, np.int32)
    M = np.zeros((m, w), F32)
    S = np.ones((m, w), F32)
    rows = np.repeat(np.arange(m), counts)
    pos = np.arange(a.nnz) - np.repeat(a.indptr[:-1], counts)
    C[rows, pos] = a.indices
    M[rows, pos] = np.abs(a.data)
    S[rows, pos] = np.where(a.data < 0, -1, 1)
    t = a.tocsc()
    t.sort_indices()
    ccounts = np.zeros(variables, dtype=np.int64)
    ccounts[: t.shape[1]] = np.diff(t.indptr)
    row_table_width = int(ccounts.max(initial=0))
    T = np.full((variables, row_table_width), -1, np.int32)
    crow = np.repeat(np.arange(t.shape[1]), np.diff(t.indptr))
    cpos = np.arange(t.nnz) - np.repeat(t.indptr[:-1], np.diff(t.indptr))
    T[crow, cpos] = t.indices
    return _dense(lower), _dense(upper), C, M, S, T


def _dense(values: Any) -> np.ndarray:
    if sp.issparse(values):
        values = cast(Any, values).toarray()
    return np.ascontiguousarray(values, dtype=F32).reshape(-1)
