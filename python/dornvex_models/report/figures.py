"""Figures of one analysed system, as matplotlib ``Figure`` objects, and their files.

``figures(system, analysis)`` gives the figures of one model (no pyplot, no
global backend switch: each figure has a canvas of its own), and
``write_plots`` writes them as PNG, SVG or PDF files; ``svg_markup`` gives a
figure as an SVG element to put inside an HTML page.

- ``sparsity``: where the nonzero coefficients are.  Up to
  ``MARKER_LIMIT`` rows and columns each entry is a square as large as its
  cell of the matrix (never smaller than a fraction of a point, so that a
  sparse matrix does not look dense); above, a density image of the number
  of entries per block of rows and columns, on a log colour scale.
- ``groups``: how many free-variable groups have each number of variables,
  on log axes, the largest group named in the title; one group is said in
  words on the figure.
- ``bounds``: the widths (upper - lower) of the variable bounds before and
  after bound tightening, in decades from the smallest width to the
  largest, with a bar each for fixed (width 0) and infinite widths, so that
  flux bounds of +-1000 and small widths are seen side by side.
"""

from __future__ import annotations

import io
import math
import os
import re
import uuid
from typing import TYPE_CHECKING, Any, Protocol, cast

import numpy as np

from dornvex_models.errors import optional
from dornvex_models.formats import vocabulary
from dornvex_models.output_files import write_atomically
from dornvex_models.safe_text import figure_text
from dornvex_models.system import ConstraintSystem

if TYPE_CHECKING:
    from matplotlib.figure import Figure


#: the figure file formats ``write_plots`` takes
FIGURE_FORMATS = ("png", "svg", "pdf")
#: the figures of a model, in the names of their files (``STEM-KIND.FMT``)
FIGURE_KINDS = ("sparsity", "groups", "bounds")
DEFAULT_DPI = 100
#: the largest number of rows or columns drawn entry by entry
MARKER_LIMIT = 2000
#: the number of blocks of the density image along its longer side
DENSITY_CELLS = 400

_BLUE, _GREY, _RED, _GREEN = "#1f4e79", "#9e9e9e", "#c62828", "#2e7d32"


class Drawn(Protocol):
    """What the figures are drawn from (an ``Analysis``): the number of
    variables of each free-variable group, the tightened bounds, and whether
    the groups were computed."""

    @property
    def groups(self) -> Any | None: ...

    @property
    def group_columns(self) -> np.ndarray: ...

    @property
    def bounds_after(self) -> np.ndarray | None: ...


def _figure(width: float = 6.4, height: float = 4.8, dpi: float = DEFAULT_DPI) -> Figure:
    figure = optional("matplotlib.figure", "matplotlib", "figures")
    agg = optional("matplotlib.backends.backend_agg", "matplotlib", "figures")
    fig: Figure = figure.Figure(figsize=(width, height), dpi=dpi, layout="constrained")
    agg.FigureCanvasAgg(fig)
    return fig


def _words(system: ConstraintSystem) -> tuple[str, str]:
    """What rows and columns are called in this model's format."""
    words = vocabulary(system.format)
    return words.row + "s", words.column + "s"


def _name(system: ConstraintSystem) -> str:
    return figure_text(system.name or "model")


