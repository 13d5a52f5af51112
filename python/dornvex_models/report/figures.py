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
- ``groups``: how many independent parts of the model (free-variable
  groups) have each number of variables, one bar per size (per decade of
  sizes when there are many), the parts without variables counted in the
  title; where the model is one part, the figure is that sentence
  (``is_sentence``; the page says it in text instead).
- ``bounds``: the widths (upper - lower) of the variable bounds in the file
  and as propagation implies them, in decades from the smallest width to
  the largest, with a bar each for fixed (width 0) and infinite widths, so
  that flux bounds of +-1000 and small widths are seen side by side; the
  title sets the fixed count of propagation beside the LP's.

Every bar has its count above it, with room for it under the frame; the
counts' axis is linear up to ``LINEAR_COUNTS`` and logarithmic from 1
above; powers of ten have real superscripts; every title and label is in
the model's words (reactions and metabolites, or variables and
constraints).
"""

from __future__ import annotations

import io
import math
import os
import re
import uuid
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, Protocol, cast

import numpy as np

from dornvex_models.analysis.answers.results import LP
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
        bar = fig.colorbar(
            image, ax=ax, label="nonzeros per block of %.3g \u00d7 %.3g" % (scale, scale)
        )
        ticker = optional("matplotlib.ticker", "matplotlib", "figures")
        bar.ax.yaxis.set_major_formatter(ticker.FuncFormatter(_tick))
        bar.ax.yaxis.set_minor_formatter(ticker.NullFormatter())
    else:
        ax.set_xlim(-0.5, max(n, 1) - 0.5)
        ax.set_ylim(max(m, 1) - 0.5, -0.5)
        ax.text(0.5, 0.5, "no nonzero coefficients", ha="center", transform=ax.transAxes)
    ax.set_xlabel("%s (columns 0 to %d)" % (columns_word, max(n - 1, 0)))
    ax.set_ylabel("%s (rows 0 to %d)" % (rows_word, max(m - 1, 0)))
    density = system.nonzeros / (m * n) if m and n else 0.0
    ax.set_title(
        "Where the coefficients of %s are\n%s \u00d7 %s, %s (%.2g %% of the matrix)"
        % (
            _name(system),
            _plural(m, rows_word[:-1]),
            _plural(n, columns_word[:-1]),
            _plural(system.nonzeros, "nonzero"),
            100 * density,
        ),
        fontsize="medium",
    )
    return fig


def _plural(count: int, word: str) -> str:
    return "%s %s%s" % (_count(count), word, "" if count == 1 else "s")


def _count(count: int) -> str:
    return f"{count:,}".replace(",", "\u2009")


def _power(exponent: int) -> str:
    """10 to ``exponent`` with a real superscript (mathtext)."""
    return "1" if exponent == 0 else "$10^{%d}$" % exponent


def _bars(
    ax: Any,
    positions: np.ndarray,
    counts: Sequence[int],
    offset: float = 0.0,
    width: float = 0.8,
    **style: Any,
) -> None:
    """Bars with their count written above each (none above an empty one),
    upright where many narrow bars stand side by side."""
    bars = ax.bar(positions + offset, counts, width=width, **style)
    labels = [_count(int(c)) if c else "" for c in counts]
    crowded = len(positions) * (0.8 / width) > 10
    ax.bar_label(
        bars,
        labels=labels,
        padding=2,
        fontsize="x-small" if crowded else "small",
        rotation=90 if crowded else 0,
    )


def _count_axis(ax: Any, largest: int) -> None:
    """The counts' axis: linear up to ``LINEAR_COUNTS``, else logarithmic
    from 1; room above the tallest bar for its count (and the legend)."""
    if largest <= LINEAR_COUNTS:
        ax.set_ylim(0, max(1.0, largest) * 1.45)
        MaxNLocator = optional("matplotlib.ticker", "matplotlib", "figures").MaxNLocator
        ax.yaxis.set_major_locator(MaxNLocator(integer=True))
    else:
        ticker = optional("matplotlib.ticker", "matplotlib", "figures")
        ax.set_yscale("log")
        ax.set_ylim(0.6, largest * 6.0)  # the first tick is 1, a bar of 1 still shows
        ax.yaxis.set_major_locator(ticker.LogLocator(base=10))
        ax.yaxis.set_major_formatter(ticker.FuncFormatter(_tick))
        ax.yaxis.set_minor_formatter(ticker.NullFormatter())


def _tick(value: float, position: int | None = None) -> str:
    """A count on a log axis: 1, 10, 100, 1000, then powers of ten."""
    exponent = round(math.log10(value)) if value > 0 else 0
    return _count(10**exponent) if exponent < 4 else _power(exponent)


#: counts up to this are drawn on a linear axis, larger ones on a log axis
LINEAR_COUNTS = 40
#: at most this many sizes of parts get a bar each; more are put in decades
SIZE_BARS = 12


#: up to this many parts with variables are said in a sentence, not drawn
SAID_PARTS = 3


def parts_sentence(system: ConstraintSystem, analysis: Drawn) -> str | None:
    """What the figure of the independent parts shows when a sentence says
    it all (at most ``SAID_PARTS`` parts with variables); None otherwise."""
    if analysis.groups is None:
        return None
    rows_word, columns_word = _words(system)
    return sizes_sentence(analysis.group_columns, rows_word[:-1], columns_word[:-1])


def sizes_sentence(sizes: Sequence[int] | np.ndarray, row: str, column: str) -> str | None:
    """``parts_sentence`` of parts with ``sizes`` variables each, ``row``
    and ``column`` what rows and columns are called (singular)."""
    sized = sorted((int(n) for n in sizes if n), reverse=True)
    without = len(sizes) - len(sized)
    if len(sized) > SAID_PARTS:
        return None
    if not sized:
        text = "no part of the model has %ss" % column
    elif len(sized) == 1:
        text = "the model is one part: its %s are all linked through shared %ss" % (
            _plural(sized[0], column),
            row,
        )
    else:
        text = "the %ss form %s parts that share no %s, of %s %ss" % (
            column,
            _count(len(sized)),
            row,
            ", ".join(_count(n) for n in sized[:-1]) + " and " + _count(sized[-1]),
            column,
        )
    if without:
        text += "; %s no %s" % (
            _plural(without, row) + (" has" if without == 1 else " have"),
            column,
        )
    return text


def group_sizes(system: ConstraintSystem, analysis: Drawn, dpi: float = DEFAULT_DPI) -> Figure:
    """How many independent parts of the model (free-variable groups) have
    each number of variables; a sentence where that is all there is to
    say (``parts_sentence``)."""
    fig = _figure(dpi=dpi)
    ax = fig.add_subplot()
    rows_word, columns_word = _words(system)
    sizes = np.asarray(analysis.group_columns, dtype=np.int64)
    without = int(np.count_nonzero(sizes == 0))
    sized = sizes[sizes > 0]
    title = "Independent parts of %s: %s" % (_name(system), _plural(int(sizes.size), "part"))
    sentence = parts_sentence(system, analysis)
    if sentence is not None:
        fig.set_label(SENTENCE)
        ax.set_axis_off()
        ax.text(0.5, 0.5, sentence[0].upper() + sentence[1:], ha="center", va="center", wrap=True)
        ax.set_title(title, fontsize="medium")
        ax.set_xlabel("%s in the part" % columns_word)
        ax.set_ylabel("number of parts")
        return fig
    values, counts = np.unique(sized, return_counts=True)
    if values.size <= SIZE_BARS:
        labels = [_count(int(v)) for v in values]
        heights = [int(c) for c in counts]
    else:  # classes that end at 1, 2, 5, 10, 20, 50, ...: 1, 2, 3-5, 6-10, ...
        ends = [1]
        while ends[-1] < int(values.max()):
            ends.append(ends[-1] * 5 // 2 if str(ends[-1])[0] == "2" else ends[-1] * 2)
        heights, labels = [], []
        start = 1
        for end in ends:
            heights.append(int(counts[(values >= start) & (values <= end)].sum()))
            labels.append(
                _count(end) if end == start else "%s\u2013%s" % (_count(start), _count(end))
            )
            start = end + 1
    positions = np.arange(len(labels), dtype=np.float64)
    _bars(ax, positions, heights, color=_GREEN)
    ax.set_xticks(positions)
    ax.set_xticklabels(labels, fontsize="small" if len(labels) < 9 else "x-small")
    _count_axis(ax, max(heights))
    ax.set_xlabel("%s in the part" % columns_word)
    ax.set_ylabel("number of parts")
    subtitle = "the largest has %s" % _plural(int(sizes.max()), columns_word[:-1])
    if without:
        subtitle += "\n%s without %s (%s in no %s) not drawn" % (
            _count(without),
            columns_word,
            rows_word,
            columns_word[:-1],
        )
    ax.set_title(title + "\n" + subtitle, fontsize="medium")
    return fig


#: the label of a figure that is a sentence, not a chart (the page says it in text)
SENTENCE = "sentence"


def is_sentence(fig: Figure) -> bool:
    """Whether ``fig`` only says a sentence (``group_sizes`` of one part)."""
    return fig.get_label() == SENTENCE


def _width_classes(widths: np.ndarray, edges: np.ndarray) -> list[int]:
    """Counts of widths that are 0, in each decade [edges[k], edges[k+1]),
    and infinite (NaN widths are left out)."""
    finite = widths[np.isfinite(widths) & (widths > 0)]
    decades: np.ndarray | list[int] = (
        np.histogram(np.log10(finite), bins=np.log10(edges))[0] if edges.size > 1 else []
    )
    return [int(np.count_nonzero(widths == 0)), *map(int, decades), int(np.isinf(widths).sum())]


def _lp_fixed(analysis: Drawn) -> int | None:
    """How many variables the complete answers fix (None when not by LP)."""
    answers = getattr(analysis, "answers", None)
    fixed = getattr(getattr(answers, "blocked_and_fixed", None), "fixed", None)
    if fixed is None or getattr(fixed, "known_by", None) != LP:
        return None
    return int(fixed.count)


def bound_widths(system: ConstraintSystem, analysis: Drawn, dpi: float = DEFAULT_DPI) -> Figure:
    """Bars of the bound widths in the file and as propagation implies them:
    fixed, one bar per decade, infinite."""
    fig = _figure(7.2, 4.8, dpi)
    ax = fig.add_subplot()
    _, columns_word = _words(system)
    with np.errstate(invalid="ignore", over="ignore"):
        before = system.bounds[:, 1].astype(np.float64) - system.bounds[:, 0]
        tightened = cast(np.ndarray, analysis.bounds_after)  # drawn once they are tightened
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
    positions = np.arange(len(labels), dtype=np.float64)
    largest = 0
    for offset, widths, label, color in (
        (-0.2, before, "in the file", _GREY),
        (0.2, after, "implied by propagation", _RED),
    ):
        counts = _width_classes(widths, edges)
        largest = max(largest, max(counts))
        _bars(ax, positions, counts, offset, 0.4, label=label, color=color)
    ax.set_xticks(positions)
    ax.set_xticklabels(labels, fontsize="small" if len(labels) < 10 else "x-small")
    _count_axis(ax, largest)
    unit = (
        "the model's flux units, often mmol gDW$^{-1}$ h$^{-1}$"
        if columns_word == "reactions"
        else "the variables' own units"
    )
    ax.set_xlabel("width of the bounds, upper \u2212 lower (%s)" % unit)
    ax.set_ylabel("number of %s" % columns_word)
    title = "Bounds of the %s of %s" % (_plural(system.columns, columns_word[:-1]), _name(system))
    lp = _lp_fixed(analysis)
    if lp is not None:
        title += "\nfixed (width 0) by propagation: %s; by LP: %s" % (
            _count(_width_classes(after, edges)[0]),
            _count(lp),
        )
    ax.set_title(title, fontsize="medium")
    ax.legend(loc="best", frameon=True, framealpha=0.9, fontsize="small")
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
_SVG_COMMENT = re.compile(r"<!--.*?-->", re.S)


def svg_markup(fig: Figure) -> str:
    """The figure as one ``<svg>`` element (text drawn as paths, large
    point clouds as embedded images) for an HTML page."""
    rc_context = optional("matplotlib", "matplotlib", "figures").rc_context
    buffer = io.StringIO()
    # ids of its clip paths and markers unique within a page of many figures
    with rc_context({"svg.hashsalt": uuid.uuid4().hex}):
        fig.savefig(buffer, format="svg", metadata={"Date": None})
    text = _SVG_PROLOGUE.sub("", buffer.getvalue(), count=1)
    # no comments (matplotlib writes the glyphs' text in them): the page may
    # carry a section as a data block, where a comment changes its parsing
    return _SVG_COMMENT.sub("", _SVG_METADATA.sub("", text, count=1))
