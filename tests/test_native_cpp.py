"""Builds the C++ tests of the native API with CMake and runs them with
CTest: once as a plain release build and once under AddressSanitizer and
UndefinedBehaviorSanitizer.  The build trees are kept between runs
(tests/cmake_builds.py)."""

import sys

import pytest

from cmake_builds import (
    ROOT,
    build_dir,
    environment,
    generator,
    run_steps,
    skip_unless_cpp,
    tool,
    werror,
)

pytestmark = pytest.mark.cpp


@pytest.mark.parametrize("sanitize", [False, True], ids=["release", "asan-ubsan"])
def test_native_api(sanitize):
    skip_unless_cpp()
    cmake = tool("cmake")
    ctest = tool("ctest")
    build = build_dir("cpp-tests-sanitize" if sanitize else "cpp-tests")
    configure = [
        cmake, "-S", ROOT, "-B", build,
        "-DDORNVEX_TESTS=ON",
        f"-DDORNVEX_SANITIZE={'ON' if sanitize else 'OFF'}",
        f"-DPython_EXECUTABLE={sys.executable}",
        "-DCMAKE_BUILD_TYPE=Release",
        *werror(),
        *generator(),
    ]  # fmt: skip
    env = environment()
    env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"
    run_steps(
        [
            configure,
            [cmake, "--build", build, "--target", "dornvex_cpp_tests", "-j", "2"],
            [ctest, "--test-dir", build, "--output-on-failure", "-j", "2"],
        ],
        env=env,
    )
