"""The HTML report (rendered in headless Chromium), the figures, and runs
over collections of models: folders and patterns, --jsonl with --resume,
--summary."""

import csv
import json
import os
import re
import signal
import subprocess
import sys
import time
from html.parser import HTMLParser

import numpy as np
import pytest
import scipy.sparse as sp
from browser import dump_dom, ink, measure, screenshot
from hostile_models import AFIRO, TEXTBOOK, dornvex_report, jsonl_lines, slow_npz, started_report
from models_fixtures import report_collection

pytest.importorskip("matplotlib", reason="the figures need matplotlib (the models extra)")
pytest.importorskip("jinja2", reason="the HTML report needs Jinja2 (the models extra)")

import dornvex_models as dm
from dornvex_models.analysis import analyse
from dornvex_models.report.html import render_report

pytestmark = pytest.mark.command

HOSTILE_NAME = "<script>document.title='owned'</script><img src=x onerror=alert(1)>&amp;"


def npz_model(path, name, m=4, n=6, seed=0):
    """A small random model saved as .npz under ``name``."""
    rng = np.random.default_rng(seed)
    matrix = sp.random(m, n, density=0.5, random_state=rng, format="csr", dtype=np.float64)
    matrix.data[:] = rng.integers(1, 5, matrix.nnz)
    bounds = np.tile(np.float32([0, 10]), (n, 1))
    dm.ConstraintSystem(
        matrix=sp.csr_matrix(matrix, dtype=np.float32),
        lower=np.zeros(m),
        upper=np.full(m, 8.0),
        bounds=bounds,
        name=name,
        row_names=tuple("r<%d>" % i for i in range(m)),
        column_names=tuple("c&%d" % j for j in range(n)),
    ).save_npz(path)
    return str(path)


class _Elements(HTMLParser):
    """Counts of the elements of a page, its <section> ids, and its text."""

    def __init__(self):
        super().__init__()
        self.tags, self.ids, self.text = {}, [], []

    def handle_starttag(self, tag, attrs):
        self.tags[tag] = self.tags.get(tag, 0) + 1
        attrs = dict(attrs)
        if tag == "section":
            self.ids.append(attrs.get("id"))

    def handle_data(self, data):
        self.text.append(data)


def elements(page):
    parser = _Elements()
    parser.feed(page)
    return parser


# --- the page in a browser ---------------------------------------------------------------


@pytest.fixture(scope="module")
def page(tmp_path_factory):
    """A report of three models, one named with markup, one that fails."""
    folder = tmp_path_factory.mktemp("page")
    hostile = npz_model(folder / "hostile.npz", HOSTILE_NAME)
    broken = folder / "broken.mps"
    broken.write_text("NAME x\nROWS\n N obj\nCOLUMNS\n x obj nonsense\n")
    html = folder / "report.html"
    result = dornvex_report("--html", html, AFIRO, TEXTBOOK, hostile, broken)
    assert result.returncode == 1, result.stderr
    return html


def test_page_in_chromium_has_every_section_and_table(page, tmp_path):
    dom = dump_dom(page)
    found = elements(dom)
    assert found.ids == ["model-1", "model-2", "model-3", "model-4"]
    # the overview's rows, one per model, and the failure in it
    overview = dom[dom.index('id="overview-table"') :]
    overview = overview[: overview.index("</table>")]
    assert overview.count("<tr") == 1 + 4
    assert "failed" in overview
    # each reported model has its size and analysis tables and its figures;
    # the parts of a model of a few parts are a sentence, not a figure
    for k in (1, 2, 3):
        section = dom[dom.index('id="model-%d"' % k) :]
        section = section[: section.index("</section>")]
        assert section.count('class="dv-analysis"') == 5
        said = 'class="dv-figure-note"' in section
        assert section.count("<svg") == (2 if said else 3)
        assert ('data-kind="groups"' in section) is not said
    assert "broken.mps" in dom
    assert "dv-failed" in dom
    # the model's name is text: our one script, no image, the title unchanged
    assert found.tags.get("script") == 1
    assert "img" not in found.tags
    assert HOSTILE_NAME in "".join(found.text)
    assert "<title>dornvex report</title>" in dom


