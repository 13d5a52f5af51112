"""Small hostile model files for the tests of the readers and the command,
and the helpers that run ``dornvex report`` in a child process."""

import gzip
import json
import subprocess
import sys
import zlib
from pathlib import Path

import numpy as np
import scipy.sparse as sp
from models_fixtures import EXAMPLES, write

from child_process import child_env

AFIRO = str(EXAMPLES / "afiro.mps")
TEXTBOOK = str(EXAMPLES / "textbook.xml.gz")


def command_env(extra=None):
    """The child environment, without COLUMNS (the tables' width is then
    the default's)."""
    return child_env(extra, without=("COLUMNS",))


def report_command(*args):
    """``python -m dornvex_models report ARGS`` as an argument list."""
    return [sys.executable, "-m", "dornvex_models", "report", *map(str, args)]


def dornvex_report(*args, cwd=None, env=None, timeout=300, text=True):
    """``python -m dornvex_models report ARGS`` in a fresh process."""
    return subprocess.run(
        report_command(*args),
        cwd=cwd,
        env=command_env(env),
        capture_output=True,
        text=text,
        timeout=timeout,
    )


def started_report(*args, env=None, stdout=subprocess.PIPE, text=True):
    """``python -m dornvex_models report ARGS`` started in a fresh process,
    its standard error piped: the Popen, for a test that acts while it runs."""
    return subprocess.Popen(
        report_command(*args),
        stdout=stdout,
        stderr=subprocess.PIPE,
        text=text,
        env=command_env(env),
    )


def jsonl_lines(text):
    return [json.loads(line) for line in text.splitlines() if line.strip()]


# --- SBML ------------------------------------------------------------------------------


def sbml_document(
    model_id="m", species=("A",), reactions=(("R", "A", "1"),), math="", annotation=""
):
    """An SBML L3V1 document; ``reactions`` are (id, product species,
    stoichiometry text); ``math`` goes into every kinetic law."""
    species_xml = "".join(
        '<species id="%s" compartment="c" hasOnlySubstanceUnits="false" '
        'boundaryCondition="false" constant="false"/>' % s
        for s in species
    )
    law = (
        '<kineticLaw><math xmlns="http://www.w3.org/1998/Math/MathML">%s</math></kineticLaw>' % math
        if math
        else ""
    )
    reactions_xml = "".join(
        '<reaction id="%s" reversible="true" fast="false"><listOfProducts>'
        '<speciesReference species="%s" stoichiometry="%s" constant="true"/>'
        "</listOfProducts>%s</reaction>" % (rid, s, value, law)
        for rid, s, value in reactions
    )
    parts = [
        '<?xml version="1.0" encoding="UTF-8"?>',
        '<sbml xmlns="http://www.sbml.org/sbml/level3/version1/core" level="3" version="1">',
        '<model id="%s">%s' % (model_id, annotation),
        '<listOfCompartments><compartment id="c" constant="true"/></listOfCompartments>',
    ]
    if species:
        parts.append("<listOfSpecies>%s</listOfSpecies>" % species_xml)
    if reactions:
        parts.append("<listOfReactions>%s</listOfReactions>" % reactions_xml)
    parts.append("</model></sbml>")
    return "\n".join(parts) + "\n"


def deep_mathml(path, depth=10**4):
    """MathML nested ``depth`` deep: libSBML's recursive parser overflows
    its stack on it (a file of about 1 KB gzip-compressed)."""
    math = "<apply><minus/>" * depth + "<cn>1</cn>" + "</apply>" * depth
    return write(path, sbml_document(math=math))


def deep_annotation(path, depth=2 * 10**4):
    annotation = "<annotation>" + "<a>" * depth + "</a>" * depth + "</annotation>"
    return write(path, sbml_document(annotation=annotation))