def sparsity(system: ConstraintSystem, dpi: float = DEFAULT_DPI) -> Figure:
    """The sparsity pattern of the constraint matrix."""
    m, n = system.matrix.shape
    rows_word, columns_word = _words(system)
    aspect = m / n if n else 1.0
    width = 6.4
    fig = _figure(width, max(3.0, min(9.0, (width - 1.2) * aspect + 1.4)), dpi)
    ax = fig.add_subplot()
    coo = system.matrix.tocoo()
    if system.nonzeros and max(m, n) <= MARKER_LIMIT:
        # a square per entry, as large as its cell (the axes are about
        # width - 1.2 inches wide)
        cell = 72.0 * min((width - 1.2) / max(n, 1), 7.0 / max(m, 1))
        marker = float(np.clip(cell, 0.6, 8.0))
        ax.plot(
            coo.col,
            coo.row,
            "s",
            markersize=marker,
            markeredgewidth=0,
            color=_BLUE,
            rasterized=system.nonzeros > 5000,
        )
        ax.set_xlim(-0.5, n - 0.5)
        ax.set_ylim(m - 0.5, -0.5)
    elif system.nonzeros:
        LogNorm = optional("matplotlib.colors", "matplotlib", "figures").LogNorm
        scale = max(m, n) / DENSITY_CELLS
        bins = (max(1, math.ceil(m / scale)), max(1, math.ceil(n / scale)))
        counts, _, _ = np.histogram2d(coo.row, coo.col, bins=bins, range=((0, m), (0, n)))
        counts[counts == 0] = np.nan
        image = ax.imshow(
            counts,
            extent=(-0.5, n - 0.5, m - 0.5, -0.5),
            aspect="auto",
            interpolation="nearest",
            cmap="Blues",
            norm=LogNorm(vmin=1, vmax=max(1.0, float(np.nanmax(counts)))),
        )
        fig.colorbar(image, ax=ax, label="nonzeros per block of %.3g x %.3g" % (scale, scale))
    else:
        ax.set_xlim(-0.5, max(n, 1) - 0.5)
        ax.set_ylim(max(m, 1) - 0.5, -0.5)
        ax.text(0.5, 0.5, "no nonzero coefficients", ha="center", transform=ax.transAxes)
    ax.set_xlabel("%s (columns 0 to %d)" % (columns_word, max(n - 1, 0)))
    ax.set_ylabel("%s (rows 0 to %d)" % (rows_word, max(m - 1, 0)))
    density = system.nonzeros / (m * n) if m and n else 0.0
    ax.set_title(
        "Where the coefficients of %s are\n%d %s x %d %s, %d nonzeros (%.2g %% of the matrix)"
        % (_name(system), m, rows_word, n, columns_word, system.nonzeros, 100 * density),
        fontsize="medium",
    )
    return fig


def group_sizes(system: ConstraintSystem, analysis: Drawn, dpi: float = DEFAULT_DPI) -> Figure:
    """How many free-variable groups have each number of variables."""
    fig = _figure(dpi=dpi)
    ax = fig.add_subplot()
    _, columns_word = _words(system)
    sizes = np.asarray(analysis.group_columns, dtype=np.int64)
    values, counts = np.unique(sizes, return_counts=True)
    if values.size:
        ax.bar(values, counts, width=values * 0.25 + 0.5, color=_GREEN, align="center")
        ax.plot(values, counts, "o", color=_GREEN, markersize=4)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlim(0.7, max(10.0, values.max() * 1.6))
        ax.set_ylim(0.7, max(10.0, counts.max() * 1.6))
        if sizes.size == 1:
            ax.text(
                0.5,
                0.5,
                "one group: all %d %s are connected\nthrough shared constraints"
                % (int(sizes[0]), columns_word),
                ha="center",
                va="center",
                transform=ax.transAxes,
            )
    else:
        ax.text(0.5, 0.5, "no groups", ha="center", transform=ax.transAxes)
    ax.set_xlabel("%s in the group (log scale)" % columns_word)
    ax.set_ylabel("number of groups (log scale)")
    largest = int(sizes.max()) if sizes.size else 0
    ax.set_title(
        "Free-variable groups of %s\n%d group%s; the largest has %d %s"
        % (_name(system), sizes.size, "" if sizes.size == 1 else "s", largest, columns_word),
        fontsize="medium",
    )
    return fig


def _width_classes(widths: np.ndarray, edges: np.ndarray) -> list[int]:
    """Counts of widths that are 0, in each decade [edges[k], edges[k+1]),
    and infinite (NaN widths are left out)."""
    finite = widths[np.isfinite(widths) & (widths > 0)]
    decades: np.ndarray | list[int] = (
        np.histogram(np.log10(finite), bins=np.log10(edges))[0] if edges.size > 1 else []
    )
    return [int(np.count_nonzero(widths == 0)), *map(int, decades), int(np.isinf(widths).sum())]


def _power(exponent: int) -> str:
    return "1" if exponent == 0 else "10^%d" % exponent


