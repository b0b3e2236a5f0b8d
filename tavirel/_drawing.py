"""What every picture of the package shares: the figure and its file, the colours and marker
shapes, the x axis of a pandas series, long series drawn as their envelope, legends that keep
off the data, the marks of a found window and the grid of close-ups."""

from __future__ import annotations

import math
import os
from collections.abc import Iterator, Sequence
from typing import Any, NamedTuple

import numpy as np
from numpy.typing import NDArray

from tavirel._output import atomic_output

MISSING = "tavirel.plot needs matplotlib: pip install 'tavirel[plot]'"

# Eight colours that stay apart under every common colour-vision deficiency and are dark enough
# for thin lines on white (Paul Tol's "muted" scheme without its pale sand). The r-th motif takes
# them in order, the r-th discord four places on, so up to four of each share no colour; beyond
# that, the marker shapes (round and square for motifs, pointed for discords) tell them apart.
PALETTE = ("#332288", "#117733", "#AA4499", "#88CCEE", "#CC6677", "#999933", "#882255", "#44AA99")
MOTIF_MARKERS = ("o", "s", "D", "p", "h", "P", "*", "X")
DISCORD_MARKERS = ("v", "^", "<", ">", "d", "1", "2", "3")
NEIGHBOUR_COLOUR = "0.1"
SERIES_COLOUR = "0.35"
MEAN_COLOUR = "0.05"  # the mean line inside a long curve's envelope

CLOSEUP_COLUMNS = 4  # close-ups per row; more rows as more windows are shown
CLOSEUP_HEIGHT = 2.6  # inches per row of close-ups, their legends above them included
FIGURE_WIDTH = 13.0
# A curve of more values than twice this is drawn as its envelope over this many columns: more
# than the pixel columns of any panel, so the picture is the same, and drawn in a moment.
ENVELOPE_COLUMNS = 2500
ENVELOPE_BLOCK = 1 << 22  # values reduced at a time
# A window narrower than 1 / NARROW of its series spans a few pixels at most: too narrow to see.
NARROW = 300
SERIES_LEGEND_COLUMNS = 4  # entries side by side in the legend above a series
CHANGE_LINE = (0, (6, 3))  # how a regime change is drawn across the panels


def require_matplotlib() -> None:
    """ImportError that says how to install matplotlib, when it is missing."""
    try:
        import matplotlib  # noqa: F401
    except ImportError as e:
        raise ImportError(MISSING) from e


def new_figure(width: float, height: float, to_file: bool) -> Any:
    """A figure with constrained layout: on the Agg canvas, without pyplot, for a file; else
    on pyplot's current backend."""
    if to_file:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure

        fig = Figure(figsize=(width, height), layout="constrained")
        FigureCanvasAgg(fig)
        return fig
    import matplotlib.pyplot as plt

    return plt.figure(figsize=(width, height), layout="constrained")


def save(fig: Any, path: str | os.PathLike[str]) -> None:
    """Write the figure to path, in the format of its suffix (PNG without one), whole or not
    at all."""
    path = os.fspath(path)
    fmt = os.path.splitext(path)[1].lstrip(".").lower() or "png"
    with atomic_output(path) as f:
        fig.savefig(f, format=fmt, dpi=100)


