"""Small model files for the reader and command tests, with the systems they
describe."""

import gzip
import os
import subprocess
import sys
from pathlib import Path

import numpy as np

INF = np.inf
EXAMPLES = Path(__file__).resolve().parents[2] / "examples" / "data"

# --- MPS: RANGES and every kind of bound --------------------------------------------

# ROWS: the objective, four constraints and a second N row (not a constraint).
MPS_ROWS = [
    ("N", "COST"),
    ("E", "LIM1"),
    ("E", "LIM2"),
    ("L", "LIM3"),
    ("G", "LIM4"),
    ("N", "SPARE"),
]
MPS_COLUMNS = [
    ("X1", "COST", 1.0),
    ("X1", "LIM1", 1.0),
    ("X1", "LIM3", 2.0),
    ("X1", "SPARE", 1.0),
    ("X2", "LIM2", 1.0),
    ("X2", "LIM4", -1.0),
    ("X3", "LIM1", 1.0),
    ("X3", "LIM4", 3.0),
    ("X4", "LIM3", 1.0),
    ("X4", "LIM2", 4.0),
    ("X5", "LIM4", 1.0),
    ("X6", "LIM1", 1.0),
    ("X7", "LIM2", -2.0),
    ("X8", "LIM3", 0.5),
    ("X9", "LIM4", 2.0),
]
MPS_RHS = [("LIM1", 5.0), ("LIM2", 6.0), ("LIM3", 7.0), ("LIM4", 8.0), ("COST", -3.0)]
MPS_RANGES = [("LIM1", 2.0), ("LIM2", -3.0), ("LIM3", 4.0), ("LIM4", 5.0)]
MPS_BOUNDS = [
    ("MI", "X1", None),
    ("PL", "X2", None),
    ("FR", "X3", None),
    ("FX", "X4", 2.5),
    ("UP", "X5", -1.0),
    ("LO", "X6", -2.0),
    ("UP", "X6", -1.0),
    ("UP", "X7", 3.0),
    ("LO", "X8", -3.0),
    ("UP", "X8", 1e30),
]

# The system: E rows with a positive range go up from the right-hand side, with
# a negative one down; L rows go down, G rows up.  X9 keeps the default [0, inf];
# 1e30 and beyond is infinite for HiGHS.
MPS_MATRIX = np.array(
    [
        # X1  X2   X3   X4   X5   X6   X7    X8   X9
        [1.0, 0.0, 1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0],  # LIM1
        [0.0, 1.0, 0.0, 4.0, 0.0, 0.0, -2.0, 0.0, 0.0],  # LIM2
        [2.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.5, 0.0],  # LIM3
        [0.0, -1.0, 3.0, 0.0, 1.0, 0.0, 0.0, 0.0, 2.0],  # LIM4
    ],
    dtype=np.float32,
)
MPS_LOWER = np.float32([5, 3, 3, 8])
MPS_UPPER = np.float32([7, 6, 7, 13])
# X5 (a negative UP without LO): the upper bound is -1; HiGHS decides the lower.
MPS_BOUNDS_ARRAY = np.float32(
    [
        [-INF, INF],
        [0, INF],
        [-INF, INF],
        [2.5, 2.5],
        [np.nan, -1],
        [-2, -1],
        [0, 3],
        [-3, INF],
        [0, INF],
    ]
)


def _number(x):
    return "%.12g" % x


def mps_text(layout, row_names=None):
    """The model above as fixed-format MPS (fields in their columns; one row
    name holds a space, which only the fixed layout allows) or as free MPS."""
    rename = row_names or {}

    def name(n):
        return rename.get(n, n)

    def line(*fields):
        if layout == "free":
            return " " + " ".join(f for f in fields if f)
        widths = (2, 8, 8, 12, 8, 12)
        starts = (1, 4, 14, 24, 39, 49)
        text = ""
        for start, width, f in zip(starts, widths, fields):
            text = text.ljust(start) + f.ljust(width)
        return text.rstrip()

    out = ["NAME          TESTLP", "ROWS"]
    out += [line(kind, name(row)) for kind, row in MPS_ROWS]
    out.append("COLUMNS")
    out += [line("", col, name(row), _number(v)) for col, row, v in MPS_COLUMNS]
    out.append("RHS")
    out += [line("", "RHS", name(row), _number(v)) for row, v in MPS_RHS]
    out.append("RANGES")
    out += [line("", "RNG", name(row), _number(v)) for row, v in MPS_RANGES]
    out.append("BOUNDS")
    out += [line(kind, "BND", col, "" if v is None else _number(v)) for kind, col, v in MPS_BOUNDS]
    out.append("ENDATA")
    return "\n".join(out) + "\n"


# --- CPLEX LP ------------------------------------------------------------------------------