def entity_expansion(path, levels=9):
    """Nested XML entities (each ten of the one before)."""
    decl = ['<!ENTITY e0 "lol">']
    decl += ['<!ENTITY e%d "%s">' % (k, ("&e%d;" % (k - 1)) * 10) for k in range(1, levels)]
    doc = sbml_document(model_id="m").replace(
        '<?xml version="1.0" encoding="UTF-8"?>',
        '<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE sbml [%s]>' % "".join(decl),
    )
    doc = doc.replace('<model id="m">', '<model id="m" name="&e%d;">' % (levels - 1))
    return write(path, doc)


# --- decompression bombs ----------------------------------------------------------------


def gzip_bomb(path, size, head=b""):
    """A .gz file that decompresses to ``head`` followed by zeros up to
    ``size`` bytes (written in pieces: never held in memory)."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, 31)
    block = b"\0" * (1 << 20)
    with open(path, "wb") as f:
        f.write(compressor.compress(head))
        left = size - len(head)
        while left > 0:
            piece = block[: min(left, len(block))]
            f.write(compressor.compress(piece))
            left -= len(piece)
        f.write(compressor.flush())
    return Path(path)


# --- .npz --------------------------------------------------------------------------------


def npz_arrays(system):
    return {
        "data": system.matrix.data,
        "indices": system.matrix.indices,
        "indptr": system.matrix.indptr,
        "shape": np.array(system.matrix.shape, dtype=np.int64),
        "lower": system.lower,
        "upper": system.upper,
        "bounds": system.bounds,
        "row_names": np.array(system.row_names, dtype=str),
        "column_names": np.array(system.column_names, dtype=str),
        "name": np.array(system.name),
    }


def small_system(name="small", **changes):
    """A 2 x 3 system, with ``changes`` to its fields."""
    import dornvex_models as dm

    fields = {
        "matrix": sp.csr_matrix(np.float32([[1, 2, 0], [0, 1, -1]])),
        "lower": np.float32([0, -np.inf]),
        "upper": np.float32([4, 2]),
        "bounds": np.float32([[0, 10], [0, 10], [-1, 1]]),
        "row_names": ["r1", "r2"],
        "column_names": ["x", "y", "z"],
        "name": name,
    }
    fields.update(changes)
    return dm.ConstraintSystem(**fields)


def write_npz(path, name="small", **arrays):
    """An .npz of ``small_system(name)`` with some arrays replaced (None
    leaves one out)."""
    content = npz_arrays(small_system(name))
    content.update(arrays)
    np.savez_compressed(path, **{k: v for k, v in content.items() if v is not None})
    return Path(path)


def slow_npz(path, length=3000, rows=2):
    """Bound tightening runs all its 100 passes on dense rows of ``length``
    entries (x0 >= x1 + 1 and x1 >= x0 + 1: the lower bounds climb by one
    each pass and never settle): seconds from a file of 20 KB."""
    import dornvex_models as dm

    matrix = np.full((rows, length), 1e-3, np.float32)
    matrix[0, :2] = [-1, 1]
    matrix[1, :2] = [1, -1]
    system = dm.ConstraintSystem(
        matrix=sp.csr_matrix(matrix),
        lower=np.full(rows, -np.inf),
        upper=np.full(rows, -1.0),
        bounds=np.tile(np.float32([0, np.inf]), (length, 1)),
        name="slow",
    )
    system.save_npz(path)
    return Path(path)


def huge_npz(path, columns=2**24):
    """An empty 1 x ``columns`` system: 128 MiB of bounds from 130 KB."""
    np.savez_compressed(
        path,
        data=np.zeros(0, np.float32),
        indices=np.zeros(0, np.int32),
        indptr=np.zeros(2, np.int32),
        shape=np.array([1, columns]),
        lower=np.zeros(1, np.float32),
        upper=np.zeros(1, np.float32),
        bounds=np.zeros((columns, 2), np.float32),
    )
    return Path(path)


def gz(path, data):
    Path(path).write_bytes(gzip.compress(data))
    return Path(path)
