"""The module boundary: registration, argument conversion and the checks
that keep malformed SciPy input from reaching native code."""

import glob
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import scipy.sparse as sp

import dornvex
from child_process import child_env
from entry_points import NAMES, PARAMETERS
from harness import rendered_parameters

ORDER = list(NAMES)
edv = dornvex.extract_determinable_variables


def test_module_docstring_and_registration_order():
    assert dornvex.__doc__ is None
    registered = [name for name in vars(dornvex) if name in ORDER]
    assert registered == [name for name in ORDER if name in registered]
    assert "extract_determinable_variables" in registered


@pytest.mark.parametrize("name", ORDER)
def test_docstring_is_the_signature_then_a_description(name):
    # help() shows the docstring: the rendered signature with named,
    # positional-only parameters, a blank line and a one-line description.
    signature, blank, description, end = getattr(dornvex, name).__doc__.split("\n")
    assert signature.startswith(name + "(")
    assert " -> " in signature
    assert rendered_parameters(signature) == PARAMETERS[name] + ["/"]
    assert blank == ""
    assert end == ""
    assert description
    assert description[0].isupper()
    assert description.endswith(".")


def valid_arguments(name):
    """Arguments that `name` accepts positionally (fresh objects per call)."""
    f32, i32 = np.float32, np.int32
    bound = sp.csc_matrix(np.zeros((M.shape[0], 1), f32))  # one per constraint of M
    return {
        "get_free_variables_groups": lambda: (M,),
        "ineq_red_old": lambda: (
            np.array([[0, 100], [0, 100]], f32), np.array([0], f32), np.array([10], f32),
            np.array([[0, 1]], i32), np.ones((1, 2), f32), np.ones((1, 2), f32),
            np.array([[0], [0]], i32),
        ),
        "ineq_red": lambda: (np.array([[0, 100], [0, 100], [0, 1]], f32), M, bound, bound),
        "to_reduced_row_echelon_form": lambda: (sp.csr_matrix((2, 4)),),
        "extract_determinable_variables": lambda: (M, 0.0, False),
        "define_constraints_properties": lambda: (M,),
    }[name]()  # fmt: skip


@pytest.mark.parametrize("name", ORDER)
def test_parameter_names_are_not_keywords(name):
    function = getattr(dornvex, name)
    names = PARAMETERS[name]
    function(*valid_arguments(name))
    # Any suffix of the same arguments passed by keyword is rejected.
    for start in range(len(names)):
        args = valid_arguments(name)
        keywords = dict(zip(names[start:], args[start:]))
        with pytest.raises(TypeError, match="incompatible function arguments"):
            function(*args[:start], **keywords)


def installed_version():
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("dornvex")
    except PackageNotFoundError:
        return None


def test_version_is_the_project_version():
    pyproject = Path(__file__).resolve().parents[1] / "pyproject.toml"
    if os.environ.get("DORNVEX_BUILD_DIR") and pyproject.is_file():
        # A development build takes its version from the source tree.
        expected = re.search(r'(?m)^version\s*=\s*"([^"]+)"', pyproject.read_text()).group(1)
    else:
        expected = installed_version()
    assert isinstance(dornvex.__version__, str)
    assert dornvex.__version__ == expected


