"""What the command line names: model files, their figure names, outputs, an earlier record.

Every check here runs before any work: a problem is a ``UsageError``.
"""

from __future__ import annotations

import glob
import os
import re
import tempfile
from collections.abc import Iterable, Sequence

from dornvex_models.errors import UsageError
from dornvex_models.formats import is_model_file, stem as file_stem
from dornvex_models.output_files import clash, folder_problem, target_problem
from dornvex_models.report.bounds_csv import bounds_path
from dornvex_models.report.figures import FIGURE_KINDS
from dornvex_models.report.record import Record, read_record
from dornvex_models.safe_text import bounded_stem, printable
from dornvex_models.system import StrPath


def stems(paths: Sequence[StrPath]) -> list[str]:
    """A distinct file-name stem per model for its figures.

    The stem is the file name without its endings, control characters
    replaced by ``_``, cut to ``STEM_BYTES`` bytes (``bounded_stem``: the
    names of its files stay within the system's limit).  The first model
    with a stem keeps it; each later model with the same stem (compared
    ignoring case) gets ``STEM-2``, ``STEM-3``, ...: the smallest number
    whose name no other model's stem takes."""
    plain = [bounded_stem(re.sub(r"[\x00-\x1f\x7f]", "_", file_stem(p)) or "model") for p in paths]
    taken = {s.casefold() for s in plain}
    used: set[str] = set()
    out: list[str] = []
    for stem in plain:
        name = stem
        if name.casefold() in used:
            n = 2
            while ("%s-%d" % (stem, n)).casefold() in taken | used:
                n += 1
            name = "%s-%d" % (stem, n)
        used.add(name.casefold())
        out.append(name)
    return out


def check_plots(directory: str) -> None:
    """Creates the figure directory and checks that files can be written in it."""
    if os.path.exists(directory) and not os.path.isdir(directory):
        raise UsageError("--plots %s: not a directory" % directory)
    try:
        os.makedirs(directory, exist_ok=True)
        fd, probe = tempfile.mkstemp(prefix=".dornvex-probe-", dir=directory)
        os.close(fd)
        os.unlink(probe)
    except OSError as e:
        raise UsageError(
            "--plots %s: cannot write figures there (%s)" % (directory, e.strerror or e)
        ) from None


def earlier_record(path: str, format_version: int) -> Record:
    """The record an earlier run left in the JSON lines file ``path``."""
    try:
        return read_record(path, format_version)
    except OSError as e:
        raise UsageError("--jsonl %s: cannot be read (%s)" % (path, e.strerror or e)) from None


def check_output(option: str, path: str) -> None:
    """A file the command writes at the end: a regular file or a new name,
    in a folder that exists and takes files."""
    if os.path.isdir(path):
        raise UsageError("%s %s: is a directory" % (option, path))
    problem = target_problem(path)
    if problem is not None:
        raise UsageError("%s %s: %s" % (option, path, problem))
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise UsageError("%s %s: the folder %s does not exist" % (option, path, folder))
    if not os.access(folder, os.W_OK):
        raise UsageError("%s %s: cannot write in %s" % (option, path, folder))


_GLOB = re.compile(r"[*?\[]")

#: how the command's own JSON document and lines begin
_OWN_JSON = re.compile(
    rb'\A\s*\{\s*"format_version"\s*:\s*[0-9]+\s*,'
    rb'(\s*"record_version"\s*:\s*[0-9]+\s*,)?\s*"(models|index)"'
)


def own_output(path: str) -> bool:
    """Whether ``path`` is a JSON document or JSON lines file that this
    command wrote (``--json``, ``--jsonl``), not a COBRA JSON model."""
    if not path.lower().endswith(".json"):
        return False
    try:
        with open(path, "rb") as f:
            start = f.read(256)
    except OSError:
        return False
    return _OWN_JSON.match(start) is not None


def expand_inputs(items: Iterable[StrPath], notes: list[str] | None = None) -> list[str]:
    """The model files of the command line: a file as given; a folder: the
    files in it and its subfolders whose endings a reader takes, sorted;
    a glob pattern (``*``, ``?``, ``[...]``, ``**`` for any depth) that is
    not itself a file: the files it matches, sorted.  In a folder or a
    pattern, a file that is the command's own JSON output is left out, with
    a line in ``notes``.  A folder without models or a pattern that
    matches nothing is a usage error."""
    out: list[str] = []

    def models(found: list[str]) -> list[str]:
        kept = []
        for path in found:
            if own_output(path):
                if notes is not None:
                    notes.append("%s: skipped, the JSON output of dornvex report" % path)
            else:
                kept.append(path)
        return kept

    for item in items:
        item = str(item)
        if os.path.isdir(item):
            found = []
            for folder, dirs, files in os.walk(item):
                dirs.sort()
                found += [os.path.join(folder, f) for f in sorted(files) if is_model_file(f)]
            found = models(found)
            if not found:
                raise UsageError("%s: a folder without model files" % item)
            out += found
        elif not os.path.lexists(item) and _GLOB.search(item):
            found = sorted(p for p in glob.glob(item, recursive=True) if not os.path.isdir(p))
            found = models(found)
            if not found:
                raise UsageError("%s: no file matches this pattern" % item)
            out += found
        else:
            out.append(item)
    return out


def check_bounds(path: str) -> None:
    """The directory of the bounds CSV exists and can be written."""
    problem = folder_problem(path)
    if problem is not None:
        raise UsageError("--bounds %s: %s" % (path, problem))
    if os.path.isdir(path):
        raise UsageError("--bounds %s is a directory; give a file name" % path)
    problem = target_problem(path)
    if problem is not None:
        raise UsageError("--bounds %s: %s" % (path, problem))


def check_targets(
    models: Sequence[str],
    outputs: Sequence[tuple[str, str]],
    plots: str | None,
    figure_format: str,
    bounds: str | None,
    run_stems: Sequence[str],
) -> None:
    """No file the run writes is a model of the run or another of its
    outputs, nor anything but a regular file or a new name: ``outputs``
    (``(option, path)``), the figures of each model in ``plots`` and the
    bounds CSVs (``run_stems``: the figure stems of the models run)."""
    targets = list(outputs)
    if bounds:
        per_model = len(run_stems) > 1
        targets += [("--bounds", bounds_path(bounds, s, per_model)) for s in run_stems]
    if plots:
        for s in run_stems:
            targets += [
                ("--plots", os.path.join(plots, "%s-%s.%s" % (s, kind, figure_format)))
                for kind in FIGURE_KINDS
            ]
    for option, path in targets:
        problem = target_problem(path)
        if problem is not None:
            raise UsageError("%s %s: %s" % (option, printable(path), problem))
    problem = clash(targets, [("the model", m) for m in models])
    if problem is not None:
        raise UsageError(printable(problem))
