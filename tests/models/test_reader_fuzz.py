"""Mutated model files through the command: a seeded, bounded fuzz of the
MPS, LP, SBML, .npz, COBRA JSON and MATLAB readers.  Every file must come back as a report or
as that file's own error: no traceback, no dead run, nothing left behind."""

import gzip
import io
import json
import os
import random
import re

import numpy as np
import pytest

pytest.importorskip("highspy")
pytest.importorskip("libsbml")
pytest.importorskip("rich")

from hostile_models import (
    AFIRO,
    dornvex_report,
    jsonl_lines,
    npz_arrays,
    sbml_document,
    small_system,
)
from models_fixtures import LP_TEXT, mps_text, sbml_text

pytestmark = pytest.mark.command

CASES_PER_FORMAT = 75
SEED = 20261217

TOKENS = [
    b"nan", b"NaN", b"inf", b"-inf", b"1e39", b"-1e39", b"1e400", b"1e-320", b"-0",
    b"[bold]", b"[/x]", b"$x$", b"\x1b[2J", b"\x1b]0;t\x07", b"\x00", b"\xff\xfe",
    b"\n", b" ", b"<", b">", b"&amp;", b"&e;", b"<a>", b"</a>", b"\"", b"'", b":",
    b"99999999999999999999", b"RANGES", b"BOUNDS", b"FR", b"MI", b"Subject To", b"End",
]  # fmt: skip


def mutate(data, rng):
    """One to four random edits: flips, insertions of tokens, deletions,
    duplications, truncation."""
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        if not data:
            data += rng.choice(TOKENS)
            continue
        at = rng.randrange(len(data))
        kind = rng.randrange(6)
        if kind == 0:
            data[at] = rng.randrange(256)
        elif kind == 1:
            data[at:at] = rng.choice(TOKENS)
        elif kind == 2:
            del data[at : at + rng.randint(1, 40)]
        elif kind == 3:
            piece = data[at : at + rng.randint(1, 200)]
            data[at:at] = piece * rng.randint(1, 3)
        elif kind == 4:
            del data[at:]
        else:  # a number replaced by an extreme one
            end = at
            while end < len(data) and chr(data[end]) in "0123456789.-+eE":
                end += 1
            data[at:end] = rng.choice(TOKENS[:9])
    return bytes(data)


_VALUE = re.compile(rb'(?<==")[^"<>]*(?=")|(?<![A-Za-z0-9])-?[0-9][0-9.eE+-]*')
VALUES = [*TOKENS[:9], b"[bold]x[/x]", b"$x$", b"NaN", b"-INF", b"R_in", b"A"]


def mutate_values(data, rng):
    """One to three numbers or quoted values replaced: the file stays well
    formed more often, so that the readers' later checks are reached."""
    matches = list(_VALUE.finditer(data))
    for m in sorted(
        rng.sample(matches, min(len(matches), rng.randint(1, 3))), key=lambda m: -m.start()
    ):
        data = data[: m.start()] + rng.choice(VALUES) + data[m.end() :]
    return data


def text_cases(rng, originals, ending):
    for k in range(CASES_PER_FORMAT):
        original = rng.choice(originals)
        data = mutate(original, rng) if k % 2 else mutate_values(original, rng)
        if k % 4 == 0:
            data = gzip.compress(data)
            if k % 8 == 0:
                data = mutate(data, rng)  # the compressed bytes too
            yield "case%03d%s.gz" % (k, ending), data
        else:
            yield "case%03d%s" % (k, ending), data


def npz_bytes(arrays):
    out = io.BytesIO()
    np.savez_compressed(out, **arrays)
    return out.getvalue()


def npz_cases(rng):
    base = npz_arrays(small_system())
    for k in range(CASES_PER_FORMAT):
        arrays = dict(base)
        if k % 3 == 0:  # mutated archive bytes
            yield "case%03d.npz" % k, mutate(npz_bytes(arrays), rng)
            continue
        for _ in range(rng.randint(1, 3)):
            key = rng.choice(sorted(arrays))
            value = np.asarray(arrays[key])
            choice = rng.randrange(7)
            if choice == 0:
                arrays.pop(key)
            elif choice == 1 and value.size:
                flat = value.astype(np.float64).reshape(-1) if value.dtype.kind in "biuf" else None
                if flat is not None:
                    flat = flat.copy()
                    flat[rng.randrange(flat.size)] = rng.choice(
                        [np.nan, np.inf, -np.inf, 1e39, -1, 2**40, 1e-45]
                    )
                    with np.errstate(all="ignore"):
                        arrays[key] = flat.astype(value.dtype if rng.random() < 0.5 else np.float64)
            elif choice == 2:
                target = rng.choice([np.complex64, np.float16, np.int8, "U3"])
                try:
                    with np.errstate(all="ignore"):
                        arrays[key] = value.astype(target)
                except (ValueError, TypeError):
                    arrays[key] = np.zeros(value.shape, dtype=target)
            elif choice == 3:
                arrays[key] = value.reshape(-1)[: rng.randint(0, max(value.size, 1))]
            elif choice == 4:
                arrays[key] = np.concatenate([value.reshape(-1)] * 2) if value.ndim else value
            elif choice == 5:
                arrays[key] = np.array(["[x]\x1b", "$y$"])
            else:
                arrays[key] = np.zeros((2, 2, 2))
        try:
            yield "case%03d.npz" % k, npz_bytes(arrays)
        except (ValueError, TypeError):
            continue


