"""The value checks every reader applies, and the one error a reader raises.

``one_error`` makes any failure inside a reading library the reader's
``ModelReadError``; ``check_float32`` and its forms for matrices and named
vectors refuse values that the analyses' float32 arrays cannot hold.
"""

from __future__ import annotations

import functools
from collections.abc import Sequence
from typing import Callable, Protocol

import numpy as np
import scipy.sparse as sp
from numpy.typing import ArrayLike

from dornvex_models.errors import MissingExtraError, ModelReadError
from dornvex_models.system import ConstraintSystem, StrPath

from .files import DEFAULT_LIMITS, ReadLimits

F32 = np.float32
F32_MAX = float(np.finfo(F32).max)


class Reader(Protocol):
    """A model reader: ``reader(path, limits=None)``."""

    def __call__(self, path: StrPath, limits: ReadLimits | None = None) -> ConstraintSystem: ...


def one_error(reader: Callable[[StrPath, ReadLimits], ConstraintSystem]) -> Reader:
    """Any failure of a reader beyond its own checks (an exception from
    inside a reading library) becomes the reader's ModelReadError too."""

    @functools.wraps(reader)
    def read(path: StrPath, limits: ReadLimits | None = None) -> ConstraintSystem:
        try:
            return reader(path, limits or DEFAULT_LIMITS)
        except (ModelReadError, MissingExtraError, MemoryError):
            raise
        except Exception as e:
            raise ModelReadError(path, "cannot be read (%s: %s)" % (type(e).__name__, e)) from None

    return read


def csr_from_entries(
    rows: ArrayLike, cols: ArrayLike, vals: ArrayLike, shape: tuple[int, int]
) -> sp.csr_matrix:
    """The canonical CSR matrix (float64, sorted, duplicates summed, no
    stored zeros) of the entries ``vals`` at ``(rows, cols)``."""
    matrix = sp.coo_matrix(
        (
            np.asarray(vals, dtype=np.float64),
            (np.asarray(rows, dtype=np.int64), np.asarray(cols, dtype=np.int64)),
        ),
        shape=shape,
    ).tocsr()
    matrix.sum_duplicates()
    matrix.eliminate_zeros()
    matrix.sort_indices()
    return matrix


def check_matrix(
    path: StrPath,
    matrix: sp.csr_matrix,
    row_names: Sequence[str],
    column_names: Sequence[str],
    what: str = "the coefficient",
    place: str = "of constraint %r and variable %r",
) -> None:
    """The coefficients of a CSR matrix must be finite in float32; one that
    is not is named as ``what`` and ``place % (row name, column name)``."""

    def entry(k: int) -> str:
        i = int(np.searchsorted(matrix.indptr, k, side="right")) - 1
        return place % (row_names[i], column_names[matrix.indices[k]])

    check_float32(path, matrix.data, what, entry, False)


def check_named(path: StrPath, checks: Sequence[tuple[ArrayLike, str, Sequence[str]]]) -> None:
    """``_check_float32`` of each ``(values, what, names)``, infinities
    allowed, an entry named by ``names[k]``."""
    for values, what, names in checks:

        def entry(k: int, names: Sequence[str] = names) -> str:
            return repr(names[k])

        check_float32(path, values, what, entry, True)


def check_float32(
    path: StrPath,
    values: ArrayLike,
    what: str,
    names: Callable[[int], str],
    allow_infinite: bool,
) -> None:
    """Refuses finite float64 values that float32 cannot hold (they would
    become infinite), naming the first such entry."""
    values = np.asarray(values, dtype=np.float64)
    bad = np.isfinite(values) & (np.abs(values) > F32_MAX)
    if not allow_infinite:
        bad |= np.isinf(values)
    if bad.any():
        k = int(np.flatnonzero(bad.reshape(-1))[0])
        raise ModelReadError(
            path,
            "%s %s is %r, beyond the float32 range (largest magnitude %.6g)"
            % (what, names(k), float(values.reshape(-1)[k]), F32_MAX),
        )


def same_values(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """Where ``a`` and ``b`` hold the same value (NaN counting as the same)."""
    return (a == b) | (np.isnan(a) & np.isnan(b))
