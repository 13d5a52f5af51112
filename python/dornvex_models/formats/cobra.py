"""COBRA models: cobrapy ``Model`` objects, and COBRA JSON files read without cobrapy.

- ``from_cobra(model)``: a ``cobra.Model`` as a ``ConstraintSystem``: one row
  per metabolite (steady state, 0 = 0), one column per reaction, entries the
  reactions' stoichiometric coefficients, bounds the reactions' bounds, in
  cobrapy's order and under its ids;
- ``read_cobra_json(path)``: a COBRA JSON file (``.json``, the layout of
  cobrapy's ``save_json_model``), read by the standard library's JSON
  parser: the same system as ``from_cobra(cobra.io.load_json_model(path))``,
  without cobrapy.  (MATLAB files: ``matlab.read_cobra_mat``.)
"""

from __future__ import annotations

import json
import math
import os
import tempfile
from typing import Any

import numpy as np

from dornvex_models.errors import ModelReadError
from dornvex_models.system import ConstraintSystem, StrPath

from .checks import checked_system, csr_from_entries, one_error
from .files import DEFAULT_LIMITS, ReadLimits, check_readable, plain_copy
from .registry import stem

#: what the rows and columns of a COBRA model are called in messages
WORDS = ("metabolite", "reaction")


def from_cobra(model: Any, source: str = "", format: str = "cobra") -> ConstraintSystem:
    """A ``ConstraintSystem`` of a ``cobra.Model`` (float64 data kept),
    through the same checks as the readers' (``ModelReadError`` naming the
    model for a coefficient or bound that is not a number, beyond float32,
    or repeated ids)."""
    metabolites = list(model.metabolites)
    reactions = list(model.reactions)
    row_of = {id(m): i for i, m in enumerate(metabolites)}
    rows, cols, vals = [], [], []
    for j, r in enumerate(reactions):
        for met, coefficient in r.metabolites.items():
            value = float(coefficient)
            if value != 0.0:
                rows.append(row_of[id(met)])
                cols.append(j)
                vals.append(value)
    m, n = len(metabolites), len(reactions)
    matrix = csr_from_entries(rows, cols, vals, (m, n))
    bounds = np.array(
        [[float(r.lower_bound), float(r.upper_bound)] for r in reactions], dtype=np.float64
    ).reshape(n, 2)
    zeros = np.zeros(m)
    name = str(model.id or "")
    return checked_system(
        source or name or "the cobrapy model",
        matrix,
        zeros,
        zeros,
        bounds,
        [str(met.id) for met in metabolites],
        [str(r.id) for r in reactions],
        WORDS,
        name=name,
        source=str(source),
        format=format,
    )


@one_error
def read_cobra_json(path: StrPath, limits: ReadLimits = DEFAULT_LIMITS) -> ConstraintSystem:
    """A COBRA JSON model file (optionally gzip-compressed): the metabolites
    in the order of ``metabolites``, the reactions in the order of
    ``reactions``, each with its ``metabolites`` (id: coefficient),
    ``lower_bound`` and ``upper_bound`` (both required, as the format's
    schema says); the model's ``id`` is its name."""
    check_readable(path)
    with tempfile.TemporaryDirectory(prefix="dornvex-") as tmp:
        plain = plain_copy(path, tmp, limits)
        try:
            with open(plain, "rb") as f:
                document = json.load(f, parse_float=lambda text: _literal(path, text))
        except (ValueError, RecursionError) as e:
            raise ModelReadError(path, "not a readable JSON file (%s)" % e) from None
    if not isinstance(document, dict):
        raise ModelReadError(path, "not a COBRA JSON model (the document is not an object)")
    metabolites = _records(path, document, "metabolites")
    reactions = _records(path, document, "reactions")
    met_ids = [_id(path, x, "metabolite", i) for i, x in enumerate(metabolites)]
    row_of = {mid: i for i, mid in enumerate(met_ids)}
    rows, cols, vals = [], [], []
    bounds = np.empty((len(reactions), 2))
    rxn_ids = []
    for j, r in enumerate(reactions):
        rid = _id(path, r, "reaction", j)
        rxn_ids.append(rid)
        stoichiometry = r.get("metabolites", {})
        if not isinstance(stoichiometry, dict):
            raise ModelReadError(path, "reaction %r: metabolites is not an object" % rid)
        for mid, coefficient in stoichiometry.items():
            i = row_of.get(mid)
            if i is None:
                raise ModelReadError(
                    path, "reaction %r refers to an undeclared metabolite %r" % (rid, mid)
                )
            rows.append(i)
            cols.append(j)
            vals.append(
                _number(path, coefficient, "the coefficient of %r in reaction %r" % (mid, rid))
            )
        for side, key in enumerate(("lower_bound", "upper_bound")):
            if key not in r:
                raise ModelReadError(path, "reaction %r has no %s" % (rid, key))
            bounds[j, side] = _number(path, r[key], "the %s of reaction %r" % (key, rid))
    m, n = len(met_ids), len(rxn_ids)
    zeros = np.zeros(m)
    name = document.get("id")
    return checked_system(
        path,
        csr_from_entries(rows, cols, vals, (m, n)),
        zeros,
        zeros,
        bounds,
        met_ids,
        rxn_ids,
        WORDS,
        name=(name if isinstance(name, str) else "") or stem(path) or os.path.basename(str(path)),
        source=str(path),
        format="cobra-json",
    )


def _literal(path: StrPath, text: str) -> float:
    """A JSON number literal, refused when float64 cannot hold it (Python
    would read it as infinite); the literals NaN and Infinity are read as
    such and judged by the checks."""
    value = float(text)
    if math.isinf(value):
        raise ModelReadError(path, "the number %s is beyond the float32 range" % text[:40])
    return value


def _records(path: StrPath, document: dict[str, Any], key: str) -> list[dict[str, Any]]:
    value = document.get(key, [])
    if not isinstance(value, list) or not all(isinstance(x, dict) for x in value):
        raise ModelReadError(path, "not a COBRA JSON model (%s is not a list of objects)" % key)
    return value


def _id(path: StrPath, record: dict[str, Any], what: str, k: int) -> str:
    value = record.get("id")
    if not isinstance(value, str):
        raise ModelReadError(path, "the %s number %d has no id (a string)" % (what, k + 1))
    return value


def _number(path: StrPath, value: Any, what: str) -> float:
    """A JSON number as float64 (NaN and infinities, which Python's JSON
    reads, are judged by the checks that follow)."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ModelReadError(path, "%s is %r, not a number" % (what, value))
    try:
        return float(value)
    except OverflowError:
        raise ModelReadError(path, "%s is beyond the float32 range" % what) from None
