"""The ``dornvex report`` command, run as a separate process where its exit
code and standard output matter."""

import json
import os
import shutil
import stat
import subprocess
import sys

import numpy as np
import pytest

pytest.importorskip("highspy")
pytest.importorskip("libsbml")
pytest.importorskip("rich")

from models_fixtures import EXAMPLES, lp_model, mps_text, run, untimed, write

import dornvex
import dornvex_models as dm
from dornvex_models.analysis import reduced_row_echelon_form
from dornvex_models.cstdout import flush_c_stdio

pytestmark = pytest.mark.command

AFIRO = str(EXAMPLES / "afiro.mps")
TEXTBOOK = str(EXAMPLES / "textbook.xml.gz")
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def report_json(*args):
    result = run("report", "--json", *args)
    return result, json.loads(result.stdout)


@pytest.fixture(scope="module")
def examples_report():
    result, doc = report_json(AFIRO, TEXTBOOK)
    assert result.returncode == 0, result.stderr
    return result, doc


def test_json_parses_after_the_elimination(examples_report):
    result, doc = examples_report
    # The elimination ran on both models (afiro has 8 equality rows) and
    # wrote its marks; none may reach the report.
    assert "#" not in result.stdout
    assert result.stderr == ""  # no progress display without a terminal
    assert doc["format_version"] == 3
    assert [m["file"] for m in doc["models"]] == [AFIRO, TEXTBOOK]
    afiro, textbook = doc["models"]
    assert (afiro["rows"], afiro["columns"], afiro["nonzeros"]) == (27, 32, 83)
    assert (textbook["rows"], textbook["columns"], textbook["nonzeros"]) == (72, 95, 360)
    assert afiro["reduced_row_echelon_form"]["equality_rows"] == 8
    for model in doc["models"]:
        assert set(model) >= {
            "file",
            "name",
            "format",
            "rows",
            "columns",
            "nonzeros",
            "equality_rows",
            "seconds",
            "determinable_variables",
            "constraint_properties",
            "free_variable_groups",
            "reduced_row_echelon_form",
            "bound_tightening",
        }


@pytest.mark.parametrize(("index", "path"), [(0, AFIRO), (1, TEXTBOOK)])
def test_report_agrees_with_the_analyses_called_directly(examples_report, index, path):
    s = examples_report[1]["models"][index]
    system = dm.read_model(path)
    a = system.matrix

    columns, rows = dornvex.extract_determinable_variables(a, 1e-6, False)
    assert s["determinable_variables"]["constraints"] == len(rows)
    assert s["determinable_variables"]["variables"] == len(set(columns))

    cols, _, _, positions = dornvex.define_constraints_properties(a)
    per_row = [len(c) for c in cols]
    per_col = [len(positions.get(j, {})) for j in range(system.columns)]
    cp = s["constraint_properties"]
    assert (cp["row_nonzeros"]["min"], cp["row_nonzeros"]["max"]) == (min(per_row), max(per_row))
    assert (cp["column_nonzeros"]["min"], cp["column_nonzeros"]["max"]) == (
        min(per_col),
        max(per_col),
    )
    assert cp["empty_columns"] == per_col.count(0)

    groups = dornvex.get_free_variables_groups(a)
    fg = s["free_variable_groups"]
    assert fg["count"] == len(groups)
    assert sum(h["groups"] for h in fg["size_histogram"]) == len(groups)
    assert fg["largest"]["columns"] == max(len(c) for _, c in groups)

    # The rank from the elimination equals NumPy's rank of the dense equality rows.
    eq = system.equality_rows()
    rr = s["reduced_row_echelon_form"]
    rank = np.linalg.matrix_rank(a[eq].toarray().astype(np.float64)) if eq.size else 0
    assert (rr["rank"], rr["dependent_rows"], rr["inconsistent_rows"]) == (rank, eq.size - rank, 0)

    after = dornvex.ineq_red(*system.ineq_red_arguments())
    bt = s["bound_tightening"]
    assert bt["bounds_tightened"] == np.count_nonzero(after != system.bounds)
    assert bt["infinite_bounds_made_finite"] == np.count_nonzero(
        np.isinf(system.bounds) & np.isfinite(after)
    )
    assert bt["fixed_point"] is True
    assert 1 <= bt["passes"] < 100
    assert bt["bounds"]["float32_upper"] == [
        x if np.isfinite(x) else ("inf" if x > 0 else "-inf") for x in after[:, 1].tolist()
    ]