def sbml_originals():
    return [sbml_text(kind).encode() for kind in ("fbc2", "fbc1", "l2")] + [
        sbml_document(math="<apply><times/><ci>x</ci><cn>2</cn></apply>").encode()
    ]


def cobra_json_original():
    doc = {
        "id": "fuzz",
        "metabolites": [{"id": m} for m in ("A", "B", "C")],
        "reactions": [
            {"id": "IN", "metabolites": {"A": 1}, "lower_bound": 0, "upper_bound": 10},
            {"id": "AB", "metabolites": {"A": -1, "B": 2.5}, "lower_bound": -1000,
             "upper_bound": 1000},
            {"id": "OUT", "metabolites": {"B": -1, "C": 1}, "lower_bound": 0,
             "upper_bound": 1000},
        ],
    }  # fmt: skip
    return json.dumps(doc, indent=1).encode()


def mat_model():
    import scipy.sparse as sp

    names = np.empty((3, 1), dtype=object)
    names[:, 0] = ["IN", "AB", "OUT"]
    return {
        "S": sp.csc_matrix(np.array([[1.0, -1, 0], [0, 2.5, -1], [0, 0, 1]])),
        "lb": np.array([0.0, -1000, 0]),
        "ub": np.array([10.0, 1000, 1000]),
        "b": np.zeros(3),
        "csense": "EEL",
        "rxns": names,
    }


def mat_bytes(variables, compressed):
    import scipy.io

    out = io.BytesIO()
    scipy.io.savemat(out, variables, do_compression=compressed)
    return out.getvalue()


def mat_cases(rng):
    """Mutated bytes of the file (a third), else the model's fields changed
    as npz_cases changes the arrays: the readers' own checks are reached."""
    for k in range(CASES_PER_FORMAT):
        model = mat_model()
        if k % 3 == 0:
            yield "case%03d.mat" % k, mutate(mat_bytes({"model": model}, k % 2 == 0), rng)
            continue
        for _ in range(rng.randint(1, 3)):
            key = rng.choice(sorted(model))
            value = model[key]
            choice = rng.randrange(6)
            if choice == 0:
                model.pop(key)
            elif choice == 1 and key in ("S", "lb", "ub", "b") and np.size(value):
                dense = value.toarray() if hasattr(value, "toarray") else np.array(value)
                flat = dense.reshape(-1).astype(np.float64)
                flat[rng.randrange(flat.size)] = rng.choice([np.nan, np.inf, -np.inf, 1e39])
                model[key] = flat.reshape(dense.shape)
            elif choice == 2:
                model[key] = rng.choice(["EGX", "[bold]", np.zeros((2, 2)), np.ones(7)])
            elif choice == 3:
                model[key] = np.array(["$x$", "\x1b[2J"], dtype=object)
            elif choice == 4:
                model[key] = {"inner": np.ones(2)}
            else:
                model["S"] = np.ones((rng.randint(0, 4), rng.randint(0, 4)))
        variables = {"model": model} if k % 5 else model  # the fields at the top level too
        try:
            yield "case%03d.mat" % k, mat_bytes(variables, k % 2 == 0)
        except (ValueError, TypeError):
            continue


FORMATS = {
    "json": lambda rng: text_cases(rng, [cobra_json_original()], ".json"),
    "mat": mat_cases,
    "mps": lambda rng: text_cases(
        rng, [mps_text("fixed").encode(), mps_text("free").encode()], ".mps"
    ),
    "lp": lambda rng: text_cases(rng, [LP_TEXT.encode()], ".lp"),
    "sbml": lambda rng: text_cases(rng, sbml_originals(), ".xml"),
    "npz": npz_cases,
}


@pytest.mark.parametrize("kind", sorted(FORMATS))
def test_mutated_files_never_break_the_command(tmp_path, kind):
    rng = random.Random("%s-%d" % (kind, SEED))
    folder = tmp_path / kind
    folder.mkdir()
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    paths = []
    for name, data in FORMATS[kind](rng):
        path = folder / name
        path.write_bytes(data)
        paths.append(str(path))
    paths.append(AFIRO)
    out = tmp_path / "out.jsonl"
    result = dornvex_report(
        "--jobs", "2", "--timeout", "20", "--max-memory", "1G", "--jsonl", out,
        "--plots", tmp_path / "figures", *paths, env={"TMPDIR": str(tmp)}, timeout=600,
    )  # fmt: skip
    assert result.returncode in (0, 1), result.stderr
    assert "Traceback" not in result.stderr, result.stderr
    lines = jsonl_lines(out.read_text())
    assert [line["file"] for line in lines] == paths
    for line in lines:
        if not line["ok"]:
            assert line["error"].startswith((line["file"] + ": ", line["file"] + ", line "))
            assert "analysis failed" not in line["error"], line["error"]
            assert "crashed" not in line["error"], line["error"]
            assert "exit code" not in line["error"], line["error"]
    assert lines[-1]["ok"]  # the valid model after all the others
    assert os.listdir(tmp) == []
