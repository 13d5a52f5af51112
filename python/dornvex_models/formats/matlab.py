"""COBRA models in MATLAB files (``.mat``, levels 5 to 7), read by SciPy without cobrapy.

A COBRA MATLAB file holds the model as a struct, under any variable name,
with the fields (``m`` metabolites, ``n`` reactions):

- ``S``: the stoichiometric matrix, ``m`` x ``n``, sparse or dense (required);
- ``lb``, ``ub``: the reactions' lower and upper bounds (``n`` each);
- ``b``: the right-hand sides (``m``, default 0); ``csense``: each row's
  sense, ``E`` (``S x = b``), ``L`` (``<= b``) or ``G`` (``>= b``), as one
  string or a cell array (``m``, default ``E``);
- ``rxns``, ``mets``: the reactions' and metabolites' ids, cell arrays of
  strings (``n`` and ``m``; default ``C0 ...`` / ``R0 ...``);
- ``rev``: 1 for a reversible reaction (``n``), ``c``: the objective (``n``),
  ``osense``: -1 (maximise) or 1 (minimise).

Every field that is present must have its size; without ``lb`` a reaction's
lower bound is 0 where ``rev`` says it is irreversible, else -inf; without
``ub`` the upper bound is inf.  A file whose variables ``S``, ``lb``, ...
stand at its top level (no struct) is read the same way.  MATLAB v7.3
files are HDF5 and are refused, with the way to save them readable.

The compressed variables of a file are decompressed by the package's own
decompressor first, within ``ReadLimits.max_decompressed`` (SciPy would
unpack them in memory without a limit).
"""

from __future__ import annotations

import os
import struct
import tempfile
import zlib
from collections.abc import Sequence
from typing import Any

import numpy as np
import scipy.sparse as sp

from dornvex_models.errors import ModelReadError
from dornvex_models.system import ConstraintSystem, StrPath

from .checks import checked_system, one_error
from .files import (
    CHUNK,
    DEFAULT_LIMITS,
    Budget,
    ReadLimits,
    check_dimensions,
    check_readable,
    inflate,
    plain_copy,
)
from .registry import stem

#: the fields a COBRA model struct may have that the reader takes
FIELDS = ("S", "lb", "ub", "c", "b", "csense", "rxns", "mets", "rev", "osense")

_HDF5 = b"\x89HDF\r\n\x1a\n"
_MI_MATRIX, _MI_COMPRESSED = 14, 15


@one_error
def read_cobra_mat(path: StrPath, limits: ReadLimits = DEFAULT_LIMITS) -> ConstraintSystem:
    """A COBRA model in a MATLAB file (optionally gzip-compressed), read by
    ``scipy.io.loadmat``: one row per metabolite (``b`` and ``csense`` give
    its sides), one column per reaction, bounds ``lb``/``ub``."""
    import scipy.io

    check_readable(path)
    with tempfile.TemporaryDirectory(prefix="dornvex-") as tmp:
        plain = plain_copy(path, tmp, limits)
        _refuse_hdf5(path, plain)
        plain = _uncompressed(path, plain, tmp, limits)
        try:
            variables = scipy.io.loadmat(
                plain,
                appendmat=False,
                squeeze_me=False,
                struct_as_record=True,
                chars_as_strings=True,
            )
        except (ValueError, TypeError, OSError, NotImplementedError, EOFError) as e:
            raise ModelReadError(path, "not a readable MATLAB file (%s)" % e) from None
    name, fields = _model_struct(path, variables)
    return _system(path, name, fields, limits)


def _refuse_hdf5(path: StrPath, plain: str) -> None:
    with open(plain, "rb") as f:
        head = f.read(520)
    if head.startswith((_HDF5, b"MATLAB 7.3")) or head[512:520] == _HDF5:
        raise ModelReadError(
            path,
            "a MATLAB v7.3 file (HDF5), which is not read: save the model in MATLAB "
            "with save(FILE, NAME, '-v7')",
        )


