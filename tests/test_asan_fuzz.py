"""A bounded, seeded fuzz of all six entry points (tests/fuzz_entry_points.py)
against a build of the module with AddressSanitizer and
UndefinedBehaviorSanitizer.

The build tree is reused outside the source tree (tests/cmake_builds.py), so
only the first run compiles; the fuzz itself takes well under a minute.  The
test fails on any sanitizer report, crash or SystemError, and names the
case to replay.
"""

import os
import subprocess
import sys

import pytest

import child_process
import cmake_builds

HERE = os.path.dirname(os.path.abspath(__file__))
SEED = 20261216
CASES = 40000


def compiler(tree):
    for line in (tree / "CMakeCache.txt").read_text().splitlines():
        if line.startswith("CMAKE_CXX_COMPILER:"):
            return line.split("=", 1)[1]
    return "c++"


@pytest.fixture(scope="module")
def asan_tree():
    cmake_builds.skip_unless_cpp()
    env = dict(os.environ, UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
    return cmake_builds.module_tree("asan", "module-sanitizers", env=env)


def runtime_library(tree, name):
    path = subprocess.run(
        [compiler(tree), f"-print-file-name={name}"], capture_output=True, text=True, check=True
    ).stdout.strip()
    assert os.path.isabs(path), f"the compiler of {tree} has no {name}"
    return path


def test_fuzz_entry_points_under_asan(asan_tree):
    # The interpreter is not instrumented: the ASan runtime is preloaded, and
    # libstdc++ with it, so that its interceptor of C++ throws finds the real
    # one.  A failed allocation throws std::bad_alloc (MemoryError), as in a
    # release build, instead of aborting.
    preload = [runtime_library(asan_tree, "libasan.so"), runtime_library(asan_tree, "libstdc++.so")]
    env = child_process.child_env(
        {
            "LD_PRELOAD": " ".join(preload),
            "ASAN_OPTIONS": "detect_leaks=0:allocator_may_return_null=1",
            "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
        }
    )
    env["PYTHONPATH"] = os.pathsep.join([str(asan_tree), env["PYTHONPATH"]])
    command = [
        sys.executable,
        os.path.join(HERE, "fuzz_entry_points.py"),
        "--seed",
        str(SEED),
        "--count",
        str(CASES),
    ]
    result = subprocess.run(command, capture_output=True, text=True, env=env, timeout=900)
    lines = [line.lstrip("#") for line in result.stdout.splitlines()]
    assert lines, lines
    assert lines[0] == f"module {next(asan_tree.glob('dornvex*.so'))}", lines[:1]
    reports = [
        line
        for line in result.stderr.splitlines()
        if "AddressSanitizer" in line or "runtime error:" in line
    ]
    last = next((line for line in reversed(lines) if line.isdigit()), None)
    replay = (
        f"replay: python tests/fuzz_entry_points.py --seed {SEED} --first {last} --count 1 --show"
    )
    assert not reports, (replay, result.stderr[-6000:])
    assert result.returncode == 0, (replay, result.stderr[-6000:])
    assert lines[-1].startswith("outcomes "), (replay, result.stderr[-3000:])
    outcomes = eval(lines[-1][len("outcomes ") :])  # our own child's repr
    assert not [key for key in outcomes if "SystemError" in key], outcomes
    print(outcomes)
