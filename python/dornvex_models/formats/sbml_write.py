"""SBML models written with new flux bounds (``dornvex tighten``), the rest of the document kept.

``sbml_writer`` changes only the bound sides that differ from the file's,
each moved outward to the digits libSBML writes (``sbml_value``); a bound
parameter that other reactions or any math of the document use is left as
it is and the reaction gets a parameter of its own.
"""

from __future__ import annotations

import tempfile
from collections.abc import Sequence
from types import ModuleType
from typing import Any, Callable

import numpy as np

from dornvex_models.errors import ModelReadError, optional
from dornvex_models.system import ConstraintSystem, StrPath

from .checks import same_values
from .files import plain_copy
from .registry import BY_KIND

#: writes a file to the path it is given
Writer = Callable[[str], None]
#: a bound side to change: (reaction index, 0 lower / 1 upper, new value)
Side = tuple[int, int, float]


def libsbml_module(what: str) -> ModuleType:
    """libSBML, or MissingExtraError naming the extra for ``what``."""
    f = BY_KIND["sbml"]
    return optional(f.module or "", f.package or "", what, f.extra)


def sbml_writer(
    model: StrPath, system: ConstraintSystem, lower: np.ndarray, upper: np.ndarray, out: StrPath
) -> Writer:
    """Writes MODEL with the flux bounds ``lower``/``upper``; only the bounds
    that differ from the file's change."""
    file = system.file_bounds()
    libsbml = libsbml_module("writing SBML files")
    # exchange reactions the reader added for boundary species come first;
    # the file has no place for their bounds
    ids = (system.reading or {}).get("column_ids") or ()
    added = sum(1 for rid in ids if rid is None)

    def write(temporary: str) -> None:
        with tempfile.TemporaryDirectory(prefix="dornvex-") as tmp:
            doc = libsbml.readSBMLFromFile(plain_copy(model, tmp))
        m = doc.getModel()
        if m is None:
            raise ModelReadError(model, "the SBML document holds no model")
        reactions = [m.getReaction(j) for j in range(m.getNumReactions())]
        fbc = m.getPlugin("fbc")
        version = fbc.getPackageVersion() if fbc is not None else 0
        sides = []
        for j in range(added, added + len(reactions)):
            for side, values in ((0, lower), (1, upper)):
                if not same_values(values[j : j + 1], file[j : j + 1, side])[0]:
                    sides.append((j - added, side, sbml_value(float(values[j]), side)))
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


def _math_names(element: Any) -> set[str]:
    """The names (``ci``) that the math of ``element`` uses, if it has math."""
    get = getattr(element, "getMath", None)
    ast = get() if get is not None else None
    names: set[str] = set()
    stack = [ast] if ast is not None else []
    while stack:  # not recursive: MathML may nest deep
        node = stack.pop()
        if (node.isName() or node.isFunction()) and node.getName():
            names.add(node.getName())
        stack.extend(node.getChild(i) for i in range(node.getNumChildren()))
    return names


def _parameter_users(m: Any) -> tuple[dict[str, int], set[str]]:
    """How many flux bounds use each parameter id, and the ids used
    anywhere else: set by rules, assignments and events, or named in any
    math of the document (rules, kinetic laws, constraints, events,
    function definitions)."""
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
    elements = m.getSBMLDocument().getListOfAllElements()
    for k in range(elements.getSize()):
        elsewhere |= _math_names(elements.get(k))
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
    """The kinetic-law parameters LOWER_BOUND / UPPER_BOUND (any case) take
    the new values; one that the law's own math uses keeps its value there
    under a new parameter id, so the kinetics stay as they were."""
    for j, side, value in sides:
        r = reactions[j]
        law = r.getKineticLaw() or r.createKineticLaw()
        wanted = "UPPER_BOUND" if side else "LOWER_BOUND"
        found = [p for p in _law_parameters(law, level) if p.getId().upper() == wanted]
        if not found:
            p = law.createLocalParameter() if level >= 3 else law.createParameter()
            p.setId(wanted)
            found = [p]
        used = _math_names(law)
        for p in found:
            pid = p.getId()
            if pid in used:
                taken = {q.getId() for q in _law_parameters(law, level)}
                keep = pid + "_kinetics"
                k = 1
                while keep in taken or m.getElementBySId(keep) is not None:
                    k += 1
                    keep = "%s_kinetics_%d" % (pid, k)
                copy = law.createLocalParameter() if level >= 3 else law.createParameter()
                copy.setId(keep)
                copy.setValue(p.getValue())
                if p.isSetUnits():
                    copy.setUnits(p.getUnits())
                law.getMath().renameSIdRefs(pid, keep)
            p.setValue(value)


def _law_parameters(law: Any, level: int) -> list[Any]:
    """The parameters of a kinetic law (its local parameters from Level 3 on)."""
    if level >= 3:
        return [law.getLocalParameter(k) for k in range(law.getNumLocalParameters())]
    return [law.getParameter(k) for k in range(law.getNumParameters())]
