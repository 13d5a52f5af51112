"""Sign questions on cones: universally blocked reactions, flux cycles, mass conservation."""

from __future__ import annotations

import time
from collections.abc import Iterable

import numpy as np
import scipy.sparse as sp
from numpy.typing import NDArray

from dornvex_models.analysis.answers.lp import LpData, cut_cone, model_data
from dornvex_models.analysis.answers.results import (
    BOUNDARY_PREFIXES,
    INCOMPLETE,
    LP,
    NOT_APPLICABLE,
    BoolArray,
    Consistency,
    FloatArray,
    NameAnswer,
    require_highspy,
)
from dornvex_models.analysis.answers.sides import (
    Run,
    Sides,
    deadline_from,
    decide_sides,
    names_where,
    scales_of,
)
from dornvex_models.analysis.known_sides import coupling
from dornvex_models.analysis.lp_solver import ModelArrays
from dornvex_models.formats import is_metabolic
from dornvex_models.native import module as native
from dornvex_models.system import ConstraintSystem, bound_column

# --- boundary reactions ------------------------------------------------------------------


def boundary_reactions(system: ConstraintSystem, objective: Iterable[str] = ()) -> BoolArray:
    """The exchange, demand, sink and biomass reactions of a metabolic model
    (a mask over the columns): the exchange, demand and sink reactions of
    ``exchange_reactions``, a reaction whose id contains "biomass" (any
    case), or a reaction named in ``objective``."""
    named = set(objective)
    out = exchange_reactions(system)
    for j, name in enumerate(system.column_names):
        bare = name[2:] if name.startswith("R_") else name
        out[j] |= "biomass" in name.lower() or name in named or bare in named
    return out


def exchange_reactions(system: ConstraintSystem) -> BoolArray:
    """The exchange, demand and sink reactions of a metabolic model (a mask
    over the columns): a column with a single nonzero (one metabolite), or
    an id that starts with ``EX_``, ``DM_`` or ``SK_`` after an ``R_``
    prefix is removed.  Their bounds are the medium and the model's
    conditions, not its structure."""
    a = sp.csc_matrix(system.file_matrix())
    a.eliminate_zeros()
    out = np.diff(a.indptr) == 1
    for j, name in enumerate(system.column_names):
        bare = name[2:] if name.startswith("R_") else name
        out[j] |= bare.startswith(BOUNDARY_PREFIXES)
    return out


def _metabolic(system: ConstraintSystem) -> bool:
    return is_metabolic(system.format)


def not_metabolic(what: str = "this answer") -> str:
    return "%s concerns reactions and metabolites: it applies to metabolic models only" % what


def _sign_cone(system: ConstraintSystem, closed: BoolArray, opened: BoolArray) -> LpData:
    """The model's columns with their bounds opened to their signs (a lower
    bound below 0 to -inf, an upper bound above 0 to +inf, a positive lower
    bound or a negative upper bound to 0), ``opened`` columns free in both
    directions, ``closed`` columns at 0 and every row at 0 (a metabolic
    model's rows are 0 = 0), cut by the box."""
    data = model_data(system)
    down = ((data.col_lower < 0) | opened) & ~closed
    up = ((data.col_upper > 0) | opened) & ~closed
    return cut_cone(data.a, down, up)


def _propagate(data: LpData) -> NDArray[np.float32] | None:
    """The bounds that the package's bound propagation (``ineq_red``, on the
    float32 rounding) proves for ``data``, or None when it cannot run."""
    bounds = np.ascontiguousarray(np.c_[data.col_lower, data.col_upper], dtype=np.float32)
    matrix = sp.csr_matrix(data.a, dtype=np.float32)
    matrix.sort_indices()
    after, _ = native.ineq_red(
        bounds, matrix, bound_column(data.row_lower), bound_column(data.row_upper)
    )
    return np.asarray(after, dtype=np.float32)[:, :2]


def _cone_blocked(
    system: ConstraintSystem, closed: BoolArray, opened: BoolArray, deadline: float | None
) -> tuple[BoolArray, BoolArray, BoolArray, Run]:
    """(can move, undecided, blocked by propagation, run) of every column of
    the sign cone.  Propagation on the cone closes the sides it proves (a
    variable it keeps on one side of zero needs no LP for the other)."""
    cone = _sign_cone(system, closed, opened)
    up = cone.col_upper > 0
    down = cone.col_lower < 0
    definite_up, definite_down = ~down, ~up
    p = _propagate(cone)
    if p is not None:
        up &= ~(p[:, 1] <= 0)
        down &= ~(p[:, 0] >= 0)
        definite_up |= p[:, 0] >= 0
        definite_down |= p[:, 1] <= 0
    by_propagation = (cone.col_upper > 0) | (cone.col_lower < 0)
    by_propagation &= ~up & ~down
    # A variable that is a fixed multiple of another at every point of the
    # cone moves when that one does: only the representatives need LPs.
    group = _groups(cone, up, down)
    member = group != np.arange(cone.n)

    def make_sides(x: FloatArray) -> Sides:
        ref = np.zeros(cone.n)
        return Sides(
            ref,
            scales_of(ref),
            up & ~member,
            down & ~member,
            definite_up,
            definite_down,
            either=True,
        )

    run = decide_sides(cone, make_sides, deadline)
    moves, undecided = run.sides.moves, run.sides.undecided & ~run.sides.moves
    return moves[group], undecided[group], by_propagation, run


