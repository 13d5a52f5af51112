"""Makes the images of the report shown in the README and the docs:

- ``docs/report-page.png``: the HTML report of the two example models as
  headless Chromium shows it (the tests' browser harness), made from the
  repository's folder with paths relative to it;
- ``docs/textbook-bounds.png``: the bounds figure of the example metabolic
  model, at the size ``--plots`` writes it;
- ``docs/iJO1366-bounds.png`` and ``docs/iJO1366-sparsity.png``: two figures
  of the public iJO1366 model, when ``../shared/data`` (or the folder given
  as the first argument) holds it.

Run from the repository: ``python docs/screenshots.py [DATA_DIR]``.
"""

import os
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "models"))

from browser import screenshot  # noqa: E402


def main():
    data = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT.parent / "shared" / "data"
    examples = Path("examples") / "data"  # relative: the page shows no path of this machine
    with tempfile.TemporaryDirectory() as tmp:
        page = Path(tmp) / "report.html"
        subprocess.run(
            [
                sys.executable,
                "-m",
                "dornvex_models",
                "report",
                "--html",
                str(page),
                str(examples / "textbook.xml.gz"),
                str(examples / "afiro.mps"),
            ],
            check=True,
            stdout=subprocess.DEVNULL,
            cwd=ROOT,
        )
        screenshot(page, ROOT / "docs" / "report-page.png", 1200, 1500)
    import dornvex_models as dm
    from dornvex_models.analysis import analyse

    textbook = analyse(dm.read_model(str(ROOT / examples / "textbook.xml.gz"))).figures()
    textbook["bounds"].savefig(ROOT / "docs" / "textbook-bounds.png", dpi=100)
    model = data / "metabolic" / "iJO1366.xml.gz"
    if model.exists():
        figures = analyse(dm.read_model(str(model)), stages=["tightening"]).figures()
        for kind in ("bounds", "sparsity"):
            figures[kind].savefig(ROOT / "docs" / ("iJO1366-%s.png" % kind), dpi=100)
    else:
        print("%s not found: the iJO1366 figures are left as they are" % model, file=sys.stderr)


if __name__ == "__main__":
    os.environ.setdefault("PYTHONHASHSEED", "0")
    main()
