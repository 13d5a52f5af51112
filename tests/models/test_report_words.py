"""Numbers as people write them (exported and shown), one set of stage names and
tolerances for the API and the command, and the command's own words: one-line
option errors, no Python warnings, its own outputs left out of a folder, the
answers in the summary CSV."""

import csv
import json
import math
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import scipy.sparse as sp
from hostile_models import AFIRO, TEXTBOOK, command_env, dornvex_report
from hypothesis import given, settings, strategies as st

import dornvex_models as dm
from dornvex_models.analysis import PARTS
from dornvex_models.analysis.safe_bounds import shortest_between
from dornvex_models.native import module as native
from dornvex_models.report.sections import number

pytestmark = pytest.mark.command


# --- numbers ------------------------------------------------------------------------------

TINY = float(np.nextafter(0.0, 1.0))


@pytest.mark.parametrize(
    ("loose", "tight", "direction", "expected"),
    [
        # fixed at zero: the 4-ulp margin and the proof's 0 on either side of it
        (-5.605193857299268e-45, 0.0, -1, 0.0),
        (5.605193857299268e-45, 0.0, 1, 0.0),
        # a bound the margin leaves room for reads as people write it
        (80.00003051757812, 80.00000000000009, 1, 80.00001),
        (83.45781707763672, 83.45778297943538, 1, 83.4578),
        (-1000.0000610351562, -1000.0, -1, -1000.0),
        (21.929996, 21.93, -1, 21.93),
        # a bound that needs every digit of the proof keeps them
        (1.570299446029824e-12, 1.570299446029824e-12, 1, 1.570299446029824e-12),
        (-np.inf, -3.0, -1, -3.0),
        (np.inf, np.inf, 1, np.inf),
    ],
)
def test_shortest_decimal_between_the_export_and_the_proof(loose, tight, direction, expected):
    value = shortest_between(loose, tight, direction)
    assert value == expected
    assert math.copysign(1.0, value) == 1.0 or value < 0  # never -0


def test_shortest_decimal_stays_between_its_ends():
    rng = np.random.default_rng(7)
    for _ in range(2000):
        tight = float(rng.normal() * 10.0 ** rng.integers(-8, 8))
        margin = abs(tight) * float(rng.uniform(0, 1e-5)) + float(rng.uniform(0, 1e-9))
        for direction in (-1, 1):
            loose = tight + direction * margin
            value = shortest_between(loose, tight, direction)
            low, high = sorted((loose, tight))
            assert low <= value <= high, (loose, tight, direction, value)
            assert len(repr(value)) <= len(repr(tight))


def _float32_widened(tight, ulps, direction):
    value = np.float32(tight) if math.isfinite(tight) and abs(tight) < 3.4e38 else np.float32(0)
    for _ in range(ulps):
        value = np.nextafter(value, np.float32(direction * np.inf))
    return float(value)


def _native_shortest(loose, tight, direction):
    values, done = native.shortest_decimals(
        np.array(loose, dtype=np.float64), np.array(tight, dtype=np.float64), direction
    )
    return values, done


@pytest.mark.parametrize(
    ("loose", "tight", "direction"),
    [
        # ties of the rounding to nearest, to even either way
        (0.3, 0.25, 1),
        (-0.3, -0.25, -1),
        (0.2, 0.125, 1),
        (2.6, 2.5, 1),
        (3.6, 3.5, 1),
        (-2.6, -2.5, -1),
        # across a power of ten, and toward the loose end
        (1000.0000610351562, 999.9999999999999, 1),
        (-1000.0000610351562, -999.9999999999999, -1),
        (9.999999, 10.000001, -1),
        # integers and the largest exact ones
        (2.0**53 + 2, 2.0**53, 1),
        (-(2.0**60), -(2.0**60) + 2.0**10, -1),
        # small and subnormal magnitudes, float32's too
        (5.605193857299268e-45, 1.401298464324817e-45, 1),
        (1e-300, 5e-324, 1),
        (2.5e-20, 2.4999999999e-20, 1),
        # huge ones
        (1.0000001e300, 1e300, 1),
        (-1.7976931348623157e308, -1.79769e308, -1),
    ],
)
def test_native_shortest_decimal_equals_the_decimal_arithmetic(loose, tight, direction):
    values, done = _native_shortest([loose], [tight], direction)
    if done[0]:
        assert float(values[0]).hex() == shortest_between(loose, tight, direction).hex()


