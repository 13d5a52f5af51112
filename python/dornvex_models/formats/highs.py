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
from dornvex_models.errors import ModelReadError, optional
from dornvex_models.system import ConstraintSystem, StrPath

from .checks import check_matrix, check_named, one_error
from .files import DEFAULT_LIMITS, ReadLimits, check_readable, plain_copy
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


def _highs_error(path: StrPath, kind: str, log_text: str, plain: str) -> ModelReadError:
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
    reason = errors[0] if errors else "HiGHS cannot parse this file as %s" % BY_KIND[kind].title
    if len(errors) > 1:
        reason += " (and %d more errors)" % (len(errors) - 1)
    return ModelReadError(path, reason, line)


def _read_highs(path: StrPath, kind: str, limits: ReadLimits) -> ConstraintSystem:
    highspy = _highspy("reading MPS and LP files")
    check_readable(path)
    with tempfile.TemporaryDirectory(prefix="dornvex-") as tmp:
        plain = plain_copy(path, tmp, limits)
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
            raise _highs_error(path, kind, log_text, plain)
        return highs_system(path, kind, lp, highspy)


def highs_system(path: StrPath, kind: str, lp: Any, highspy: ModuleType) -> ConstraintSystem:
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
    check_matrix(path, matrix, row_names, column_names)
    check_named(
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
        name=lp.model_name_ or stem(path),
        source=str(path),
        format=kind,
    )


def from_highs(highs: Any, source: str = "") -> ConstraintSystem:
    """A ``ConstraintSystem`` of the model held by a ``highspy.Highs``
    (``readModel`` or ``passModel`` done): what ``read_mps`` / ``read_lp``
    give for the file it was read from."""
    highspy = _highspy("reading HiGHS models")
    lp = highs.getLp()
    system = highs_system(source or "", "highs", lp, highspy)
    if not lp.model_name_:
        system.name = stem(source) if source else ""
    return system


def _highspy(what: str) -> ModuleType:
    f = BY_KIND["mps"]
    return optional(f.module or "", f.package or "", what, f.extra)


def highs_writer(
    model: StrPath, system: ConstraintSystem, lower: np.ndarray, upper: np.ndarray, out: StrPath
) -> Writer:
    """Writes MODEL with the variable bounds ``lower``/``upper`` to the format
    OUT names (HiGHS chooses it by the ending)."""
    kind = model_format(model)
    highspy = _highspy("writing MPS and LP files")

    target = model_format(out)

    def write(temporary: str) -> None:
        with tempfile.TemporaryDirectory(prefix="dornvex-") as tmp:
            plain = plain_copy(model, tmp)
            if not plain.endswith("." + kind):
                link = os.path.join(tmp, "model." + kind)
                os.symlink(os.path.abspath(plain), link)
                plain = link
            # HiGHS chooses the written format by the file name's ending.
            named = os.path.join(tmp, "out." + target)
            with c_stdout_redirected():
                h = highspy.Highs()
                h.setOptionValue("output_flag", False)
                if h.readModel(plain) == highspy.HighsStatus.kError:
                    raise ModelReadError(model, "HiGHS cannot read it again")
                n = h.getNumCol()
                inf = highspy.kHighsInf
                h.changeColsBounds(
                    n,
                    np.arange(n, dtype=np.int32),
                    np.clip(lower, -inf, inf),
                    np.clip(upper, -inf, inf),
                )
                status = h.writeModel(named)
            if status == highspy.HighsStatus.kError or not os.path.exists(named):
                raise OSError("HiGHS could not write %s" % out)
            shutil.copyfile(named, temporary)

    return write
