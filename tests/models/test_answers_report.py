"""The complete answers as the report gives them (API, JSON, table, page), labelled by how known."""

import json

import numpy as np
import pytest
import scipy.sparse as sp
from hostile_models import TEXTBOOK, dornvex_report
from models_fixtures import lp_model, write

import dornvex_models as dm
from dornvex_models.analysis import fva as fva_module
from dornvex_models.analysis.lp_solver import Solver
from dornvex_models.report.answers import answer_lines
from dornvex_models.report.table import text_rows

pytest.importorskip("highspy", reason="the LP answers need highspy")

KEYS = {
    "blocked",
    "fixed",
    "unbounded",
    "universally_blocked",
    "flux_cycles",
    "unconserved_metabolites",
}


def _cycle_model():
    """Two reactions that balance A and B only together (x1 = x2 = 0), which
    propagation through either row alone cannot see; EX_c and use_c move."""
    a = sp.csr_matrix(np.array([[0.0, 0.0, 1.0, -1.0], [0.0, 0.0, 1.0, 1.0], [-1.0, 1.0, 0, 0]]))
    return dm.ConstraintSystem(
        matrix=a,
        lower=np.zeros(3),
        upper=np.zeros(3),
        bounds=np.array([[-10.0, 10.0]] * 4),
        row_names=["A", "B", "C"],
        column_names=["EX_c", "use_c", "R1", "R2"],
        format="sbml",
    )


def test_analyse_gives_every_answer_and_how_it_is_known():
    system = _cycle_model()
    answers = dm.analyse(system).summary["answers"]
    for key in KEYS:
        part = answers[key]
        assert {"names", "count", "known_by", "seconds"} <= set(part)
        assert part["count"] == len(part["names"])
    assert answers["blocked"]["names"] == ["R1", "R2"]
    assert answers["blocked"]["known_by"] == "lp"
    assert answers["stoichiometrically_consistent"]["known_by"] in ("lp", "incomplete")
    assert answers["conservation_relations"]["known_by"] == "elimination"
    # propagation alone does not see it, and says that it is not the whole answer
    without = dm.analyse(system, lp=False).summary["answers"]
    assert without["blocked"]["names"] == []
    assert without["blocked"]["known_by"] == "incomplete"
    assert "--no-lp" in without["blocked"]["message"]


def test_missing_highspy_gives_propagation_labelled_incomplete(monkeypatch):
    import sys

    monkeypatch.setitem(sys.modules, "highspy", None)
    answers = dm.analyse(_cycle_model()).summary["answers"]
    assert answers["blocked"]["known_by"] == "incomplete"
    assert "highspy is not installed" in answers["blocked"]["message"]


def test_an_infeasible_model_says_so_first(tmp_path):
    # x1 + x2 = 5 with both in [0, 1]: no point at all
    text = lp_model("  c1: x1 + x2 = 5", "  0 <= x1 <= 1\n  0 <= x2 <= 1", objective="x1")
    path = write(tmp_path / "infeasible.lp", text)
    result = dornvex_report("--json", path)
    model = json.loads(result.stdout)["models"][0]
    assert model["answers"]["infeasible"] is True
    rows = text_rows(model)
    assert rows[1][0] == "answers"
    assert rows[1][1].startswith("INFEASIBLE")


def test_the_table_and_the_page_lead_with_the_answers(tmp_path):
    result = dornvex_report("--json", "--html", tmp_path / "page.html", TEXTBOOK)
    model = json.loads(result.stdout)["models"][0]
    rows = text_rows(model)
    assert [r[0] for r in rows[:2]] == ["model", "answers"]
    assert "blocked reactions (8)" in rows[1][1]
    lines = answer_lines(model)
    assert (lines[0].title, lines[0].count) == ("Blocked reactions", 8)
    page = (tmp_path / "page.html").read_text()
    details = page.index("<h3>Reactions a single metabolite fixes</h3>")
    assert page.index("<h3>Answers</h3>") < details
    for name in model["answers"]["blocked"]["names"]:  # every name, not the first few
        assert "<td>%s</td>" % name in page


def test_fva_counts_fixed_with_the_zero_tolerance_and_never_below_propagation():
    system = dm.read_model(TEXTBOOK)
    result = dm.analyse(system, fva=True).summary
    comparison = result["fva"]["comparison"]
    assert comparison["fixed_by_lp"] >= result["bound_tightening"]["newly_fixed"]
    assert comparison["fixed_by_lp"] == result["answers"]["fixed"]["count"] - int(
        np.count_nonzero(system.bounds[:, 0] == system.bounds[:, 1])
    )


def test_an_lp_that_does_not_end_optimal_is_solved_again_from_scratch(monkeypatch):
    system = _cycle_model()
    expected = fva_module.variability(system)
    real_run = Solver.run
    calls = {"n": 0}

    def flaky(self, deadline):
        calls["n"] += 1
        if calls["n"] == 3:  # one warm-started LP ends in a status HiGHS leaves open
            return "error: Unknown"
        return real_run(self, deadline)

    monkeypatch.setattr(Solver, "run", flaky)
    again = fva_module.variability(system)
    assert (again.status, again.message) == ("optimal", "")
    assert np.array_equal(again.minimum, expected.minimum)
    assert np.array_equal(again.maximum, expected.maximum)


