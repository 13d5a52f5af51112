"""Builds the C++ tests of the native API with CMake and runs them with
CTest: once as a plain release build and once under AddressSanitizer and
UndefinedBehaviorSanitizer."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]


def cmake_tool(name):
    path = shutil.which(name)
    if path is None:
        pytest.fail(f"{name} is required to build the C++ tests (pip install cmake)")
    return path


@pytest.mark.parametrize("sanitize", [False, True], ids=["release", "asan-ubsan"])
def test_native_api(sanitize, tmp_path_factory):
    if os.environ.get("DORNVEX_SKIP_CPP") == "1":
        pytest.skip("DORNVEX_SKIP_CPP=1")
    cmake = cmake_tool("cmake")
    ctest = cmake_tool("ctest")
    build = ROOT / "build" / ("cpp-tests-sanitize" if sanitize else "cpp-tests")
    configure = [
        cmake, "-S", str(ROOT), "-B", str(build),
        "-DDORNVEX_TESTS=ON",
        f"-DDORNVEX_SANITIZE={'ON' if sanitize else 'OFF'}",
        f"-DPython_EXECUTABLE={sys.executable}",
        "-DCMAKE_BUILD_TYPE=Release",
    ]
    if shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    env = dict(os.environ)
    env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"
    # The interpreter embedded by tests of the array-taking analyses imports
    # NumPy from this environment.
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    steps = [
        configure,
        [cmake, "--build", str(build), "--target", "dornvex_cpp_tests", "-j", "2"],
        [ctest, "--test-dir", str(build), "--output-on-failure", "-j", "2"],
    ]
    for step in steps:
        result = subprocess.run(step, capture_output=True, text=True, env=env, timeout=1500)
        print(result.stdout[-20000:])
        assert result.returncode == 0, (step, result.stdout[-5000:], result.stderr[-5000:])
