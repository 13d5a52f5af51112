"""Model readers: MPS and CPLEX LP through HiGHS, SBML through libSBML, and
the package's own ``.npz`` layout.

Every reader returns a complete ``ConstraintSystem`` or raises one
``ModelReadError`` that names the file (and the line, where the library
reports one); a missing library of an extra raises ``MissingExtraError``,
which names the extra to install.
"""

from __future__ import annotations

import functools
import gzip
import math
import os
import re
import stat
import tempfile
import zipfile
import zlib
from collections.abc import Sequence
from dataclasses import dataclass
from types import ModuleType
from typing import Any, Callable, NoReturn, Protocol

import numpy as np
import scipy.sparse as sp
from numpy.typing import ArrayLike

from .safe_text import printable
from .system import ConstraintSystem, StrPath

F32 = np.float32
EXTRA = 'pip install "dornvex[models]"'

#: file name endings and the reader that takes them (".gz" is stripped first)
FORMATS = {
    ".mps": "mps",
    ".lp": "lp",
    ".xml": "sbml",
    ".sbml": "sbml",
    ".npz": "npz",
    ".json": "cobra-json",  # COBRA models, read by cobrapy (interop.py)
    ".mat": "cobra-mat",
}


class ModelReadError(Exception):
    """A model file that cannot be read: missing, unreadable or malformed.

    ``path`` is the file as given, ``line`` the line the reading library
    named (or None) and ``reason`` the description without the location.
    """

    def __init__(self, path: StrPath, reason: str, line: int | None = None) -> None:
        self.path, self.reason, self.line = str(path), reason, line
        where = self.path if line is None else "%s, line %d" % (self.path, line)
        super().__init__("%s: %s" % (where, reason))


class MissingExtraError(ImportError):
    """A library of an optional extra (a reader's library, rich, matplotlib)
    is not installed; the message names the package and the extra."""

    def __init__(self, library: str, what: str, extra: str = "models") -> None:
        self.library, self.extra = library, extra
        super().__init__(
            "%s needs the Python package %s, which is not installed; it comes "
            'with the %s extra: pip install "dornvex[%s]"' % (what, library, extra, extra)
        )


#: the former name of MissingExtraError, kept for existing callers
MissingReaderError = MissingExtraError

F32_MAX = float(np.finfo(F32).max)


def format_size(size: float) -> str:
    """``size`` bytes as a short text (``"1 GiB"``, ``"512 MiB"``, ``"300 bytes"``)."""
    for unit, scale in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if size >= scale:
            return "%g %s" % (round(size / scale, 2), unit)
    return "%d bytes" % size


@dataclass(frozen=True)
class ReadLimits:
    """What one model file may expand to; a file beyond a limit is refused
    with a ``ModelReadError`` naming the limit.

    - ``max_decompressed``: bytes a ``.gz`` file may decompress to, and the
      bytes that the arrays of an ``.npz`` archive may take together;
    - ``max_xml_depth``: the deepest nesting of XML elements an SBML document
      may have (checked before libSBML reads it; libSBML's parser recurses).
    """

    max_decompressed: int = 1 << 30
    max_xml_depth: int = 256


DEFAULT_LIMITS = ReadLimits()


class _Reader(Protocol):
    """A model reader: ``reader(path, limits=None)``."""

    def __call__(self, path: StrPath, limits: ReadLimits | None = None) -> ConstraintSystem: ...


def _one_error(reader: Callable[[StrPath, ReadLimits], ConstraintSystem]) -> _Reader:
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


def model_format(path: StrPath) -> str:
    """ "mps", "lp", "sbml" or "npz", from the file name (a trailing ".gz"
    marks a gzip-compressed file and is looked through)."""
    name = os.path.basename(str(path)).lower()
    if name.endswith(".gz"):
        name = name[:-3]
        if name.endswith(".npz"):
            raise ModelReadError(
                path,
                "a compressed .npz file is not supported (.npz archives are compressed already)",
            )
    for ending, kind in FORMATS.items():
        if name.endswith(ending):
            return kind
    raise ModelReadError(
        path,
        "unknown model format: expected a name ending in .mps, .lp, "
        ".xml, .sbml (each optionally .gz), .npz, or .json / .mat (COBRA)",
    )


