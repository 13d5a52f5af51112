"""COBRA models: cobrapy ``Model`` objects, and COBRA JSON and MATLAB files read by cobrapy.

- ``from_cobra(model)``: a ``cobra.Model`` as a ``ConstraintSystem``: one row
  per metabolite (steady state, 0 = 0), one column per reaction, entries the
  reactions' stoichiometric coefficients, bounds the reactions' bounds, in
  cobrapy's order and under its ids;
- ``read_cobra_json(path)``, ``read_cobra_mat(path)``: COBRA JSON (``.json``)
  and MATLAB (``.mat``) files through cobrapy's own readers
  (``load_json_model``, ``load_matlab_model``), then ``from_cobra``.  These
  need cobrapy: ``pip install "dornvex[cobra]"``.
"""

from __future__ import annotations

import math
import os
import tempfile
from types import ModuleType
from typing import Any, Callable

import numpy as np

from dornvex_models.errors import ModelReadError, optional
from dornvex_models.system import ConstraintSystem, StrPath

from .checks import csr_from_entries
from .files import DEFAULT_LIMITS, ReadLimits, check_readable, plain_copy
from .registry import BY_KIND, stem


def _cobra(kind: str) -> ModuleType:
    f = BY_KIND[kind]
    return optional(f.module or "", f.package or "", "reading COBRA models", f.extra)


def from_cobra(model: Any, source: str = "", format: str = "cobra") -> ConstraintSystem:
    """A ``ConstraintSystem`` of a ``cobra.Model`` (float64 data kept)."""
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
    return ConstraintSystem(
        matrix=matrix,
        lower=zeros,
        upper=zeros,
        bounds=bounds,
        row_names=[met.id for met in metabolites],
        column_names=[r.id for r in reactions],
        name=str(model.id or ""),
        source=str(source),
        format=format,
    )


def read_cobra_json(path: StrPath, limits: ReadLimits | None = None) -> ConstraintSystem:
    """A COBRA JSON model file (optionally gzip-compressed), read by cobrapy."""
    return _read(path, "cobra-json", lambda cobra, plain: cobra.io.load_json_model(plain), limits)


def read_cobra_mat(path: StrPath, limits: ReadLimits | None = None) -> ConstraintSystem:
    """A COBRA MATLAB model file (optionally gzip-compressed), read by cobrapy."""
    return _read(path, "cobra-mat", lambda cobra, plain: cobra.io.load_matlab_model(plain), limits)


def _read(
    path: StrPath,
    kind: str,
    load: Callable[[Any, str], Any],
    limits: ReadLimits | None,
) -> ConstraintSystem:
    cobra = _cobra(kind)
    check_readable(path)
    try:
        with tempfile.TemporaryDirectory(prefix="dornvex-") as tmp:
            model = load(cobra, plain_copy(path, tmp, limits or DEFAULT_LIMITS))
    except ModelReadError:
        raise
    except Exception as e:
        raise ModelReadError(
            path, "cobrapy cannot read it (%s: %s)" % (type(e).__name__, e)
        ) from None
    system = from_cobra(model, source=str(path), format=kind)
    if not system.name:
        system.name = stem(path) or os.path.basename(str(path))
    for j, (lo, up) in enumerate(system.file_bounds()):
        if math.isnan(lo) or math.isnan(up):
            raise ModelReadError(
                path, "reaction %s has a bound that is not a number" % system.column_names[j]
            )
    return system