# The overview as laid out: the page's and the table box's widths, the
# number of columns, and each row's cells as [colSpan, class, text].
OVERVIEW_LAYOUT = """(function () {
  var table = document.getElementById("overview-table");
  var box = table.parentElement;
  return {
    page: document.documentElement.scrollWidth,
    window: document.documentElement.clientWidth,
    box: [box.scrollWidth, box.clientWidth],
    columns: table.tHead.rows[0].cells.length,
    rows: Array.prototype.map.call(table.tBodies[0].rows, function (row) {
      return Array.prototype.map.call(row.cells, function (cell) {
        return [cell.colSpan, cell.className, cell.textContent.trim()];
      });
    })
  };
})()"""


@pytest.fixture(scope="module")
def wide_page(tmp_path_factory):
    """A report whose overview has a long model name, a long file name that
    failed, and numbers in the millions."""
    folder = tmp_path_factory.mktemp("wide")
    big = npz_model(folder / "big.npz", "x" * 40 + " " + HOSTILE_NAME, m=1500, n=2000)
    broken = folder / ("a_long_file_name_without_any_break_" * 3 + ".mps")
    broken.write_text("NAME x\nROWS\n N obj\nCOLUMNS\n x obj nonsense\n")
    html = folder / "report.html"
    result = dornvex_report("--html", html, AFIRO, big, broken, TEXTBOOK)
    assert result.returncode == 1, result.stderr
    return html


@pytest.mark.parametrize("which", ["page", "wide_page"])
def test_overview_fits_a_window_1200_pixels_wide(request, which):
    layout = measure(request.getfixturevalue(which), OVERVIEW_LAYOUT, width=1200)
    assert layout["window"] <= 1200
    assert layout["page"] <= layout["window"], layout  # no sideways scrolling
    scroll, client = layout["box"]
    assert scroll <= client, layout


def test_failed_model_row_gives_its_cause_across_the_row(wide_page):
    layout = measure(wide_page, OVERVIEW_LAYOUT, width=1200)
    columns = layout["columns"]
    ok, big, failed, textbook = layout["rows"]
    for row in (ok, big, textbook):
        assert [span for span, _, _ in row] == [1] * columns
    assert "1" in big[4][2]  # the nonzeros, in the hundreds of thousands
    name, cause = failed
    assert name[0] == 1
    assert "a_long_file_name_without_any_break_" in name[2]
    span, classes, text = cause
    assert span == columns - 1
    assert "dv-failed" in classes.split()
    assert text.startswith("failed:")
    assert "nonsense" in text  # the reader's own words


def test_page_screenshot_is_not_blank(page, tmp_path):
    png = screenshot(page, tmp_path / "page.png", 1200, 1400)
    fraction, colours = ink(png)
    assert fraction > 0.02
    assert colours > 20


def test_page_needs_no_network_and_runs_only_its_script(page):
    text = page.read_text()
    for reference in ('src="http', "src='http", 'href="http', "href='http", "@import"):
        assert reference not in text
    assert re.search(r"url\((?!#)", text) is None  # only references within the page
    assert "Content-Security-Policy" in text
    assert "script-src 'sha256-" in text


