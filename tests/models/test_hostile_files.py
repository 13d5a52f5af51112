"""Hostile model files: each is reported as that file's failure (or read
correctly), never as a crash of the command, a traceback or a lost run."""

import json
import os
import sys
import threading

import numpy as np
import pytest

pytest.importorskip("highspy")
pytest.importorskip("libsbml")
pytest.importorskip("rich")

from hostile_models import (
    AFIRO,
    TEXTBOOK,
    deep_annotation,
    deep_mathml,
    dornvex_report,
    entity_expansion,
    gz,
    gzip_bomb,
    huge_npz,
    jsonl_lines,
    sbml_document,
    write_npz,
)
from models_fixtures import lp_model, write

import dornvex_models as dm
from dornvex_models.formats import ReadLimits
from dornvex_models.safe_text import printable

MiB = 1 << 20


pytestmark = pytest.mark.command


def no_traceback(result):
    assert "Traceback" not in result.stderr, result.stderr
    assert "Error:" not in result.stderr.replace("ModelReadError", ""), result.stderr


@pytest.fixture
def tmpdir_env(tmp_path):
    """A private TMPDIR for the command: it must be empty when the command ends."""
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    return tmp, {"TMPDIR": str(tmp)}


# --- 1. crashes in a reading library ------------------------------------------------------


@pytest.mark.parametrize("maker", [deep_mathml, deep_annotation])
def test_deep_xml_is_refused_before_libsbml(tmp_path, maker):
    path = maker(tmp_path / "deep.xml.gz")
    assert path.stat().st_size < 2000
    with pytest.raises(dm.ModelReadError, match="nested deeper than 256, the limit"):
        dm.read_model(path)


def test_mixed_run_reports_the_valid_models(tmp_path, tmpdir_env):
    """A file that crashes libSBML (the depth check raised past it), a
    decompression bomb and two valid models, over two jobs: the valid ones
    are reported, each bad one by its own file and cause, nothing is left in
    the temporary folder."""
    tmp, env = tmpdir_env
    crash = deep_mathml(tmp_path / "crash.xml.gz")
    bomb = gzip_bomb(tmp_path / "bomb.mps.gz", 40 * MiB, head=b"NAME BOMB\nROWS\n")
    models = [crash, AFIRO, bomb, TEXTBOOK]
    for jobs in ("1", "2"):
        result = dornvex_report(
            "--jobs", jobs, "--max-xml-depth", "1000000", "--max-decompressed", "8M",
            "--jsonl", "-", *models, env=env,
        )  # fmt: skip
        assert result.returncode == 1
        no_traceback(result)
        lines = jsonl_lines(result.stdout)
        assert [line["file"] for line in lines] == [str(m) for m in models]
        assert [line["ok"] for line in lines] == [False, True, False, True]
        assert lines[0]["error"] == "%s: libSBML crashed while reading (signal 11)" % crash
        assert lines[2]["error"] == (
            "%s: decompresses to more than 8 MiB, the limit (--max-decompressed)" % bomb
        )
        assert lines[1]["summary"]["rows"] == 27
        assert lines[3]["summary"]["rows"] == 72
        assert os.listdir(tmp) == []


# --- 2. decompression without limits -----------------------------------------------------


@pytest.mark.parametrize(
    ("name", "head"),
    [
        ("bomb.xml.gz", b'<?xml version="1.0"?>\n<sbml>'),
        ("bomb.lp.gz", b"Minimize\n obj: x\nSubject To\n"),
        ("bomb.mps.gz", b"NAME B\nROWS\n"),
    ],
)
def test_decompression_is_bounded(tmp_path, name, head):
    path = gzip_bomb(tmp_path / name, 24 * MiB, head)
    assert path.stat().st_size < 100_000
    with pytest.raises(dm.ModelReadError, match="more than 16 MiB, the limit"):
        dm.read_model(path, ReadLimits(max_decompressed=16 * MiB))
    assert sorted(os.listdir(tmp_path)) == [name]


def test_default_limit_refuses_a_gigabyte_bomb(tmp_path, tmpdir_env):
    tmp, env = tmpdir_env
    bomb = gzip_bomb(tmp_path / "bomb.xml.gz", (1 << 30) + MiB, b"<sbml>")
    result = dornvex_report(bomb, AFIRO, env=env)
    assert result.returncode == 1
    no_traceback(result)
    assert "decompresses to more than 1 GiB, the limit" in result.stderr
    assert "afiro" in result.stdout
    assert os.listdir(tmp) == []


def test_npz_arrays_are_bounded_before_loading(tmp_path):
    path = huge_npz(tmp_path / "huge.npz")
    with pytest.raises(dm.ModelReadError, match=r"expand to 128 MiB, more than 64 MiB, the limit"):
        dm.read_model(path, ReadLimits(max_decompressed=64 * MiB))
    assert dm.read_model(path).columns == 2**24  # within the default limit


