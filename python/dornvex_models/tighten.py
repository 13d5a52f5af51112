"""``dornvex tighten MODEL -o OUT``: the model with its safe tightened bounds.

Only the variable bounds change, and only those that the export moved; the
rest stays as the file holds it:

- MPS and LP: HiGHS reads the file and writes it (``writeModel``) after
  ``changeColsBounds``; OUT may be ``.mps`` or ``.lp`` (HiGHS writes both),
  each optionally ``.gz``;
- SBML: libSBML reads the document, the flux bounds change and the document
  is written back.  libSBML writes 15 significant digits, so a bound is
  first moved outward to the nearest such number (``sbml_value``).  FBC
  version 2: a bound parameter that no other reaction (and no other part of
  the model) uses takes the new value; a shared one is left alone and the
  reaction gets a new parameter of its own, so that other
  reactions keep their bounds.  FBC version 1: the ``fluxBound`` elements
  change (new ones are added for a side that had none); without FBC the
  kinetic-law parameters ``LOWER_BOUND`` / ``UPPER_BOUND`` do.  OUT ends in
  ``.xml`` or ``.sbml``, optionally ``.gz``;
- ``.npz``: every array of the archive is copied as it is, except
  ``bounds``, which becomes the float64 bounds.

OUT is written to a temporary file beside it and renamed, so a failure
leaves nothing behind.
"""

from __future__ import annotations

import gzip
import os
import shutil
import tempfile
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, Callable

import numpy as np

from ._outputs import folder_problem, write_atomically
from .readers import ModelReadError, _plain_copy, _require, model_format
from .system import StrPath

if TYPE_CHECKING:
    from .safe_bounds import ExportedBounds
    from .system import ConstraintSystem

#: writes a file to the path it is given
Writer = Callable[[str], None]
#: a bound side to change: (reaction index, 0 lower / 1 upper, new value)
Side = tuple[int, int, float]

#: input format -> the formats OUT may have
OUTPUTS = {"mps": ("mps", "lp"), "lp": ("mps", "lp"), "sbml": ("sbml",), "npz": ("npz",)}


class TightenError(Exception):
    """An option that cannot be honoured (checked before any work)."""


def check_output(model: StrPath, out: StrPath) -> None:
    """Raises TightenError when OUT cannot be written for MODEL."""
    try:
        source = model_format(model)
    except ModelReadError as e:
        raise TightenError(str(e)) from None
    try:
        target = model_format(out)
    except ModelReadError:
        raise TightenError(
            "%s: the output must end in %s"
            % (out, " or ".join("." + f for f in OUTPUTS.get(_kind(model), ())) or "a known format")
        ) from None
    if source not in OUTPUTS:
        raise TightenError("%s: tighten writes MPS, LP, SBML and .npz models only" % model)
    if target not in OUTPUTS[source]:
        raise TightenError(
            "%s: a %s model cannot be written as %s (choose %s)"
            % (out, source, target, " or ".join("." + f for f in OUTPUTS[source]))
        )
    problem = folder_problem(out)
    if problem is not None:
        raise TightenError("%s: %s" % (out, problem))
    if os.path.isdir(out):
        raise TightenError("%s is a directory" % out)
    if os.path.abspath(out) == os.path.abspath(model):
        raise TightenError("%s: the output would overwrite the model" % out)
    if source in ("mps", "lp"):
        try:
            import highspy  # noqa: F401
        except ImportError:
            raise TightenError(
                "writing MPS and LP files needs highspy: pip install highspy"
            ) from None
    if source == "sbml":
        try:
            import libsbml  # noqa: F401
        except ImportError:
            raise TightenError(
                "writing SBML files needs python-libsbml: pip install python-libsbml"
            ) from None


def _kind(path: StrPath) -> str:
    try:
        return model_format(path)
    except ModelReadError:
        return ""


def _gzip_if_named(write: Writer, out: StrPath) -> Writer:
    """``write(path)`` into OUT's temporary file, compressed when OUT ends in .gz."""
    if not str(out).lower().endswith(".gz"):
        return write

    def compressed(temporary: str) -> None:
        with tempfile.TemporaryDirectory(prefix="dornvex-") as tmp:
            plain = os.path.join(tmp, os.path.basename(str(out))[:-3])
            write(plain)
            with open(plain, "rb") as src, gzip.open(temporary, "wb") as dst:
                shutil.copyfileobj(src, dst)

    return compressed


