"""The structural answers by LP (dornvex_models.answers) on small models built
here, each showing one way an answer can go wrong."""

import numpy as np
import pytest
import scipy.sparse as sp

from dornvex_models.analysis import answers
from dornvex_models.analysis.answers.lp import Lp
from dornvex_models.system import ConstraintSystem

pytest.importorskip("highspy", reason="the LP answers need highspy")

INF = np.inf


def metabolic(reactions, fmt="sbml"):
    """A metabolic model: ``reactions`` maps a reaction id to
    (stoichiometry {metabolite: coefficient}, lower, upper); every
    metabolite is balanced (0 = 0)."""
    mets = sorted({m for st, _, _ in reactions.values() for m in st})
    rows, cols, vals = [], [], []
    for j, (st, _, _) in enumerate(reactions.values()):
        for m, v in st.items():
            rows.append(mets.index(m))
            cols.append(j)
            vals.append(float(v))
    a = sp.csr_matrix((vals, (rows, cols)), shape=(len(mets), len(reactions)))
    bounds = np.array([[lo, hi] for _, lo, hi in reactions.values()], dtype=float)
    zeros = np.zeros(len(mets))
    return ConstraintSystem(
        matrix=a,
        lower=zeros,
        upper=zeros,
        bounds=bounds,
        row_names=mets,
        column_names=list(reactions),
        format=fmt,
    )


def propagated(system):
    from dornvex_models.analysis import bound_tightening

    return bound_tightening(system).float32_after


# A and B balanced by R1 and R2 together: A: x1 - x2 = 0, B: x1 + x2 = 0, so
# x1 = x2 = 0, which interval propagation through either row alone cannot see.
CYCLE_OF_CONSTRAINTS = {
    "R_EX_c": ({"C": -1}, -10, 10),
    "R_use_c": ({"C": 1}, -10, 10),
    "R_R1": ({"A": 1, "B": 1}, -10, 10),
    "R_R2": ({"A": -1, "B": 1}, -10, 10),
}

# R_fwd can only run forward, R_back only backward: neither is blocked, and
# one pass that pushes forward alone would take R_back for blocked.
ONE_DIRECTION = {
    "R_EX_a": ({"A": -1}, -10, 10),
    "R_fwd": ({"A": -1, "B": 1}, -10, 10),
    "R_DM_b": ({"B": -1}, 0, 10),
    "R_back": ({"A": -1, "C": 1}, -10, 10),
    "R_SK_c": ({"C": 1}, 0, 10),
    "R_dead": ({"A": -1, "D": 1}, -10, 10),  # D is made and never used
}


@pytest.mark.parametrize(
    ("reactions", "blocked", "missed_by_propagation"),
    [
        (CYCLE_OF_CONSTRAINTS, {"R_R1", "R_R2"}, {"R_R1", "R_R2"}),
        (ONE_DIRECTION, {"R_dead"}, set()),
    ],
    ids=["cycle-of-constraints", "one-direction"],
)
@pytest.mark.parametrize("with_propagation", [False, True])
def test_blocked_set(reactions, blocked, missed_by_propagation, with_propagation):
    system = metabolic(reactions)
    bounds = propagated(system)
    by_propagation = {
        system.column_names[j] for j in np.flatnonzero((bounds[:, 0] == 0) & (bounds[:, 1] == 0))
    }
    assert not (missed_by_propagation & by_propagation)
    result = answers.blocked_and_fixed(system, bounds if with_propagation else None)
    assert set(result.blocked.names) == blocked
    assert result.blocked.known_by == "lp"
    assert set(result.blocked.names) <= set(result.fixed.names)
    assert not result.infeasible


