"""The structural answers of a model by LP: complete, in a few LPs, each saying how it is known.

Bound propagation proves part of what a modeller asks of a model (the
variables it fixes, the reactions it blocks); the rest needs LPs.  This
module computes the complete answers with HiGHS (``highspy``) on the
model's own float64 data, in far fewer LPs than a full variability analysis
(two per variable):

- ``blocked_and_fixed``: the variables that can take no value but one
  (fixed) and those fixed at zero (blocked);
- ``unbounded_variables``: the variables whose range is infinite above or
  below under the model's own bounds;
- ``universally_blocked``: the reactions blocked whatever the medium, with
  the exchange, demand and sink reactions open in both directions and every
  other bound opened except the signs of the irreversible ones;
- ``flux_cycles``: the reactions that carry flux with every boundary
  reaction closed;
- ``stoichiometric_consistency``: whether every metabolite can get a
  positive mass that every internal reaction conserves, and the
  metabolites that cannot;
- ``conservation_relations``: every dependent equality row as a combination
  of the other rows, with its coefficients, verified;
- ``structural_answers``: all of them.

How a set is decided
--------------------
Every question is one side of one variable: can ``x_j`` rise above a
reference value ``r_j``, can it fall below it?  (Fixed and blocked: the
value the variable takes in the first LP's solution, taken as 0 when it
counts as zero and as the bound when it lies at one; a variable fixed at 0
is blocked.  Unbounded: 0 in the model's recession cone.)  Where only
whether a variable moves at all matters (fixed, blocked, universally
blocked, cycles), one side shown "yes" settles both.  A side is answered

1. "yes" by any solution that shows the variable beyond the reference: the
   first LP's solution, an interior-point solution of the model (a point
   inside the feasible set, where every variable that can move sits away
   from its bounds), and every later LP's solution;
2. "no" for many sides at once when the side is a bound of the variable
   (``x_j >= r_j`` holds for every point, by the bounds or by propagation):
   one LP maximises ``sum z_j`` with ``s_j z_j <= x_j - r_j`` and
   ``0 <= z_j <= 1`` over the open sides (``s_j = max(1, |r_j|)``); its
   optimum is at least ``min(1, (max x_j - r_j) / s_j)`` for every side, so
   an optimum that counts as zero proves every one of them, and a solution
   that moves some removes those and the LP runs again;
3. "no" or "yes" for each side still open, by its own LP (the variable's
   maximum or minimum, warm-started from the previous basis).  On a cone, a
   variable that an equality row makes a fixed multiple of another (the
   row's other variables held at 0: ``known_sides.coupling``, as the ranges
   use it) moves exactly when that one does, and takes its answer.

Each LP instance is passed the model once; later LPs change costs and
bounds only.

The zero tolerance
------------------
``ZERO_TOLERANCE`` (1e-7) is the one threshold of every answer: a value
``x`` equals a reference ``r`` when ``|x - r| <= ZERO_TOLERANCE *
max(1, |r|)``, so zero means ``|x| <= 1e-7``.  It is measured on the public
models: the rounding of LP solutions shows as values up to 7.5e-9 in
variables that cannot move (iJR904, whose bounds of 999999 stand for
infinity, so that solutions carry fluxes of 1e6 and their rounding), while
the smallest flux a reaction can really carry is 7.6e-7 (salmonella),
1.5e-6 (iJO1366) and 6.4e-6 (iJR904); 1e-7 lies a factor of 13 above the
one and 7 below the other.  It is also cobrapy's default zero cutoff
(``cobra.Configuration().tolerance``), so blocked sets compare like with
like.  Every LP is solved with HiGHS's primal and dual feasibility
tolerances at ``LP_TOLERANCE`` (1e-9, two orders below; HiGHS's default is
1e-7).  An interior-point solution counts as evidence only when it
satisfies every bound and row within ``LP_TOLERANCE`` (relative to the
bound and to the row's terms).

Reruns give the same sets: HiGHS runs single-threaded with fixed options,
the sides are visited in the order of the variables, and the few
pseudo-random numbers (the box of a cone, below) are a fixed sequence.

Failures
--------
An LP that does not end optimal (or, where that answers the question,
unbounded) is solved again on a new instance, without presolve and with
feasibility tolerances of ``RETRY_TOLERANCE``; if that fails too, the sides
that LP was to decide stay undecided and only the answers that need them
are ``known_by == "incomplete"``, with the cause in ``message``.  The first
LP decides whether the model has a point at all: an infeasible model gives
``infeasible=True`` and no LP answers (those of propagation stay).

Cones
-----
Unboundedness, universally blocked reactions, flux cycles and mass
conservation are sign questions on a cone (a set closed under positive
scaling, holding 0).  The cone is cut by a box, each side at ``-CONE_BOX``
or at ``CONE_BOX`` times a value in (1, 2) taken from a fixed
low-discrepancy sequence.  In exact arithmetic no box changes a sign
answer; in floating point a variable that moves only as a small share of
another (a cofactor's share of biomass, 2e-6 in iJO1366) reaches only that
share of the box, so the box is as large as the largest bounds of the
public models (1e6), where their rounding stays below the tolerance.  The
asymmetry keeps the interior point off zero for a variable that can move
(a symmetric box would centre a reversible loop on 0).

Metabolic models
----------------
Items that concern reactions and metabolites apply to models read from
SBML or COBRA files (``system.format``); for other models their answers
have ``known_by == "not applicable"``.  A reaction is a boundary reaction
(exchange, demand, sink or biomass, left out of the internal network) when
its column has a single nonzero (one metabolite), when its id, after an
``R_`` prefix is removed, starts with ``EX_``, ``DM_`` or ``SK_``, when its
id contains "biomass" (any case), or when it is named in ``objective``.  The
first two make it an exchange, demand or sink reaction
(``exchange_reactions``): its bounds say the medium, which the universally
blocked reactions open in both directions.
"""