def _uncompressed(path: StrPath, plain: str, tmp: str, limits: ReadLimits) -> str:
    """The file with each compressed variable of a level-5 MAT file replaced
    by its decompressed bytes (what SciPy reads the same way), all of them
    together within ``limits.max_decompressed``; a file of another level is
    given back as it is (SciPy tells what it is)."""
    size = os.path.getsize(plain)
    with open(plain, "rb") as src:
        header = src.read(128)
        if len(header) < 128 or header[126:128] not in (b"IM", b"MI"):
            return plain
        tag = struct.Struct("<II" if header[126:128] == b"IM" else ">II")
        target = os.path.join(tmp, "uncompressed.mat")
        budget = Budget(path, limits)
        with open(target, "wb") as dst:
            dst.write(header)
            while True:
                raw = src.read(8)
                if len(raw) < 8:
                    dst.write(raw)
                    break
                kind, length = tag.unpack(raw)
                if length > size - src.tell():
                    raise ModelReadError(
                        path,
                        "a variable claims %d bytes, more than the file holds" % length,
                    )
                if kind == _MI_COMPRESSED:
                    try:
                        inflate(src, dst, budget, length, members=False)
                    except (EOFError, zlib.error) as e:
                        raise ModelReadError(
                            path, "a compressed variable cannot be decompressed (%s)" % e
                        ) from None
                    continue
                dst.write(raw)
                left = length
                while left > 0:
                    data = src.read(min(CHUNK, left))
                    if not data:
                        break
                    dst.write(data)
                    left -= len(data)
    return target


def _model_struct(path: StrPath, variables: dict[str, Any]) -> tuple[str, dict[str, Any]]:
    """The name and fields of the file's one model struct: a 1 x 1 struct
    with the field ``S``, whatever its variable's name (or the file's own
    variables, when ``S`` stands at its top level)."""
    own = {k: v for k, v in variables.items() if not k.startswith("__")}
    found = []
    for key, value in own.items():
        if isinstance(value, np.ndarray) and value.dtype.names and value.size == 1:
            record = value.reshape(-1)[0]
            if "S" in value.dtype.names:
                found.append((key, {f: record[f] for f in value.dtype.names}))
    if "S" in own and not found:
        return "", own
    if len(found) == 1:
        return found[0]
    if found:
        raise ModelReadError(
            path,
            "holds %d model structs (%s); one model per file is read"
            % (len(found), ", ".join(repr(k) for k, _ in found)),
        )
    held = ", ".join("%r (%s)" % (k, _describe(v)) for k, v in list(own.items())[:8])
    raise ModelReadError(
        path,
        "holds no COBRA model: no variable is a struct with the field S (the stoichiometric "
        "matrix, with lb, ub, rxns, mets, ...), nor is S one of its variables; it holds %s"
        % (held + (", ..." if len(own) > 8 else "") if own else "no variables"),
    )


def _sparse(value: Any) -> bool:
    return bool(sp.issparse(value))


def _describe(value: Any) -> str:
    if _sparse(value):
        return "sparse %d x %d" % value.shape
    if isinstance(value, np.ndarray):
        shape = " x ".join(str(d) for d in value.shape)
        if value.dtype.names:
            return "struct %s" % shape
        return "%s %s" % ({"O": "cell", "U": "char"}.get(value.dtype.kind, str(value.dtype)), shape)
    return type(value).__name__


def _system(
    path: StrPath, name: str, fields: dict[str, Any], limits: ReadLimits
) -> ConstraintSystem:
    matrix = _matrix(path, fields["S"], limits)
    m, n = matrix.shape

    def field(key: str) -> Any:
        value = fields.get(key)
        if value is None or (isinstance(value, np.ndarray) and value.size == 0 and key != "S"):
            return None
        return value

    def numbers(key: str, count: int, what: str) -> np.ndarray | None:
        value = field(key)
        if value is None:
            return None
        array = _numeric(path, key, value)
        if not _vector(array, count):
            raise ModelReadError(
                path,
                "the field %s has %s values, but S has %d %s"
                % (key, " x ".join(str(d) for d in array.shape), count, what),
            )
        return array.reshape(-1).astype(np.float64)

    rxns = _names(path, "rxns", field("rxns"), n, "columns (reactions)")
    mets = _names(path, "mets", field("mets"), m, "rows (metabolites)")
    lb = numbers("lb", n, "columns (reactions)")
    ub = numbers("ub", n, "columns (reactions)")
    rev = numbers("rev", n, "columns (reactions)")
    numbers("c", n, "columns (reactions)")
    b = numbers("b", m, "rows (metabolites)")
    osense = field("osense")
    if osense is not None:
        value = _numeric(path, "osense", osense).reshape(-1)
        if value.size != 1 or float(value[0]) not in (-1.0, 1.0):
            raise ModelReadError(path, "the field osense must be one number, -1 or 1")
    senses = _senses(path, field("csense"), m)

    if lb is None:
        lb = np.full(n, -np.inf)
        if rev is not None:
            lb[rev == 0] = 0.0
    if ub is None:
        ub = np.full(n, np.inf)
    rhs = b if b is not None else np.zeros(m)
    lower = np.where(senses == "L", -np.inf, rhs)
    upper = np.where(senses == "G", np.inf, rhs)
    return checked_system(
        path,
        matrix,
        lower,
        upper,
        np.stack([lb, ub], axis=1),
        mets,
        rxns,
        ("metabolite", "reaction"),
        name=name or stem(path),
        source=str(path),
        format="cobra-mat",
    )


