"""Reading SBML: dornvex's reader against libSBML's bare parse and cobrapy's reader,
side by side in one run, and where dornvex's time goes.

    python benchmarks/bench_sbml_read.py [FILE ...] [--repeat N]

FILE defaults to the SBML models under ../shared/data/metabolic (iJO1366
first).  For each file, best of N:

- ``libSBML``: ``libsbml.readSBMLFromString`` of the decompressed text
  (the text read beforehand, not timed), and ``libsbml.readSBML`` of the
  file itself (libSBML decompresses a ``.gz`` itself), each with the
  freeing of the document, which every reader of the file pays;
- ``dornvex``: ``dornvex_models.read_sbml(path)``, everything a user waits
  for (the regular-file check, the bounded decompression, the XML depth
  and entity check, libSBML's parse, the system and its checks);
- ``cobrapy``: ``cobra.io.read_sbml_model(path)`` (if installed), logging off;

and dornvex's stages timed one by one in the same order: decompression to
the temporary copy, the expat check, libSBML's parse of the copy, the
messages and the system built from the document, freeing the document.
The figures are ratios to the bare ``readSBMLFromString`` parse.
"""

import argparse
import gzip
import logging
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dornvex_models as dm
import systems  # noqa: F401  (makes dornvex_models importable from a source tree)
from dornvex_models.formats import DEFAULT_LIMITS, sbml
from dornvex_models.formats.files import plain_copy
from dornvex_models.formats.sbml_system import SystemReading
from timing import best_of

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "..", "shared", "data", "metabolic")


def default_files():
    names = sorted(
        f for f in os.listdir(DATA) if f.endswith((".xml", ".xml.gz", ".sbml", ".sbml.gz"))
    )
    names.sort(key=lambda f: not f.startswith("iJO1366"))
    return [os.path.join(DATA, f) for f in names]


def stages(path, libsbml):
    """Seconds of each of the reader's stages, in order, in one read."""
    out = {}
    with tempfile.TemporaryDirectory(prefix="dornvex-bench-") as tmp:
        t = time.perf_counter()
        plain = plain_copy(path, tmp, DEFAULT_LIMITS)
        out["decompress"] = time.perf_counter() - t
        t = time.perf_counter()
        malformed = sbml._check_xml(path, plain, DEFAULT_LIMITS)
        out["expat check"] = time.perf_counter() - t
        t = time.perf_counter()
        doc = libsbml.readSBMLFromFile(plain)
        out["libSBML parse"] = time.perf_counter() - t
    t = time.perf_counter()
    messages = sbml._messages(path, doc, libsbml, malformed)
    reading = SystemReading(path, doc, doc.getModel(), messages, sbml.DEFAULT_SBML)
    reading.system(sbml._message_lines(messages))
    out["system"] = time.perf_counter() - t
    del reading  # which holds the document
    t = time.perf_counter()
    del doc
    out["free document"] = time.perf_counter() - t
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("files", nargs="*")
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    import libsbml

    try:
        import cobra

        logging.getLogger("cobra").setLevel(logging.CRITICAL)
    except ImportError:
        cobra = None
    print(
        "%d cores (nproc); best of %d; ratios to libSBML's readSBMLFromString"
        % (os.cpu_count() or 0, args.repeat)
    )
    for path in args.files or default_files():
        opener = gzip.open if path.endswith(".gz") else open
        with opener(path, "rb") as f:
            text = f.read().decode("utf-8")
        # the document is freed inside the timing, as the reader frees its own
        bare, _ = best_of(lambda: libsbml.readSBMLFromString(text) and None, args.repeat)
        bare_file, _ = best_of(lambda: libsbml.readSBML(path) and None, args.repeat)
        ours, system = best_of(lambda: dm.read_sbml(path), args.repeat, warmup=1)
        print(
            "\n%s: %d x %d, %d nonzeros"
            % (os.path.basename(path), system.rows, system.columns, system.nonzeros)
        )
        print("  libSBML readSBMLFromString  %7.3f s   1.00" % bare)
        print("  libSBML readSBML(file)      %7.3f s   %.2f" % (bare_file, bare_file / bare))
        print("  dornvex read_sbml           %7.3f s   %.2f" % (ours, ours / bare))
        if cobra is not None:
            theirs, _ = best_of(lambda: cobra.io.read_sbml_model(path), max(1, args.repeat // 2))
            print(
                "  cobrapy read_sbml_model     %7.3f s   %.2f   (dornvex / cobrapy %.2f)"
                % (theirs, theirs / bare, ours / theirs)
            )
        best = None
        for _ in range(args.repeat):
            s = stages(path, libsbml)
            if best is None or sum(s.values()) < sum(best.values()):
                best = s
        total = sum(best.values())
        print("  dornvex's stages (fastest of %d reads, %.3f s):" % (args.repeat, total))
        for name, seconds in best.items():
            print(
                "    %-16s %7.3f s  %5.1f %%   %.2f of the bare parse"
                % (name, seconds, 100 * seconds / total, seconds / bare)
            )


if __name__ == "__main__":
    main()