M = sp.csr_matrix(np.array([[0, 2, 0], [1, 1, 0]], dtype=np.float32))


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        ((M, 0.0), {}),
        ((M, 0.0, False, 1), {}),
        ((M, 0.0), {"flag": False}),
        ((), {"constraints": M, "tolerance": 0.0, "flag": False}),
        ((M,), {"tolerance": 0.0, "flag": False}),
        (("not a matrix", 0.0, False), {}),
        ((M, "0.5", False), {}),
        ((M, 0.0, "yes"), {}),
        ((M, 0.0, [True]), {}),
    ],
)
def test_mismatched_calls_raise_type_error(args, kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        edv(*args, **kwargs)


DENSE = np.array([[0, 2, 0], [1, 1, 0], [0, 0, -5]])


@pytest.mark.parametrize(
    "matrix",
    [
        sp.csr_matrix(DENSE.astype(np.float32)),
        sp.csr_matrix(DENSE.astype(np.float64)),
        sp.csc_matrix(DENSE.astype(np.float32)),
        sp.coo_matrix(DENSE.astype(np.int64)),
        sp.csr_array(DENSE.astype(np.float32)),
        DENSE.astype(np.float64),
        DENSE.tolist(),
    ],
    ids=["csr32", "csr64", "csc", "coo-int", "csr_array", "ndarray", "list"],
)
def test_accepted_matrix_forms(matrix):
    assert edv(matrix, 1e-6, False) == ([1, 2], [0, 2])


def test_float64_values_are_rounded_to_float32():
    # 1 + 2^-30 rounds to 1.0 in float32, so it no longer exceeds 1.0.
    m = sp.csr_matrix(np.array([[1 + 2.0**-30]], dtype=np.float64))
    assert edv(m, 1.0, False) == ([], [])


@pytest.mark.parametrize(
    ("tolerance", "flag"), [(1, 0), (np.float64(0.5), None), (0, np.bool_(True))]
)
def test_scalar_conversions(tolerance, flag):
    assert edv(M, tolerance, flag) == ([1], [0])


def test_int64_index_arrays_are_accepted():
    m = M.copy()
    m.indices = m.indices.astype(np.int64)
    m.indptr = m.indptr.astype(np.int64)
    assert edv(m, 0.0, False) == ([1], [0])


def test_non_contiguous_arrays_are_read_correctly():
    base = sp.csr_matrix(np.array([[0, 0, 3], [4, 0, 0], [0, 5, 6]], dtype=np.float32))
    m = base.copy()
    m.data = np.repeat(base.data, 2)[::2]
    m.indices = np.repeat(base.indices, 2)[::2]
    m.indptr = np.repeat(base.indptr, 3)[::3]
    assert not (m.data.flags.c_contiguous)
    assert not (m.indices.flags.c_contiguous)
    assert edv(m, 0.0, False) == edv(base, 0.0, False) == ([2, 0], [0, 1])


def test_read_only_data_is_rejected():
    m = M.copy()
    m.data.setflags(write=False)
    with pytest.raises(ValueError, match="array is not writeable"):
        edv(m, 0.0, False)


def malformed(**changes):
    m = sp.csr_matrix(np.array([[0, 2, 0], [1, 1, 0]], dtype=np.float32))
    for name, value in changes.items():
        setattr(m, name, value)
    return m


# The compressed structure itself (indptr, index ranges, lengths) is checked
# natively: tests/malformed_compressed.txt, run against every sparse entry
# point by tests/test_malformed_input.py.  Here: what the binding refuses
# before those checks.
@pytest.mark.parametrize(
    ("matrix", "message"),
    [
        (malformed(indices=np.array([1.0, 0.0, 1.0])), "indices must hold integers"),
        (malformed(indptr=np.zeros((3, 1), np.int32)), "indptr must be one-dimensional"),
        (malformed(_shape=(2**31, 3)), "does not fit in 32-bit signed indices"),
    ],
)
def test_malformed_structure_is_rejected(matrix, message):
    with pytest.raises(ValueError, match=message):
        edv(matrix, 0.0, False)


def run_python(code, python=sys.executable):
    env = child_env()
    return subprocess.run(
        [python, "-c", code], capture_output=True, text=True, env=env, timeout=120
    )


def test_import_needs_neither_numpy_nor_scipy_and_sparse_call_raises_import_error():
    code = (
        "import sys\n"
        "sys.modules['scipy'] = None\n"
        "sys.modules['numpy'] = None\n"
        "import dornvex\n"
        "try:\n"
        "    dornvex.extract_determinable_variables([[1.0]], 0.0, False)\n"
        "except ImportError as e:\n"
        "    print('ImportError', e)\n"
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("ImportError")
    assert "scipy" in result.stdout


def other_interpreters():
    """Installed CPython interpreters of another minor version."""
    found = {}
    candidates = glob.glob(os.path.expanduser("~/.pyenv/versions/3.*/bin/python3"))
    candidates += [shutil.which(f"python3.{minor}") for minor in range(8, 15)]
    for path in filter(None, candidates):
        try:
            out = subprocess.run(
                [path, "-c", "import sys; print(*sys.version_info[:2])"],
                capture_output=True,
                text=True,
                timeout=30,
            ).stdout.split()
        except OSError:
            continue
        if len(out) == 2 and (int(out[0]), int(out[1])) != sys.version_info[:2]:
            found.setdefault(tuple(map(int, out)), path)
    return list(found.values())


def test_import_under_another_python_version_fails_with_version_message():
    interpreters = other_interpreters()
    if not interpreters:
        pytest.skip("no CPython of another minor version installed")
    expected = f"module was compiled for Python {sys.version_info[0]}.{sys.version_info[1]}"
    code = (
        "import importlib.machinery, importlib.util, os, sys\n"
        # Lazy binding: the interpreter symbols this build uses may not all
        # exist in the other version, and the version check comes first.
        "sys.setdlopenflags(os.RTLD_LAZY)\n"
        f"path = {dornvex.__file__!r}\n"
        "loader = importlib.machinery.ExtensionFileLoader('dornvex', path)\n"
        "found = importlib.util.spec_from_file_location('dornvex', path, loader=loader)\n"
        "try:\n"
        "    importlib.util.module_from_spec(found)\n"
        "except ImportError as e:\n"
        "    print(e)\n"
    )
    for python in interpreters[:2]:
        result = subprocess.run([python, "-c", code], capture_output=True, text=True, timeout=60)
        assert result.stdout.startswith("Python version mismatch: " + expected), result
        assert "but the interpreter version is incompatible: 3." in result.stdout


@pytest.mark.skipif(
    shutil.which("nm") is None or not sys.platform.startswith("linux"), reason="needs nm on Linux"
)
def test_shared_object_exports_only_the_native_api():
    out = subprocess.run(
        ["nm", "-D", "--defined-only", "--demangle", dornvex.__file__],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    exported = sorted(line.split(" ", 2)[2] for line in out.splitlines() if line.count(" ") >= 2)
    names = [symbol for symbol in exported if symbol != "PyInit_dornvex"]
    assert "PyInit_dornvex" in exported
    assert names, exported
    assert all(symbol.startswith("Dornvex::") for symbol in names), exported
    registered = [name for name in ORDER if hasattr(dornvex, name)]
    # Each analysis is exported with and without a stop callback.
    assert sorted({s[len("Dornvex::") :].split("(")[0] for s in names}) == sorted(registered)
