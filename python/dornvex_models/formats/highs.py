"""MPS and CPLEX LP models through HiGHS: reading, ``highspy.Highs`` models, writing."""

from __future__ import annotations

import os
import re
import shutil
import tempfile
from types import ModuleType
from typing import Any, Callable

import numpy as np
import scipy.sparse as sp

from dornvex_models.cstdout import c_stdout_redirected
from dornvex_models.errors import ModelReadError, TightenError, optional
from dornvex_models.system import ConstraintSystem, StrPath

from .checks import checked_system, one_error
from .files import DEFAULT_LIMITS, ReadLimits, check_readable, compression_of, plain_copy
from .registry import BY_KIND, model_format, stem

#: writes a file to the path it is given
Writer = Callable[[str], None]


@one_error
def read_mps(path: StrPath, limits: ReadLimits = DEFAULT_LIMITS) -> ConstraintSystem:
    """An MPS file, fixed or free format, optionally gzip-compressed.

    HiGHS reads it: the objective (the first N row) and further N rows are
    not constraints; RANGES, and bounds of every type (UP, LO, FX, FR, MI,
    PL, BV, LI, UI, SC), follow HiGHS' reading, infinities as +-inf.
    Integrality is not kept.
    """
    return _read_highs(path, "mps", limits)


@one_error
def read_lp(path: StrPath, limits: ReadLimits = DEFAULT_LIMITS) -> ConstraintSystem:
    """A CPLEX LP file, optionally gzip-compressed, read by HiGHS."""
    return _read_highs(path, "lp", limits)


_HIGHS_LOCATION = re.compile(r"-->\s*(.*?):(\d+):(\d+)")


def _highs_error(path: StrPath, kind: str, log_text: str) -> ModelReadError:
    """The first error HiGHS logged, with the line it names (LP reader)."""
    errors, line = [], None
    for raw in log_text.splitlines():
        text = raw.strip()
        m = _HIGHS_LOCATION.search(text)
        if m and line is None:
            line = int(m.group(2))
        if text.startswith("ERROR:"):
            message = text[len("ERROR:") :].strip()
            if not message.startswith("Parser error reading"):
                errors.append(message)
    reason = errors[0] if errors else "HiGHS cannot parse this file as %s" % BY_KIND[kind].title
    if len(errors) > 1:
        reason += " (and %d more errors)" % (len(errors) - 1)
    return ModelReadError(path, reason, line)


_DUPLICATE = re.compile(
    r'(Linear constraints|Variables) (\d+) and (\d+) have the same name "(.*)"$'
)


def _duplicate_names(path: StrPath, log_text: str) -> None:
    """HiGHS drops every name of a model in which two rows or two columns
    share one, and says so in its log; such a file is refused, naming them."""
    for line in log_text.splitlines():
        m = _DUPLICATE.search(line.strip())
        if m:
            word = "constraint" if m.group(1).startswith("Linear") else "variable"
            raise ModelReadError(
                path,
                "two %ss are named %r (the %s %d and %d); names must be distinct"
                % (word, m.group(4), word, int(m.group(2)) + 1, int(m.group(3)) + 1),
            )


def _read_highs(
    path: StrPath, kind: str, limits: ReadLimits, lp_of: list[Any] | None = None
) -> ConstraintSystem:
    highspy = _highspy("reading MPS and LP files")
    check_readable(path)
    try:
        packed = compression_of(path)
    except OSError as e:
        raise ModelReadError(path, e.strerror or str(e)) from None
    if packed is None and str(path).endswith("." + kind):
        lp, log_text = _highs_model(str(path), path, highspy)
    else:
        with tempfile.TemporaryDirectory(prefix="dornvex-") as tmp:
            plain = plain_copy(path, tmp, limits)
            if not plain.endswith("." + kind):
                # HiGHS chooses its parser by the file name's ending.
                link = os.path.join(tmp, "model.%s" % kind)
                os.symlink(os.path.abspath(plain), link)
                plain = link
            lp, log_text = _highs_model(plain, path, highspy)
    if lp is None:
        raise _highs_error(path, kind, log_text)
    row_names, column_names = lp.row_names_, lp.col_names_  # each access copies them
    if len(row_names) != lp.num_row_ or len(column_names) != lp.num_col_:
        _duplicate_names(path, log_text)
        raise ModelReadError(path, "HiGHS read it without the names of its rows and columns")
    system = highs_system(path, kind, lp, highspy, row_names, column_names)
    if lp_of is not None:
        lp_of.append(lp)
    return system