def write_tightened(
    model: StrPath, system: ConstraintSystem, exported: ExportedBounds, out: StrPath
) -> int:
    """Writes MODEL (read as ``system``) with the bounds ``exported`` (an
    ``ExportedBounds``) to OUT; returns the number of bound sides changed."""
    lower, upper = exported.lower, exported.upper
    file = system.file_bounds()
    kind = model_format(model)
    if kind in ("mps", "lp"):
        write = _highs_writer(model, kind, lower, upper, out)
    elif kind == "sbml":
        write = _sbml_writer(model, system, lower, upper, file)
    else:
        write = _npz_writer(model, lower, upper)
    write_atomically(str(out), _gzip_if_named(write, out))
    return int(
        np.count_nonzero(~_same(lower, file[:, 0])) + np.count_nonzero(~_same(upper, file[:, 1]))
    )


def _same(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    return (a == b) | (np.isnan(a) & np.isnan(b))


# --- MPS and LP ------------------------------------------------------------------------


def _highs_writer(
    model: StrPath, kind: str, lower: np.ndarray, upper: np.ndarray, out: StrPath
) -> Writer:
    highspy = _require("highspy", "highspy", "writing MPS and LP files")
    from ._cstdout import c_stdout_redirected

    target = model_format(out)

    def write(temporary: str) -> None:
        with tempfile.TemporaryDirectory(prefix="dornvex-") as tmp:
            plain = _plain_copy(model, tmp)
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


# --- SBML ---------------------------------------------------------------------------------


def _sbml_writer(
    model: StrPath,
    system: ConstraintSystem,
    lower: np.ndarray,
    upper: np.ndarray,
    file: np.ndarray,
) -> Writer:
    libsbml = _require("libsbml", "python-libsbml", "writing SBML files")

    def write(temporary: str) -> None:
        with tempfile.TemporaryDirectory(prefix="dornvex-") as tmp:
            doc = libsbml.readSBMLFromFile(_plain_copy(model, tmp))
        m = doc.getModel()
        if m is None:
            raise ModelReadError(model, "the SBML document holds no model")
        reactions = [m.getReaction(j) for j in range(m.getNumReactions())]
        fbc = m.getPlugin("fbc")
        version = fbc.getPackageVersion() if fbc is not None else 0
        sides = []
        for j in range(len(reactions)):
            for side, values in ((0, lower), (1, upper)):
                if not _same(values[j : j + 1], file[j : j + 1, side])[0]:
                    sides.append((j, side, sbml_value(float(values[j]), side)))
        if version >= 2:
            _fbc2(m, reactions, sides)
        elif version == 1:
            _fbc1(m, fbc, reactions, sides)
        else:
            _kinetic(m, reactions, sides, doc.getLevel())
        if libsbml.writeSBMLToFile(doc, temporary) != 1:
            raise OSError("libSBML could not write the document")

    return write


#: significant digits of the numbers libSBML writes
SBML_DIGITS = 15


def sbml_value(value: float, side: int) -> float:
    """``value`` moved outward (down for a lower bound, side 0; up for an
    upper bound) to the nearest number that libSBML writes exactly: it
    writes SBML_DIGITS significant digits, which would round some bounds
    inward."""
    if not np.isfinite(value):
        return value
    text = "%.*e" % (SBML_DIGITS - 1, value)
    written = float(text)
    if (side == 0 and written <= value) or (side == 1 and written >= value):
        return written
    mantissa, exponent = text.split("e")
    step = 10.0 ** (int(exponent) - (SBML_DIGITS - 1))
    digits = int(mantissa.replace(".", "").replace("-", ""))
    digits += 1 if (side == 1) == (value > 0) else -1
    sign = "-" if value < 0 else ""
    out = float("%s%de%d" % (sign, digits, int(exponent) - (SBML_DIGITS - 1)))
    assert (out < value) if side == 0 else (out > value), (value, out, step)
    return out


def _parameter_users(m: Any) -> tuple[dict[str, int], set[str]]:
    """How many flux bounds use each parameter id, and the ids used
    anywhere else (rules, assignments, math)."""
    users: dict[str, int] = {}
    for j in range(m.getNumReactions()):
        plugin = m.getReaction(j).getPlugin("fbc")
        for pid in (plugin.getLowerFluxBound(), plugin.getUpperFluxBound()):
            if pid:
                users[pid] = users.get(pid, 0) + 1
    elsewhere = set()
    for j in range(m.getNumRules()):
        elsewhere.add(m.getRule(j).getVariable())
    for j in range(m.getNumInitialAssignments()):
        elsewhere.add(m.getInitialAssignment(j).getSymbol())
    for j in range(m.getNumEvents()):
        e = m.getEvent(j)
        for k in range(e.getNumEventAssignments()):
            elsewhere.add(e.getEventAssignment(k).getVariable())
    return users, elsewhere


def _fresh_id(m: Any, base: str) -> str:
    candidate, k = base, 1
    while m.getElementBySId(candidate) is not None:
        k += 1
        candidate = "%s_%d" % (base, k)
    return candidate


def _fbc2(m: Any, reactions: Sequence[Any], sides: Sequence[Side]) -> None:
    users, elsewhere = _parameter_users(m)
    for j, side, value in sides:
        r = reactions[j]
        plugin = r.getPlugin("fbc")
        pid = plugin.getUpperFluxBound() if side else plugin.getLowerFluxBound()
        p = m.getParameter(pid) if pid else None
        if p is not None and users.get(pid, 0) == 1 and pid not in elsewhere:
            p.setValue(value)
            continue
        new = m.createParameter()
        new.setId(_fresh_id(m, "%s_%s_bound" % (r.getId(), "upper" if side else "lower")))
        new.setValue(value)
        new.setConstant(True)
        if p is not None and p.isSetSBOTerm():
            new.setSBOTerm(p.getSBOTerm())
        if p is not None and p.isSetUnits():
            new.setUnits(p.getUnits())
        if side:
            plugin.setUpperFluxBound(new.getId())
        else:
            plugin.setLowerFluxBound(new.getId())


def _fbc1(m: Any, fbc: Any, reactions: Sequence[Any], sides: Sequence[Side]) -> None:
    by_reaction: dict[str, list[Any]] = {}
    for i in range(fbc.getNumFluxBounds()):
        fb = fbc.getFluxBound(i)
        by_reaction.setdefault(fb.getReaction(), []).append(fb)
    for j, side, value in sides:
        rid = reactions[j].getId()
        wanted = ("lessEqual", "less") if side else ("greaterEqual", "greater")
        found = [fb for fb in by_reaction.get(rid, []) if fb.getOperation() in wanted]
        if found:
            for fb in found:
                fb.setValue(value)
        else:
            fb = fbc.createFluxBound()
            fb.setId(_fresh_id(m, "%s_%s_bound" % (rid, "upper" if side else "lower")))
            fb.setReaction(rid)
            fb.setOperation("lessEqual" if side else "greaterEqual")
            fb.setValue(value)


def _kinetic(m: Any, reactions: Sequence[Any], sides: Sequence[Side], level: int) -> None:
    for j, side, value in sides:
        r = reactions[j]
        law = r.getKineticLaw() or r.createKineticLaw()
        pid = "UPPER_BOUND" if side else "LOWER_BOUND"
        p = law.getLocalParameter(pid) if level >= 3 else law.getParameter(pid)
        if p is None and level >= 3:
            p = law.getParameter(pid)
        if p is None:
            p = law.createLocalParameter() if level >= 3 else law.createParameter()
            p.setId(pid)
        p.setValue(value)


# --- .npz ---------------------------------------------------------------------------------


def _npz_writer(model: StrPath, lower: np.ndarray, upper: np.ndarray) -> Writer:
    def write(temporary: str) -> None:
        with np.load(model, allow_pickle=False) as archive:
            arrays = {k: archive[k] for k in archive.files}
        arrays["bounds"] = np.stack([lower, upper], axis=1).astype(np.float64)
        with open(temporary, "wb") as f:
            np.savez_compressed(f, **arrays)

    return write
