"""PNG figures of one analysed system, drawn with matplotlib's Agg canvas
(no display, no global backend switch)."""

import os

import numpy as np

from .safe_text import figure_text


def _figure(width=6.4, height=4.8):
    try:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
    except ImportError:
        from .readers import MissingExtraError

        raise MissingExtraError("matplotlib", "--plots") from None
    fig = Figure(figsize=(width, height), dpi=100)
    FigureCanvasAgg(fig)
    return fig


def _save(fig, path):
    fig.tight_layout()
    fig.savefig(path, format="png")
    return path


def sparsity(system, path):
    """The sparsity pattern of the constraint matrix."""
    m, n = system.matrix.shape
    aspect = m / n if n else 1.0
    fig = _figure(6.4, max(2.4, min(9.0, 6.4 * aspect + 0.8)))
    ax = fig.add_subplot()
    if system.nonzeros:
        marker = float(np.clip(300.0 / np.sqrt(max(m, n, 1)), 0.2, 4.0))
        coo = system.matrix.tocoo()
        ax.plot(coo.col, coo.row, "s", markersize=marker, markeredgewidth=0, color="#1f4e79")
    ax.set_xlim(-0.5, n - 0.5)
    ax.set_ylim(m - 0.5, -0.5)
    ax.set_xlabel("variable (column)")
    ax.set_ylabel("constraint (row)")
    ax.set_title("%s: %d x %d, %d nonzeros" % (figure_text(system.name), m, n, system.nonzeros))
    return _save(fig, path)


def group_sizes(system, analysis, path):
    """How many free-variable groups have each number of variables."""
    fig = _figure()
    ax = fig.add_subplot()
    hist = analysis.summary["free_variable_groups"]["size_histogram"]
    sizes = [h["columns"] for h in hist]
    counts = [h["groups"] for h in hist]
    if sizes:
        positions = np.arange(len(sizes))
        ax.bar(positions, counts, color="#2e7d32")
        step = max(1, len(sizes) // 15)
        ax.set_xticks(positions[::step])
        ax.set_xticklabels([str(s) for s in sizes[::step]])
        if max(counts) > 20 * min(counts):
            ax.set_yscale("log")
    ax.set_xlabel("variables in the group")
    ax.set_ylabel("groups")
    ax.set_title(
        "%s: %d free-variable groups" % (figure_text(system.name), len(analysis.group_columns))
    )
    return _save(fig, path)


def bound_widths(system, analysis, path):
    """Histogram of the widths upper - lower of the variable bounds, before
    and after tightening; fixed and infinite widths are counted in the
    legend."""
    fig = _figure()
    ax = fig.add_subplot()
    before = system.bounds[:, 1].astype(np.float64) - system.bounds[:, 0]
    after = analysis.bounds_after[:, 1].astype(np.float64) - analysis.bounds_after[:, 0]
    positive = np.concatenate([w[np.isfinite(w) & (w > 0)] for w in (before, after)])
    if positive.size:
        lo, hi = np.log10(positive.min()), np.log10(positive.max())
        edges = (
            np.logspace(lo - 0.05, hi + 0.05, 31)
            if hi > lo
            else np.array([positive.min() / 1.5, positive.min() * 1.5])
        )
        ax.set_xscale("log")
    else:
        edges = np.array([0.5, 1.5])
    for widths, label, style in (
        (before, "before", dict(color="#9e9e9e", alpha=0.6)),
        (after, "after", dict(color="#c62828", histtype="step", linewidth=2)),
    ):
        finite = widths[np.isfinite(widths) & (widths > 0)]
        text = "%s: %d plotted, %d fixed (width 0), %d infinite" % (
            label,
            finite.size,
            np.count_nonzero(widths == 0),
            np.count_nonzero(np.isinf(widths)),
        )
        ax.hist(finite, bins=edges, label=text, **style)
    ax.set_xlabel("bound width (upper - lower)")
    ax.set_ylabel("variables")
    ax.set_title("%s: variable bounds before and after ineq_red" % figure_text(system.name))
    ax.legend(loc="best", fontsize="small")
    return _save(fig, path)


def write_plots(system, analysis, directory, stem):
    """Writes ``stem-sparsity.png``, ``stem-groups.png`` and
    ``stem-bounds.png`` into ``directory`` (the last two only when the
    free-variable groups and the bound tightening were run); returns their
    paths."""
    os.makedirs(directory, exist_ok=True)
    join = lambda kind: os.path.join(directory, "%s-%s.png" % (stem, kind))  # noqa: E731
    paths = [sparsity(system, join("sparsity"))]
    if analysis.summary.get("free_variable_groups") is not None:
        paths.append(group_sizes(system, analysis, join("groups")))
    if analysis.bounds_after is not None:
        paths.append(bound_widths(system, analysis, join("bounds")))
    return paths