from __future__ import annotations

import os
import threading
import time
from collections.abc import Iterable
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable

import numpy as np

from dornvex_models.analysis.answers.blocked import (
    blocked_and_fixed,
    shared_blocked_and_fixed,
    shared_unbounded_variables,
    unbounded_variables,
)
from dornvex_models.analysis.answers.cones import (
    boundary_reactions,
    flux_cycles,
    not_metabolic,
    stoichiometric_consistency,
    universally_blocked,
)
from dornvex_models.analysis.answers.lp import model_data
from dornvex_models.analysis.answers.relations import conservation_relations
from dornvex_models.analysis.answers.results import (
    BOUNDARY_PREFIXES,
    INCOMPLETE,
    LP,
    LP_TOLERANCE,
    NOT_APPLICABLE,
    PROPAGATION,
    RETRY_TOLERANCE,
    ZERO_TOLERANCE,
    BlockedAndFixed,
    ConservationRelations,
    Consistency,
    FixedAnswer,
    NameAnswer,
    StructuralAnswers,
    Unbounded,
)
from dornvex_models.analysis.answers.sides import Opening, deadline_from, names_where
from dornvex_models.formats import is_metabolic
from dornvex_models.system import ConstraintSystem

# --- all of them ---------------------------------------------------------------------------


def structural_answers(
    system: ConstraintSystem,
    propagated: Any = None,
    time_limit: float | None = None,
    objective: Iterable[str] = (),
    relations: bool = True,
    threads: int | None = None,
) -> StructuralAnswers:
    """Every answer of this module (``time_limit`` applies to each;
    ``relations=False`` leaves the conservation relations out, as
    ``skipped_relations``).  ``threads``: how many answers are computed at
    once (HiGHS releases the GIL while it solves; each answer has its own
    HiGHS instances, so the answers do not depend on it); None: as many as
    the machine has cores, 1: one after the other in this thread.  The
    blocked and fixed variables and the unbounded ones share the model's
    first LP."""
    objective = tuple(objective)
    seconds: dict[str, float] = {}
    lock = threading.Lock()
    shared: list[Opening] = []

    def opening() -> Opening:
        with lock:
            if not shared:
                shared.append(Opening(model_data(system), deadline_from(time_limit)))
            return shared[0]

    tasks: dict[str, Callable[[], Any]] = {
        # the longest first where they run at once
        "blocked_and_fixed": lambda: shared_blocked_and_fixed(
            system, propagated, time_limit, opening()
        ),
        "flux_cycles": lambda: flux_cycles(system, time_limit, objective),
        "universally_blocked": lambda: universally_blocked(system, time_limit),
        "unbounded": lambda: shared_unbounded_variables(system, propagated, time_limit, opening()),
        "consistency": lambda: stoichiometric_consistency(system, time_limit, objective),
        "conservation": lambda: _relations(system, relations),
    }

    def timed(name: str) -> Any:
        t = time.perf_counter()
        out = tasks[name]()
        seconds[name] = time.perf_counter() - t
        return out

    workers = min(len(tasks), max(1, threads if threads is not None else os.cpu_count() or 1))
    if workers == 1:
        done = {name: timed(name) for name in tasks}
    else:
        pool = ThreadPoolExecutor(max_workers=workers, thread_name_prefix="dornvex-answers")
        try:
            futures = {}
            for name in tasks:
                try:
                    futures[name] = pool.submit(timed, name)
                except RuntimeError:  # no thread could be started (memory): here
                    break
            inline = {name: timed(name) for name in tasks if name not in futures}
            done = {
                name: futures[name].result() if name in futures else inline[name] for name in tasks
            }
        finally:
            # on an error or an interrupt here, the answers not started are dropped
            pool.shutdown(wait=False, cancel_futures=True)
    return StructuralAnswers(
        blocked_and_fixed=done["blocked_and_fixed"],
        unbounded=done["unbounded"],
        universally_blocked=done["universally_blocked"],
        flux_cycles=done["flux_cycles"],
        consistency=done["consistency"],
        conservation=done["conservation"],
        seconds={name: seconds[name] for name in SECONDS_ORDER},
    )