def read_model(path: StrPath, limits: ReadLimits | None = None) -> ConstraintSystem:
    """Reads an MPS (fixed or free), CPLEX LP, SBML or ``.npz`` model,
    choosing the reader by the file name (see ``model_format``); ``limits``
    (default ``DEFAULT_LIMITS``) bounds what the file may expand to."""
    kind = model_format(path)
    if kind.startswith("cobra"):
        from .interop import read_cobra

        return read_cobra(path)
    reader = {"mps": read_mps, "lp": read_lp, "sbml": read_sbml, "npz": read_npz}[kind]
    return reader(path, limits)


# --- shared helpers ------------------------------------------------------------


def _check_readable(path: StrPath) -> None:
    """A regular file that can be opened (a FIFO or a device would block the
    reader or never end)."""
    try:
        info = os.stat(path)
    except OSError as e:
        raise ModelReadError(path, e.strerror or str(e)) from None
    if stat.S_ISDIR(info.st_mode):
        raise ModelReadError(path, "is a directory, not a model file")
    if not stat.S_ISREG(info.st_mode):
        raise ModelReadError(path, "is not a regular file (a pipe, socket or device)")
    try:
        with open(path, "rb"):
            pass
    except OSError as e:
        raise ModelReadError(path, e.strerror or str(e)) from None


_CHUNK = 1 << 20


def _plain_copy(path: StrPath, directory: str, limits: ReadLimits | None = None) -> str:
    """The file itself, or for a name ending in .gz its decompressed copy in
    ``directory`` (under the name without .gz), at most
    ``limits.max_decompressed`` bytes long (``DEFAULT_LIMITS`` when None)."""
    if not str(path).lower().endswith(".gz"):
        return str(path)
    limits = limits or DEFAULT_LIMITS
    target = os.path.join(directory, "plain-" + printable_name(os.path.basename(str(path))[:-3]))
    written = 0
    try:
        with gzip.open(path, "rb") as src, open(target, "wb") as dst:
            while True:
                chunk = src.read(_CHUNK)
                if not chunk:
                    break
                written += len(chunk)
                if written > limits.max_decompressed:
                    dst.close()
                    os.unlink(target)
                    raise ModelReadError(
                        path,
                        "decompresses to more than %s, the limit (--max-decompressed)"
                        % format_size(limits.max_decompressed),
                    )
                dst.write(chunk)
    except (OSError, EOFError, zlib.error) as e:
        raise ModelReadError(path, "not a readable gzip file (%s)" % e) from None
    return target


def printable_name(name: str) -> str:
    """``name`` with everything but letters, digits and ``.-_+`` replaced by
    ``_``: a name for a temporary copy that no tool misreads."""
    return re.sub(r"[^A-Za-z0-9._+-]", "_", name) or "model"


