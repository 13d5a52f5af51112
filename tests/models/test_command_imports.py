"""What a run of the command loads: a plain report leaves the libraries of
the options it was not given (figures, the page, a cluster, cobrapy, the
LP solver of an SBML model) unloaded; the option that needs one loads it."""

import importlib.util
import subprocess
import sys

import pytest
from hostile_models import TEXTBOOK, command_env

pytestmark = pytest.mark.command

#: libraries that only an option needs
OPTIONAL = ("matplotlib", "jinja2", "distributed", "dask", "cobra", "highspy")
#: libraries no run of the command needs
NEVER = ("hypothesis", "pandas", "pytest")

_PROBE = """
import sys
from dornvex_models.cli import main
code = main(sys.argv[1:])
sys.stderr.write("\\nLOADED %s\\n" % " ".join(sorted({m.split(".")[0] for m in sys.modules})))
sys.exit(code)
"""


def _loaded(*args):
    """The top-level modules loaded in the command's own process by the
    end of ``dornvex report ARGS`` (run in a fresh interpreter)."""
    result = subprocess.run(
        [sys.executable, "-c", _PROBE, "report", *map(str, args)],
        capture_output=True,
        text=True,
        env=command_env(),
        timeout=300,
    )
    assert result.returncode == 0, result.stderr
    line = result.stderr.rsplit("\nLOADED ", 1)[1]
    return set(line.split())


@pytest.mark.parametrize(
    "options",
    [(), ("--no-lp",), ("--json",), ("--skip", "tightening", "--jobs", "1")],
)
def test_a_plain_report_leaves_the_optional_libraries_unloaded(options):
    pytest.importorskip("libsbml")
    loaded = _loaded(*options, TEXTBOOK)
    assert "libsbml" in loaded  # the probe sees what was loaded
    assert not loaded & set(OPTIONAL + NEVER), sorted(loaded & set(OPTIONAL + NEVER))


def test_the_page_loads_what_it_draws_with(tmp_path):
    pytest.importorskip("libsbml")
    for module in ("matplotlib", "jinja2"):
        if importlib.util.find_spec(module) is None:
            pytest.skip("%s is not installed" % module)
    loaded = _loaded("--no-lp", "--html", tmp_path / "page.html", TEXTBOOK)
    assert {"matplotlib", "jinja2"} <= loaded
    assert not loaded & ({"distributed", "dask", "cobra"} | set(NEVER))