def test_a_side_that_fails_twice_marks_only_that_side(monkeypatch):
    system = _cycle_model()
    real_run = Solver.run
    calls = {"n": 0}

    def failing(self, deadline):
        calls["n"] += 1
        if calls["n"] in (3, 4):  # the LP and its retry from scratch
            return "error: Unknown"
        return real_run(self, deadline)

    monkeypatch.setattr(Solver, "run", failing)
    result = fva_module.variability(system)
    assert result.status == "optimal"
    assert "left NaN" in result.message
    unknown = int(
        np.count_nonzero(np.isnan(result.minimum)) + np.count_nonzero(np.isnan(result.maximum))
    )
    assert unknown == 1


@pytest.mark.parametrize(
    ("bounds", "lp", "settled"),
    [
        # sides a hair beyond their own bounds
        ((0.0, 10.0), (-1e-9, 10 + 1e-8), (0.0, 10.0)),
        # sides a hair inside the bounds they reach
        ((0.0, 10.0), (1e-9, 10 - 5e-7), (0.0, 10.0)),
        ((-1e6, 1e6), (-1e6 + 0.05, 1e6 - 0.05), (-1e6, 1e6)),
        # a maximum a hair below its minimum
        ((-5.0, 12.0), (3.0, 3.0 - 1e-9), (3.0, 3.0)),
        # farther than the tolerance, or no bound there: left as they are
        ((0.0, 10.0), (1e-3, 9.99), (1e-3, 9.99)),
        ((-np.inf, np.inf), (-1e-9, 1e-9), (-1e-9, 1e-9)),
        ((0.0, 10.0), (3.0, 2.0), (3.0, 2.0)),  # solved again instead
    ],
    ids=["beyond", "inside", "inside-large", "crossed", "far", "unbounded", "crossed-far"],
)
def test_lp_values_within_the_zero_tolerance_of_a_bound_become_it(bounds, lp, settled):
    from dornvex_models.analysis.known_sides import settle

    arrays = {"col_lower": np.array([bounds[0]]), "col_upper": np.array([bounds[1]])}
    lo, hi = np.array([lp[0]]), np.array([lp[1]])
    settle(lo, hi, arrays)
    assert (float(lo[0]), float(hi[0])) == settled


def test_a_maximum_below_its_minimum_is_solved_again(monkeypatch):
    system = _cycle_model()
    expected = fva_module.variability(system)
    real = fva_module._ranges

    def crossing(solver, indices, *args, **kwargs):
        mn, mx, lps, skipped, status = real(solver, indices, *args, **kwargs)
        k = int(indices[0])
        mx[k] = mn[k] - 1.0  # two warm starts that stopped far apart
        return mn, mx, lps, skipped, status

    monkeypatch.setattr(fva_module, "_ranges", crossing)
    again = fva_module.variability(system)
    assert again.rechecked == 2
    np.testing.assert_array_equal(again.minimum, expected.minimum)
    np.testing.assert_array_equal(again.maximum, expected.maximum)


def _wide_lp(n=160, m=60, seed=5):
    """A free-MPS LP with ``n`` columns (enough for two processes of chunks)."""
    rng = np.random.default_rng(seed)
    a = sp.random(m, n, density=0.05, random_state=rng, format="csc")
    lines = ["NAME wide", "ROWS", " N obj"] + [" L r%d" % i for i in range(m)] + ["COLUMNS"]
    lines += [
        " x%d r%d %r" % (j, a.indices[k], round(float(a.data[k]), 3))
        for j in range(n)
        for k in range(a.indptr[j], a.indptr[j + 1])
    ]
    lines += ["RHS"] + [" rhs r%d 1" % i for i in range(m)] + ["BOUNDS"]
    for j in range(n):
        lines += [" LO bnd x%d -5" % j, " UP bnd x%d 5" % j]
    return "\n".join([*lines, "ENDATA"]) + "\n"


def test_fva_on_two_processes_gives_the_ranges_of_one(tmp_path):
    """The command's --fva on the processes it starts before reading the
    model: the same ranges as on one, within the zero tolerance."""
    path = write(tmp_path / "wide.mps", _wide_lp())
    ranges = {}
    for jobs in ("1", "2"):
        result = dornvex_report("--json", "--fva", "--only", "tightening", "--jobs", jobs, path)
        assert result.returncode == 0, result.stderr
        fva = json.loads(result.stdout)["models"][0]["fva"]
        assert (fva["status"], fva["jobs"]) == ("optimal", int(jobs))
        ranges[jobs] = np.array([fva["minimum"], fva["maximum"]], dtype=float)
    one, two = ranges["1"], ranges["2"]
    assert np.all(np.abs(one - two) <= 1e-7 * np.fmax(1.0, np.abs(one)))