def test_fixed_values_and_propagation_seed():
    """A variable fixed inside its bounds (x3 = 2 by two rows) is found by
    LP with its value; every variable propagation fixes stays fixed."""
    a = sp.csr_matrix(np.array([[1.0, 1.0, 0.0], [1.0, -1.0, 1.0], [0.0, 0.0, 1.0]]))
    system = ConstraintSystem(
        matrix=a,
        lower=np.array([2.0, 0.0, -INF]),
        upper=np.array([2.0, 0.0, INF]),
        bounds=np.array([[0.0, 5.0], [0.0, 5.0], [-5.0, 5.0]]),
        column_names=["x1", "x2", "x3"],
    )
    # x1 + x2 = 2, x3 = x2 - x1: x3 moves; fix x1 by a bound to see x3 = x2 - x1 fixed
    fixed_x1 = ConstraintSystem(
        matrix=a,
        lower=np.array([2.0, 0.0, -INF]),
        upper=np.array([2.0, 0.0, INF]),
        bounds=np.array([[1.0, 1.0], [0.0, 5.0], [-5.0, 5.0]]),
        column_names=["x1", "x2", "x3"],
    )
    assert answers.blocked_and_fixed(system).fixed.names == ()
    seeds = propagated(fixed_x1)
    result = answers.blocked_and_fixed(fixed_x1, seeds)
    values = dict(zip(result.fixed.names, result.fixed.values))
    assert values == pytest.approx({"x1": 1.0, "x2": 1.0, "x3": 0.0})
    assert result.blocked.names == ("x3",)
    alone = answers.blocked_and_fixed(fixed_x1)
    assert dict(zip(alone.fixed.names, alone.fixed.values)) == pytest.approx(values)
    prop_fixed = {fixed_x1.column_names[j] for j in np.flatnonzero(seeds[:, 0] == seeds[:, 1])}
    assert prop_fixed <= set(result.fixed.names)
    assert result.fixed.by_propagation == len(prop_fixed)


def test_propagation_fixed_count_is_a_floor():
    """A variable that propagation fixed counts as fixed without an LP, so
    the fixed set never holds fewer variables than propagation fixed; a
    seed that an LP solution contradicts is named in the message."""
    system = metabolic(CYCLE_OF_CONSTRAINTS)
    seeds = propagated(system).copy()
    seeds[0] = (3.0, 3.0)  # as if propagation had fixed R_EX_c at 3
    result = answers.blocked_and_fixed(system, seeds)
    assert "R_EX_c" in result.fixed.names
    assert result.fixed.count >= int(np.count_nonzero(seeds[:, 0] == seeds[:, 1]))
    # the LP's own solution does not agree, and the result says so
    assert "propagation fixed elsewhere (first: R_EX_c)" in result.message


def test_infeasible_model():
    system = ConstraintSystem(
        matrix=sp.csr_matrix(np.array([[1.0, 1.0, 0.0]])),
        lower=np.array([5.0]),
        upper=np.array([5.0]),
        bounds=np.array([[0.0, 1.0], [0.0, 1.0], [0.0, 0.0]]),
        column_names=["x1", "x2", "x3"],
    )
    result = answers.blocked_and_fixed(system)
    assert result.infeasible
    assert result.blocked.known_by == "propagation"
    assert result.blocked.names == ("x3",)  # by its bounds, no LP
    assert "infeasible" in result.message
    assert answers.unbounded_variables(system).infeasible


@pytest.mark.parametrize(
    ("bounds", "above", "below"),
    [
        # x1 = x2 + x3, x1 >= 0 unbounded above through x2; x3 in [0, 4]
        ([[0, INF], [0, INF], [0, 4]], {"x1", "x2"}, set()),
        ([[-INF, INF], [0, 3], [0, 4]], set(), set()),  # x1 = x2 + x3: bounded both ways
        ([[-INF, INF], [-INF, 3], [0, 4]], set(), {"x1", "x2"}),
    ],
)
def test_unbounded_variables(bounds, above, below):
    system = ConstraintSystem(
        matrix=sp.csr_matrix(np.array([[1.0, -1.0, -1.0]])),
        lower=np.zeros(1),
        upper=np.zeros(1),
        bounds=np.array(bounds, dtype=float),
        column_names=["x1", "x2", "x3"],
    )
    result = answers.unbounded_variables(system)
    assert set(result.above.names) == above
    assert set(result.below.names) == below
    assert result.above.complete
    assert result.below.complete


def test_unbounded_side_closed_by_propagation_needs_no_lp():
    system = ConstraintSystem(
        matrix=sp.csr_matrix(np.array([[1.0, -1.0]])),
        lower=np.zeros(1),
        upper=np.zeros(1),
        bounds=np.array([[0.0, INF], [0.0, 3.0]]),
        column_names=["x1", "x2"],
    )
    seeds = propagated(system)
    assert np.isfinite(seeds[0, 1])
    result = answers.unbounded_variables(system, seeds)
    assert result.above.names == result.below.names == ()
    assert result.above.known_by == "propagation"


# A -> B -> C -> A runs on its own; EX_a feeds A; R_leak makes D from A
# where nothing uses D.
LOOP = {
    "R_EX_a": ({"A": -1}, -10, 10),
    "R_L1": ({"A": -1, "B": 1}, 0, 10),
    "R_L2": ({"B": -1, "C": 1}, 0, 10),
    "R_L3": ({"C": -1, "A": 1}, 0, 10),
    "R_leak": ({"A": -1, "D": 1}, 0, 10),
}

