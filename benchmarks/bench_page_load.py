"""How fast a collection's HTML page loads in headless Chromium.

The page of a generated collection (``--models`` entries, default 1,000)
is written as the command writes it and loaded in Debian's headless
``chromium``; the time from navigation to the page laid out (the best of
``--repeat`` loads) is set beside the same for the floor a page of that
collection cannot go below: a bare page that holds only the overview's
rows as a plain table, without styles, scripts or sections.  The ratio
says what the page's own structure costs; the goal is that the whole page
is laid out in under 2 s.

    python benchmarks/bench_page_load.py [--models N] [--repeat R]
"""

import argparse
import html
import os
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent / "tests"), str(HERE.parent / "tests" / "models")]

from browser import chromium, measure  # noqa: E402
from models_fixtures import report_collection  # noqa: E402

from dornvex_models.report.html import write_report  # noqa: E402

#: the time from navigation to the page laid out
LAID_OUT = "(function () { document.body.offsetHeight; return performance.now(); })()"

BARE = """<!DOCTYPE html>
<html><head><meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'none'">
<title>bare</title></head>
<body><table><thead><tr><th>model</th><th>file</th></tr></thead><tbody>
%s
</tbody></table></body></html>
"""


def bare_page(path, entries):
    rows = "\n".join(
        "<tr><td>%s</td><td>%s</td></tr>"
        % (html.escape(e["summary"]["name"]), html.escape(e["file"]))
        for e in entries
    )
    Path(path).write_text(BARE % rows, encoding="utf-8")


def best_load(page, repeat):
    return min(measure(page, LAID_OUT) for _ in range(repeat)) / 1000


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--models", type=int, default=1000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    if chromium() is None:
        sys.exit("bench_page_load: no Chromium found (Debian's chromium package)")
    entries = report_collection(args.models)
    with tempfile.TemporaryDirectory(prefix="bench-page-") as folder:
        page, bare = os.path.join(folder, "page.html"), os.path.join(folder, "bare.html")
        write_report(page, entries)
        bare_page(bare, entries)
        # the bare page's Content-Security-Policy lets measure() add its script
        ours, floor = best_load(page, args.repeat), best_load(bare, args.repeat)
        size = os.path.getsize(page)
    print("cores: %d (os.cpu_count)" % (os.cpu_count() or 0))
    print("%d models, page of %.1f MB" % (args.models, size / 1e6))
    print("page laid out: %.2f s (goal: under 2 s)" % ours)
    print("bare table of the same rows: %.2f s" % floor)
    print("ratio page / bare table: %.2f" % (ours / floor))


if __name__ == "__main__":
    main()