def _csr_from_entries(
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


def _check_matrix(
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

    _check_float32(path, matrix.data, what, entry, False)


def _check_named(path: StrPath, checks: Sequence[tuple[ArrayLike, str, Sequence[str]]]) -> None:
    """``_check_float32`` of each ``(values, what, names)``, infinities
    allowed, an entry named by ``names[k]``."""
    for values, what, names in checks:

        def entry(k: int, names: Sequence[str] = names) -> str:
            return repr(names[k])

        _check_float32(path, values, what, entry, True)


def _check_float32(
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


def _require(module: str, library: str, what: str) -> ModuleType:
    try:
        return __import__(module)
    except ImportError:
        raise MissingExtraError(library, what) from None


def _stem(path: StrPath) -> str:
    name = os.path.basename(str(path))
    for ending in (".gz", *FORMATS):
        if name.lower().endswith(ending):
            name = name[: -len(ending)]
    return name


# --- MPS and LP through HiGHS ------------------------------------------------------


@_one_error
def read_mps(path: StrPath, limits: ReadLimits = DEFAULT_LIMITS) -> ConstraintSystem:
    """An MPS file, fixed or free format, optionally gzip-compressed.

    HiGHS reads it: the objective (the first N row) and further N rows are
    not constraints; RANGES, and bounds of every type (UP, LO, FX, FR, MI,
    PL, BV, LI, UI, SC), follow HiGHS' reading, infinities as +-inf.
    Integrality is not kept.
    """
    return _read_highs(path, "mps", limits)


@_one_error
def read_lp(path: StrPath, limits: ReadLimits = DEFAULT_LIMITS) -> ConstraintSystem:
    """A CPLEX LP file, optionally gzip-compressed, read by HiGHS."""
    return _read_highs(path, "lp", limits)


_HIGHS_LOCATION = re.compile(r"-->\s*(.*?):(\d+):(\d+)")


def _highs_error(path: StrPath, log_text: str, plain: str) -> ModelReadError:
    """The first error HiGHS logged, with the line it names (LP reader)."""
    errors, line = [], None
    for raw in log_text.splitlines():
        text = raw.strip()
        m = _HIGHS_LOCATION.search(text)
        if m and line is None:
            line = int(m.group(2))
        if text.startswith("ERROR:"):
            message = text[len("ERROR:") :].strip().replace(plain, os.path.basename(str(path)))
            if not message.startswith("Parser error reading"):
                errors.append(message)
    kind = "LP" if model_format(path) == "lp" else "MPS"
    reason = errors[0] if errors else "HiGHS cannot parse this file as %s" % kind
    if len(errors) > 1:
        reason += " (and %d more errors)" % (len(errors) - 1)
    return ModelReadError(path, reason, line)


def _read_highs(path: StrPath, kind: str, limits: ReadLimits) -> ConstraintSystem:
    highspy = _require("highspy", "highspy", "reading MPS and LP files")
    _check_readable(path)
    with tempfile.TemporaryDirectory(prefix="dornvex-") as tmp:
        plain = _plain_copy(path, tmp, limits)
        if not plain.endswith("." + kind):
            # HiGHS chooses its parser by the file name's ending.
            link = os.path.join(tmp, "model.%s" % kind)
            os.symlink(os.path.abspath(plain), link)
            plain = link
        log = os.path.join(tmp, "highs.log")
        # HiGHS' banner and messages go to its log file only (not to the
        # process's standard output), and the messages are read back from it.
        h = highspy.Highs()
        h.setOptionValue("log_to_console", False)
        h.setOptionValue("log_file", log)
        h.setOptionValue("output_flag", True)
        status = h.readModel(plain)
        lp = h.getLp() if status != highspy.HighsStatus.kError else None
        h.setOptionValue("output_flag", False)
        try:
            with open(log, errors="replace") as f:
                log_text = f.read()
        except OSError:
            log_text = ""
        del h
        if lp is None:
            raise _highs_error(path, log_text, plain)
        return _highs_system(path, kind, lp, highspy)


def _highs_system(path: StrPath, kind: str, lp: Any, highspy: ModuleType) -> ConstraintSystem:
    m, n = int(lp.num_row_), int(lp.num_col_)
    a = lp.a_matrix_
    start = np.asarray(a.start_, dtype=np.int64)
    index = np.asarray(a.index_, dtype=np.int64)
    value = np.asarray(a.value_, dtype=np.float64)
    if a.format_ == highspy.MatrixFormat.kRowwise:
        matrix = sp.csr_matrix((value, index, start), shape=(m, n))
    else:
        matrix = sp.csc_matrix((value, index, start), shape=(m, n)).tocsr()
    matrix.sort_indices()
    row_names = list(lp.row_names_) if len(lp.row_names_) == m else ["R%d" % i for i in range(m)]
    column_names = list(lp.col_names_) if len(lp.col_names_) == n else ["C%d" % j for j in range(n)]
    col_lower = np.asarray(lp.col_lower_, dtype=np.float64)
    col_upper = np.asarray(lp.col_upper_, dtype=np.float64)
    row_lower = np.asarray(lp.row_lower_, dtype=np.float64)
    row_upper = np.asarray(lp.row_upper_, dtype=np.float64)
    _check_matrix(path, matrix, row_names, column_names)
    _check_named(
        path,
        (
            (col_lower, "the lower bound of", column_names),
            (col_upper, "the upper bound of", column_names),
            (row_lower, "the lower side of constraint", row_names),
            (row_upper, "the upper side of constraint", row_names),
        ),
    )
    bounds = np.empty((n, 2), dtype=np.float64)  # the file's values; float32 copies follow
    bounds[:, 0] = col_lower
    bounds[:, 1] = col_upper
    return ConstraintSystem(
        matrix=matrix,
        lower=row_lower,
        upper=row_upper,
        bounds=bounds,
        row_names=row_names,
        column_names=column_names,
        name=lp.model_name_ or _stem(path),
        source=str(path),
        format=kind,
    )


# --- SBML through libSBML ----------------------------------------------------------


class _XMLRefusedError(Exception):
    pass


def _check_xml(path: StrPath, plain: str, limits: ReadLimits) -> None:
    """Reads the XML document once with expat, which does not recurse, before
    libSBML (whose parser does) sees it: refuses nesting deeper than
    ``limits.max_xml_depth`` and entity declarations (SBML uses none; they
    are how a small file expands into a huge one)."""
    import xml.parsers.expat

    parser = xml.parsers.expat.ParserCreate()
    depth = [0]
    limit = limits.max_xml_depth

    def start(name: str, attributes: dict[str, str]) -> None:
        depth[0] += 1
        if depth[0] > limit:
            raise _XMLRefusedError(
                "XML elements nested deeper than %d, the limit (--max-xml-depth)" % limit
            )

    def end(name: str) -> None:
        depth[0] -= 1

    def entity(name: str, *args: object) -> NoReturn:
        raise _XMLRefusedError(
            "the document declares the XML entity %r; SBML uses no entity declarations"
            % printable(name)
        )

    parser.StartElementHandler = start
    parser.EndElementHandler = end
    parser.EntityDeclHandler = entity
    try:
        with open(plain, "rb") as f:
            while True:
                chunk = f.read(_CHUNK)
                parser.Parse(chunk, not chunk)
                if not chunk:
                    break
    except _XMLRefusedError as e:
        raise ModelReadError(path, str(e), parser.CurrentLineNumber) from None
    except (xml.parsers.expat.ExpatError, LookupError, ValueError):
        pass  # not well-formed (or an unknown encoding): libSBML reports it in its own words


@_one_error
def read_sbml(path: StrPath, limits: ReadLimits = DEFAULT_LIMITS) -> ConstraintSystem:
    """An SBML model (levels 2 and 3), optionally gzip-compressed.

    Rows are the species that are not boundary species, columns the
    reactions, entries the net stoichiometry (products minus reactants;
    a species whose net coefficient is 0 is not stored); every constraint is
    the steady state 0 = 0.  Flux bounds come from FBC version 2
    (``lowerFluxBound`` / ``upperFluxBound`` parameters), FBC version 1
    (``fluxBound`` elements) or, without the FBC package, the kinetic-law
    parameters ``LOWER_BOUND`` and ``UPPER_BOUND``; a bound that is not
    given is -inf / inf.
    """
    libsbml = _require("libsbml", "python-libsbml", "reading SBML files")
    _check_readable(path)
    with tempfile.TemporaryDirectory(prefix="dornvex-") as tmp:
        plain = _plain_copy(path, tmp, limits)
        _check_xml(path, plain, limits)
        doc = libsbml.readSBMLFromFile(plain)
    errors = [
        doc.getError(i)
        for i in range(doc.getNumErrors())
        if doc.getError(i).getSeverity() >= libsbml.LIBSBML_SEV_ERROR
    ]
    if errors:
        e = errors[0]
        reason = (
            e.getMessage().strip().splitlines()[0]
            if e.getMessage().strip()
            else e.getShortMessage()
        )
        if e.getErrorId() == libsbml.XMLFileUnreadable:
            reason = "not readable as SBML"
        elif e.getShortMessage() and e.getShortMessage() not in reason:
            reason = "%s: %s" % (e.getShortMessage(), reason)
        if len(errors) > 1:
            reason += " (and %d more errors)" % (len(errors) - 1)
        raise ModelReadError(path, reason, e.getLine() or None)
    model = doc.getModel()
    if model is None:
        raise ModelReadError(path, "the SBML document holds no model")
    return _sbml_system(path, doc, model, libsbml)


def _sbml_system(path: StrPath, doc: Any, model: Any, libsbml: ModuleType) -> ConstraintSystem:
    species = [model.getSpecies(i) for i in range(model.getNumSpecies())]
    all_species = {s.getId() for s in species}
    inner = [s for s in species if not s.getBoundaryCondition()]
    row_of = {s.getId(): i for i, s in enumerate(inner)}
    reactions = [model.getReaction(j) for j in range(model.getNumReactions())]
    level = doc.getLevel()

    rows, cols, vals = [], [], []
    for j, r in enumerate(reactions):
        for refs, sign in ((r.getListOfReactants(), -1.0), (r.getListOfProducts(), 1.0)):
            for k in range(refs.size()):
                ref = refs.get(k)
                sid = ref.getSpecies()
                if sid not in all_species:
                    raise ModelReadError(
                        path,
                        "reaction %s refers to an undeclared species %r" % (r.getId(), sid),
                        ref.getLine() or None,
                    )
                if level < 3 and ref.isSetStoichiometryMath():
                    raise ModelReadError(
                        path,
                        "reaction %s: stoichiometryMath is not supported" % r.getId(),
                        ref.getLine() or None,
                    )
                value = ref.getStoichiometry() if ref.isSetStoichiometry() else 1.0
                if not math.isfinite(value):
                    raise ModelReadError(
                        path,
                        "reaction %s: stoichiometry of %s is not a finite "
                        "number" % (r.getId(), sid),
                        ref.getLine() or None,
                    )
                if sid in row_of:
                    rows.append(row_of[sid])
                    cols.append(j)
                    vals.append(sign * value)
    m, n = len(inner), len(reactions)
    matrix = _csr_from_entries(rows, cols, vals, (m, n))
    row_names = [s.getId() for s in inner]
    column_names = [r.getId() for r in reactions]
    _check_matrix(
        path,
        matrix,
        row_names,
        column_names,
        "the net stoichiometry",
        "of species %r in reaction %r",
    )
    bounds = _sbml_bounds(path, model, reactions, level)
    _check_named(
        path,
        (
            (bounds[:, 0], "the lower flux bound of reaction", column_names),
            (bounds[:, 1], "the upper flux bound of reaction", column_names),
        ),
    )
    zeros = np.zeros(m)
    return ConstraintSystem(
        matrix=matrix,
        lower=zeros,
        upper=zeros,
        bounds=bounds,
        row_names=row_names,
        column_names=column_names,
        name=model.getId() or _stem(path),
        source=str(path),
        format="sbml",
    )


def _sbml_bounds(path: StrPath, model: Any, reactions: Sequence[Any], level: int) -> np.ndarray:
    n = len(reactions)
    lower = np.full(n, -np.inf)
    upper = np.full(n, np.inf)
    fbc = model.getPlugin("fbc")
    version = fbc.getPackageVersion() if fbc is not None else 0
    column = {r.getId(): j for j, r in enumerate(reactions)}

    def number(value: float, what: str, element: Any) -> float:
        if math.isnan(value):
            raise ModelReadError(path, "%s has no numeric value" % what, element.getLine() or None)
        return value

    if version >= 2:
        for j, r in enumerate(reactions):
            plugin = r.getPlugin("fbc")
            for side, pid in (
                (lower, plugin.getLowerFluxBound()),
                (upper, plugin.getUpperFluxBound()),
            ):
                if not pid:
                    continue
                p = model.getParameter(pid)
                if p is None:
                    raise ModelReadError(
                        path,
                        "reaction %s: flux bound parameter %r is not declared" % (r.getId(), pid),
                        r.getLine() or None,
                    )
                side[j] = number(p.getValue(), "flux bound parameter %r" % pid, p)
    elif version == 1:
        for i in range(fbc.getNumFluxBounds()):
            fb = fbc.getFluxBound(i)
            k = column.get(fb.getReaction())
            if k is None:
                raise ModelReadError(
                    path,
                    "fluxBound %s refers to an undeclared reaction %r"
                    % (fb.getId() or i, fb.getReaction()),
                    fb.getLine() or None,
                )
            value = number(fb.getValue(), "fluxBound of reaction %s" % fb.getReaction(), fb)
            op = fb.getOperation()
            if op in ("lessEqual", "less"):
                upper[k] = value
            elif op in ("greaterEqual", "greater"):
                lower[k] = value
            elif op == "equal":
                lower[k] = upper[k] = value
            else:
                raise ModelReadError(
                    path,
                    "fluxBound of reaction %s has the unknown operation %r"
                    % (fb.getReaction(), op),
                    fb.getLine() or None,
                )
    else:
        for j, r in enumerate(reactions):
            law = r.getKineticLaw()
            if law is None:
                continue
            for side, pid in ((lower, "LOWER_BOUND"), (upper, "UPPER_BOUND")):
                p = law.getLocalParameter(pid) if level >= 3 else law.getParameter(pid)
                if p is None and level >= 3:
                    p = law.getParameter(pid)
                if p is not None:
                    side[j] = number(
                        p.getValue(),
                        "kinetic-law parameter %s of reaction %s" % (pid, r.getId()),
                        p,
                    )
    return np.stack([lower, upper], axis=1)


# --- the package's .npz layout ---------------------------------------------------------

NPZ_REQUIRED = ("data", "indices", "indptr", "shape", "lower", "upper", "bounds")
NPZ_OPTIONAL = ("row_names", "column_names", "name")


@_one_error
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
    _check_readable(path)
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
            arrays = {k: _npz_member(path, archive, members[k], k) for k in wanted}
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
    try:
        for key in ("data", "lower", "upper", "bounds"):
            kind = arrays[key].dtype.kind
            if kind not in "biuf":
                raise ValueError(
                    "%s must hold real numbers, got %s" % (key, _dtype_name(arrays[key]))
                )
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
                    "%s needs %d values for shape %s, got %d"
                    % (key, length, shape, arrays[key].size)
                )
        for key in ("row_names", "column_names"):
            count = rows if key == "row_names" else columns
            if key in arrays and arrays[key].size not in (0, count):
                raise ValueError("%s needs %d names, got %d" % (key, count, arrays[key].size))
        for key in ("lower", "upper", "bounds"):
            _check_float32(
                path, arrays[key], "the array %s at" % key, lambda k: "index %d" % k, True
            )
        _check_float32(path, arrays["data"], "the array data at", lambda k: "index %d" % k, True)
        matrix = sp.csr_matrix(
            (_npz_values(arrays["data"]), arrays["indices"], arrays["indptr"]), shape=shape
        )
        matrix.check_format(full_check=True)
        name = (str(arrays["name"]) if "name" in arrays else "") or _stem(path)
        return ConstraintSystem(
            matrix=matrix,
            lower=arrays["lower"],
            upper=arrays["upper"],
            bounds=arrays["bounds"],
            row_names=list(arrays.get("row_names", ())),
            column_names=list(arrays.get("column_names", ())),
            name=name,
            source=str(path),
            format="npz",
        )
    except (ValueError, TypeError) as e:
        raise ModelReadError(path, "malformed arrays: %s" % e) from None


def _dtype_name(array: np.ndarray) -> str:
    return {"c": "complex numbers", "U": "strings", "S": "bytes", "V": "raw records"}.get(
        array.dtype.kind, str(array.dtype)
    )


def _npz_member(
    path: StrPath, archive: zipfile.ZipFile, info: zipfile.ZipInfo, key: str
) -> np.ndarray:
    """One array of the archive: its ``.npy`` header is read first, and the
    array is loaded only when the member holds the bytes the header claims."""
    from numpy.lib import format as npy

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
