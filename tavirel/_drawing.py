"""What every picture of the package shares: the figure and its file, the colours, the x axis
of a pandas series, the marks of a found window and the grid of close-ups."""

from __future__ import annotations

import math
import os
from collections.abc import Sequence
from typing import Any

import numpy as np
from numpy.typing import NDArray

from tavirel._output import atomic_output

MISSING = "tavirel.plot needs matplotlib: pip install 'tavirel[plot]'"

# Cool colours for what repeats (motifs, matches), warm ones for what stands out (discords):
# distinct within each kind, and the kinds apart from each other.
MOTIF_COLOURS = ("tab:blue", "tab:green", "tab:purple", "tab:cyan", "tab:olive", "navy", "teal")
DISCORD_COLOURS = ("tab:red", "tab:orange", "tab:brown", "tab:pink", "darkred", "goldenrod")
NEIGHBOUR_COLOUR = "0.1"
SERIES_COLOUR = "0.35"

CLOSEUP_COLUMNS = 4  # close-ups per row; more rows as more windows are shown
CLOSEUP_HEIGHT = 2.3  # inches per row of close-ups
FIGURE_WIDTH = 13.0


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


def colours(k: int, base: Sequence[str], cmap: str) -> list[Any]:
    """k distinct colours: the base ones first, then evenly spaced ones from a colour map."""
    if k <= len(base):
        return list(base[:k])
    from matplotlib import colormaps

    extra = colormaps[cmap](np.linspace(0.1, 0.9, k - len(base)))
    return [*base, *(tuple(c) for c in extra)]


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


def mark_window(
    ax: Any, x: NDArray[Any], T: NDArray[np.float64], i: int, m: int, colour: Any, label: str
) -> None:
    """Draw window i of T in colour over the series, shade its span and put a tick above it,
    which stays visible however long the series."""
    ax.plot(x[i : i + m], T[i : i + m], lw=1.5, color=colour, label=label)
    ax.axvspan(x[i], x[i + m - 1], color=colour, alpha=0.15, lw=0)
    ax.plot(
        [x[i]], [1.0], "v", color=colour, ms=6, clip_on=False, transform=ax.get_xaxis_transform()
    )


def legend_outside(ax: Any) -> None:
    """The axes' legend to its right, outside the data."""
    handles, _ = ax.get_legend_handles_labels()
    if handles:
        ax.legend(
            loc="upper left",
            bbox_to_anchor=(1.01, 1.0),
            borderaxespad=0.0,
            fontsize="small",
            ncol=1 if len(handles) <= 12 else 2,
        )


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
    colour: Any,
    label: str,
    neighbour: NDArray[np.float64] | None,
    neighbour_label: str,
    others: Sequence[NDArray[np.float64]] = (),
    others_label: str = "",
    normalize: bool = True,
) -> None:
    """A close-up: the window solid in its colour, other occurrences thin behind it, and its
    neighbour dashed on top, so that an exact copy still shows as both lines."""
    handles = [z.plot(_shape(window, normalize), color=colour, lw=2.4, label=label)[0]]
    for r, w in enumerate(others):
        line = z.plot(_shape(w, normalize), color=colour, lw=0.8, alpha=0.45, zorder=1.5)[0]
        if r == 0:
            line.set_label(others_label)
            handles.append(line)
    if neighbour is not None:
        handles.insert(
            1,
            z.plot(
                _shape(neighbour, normalize),
                color=NEIGHBOUR_COLOUR,
                lw=1.1,
                ls=(0, (4, 2)),
                label=neighbour_label,
            )[0],
        )
    z.set_title(title, fontsize="small", loc="left")
    z.tick_params(labelsize="x-small")
    z.legend(handles=handles, fontsize="x-small", loc="best", framealpha=0.7, handlelength=2.2)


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
    "CLOSEUP_COLUMNS",
    "DISCORD_COLOURS",
    "FIGURE_WIDTH",
    "MISSING",
    "MOTIF_COLOURS",
    "SERIES_COLOUR",
    "closeup",
    "closeup_labels",
    "colours",
    "figure_height",
    "legend_outside",
    "mark_window",
    "new_figure",
    "panel_grid",
    "require_matplotlib",
    "save",
    "share_x",
    "shown",
    "x_axis",
]
