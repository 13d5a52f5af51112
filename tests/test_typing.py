"""The stubs of the extension module (package dornvex-stubs): checked
against the runtime module by mypy's stubtest, and used by mypy and pyright
on tests/typing/usage.py; and the annotations of dornvex_models, checked by
mypy.

Against an installed wheel the checkers find the installed stubs, as a
user's checker does.  With DORNVEX_BUILD_DIR (a development build) the
stubs come from the source tree instead."""

import ast
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import dornvex
from child_process import child_env
from harness import rendered_parameters

pytestmark = pytest.mark.typing

HERE = Path(__file__).resolve().parent
TYPING = HERE / "typing"
SOURCE_STUBS = HERE.parent / "python" / "dornvex-stubs" / "__init__.pyi"


def installed_stubs():
    """The dornvex-stubs package on this interpreter's path, if any."""
    for entry in sys.path:
        candidate = Path(entry or ".") / "dornvex-stubs" / "__init__.pyi"
        if candidate.is_file():
            return candidate
    return None


@pytest.fixture(scope="module")
def stub_env(tmp_path_factory):
    """Environment and extra stub directory for the checkers."""
    env = child_env()
    if os.environ.get("DORNVEX_BUILD_DIR"):
        if not SOURCE_STUBS.is_file():
            pytest.fail(f"{SOURCE_STUBS} is missing")
        stubs = tmp_path_factory.mktemp("stubs")
        shutil.copyfile(SOURCE_STUBS, stubs / "dornvex.pyi")
        env["MYPYPATH"] = str(stubs)
        return env, stubs
    if installed_stubs() is None:
        pytest.fail("dornvex-stubs is not installed next to dornvex (pip install .)")
    return env, None


def has_scipy_stubs():
    from importlib.metadata import PackageNotFoundError, distribution

    try:
        distribution("scipy-stubs")
    except PackageNotFoundError:
        return False
    return True


def stub_file(stub_env):
    _, stubs = stub_env
    return stubs / "dornvex.pyi" if stubs is not None else installed_stubs()


def run(command, env, cwd):
    result = subprocess.run(command, capture_output=True, text=True, env=env, cwd=cwd, timeout=600)
    return result.returncode, result.stdout + result.stderr


def run_mypy(module, args, env, cwd):
    """``python -m MODULE ARGS`` of mypy (``mypy`` or ``mypy.stubtest``):
    its exit code and output."""
    pytest.importorskip("mypy", reason="mypy is a test dependency (pip install '.[test]')")
    return run([sys.executable, "-m", module, *args], env, cwd)


def test_stubs_match_the_runtime_module(stub_env, tmp_path):
    env, _ = stub_env
    config = ["--mypy-config-file", str(TYPING / "mypy.ini")]
    code, out = run_mypy("mypy.stubtest", ["dornvex", *config], env, tmp_path)
    assert code == 0, out


def test_mypy_resolves_the_types(stub_env, tmp_path):
    env, _ = stub_env
    config = ["--config-file", str(TYPING / "mypy.ini"), "--cache-dir", str(tmp_path / "cache")]
    code, out = run_mypy("mypy", [*config, str(TYPING / "usage.py")], env, tmp_path)
    assert code == 0, out


def test_mypy_checks_the_readers_and_the_command(tmp_path):
    """The dornvex_models package as installed (its own annotations, py.typed)."""
    pytest.importorskip("dornvex_models")
    config = [
        "--config-file",
        str(TYPING / "mypy-models.ini"),
        "--cache-dir",
        str(tmp_path / "cache"),
    ]
    code, out = run_mypy("mypy", [*config, "-p", "dornvex_models"], child_env(), tmp_path)
    assert code == 0, out


def test_pyright_resolves_the_types(stub_env, tmp_path):
    pytest.importorskip("pyright", reason="pyright is a test dependency (pip install '.[test]')")
    env, stubs = stub_env
    shutil.copyfile(TYPING / "usage.py", tmp_path / "usage.py")
    config = {
        "include": ["usage.py"],
        # Standard mode: strict mode also reports the partially unknown
        # types of older NumPy releases' own annotations (NumPy 1.21).
        "typeCheckingMode": "standard",
        "reportUnnecessaryTypeIgnoreComment": "error",
        # SciPy has no stubs on every Python version (scipy-stubs needs 3.10).
        "reportMissingTypeStubs": "none",
    }
    if not has_scipy_stubs():
        # Without scipy-stubs (Python 3.9) pyright reads SciPy's own classes,
        # which take no type arguments: csr_matrix[float64] is csr_matrix.
        config["reportInvalidTypeArguments"] = "none"
    if stubs is not None:
        config["stubPath"] = str(stubs)
    (tmp_path / "pyrightconfig.json").write_text(json.dumps(config))
    code, out = run(
        [
            sys.executable,
            "-m",
            "pyright",
            "--pythonpath",
            sys.executable,
            "--project",
            str(tmp_path),
        ],
        env,
        tmp_path,
    )
    assert code == 0, out
    assert "0 errors" in out, out


def test_stub_parameters_are_the_runtime_parameters(stub_env):
    # stubtest cannot read the parameters of pybind11 functions (they have
    # no __text_signature__); their docstrings render them.
    tree = ast.parse(stub_file(stub_env).read_text())
    functions = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    runtime = {
        name
        for name in vars(dornvex)
        if callable(getattr(dornvex, name)) and not name.startswith("_")
    }
    assert set(functions) == runtime
    for name, node in functions.items():
        arguments = node.args
        for kind in ("args", "kwonlyargs", "vararg", "kwarg", "defaults"):
            assert not getattr(arguments, kind), (name, kind)
        stub = [argument.arg for argument in arguments.posonlyargs] + ["/"]
        signature, _, description = getattr(dornvex, name).__doc__.splitlines()
        assert stub == rendered_parameters(signature), name
        # One description per function: the stub repeats the module's, which
        # help() and the API reference show.
        assert " ".join(ast.get_docstring(node).split()) == description, name
    version = [
        node
        for node in tree.body
        if isinstance(node, ast.AnnAssign) and node.target.id == "__version__"
    ]
    assert len(version) == 1
    assert ast.unparse(version[0].annotation) == "str"
