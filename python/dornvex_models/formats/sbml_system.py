"""An SBML document as a constraint system: species as rows, reactions as columns, flux bounds.

``SBMLOptions`` says how the file's ids and boundary species are read;
``SystemReading`` makes the ``ConstraintSystem`` of a document that libSBML
has parsed, in one pass over its species and one over its reactions
(stoichiometry and bounds together), refusing what makes the system
ambiguous and collecting what it assumed as warnings.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, NoReturn

import numpy as np

from dornvex_models.errors import ModelReadError
from dornvex_models.system import ConstraintSystem, StrPath

from .checks import check_matrix, check_named, csr_from_entries
from .registry import stem
from .sbml_ids import (
    ID_CONVENTIONS,
    REACTION_PREFIX,
    SPECIES_PREFIX,
    cobrapy_ids,
    first_repeated,
)

#: kinetic-law parameters of the Level 1/2 convention (their ids in any case)
_KINETIC_BOUNDS = {"LOWER_BOUND": 0, "UPPER_BOUND": 1, "OBJECTIVE_COEFFICIENT": 2}


@dataclass(frozen=True)
class SBMLOptions:
    """How an SBML file becomes a system.

    - ``ids``: ``"cobrapy"`` (default) shows species and reactions under
      the ids cobrapy and the model databases write (``sbml_ids``),
      ``"sbml"`` under the file's own ids; either way the file's ids are in
      ``ConstraintSystem.reading``;
    - ``boundary``: ``"drop"`` (default) gives boundary species no row, as
      SBML means them (their amounts are set outside the reactions);
      ``"exchange"`` follows cobrapy: a row each, and an exchange reaction
      ``EX_<species>`` each (stoichiometry -1, unbounded), placed before
      the file's reactions.
    """

    ids: str = "cobrapy"
    boundary: str = "drop"

    def __post_init__(self) -> None:
        if self.ids not in ID_CONVENTIONS:
            raise ValueError("ids must be one of %s, got %r" % (ID_CONVENTIONS, self.ids))
        if self.boundary not in BOUNDARY_CONVENTIONS:
            raise ValueError(
                "boundary must be one of %s, got %r" % (BOUNDARY_CONVENTIONS, self.boundary)
            )


BOUNDARY_CONVENTIONS = ("drop", "exchange")
DEFAULT_SBML = SBMLOptions()


class SystemReading:
    """One pass over the document's species and one over its reactions."""

    def __init__(
        self,
        path: StrPath,
        doc: Any,
        model: Any,
        messages: list[dict[str, Any]],
        options: SBMLOptions,
    ) -> None:
        self.path, self.doc, self.model = path, doc, model
        self.messages, self.options = messages, options
        self.level = doc.getLevel()

    def refuse(self, reason: str, element: Any = None) -> NoReturn:
        line = element.getLine() if element is not None else 0
        raise ModelReadError(self.path, reason, line or None)

    def system(self, warnings: Sequence[str] = ()) -> ConstraintSystem:
        """The system, with ``warnings`` (the libSBML messages' lines) first
        among its warnings."""
        model = self.model
        self.species_ids: list[str] = []
        self.boundary: list[bool] = []
        for i in range(model.getNumSpecies()):
            s = model.getSpecies(i)
            self.species_ids.append(s.getId())
            self.boundary.append(bool(s.getBoundaryCondition()))
        self.row_of = self._rows(self.species_ids, self.boundary)
        self.declared = set(self.species_ids)
        fbc = model.getPlugin("fbc")
        version = fbc.getPackageVersion() if fbc is not None else 0
        self.assigned = self._assigned()
        parameters = self._parameters() if version >= 2 else {}
        n = model.getNumReactions()
        self.reaction_ids: list[str] = []
        self.irreversible = np.zeros(n, dtype=bool)
        self.lower = np.full(n, np.nan)
        self.upper = np.full(n, np.nan)
        self.objective: dict[int, float] = {}
        self.entries: tuple[list[int], list[int], list[float]] = ([], [], [])
        for j in range(n):
            r = model.getReaction(j)
            rid = r.getId()
            self.reaction_ids.append(rid)
            if self.level < 3 or r.isSetReversible():
                self.irreversible[j] = not r.getReversible()
            self._stoichiometry(r, rid, j)
            if version >= 2:
                self._fbc2_bounds(r, rid, r.getPlugin("fbc"), parameters, self.lower, self.upper, j)
            elif version == 0:
                law = r.getKineticLaw()
                if law is not None:
                    self._kinetic_bounds(law, rid, self.lower, self.upper, self.objective, j)
        if version == 1:
            self._fbc1_bounds(fbc, self.reaction_ids, self.lower, self.upper)
        if version >= 1:
            self._fbc_objective(fbc, self.reaction_ids, self.objective)
        return self._build(list(warnings))

    def _stoichiometry(self, r: Any, rid: str, j: int) -> None:
        """The entries of reaction ``r`` (column ``j``)."""
        rows, cols, vals = self.entries
        level, declared, row_of = self.level, self.declared, self.row_of
        for refs, sign in ((r.getListOfReactants(), -1.0), (r.getListOfProducts(), 1.0)):
            for k in range(refs.size()):
                ref = refs.get(k)
                sid = ref.getSpecies()
                if sid not in declared:
                    self.refuse("reaction %s refers to an undeclared species %r" % (rid, sid), ref)
                value = ref.getStoichiometry()
                if level < 3:
                    if ref.isSetStoichiometryMath():
                        self.refuse("reaction %s: stoichiometryMath is not supported" % rid, ref)
                    if level == 1:
                        value /= ref.getDenominator()
                else:
                    if value != value and not ref.isSetStoichiometry():
                        value = 1.0  # not given: one
                    if self.assigned and ref.getId() in self.assigned:
                        self.refuse(
                            "reaction %s: the stoichiometry of %s is set by %s (a computed "
                            "stoichiometry is not read)" % (rid, sid, self.assigned[ref.getId()]),
                            ref,
                        )
                if not math.isfinite(value):
                    self.refuse(
                        "reaction %s: stoichiometry of %s is not a finite number" % (rid, sid), ref
                    )
                row = row_of.get(sid)
                if row is not None:
                    rows.append(row)
                    cols.append(j)
                    vals.append(sign * value)

    # --- rows --------------------------------------------------------------------------

    def _rows(self, species_ids: list[str], boundary: list[bool]) -> dict[str, int]:
        repeated = first_repeated(species_ids)
        if repeated is not None:
            n = len(species_ids)
            self._twice("species", repeated, [self.model.getSpecies(x) for x in range(n)])
        keep_all = self.options.boundary == "exchange"
        kept = [sid for sid, b in zip(species_ids, boundary) if keep_all or not b]
        return {sid: i for i, sid in enumerate(kept)}

    def _twice(self, what: str, sid: str, elements: Sequence[Any]) -> NoReturn:
        lines = [e.getLine() for e in elements if e.getId() == sid]
        self.refuse(
            "the %s id %r is declared twice%s"
            % (what, sid, " (lines %s)" % ", ".join(str(x) for x in lines[:2]) if lines else ""),
            [e for e in elements if e.getId() == sid][-1],
        )

    # --- bounds ------------------------------------------------------------------------

    def _assigned(self) -> dict[str, str]:
        """The ids whose values the document computes (initial assignments,
        rules, events), and what computes them: a flux bound or a
        stoichiometry of one of them is not the number the file writes."""
        m = self.model
        out: dict[str, str] = {}
        for k in range(m.getNumInitialAssignments()):
            out[m.getInitialAssignment(k).getSymbol()] = "an initial assignment"
        for k in range(m.getNumRules()):
            out[m.getRule(k).getVariable()] = "a rule"
        for k in range(m.getNumEvents()):
            e = m.getEvent(k)
            for i in range(e.getNumEventAssignments()):
                out[e.getEventAssignment(i).getVariable()] = "an event"
        out.pop("", None)
        return out

    def _parameters(self) -> dict[str, tuple[float, bool, Any]]:
        out = {}
        for k in range(self.model.getNumParameters()):
            p = self.model.getParameter(k)
            out[p.getId()] = (p.getValue(), p.isSetValue(), p)
        return out

    def _number(self, value: float, is_set: bool, what: str, element: Any) -> float:
        if not is_set or math.isnan(value):
            self.refuse("%s has no numeric value" % what, element)
        return value

    def _fbc2_bounds(
        self,
        r: Any,
        rid: str,
        plugin: Any,
        parameters: dict[str, tuple[float, bool, Any]],
        lower: np.ndarray,
        upper: np.ndarray,
        j: int,
    ) -> None:
        for side, pid in ((lower, plugin.getLowerFluxBound()), (upper, plugin.getUpperFluxBound())):
            if not pid:
                continue
            p = parameters.get(pid)
            if p is None:
                self.refuse("reaction %s: flux bound parameter %r is not declared" % (rid, pid), r)
            if pid in self.assigned:
                self.refuse(
                    "reaction %s: flux bound parameter %r is set by %s (a computed bound is "
                    "not read)" % (rid, pid, self.assigned[pid]),
                    p[2],
                )
            side[j] = self._number(p[0], p[1], "flux bound parameter %r" % pid, p[2])

    def _kinetic_bounds(
        self,
        law: Any,
        rid: str,
        lower: np.ndarray,
        upper: np.ndarray,
        objective: dict[int, float],
        j: int,
    ) -> None:
        """The bounds of one kinetic law: its parameters LOWER_BOUND,
        UPPER_BOUND and OBJECTIVE_COEFFICIENT, looked up by these ids, and
        in any case only where a bound is not found so (a lookup by id is
        one call into libSBML, a look at every parameter several)."""
        local = self.level >= 3
        find = law.getLocalParameter if local else law.getParameter
        found = [find(pid) for pid in _KINETIC_BOUNDS]
        if found[0] is None or found[1] is None:
            count = law.getNumLocalParameters() if local else law.getNumParameters()
            for k in range(count):
                p = find(k)
                which = _KINETIC_BOUNDS.get(p.getId().upper())
                if which is None:
                    continue
                if found[which] is not None and found[which].getId() != p.getId():
                    self._same_bound(rid, which, found[which], p)
                found[which] = p
        for which, p in enumerate(found):
            if p is None:
                continue
            value = p.getValue()
            if value == 0 or value != value:  # libSBML's value for one it could not read
                value = self._number(
                    value,
                    p.isSetValue(),
                    "kinetic-law parameter %s of reaction %s" % (p.getId(), rid),
                    p,
                )
            if which == 2:
                if value:
                    objective[j] = value
            elif which:
                upper[j] = value
            else:
                lower[j] = value

    def _same_bound(self, rid: str, which: int, a: Any, b: Any) -> None:
        """Two spellings of one bound in a kinetic law must agree."""
        va, vb = a.getValue(), b.getValue()
        if not (va == vb or (math.isnan(va) and math.isnan(vb))):
            self.refuse(
                "reaction %s gives its %s twice (%s = %r, %s = %r)"
                % (rid, list(_KINETIC_BOUNDS)[which].lower(), a.getId(), va, b.getId(), vb),
                b,
            )

    def _fbc1_bounds(
        self, fbc: Any, reaction_ids: list[str], lower: np.ndarray, upper: np.ndarray
    ) -> None:
        column = {rid: j for j, rid in enumerate(reaction_ids)}
        for i in range(fbc.getNumFluxBounds()):
            fb = fbc.getFluxBound(i)
            k = column.get(fb.getReaction())
            if k is None:
                self.refuse(
                    "fluxBound %s refers to an undeclared reaction %r"
                    % (fb.getId() or i, fb.getReaction()),
                    fb,
                )
            value = self._number(
                fb.getValue(), fb.isSetValue(), "fluxBound of reaction %s" % fb.getReaction(), fb
            )
            op = fb.getOperation()
            if op in ("lessEqual", "less"):
                upper[k] = value
            elif op in ("greaterEqual", "greater"):
                lower[k] = value
            elif op == "equal":
                lower[k] = upper[k] = value
            else:
                self.refuse(
                    "fluxBound of reaction %s has the unknown operation %r"
                    % (fb.getReaction(), op),
                    fb,
                )

    def _fbc_objective(
        self, fbc: Any, reaction_ids: list[str], objective: dict[int, float]
    ) -> None:
        active = fbc.getActiveObjective()
        if active is None:
            return
        column = {rid: j for j, rid in enumerate(reaction_ids)}
        for k in range(active.getNumFluxObjectives()):
            fo = active.getFluxObjective(k)
            j = column.get(fo.getReaction())
            if j is not None and fo.getCoefficient() == fo.getCoefficient():
                objective[j] = fo.getCoefficient()

    # --- the system --------------------------------------------------------------------

    def _build(self, warnings: list[str]) -> ConstraintSystem:
        path, options = self.path, self.options
        repeated = first_repeated(self.reaction_ids)
        if repeated is not None:
            n = self.model.getNumReactions()
            self._twice("reaction", repeated, [self.model.getReaction(j) for j in range(n)])
        defaulted = self._default_bounds(warnings)
        row_ids = [sid for sid in self.species_ids if sid in self.row_of]
        boundary_ids = [sid for sid, b in zip(self.species_ids, self.boundary) if b]
        added = len(boundary_ids) if options.boundary == "exchange" else 0
        matrix, lower, upper = self._arrays(row_ids, boundary_ids, added)
        if boundary_ids:
            warnings.append(
                "%d boundary species: %s"
                % (
                    len(boundary_ids),
                    "a row each and an exchange reaction each (EX_..., unbounded)"
                    if added
                    else "no row (their amounts are set outside the reactions)",
                )
            )
        row_names, column_names, fallback = self._names(row_ids, self.reaction_ids, boundary_ids)
        warnings.extend(fallback)
        check_matrix(
            path,
            matrix,
            row_names,
            column_names,
            "the net stoichiometry",
            "of species %r in reaction %r",
            ("species", "reaction"),
        )
        bounds = np.stack([lower, upper], axis=1)
        check_named(
            path,
            (
                (bounds[:, 0], "the lower flux bound of reaction", column_names),
                (bounds[:, 1], "the upper flux bound of reaction", column_names),
            ),
        )
        reading: dict[str, Any] = {
            "ids": options.ids,
            "row_ids": row_ids,
            "column_ids": [None] * added + self.reaction_ids,
            "libsbml_messages": self.messages,
            "defaulted_bounds": {
                "reactions": int(defaulted.sum()),
                "irreversible_lower_0": int(self.directed.sum()),
                "names": [column_names[j + added] for j in np.flatnonzero(defaulted)],
            },
            "boundary_species": {
                "count": len(boundary_ids),
                "convention": options.boundary,
                "ids": boundary_ids,
            },
            "objective": {column_names[j + added]: c for j, c in self.objective.items()},
        }
        zeros = np.zeros(len(row_ids))
        return ConstraintSystem(
            matrix=matrix,
            lower=zeros,
            upper=zeros,
            bounds=bounds,
            row_names=row_names,
            column_names=column_names,
            name=self.model.getId() or stem(path),
            source=str(path),
            format="sbml",
            warnings=warnings,
            reading=reading,
        )

    def _default_bounds(self, warnings: list[str]) -> np.ndarray:
        """Fills in the bounds the file does not give (lower 0 for an
        irreversible reaction, else -inf; upper inf); returns where a side
        was missing."""
        lower, upper = self.lower, self.upper
        no_lower, no_upper = np.isnan(lower), np.isnan(upper)
        defaulted = no_lower | no_upper
        lower[no_lower] = np.where(self.irreversible[no_lower], 0.0, -np.inf)
        upper[no_upper] = np.inf
        if defaulted.any():
            warnings.append(
                "flux bounds not given for %d of %d reactions: read as -inf/inf, with lower "
                "bound 0 for the %d irreversible ones"
                % (
                    int(defaulted.sum()),
                    len(self.reaction_ids),
                    int((no_lower & self.irreversible).sum()),
                )
            )
        self.directed = no_lower & self.irreversible  # the lower bounds made 0
        return defaulted

    def _arrays(
        self, row_ids: list[str], boundary_ids: list[str], added: int
    ) -> tuple[Any, np.ndarray, np.ndarray]:
        """The matrix and the bounds, with ``added`` exchange reactions first."""
        rows, cols, vals = self.entries
        shape = (len(row_ids), len(self.reaction_ids) + added)
        rows_array = np.asarray(rows, dtype=np.int64)
        cols_array = np.asarray(cols, dtype=np.int64) + added
        vals_array = np.asarray(vals, dtype=np.float64)
        lower, upper = self.lower, self.upper
        if added:
            exchange_rows = np.array([self.row_of[s] for s in boundary_ids], dtype=np.int64)
            rows_array = np.concatenate([exchange_rows, rows_array])
            cols_array = np.concatenate([np.arange(added, dtype=np.int64), cols_array])
            vals_array = np.concatenate([np.full(added, -1.0), vals_array])
            lower = np.concatenate([np.full(added, -np.inf), lower])
            upper = np.concatenate([np.full(added, np.inf), upper])
        return csr_from_entries(rows_array, cols_array, vals_array, shape), lower, upper

    def _names(
        self, row_ids: list[str], reaction_ids: list[str], boundary_ids: list[str]
    ) -> tuple[list[str], list[str], list[str]]:
        """The names of the rows and columns under the id convention, and the
        warnings of a kind that keeps its SBML ids because its names would
        repeat."""
        notes = []
        exchange = self.options.boundary == "exchange"
        if self.options.ids == "cobrapy":
            rows = cobrapy_ids(row_ids, SPECIES_PREFIX)
            repeated = first_repeated(rows)
            if repeated is not None:
                notes.append(
                    "two species are both %r as cobrapy writes ids: the species keep "
                    "their SBML ids" % repeated
                )
                rows = list(row_ids)
            shown = dict(zip(row_ids, rows))
            columns = ["EX_" + shown[s] for s in boundary_ids] if exchange else []
            columns += cobrapy_ids(reaction_ids, REACTION_PREFIX)
            repeated = first_repeated(columns)
            if repeated is not None:
                notes.append(
                    "two reactions are both %r as cobrapy writes ids: the reactions keep "
                    "their SBML ids" % repeated
                )
                columns = []
        else:
            rows, columns = list(row_ids), []
        if not columns:
            columns = (["EX_" + s for s in boundary_ids] if exchange else []) + list(reaction_ids)
            repeated = first_repeated(columns)
            if repeated is not None:
                self.refuse(
                    "the exchange reaction added for a boundary species is named %r, as a "
                    "reaction of the file is" % repeated
                )
        return rows, columns, notes