def test_named_lists_are_escaped_collapsed_and_searchable(tmp_path):
    """A report summary with named lists (as the analyses give them)."""
    names = ["<b>R%d</b>" % i for i in range(40)]
    summary = {
        "name": HOSTILE_NAME,
        "format": "sbml",
        "row_kind": "metabolite",
        "column_kind": "reaction",
        "rows": 3,
        "columns": 40,
        "nonzeros": 50,
        "equality_rows": 3,
        "seconds": {"read": 0.5},
        "reduced_row_echelon_form": {
            "equality_rows": 3,
            "rank": 2,
            "dependent_rows": 1,
            "inconsistent_rows": 1,
            "dependent_row_names": ["<i>M1</i>"],
            "inconsistent_row_names": ["<i>M1</i>"],
        },
        "bound_tightening": {"bounds_tightened": 40, "newly_fixed_names": names},
    }
    page = tmp_path / "lists.html"
    page.write_text(render_report([{"file": "m.xml", "ok": True, "summary": summary}]))
    dom = dump_dom(page)
    found = elements(dom)
    assert "b" not in found.tags
    assert "i" not in found.tags
    text = "".join(found.text)
    assert "Inconsistent metabolites (1)" in text
    assert "Reactions newly fixed by propagation (40)" in text
    assert all(n in text for n in names)
    # in the details: the short list is open, the long one closed with a
    # search field
    assert dom.count('<details class="dv-named"') == 2
    assert dom.count('<details class="dv-named" data-list="list" open') == 1
    assert dom.count('class="dv-filter"') == 2  # the overview's and the long list's


# --- the figures -------------------------------------------------------------------------

MAGIC = {"png": b"\x89PNG\r\n\x1a\n", "svg": b"<?xml", "pdf": b"%PDF-"}


@pytest.mark.parametrize("figure_format", ["png", "svg", "pdf"])
def test_figure_files_in_each_format(tmp_path, figure_format):
    out = tmp_path / "figures"
    result = dornvex_report(
        "--plots", out, "--figure-format", figure_format, "--dpi", "150", "--json", TEXTBOOK
    )
    assert result.returncode == 0, result.stderr
    files = sorted(p.name for p in out.iterdir())
    assert files == [
        "textbook-%s.%s" % (k, figure_format) for k in ("bounds", "groups", "sparsity")
    ]
    for name in files:
        assert (out / name).read_bytes().startswith(MAGIC[figure_format])
    if figure_format == "png":  # 150 dpi: the 6.4 inch wide sparsity figure is 960 pixels
        header = (out / "textbook-sparsity.png").read_bytes()[16:24]
        assert int.from_bytes(header[:4], "big") == 960
    summary = json.loads(result.stdout)["models"][0]
    assert [p.rsplit("/", 1)[1] for p in summary["plots"]] == [
        "textbook-%s.%s" % (k, figure_format) for k in ("sparsity", "groups", "bounds")
    ]


@pytest.mark.parametrize("value", ["5", "5000", "x"])
def test_dpi_out_of_range_is_refused(value):
    result = dornvex_report("--plots", "/tmp", "--dpi", value, AFIRO)
    assert result.returncode == 2
    assert "--dpi" in result.stderr


def test_figures_are_figure_objects_with_plain_titles(tmp_path):
    from matplotlib.figure import Figure

    result = analyse(dm.read_model(TEXTBOOK))
    figures = result.figures()
    assert set(figures) == {"sparsity", "groups", "bounds"}
    assert all(isinstance(f, Figure) for f in figures.values())
    titles = [f.axes[0].get_title() for f in figures.values()]
    assert all("e_coli_core" in t for t in titles)
    assert all(f.axes[0].get_xlabel() and f.axes[0].get_ylabel() for f in figures.values())
    # one part: said on the figure, and on the page in words instead
    texts = [t.get_text() for t in figures["groups"].axes[0].texts]
    assert any(t.startswith("The model is one part: its 95 reactions") for t in texts)
    section = result._repr_html_()
    assert section.count("<svg") == 2
    assert "The model is one part: its 95 reactions are all linked" in section
    assert 'class="dv-model"' in section


