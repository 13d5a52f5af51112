"""Sphinx configuration of dornvex's documentation site.

Build: ``nox -s docs`` or ``sphinx-build -W -n -b html docs docs/_build/html``
with the package installed (the API reference is generated from the
installed extension's docstrings and from dornvex_models' docstrings).
Nothing is fetched at build time: no intersphinx, no external images.
"""

from importlib.metadata import PackageNotFoundError, version as _version

project = "dornvex"
author = "The dornvex developers"
copyright = "2026, the dornvex developers"
try:
    release = _version("dornvex")
except PackageNotFoundError:
    release = "unknown"
version = release

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.napoleon",
]
source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
myst_enable_extensions = ["colon_fence", "deflist"]
myst_heading_anchors = 3
exclude_patterns = ["_build"]

html_theme = "furo"
html_title = "dornvex %s" % release
html_static_path = []

autodoc_member_order = "bysource"
autodoc_typehints = "description"
# Types of NumPy, SciPy and the standard library are named in signatures
# but not documented here (no intersphinx without network access).
nitpick_ignore_regex = [
    (r"py:.*", r"(numpy|np|scipy|sp|typing|types|collections|os|pathlib|cobra|highspy)\..*"),
    (r"py:class", r"(optional|callable|array-like|str|int|float|bool|dict|list|tuple)"),
    # matplotlib's Figure, imported for the annotations only.
    (r"py:class", r"(matplotlib\.figure\.)?Figure"),
]

# Only links inside the site are checked; external links are not followed.
linkcheck_ignore = [r"https?://.*"]