def _groups(cone: LpData, up: BoolArray, down: BoolArray) -> NDArray[np.intp]:
    """The representative of each column of ``cone`` (``coupling``), the
    columns that cannot move either way counting as fixed at 0."""
    a = cone.a
    arrays: ModelArrays = {
        "shape": (int(a.shape[0]), int(a.shape[1])),
        "start": a.indptr,
        "index": a.indices,
        "value": a.data,
        "col_lower": np.where(down, cone.col_lower, 0.0),
        "col_upper": np.where(up, cone.col_upper, 0.0),
        "row_lower": cone.row_lower,
        "row_upper": cone.row_upper,
    }
    return np.asarray(coupling(arrays, None).rep, dtype=np.intp)


def _cone_answer(
    system: ConstraintSystem,
    closed: BoolArray,
    opened: BoolArray,
    deadline: float | None,
    want_moving: bool,
    start: float,
) -> NameAnswer:
    moves, undecided, by_propagation, run = _cone_blocked(system, closed, opened, deadline)
    seconds = time.perf_counter() - start
    names = system.column_names
    if run.failed:
        return NameAnswer((), INCOMPLETE, seconds, run.lps, run.failed, tuple(names))
    members = moves if want_moving else ~moves & ~undecided
    message = "; ".join(run.sides.messages) if undecided.any() else ""
    return NameAnswer(
        names_where(names, members),
        INCOMPLETE if undecided.any() else LP,
        seconds,
        run.lps,
        message,
        names_where(names, undecided),
        0 if want_moving else int(np.count_nonzero(members & by_propagation)),
    )


# --- 3. universally blocked reactions ------------------------------------------------------


def universally_blocked(system: ConstraintSystem, time_limit: float | None = None) -> NameAnswer:
    """The reactions blocked whatever the medium and the bounds, short of
    reversing an irreversible reaction: the exchange, demand and sink
    reactions (``exchange_reactions``) opened in both directions, and every
    other reaction's lower bound below 0 opened to -inf, its upper bound
    above 0 to +inf, a positive lower or negative upper bound relaxed to 0
    (a reaction with lower bound 0 keeps its direction)."""
    start = time.perf_counter()
    if not _metabolic(system):
        return NameAnswer((), NOT_APPLICABLE, message=not_metabolic("universal blocking"))
    require_highspy()
    closed = np.zeros(system.columns, bool)
    opened = exchange_reactions(system)
    return _cone_answer(system, closed, opened, deadline_from(time_limit), False, start)


# --- 5. flux cycles ------------------------------------------------------------------------


def flux_cycles(
    system: ConstraintSystem,
    time_limit: float | None = None,
    objective: Iterable[str] = (),
) -> NameAnswer:
    """The reactions that carry flux with every boundary reaction
    (``boundary_reactions``) closed and every other reaction's bounds opened
    to its directions (lower < 0 to -inf, upper > 0 to +inf, a forced
    positive lower bound such as a maintenance flux relaxed to 0): the
    reactions of flux cycles, which run without any exchange."""
    start = time.perf_counter()
    if not _metabolic(system):
        return NameAnswer((), NOT_APPLICABLE, message=not_metabolic("flux cycles"))
    require_highspy()
    closed = boundary_reactions(system, objective)
    opened = np.zeros(system.columns, bool)
    return _cone_answer(system, closed, opened, deadline_from(time_limit), True, start)


# --- 4. stoichiometric consistency ---------------------------------------------------------


def stoichiometric_consistency(
    system: ConstraintSystem,
    time_limit: float | None = None,
    objective: Iterable[str] = (),
) -> Consistency:
    """Whether a mass vector ``m >= 1`` (after scaling) with ``S_int^T m = 0``
    exists over the internal reactions (boundary reactions left out, see
    ``boundary_reactions``), and the metabolites that cannot have a positive
    mass (unconserved).  The masses form a cone (``m >= 0``): every
    metabolite that can be positive in some solution is positive in their
    sum, so the model is consistent when none is unconserved."""
    start = time.perf_counter()
    if not _metabolic(system):
        return Consistency(
            None, NameAnswer((), NOT_APPLICABLE, message=not_metabolic("mass conservation")), ()
        )
    require_highspy()
    boundary = boundary_reactions(system, objective)
    s = sp.csc_matrix(system.file_matrix())
    internal = np.flatnonzero(~boundary)
    st = sp.csc_matrix(s[:, internal].T)
    st.sort_indices()
    m = system.rows
    up = np.ones(m, bool)
    cone = cut_cone(st, np.zeros(m, bool), up)

    def make_sides(x: FloatArray) -> Sides:
        none = np.zeros(m, bool)
        ref = np.zeros(m)
        return Sides(ref, scales_of(ref), up.copy(), none.copy(), np.ones(m, bool), none.copy())

    run = decide_sides(cone, make_sides, deadline_from(time_limit))
    seconds = time.perf_counter() - start
    names = system.row_names
    bnames = names_where(system.column_names, boundary)
    if run.failed:
        return Consistency(
            None, NameAnswer((), INCOMPLETE, seconds, run.lps, run.failed, tuple(names)), bnames
        )
    sides = run.sides
    undecided = sides.failed_up
    unconserved = ~sides.yes_up & ~undecided
    consistent: bool | None = None if undecided.any() else not unconserved.any()
    if unconserved.any():
        consistent = False
    answer = NameAnswer(
        names_where(names, unconserved),
        INCOMPLETE if undecided.any() else LP,
        seconds,
        run.lps,
        "; ".join(sides.messages) if undecided.any() else "",
        names_where(names, undecided),
    )
    return Consistency(consistent, answer, bnames)