# R_cap brings at most 5 of B, and the maintenance-like R_DM_b takes at
# least 5: R_j has nothing left, until the bounds are opened.
CAPACITY = {
    "R_EX_a": ({"A": -1}, -10, 10),
    "R_cap": ({"A": -1, "B": 1}, 0, 5),
    "R_DM_b": ({"B": -1}, 5, 10),
    "R_j": ({"B": -1, "E": 1}, 0, 10),
    "R_DM_e": ({"E": -1}, 0, 10),
    "R_leak": ({"A": -1, "D": 1}, 0, 10),
}


def test_flux_cycles():
    system = metabolic(LOOP)
    cycles = answers.flux_cycles(system)
    assert set(cycles.names) == {"R_L1", "R_L2", "R_L3"}
    assert cycles.known_by == "lp"
    blocked = answers.blocked_and_fixed(system).blocked.names
    assert set(blocked) == {"R_EX_a", "R_leak"}


# Reactions that are a fixed multiple of another in the cone (B and C make
# L1, L2 and L3 equal; E makes R_M2 twice R_M1) are decided by one of them.
# R_M1 and R_M2 would make A from nothing, which the loop's own balance of A
# forbids: they are blocked, and so is every multiple of them.
LOOP_AND_BLOCKED_PAIR = {
    **LOOP,
    "R_M1": ({"A": -1, "E": 2}, 0, 10),
    "R_M2": ({"E": -1, "A": 1}, 0, 10),
}


@pytest.mark.parametrize(
    ("reactions", "cycles"),
    [
        (LOOP_AND_BLOCKED_PAIR, {"R_L1", "R_L2", "R_L3"}),
        # R_L2 written backwards, running backwards: a multiple of -1
        ({**LOOP, "R_L2": ({"C": -1, "B": 1}, -10, 0)}, {"R_L1", "R_L2", "R_L3"}),
        # R_L2 can only run forwards as written backwards: no loop
        ({**LOOP, "R_L2": ({"C": -1, "B": 1}, 0, 10)}, set()),
    ],
    ids=["blocked-pair", "reversed-member", "member-against-the-loop"],
)
def test_flux_cycles_of_multiples(reactions, cycles):
    system = metabolic(reactions)
    answer = answers.flux_cycles(system)
    assert answer.known_by == "lp"
    assert set(answer.names) == cycles


# The medium has no C (R_EX_c only secretes it, as a closed uptake is
# written): everything is blocked under the model's bounds.  Whatever the
# medium, C comes in and leaves as D; but nothing makes H, and the biomass
# reaction must not run backwards to make it, so R_BIOMASS, R_h and R_DM_k
# stay blocked.
MEDIUM = {
    "R_EX_c": ({"C": -1}, 0, 10),
    "R_use": ({"C": -1, "D": 1}, 0, 10),
    "R_DM_d": ({"D": -1}, 0, 10),
    "R_BIOMASS": ({"D": -1, "H": -1}, 0, 10),
    "R_h": ({"H": -1, "K": 1}, 0, 10),
    "R_DM_k": ({"K": -1}, 0, 10),
}


@pytest.mark.parametrize(
    ("reactions", "blocked", "universal"),
    [
        (CAPACITY, {"R_j", "R_DM_e", "R_leak"}, {"R_leak"}),
        (MEDIUM, set(MEDIUM), {"R_BIOMASS", "R_h", "R_DM_k"}),
    ],
    ids=["bounds", "medium"],
)
def test_universally_blocked(reactions, blocked, universal):
    system = metabolic(reactions)
    assert set(answers.blocked_and_fixed(system).blocked.names) == blocked
    found = answers.universally_blocked(system)
    assert set(found.names) == universal
    assert found.known_by == "lp"


@pytest.mark.parametrize(
    ("reactions", "consistent", "unconserved"),
    [
        # A -> B and B -> A + C make C from nothing: no positive mass for C
        (
            {
                "R_EX_a": ({"A": -1}, -10, 10),
                "R_1": ({"A": -1, "B": 1}, 0, 10),
                "R_2": ({"B": -1, "A": 1, "C": 1}, 0, 10),
                "R_EX_c": ({"C": -1}, 0, 10),
            },
            False,
            ("C",),
        ),
        (LOOP, True, ()),
    ],
    ids=["mass-from-nothing", "loop"],
)
def test_stoichiometric_consistency(reactions, consistent, unconserved):
    result = answers.stoichiometric_consistency(metabolic(reactions))
    assert result.consistent is consistent
    assert result.unconserved.names == unconserved
    assert "R_EX_a" in result.boundary


