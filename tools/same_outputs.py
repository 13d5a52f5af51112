"""Checks that a change leaves what the command prints and writes as it was.

``python tools/same_outputs.py run DIR`` runs ``dornvex report`` on the
example models with every output (the tables, ``--json``, ``--jsonl``,
``--html``, ``--summary``, ``--bounds``, ``--plots`` as SVG) into DIR;
``python tools/same_outputs.py compare OLD NEW`` compares two such folders
byte for byte after taking out what differs from run to run (the seconds
each stage took, the random ids that keep a page's SVG figures apart).
Run it before a change (``run OLD`` on the old tree), after it (``run
NEW``), then ``compare OLD NEW``; it exits 1 on any difference.
"""

import argparse
import json
import os
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
MODELS = [str(ROOT / "examples" / "data" / name) for name in ("afiro.mps", "textbook.xml.gz")]


def run(folder: Path) -> None:
    folder.mkdir(parents=True, exist_ok=True)
    command = [sys.executable, "-m", "dornvex_models", "report", *MODELS]
    with open(folder / "tables.txt", "w") as out:
        subprocess.run(command, stdout=out, check=True, cwd=folder)
    with open(folder / "document.json", "w") as out:
        subprocess.run([*command, "--json"], stdout=out, check=True, cwd=folder)
    files = ["--html", "page.html", "--summary", "summary.csv", "--bounds", "bounds.csv"]
    files += ["--plots", "plots", "--figure-format", "svg", "--jsonl", "run.jsonl"]
    with open(folder / "tables-with-files.txt", "w") as out:
        subprocess.run([*command, *files], stdout=out, check=True, cwd=folder)


def _no_seconds(value):
    if isinstance(value, dict):
        return {k: ("S" if k == "seconds" else _no_seconds(v)) for k, v in value.items()}
    if isinstance(value, list):
        return [_no_seconds(v) for v in value]
    return value


#: a time in the seconds column of a table, or on the page ("0.13 s")
_TABLE_SECONDS = re.compile(r"\b\d+\.\d{3}(?=\s*$)", re.M)
_PAGE_SECONDS = re.compile(r"\b\d+(?:\.\d+)? s\b|(?<=<td class=\"n\">)\d+\.\d\d(?=</td>$)", re.M)
#: the ids matplotlib draws from its hash salt (a letter and ten hex digits)
_SVG_IDS = re.compile(r"(?<=[\"#])([a-z])[0-9a-f]{10}\b")


def normalised(path: Path) -> bytes:
    text = path.read_bytes()
    name = path.name
    if name.endswith(".json"):
        return json.dumps(_no_seconds(json.loads(text)), indent=1).encode()
    if name.endswith(".jsonl"):
        lines = [json.dumps(_no_seconds(json.loads(line))) for line in text.splitlines()]
        return "\n".join(lines).encode()
    decoded = text.decode("utf-8")
    if name.endswith(".txt"):
        decoded = _TABLE_SECONDS.sub("S", decoded)
    elif name == "summary.csv":
        decoded = "\n".join(",".join(line.split(",")[:-3]) for line in decoded.splitlines())
    elif name.endswith(".html"):
        decoded = _SVG_IDS.sub(r"\1ID", _PAGE_SECONDS.sub("S", decoded))
    elif name.endswith(".svg"):
        decoded = _SVG_IDS.sub(r"\1ID", decoded)
    return decoded.encode()


def compare(old: Path, new: Path) -> int:
    names = sorted({str(p.relative_to(old)) for p in old.rglob("*") if p.is_file()})
    names += sorted({str(p.relative_to(new)) for p in new.rglob("*") if p.is_file()} - set(names))
    different = 0
    for name in names:
        a, b = old / name, new / name
        if not (a.exists() and b.exists()):
            print("only in one folder: %s" % name)
            different += 1
        elif normalised(a) != normalised(b):
            print("different: %s" % name)
            different += 1
    print("%d files compared, %d different" % (len(names), different))
    return 1 if different else 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("run").add_argument("folder", type=Path)
    both = sub.add_parser("compare")
    both.add_argument("old", type=Path)
    both.add_argument("new", type=Path)
    args = parser.parse_args()
    if args.command == "run":
        run(args.folder.resolve())
        return 0
    return compare(args.old, args.new)


if __name__ == "__main__":
    os.environ.setdefault("COLUMNS", "80")
    sys.exit(main())
