"""The package's own ``.npz`` layout of a constraint system: reading and writing."""

from __future__ import annotations

import zipfile
import zlib
from typing import Callable

import numpy as np
import scipy.sparse as sp
from numpy.lib import format as npy

from dornvex_models.errors import ModelReadError
from dornvex_models.system import ConstraintSystem, StrPath

from .checks import F32, check_float32, checked_system, one_error
from .files import DEFAULT_LIMITS, ReadLimits, check_readable, format_size
from .registry import stem

#: writes a file to the path it is given
Writer = Callable[[str], None]

# --- the package's .npz layout ---------------------------------------------------------

NPZ_REQUIRED = ("data", "indices", "indptr", "shape", "lower", "upper", "bounds")
NPZ_OPTIONAL = ("row_names", "column_names", "name")


@one_error
def read_npz(path: StrPath, limits: ReadLimits = DEFAULT_LIMITS) -> ConstraintSystem:
    """An ``.npz`` archive as ``ConstraintSystem.save_npz`` writes it: the
    CSR arrays ``data``, ``indices``, ``indptr`` and ``shape`` (rows,
    columns) of the constraint matrix, ``lower`` and ``upper`` (one value
    per row), ``bounds`` (columns x 2) and optionally ``row_names``,
    ``column_names`` (string arrays) and ``name``.  The matrix is taken with
    its stored entries as they are.

    Before an array is loaded, its header is read: the arrays together may
    take at most ``limits.max_decompressed`` bytes, and each must be as
    large as its header says (a header cannot make the reader allocate more
    than the archive holds).  Numeric arrays must be real (integers or
    floats), ``shape`` integers, the names strings."""
    arrays = _archive_arrays(path, limits)
    try:
        shape = _checked_shape(path, arrays)
        matrix = sp.csr_matrix(
            (_npz_values(arrays["data"]), arrays["indices"], arrays["indptr"]), shape=shape
        )
        matrix.check_format(full_check=True)
        name = (str(arrays["name"]) if "name" in arrays else "") or stem(path)
        return checked_system(
            path,
            matrix,
            arrays["lower"],
            arrays["upper"],
            arrays["bounds"],
            arrays["row_names"].reshape(-1).tolist() if "row_names" in arrays else [],
            arrays["column_names"].reshape(-1).tolist() if "column_names" in arrays else [],
            name=name,
            source=str(path),
            format="npz",
        )
    except (ValueError, TypeError) as e:
        raise ModelReadError(path, "malformed arrays: %s" % e) from None


def _archive_arrays(path: StrPath, limits: ReadLimits) -> dict[str, np.ndarray]:
    """The arrays of the archive that the layout names, each read only after
    its header and the archive's total are within the limits."""
    check_readable(path)
    with open(path, "rb") as f:
        magic = f.read(6)
    if magic == b"\x93NUMPY":
        raise ModelReadError(path, "a single .npy array, not an .npz archive of arrays")
    if not magic.startswith(b"PK"):
        raise ModelReadError(path, "not an .npz archive (no zip signature)")
    try:
        with zipfile.ZipFile(path) as archive:
            members = {
                info.filename[:-4]: info
                for info in archive.infolist()
                if info.filename.endswith(".npy")
            }
            missing = [k for k in NPZ_REQUIRED if k not in members]
            if missing:
                raise ModelReadError(path, "the archive lacks the arrays %s" % ", ".join(missing))
            wanted = [k for k in NPZ_REQUIRED + NPZ_OPTIONAL if k in members]
            total = sum(members[k].file_size for k in wanted)
            if total > limits.max_decompressed:
                raise ModelReadError(
                    path,
                    "its arrays expand to %s, more than %s, the limit (--max-decompressed)"
                    % (format_size(total), format_size(limits.max_decompressed)),
                )
            return {k: _npz_member(path, archive, members[k], k) for k in wanted}
    except ModelReadError:
        raise
    except (
        OSError,
        ValueError,
        zipfile.BadZipFile,
        EOFError,
        zlib.error,
        NotImplementedError,
    ) as e:
        raise ModelReadError(path, "not a readable .npz archive (%s)" % e) from None