def test_boundary_reactions():
    system = metabolic(
        {
            "R_EX_a": ({"A": -1, "B": 1}, -10, 10),  # by its id
            "R_t": ({"A": -1}, 0, 10),  # one metabolite
            "R_Biomass_core": ({"A": -1, "B": -1}, 0, 10),  # by name
            "R_obj": ({"A": -1, "B": 1}, 0, 10),  # named as the objective
            "R_int": ({"A": 1, "B": -1}, 0, 10),
        }
    )
    mask = answers.boundary_reactions(system, objective=["obj"])
    assert list(mask) == [True, True, True, True, False]


def test_conservation_relation_coefficients():
    """R1: A -> 2 B, R2: 2 B -> A, R3: C <-> D: 2 A + B = 0 and C + D = 0,
    whichever row of each pair the elimination takes as the dependent one."""
    reactions = {
        "R_1": ({"A": -1, "B": 2}, 0, 10),
        "R_2": ({"A": 1, "B": -2}, 0, 10),
        "R_3": ({"C": -1, "D": 1}, -10, 10),
    }
    result = answers.conservation_relations(metabolic(reactions))
    assert result.rank == 2
    assert result.count == 2
    scaled = set()
    for r in result.relations:
        top = max(abs(v) for v in r.values())
        scaled.add(frozenset((k, round(v / top, 9)) for k, v in r.items()))
    assert scaled == {
        frozenset({("A", 1.0), ("B", 0.5)}),
        frozenset({("C", 1.0), ("D", 1.0)}),
    }
    assert max(result.residuals) <= answers.ZERO_TOLERANCE
    assert result.known_by == "elimination"


def test_items_of_metabolic_models_only():
    system = ConstraintSystem(
        matrix=sp.csr_matrix(np.array([[1.0, 1.0]])),
        lower=np.zeros(1),
        upper=np.ones(1),
        bounds=np.array([[0.0, 1.0], [0.0, 1.0]]),
        format="mps",
    )
    for answer in (
        answers.universally_blocked(system),
        answers.flux_cycles(system),
        answers.stoichiometric_consistency(system).unconserved,
    ):
        assert answer.known_by == "not applicable"
        assert "metabolic models only" in answer.message


def random_system(seed=3, m=30, n=60):
    rng = np.random.default_rng(seed)
    a = sp.random(m, n, density=0.08, random_state=rng, format="csr")
    a.data = np.round(a.data * 8 - 4)
    a.eliminate_zeros()
    lo = rng.integers(-3, 1, n).astype(float)
    hi = lo + rng.integers(0, 4, n)
    x = lo + (hi - lo) * rng.random(n)
    activity = a @ x
    return ConstraintSystem(
        matrix=a,
        lower=activity - rng.integers(0, 2, m),
        upper=activity + rng.integers(0, 2, m),
        bounds=np.c_[lo, hi],
        format="sbml",
    )


@pytest.mark.parametrize("threads", [None, 1, 3], ids=["default", "one-thread", "three-threads"])
def test_rerun_gives_the_same_sets(threads):
    """Reruns, and answers computed at once in threads or one after the
    other, give the same sets from the same LPs."""
    system = random_system()
    first = answers.structural_answers(system, threads=1)
    again = answers.structural_answers(system, threads=threads)
    for a, b in (
        (first.blocked_and_fixed.blocked, again.blocked_and_fixed.blocked),
        (first.blocked_and_fixed.fixed, again.blocked_and_fixed.fixed),
        (first.unbounded.above, again.unbounded.above),
        (first.unbounded.below, again.unbounded.below),
        (first.universally_blocked, again.universally_blocked),
        (first.flux_cycles, again.flux_cycles),
        (first.consistency.unconserved, again.consistency.unconserved),
    ):
        assert (a.names, a.lps, a.known_by) == (b.names, b.lps, b.known_by)
    assert first.blocked_and_fixed.fixed.values == again.blocked_and_fixed.fixed.values
    assert list(first.seconds) == list(again.seconds)


