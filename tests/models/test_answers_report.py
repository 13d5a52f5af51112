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
    assert page.index("<h3>Answers</h3>") < page.index("<h3>Determinable variables</h3>")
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
