"""Models a user already holds: cobrapy models, HiGHS instances, COBRA files.

- ``from_cobra(model)``: a ``cobra.Model`` as a ``ConstraintSystem``: one row
  per metabolite (steady state, 0 = 0), one column per reaction, entries the
  reactions' stoichiometric coefficients, bounds the reactions' bounds, in
  cobrapy's order and under its ids;
- ``from_highs(highs)``: the model passed to a ``highspy.Highs``, as the MPS
  and LP readers build it from HiGHS' own model;
- ``read_cobra(path)``: COBRA JSON (``.json``) and MATLAB (``.mat``) files
  through cobrapy's own readers (``load_json_model``, ``load_matlab_model``),
  then ``from_cobra``.  These need cobrapy: ``pip install "dornvex[cobra]"``.
"""

import math
import os
import tempfile
from typing import Any

import numpy as np

from .readers import (
    MissingExtraError,
    ModelReadError,
    _check_readable,
    _csr_from_entries,
    _plain_copy,
    _stem,
)
from .system import ConstraintSystem, StrPath


def _cobra() -> Any:
    try:
        import cobra
    except ImportError:
        raise MissingExtraError("cobra", "reading COBRA models", extra="cobra") from None
    return cobra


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
    matrix = _csr_from_entries(rows, cols, vals, (m, n))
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


def from_highs(highs: Any, source: str = "") -> ConstraintSystem:
    """A ``ConstraintSystem`` of the model held by a ``highspy.Highs``
    (``readModel`` or ``passModel`` done): what ``read_mps`` / ``read_lp``
    give for the file it was read from."""
    import highspy

    from .readers import _highs_system

    lp = highs.getLp()
    system = _highs_system(source or "", "highs", lp, highspy)
    if not lp.model_name_:
        system.name = _stem(source) if source else ""
    return system


def read_cobra(path: StrPath) -> ConstraintSystem:
    """A COBRA JSON or MATLAB model file, read by cobrapy."""
    from .readers import model_format

    kind = model_format(path)
    cobra = _cobra()
    _check_readable(path)
    try:
        with tempfile.TemporaryDirectory(prefix="dornvex-") as tmp:
            plain = _plain_copy(path, tmp)
            if kind == "cobra-json":
                model = cobra.io.load_json_model(plain)
            else:
                model = cobra.io.load_matlab_model(plain)
    except ModelReadError:
        raise
    except Exception as e:
        raise ModelReadError(
            path, "cobrapy cannot read it (%s: %s)" % (type(e).__name__, e)
        ) from None
    system = from_cobra(model, source=str(path), format=kind)
    if not system.name:
        system.name = _stem(path) or os.path.basename(str(path))
    for j, (lo, up) in enumerate(system.file_bounds()):
        if math.isnan(lo) or math.isnan(up):
            raise ModelReadError(
                path, "reaction %s has a bound that is not a number" % system.column_names[j]
            )
    return system
