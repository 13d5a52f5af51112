"""The sessions a contributor runs: ``nox -s <session>`` (``nox -l`` lists them).

- lint: ruff check, ruff format --check, clang-format and clang-tidy; fails on
  any finding.  clang-tidy comes from the system (Debian: ``apt-get install
  clang-tidy``); the C++ compilation database from the "tidy" preset of
  CMakePresets.json.
- tests: the package with its test extra, and every test.
- cpp: only the C++ builds and tests (native API, consumer, sanitizers).
- typing: the type checkers on the stubs and on dornvex_models.
- docs: the Sphinx site, warnings as errors, internal links checked.
- wheels: the wheel legs of tools/wheels.py.
- bench: the benchmarks under benchmarks/ (long; pass names to run some).
"""

import concurrent.futures
import glob
import os
import shutil
import subprocess
import sys
from pathlib import Path

import nox

ROOT = Path(__file__).resolve().parent
nox.options.sessions = ["lint", "tests"]
nox.options.reuse_existing_virtualenvs = True

# The linters' releases are pinned so that a new release cannot fail CI on
# code nobody touched; .pre-commit-config.yaml pins the same ones.
RUFF = "ruff==0.17.7"
CLANG_FORMAT = "clang-format==14.0.6"

CPP_SOURCES = [
    "include/dornvex/*.hpp",
    "src/**/*.cpp",
    "src/**/*.hpp",
    "python/*.cpp",
    "python/*.hpp",
    "tests/cpp/*.cpp",
    "benchmarks/*.cpp",
    "benchmarks/native/*.cpp",
    "examples/native_consumer/*.cpp",
]
# The translation units clang-tidy analyses (headers through them).
TIDY_UNITS = [
    "src/**/*.cpp",
    "python/*.cpp",
    "tests/cpp/*.cpp",
    "benchmarks/*.cpp",
    "benchmarks/native/*.cpp",
]


def files(patterns):
    found = set()
    for pattern in patterns:
        found.update(glob.glob(str(ROOT / pattern), recursive=True))
    return sorted(found)


@nox.session
def lint(session):
    session.install(RUFF, CLANG_FORMAT, "cmake", "ninja", "pybind11>=2.12", "cmeel-eigen>=3.3")
    session.run("ruff", "check", ".")
    session.run("ruff", "format", "--check", ".")
    session.run("clang-format", "--dry-run", "-Werror", "--style=file", *files(CPP_SOURCES))
    tidy = shutil.which("clang-tidy")
    if tidy is None:
        session.error("clang-tidy is not installed (Debian: apt-get install clang-tidy)")
    build = ROOT / "build" / "tidy"
    python = session.run("python", "-c", "import sys; print(sys.executable)", silent=True)
    session.run(
        "cmake", "-S", str(ROOT), "--preset", "tidy", "-B", str(build),
        f"-DPython_EXECUTABLE={python.strip()}", silent=True,
    )  # fmt: skip
    # clang-tidy takes a translation unit at a time: the units are shared
    # out over the cores, and each share's findings printed together.
    units = files(TIDY_UNITS)
    jobs = min(os.cpu_count() or 1, len(units))
    command = [tidy, "-p", str(build), "--quiet", "--warnings-as-errors=*"]
    session.log(f"{' '.join(command)} ... ({len(units)} units in {jobs} processes)")

    def check(share):
        return subprocess.run([*command, *share], capture_output=True, text=True, check=False)

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        runs = list(pool.map(check, [units[i::jobs] for i in range(jobs)]))
    for done in runs:
        print(done.stdout, end="")
        if done.returncode:  # a clean share's stderr only counts suppressed warnings
            print(done.stderr, end="", file=sys.stderr)
    if any(done.returncode for done in runs):
        session.error("clang-tidy reported findings")


@nox.session
def tests(session):
    session.install(".[test]")
    session.run("python", "-m", "pytest", *session.posargs)


@nox.session
def cpp(session):
    session.install(".[test]")
    session.run("python", "-m", "pytest", "-m", "cpp", *session.posargs)


@nox.session
def typing(session):
    session.install(".[test]")
    session.run("python", "-m", "pytest", "-m", "typing", *session.posargs)


@nox.session
def docs(session):
    session.install(".[docs]")
    out = ROOT / "docs" / "_build"
    common = ["-W", "--keep-going", "-n", "-E", str(ROOT / "docs")]
    session.run("sphinx-build", "-b", "html", *common, str(out / "html"))
    # Every internal reference and document link resolves (nitpicky mode
    # above); the linkcheck builder checks the rest without network access
    # (external links are not followed, see docs/conf.py).
    session.run("sphinx-build", "-b", "linkcheck", *common, str(out / "linkcheck"))


@nox.session
def wheels(session):
    session.run("python", "tools/wheels.py", *session.posargs)


@nox.session
def bench(session):
    session.install(".[test]")
    names = session.posargs or [Path(p).name for p in files(["benchmarks/bench_*.py"])]
    for name in names:
        session.run("python", str(ROOT / "benchmarks" / name))
