"""SBML models through libSBML: stoichiometry and flux bounds read, tightened bounds written."""

from __future__ import annotations

import math
import tempfile
import xml.parsers.expat
from collections.abc import Sequence
from types import ModuleType
from typing import Any, Callable, NoReturn

import numpy as np

from dornvex_models.errors import ModelReadError, optional
from dornvex_models.safe_text import printable
from dornvex_models.system import ConstraintSystem, StrPath

from .checks import check_matrix, check_named, csr_from_entries, one_error, same_values
from .files import CHUNK, DEFAULT_LIMITS, ReadLimits, check_readable, plain_copy
from .registry import BY_KIND, stem

#: writes a file to the path it is given
Writer = Callable[[str], None]
#: a bound side to change: (reaction index, 0 lower / 1 upper, new value)
Side = tuple[int, int, float]


def _libsbml(what: str) -> ModuleType:
    f = BY_KIND["sbml"]
    return optional(f.module or "", f.package or "", what, f.extra)


class _XMLRefusedError(Exception):
    pass


def _check_xml(path: StrPath, plain: str, limits: ReadLimits) -> None:
    """Reads the XML document once with expat, which does not recurse, before
    libSBML (whose parser does) sees it: refuses nesting deeper than
    ``limits.max_xml_depth`` and entity declarations (SBML uses none; they
    are how a small file expands into a huge one)."""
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
                chunk = f.read(CHUNK)
                parser.Parse(chunk, not chunk)
                if not chunk:
                    break
    except _XMLRefusedError as e:
        raise ModelReadError(path, str(e), parser.CurrentLineNumber) from None
    except (xml.parsers.expat.ExpatError, LookupError, ValueError):
        pass  # not well-formed (or an unknown encoding): libSBML reports it in its own words


@one_error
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
    libsbml = _libsbml("reading SBML files")
    check_readable(path)
    with tempfile.TemporaryDirectory(prefix="dornvex-") as tmp:
        plain = plain_copy(path, tmp, limits)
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
    matrix = csr_from_entries(rows, cols, vals, (m, n))
    row_names = [s.getId() for s in inner]
    column_names = [r.getId() for r in reactions]
    check_matrix(
        path,
        matrix,
        row_names,
        column_names,
        "the net stoichiometry",
        "of species %r in reaction %r",
    )
    bounds = _sbml_bounds(path, model, reactions, level)
    check_named(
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
        name=model.getId() or stem(path),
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


# --- writing ------------------------------------------------------------------------------


def sbml_writer(
    model: StrPath, system: ConstraintSystem, lower: np.ndarray, upper: np.ndarray, out: StrPath
) -> Writer:
    """Writes MODEL with the flux bounds ``lower``/``upper``; only the bounds
    that differ from the file's change."""
    file = system.file_bounds()
    libsbml = _libsbml("writing SBML files")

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
        for j in range(len(reactions)):
            for side, values in ((0, lower), (1, upper)):
                if not same_values(values[j : j + 1], file[j : j + 1, side])[0]:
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