def _highs_model(plain: str, path: StrPath, highspy: ModuleType) -> tuple[Any, str]:
    """HiGHS' model of the file ``plain`` (None when HiGHS cannot read it)
    and what HiGHS logged while reading it, ``plain`` named as ``path``.
    HiGHS' banner and messages go to the logging callback only, never to
    the process's standard output."""
    messages: list[str] = []

    def log(kind: Any, message: str, *args: Any) -> None:
        messages.append(message)

    h = highspy.Highs()
    h.setOptionValue("log_to_console", False)
    h.setOptionValue("output_flag", True)
    h.setCallback(log, None)
    h.startCallback(highspy.cb.HighsCallbackType.kCallbackLogging)
    status = h.readModel(plain)
    lp = h.getLp() if status != highspy.HighsStatus.kError else None
    h.stopCallback(highspy.cb.HighsCallbackType.kCallbackLogging)
    h.setOptionValue("output_flag", False)
    del h
    return lp, "".join(messages).replace(plain, os.path.basename(str(path)))


def highs_system(
    path: StrPath,
    kind: str,
    lp: Any,
    highspy: ModuleType,
    row_names: list[str] | None = None,
    column_names: list[str] | None = None,
) -> ConstraintSystem:
    """The checked system of a HiGHS model (``checked_system``); its names
    when the caller has taken them out already."""
    m, n = int(lp.num_row_), int(lp.num_col_)
    a = lp.a_matrix_
    value = np.array(a.value_, dtype=np.float64)
    wide: type[np.signedinteger[Any]] = np.int64 if value.size >= 2**31 else np.int32
    start = np.array(a.start_, dtype=wide)  # HiGHS' own index type, not copied again
    index = np.array(a.index_, dtype=wide)
    matrix: sp.csr_matrix
    if a.format_ == highspy.MatrixFormat.kRowwise:
        matrix = sp.csr_matrix((value, index, start), shape=(m, n))
    else:
        matrix = sp.csc_matrix((value, index, start), shape=(m, n)).tocsr()
    matrix.sort_indices()
    if row_names is None or column_names is None:
        row_names, column_names = lp.row_names_, lp.col_names_
    if len(row_names) != m:
        row_names = ["R%d" % i for i in range(m)]
    if len(column_names) != n:
        column_names = ["C%d" % j for j in range(n)]
    bounds = np.empty((n, 2), dtype=np.float64)  # the file's values; float32 copies follow
    bounds[:, 0] = lp.col_lower_
    bounds[:, 1] = lp.col_upper_
    return checked_system(
        path,
        matrix,
        np.asarray(lp.row_lower_, dtype=np.float64),
        np.asarray(lp.row_upper_, dtype=np.float64),
        bounds,
        row_names,
        column_names,
        name=lp.model_name_ or stem(path),
        source=str(path),
        format=kind,
    )


def from_highs(highs: Any, source: str = "") -> ConstraintSystem:
    """A ``ConstraintSystem`` of the model held by a ``highspy.Highs``
    (``readModel`` or ``passModel`` done): what ``read_mps`` / ``read_lp``
    give for the file it was read from, through the same checks
    (``ModelReadError`` naming ``source``, or the model)."""
    highspy = _highspy("reading HiGHS models")
    lp = highs.getLp()
    system = highs_system(source or lp.model_name_ or "the HiGHS model", "highs", lp, highspy)
    system.source = source
    if not lp.model_name_:
        system.name = stem(source) if source else ""
    return system


def _highspy(what: str) -> ModuleType:
    f = BY_KIND["mps"]
    return optional(f.module or "", f.package or "", what, f.extra)


def read_highs_model(
    path: StrPath, limits: ReadLimits | None = None
) -> tuple[ConstraintSystem, Any]:
    """An MPS or LP file read once for ``tighten``: its checked system and
    HiGHS' model of it, which ``highs_writer`` writes with the new bounds."""
    kind = model_format(path)
    return _one_error_model(path, kind, limits or DEFAULT_LIMITS)


def _one_error_model(path: StrPath, kind: str, limits: ReadLimits) -> tuple[ConstraintSystem, Any]:
    lp_of: list[Any] = []

    @one_error
    def read(path: StrPath, limits: ReadLimits = DEFAULT_LIMITS) -> ConstraintSystem:
        return _read_highs(path, kind, limits, lp_of)

    system = read(path, limits)
    return system, lp_of[0]