def test_fixed_set_equals_full_variability():
    from dornvex_models.analysis.fva import variability

    system = random_system(seed=11)
    result = answers.blocked_and_fixed(system)
    fva = variability(system)
    lo, hi = fva.minimum, fva.maximum
    width_zero = (hi - lo) <= answers.ZERO_TOLERANCE * np.fmax(1, np.abs(lo))
    assert set(result.fixed.names) == {system.column_names[j] for j in np.flatnonzero(width_zero)}


@pytest.mark.parametrize("fail", ["one side", "first LP"])
def test_failed_lp_marks_only_its_answer(monkeypatch, fail):
    """An LP that fails twice (as given and from scratch) leaves the sides it
    was to decide undecided; every other answer stays complete."""
    system = metabolic(CYCLE_OF_CONSTRAINTS)
    target = system.column_names.index("R_R1")
    real_run = Lp._run

    def run(self, deadline):
        # the model's own LPs (not the cone's, whose bounds are the box)
        model = self.solver == "simplex" and self.col_upper[target] == 10
        if model and (fail == "first LP" or self.cost[target] != 0):
            self.lps += 1
            return "Solve error"
        return real_run(self, deadline)

    monkeypatch.setattr(Lp, "_run", run)
    result = answers.blocked_and_fixed(system)
    assert result.blocked.known_by == "incomplete"
    assert "Solve error" in result.blocked.message
    if fail == "one side":
        assert result.blocked.undecided == ("R_R1",)
        assert result.blocked.names == ("R_R2",)
    else:
        assert set(result.blocked.undecided) == set(system.column_names)
    # the cone of universal blocking has other columns: its LPs still run
    cycles = answers.flux_cycles(system)
    assert cycles.known_by == "lp"


@pytest.mark.parametrize("failing", [("primal",), ("primal", "dual")])
def test_an_lp_a_simplex_cannot_solve_is_solved_by_another_solver(monkeypatch, failing):
    """The warm-started LPs use the primal simplex; when it ends Unknown on
    an LP (as it can with tight tolerances), the retry from scratch must
    not depend on it, nor on the dual simplex alone."""
    system = metabolic(CYCLE_OF_CONSTRAINTS)
    expected = answers.blocked_and_fixed(system)
    real_run = Lp._run

    def run(self, deadline):
        solver = self.h.getOptionValue("solver")  # (status, value) in some highspy versions
        simplex = (solver[1] if isinstance(solver, tuple) else solver) == "simplex"
        which = {4: "primal", 1: "dual"}.get(self.strategy)
        if self.solver == "simplex" and simplex and which in failing:
            self.lps += 1
            return "error: Unknown"
        return real_run(self, deadline)

    monkeypatch.setattr(Lp, "_run", run)
    result = answers.blocked_and_fixed(system)
    assert result.blocked.known_by == "lp"
    assert result.blocked.names == expected.blocked.names


def test_time_limit_leaves_the_answer_incomplete():
    result = answers.blocked_and_fixed(random_system(), time_limit=0.0)
    assert result.fixed.known_by == "incomplete"
    assert "time limit" in result.message


@pytest.mark.parametrize("first", ["ranges", "answers"])
def test_first_lps_of_a_process_leave_every_later_lp_working(first):
    """HiGHS starts one scheduler per process on its first LP: the exact
    ranges first, or the answers' LPs at once in threads, must leave every
    later LP of the process working (a fresh process, so that its first LP
    is the one tested)."""
    import subprocess
    import sys

    code = (
        "import numpy as np, scipy.sparse as sp\n"
        "from dornvex_models.analysis import answers\n"
        "from dornvex_models.analysis.fva import variability\n"
        "from dornvex_models.system import ConstraintSystem\n"
        "a = sp.csr_matrix(np.array([[-1.0, 1, 0, 0], [0, 0, 1, -1], [0, 0, 1, 1]]))\n"
        "s = ConstraintSystem(matrix=a, lower=np.zeros(3), upper=np.zeros(3),\n"
        "    bounds=np.tile([-10.0, 10.0], (4, 1)), column_names=['ex', 'use', 'r1', 'r2'],\n"
        "    format='sbml')\n"
        "if %r == 'ranges':\n"
        "    variability(s)\n"
        "for _ in range(3):\n"
        "    r = answers.structural_answers(s, threads=4)\n"
        "    b = r.blocked_and_fixed.blocked\n"
        "    assert (set(b.names), b.known_by) == ({'r1', 'r2'}, 'lp'), b.summary()\n"
        "f = variability(s)\n"
        "assert f.status == 'optimal' and list(f.maximum) == [10.0, 10.0, 0.0, 0.0], f\n" % first
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