def test_elimination_marks_stay_off_the_process_stdout(capfd):
    system = dm.read_model(AFIRO)
    dornvex.to_reduced_row_echelon_form(system.echelon_matrix())
    flush_c_stdio()
    assert capfd.readouterr().out == "#" * 8  # the marks do reach file descriptor 1
    reduced_row_echelon_form(system)  # through the private module
    flush_c_stdio()
    assert capfd.readouterr().out == ""


# x and y free; the equality rows and what the elimination makes of them.
@pytest.mark.parametrize(
    ("constraints", "rank", "dependent", "inconsistent"),
    [
        (" c1: x + y = 1\n c2: 2 x + 2 y = 2\n c3: x - y = 0", 2, 1, 0),
        (" c1: x + y = 1\n c2: 2 x + 2 y = 3\n c3: x - y = 0", 2, 1, 1),
        (" c1: x + y >= 1\n c2: x - y <= 3", 0, 0, 0),
    ],
)
def test_rank_and_inconsistent_equalities(tmp_path, constraints, rank, dependent, inconsistent):
    path = write(tmp_path / "eq.lp", lp_model(constraints, " x free\n y free"))
    result, doc = report_json(path)
    assert result.returncode == 0, result.stderr
    rr = doc["models"][0]["reduced_row_echelon_form"]
    assert (rr["rank"], rr["dependent_rows"], rr["inconsistent_rows"]) == (
        rank,
        dependent,
        inconsistent,
    )


@pytest.mark.parametrize(
    ("constraints", "fixed_point"),
    [
        # Each pass raises the lower bounds by about 2: still going after 100 passes.
        (" c1: x - y >= 1\n c2: y - x >= 1", False),
        (" c1: x + y <= 10", True),
    ],
)
def test_fixed_point_of_the_tightening(tmp_path, constraints, fixed_point):
    path = write(tmp_path / "t.lp", lp_model(constraints, " x <= 1000\n y <= 1000"))
    _, doc = report_json(path)
    assert doc["models"][0]["bound_tightening"]["fixed_point"] is fixed_point


def test_text_report():
    result = run("report", AFIRO, TEXTBOOK)
    assert result.returncode == 0
    assert result.stderr == ""
    out = result.stdout
    assert "#" not in out
    assert out.index("afiro") < out.index("e_coli_core")
    for words in (
        "determinable variables",
        "rank 8 of 8 equality rows",
        "rank 67 of 72",
        "passes: 5, fixed point: yes",
        "conservation relations (5): nadph_c",
        "blocked reactions (8): EX_fru_e",
    ):
        assert words in out


def test_plots_are_png_files(tmp_path):
    plots = tmp_path / "figures"
    result, doc = report_json("--plots", plots, AFIRO, TEXTBOOK)
    assert result.returncode == 0, result.stderr
    from matplotlib import image

    names = sorted(os.listdir(plots))
    assert names == sorted(
        "%s-%s.png" % (stem, kind)
        for stem in ("afiro", "textbook")
        for kind in ("sparsity", "groups", "bounds")
    )
    for model, stem in zip(doc["models"], ("afiro", "textbook")):
        assert [os.path.basename(p) for p in model["plots"]] == [
            "%s-%s.png" % (stem, kind) for kind in ("sparsity", "groups", "bounds")
        ]
    for name in names:
        data = (plots / name).read_bytes()
        assert data.startswith(PNG_SIGNATURE)
        pixels = image.imread(plots / name)
        assert pixels.ndim == 3
        assert pixels.shape[0] > 100
        assert pixels.shape[1] > 100


