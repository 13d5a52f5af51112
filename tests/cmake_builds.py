"""CMake builds made by the tests (the C++ tests, the native consumer, the
module built with the sanitizers).

Each configuration builds in one tree outside the source tree that later
runs reuse, so a second run only re-checks what changed:
``$DORNVEX_TEST_BUILD_ROOT/<name>-<key>``, by default under
``$XDG_CACHE_HOME/dornvex`` (``~/.cache/dornvex``).  The key is a hash of the
source directory and the interpreter, so clones and virtual environments
never share a tree.
"""

import hashlib
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from child_process import child_env

ROOT = Path(__file__).resolve().parents[1]


def skip_unless_cpp():
    if os.environ.get("DORNVEX_SKIP_CPP") == "1":
        pytest.skip("DORNVEX_SKIP_CPP=1")


def tool(name):
    path = shutil.which(name)
    if path is None:
        pytest.fail(f"{name} is required to build the C++ tests (pip install cmake ninja)")
    return path


def build_root():
    root = os.environ.get("DORNVEX_TEST_BUILD_ROOT")
    if root:
        return Path(root)
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(cache) / "dornvex"


def build_dir(name):
    """The reused build tree of configuration `name`."""
    key = f"{ROOT}\n{sys.executable}\n{sys.version}"
    digest = hashlib.sha256(key.encode()).hexdigest()[:12]
    path = build_root() / f"{name}-{digest}"
    path.mkdir(parents=True, exist_ok=True)
    return path


def generator():
    """The presets build with Ninja; without it, CMake's default generator."""
    return [] if shutil.which("ninja") else ["-G", "Unix Makefiles"]


def werror():
    """The presets make warnings errors; DORNVEX_WERROR=0 turns that off (a
    compiler with new warnings)."""
    return ["-DDORNVEX_WERROR=OFF"] if os.environ.get("DORNVEX_WERROR") == "0" else []


def environment():
    # Programs that embed the interpreter import NumPy from this environment.
    return child_env()


def configure_command(cmake, preset, build, *options):
    """Configures `build` with a preset of CMakePresets.json (the one place
    that names the build configurations) for this interpreter."""
    return [
        cmake, "-S", ROOT, "--preset", preset, "-B", build,
        f"-DPython_EXECUTABLE={sys.executable}",
        *werror(),
        *generator(),
        *options,
    ]  # fmt: skip


def native_tree(cmake, sanitize=False):
    """The build tree of the native library and its C++ tests (without the
    Python module), and the command that configures it (preset "tests" or
    "sanitizers").  The C++ tests and the installed-package test of the
    consumer share the release tree."""
    preset = "sanitizers" if sanitize else "tests"
    build = build_dir("cpp-tests-sanitize" if sanitize else "cpp-tests")
    return build, configure_command(cmake, preset, build)


def run_steps(steps, env=None, cwd=None):
    """Runs each command, failing the test with its output if one fails;
    returns the standard output of the last."""
    out = ""
    for step in steps:
        result = subprocess.run(
            [str(s) for s in step],
            capture_output=True,
            text=True,
            env=env or environment(),
            cwd=cwd,
            timeout=1500,
        )
        print(result.stdout[-20000:])
        assert result.returncode == 0, (step, result.stdout[-5000:], result.stderr[-5000:])
        out = result.stdout
    return out


def module_tree(name, preset, env=None):
    """The reused build tree `name` of the Python module configured with
    `preset` (built here); fails the test with the tool's output when a step
    fails."""
    cmake = tool("cmake")
    build = build_dir(name)
    steps = []
    if not (build / "CMakeCache.txt").exists():
        steps.append(configure_command(cmake, preset, build))
    steps.append([cmake, "--build", build, "-j", "2", "--target", "dornvex_module"])
    run_steps(steps, env=env)
    return build