@pytest.mark.parametrize(("n", "image"), [(50, False), (3000, True)])
def test_sparsity_marks_entries_or_shows_a_density_image(n, image):
    from dornvex_models.report.figures import sparsity

    matrix = sp.eye(20, n, format="csr", dtype=np.float32)
    system = dm.ConstraintSystem(
        matrix=matrix,
        lower=np.zeros(20),
        upper=np.ones(20),
        bounds=np.tile(np.float32([0, 1]), (n, 1)),
        name="$x$ [b]",
    )
    ax = sparsity(system).axes[0]
    assert bool(ax.images) is image
    assert bool(ax.lines) is not image
    assert "\\$x\\$ [b]" in ax.get_title()


def test_bound_widths_show_fixed_decades_and_infinite():
    from dornvex_models.report.figures import bound_widths

    bounds = np.float32([[-1000, 1000], [0, 1e-3], [2, 2], [0, np.inf], [0, 5]])
    system = dm.ConstraintSystem(
        matrix=sp.csr_matrix(np.ones((1, 5), np.float32)),
        lower=np.array([-np.inf]),
        upper=np.array([3.0]),
        bounds=bounds,
        name="widths",
    )
    ax = bound_widths(system, analyse(system)).axes[0]
    labels = [t.get_text() for t in ax.get_xticklabels()]
    assert labels[0].startswith("0")
    assert labels[-1] == "infinite"
    assert "$10^{-3}$ to\n$10^{-2}$" in labels  # real superscripts
    assert "$10^{3}$ to\n$10^{4}$" in labels
    before = [round(p.get_height()) for p in ax.containers[0]]
    assert before[0] == 1
    assert before[-1] == 1
    assert sum(before) == 5
    # a count above each bar that is not empty, below the top of the frame
    counts = [t.get_text() for t in ax.texts]
    assert counts.count("1") >= 5
    assert max(p.get_height() for c in ax.containers for p in c) < ax.get_ylim()[1] / 1.2
    assert ax.get_yscale() == "linear"  # few variables
    assert ax.get_legend() is not None
    assert "reactions" not in ax.get_xlabel()  # the variables' own units


# --- collections -----------------------------------------------------------------------


def _without_seconds(summary):
    return {k: v for k, v in summary.items() if k not in ("seconds", "file")}


def test_folder_and_pattern_inputs(tmp_path):
    folder = tmp_path / "models"
    (folder / "sub").mkdir(parents=True)
    a = npz_model(folder / "a.npz", "a", seed=1)
    b = npz_model(folder / "sub" / "b.npz", "b", seed=2)
    (folder / "notes.txt").write_text("not a model")
    result = dornvex_report("--jsonl", "-", folder)
    assert result.returncode == 0, result.stderr
    assert [line["file"] for line in jsonl_lines(result.stdout)] == [a, b]
    pattern = dornvex_report("--jsonl", "-", str(folder / "**" / "*.npz"))
    assert [line["file"] for line in jsonl_lines(pattern.stdout)] == [a, b]
    for args, text in (
        ([tmp_path / "empty"], "without model files"),
        (["/nowhere/*.mps"], "no file matches"),
    ):
        (tmp_path / "empty").mkdir(exist_ok=True)
        refused = dornvex_report(*args)
        assert refused.returncode == 2
        assert text in refused.stderr


def test_summary_csv_has_a_row_per_model(tmp_path):
    out = tmp_path / "summary.csv"
    broken = tmp_path / "broken.npz"
    broken.write_bytes(b"not a zip")
    result = dornvex_report("--summary", out, AFIRO, broken, TEXTBOOK)
    assert result.returncode == 1
    rows = list(csv.DictReader(out.open()))
    assert [r["file"] for r in rows] == [AFIRO, str(broken), TEXTBOOK]
    assert [r["ok"] for r in rows] == ["yes", "no", "yes"]
    assert rows[0]["name"] == "afiro"
    assert rows[0]["rows"] == "27"
    assert rows[0]["rank"] == "8"
    assert rows[1]["error"].startswith(str(broken))
    assert rows[1]["rows"] == ""
    missing = dornvex_report("--summary", tmp_path / "no" / "s.csv", AFIRO)
    assert missing.returncode == 2
    assert "--summary" in missing.stderr


