"""Build trees of this project cached outside the source tree.

A build tree is keyed by the source folder, the Python interpreter and the
CMake options, and lives under ``$DORNVEX_CACHE`` (default
``~/.cache/dornvex``), so that a second test run only rebuilds what changed.
"""
import hashlib
import os
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def cache_root():
    return Path(os.environ.get("DORNVEX_CACHE") or Path.home() / ".cache" / "dornvex")


def build_tree(name, options):
    """The cached build folder ``<name>-<hash>`` for these CMake options."""
    key = "\n".join([str(ROOT), sys.executable, *sorted(f"{k}={v}" for k, v in options.items())])
    return cache_root() / f"{name}-{hashlib.sha256(key.encode()).hexdigest()[:12]}"


def cmake_tool(name):
    path = shutil.which(name)
    if path is None:
        raise RuntimeError(f"{name} is required to build the native code (pip install {name})")
    return path


def build(name, options, targets, env=None, timeout=1500):
    """Configures (once) and builds `targets` in the cached tree for
    `options`; returns the tree.  Raises RuntimeError with the tool's output
    when a step fails."""
    tree = build_tree(name, options)
    cmake = cmake_tool("cmake")
    steps = []
    if not (tree / "CMakeCache.txt").exists():
        configure = [cmake, "-S", str(ROOT), "-B", str(tree),
                     f"-DPython_EXECUTABLE={sys.executable}"]
        configure += [f"-D{k}={v}" for k, v in options.items()]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        steps.append(configure)
    steps.append([cmake, "--build", str(tree), "-j", "2", "--target", *targets])
    for step in steps:
        result = subprocess.run(step, capture_output=True, text=True, env=env, timeout=timeout)
        if result.returncode != 0:
            raise RuntimeError(f"{' '.join(step)} failed:\n{result.stdout[-5000:]}\n{result.stderr[-5000:]}")
    return tree
