"""Builds the C++ tests of the native API with CMake and runs them with
CTest: once as a plain release build and once under AddressSanitizer and
UndefinedBehaviorSanitizer.  The build trees are kept between runs
(tests/cmake_builds.py)."""

import pytest

from cmake_builds import environment, native_tree, run_steps, skip_unless_cpp, tool

pytestmark = pytest.mark.cpp


@pytest.mark.parametrize("sanitize", [False, True], ids=["release", "asan-ubsan"])
def test_native_api(sanitize):
    skip_unless_cpp()
    cmake = tool("cmake")
    ctest = tool("ctest")
    build, configure = native_tree(cmake, sanitize)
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