#: the order of ``StructuralAnswers.seconds``
SECONDS_ORDER = (
    "blocked_and_fixed",
    "unbounded",
    "universally_blocked",
    "flux_cycles",
    "consistency",
    "conservation",
)


def skipped_relations() -> ConservationRelations:
    """The conservation relations of a run that skipped the elimination."""
    return ConservationRelations(
        (), (), (), (), 0, INCOMPLETE, 0.0, "the reduced row echelon form was not computed"
    )


def _relations(system: ConstraintSystem, wanted: bool) -> ConservationRelations:
    return conservation_relations(system) if wanted else skipped_relations()


def without_lp(
    system: ConstraintSystem, propagated: Any, reason: str, relations: bool = True
) -> StructuralAnswers:
    """The answers that need no LP, for a run without them (``reason``: why,
    such as "--no-lp" or a missing highspy): the blocked and fixed variables
    that propagation proves (``propagated``: its bounds, or None), each
    ``incomplete`` (an LP may find more), the conservation relations, and
    every LP answer ``incomplete`` (``not applicable`` where it is so)."""
    names = system.column_names
    message = "no LPs (%s): only what propagation proves" % reason
    if propagated is not None:
        p = np.asarray(propagated, dtype=np.float64)[:, :2]
        fixed_mask = p[:, 0] == p[:, 1]
        values = p[:, 0]
    else:
        fixed_mask = np.zeros(system.columns, bool)
        values = np.zeros(system.columns)
    blocked_mask = fixed_mask & (values == 0.0)
    blocked = NameAnswer(
        names_where(names, blocked_mask),
        INCOMPLETE,
        message=message,
        by_propagation=int(np.count_nonzero(blocked_mask)),
    )
    fixed = FixedAnswer(
        names_where(names, fixed_mask),
        INCOMPLETE,
        message=message,
        by_propagation=int(np.count_nonzero(fixed_mask)),
        values=tuple(float(v) for v in values[fixed_mask]),
    )
    metabolic = is_metabolic(system.format)
    open_answer = NameAnswer((), INCOMPLETE, message=message)
    cone = open_answer if metabolic else NameAnswer((), NOT_APPLICABLE, message=not_metabolic())
    start = time.perf_counter()
    conservation = _relations(system, relations)
    return StructuralAnswers(
        blocked_and_fixed=BlockedAndFixed(blocked, fixed, False, 0.0, 0, message),
        unbounded=Unbounded(open_answer, open_answer, False, 0.0, 0, message),
        universally_blocked=cone,
        flux_cycles=cone,
        consistency=Consistency(None, cone, ()),
        conservation=conservation,
        seconds={"conservation": time.perf_counter() - start},
    )


__all__ = [
    "BOUNDARY_PREFIXES",
    "INCOMPLETE",
    "LP",
    "LP_TOLERANCE",
    "NOT_APPLICABLE",
    "PROPAGATION",
    "RETRY_TOLERANCE",
    "ZERO_TOLERANCE",
    "BlockedAndFixed",
    "ConservationRelations",
    "Consistency",
    "FixedAnswer",
    "NameAnswer",
    "StructuralAnswers",
    "Unbounded",
    "blocked_and_fixed",
    "boundary_reactions",
    "conservation_relations",
    "flux_cycles",
    "stoichiometric_consistency",
    "structural_answers",
    "unbounded_variables",
    "universally_blocked",
    "without_lp",
]