def style(r: int, discord: bool = False) -> tuple[str, str]:
    """Colour and marker shape of the r-th motif (r from 0), or of the r-th discord."""
    shift, markers = (len(PALETTE) // 2, DISCORD_MARKERS) if discord else (0, MOTIF_MARKERS)
    return PALETTE[(r + shift) % len(PALETTE)], markers[r % len(markers)]


def legend_entry(colour: str, marker: str, label: str) -> Any:
    """A legend entry for a marked window: its colour and marker on a line."""
    from matplotlib.lines import Line2D

    return Line2D([], [], color=colour, marker=marker, lw=1.5, ms=6, label=label)


def x_axis(T: Any, n: int) -> tuple[NDArray[Any], str]:
    """The x values of a series of n values and their name: the index of a pandas Series when
    it holds times or increasing numbers, else the positions 0 .. n - 1."""
    index = getattr(T, "index", None)
    if index is None or isinstance(T, np.ndarray) or len(index) != n or n == 0:
        return np.arange(n), "index"
    import pandas as pd

    name = str(index.name) if index.name is not None else None
    if isinstance(index, pd.DatetimeIndex):
        if index.tz is not None:
            index = index.tz_localize(None)  # the local clock times, as the data was recorded
        return index.to_numpy(), name or "time"
    if isinstance(index, pd.RangeIndex):
        return np.asarray(index), name or "index"
    if pd.api.types.is_numeric_dtype(index) and index.is_monotonic_increasing and index.is_unique:
        return index.to_numpy(dtype=np.float64), name or "index"
    return np.arange(n), "index"


class Envelope(NamedTuple):
    """A long curve reduced to the columns it is drawn in: for each run of values, its first x
    and its lowest, highest and mean value (missing values left out; NaN for a run of them)."""

    x: NDArray[Any]
    low: NDArray[np.float64]
    high: NDArray[np.float64]
    mean: NDArray[np.float64]


def envelope(x: NDArray[Any], y: NDArray[Any], columns: int = ENVELOPE_COLUMNS) -> Envelope:
    """y against x in `columns` runs of equal length (the last one shorter)."""
    n = len(y)
    width = -(-n // columns)
    starts = np.arange(0, n, width)
    low, high, mean = (np.empty(len(starts)) for _ in range(3))
    # A block of whole runs at a time: no copy of a long series is ever made whole.
    runs = max(1, ENVELOPE_BLOCK // width)
    for b in range(0, len(starts), runs):
        first, stop = starts[b], min(n, starts[b] + runs * width)
        part = np.asarray(y[first:stop], dtype=np.float64)
        at = starts[b : b + runs] - first
        low[b : b + runs] = np.fmin.reduceat(part, at)
        high[b : b + runs] = np.fmax.reduceat(part, at)
        finite = np.isfinite(part)
        with np.errstate(invalid="ignore", divide="ignore"):
            total = np.add.reduceat(np.where(finite, part, 0.0), at)
            mean[b : b + runs] = total / np.add.reduceat(finite, at)
    return Envelope(x[starts], low, high, mean)


def trace(ax: Any, x: NDArray[Any], y: NDArray[Any], **line: Any) -> Any:
    """Draw y against x as a line; a curve of more than 2 * ENVELOPE_COLUMNS values as its
    envelope: the band from the lowest to the highest value of every column, which covers the
    pixels the whole curve would, edged in the curve's colour, and the columns' means as the
    line. Returns the line."""
    if len(y) <= 2 * ENVELOPE_COLUMNS:
        return ax.plot(x, y, **line)[0]
    e = envelope(x, y)
    # The band's edges drawn as lines too: a lone spike stays as dark as the curve would draw it.
    colour = line.get("color")
    ax.fill_between(e.x, e.low, e.high, color=colour, alpha=0.3, lw=0)
    ax.plot(e.x, e.low, e.x, e.high, color=colour, lw=0.5)
    return ax.plot(e.x, e.mean, **{**line, "color": MEAN_COLOUR})[0]


def mark_window(
    ax: Any, x: NDArray[Any], T: NDArray[np.float64], i: int, m: int, colour: str, marker: str
) -> None:
    """Draw window i of T in colour over the series, shade its span and put its marker above
    it; when the window is too narrow to see at the series' length, its marker on it too."""
    trace(ax, x[i : i + m], T[i : i + m], lw=1.5, color=colour)
    ax.axvspan(x[i], x[i + m - 1], color=colour, alpha=0.15, lw=0)
    ax.plot(
        [x[i]], [1.0], marker, color=colour, ms=7, clip_on=False, transform=ax.get_xaxis_transform()
    )
    if m * NARROW < len(T):
        c = i + m // 2
        ax.plot([x[c]], [T[c]], marker, color=colour, ms=7, mec="white", mew=0.6, zorder=3)


def legend_above(
    ax: Any,
    handles: Sequence[Any],
    title: str | None = None,
    note: str | None = None,
    columns: int = 1,
    size: str = "small",
    title_size: str | None = None,
    spread: bool = False,
) -> None:
    """The legend above the axes' data, and their title above the legend, so that neither ever
    covers a curve, however the data fills the axes. `note` heads the legend. `spread` is for a
    figure's main panel: the title centred, and a legend that fills its columns laid over the
    axes' width."""
    if not handles and not note:
        if title is not None:
            ax.set_title(title, loc="center" if spread else "left", fontsize=title_size)
        return
    expand = spread and len(handles) >= columns  # a short legend stays at the left
    legend = ax.legend(
        handles=handles,
        loc="lower left",
        bbox_to_anchor=(0.0, 1.0, 1.0, 0.0) if expand else (0.0, 1.0),
        mode="expand" if expand else None,
        borderaxespad=0.3,
        frameon=False,
        fontsize=size,
        ncol=max(1, min(columns, len(handles))),
        title=note,
        title_fontsize=size,
        handlelength=2.2,
    )
    if title is None:
        return
    # The legend's height does not depend on the axes' size: the title keeps its room whatever
    # the layout makes of the axes.
    fig = ax.figure
    renderer = fig.canvas.get_renderer() if hasattr(fig.canvas, "get_renderer") else None
    height = legend.get_window_extent(renderer).height * 72.0 / fig.dpi
    ax.set_title(title, loc="center" if spread else "left", fontsize=title_size, pad=height + 6.0)


def shortfall_note(
    kinds: Sequence[tuple[str, Sequence[Any]]], asked: int | None = None
) -> str | None:
    """What the legend (or a command's summary) says of each kind of pick, given as (plural name,
    picks), that holds fewer than were asked for, and why; None when every kind is complete (or
    was given as a plain list). `asked` stands for the number asked of each kind when the caller
    asked for more."""
    lines = []
    for name, found in kinds:
        why = getattr(found, "shortfall", "")
        wanted = getattr(found, "asked", 0) if asked is None else asked
        if why and len(found) < wanted:
            lines.append(f"{len(found)} of {wanted} {name}: {why}")
    return "\n".join(lines) or None


def panel_grid(fig: Any, heights: Sequence[float], closeups: int) -> tuple[list[Any], list[Any]]:
    """Axes stacked over the full width with these heights, then a grid of `closeups` small
    axes, CLOSEUP_COLUMNS to a row."""
    columns = min(max(closeups, 1), CLOSEUP_COLUMNS)
    rows = math.ceil(closeups / columns)
    grid = fig.add_gridspec(
        len(heights) + rows, columns, height_ratios=[*heights, *[CLOSEUP_HEIGHT] * rows]
    )
    panels = [fig.add_subplot(grid[p, :]) for p in range(len(heights))]
    zooms = [
        fig.add_subplot(grid[len(heights) + c // columns, c % columns]) for c in range(closeups)
    ]
    return panels, zooms


def figure_height(heights: Sequence[float], closeups: int) -> float:
    """Inches for panels of these heights and rows of close-ups below them."""
    return sum(heights) + CLOSEUP_HEIGHT * math.ceil(closeups / CLOSEUP_COLUMNS) + 0.4


def share_x(panels: Sequence[Any]) -> None:
    """Panels stacked on one x axis: zooming one zooms all, the labels on the lowest only."""
    for p in panels[1:]:
        p.sharex(panels[0])
    for p in panels[:-1]:
        p.tick_params(labelbottom=False)


def closeup(
    z: Any,
    title: str,
    window: NDArray[np.float64],
    colour: str,
    label: str,
    neighbour: NDArray[np.float64] | None,
    neighbour_label: str,
    others: Sequence[NDArray[np.float64]] = (),
    others_label: str = "",
    normalize: bool = True,
) -> None:
    """A close-up: the window solid in its colour, other occurrences thin behind it, and its
    neighbour dashed on top, so that an exact copy still shows as both lines; the legend and
    the title above the curves."""
    offsets = np.arange(len(window))
    handles = [trace(z, offsets, _shape(window, normalize), color=colour, lw=2.4, label=label)]
    for r, w in enumerate(others):
        line = trace(z, offsets, _shape(w, normalize), color=colour, lw=0.8, alpha=0.45, zorder=1.5)
        if r == 0:
            line.set_label(others_label)
            handles.append(line)
    if neighbour is not None:
        handles.insert(
            1,
            trace(
                z,
                offsets,
                _shape(neighbour, normalize),
                color=NEIGHBOUR_COLOUR,
                lw=1.1,
                ls=(0, (4, 2)),
                label=neighbour_label,
            ),
        )
    z.tick_params(labelsize="x-small")
    legend_above(z, handles, title, size="x-small", title_size="small")


def draw_discords(
    discords: Sequence[Any],
    panels: tuple[Any, Any],
    x: NDArray[Any],
    T: NDArray[np.float64],
    mp: Any,
    zooms: Iterator[Any],
    entries: list[Any],
    neighbours: NDArray[np.float64],
    names: tuple[str, str] = ("", ""),
) -> None:
    """Draw each discord in its colour and shape: its window over the series T (at x) in the
    first panel, its distance on the profile `mp` in the second, and, while `zooms` last, a
    close-up beside its nearest window, a window of `neighbours`; its legend entry goes to
    `entries`. `names` name T and `neighbours` when they are two series."""
    ax_series, ax_profile = panels
    own, other = names
    m, P, normalize = mp.m, mp.distance, mp.normalize
    for r, d in enumerate(discords):
        colour, marker = style(r, discord=True)
        i = d.index
        at = f"{own} {i}" if own else f"{i}"
        entries.append(
            legend_entry(colour, marker, f"discord {r + 1}: {at} (d = {d.distance:.3g})")
        )
        mark_window(ax_series, x, T, i, m, colour, marker)
        ax_profile.plot([x[i]], [shown(P[i : i + 1])[0]], marker, color=colour, ms=7)
        z = next(zooms, None)
        if z is not None:
            j = int(mp.index[i])
            closeup(
                z,
                f"discord {r + 1}",
                T[i : i + m],
                colour,
                f"{own or 'window'} {i}",
                neighbours[j : j + m] if j >= 0 else None,
                f"nearest {f'in {other} ' if other else ''}{j} (d = {d.distance:.3g})",
                normalize=normalize,
            )


def closeup_labels(zooms: Sequence[Any], normalize: bool) -> None:
    """The x label on the lowest close-up of every column."""
    seen: set[int] = set()
    for z in reversed(zooms):
        column = z.get_subplotspec().colspan.start
        if column not in seen:
            seen.add(column)
            z.set_xlabel(
                "offset in window" + (" (z-normalized)" if normalize else ""), fontsize="x-small"
            )


def _shape(w: NDArray[np.float64], normalize: bool) -> NDArray[np.float64]:
    """The window as it is compared: z-normalized (a constant window at 0), or as it is."""
    if not normalize:
        return w
    sd = w.std()
    return w - w.mean() if sd == 0 else (w - w.mean()) / sd


def shown(P: NDArray[np.float64]) -> NDArray[np.float64]:
    """A profile to draw: windows without a distance left blank."""
    return np.where(np.isfinite(P), P, np.nan)


__all__ = [
    "CHANGE_LINE",
    "CLOSEUP_COLUMNS",
    "DISCORD_MARKERS",
    "ENVELOPE_COLUMNS",
    "FIGURE_WIDTH",
    "MISSING",
    "MOTIF_MARKERS",
    "PALETTE",
    "SERIES_COLOUR",
    "SERIES_LEGEND_COLUMNS",
    "Envelope",
    "closeup",
    "closeup_labels",
    "envelope",
    "figure_height",
    "legend_above",
    "legend_entry",
    "mark_window",
    "new_figure",
    "panel_grid",
    "require_matplotlib",
    "save",
    "share_x",
    "shortfall_note",
    "shown",
    "style",
    "trace",
    "x_axis",
]