def test_jsonl_resume_after_an_interrupted_run(tmp_path):
    slow = slow_npz(tmp_path / "slow.npz", length=4000)
    log = tmp_path / "run.jsonl"
    models = [AFIRO, str(slow), TEXTBOOK]
    process = started_report("--jsonl", log, *models, stdout=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while not (log.exists() and log.read_text().count("\n") >= 1):
            assert time.monotonic() < deadline
            assert process.poll() is None
            time.sleep(0.05)
        process.send_signal(signal.SIGINT)
        _, err = process.communicate(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
    assert process.returncode == 130, err
    # an earlier run's last line cut short is ended before the new lines
    with log.open("a") as f:
        f.write('{"format_version": 1, "ind')
    assert [line["file"] for line in jsonl_lines(log.read_text().rsplit("\n", 1)[0])] == [AFIRO]
    resumed = dornvex_report(
        "--resume", "--jsonl", log, "--skip", "tightening", "--summary", tmp_path / "s.csv", *models
    )
    assert resumed.returncode == 0, resumed.stderr
    assert "resuming: 1 of 3 models already in" in resumed.stderr
    lines = [json.loads(t) for t in log.read_text().splitlines() if t.endswith("}")]
    assert [line["file"] for line in lines] == models
    assert [line["index"] for line in lines] == [0, 1, 2]  # the resumed run goes on counting
    assert all(line["ok"] for line in lines)
    # the summary holds every model, the one of the first run included
    rows = list(csv.DictReader((tmp_path / "s.csv").open()))
    assert [r["file"] for r in rows] == models
    again = dornvex_report("--resume", "--jsonl", log, *models)
    assert again.returncode == 0
    assert log.read_text().count("\n") == 4
    assert dornvex_report("--resume", AFIRO).returncode == 2  # --resume needs --jsonl FILE


def test_missing_extra_is_named(tmp_path):
    """Without Jinja2, --html names the extra to install, before any work."""
    stub = tmp_path / "stub"
    stub.mkdir()
    (stub / "jinja2.py").write_text("raise ImportError('no jinja2 here')\n")
    path = os.pathsep.join([str(stub)] + [p for p in sys.path if p])
    result = dornvex_report("--html", tmp_path / "r.html", AFIRO, env={"PYTHONPATH": path})
    assert result.returncode == 2
    assert "Jinja2" in result.stderr
    assert 'pip install "dornvex[models]"' in result.stderr


# --- answers first, and a collection of a thousand models ---------------------------------


def _blocked_branch(k):
    """A metabolic model whose k reactions R_b0 ... form a chain into a
    dead end (each blocked) beside a path that carries flux."""
    n = 2 + k
    rows = np.zeros((k + 1, n))
    rows[0, 0], rows[0, 1] = 1, -1  # A: made by R_in, used by R_out
    for i in range(k):  # B_i: made by R_b(i), used by R_b(i+1); the last one by nothing
        rows[i + 1, 2 + i] = 1
        if i + 1 < k:
            rows[i + 1, 3 + i] = -1
    return dm.ConstraintSystem(
        matrix=sp.csr_matrix(rows),
        lower=np.zeros(k + 1),
        upper=np.zeros(k + 1),
        bounds=np.tile([0.0, 1000.0], (n, 1)),
        row_names=("A", *("B%d<i>" % i for i in range(k))),
        column_names=("R_in", "R_out", *("R_b%d&" % i for i in range(k))),
        name="branch",
        format="sbml",
    )


def test_the_page_shows_the_blocked_reactions_first_with_every_name(tmp_path):
    pytest.importorskip("highspy", reason="the blocked reactions are complete by LP")
    k = 40
    a = analyse(_blocked_branch(k))
    page = tmp_path / "branch.html"
    page.write_text(render_report([{"file": "branch.xml", "ok": True, "summary": a.summary}]))
    dom = dump_dom(page)
    section = dom[dom.index('id="model-1"') :]
    answers = section.index("<h3>Answers</h3>")
    # the first answer is the blocked reactions, and its list comes first
    assert section.index('data-answer="blocked"') < section.index('data-answer="fixed"')
    first = section.index('<details class="dv-named"', answers)
    assert section.index('data-list="blocked"') == first + len('<details class="dv-named" ')
    listed = section[first : section.index("</details>", first)]
    names = ["R_b%d&amp;" % i for i in range(k)]
    assert all("<td>%s</td>" % n in listed for n in names)  # every one, escaped
    assert "Blocked reactions (40)" in listed
    # the method tables come after the answers, in the details
    details = section.index("Details: how the answers were found")
    assert details > first
    assert section.index("<h3>Flux bounds the steady state implies</h3>") > details


#: the time from navigation to the page laid out, and what the first render holds
LOADED = """(function () {
  document.body.offsetHeight;
  var table = document.getElementById("overview-table");
  return {
    ms: performance.now(),
    rows: table.tBodies[0].rows.length,
    elements: document.getElementsByTagName("*").length,
    pending: document.querySelectorAll("section.dv-pending").length,
    filter: !!document.querySelector('input.dv-filter[data-table="overview-table"]'),
    headers: Array.prototype.map.call(table.tHead.rows[0].cells, function (th) {
      return th.textContent.trim();
    })
  };
})()"""


def test_a_thousand_model_overview_holds_no_section_in_its_first_render(tmp_path):
    """A 1,000-model page lays out its overview only: every model's section
    waits until it is wanted (how fast it loads is benchmarks/bench_page_load.py's)."""
    from dornvex_models.report.html import write_report

    page = tmp_path / "collection.html"
    write_report(str(page), report_collection(1000))
    loaded = measure(page, LOADED)
    assert loaded["rows"] == 1000
    assert loaded["pending"] == 1000  # no model's section in the first render
    assert loaded["elements"] < 30 * 1000
    assert loaded["filter"]
    for header in (
        "blocked",
        "fixed",
        "unbounded",
        "dead-end",
        "conservation relations",
        "consistent",
    ):
        assert header in loaded["headers"]


SORTED = """(function () {
  var table = document.getElementById("overview-table");
  var th = table.tHead.rows[0].cells[%d];
  th.click(); th.click();
  var first = table.tBodies[0].rows[0].cells[0].textContent.trim();
  var input = document.querySelector('input.dv-filter[data-table="overview-table"]');
  input.value = "m0042.xml";
  input.dispatchEvent(new Event("input"));
  var shown = Array.prototype.filter.call(table.tBodies[0].rows, function (r) {
    return !r.hidden;
  });
  return {first: first, shown: shown.map(function (r) {
    return r.cells[0].textContent.trim();
  })};
})()"""


def test_the_overview_sorts_and_filters_a_collection(tmp_path):
    from dornvex_models.report.html import PAGE_OVERVIEW, write_report

    page = tmp_path / "collection.html"
    entries = report_collection(60)
    write_report(str(page), entries)
    column = [k for k, _, _ in PAGE_OVERVIEW].index("columns")
    result = measure(page, SORTED % column)
    # sorted by the number of columns, largest first: a model of the widest kind
    assert result["first"].startswith("model 4")
    assert len(result["shown"]) == 1
    assert result["shown"][0].startswith("model 42")
    assert "m0042.xml" in result["shown"][0]  # the file name beside the model's id


def test_a_pending_section_becomes_the_section_when_scrolled_to(tmp_path):
    from browser import _run

    from dornvex_models.report.html import write_report

    page = tmp_path / "collection.html"
    entries = report_collection(30)
    entries[29]["summary"] = dict(entries[29]["summary"], name=HOSTILE_NAME)
    write_report(str(page), entries)
    for _ in range(3):  # the unpacking is asynchronous: a loaded machine may dump first
        dom = _run(
            ["--virtual-time-budget=10000", "--dump-dom", page.resolve().as_uri() + "#model-30"]
        ).stdout.decode("utf-8")
        if 'data-section="model-30"' not in dom:
            break
    section = dom[dom.index('id="model-30"') :]
    section = section[: section.index("</section>")]
    assert "dv-pending" not in dom[dom.index('id="model-30"') - 40 : dom.index('id="model-30"')]
    assert "<h3>Answers</h3>" in section
    assert 'data-section="model-30"' not in dom
    # the name, packed and unpacked, is still text
    found = elements(dom)
    assert HOSTILE_NAME in "".join(found.text)
    assert "img" not in found.tags
    assert "<title>dornvex report</title>" in dom


class _Parts:
    """What the parts' figure is drawn from: parts of the given sizes."""

    def __init__(self, sizes):
        self.groups = object()
        self.group_columns = np.array(sizes, dtype=np.int64)
        self.bounds_after = None


@pytest.mark.parametrize(
    ("sizes", "sentence"),
    [
        ([95], "The model is one part: its 95 variables are all linked through shared constraints"),
        (
            [9671, 1] + [0] * 25,
            "The variables form 2 parts that share no constraint, of 9\u2009671",
        ),
        ([0, 0], "No part of the model has variables; 2 constraints have no variable"),
        (list(range(1, 21)), None),
        ([3] * 50 + [7] * 2 + [0], None),
    ],
)
def test_the_parts_figure_is_a_sentence_or_bars_with_their_counts(sizes, sentence):
    from dornvex_models.report.figures import group_sizes, is_sentence

    system = dm.ConstraintSystem(
        matrix=sp.csr_matrix((len(sizes), max(sum(sizes), 1)), dtype=np.float32),
        lower=np.zeros(len(sizes)),
        upper=np.zeros(len(sizes)),
        bounds=np.zeros((max(sum(sizes), 1), 2), np.float32),
        name="parts",
    )
    fig = group_sizes(system, _Parts(sizes))
    ax = fig.axes[0]
    assert "%d part" % len(sizes) in ax.get_title()
    if sentence is not None:
        assert is_sentence(fig)
        assert any(t.get_text().startswith(sentence) for t in ax.texts), ax.texts
        return
    assert not is_sentence(fig)
    heights = [round(p.get_height()) for p in ax.containers[0]]
    assert sum(heights) == sum(1 for n in sizes if n)
    shown = [t.get_text() for t in ax.texts if t.get_text()]
    assert shown == ["%d" % h for h in heights if h]  # a count on every bar
    assert max(heights) < ax.get_ylim()[1] / 1.2  # room above the tallest
    if 0 in sizes:
        assert "1 without variables" in ax.get_title()


BUILT = """(function () {
  var details = document.querySelector('#model-1 details.dv-lazy[data-list="blocked"]');
  dvBuild(details);
  return Array.prototype.map.call(details.querySelectorAll("tbody td"), function (td) {
    return td.textContent;
  });
})()"""


def test_a_list_built_when_opened_shows_every_name_as_escaped_text(tmp_path):
    names = ["<b>R%d</b>\u202e\x1b" % i for i in range(30)]
    summary = {
        "name": "m",
        "format": "sbml",
        "row_kind": "metabolite",
        "column_kind": "reaction",
        "rows": 1,
        "columns": 30,
        "nonzeros": 30,
        "equality_rows": 1,
        "seconds": {},
        "answers": {
            "zero_tolerance": 1e-7,
            "blocked": {"names": names, "count": 30, "known_by": "lp"},
        },
    }
    entry = {"file": "m.xml", "ok": True, "summary": summary}
    page = tmp_path / "lazy.html"
    page.write_text(render_report([entry, dict(entry, file="n.xml")]))
    assert "<b>R0" not in page.read_text()
    cells = measure(page, BUILT)
    assert cells == ["<b>R%d</b>\\u202e\\x1b" % i for i in range(30)]  # escaped, as text