def test_npz_header_cannot_claim_more_than_the_member(tmp_path):
    path = write_npz(tmp_path / "liar.npz")
    import zipfile

    with zipfile.ZipFile(path) as z:
        members = {n: z.read(n) for n in z.namelist()}
    # The header of "bounds" claims 10^9 rows; the data stays 3 x 2.
    header = members["bounds.npy"]
    members["bounds.npy"] = header.replace(b"(3, 2)", b"(1000000000, 2)", 1)
    with zipfile.ZipFile(path, "w") as z:
        for n, data in members.items():
            z.writestr(n, data)
    with pytest.raises(dm.ModelReadError, match=r"the array bounds claims 7\.45 GiB of data"):
        dm.read_model(path)


# --- 3. values JSON and float32 cannot hold -----------------------------------------------


def test_stoichiometry_beyond_float32_is_refused(tmp_path):
    path = write(tmp_path / "big.xml", sbml_document(reactions=(("R_big", "A", "1e39"),)))
    with pytest.raises(dm.ModelReadError) as info:
        dm.read_model(path)
    assert "species 'A' in reaction 'big' is 1e+39, beyond the float32 range" in str(info.value)


def test_lp_values_beyond_float32(tmp_path):
    # HiGHS itself refuses such a coefficient, and reads such a bound as infinite.
    path = write(tmp_path / "big.lp", lp_model(" c1: 1e39 x + y <= 4"))
    with pytest.raises(dm.ModelReadError, match=r"1e\+39.*tolerance"):
        dm.read_model(path)
    path = write(tmp_path / "big.lp", lp_model(" c1: x + y <= 1e39"))
    assert dm.read_model(path).upper[0] == np.inf


@pytest.mark.parametrize(
    ("changes", "message"),
    [
        ({"data": np.float32([np.nan, 2, 1, -1])}, "data at index 0 is not a number (NaN)"),
        ({"data": np.float32([np.inf, 2, 1, -1])}, "data at index 0 is infinite"),
        ({"bounds": np.float64([0, np.nan, 0, 1, 0, 1])}, "bounds at index 1 is not a number"),
    ],
)
def test_json_stays_valid_with_non_finite_values(tmp_path, changes, message):
    # A coefficient that is not finite, or a NaN bound, is refused like every
    # reader refuses it; the JSON of the run stays strict JSON.
    path = write_npz(tmp_path / "nan.npz", **changes)
    for args in (["--json"], ["--jsonl", "-"]):
        result = dornvex_report(*args, path)
        no_traceback(result)
        assert result.returncode == 1
        doc = json.loads(result.stdout)  # the whole document parses: strict JSON below
        json.loads(result.stdout, parse_constant=lambda c: pytest.fail("non-JSON " + c))
        assert message in result.stderr
        if "models" in doc:
            assert doc["models"] == []
        else:
            assert doc["ok"] is False
            assert message in doc["error"]


@pytest.mark.parametrize("tolerance", ["nan", "inf", "-1", "1e50"])
def test_tolerance_is_validated_before_any_work(tolerance):
    result = dornvex_report("--json", "--tolerance", tolerance, AFIRO)
    assert result.returncode == 2
    assert result.stdout == ""
    assert "--tolerance" in result.stderr
    assert "Traceback" not in result.stderr


# --- 4. names are data -------------------------------------------------------------------

NAMES = [
    "[/x]",
    "[bold red]loud[/bold red] [link=https://example.org]here[/link]",
    "title\x1b]0;pwned\x07\x1b[2J",
    "$\\frac{a}{b$ and $x^",
]


@pytest.mark.parametrize("name", NAMES)
def test_names_are_shown_as_data(tmp_path, name):
    path = write_npz(tmp_path / "model.npz", name=np.array(name))
    plots = tmp_path / "figures"
    for args in (["--plots", plots], ["--jobs", "2", "--plots", plots]):
        result = dornvex_report(*args, path, AFIRO)
        assert result.returncode == 0, result.stderr
        no_traceback(result)
        assert "\x1b" not in result.stdout
        assert "\x07" not in result.stdout
        assert "afiro" in result.stdout
    shown = printable(name)
    assert " ".join(shown.split()) in " ".join(result.stdout.split()).replace("\n", "")
    doc = json.loads(dornvex_report("--json", path).stdout)
    assert doc["models"][0]["name"] == name  # exact in JSON
    assert len(os.listdir(plots)) == 6


def test_escape_sequences_in_a_library_message(tmp_path):
    # HiGHS quotes the column name in its message about the bad entry.
    mps = "NAME X\nROWS\n N COST\n L LIM\nCOLUMNS\n X\x1b[2J\x1b]0;t\x07 NOSUCHROW 1\nENDATA\n"
    path = write(tmp_path / "esc.mps", mps)
    result = dornvex_report(path, AFIRO)
    no_traceback(result)
    assert "\x1b" not in result.stderr
    assert "\x07" not in result.stderr
    assert "\x1b" not in result.stdout


