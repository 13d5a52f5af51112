"""The package keeps its shape: no import cycle, no borrowed private name, registries asked."""

import os
import signal
import sys
from pathlib import Path

import pytest

import dornvex_models as dm
from dornvex_models import formats
from dornvex_models.analysis import PARTS, STAGES, analyse
from dornvex_models.cli import build_parser
from dornvex_models.cli.parser import STAGE_NAMES
from dornvex_models.execution import local, options as run
from dornvex_models.formats import registry

TOOLS = Path(__file__).resolve().parents[2] / "tools"
if (TOOLS / "package_shape.py").exists():  # a source tree: the tool is next to the tests
    sys.path.insert(0, str(TOOLS))
    import package_shape
else:  # the tests copied beside an installed wheel
    package_shape = None

needs_the_tool = pytest.mark.skipif(
    package_shape is None or not package_shape.PACKAGE.is_dir(),
    reason="needs the source tree (tools/package_shape.py and python/dornvex_models)",
)

PUBLIC = [
    "FORMATS",
    "STAGES",
    "Analysis",
    "ConstraintSystem",
    "ExportedBounds",
    "MissingExtraError",
    "MissingReaderError",
    "ModelReadError",
    "__version__",
    "analyse",
    "bound_column",
    "export_bounds",
    "flat_tables",
    "from_cobra",
    "from_highs",
    "model_format",
    "read_cobra",
    "read_lp",
    "read_model",
    "read_mps",
    "read_npz",
    "read_sbml",
]


def test_the_public_names_are_pinned():
    assert sorted(dm.__all__) == sorted(PUBLIC)
    assert all(hasattr(dm, name) for name in PUBLIC)


@needs_the_tool
@pytest.mark.parametrize("check", ["cycles", "private_imports", "kind_names"])
def test_the_package_keeps_its_shape(check):
    found = package_shape.modules()
    if check == "cycles":
        assert package_shape.cycles(package_shape.graph(found)) == []
    else:
        assert getattr(package_shape, check)(found) == []


@needs_the_tool
def test_the_shape_checks_find_what_they_look_for(tmp_path):
    package = tmp_path / "dornvex_models"
    (package / "sub").mkdir(parents=True)
    (package / "__init__.py").write_text('"""Top."""\n')
    (package / "sub" / "__init__.py").write_text('"""Sub."""\n')
    (package / "a.py").write_text('"""A."""\nfrom dornvex_models.sub.b import _hidden\n')
    (package / "sub" / "b.py").write_text(
        '"""B."""\nimport dornvex_models.a\nMETABOLIC = ("sbml", "cobra")\nJSON = {"lp": 1.0}\n'
    )
    found = package_shape.modules(package)
    assert package_shape.cycles(package_shape.graph(found)) == [
        ["dornvex_models.a", "dornvex_models.sub.b"]
    ]
    assert [line.split(" imports ")[1] for line in package_shape.private_imports(found)] == [
        "_hidden"
    ]
    assert [line.split(" names the format ")[1] for line in package_shape.kind_names(found)] == [
        "'sbml'",
        "'cobra'",
    ]


@pytest.mark.parametrize("f", registry.FORMATS_TABLE, ids=lambda f: f.kind)
def test_every_consumer_knows_every_format(f):
    """What the reader, the writer, the vocabulary, the worker's messages and
    the command's help say of each format comes from its registry line."""
    assert f.vocabulary == formats.vocabulary(f.kind)
    if f.reader is None:  # held in memory only (cobrapy models, HiGHS instances)
        assert not f.endings
        return
    help_text = build_parser()._subparsers._group_actions[0].choices["report"].description
    for ending in f.endings:
        name = "model" + ending
        assert formats.model_format(name) == f.kind
        assert formats.is_model_file(name)
        assert formats.library(name) == f.library
        assert ending in help_text
        assert formats.stem(name) == "model"
        if f.compressible:
            assert formats.model_format(name + ".gz") == f.kind
        else:
            with pytest.raises(dm.ModelReadError, match="compressed"):
                formats.model_format(name + ".gz")
    assert callable(formats.reader(f))
    if f.writer is not None:
        family = sys.modules["dornvex_models.formats." + f.family]
        assert callable(getattr(family, f.writer))
        assert f.writes


def test_the_parts_registry_drives_the_api_and_the_command():
    assert tuple(p.stage for p in PARTS) == STAGES
    assert {p.key: p.stage for p in PARTS} == STAGE_NAMES
    system = dm.ConstraintSystem(
        matrix=[[1.0, 1.0]], lower=[1.0], upper=[1.0], bounds=[[0.0, 1.0], [0.0, 1.0]]
    )
    result = analyse(system)
    for p in PARTS:
        assert getattr(result, p.attribute) is not None
        assert result.summary[p.summary_key] is not None
        assert p.summary_key in result.seconds


class _Silent:
    def stage(self, index, name):
        pass

    def warning(self, text):
        pass


def _die(path, limits=None):
    os.kill(os.getpid(), signal.SIGKILL)


@pytest.mark.parametrize("name", ["model.json", "model.mat", "model.xml", "model.mps"])
def test_a_worker_that_dies_while_reading_is_that_models_failure(tmp_path, monkeypatch, name):
    f = formats.format_of(name)
    monkeypatch.setattr(sys.modules["dornvex_models.formats." + f.family], f.reader, _die)
    path = tmp_path / name
    path.write_text("{}")
    results = {}
    local.run_models(
        [str(path)], ["model"], run.RunOptions(timeout=60), 1, _Silent(), results.setdefault
    )
    assert results[0]["ok"] is False
    assert results[0]["error"].startswith(
        "%s: %s crashed while reading (signal %d" % (path, f.library, signal.SIGKILL)
    )