@settings(max_examples=600, deadline=None)
@given(
    st.floats(allow_nan=False, allow_infinity=True, width=64),
    st.integers(0, 3),
    st.floats(min_value=0.0, max_value=1e3, allow_nan=False),
    st.integers(1, 8),
    st.sampled_from([-1, 1]),
)
def test_native_shortest_decimal_on_drawn_bounds(tight, kind, scale, ulps, direction):
    """The native arithmetic against the decimal one, bit for bit, on the
    bounds the export hands it (float32 widenings by a few ulps) and on
    arbitrary pairs; where the numbers fit it computes them all."""
    if kind == 0:
        loose = _float32_widened(tight, ulps, direction)
    elif kind == 1:
        loose = tight + direction * abs(tight) * scale * 1e-6
    elif kind == 2:
        loose = tight + direction * scale
    else:
        loose = tight * scale
    values, done = _native_shortest([loose], [tight], direction)
    expected = shortest_between(loose, tight, direction)
    if done[0]:
        assert float(values[0]).hex() == expected.hex(), (loose, tight, direction)
    low, high = sorted((loose, tight))
    if kind == 0 and 1e-6 <= abs(tight) <= 1e12 and low < high:
        assert done[0]  # the bounds of real models do not fall back


def _dead_end_model():
    # B is made by R_ab and used by nothing: R_ab, and so R_in, carry no flux
    return dm.ConstraintSystem(
        matrix=sp.csr_matrix(np.array([[1.0, -1.0, -1.0], [0.0, 1.0, 0.0]])),
        lower=np.zeros(2),
        upper=np.zeros(2),
        bounds=np.array([[0.0, 10.0], [0.0, 1000.0], [0.0, 1000.0]]),
        row_names=("A", "B"),
        column_names=("R_in", "R_ab", "R_out"),
        name="dead end",
        format="sbml",
    )


def test_a_reaction_fixed_at_zero_is_exported_and_shown_as_0(tmp_path):
    system = _dead_end_model()
    path = tmp_path / "dead.npz"
    system.save_npz(path)
    a = dm.analyse(system)
    e = a.tightening.exported
    j = system.column_names.index("R_ab")
    assert (e.lower[j], e.upper[j]) == (0.0, 0.0)
    assert math.copysign(1.0, e.lower[j]) == 1.0  # 0, not -0
    bounds = a.summary["bound_tightening"]["bounds"]
    assert (bounds["tightened_lower"][j], bounds["tightened_upper"][j]) == (0.0, 0.0)
    # the page and the table show it as 0 too
    result = dornvex_report("--json", "--html", tmp_path / "page.html", path)
    assert result.returncode == 0, result.stderr
    page = (tmp_path / "page.html").read_text()
    row = page[page.index("<td>R_ab</td><td>0</td><td>1000</td>") :].split("</tr>", 1)[0]
    assert row.endswith("<td>0</td><td>0</td>")
    assert "e-45" not in page
    assert ">-0<" not in page
    model = json.loads(result.stdout)["models"][0]
    assert (
        model["answers"]["fixed"]["values"][model["answers"]["fixed"]["names"].index("R_ab")] == 0
    )


@pytest.mark.parametrize(
    ("value", "text"),
    [
        (-0.0, "0"),
        (0.0, "0"),
        (80.00001, "80"),
        (83.4578, "83.4578"),
        (1.570299446029824e-12, "1.5703e-12"),
        (12345, "12\u2009345"),
        (float("inf"), "inf"),
        ("nan", "nan"),
        (None, "\u2014"),
    ],
)
def test_numbers_as_the_page_and_the_terminal_show_them(value, text):
    assert number(value) == text


# --- stage names and tolerances -----------------------------------------------------------

STAGE_NAMES = [
    ("tightening", "bound tightening"),
    ("bound tightening", "bound tightening"),
    ("bound-tightening", "bound tightening"),
    ("Bound_Tightening", "bound tightening"),
    ("groups", "free-variable groups"),
    ("free-variable groups", "free-variable groups"),
    ("free variable groups", "free-variable groups"),
    ("echelon", "reduced row echelon form"),
]


@pytest.mark.parametrize(("name", "stage"), STAGE_NAMES)
def test_the_api_and_the_command_take_the_same_stage_names(name, stage, tmp_path):
    system = _dead_end_model()
    a = dm.analyse(system, stages=[name], lp=False)
    ran = [p.stage for p in PARTS if getattr(a, p.attribute) is not None]
    assert ran == [stage]
    path = tmp_path / "m.npz"
    system.save_npz(path)
    result = dornvex_report("--json", "--no-lp", "--only", name, path)
    assert result.returncode == 0, result.stderr
    summary = json.loads(result.stdout)["models"][0]
    kept = [p.stage for p in PARTS if summary[p.summary_key] is not None]
    assert kept == [stage]