def _numeric(path: StrPath, key: str, value: Any) -> np.ndarray:
    array = value.toarray() if _sparse(value) else np.asarray(value)
    if array.dtype.kind not in "biuf":
        raise ModelReadError(
            path,
            "the field %s must hold real numbers, not %s" % (key, _describe(value)),
        )
    return array


def _vector(array: np.ndarray, count: int) -> bool:
    return array.size == count and sum(d != 1 for d in array.shape) <= 1


def _matrix(path: StrPath, value: Any, limits: ReadLimits) -> sp.csr_matrix:
    shape = getattr(value, "shape", ())
    if len(shape) != 2:
        raise ModelReadError(path, "the field S must be a matrix, not %s" % _describe(value))
    m, n = (int(d) for d in shape)
    check_dimensions(path, m, n, limits, "the field S")
    if _sparse(value):
        if value.dtype.kind not in "biuf":
            raise ModelReadError(path, "the field S must hold real numbers, not %s" % value.dtype)
        matrix = sp.csr_matrix(value, dtype=np.float64)
    else:
        matrix = sp.csr_matrix(_numeric(path, "S", value).astype(np.float64))
    matrix.sum_duplicates()
    matrix.eliminate_zeros()
    matrix.sort_indices()
    return matrix


def _names(path: StrPath, key: str, value: Any, count: int, what: str) -> list[str]:
    """The ids of a cell array of strings (or a char matrix, whose rows MATLAB
    pads with spaces: they are taken off, as ``cellstr`` does)."""
    if value is None:
        return []
    array = np.asarray(value)
    if array.dtype.kind == "U":
        names = [str(s).rstrip(" ") for s in array.reshape(-1)]
    elif array.dtype.kind == "O":
        names = [_string(path, key, item) for item in array.reshape(-1)]
    else:
        raise ModelReadError(
            path, "the field %s must be a cell array of strings, not %s" % (key, _describe(value))
        )
    if len(names) != count or sum(d != 1 for d in array.shape) > 1:
        raise ModelReadError(
            path,
            "the field %s has %s names, but S has %d %s"
            % (key, " x ".join(str(d) for d in array.shape), count, what),
        )
    return names


def _string(path: StrPath, key: str, item: Any) -> str:
    array = np.asarray(item)
    if array.dtype.kind == "U" and array.size <= 1:
        return str(array.reshape(-1)[0]) if array.size else ""
    raise ModelReadError(
        path, "the field %s must be a cell array of strings; it holds %s" % (key, _describe(item))
    )


def _senses(path: StrPath, value: Any, m: int) -> np.ndarray:
    """``csense`` as one letter per row (E where the file gives none)."""
    if value is None:
        return np.full(m, "E")
    array = np.asarray(value)
    letters: Sequence[str]
    if array.dtype.kind == "U":
        letters = "".join(str(s) for s in array.reshape(-1))
    elif array.dtype.kind == "O":
        letters = "".join(_string(path, "csense", item) for item in array.reshape(-1))
    else:
        raise ModelReadError(
            path, "the field csense must hold the letters E, L and G, not %s" % _describe(value)
        )
    letters = letters.upper()
    if len(letters) != m:
        raise ModelReadError(
            path,
            "the field csense has %d senses, but S has %d rows (metabolites)" % (len(letters), m),
        )
    wrong = sorted(set(letters) - set("ELG"))
    if wrong:
        raise ModelReadError(path, "the field csense holds %r; a sense is E, L or G" % wrong[0])
    return np.array(list(letters), dtype="<U1")