LP_TEXT = """\\ bounds of every form
Minimize
 obj: x + 2 y - z
Subject To
 c1: x + y + z >= 2
 c2: x - y = 0
 c3: 3 y + w <= 8
 c4: -2 x + v >= -4
Bounds
 -inf <= x <= 5
 y free
 z >= -3
 w = 2
 -1 <= v <= 1
End
"""
LP_ROWS = {"c1": (2, INF), "c2": (0, 0), "c3": (-INF, 8), "c4": (-4, INF)}
LP_ENTRIES = {
    ("c1", "x"): 1,
    ("c1", "y"): 1,
    ("c1", "z"): 1,
    ("c2", "x"): 1,
    ("c2", "y"): -1,
    ("c3", "y"): 3,
    ("c3", "w"): 1,
    ("c4", "x"): -2,
    ("c4", "v"): 1,
}
LP_BOUNDS = {"x": (-INF, 5), "y": (-INF, INF), "z": (-3, INF), "w": (2, 2), "v": (-1, 1)}


def lp_model(constraints, bounds="", objective="x"):
    return "Minimize\n obj: %s\nSubject To\n%s\nBounds\n%s\nEnd\n" % (
        objective,
        constraints,
        bounds,
    )


# --- SBML: the same network with three ways of writing flux bounds -------------------------

# Species A, B, C inside, X a boundary species (no row).  R_cat has A on both
# sides (net 0: not stored), R_free omits its stoichiometry (1).
SBML_REACTIONS = [
    ("R_in", [("X", 1)], [("A", 1)]),
    ("R_ab", [("A", 2)], [("B", 1.5)]),
    ("R_cat", [("A", 1), ("C", 1)], [("A", 1), ("B", 2)]),
    ("R_free", [("B", None)], [("C", None)]),
]
SBML_MATRIX = np.array(
    [
        # R_in R_ab R_cat R_free
        [1.0, -2.0, 0.0, 0.0],  # A
        [0.0, 1.5, 2.0, -1.0],  # B
        [0.0, 0.0, -1.0, 1.0],  # C
    ],
    dtype=np.float32,
)
SBML_ROWS = ("A", "B", "C")
#: the reactions as they are shown (the ids as cobrapy writes them) and as the file has them
SBML_COLUMNS = ("in", "ab", "cat", "free")
SBML_COLUMN_IDS = ("R_in", "R_ab", "R_cat", "R_free")
# R_free has no bound in any of the files: unbounded.
SBML_BOUNDS = {
    "fbc2": np.float32([[0, 10], [-INF, 1000], [0, 1000], [-INF, INF]]),
    "fbc1": np.float32([[0, 10], [-5, 5], [3, 3], [-INF, INF]]),
    "l2": np.float32([[0, 10], [-1000, 1000], [0, 0], [-INF, INF]]),
}

_SPECIES = [("A", False), ("B", False), ("X", True), ("C", False)]


def _refs(tag, refs, level):
    if not refs:
        return ""
    const = ' constant="true"' if level == 3 else ""
    items = "".join(
        '<speciesReference species="%s"%s%s/>'
        % (s, "" if v is None else ' stoichiometry="%s"' % v, const)
        for s, v in refs
    )
    return "<%s>%s</%s>" % (tag, items, tag)