def _checked_shape(path: StrPath, arrays: dict[str, np.ndarray]) -> tuple[int, int]:
    """The matrix shape, once every array has the type and size it must have
    (``ValueError`` naming the first that has not)."""
    for key in ("data", "lower", "upper", "bounds"):
        kind = arrays[key].dtype.kind
        if kind not in "biuf":
            raise ValueError("%s must hold real numbers, got %s" % (key, _dtype_name(arrays[key])))
    for key in ("shape", "indices", "indptr"):
        if arrays[key].dtype.kind not in "iu":
            raise ValueError(
                "%s must be an integer array, got %s" % (key, _dtype_name(arrays[key]))
            )
    for key in NPZ_OPTIONAL:
        if key in arrays and arrays[key].dtype.kind != "U":
            raise ValueError("%s must hold strings, got %s" % (key, _dtype_name(arrays[key])))
    if "name" in arrays and arrays["name"].ndim != 0:
        raise ValueError("name must be a single string")
    shape = tuple(int(x) for x in arrays["shape"].reshape(-1))
    if len(shape) != 2 or min(shape) < 0:
        raise ValueError("shape must be two non-negative integers, got %s" % (shape,))
    if max(shape) > np.iinfo(np.int32).max:
        raise ValueError("shape %s exceeds the int32 index range" % (shape,))
    rows, columns = shape
    # What the arrays must hold, before anything is built from them.
    for key, length in (
        ("indptr", rows + 1),
        ("lower", rows),
        ("upper", rows),
        ("bounds", 2 * columns),
    ):
        if arrays[key].size != length:
            raise ValueError(
                "%s needs %d values for shape %s, got %d" % (key, length, shape, arrays[key].size)
            )
    for key in ("row_names", "column_names"):
        count = rows if key == "row_names" else columns
        if key in arrays and arrays[key].size not in (0, count):
            raise ValueError("%s needs %d names, got %d" % (key, count, arrays[key].size))
    for key in ("lower", "upper", "bounds", "data"):
        check_float32(
            path, arrays[key], "the array %s at" % key, lambda k: "index %d" % k, key != "data"
        )
    return rows, columns


def _dtype_name(array: np.ndarray) -> str:
    return {"c": "complex numbers", "U": "strings", "S": "bytes", "V": "raw records"}.get(
        array.dtype.kind, str(array.dtype)
    )


def _npz_member(
    path: StrPath, archive: zipfile.ZipFile, info: zipfile.ZipInfo, key: str
) -> np.ndarray:
    """One array of the archive: its ``.npy`` header is read first, and the
    array is loaded only when the member holds the bytes the header claims."""
    with archive.open(info) as f:
        try:
            version = npy.read_magic(f)
            if version == (1, 0):
                shape, _fortran, dtype = npy.read_array_header_1_0(f)
            elif version == (2, 0):
                shape, _fortran, dtype = npy.read_array_header_2_0(f)
            else:
                raise ValueError("unsupported .npy version %s" % (version,))
        except ValueError as e:
            raise ModelReadError(
                path, "the array %s has no valid .npy header (%s)" % (key, e)
            ) from None
        if dtype.hasobject:
            raise ModelReadError(
                path, "the array %s holds Python objects, which are not read" % key
            )
        count = 1
        for d in shape:
            count *= int(d)
        claimed = count * dtype.itemsize
        if claimed > info.file_size:
            raise ModelReadError(
                path,
                "the array %s claims %s of data, more than its %s in the archive"
                % (key, format_size(claimed), format_size(info.file_size)),
            )
    with archive.open(info) as f:
        return npy.read_array(f, allow_pickle=False)


def _npz_values(data: np.ndarray) -> np.ndarray:
    """float64 values as the file holds them (the system keeps both), any
    other type as float32."""
    return data if data.dtype == np.float64 else data.astype(F32)


def npz_writer(
    model: StrPath, system: ConstraintSystem, lower: np.ndarray, upper: np.ndarray, out: StrPath
) -> Writer:
    """Copies every array of MODEL but ``bounds``, which becomes ``lower``/``upper``."""

    def write(temporary: str) -> None:
        with np.load(model, allow_pickle=False) as archive:
            arrays = {k: archive[k] for k in archive.files}
        arrays["bounds"] = np.stack([lower, upper], axis=1).astype(np.float64)
        with open(temporary, "wb") as f:
            np.savez_compressed(f, **arrays)

    return write
