"""The native API from a C++ program's point of view: the example project
examples/native_consumer is configured, built and run against dornvex both
installed (cmake --install, then find_package(dornvex CONFIG)) and built
along with it (add_subdirectory).  The build trees are kept between runs
(tests/cmake_builds.py)."""

import sys

import pytest

from cmake_builds import ROOT, build_dir, generator, native_tree, run_steps, skip_unless_cpp, tool

pytestmark = pytest.mark.cpp

CONSUMER = ROOT / "examples" / "native_consumer"
EXPECTED = "constraint 0 determines variable 1\nconstraint 2 determines variable 2\n"


def consumer_steps(cmake, build, *options):
    return [
        [cmake, "-S", CONSUMER, "-B", build, "-DCMAKE_BUILD_TYPE=Release", *options, *generator()],
        [cmake, "--build", build, "-j", "2"],
        [build / "native_consumer"],
    ]


def test_installed_package_is_found_by_find_package():
    skip_unless_cpp()
    cmake = tool("cmake")
    # The library as the C++ tests build it (Python module off), installed.
    library, configure = native_tree(cmake)
    prefix = build_dir("native-install")
    run_steps(
        [
            configure,
            [cmake, "--build", library, "-j", "2"],
            [cmake, "--install", library, "--prefix", prefix],
        ]
    )
    assert (prefix / "include" / "dornvex" / "dornvex.hpp").is_file()
    # The consumer names no interpreter, pybind11 or Eigen: the package's
    # config file finds them.
    consumer = build_dir("native-consumer-installed")
    out = run_steps(consumer_steps(cmake, consumer, f"-DCMAKE_PREFIX_PATH={prefix}"))
    assert out == EXPECTED


def test_source_tree_is_built_with_add_subdirectory():
    skip_unless_cpp()
    cmake = tool("cmake")
    consumer = build_dir("native-consumer-subdirectory")
    out = run_steps(
        consumer_steps(
            cmake, consumer, f"-DDORNVEX_SOURCE_DIR={ROOT}", f"-DPython_EXECUTABLE={sys.executable}"
        )
    )
    assert out == EXPECTED
    # Only the native library is built, not the extension module.
    assert not list(consumer.glob("dornvex/dornvex*.so"))
