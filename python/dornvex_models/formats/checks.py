"""The checks every reader applies, and the one error a reader raises.

Every reader, and ``from_cobra`` / ``from_highs``, builds its system
through ``checked_system`` (the SBML reader through its two parts,
``check_matrix`` and ``check_named``), so that each family refuses the same
things with the same words:

- a coefficient that is NaN, infinite, or finite beyond float32's range
  (it would become infinite in the analyses' float32 arrays);
- a bound or constraint side that is NaN, or finite beyond float32's range
  (infinite sides are what a missing bound is, and are kept);
- two rows, or two columns, of the same name (the names are how every
  output identifies them).

``one_error`` makes any failure inside a reading library the reader's
``ModelReadError``.
"""

from __future__ import annotations

import functools
import math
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
    words: tuple[str, str] = ("row", "column"),
) -> None:
    """The coefficients of a CSR matrix must be finite in float32, and its
    row names and column names distinct (``check_names``); a coefficient that
    is not is named as ``what`` and ``place % (row name, column name)``."""
    check_names(path, row_names, column_names, words)

    def entry(k: int) -> str:
        i = int(np.searchsorted(matrix.indptr, k, side="right")) - 1
        return place % (row_names[i], column_names[matrix.indices[k]])

    check_float32(path, matrix.data, what, entry, False)


def check_named(path: StrPath, checks: Sequence[tuple[ArrayLike, str, Sequence[str]]]) -> None:
    """``check_float32`` of each ``(values, what, names)``, infinities
    allowed, an entry named by ``names[k]``."""
    for values, what, names in checks:

        def entry(k: int, names: Sequence[str] = names) -> str:
            return repr(names[k])

        check_float32(path, values, what, entry, True)


def check_names(
    path: StrPath,
    row_names: Sequence[str],
    column_names: Sequence[str],
    words: tuple[str, str] = ("row", "column"),
) -> None:
    """Refuses two rows, or two columns, of the same name (``words``: what a
    row and a column are called), naming the name and both positions."""
    for names, word in zip((row_names, column_names), words):
        if len(set(names)) == len(names):
            continue
        first: dict[str, int] = {}
        for k, name in enumerate(names):
            if name in first:
                raise ModelReadError(
                    path,
                    "two %ss are named %r (the %s %d and %d); names must be distinct"
                    % (word, name, word, first[name] + 1, k + 1),
                )
            first[name] = k


def check_float32(
    path: StrPath,
    values: ArrayLike,
    what: str,
    names: Callable[[int], str],
    allow_infinite: bool,
) -> None:
    """Refuses NaN, and finite float64 values that float32 cannot hold (they
    would become infinite), and infinities unless ``allow_infinite``, naming
    the first such entry."""
    values = np.asarray(values, dtype=np.float64).reshape(-1)
    finite = np.isfinite(values)
    bad = ~finite if not allow_infinite else np.isnan(values)
    bad |= finite & (np.abs(values) > F32_MAX)
    if bad.any():
        k = int(np.flatnonzero(bad)[0])
        value = float(values[k])
        if math.isnan(value):
            reason = "is not a number (NaN)"
        elif math.isinf(value):
            reason = "is infinite"
        else:
            reason = "is %r, beyond the float32 range (largest magnitude %.6g)" % (value, F32_MAX)
        raise ModelReadError(path, "%s %s %s" % (what, names(k), reason))


def checked_system(
    path: StrPath,
    matrix: sp.csr_matrix,
    lower: ArrayLike,
    upper: ArrayLike,
    bounds: ArrayLike,
    row_names: Sequence[str],
    column_names: Sequence[str],
    words: tuple[str, str] = ("constraint", "variable"),
    name: str = "",
    source: str = "",
    format: str = "",
) -> ConstraintSystem:
    """The ``ConstraintSystem`` of the arrays read from ``path`` (or built
    from a library's object; float64 arrays are kept as the model's own
    values), once ``check_matrix`` and
    ``check_named`` accept them: ``words`` are what the model's rows and
    columns are called in messages; ``name``, ``source`` and ``format`` are
    the system's."""
    row, column = words
    m, n = matrix.shape
    row_names = list(row_names) or ["R%d" % i for i in range(m)]
    column_names = list(column_names) or ["C%d" % j for j in range(n)]
    lower = np.asarray(lower).reshape(-1)
    upper = np.asarray(upper).reshape(-1)
    bounds = np.asarray(bounds).reshape(-1, 2)
    check_matrix(
        path,
        matrix,
        row_names,
        column_names,
        "the coefficient",
        "of %s %%r and %s %%r" % (row, column),
        words,
    )
    check_named(
        path,
        (
            (bounds[:, 0], "the lower bound of %s" % column, column_names),
            (bounds[:, 1], "the upper bound of %s" % column, column_names),
            (lower, "the lower side of %s" % row, row_names),
            (upper, "the upper side of %s" % row, row_names),
        ),
    )
    return ConstraintSystem(
        matrix=matrix,
        lower=lower,
        upper=upper,
        bounds=bounds,
        row_names=row_names,
        column_names=column_names,
        name=name,
        source=source,
        format=format,
    )


def same_values(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """Where ``a`` and ``b`` hold the same value (NaN counting as the same)."""
    return (a == b) | (np.isnan(a) & np.isnan(b))