#: what a name in an LP file may not hold (HiGHS writes generic names for
#: every row or column as soon as one name holds one of these), the words
#: that LP files reserve, and what an MPS name may not hold
_LP_UNWRITABLE = re.compile(r"[^!-~]|[-+*/^\[\]<>=:\\|']|^[0-9.]|^$")
_LP_RESERVED = frozenset(
    (
        *("inf", "infinity", "bound", "bounds", "st", "s.t.", "end", "sos", "integer"),
        *("gen", "general", "generals", "bin", "binary", "binaries", "semi", "semis"),
        *("min", "max", "minimize", "maximize", "minimum", "maximum"),
    )
)
_MPS_UNWRITABLE = re.compile(r"[^!-~]|^$")


def unwritable_name(name: str, target: str) -> bool:
    """Whether HiGHS would change ``name`` when writing it to a file of
    kind ``target`` ("lp" or "mps")."""
    if target == "lp":
        return bool(_LP_UNWRITABLE.search(name)) or name.lower() in _LP_RESERVED
    return bool(_MPS_UNWRITABLE.search(name))


def _names_problem(system: ConstraintSystem, target: str, written: Any = None) -> str | None:
    """The first name of the system that cannot be written as ``target`` (by
    the rules above, or, given HiGHS' reading of the written file, one that
    did not come back as it was), described; None when all can."""
    title = BY_KIND[target].title
    for names, word, again in (
        (system.row_names, "constraint", None if written is None else written.row_names_),
        (system.column_names, "variable", None if written is None else written.col_names_),
    ):
        if again is not None:
            again = list(again)
            if len(again) == len(names) and again == list(names):
                continue
            k = next(
                (k for k, (a, b) in enumerate(zip(names, again)) if a != b),
                min(len(names), len(again)),
            )
            other = " (write .mps instead)" if target == "lp" else ""
            if k < len(names):
                return "the %s name %r does not survive the %s format (HiGHS writes %s)%s" % (
                    word,
                    names[k],
                    title,
                    repr(again[k]) if k < len(again) else "no such name",
                    other,
                )
            return "HiGHS writes %d %ss for %d in the %s format%s" % (
                len(again),
                word,
                len(names),
                title,
                other,
            )
        for name in names:
            if unwritable_name(name, target):
                return "the %s name %r cannot be written in the %s format" % (word, name, title)
    return None


def highs_writer(
    model: StrPath,
    system: ConstraintSystem,
    lower: np.ndarray,
    upper: np.ndarray,
    out: StrPath,
    document: Any = None,
) -> Writer:
    """Writes MODEL with the variable bounds ``lower``/``upper`` to the format
    OUT names (HiGHS chooses it by the ending).  ``document``: HiGHS' model
    of MODEL as ``read_highs_model`` gave it (else MODEL is read again).
    Every name is written exactly as the model has it, or the write is
    refused (``TightenError``) naming the first name the format cannot hold;
    the written file is read back to make sure of it."""
    highspy = _highspy("writing MPS and LP files")
    target = model_format(out)
    problem = _names_problem(system, target)
    if problem is not None:
        raise TightenError("%s: %s" % (out, problem))

    def write(temporary: str) -> None:
        with tempfile.TemporaryDirectory(prefix="dornvex-") as tmp:
            lp = document
            if lp is None:
                _, lp = read_highs_model(model)
            # HiGHS chooses the written format by the file name's ending.
            named = os.path.join(tmp, "out." + target)
            with c_stdout_redirected():
                h = highspy.Highs()
                h.setOptionValue("output_flag", False)
                if h.passModel(lp) == highspy.HighsStatus.kError:
                    raise ModelReadError(model, "HiGHS cannot take its model again")
                n = h.getNumCol()
                inf = highspy.kHighsInf
                h.changeColsBounds(
                    n,
                    np.arange(n, dtype=np.int32),
                    np.clip(lower, -inf, inf),
                    np.clip(upper, -inf, inf),
                )
                status = h.writeModel(named)
                del h
                if status == highspy.HighsStatus.kError or not os.path.exists(named):
                    raise OSError("HiGHS could not write %s" % out)
                again = highspy.Highs()
                again.setOptionValue("output_flag", False)
                status = again.readModel(named)
                written = again.getLp() if status != highspy.HighsStatus.kError else None
                del again
            if written is None:
                raise TightenError("%s: HiGHS cannot read the file it wrote" % out)
            problem = _names_problem(system, target, written)
            if problem is not None:
                raise TightenError("%s: %s" % (out, problem))
            shutil.copyfile(named, temporary)

    return write
