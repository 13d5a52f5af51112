"""The shape of dornvex_models, as a reviewer checks it.

``python tools/package_shape.py`` reads every module of
``python/dornvex_models`` (without importing it) and reports:

- import cycles between the package's modules (every import counts: at the
  top, inside functions and under ``TYPE_CHECKING``; ``from a.b import c``
  is an import of the module ``a.b.c`` when there is one, else of ``a.b``,
  as import-linter counts them);
- names starting with ``_`` imported from another module of the package
  (the compiled ``_native`` has one importer, ``native.py``);
- format kind names ("mps", "sbml", "cobra-json", ...) used as formats
  outside the ``formats`` package, which owns them: compared with
  something, or gathered in a tuple or as the keys of a dict;
- modules over 500 lines, modules whose docstring does not open with the
  one line that says their role, and functions over 80 lines.

It exits 1 when any is found.  ``tests/models/test_package_shape.py`` runs
the first three checks.
"""

from __future__ import annotations

import ast
import sys
from collections.abc import Iterator
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PACKAGE = ROOT / "python" / "dornvex_models"
NAME = "dornvex_models"

MODULE_LINES = 500
FUNCTION_LINES = 80
#: the compiled module, and its one importer
NATIVE = NAME + "._native"
NATIVE_IMPORTER = NAME + ".native"


def _where(path: Path) -> str:
    try:
        return str(path.relative_to(ROOT))
    except ValueError:
        return str(path)


def modules(package: Path = PACKAGE) -> dict[str, Path]:
    """``{dotted name: path}`` of every module of the package."""
    out = {}
    for path in sorted(package.rglob("*.py")):
        parts = list(path.relative_to(package.parent).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts = parts[:-1]
        out[".".join(parts)] = path
    return out


def _absolute(module: str, is_package: bool, node: ast.ImportFrom) -> str:
    if not node.level:
        return node.module or ""
    base = module.split(".")
    if not is_package:
        base = base[:-1]
    base = base[: len(base) - (node.level - 1)]
    return ".".join(base + ([node.module] if node.module else []))


def imports(module: str, path: Path) -> Iterator[tuple[str, str, int]]:
    """(imported module, imported name or "", line) of every import."""
    tree = ast.parse(path.read_text(encoding="utf-8"))
    is_package = path.name == "__init__.py"
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                yield alias.name, "", node.lineno
        elif isinstance(node, ast.ImportFrom):
            source = _absolute(module, is_package, node)
            for alias in node.names:
                yield source, alias.name, node.lineno


def graph(found: dict[str, Path]) -> dict[str, set[str]]:
    """The import graph of the package's modules."""
    edges: dict[str, set[str]] = {m: set() for m in found}
    for module, path in found.items():
        for source, name, _ in imports(module, path):
            submodule = "%s.%s" % (source, name)
            if submodule == NATIVE:
                continue  # the compiled module: imports nothing of the package
            targets = [submodule] if name and submodule in found else [source]
            for target in targets:
                if target in found and target != module:
                    edges[module].add(target)
    return edges


def cycles(edges: dict[str, set[str]]) -> list[list[str]]:
    """The strongly connected components with more than one module."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    out: list[list[str]] = []

    def visit(v: str) -> None:
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                out.append(sorted(component))

    sys.setrecursionlimit(10000)
    for v in sorted(edges):
        if v not in index:
            visit(v)
    return out


def private_imports(found: dict[str, Path]) -> list[str]:
    """Imports of a name starting with ``_`` from another module of the package."""
    out = []
    for module, path in found.items():
        for source, name, line in imports(module, path):
            if not source.startswith(NAME):
                continue
            private = [p for p in source.split(".") if p.startswith("_")]
            if name.startswith("_") and not name.startswith("__"):
                private.append(name)
            if private and not (module == NATIVE_IMPORTER and private == ["_native"]):
                out.append("%s:%d imports %s" % (_where(path), line, ".".join(private)))
    return out


def kind_names(found: dict[str, Path]) -> list[str]:
    """Format kind names written as strings outside the formats package."""
    registry = ast.parse((PACKAGE / "formats" / "registry.py").read_text(encoding="utf-8"))
    kinds = set()
    for node in ast.walk(registry):
        if isinstance(node, ast.Call) and getattr(node.func, "id", "") == "Format":
            first = node.args[0]
            if isinstance(first, ast.Constant) and isinstance(first.value, str):
                kinds.add(first.value)
    out = []
    for module, path in found.items():
        if module.startswith(NAME + ".formats"):
            continue
        tree = ast.parse(path.read_text(encoding="utf-8"))
        out.extend(
            "%s:%d names the format %r" % (_where(path), node.lineno, node.value)
            for node in _kind_uses(tree, kinds)
        )
    return out


def _kind_uses(tree: ast.AST, kinds: set[str]) -> Iterator[ast.Constant]:
    """Strings that stand for formats: compared with something (``fmt ==
    "sbml"``, ``fmt in ("sbml", ...)``), or collections of kind names only
    (a tuple of formats, the keys of a dict by format).  A string that is a
    kind name by chance (the JSON key ``"lp"``, how an answer is known) is
    none of these."""

    def constants(node: ast.AST) -> list[ast.Constant]:
        if isinstance(node, ast.Constant) and node.value in kinds:
            return [node]
        if isinstance(node, (ast.Tuple, ast.List, ast.Set)):
            return [c for e in node.elts for c in constants(e)]
        return []

    for node in ast.walk(tree):
        if isinstance(node, ast.Compare):
            for operand in [node.left, *node.comparators]:
                yield from constants(operand)
        elif isinstance(node, (ast.Tuple, ast.List, ast.Set)) and len(node.elts) > 1:
            found = constants(node)
            if len(found) == len(node.elts):
                yield from found
        elif isinstance(node, ast.Dict) and len(node.keys) > 1:
            keys = [k for k in node.keys if k is not None]
            found = [c for k in keys for c in constants(k)]
            if len(found) == len(keys):
                yield from found


def sizes(found: dict[str, Path]) -> list[str]:
    """Modules over MODULE_LINES lines or without a one-line role; functions
    over FUNCTION_LINES lines."""
    out = []
    for path in found.values():
        text = path.read_text(encoding="utf-8")
        where = _where(path)
        lines = text.count("\n")
        if lines > MODULE_LINES:
            out.append("%s: %d lines" % (where, lines))
        tree = ast.parse(text)
        doc = ast.get_docstring(tree, clean=False)
        if not doc or not doc.splitlines()[0].strip():
            out.append("%s: no first line saying its role" % where)
        for node in ast.walk(tree):
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                length = (node.end_lineno or node.lineno) - node.lineno + 1
                if length > FUNCTION_LINES:
                    out.append("%s:%d %s: %d lines" % (where, node.lineno, node.name, length))
    return out


def main() -> int:
    found = modules()
    problems = ["import cycle: " + " <-> ".join(c) for c in cycles(graph(found))]
    problems += private_imports(found)
    problems += kind_names(found)
    problems += sizes(found)
    for line in problems:
        print(line)
    print("%d modules, %d problems" % (len(found), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