def bound_widths(system: ConstraintSystem, analysis: Drawn, dpi: float = DEFAULT_DPI) -> Figure:
    """Bars of the bound widths before and after tightening: fixed, one bar
    per decade, infinite."""
    fig = _figure(7.2, 4.8, dpi)
    ax = fig.add_subplot()
    _, columns_word = _words(system)
    before = system.bounds[:, 1].astype(np.float64) - system.bounds[:, 0]
    tightened = cast(np.ndarray, analysis.bounds_after)  # drawn only once they are tightened
    after = tightened[:, 1].astype(np.float64) - tightened[:, 0]
    positive = np.concatenate([w[np.isfinite(w) & (w > 0)] for w in (before, after)])
    if positive.size:
        low = math.floor(math.log10(positive.min()))
        high = max(low + 1, math.floor(math.log10(positive.max())) + 1)
        edges = 10.0 ** np.arange(low, high + 1, dtype=np.float64)
    else:
        low, edges = 0, np.zeros(0)
    labels = ["0\n(fixed)"]
    labels += ["%s to\n%s" % (_power(low + k), _power(low + k + 1)) for k in range(edges.size - 1)]
    labels.append("infinite")
    positions = np.arange(len(labels))
    for offset, widths, label, color in (
        (-0.2, before, "before tightening", _GREY),
        (0.2, after, "after tightening", _RED),
    ):
        counts = _width_classes(widths, edges)
        ax.bar(positions + offset, counts, width=0.4, label=label, color=color)
    ax.set_xticks(positions)
    ax.set_xticklabels(labels, fontsize="small" if len(labels) < 12 else "x-small")
    ax.set_yscale("symlog", linthresh=1)
    ax.set_ylim(0, None)
    ax.set_xlabel("width of the bounds, upper - lower")
    ax.set_ylabel("number of %s" % columns_word)
    ax.set_title(
        "Bounds of the %s of %s before and after bound tightening" % (columns_word, _name(system)),
        fontsize="medium",
    )
    # above the bars, never on them
    ax.legend(loc="lower center", bbox_to_anchor=(0.5, 1.08), ncol=2, frameon=False)
    return fig


def figures(
    system: ConstraintSystem, analysis: Drawn, dpi: float = DEFAULT_DPI
) -> dict[str, Figure]:
    """The figures of one analysed model: a dict ``{"sparsity": Figure,
    "groups": Figure, "bounds": Figure}`` (``groups`` only when the
    free-variable groups were computed, ``bounds`` only when the bounds
    were tightened)."""
    out = {"sparsity": sparsity(system, dpi)}
    if analysis.groups is not None:
        out["groups"] = group_sizes(system, analysis, dpi)
    if analysis.bounds_after is not None:
        out["bounds"] = bound_widths(system, analysis, dpi)
    return out


def write_plots(
    system: ConstraintSystem,
    analysis: Drawn,
    directory: str,
    stem: str,
    figure_format: str = "png",
    dpi: float = DEFAULT_DPI,
    written: list[str] | None = None,
) -> list[str]:
    """Writes ``stem-sparsity.FMT``, ``stem-groups.FMT`` and
    ``stem-bounds.FMT`` into ``directory`` (see ``figures``), each through
    the one writer (``output_files.write_atomically``: a file is replaced
    whole or left as it was); returns their paths.  ``written``, when
    given, receives each path as its file is written (those written before
    a failure, ``OutputError``, are known)."""
    if figure_format not in FIGURE_FORMATS:
        raise ValueError("figure format %r is not one of %s" % (figure_format, FIGURE_FORMATS))
    os.makedirs(directory, exist_ok=True)
    paths = written if written is not None else []
    for kind, fig in figures(system, analysis, dpi).items():
        path = os.path.join(directory, "%s-%s.%s" % (stem, kind, figure_format))

        def save(temporary: str, fig: Figure = fig) -> None:
            fig.savefig(temporary, format=figure_format, dpi=dpi, metadata=_metadata(figure_format))

        write_atomically(path, save)
        paths.append(path)
    return list(paths)


def _metadata(figure_format: str) -> dict[str, None] | None:
    # no creation date: the same model gives the same file
    if figure_format == "svg":
        return {"Date": None}
    if figure_format == "pdf":
        return {"CreationDate": None}
    return None


_SVG_PROLOGUE = re.compile(r"\A.*?(?=<svg\b)", re.S)
_SVG_METADATA = re.compile(r"\s*<metadata>.*?</metadata>", re.S)


def svg_markup(fig: Figure) -> str:
    """The figure as one ``<svg>`` element (text drawn as paths, large
    point clouds as embedded images) for an HTML page."""
    rc_context = optional("matplotlib", "matplotlib", "figures").rc_context
    buffer = io.StringIO()
    # ids of its clip paths and markers unique within a page of many figures
    with rc_context({"svg.hashsalt": uuid.uuid4().hex}):
        fig.savefig(buffer, format="svg", metadata={"Date": None})
    text = _SVG_PROLOGUE.sub("", buffer.getvalue(), count=1)
    return _SVG_METADATA.sub("", text, count=1)