@pytest.mark.parametrize("name", ["tighten", "fva", "answers", ""])
def test_the_api_and_the_command_refuse_the_same_stage_names(name):
    with pytest.raises(ValueError, match="unknown stages"):
        dm.analyse(_dead_end_model(), stages=[name], lp=False)
    result = dornvex_report("--only", name, AFIRO)
    assert result.returncode == 2
    assert "unknown stage" in result.stderr


@pytest.mark.parametrize("tolerance", ["-1", "nan", "inf", "1e40", "x"])
def test_the_api_and_the_command_refuse_the_same_tolerances(tolerance):
    with pytest.raises(ValueError, match="tolerance"):
        dm.analyse(_dead_end_model(), tolerance=tolerance if tolerance == "x" else float(tolerance))
    result = dornvex_report("--tolerance", tolerance, AFIRO)
    assert result.returncode == 2
    assert "Warning" not in result.stderr  # NumPy's overflow note stays off the terminal
    assert len(result.stderr.splitlines()) == 2


@pytest.mark.parametrize("tolerance", [0.0, 1e-6, 3e38])
def test_the_api_and_the_command_take_the_same_tolerances(tolerance):
    a = dm.analyse(_dead_end_model(), tolerance=tolerance, stages=["determinable"], lp=False)
    assert a.determinable is not None
    result = dornvex_report(
        "--json", "--no-lp", "--only", "determinable", "--tolerance", repr(tolerance), AFIRO
    )
    assert result.returncode == 0, result.stderr


# --- the command's words ------------------------------------------------------------------


@pytest.mark.parametrize(
    ("args", "first", "usage"),
    [
        (
            ["report", "--tolerance", "-1", AFIRO],
            "dornvex report: argument --tolerance:",
            "usage: dornvex report ",
        ),
        (
            ["report", "--jsn", AFIRO],
            "dornvex report: unrecognized arguments: --jsn",
            "usage: dornvex report ",
        ),
        (
            ["report", "--dpi", "5", AFIRO],
            "dornvex report: argument --dpi:",
            "usage: dornvex report ",
        ),
        (
            ["report"],
            "dornvex report: the following arguments are required",
            "usage: dornvex report ",
        ),
        (
            ["tighten", AFIRO, "-o", "x.mps", "--jobs", "2"],
            "dornvex tighten: unrecognized",
            "usage: dornvex tighten ",
        ),
        (["frob"], "dornvex: argument COMMAND: invalid choice", "usage: dornvex "),
    ],
)
def test_option_errors_are_one_line_and_the_subcommands_usage(args, first, usage):
    result = subprocess.run(
        [sys.executable, "-m", "dornvex_models", *args],
        capture_output=True,
        text=True,
        env=command_env(),
        timeout=120,
    )
    assert result.returncode == 2
    lines = result.stderr.splitlines()
    assert len(lines) == 2, result.stderr
    assert lines[0].startswith(first), lines
    assert lines[1].startswith(usage), lines


def test_the_commands_own_json_output_in_a_folder_is_skipped_with_a_note(tmp_path):
    folder = tmp_path / "models"
    folder.mkdir()
    model = folder / "afiro.mps"
    model.write_bytes(Path(AFIRO).read_bytes())
    first = dornvex_report("--json", "--no-lp", folder)
    assert first.returncode == 0, first.stderr
    (folder / "report.json").write_text(first.stdout)
    again = dornvex_report("--json", "--no-lp", "--jsonl", folder / "lines.json", folder)
    assert again.returncode == 0, again.stderr
    assert "report.json: skipped, the JSON output of dornvex report" in again.stderr
    assert [m["file"] for m in json.loads(again.stdout)["models"]] == [str(model)]
    third = dornvex_report("--json", "--no-lp", folder)
    assert third.returncode == 0, third.stderr
    assert "lines.json: skipped" in third.stderr


def test_the_summary_csv_has_the_answers(tmp_path):
    out = tmp_path / "s.csv"
    result = dornvex_report("--summary", out, TEXTBOOK, AFIRO)
    assert result.returncode == 0, result.stderr
    rows = list(csv.DictReader(out.open()))
    textbook, afiro = rows
    for key in ("blocked", "fixed_total", "unbounded", "dead_ends", "conservation_relations"):
        assert textbook[key].isdigit(), key
        assert afiro[key].isdigit(), key
    assert (textbook["blocked"], textbook["conservation_relations"]) == ("8", "5")
    assert (textbook["consistent"], afiro["consistent"]) == ("yes", "")
    assert textbook["answers"] == "complete"
    assert "fixed" in textbook  # the earlier columns are kept