def sbml_text(kind):
    """ "fbc2": L3V1 with FBC v2 bound parameters, "fbc1": L3V1 with FBC v1
    fluxBound elements, "l2": L2V4 with kinetic-law parameters."""
    level = 2 if kind == "l2" else 3
    if kind == "l2":
        head = (
            '<sbml xmlns="http://www.sbml.org/sbml/level2/version4" level="2" version="4">'
            '<model id="tiny_l2"><listOfCompartments><compartment id="c"/></listOfCompartments>'
        )
        species = "".join(
            '<species id="%s" compartment="c" boundaryCondition="%s"/>' % (s, str(b).lower())
            for s, b in _SPECIES
        )
    else:
        fbc = "version2" if kind == "fbc2" else "version1"
        head = (
            '<sbml xmlns="http://www.sbml.org/sbml/level3/version1/core" '
            'xmlns:fbc="http://www.sbml.org/sbml/level3/version1/fbc/%s" level="3" version="1" '
            'fbc:required="false"><model id="tiny_%s"%s><listOfCompartments>'
            '<compartment id="c" constant="true"/></listOfCompartments>'
            % (fbc, kind, ' fbc:strict="false"' if kind == "fbc2" else "")
        )
        species = "".join(
            '<species id="%s" compartment="c" hasOnlySubstanceUnits="false" '
            'boundaryCondition="%s" constant="false"/>' % (s, str(b).lower())
            for s, b in _SPECIES
        )
    parts = [head, "<listOfSpecies>", species, "</listOfSpecies>"]
    if kind == "fbc2":
        parts.append(
            "<listOfParameters>"
            '<parameter id="zero" value="0" constant="true"/>'
            '<parameter id="ten" value="10" constant="true"/>'
            '<parameter id="minus_inf" value="-INF" constant="true"/>'
            '<parameter id="big" value="1000" constant="true"/></listOfParameters>'
        )
    fbc2_bounds = {"R_in": ("zero", "ten"), "R_ab": ("minus_inf", "big"), "R_cat": ("zero", "big")}
    l2_bounds = {"R_in": (0, 10), "R_ab": (-1000, 1000), "R_cat": (0, 0)}
    parts.append("<listOfReactions>")
    for rid, reactants, products in SBML_REACTIONS:
        attrs = ' reversible="true"' + (' fast="false"' if level == 3 else "")
        if kind == "fbc2" and rid in fbc2_bounds:
            attrs += ' fbc:lowerFluxBound="%s" fbc:upperFluxBound="%s"' % fbc2_bounds[rid]
        body = _refs("listOfReactants", reactants, level) + _refs("listOfProducts", products, level)
        if kind == "l2" and rid in l2_bounds:
            lo, up = l2_bounds[rid]
            body += (
                '<kineticLaw><math xmlns="http://www.w3.org/1998/Math/MathML"><ci> FLUX_VALUE </ci>'
                '</math><listOfParameters><parameter id="LOWER_BOUND" value="%s"/>'
                '<parameter id="UPPER_BOUND" value="%s"/><parameter id="FLUX_VALUE" value="0"/>'
                "</listOfParameters></kineticLaw>" % (lo, up)
            )
        parts.append('<reaction id="%s"%s>%s</reaction>' % (rid, attrs, body))
    parts.append("</listOfReactions>")
    if kind == "fbc1":
        bounds = [
            ("R_in", "greaterEqual", 0),
            ("R_in", "lessEqual", 10),
            ("R_ab", "greaterEqual", -5),
            ("R_ab", "lessEqual", 5),
            ("R_cat", "equal", 3),
        ]
        parts.append(
            "<fbc:listOfFluxBounds>"
            + "".join(
                '<fbc:fluxBound fbc:id="b%d" fbc:reaction="%s" fbc:operation="%s" fbc:value="%s"/>'
                % (i, r, op, v)
                for i, (r, op, v) in enumerate(bounds)
            )
            + "</fbc:listOfFluxBounds>"
        )
    parts.append("</model></sbml>")
    return '<?xml version="1.0" encoding="UTF-8"?>\n' + "\n".join(parts) + "\n"


def write(path, text):
    """Writes text to path, gzip-compressed when the name ends in .gz."""
    path = Path(path)
    data = text.encode()
    path.write_bytes(gzip.compress(data) if path.name.endswith(".gz") else data)
    return path


def run(*args, cwd=None):
    """``python -m dornvex_models ...`` in a fresh process; the extension is
    found as in this process (DORNVEX_BUILD_DIR for a development tree)."""
    env = dict(os.environ)
    build = os.environ.get("DORNVEX_BUILD_DIR")
    if build:
        env["PYTHONPATH"] = os.pathsep.join(
            filter(None, [os.path.abspath(build), env.get("PYTHONPATH")])
        )
    env.pop("COLUMNS", None)
    return subprocess.run(
        [sys.executable, "-m", "dornvex_models", *map(str, args)],
        cwd=cwd,
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )


def untimed(value):
    """``value`` without its times (``seconds``, at any depth): what two runs
    of the same model share."""
    if isinstance(value, dict):
        return {k: untimed(v) for k, v in value.items() if k != "seconds"}
    if isinstance(value, list):
        return [untimed(v) for v in value]
    return value


def report_collection(count):
    """``count`` entries of a report (what ``write_report`` takes) from five
    small analysed metabolic models."""
    import scipy.sparse as sp

    import dornvex_models as dm

    rng = np.random.default_rng(3)
    models = []
    for k in range(5):
        m, n = 20 + 5 * k, 30 + 5 * k
        matrix = sp.random(m, n, density=0.12, random_state=rng, format="csr")
        matrix.data[:] = rng.integers(1, 4, matrix.nnz)
        system = dm.ConstraintSystem(
            matrix=sp.csr_matrix(matrix, dtype=np.float32),
            lower=np.zeros(m),
            upper=np.zeros(m),
            bounds=np.tile(np.float32([-10, 10]), (n, 1)),
            row_names=tuple("M_%d" % i for i in range(m)),
            column_names=tuple("R_%d" % j for j in range(n)),
            format="sbml",
        )
        a = dm.analyse(system, lp=False)
        models.append((a.summary, {"sparsity": "<svg xmlns='http://www.w3.org/2000/svg'/>"}))
    out = []
    for i in range(count):
        summary, svg = models[i % 5]
        summary = dict(summary, name="model %d" % i)
        out.append({"file": "/data/m%04d.xml" % i, "ok": True, "summary": summary, "svg": svg})
    return out
