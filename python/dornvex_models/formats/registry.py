"""The one table of model formats: what each is called, its file endings, who reads and writes it.

Every other part of the package asks this table about formats: the readers
and writers it names (by module and function, resolved when used, so that
this module imports none of them), the library and extra a format needs,
what its rows and columns are called, and the endings the command looks
for in folders.  Adding a format is one ``Format`` line here, its module,
docs and tests.
"""

from __future__ import annotations

import importlib
import os
from dataclasses import dataclass
from typing import TYPE_CHECKING

from dornvex_models.errors import ModelReadError
from dornvex_models.system import StrPath

if TYPE_CHECKING:
    from .checks import Reader

#: the ending of a gzip-compressed file, looked through to the format's own
COMPRESSED = ".gz"


@dataclass(frozen=True)
class Vocabulary:
    """What rows and columns are called in a model (singular)."""

    row: str
    column: str

    @property
    def metabolic(self) -> bool:
        return self.row == "metabolite"


CONSTRAINTS = Vocabulary("constraint", "variable")
METABOLIC = Vocabulary("metabolite", "reaction")


@dataclass(frozen=True)
class Format:
    """One kind of model.

    ``kind``: the name a ``ConstraintSystem`` carries in ``format``;
    ``title``: the name in messages; ``endings``: file endings (looked up
    after a trailing ``.gz``, when ``compressible``); ``family``: the module
    of ``dornvex_models.formats`` that reads and writes it, ``reader`` and
    ``writer`` the functions there (None: not read from files / not written
    by ``tighten``); ``writes``: the kinds ``tighten`` may write a model of
    this kind as; ``library``: who parses it (named when it crashes),
    ``module``/``package``/``extra``: the Python module it needs, its
    package and the extra that installs it."""

    kind: str
    title: str
    endings: tuple[str, ...]
    family: str
    reader: str | None
    writer: str | None
    writes: tuple[str, ...]
    library: str
    module: str | None
    package: str | None
    extra: str
    vocabulary: Vocabulary
    compressible: bool = True

    @property
    def article(self) -> str:
        """``"an MPS model"``, ``"a SBML model"``: the title with its article."""
        return "%s %s model" % ("an" if self.title[0] in "AEFHILMNORSX" else "a", self.title)


FORMATS_TABLE = (
    Format(
        "mps", "MPS", (".mps",), "highs", "read_mps", "highs_writer", ("mps", "lp"),
        "HiGHS", "highspy", "highspy", "models", CONSTRAINTS,
    ),
    Format(
        "lp", "LP", (".lp",), "highs", "read_lp", "highs_writer", ("mps", "lp"),
        "HiGHS", "highspy", "highspy", "models", CONSTRAINTS,
    ),
    Format(
        "sbml", "SBML", (".xml", ".sbml"), "sbml", "read_sbml", "sbml_writer", ("sbml",),
        "libSBML", "libsbml", "python-libsbml", "models", METABOLIC,
    ),
    Format(
        "npz", ".npz", (".npz",), "npz", "read_npz", "npz_writer", ("npz",),
        "NumPy", None, None, "models", CONSTRAINTS, compressible=False,
    ),
    Format(
        "cobra-json", "COBRA JSON", (".json",), "cobra", "read_cobra_json", None, (),
        "Python's json", None, None, "models", METABOLIC,
    ),
    Format(
        "cobra-mat", "COBRA MATLAB", (".mat",), "matlab", "read_cobra_mat", None, (),
        "SciPy", "scipy.io", "scipy", "models", METABOLIC,
    ),
    Format(
        "cobra", "cobrapy", (), "cobra", None, None, (),
        "cobrapy", "cobra", "cobra", "cobra", METABOLIC,
    ),
    Format(
        "highs", "HiGHS", (), "highs", None, None, (),
        "HiGHS", "highspy", "highspy", "models", CONSTRAINTS,
    ),
)  # fmt: skip

BY_KIND = {f.kind: f for f in FORMATS_TABLE}

#: file name endings and the kind of model they hold (``.gz`` is looked through)
FORMATS = {ending: f.kind for f in FORMATS_TABLE for ending in f.endings}


def vocabulary(kind: str) -> Vocabulary:
    """What rows and columns are called in a model of ``kind`` (a system built
    in code, kind "", is a constraint system)."""
    f = BY_KIND.get(kind)
    return f.vocabulary if f is not None else CONSTRAINTS


def is_metabolic(kind: str) -> bool:
    return vocabulary(kind).metabolic


def endings_text() -> str:
    """The endings the readers take, for messages and the command's help:
    ``".mps, .lp, .xml, .sbml (each optionally .gz), .npz, or .json / .mat (COBRA)"``."""
    cobra = [e for f in FORMATS_TABLE if f.kind.startswith("cobra") for e in f.endings]
    plain = [e for f in FORMATS_TABLE if f.compressible for e in f.endings if e not in cobra]
    bare = [e for f in FORMATS_TABLE if not f.compressible for e in f.endings]
    return "%s (each optionally %s), %s, or %s (COBRA)" % (
        ", ".join(plain),
        COMPRESSED,
        ", ".join(bare),
        " / ".join(cobra),
    )


def _plain_name(path: StrPath) -> str:
    name = os.path.basename(str(path)).lower()
    return name[: -len(COMPRESSED)] if name.endswith(COMPRESSED) else name


def format_of(path: StrPath) -> Format:
    """The format of a model file, from its name (a trailing ``.gz`` marks a
    gzip-compressed file and is looked through)."""
    name = _plain_name(path)
    compressed = os.path.basename(str(path)).lower().endswith(COMPRESSED)
    for f in FORMATS_TABLE:
        if any(name.endswith(e) for e in f.endings):
            if compressed and not f.compressible:
                raise ModelReadError(
                    path,
                    "a compressed %s file is not supported (%s archives are compressed already)"
                    % (f.endings[0], f.endings[0]),
                )
            return f
    raise ModelReadError(path, "unknown model format: expected a name ending in " + endings_text())


def model_format(path: StrPath) -> str:
    """The kind of a model file ("mps", "lp", "sbml", "npz", "cobra-json" or
    "cobra-mat"), from its name (see ``format_of``)."""
    return format_of(path).kind


def is_model_file(path: StrPath) -> bool:
    """Whether a reader takes a file of this name (by its ending)."""
    name = _plain_name(path)
    return any(name.endswith(e) for f in FORMATS_TABLE if f.reader for e in f.endings)


def stem(path: StrPath) -> str:
    """The file name without its model endings (``iJO1366.xml.gz``: ``iJO1366``)."""
    name = os.path.basename(str(path))
    for ending in (COMPRESSED, *FORMATS):
        if name.lower().endswith(ending):
            name = name[: -len(ending)]
    return name


def reader(f: Format) -> Reader:
    """The function that reads files of format ``f`` (its family's module is
    imported now)."""
    if f.reader is None:
        raise ValueError("%s is not read from files" % f.article)
    family = importlib.import_module("%s.%s" % (__package__, f.family))
    function: Reader = getattr(family, f.reader)
    return function


def library(path: StrPath) -> str:
    """Who reads the file (named when a worker dies while reading it)."""
    try:
        return format_of(path).library
    except ModelReadError:
        return "the reader"