def test_plots_directory_with_markup_in_its_name(tmp_path):
    result = dornvex_report("--plots", "out[/x]", AFIRO, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "out[/x]/afiro-sparsity.png" in result.stdout
    assert len(os.listdir(tmp_path / "out[/x]")) == 3


# --- 8. the smaller faults ----------------------------------------------------------------


@pytest.mark.parametrize(
    ("document", "shape"),
    [
        (sbml_document(reactions=()), (1, 0)),
        (sbml_document(species=(), reactions=()), (0, 0)),
    ],
)
def test_empty_model_is_a_warning(tmp_path, document, shape):
    path = write(tmp_path / "empty.xml", document)
    result = dornvex_report("--jsonl", "-", path)
    assert result.returncode == 0
    (line,) = jsonl_lines(result.stdout)
    assert (line["summary"]["rows"], line["summary"]["columns"]) == shape
    assert line["summary"]["warnings"][0].startswith("the model is empty")
    assert "warning: the model is empty (%d rows, %d columns)" % shape in result.stderr


def test_fifo_is_refused_without_blocking(tmp_path):
    fifo = tmp_path / "model.mps"
    os.mkfifo(fifo)
    with pytest.raises(dm.ModelReadError, match="is not a regular file"):
        dm.read_model(fifo)
    result = dornvex_report("--timeout", "20", fifo, AFIRO)
    assert result.returncode == 1
    assert "is not a regular file" in result.stderr


@pytest.mark.parametrize(
    ("content", "message"),
    [
        ({"data": np.complex64([1, 2, 1, -1])}, "data must hold real numbers, got complex numbers"),
        ({"lower": np.array(["0", "1"])}, "lower must hold real numbers, got strings"),
        ({"shape": np.array([2.0, 3.0])}, "shape must be an integer array, got float64"),
        ({"name": np.array([1, 2])}, "name must hold strings"),
        ({"bounds": np.zeros((2, 2), np.float32)}, "bounds needs 6 values for shape (2, 3), got 4"),
        ({"upper": np.float64([4, 1e39])}, "the array upper at index 1 is 1e+39"),
    ],
)
def test_npz_content_is_checked(tmp_path, content, message):
    path = write_npz(tmp_path / "bad.npz", **content)
    with pytest.raises(dm.ModelReadError) as info:
        dm.read_model(path)
    assert message in str(info.value)


@pytest.mark.parametrize(
    ("data", "message"),
    [
        (b"<html><body>404 Not Found</body></html>", "not an .npz archive (no zip signature)"),
        (b"\x93NUMPY\x01\x00" + b" " * 100, "a single .npy array, not an .npz archive"),
    ],
)
def test_files_that_are_not_npz_archives(tmp_path, data, message):
    path = tmp_path / "page.npz"
    path.write_bytes(data)
    with pytest.raises(dm.ModelReadError) as info:
        dm.read_model(path)
    assert message in str(info.value)
    assert "pickle" not in str(info.value)


def test_entity_expansion_is_refused_with_a_reason(tmp_path):
    path = entity_expansion(tmp_path / "lol.xml")
    with pytest.raises(dm.ModelReadError, match="declares the XML entity 'e0'"):
        dm.read_model(path)
    compressed = gz(tmp_path / "lol.xml.gz", path.read_bytes())
    with pytest.raises(dm.ModelReadError, match="declares the XML entity"):
        dm.read_model(compressed)


def test_reading_does_not_swallow_other_threads_output(tmp_path):
    """Reading MPS and LP files leaves file descriptor 1 alone: what another
    thread writes meanwhile arrives, all of it."""
    from child_process import run

    code = (
        """
        import os, threading
        import dornvex_models as dm
        stop = threading.Event()
        count = [0]
        def writer():
            while not stop.is_set():
                os.write(1, b"m")
                count[0] += 1
        t = threading.Thread(target=writer)
        t.start()
        for _ in range(40):
            dm.read_model(%r)
        stop.set()
        t.join()
        os.write(1, b"\\n%%d\\n" %% count[0])
    """
        % AFIRO
    )
    result = run(code)
    assert result.returncode == 0, result.stderr
    marks, count = result.stdout.rsplit("\n", 2)[:2]
    assert int(count) > 0
    assert len(marks) == int(count)


def test_concurrent_redirects_restore_stdout(capfd):
    """Two threads in the redirect at once: descriptor 1 comes back."""
    from dornvex_models.cstdout import c_stdout_redirected

    inside = threading.Barrier(2)

    def hold():
        with c_stdout_redirected():
            inside.wait(5)
            os.write(1, b"hidden")
            inside.wait(5)

    threads = [threading.Thread(target=hold) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    os.write(1, b"visible")
    sys.stdout.flush()
    assert capfd.readouterr().out == "visible"