@pytest.mark.parametrize(
    ("name", "content", "message"),
    [
        ("broken.mps", "NAME X\nROWS\n N COST\n Q LIM1\nCOLUMNS\nENDATA\n", "ROWS section"),
        ("broken.lp", "Minimize\n obj: x\nSubject To\n c1: x >= >= 1\nEnd\n", "line 4"),
        ("absent.mps", None, "No such file"),
    ],
)
def test_unreadable_model_exit_code_and_nothing_written(tmp_path, name, content, message):
    bad = tmp_path / name
    if content is not None:
        write(bad, content)
    plots = tmp_path / "figures"
    result, doc = report_json("--plots", plots, bad, AFIRO)
    assert result.returncode == 1
    assert result.stderr.count("\n") == 1
    assert result.stderr.startswith("dornvex: %s" % bad)
    assert message in result.stderr
    assert "Traceback" not in result.stderr
    assert [m["file"] for m in doc["models"]] == [AFIRO]
    assert sorted(os.listdir(plots)) == [
        "afiro-bounds.png",
        "afiro-groups.png",
        "afiro-sparsity.png",
    ]

    alone = run("report", bad)
    assert alone.returncode == 1
    assert message in alone.stderr
    assert "afiro" not in alone.stdout
    assert "broken" not in alone.stdout


def test_parallel_jobs_give_the_same_reports(tmp_path):
    lp = write(tmp_path / "small.lp", lp_model(" c1: x + y <= 4\n c2: x - y = 1", " x <= 9"))
    # with X5 in [0, 1]: HiGHS reads the negative UP bound alone as [0, -1],
    # an infeasible model, which the command reports as a failure
    text = mps_text("free")
    assert " UP BND X5 -1\n" in text
    mps = write(tmp_path / "ranges.mps.gz", text.replace(" UP BND X5 -1\n", " UP BND X5 1\n"))
    models = [AFIRO, lp, TEXTBOOK, mps]
    one, serial = report_json(*models)
    two, parallel = report_json("--jobs", "2", *models)
    assert one.returncode == two.returncode == 0

    def without_times(doc):
        return [untimed(m) for m in doc["models"]]

    assert without_times(serial) == without_times(parallel)
    assert [m["file"] for m in parallel["models"]] == [str(m) for m in models]


def test_console_script_help():
    script = shutil.which("dornvex", path=os.path.dirname(sys.executable))
    if script is None:
        pytest.skip("the dornvex script is not installed next to this interpreter")
    for args, words in ((["--help"], "report"), (["report", "--help"], "--jobs")):
        result = subprocess.run([script, *args], capture_output=True, text=True, timeout=60)
        assert result.returncode == 0
        assert words in result.stdout


def _fifo(path):
    os.mkfifo(path)


def _character_device(path):
    if os.geteuid() != 0:
        pytest.skip("making a device node needs root")
    os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))  # what /dev/null is


@pytest.mark.parametrize("make", [_fifo, _character_device], ids=["fifo", "device"])
@pytest.mark.parametrize(
    ("command", "name"),
    [
        (["report", AFIRO, "--summary", "TARGET"], "target.csv"),
        (["report", AFIRO, "--html", "TARGET"], "target.csv"),
        (["report", AFIRO, "--bounds", "TARGET"], "target.csv"),
        (["report", AFIRO, "--jsonl", "TARGET"], "target.jsonl"),
        (["report", AFIRO, "--plots", "FOLDER"], "afiro-sparsity.png"),
        (["tighten", AFIRO, "-o", "TARGET"], "target.mps"),
    ],
    ids=["summary", "html", "bounds", "jsonl", "plots", "tighten"],
)
def test_an_output_that_is_not_a_regular_file_is_refused(tmp_path, make, command, name):
    target = tmp_path / name
    make(target)
    kind = stat.S_IFMT(os.lstat(target).st_mode)
    given = {"TARGET": str(target), "FOLDER": str(tmp_path)}
    result = run(*(given.get(a, a) for a in command))
    assert result.returncode == 2, result.stderr
    assert "not a regular file" in result.stderr
    assert stat.S_IFMT(os.lstat(target).st_mode) == kind  # not replaced
    assert [p for p in os.listdir(tmp_path) if p != name] == []  # refused before any work
