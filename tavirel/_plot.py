"""A series above its matrix profile, with motifs and discords marked."""

from __future__ import annotations

import os
from collections.abc import Sequence
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tavirel import _search
from tavirel._api import MatrixProfile
from tavirel._inputs import as_series, window
from tavirel._io import atomic_output
from tavirel._search import Discord, Motif, profile_of

_MISSING = "tavirel.plot needs matplotlib: pip install 'tavirel[plot]'"
_MOTIF_COLOURS = ("tab:blue", "tab:green", "tab:purple", "tab:orange", "tab:cyan", "tab:olive")
_DISCORD_COLOUR = "tab:red"


def _require_matplotlib() -> None:
    try:
        import matplotlib  # noqa: F401
    except ImportError as e:
        raise ImportError(_MISSING) from e


def plot(
    T: ArrayLike,
    m: int,
    profile: MatrixProfile | ArrayLike | None = None,
    motifs: Sequence[Motif] | int = 1,
    discords: Sequence[Discord] | int = 1,
    ax: Sequence[Any] | None = None,
    *,
    path: str | os.PathLike[str] | None = None,
    normalize: bool = True,
    title: str | None = None,
) -> Any:
    """Draw a series above its matrix profile, motifs and discords highlighted.

    Needs matplotlib (``pip install 'tavirel[plot]'``).

    Parameters
    ----------
    T : array_like, 1-D
        The series.
    m : int
        Window size.
    profile : MatrixProfile, optional
        The matrix profile of ``T`` (from `matrix_profile`); computed when not given.
    motifs : sequence of Motif or int, default 1
        The motifs to mark (both windows of each pair, one colour per pair), or how many of
        the best to find with `motifs`.
    discords : sequence of Discord or int, default 1
        The discords to mark in red, or how many of the top ones to find with `discords`.
    ax : pair of matplotlib Axes, optional
        Where to draw the series and the profile. By default a new figure with two stacked
        axes sharing the index axis.
    path : str or path-like, optional
        Write the figure to this file (format from the suffix, PNG by default). The figure is
        then drawn without pyplot, on the non-interactive Agg canvas.
    normalize : bool, default True
        Distance used for whatever is computed here.
    title : str, optional
        Figure title; by default the window size.

    Returns
    -------
    matplotlib.figure.Figure
        In a new figure, below the series and the profile, one close-up per motif (both
        windows) and per discord (with its nearest window, dashed).

    Examples
    --------
    >>> import numpy as np, os, tempfile
    >>> T = np.cumsum(np.random.default_rng(0).standard_normal(2000))
    >>> png = os.path.join(tempfile.mkdtemp(), "profile.png")
    >>> fig = plot(T, 50, path=png)
    >>> len(fig.axes)   # series, profile, close-ups of the best motif and the top discord
    4
    >>> os.path.getsize(png) > 10_000
    True
    """
    _require_matplotlib()
    T = as_series(T)
    m = window(m, len(T), normalize)
    mp = profile_of(T, m, profile, normalize)
    P = mp.distance
    if isinstance(motifs, int):
        motifs = _search.motifs(T, m, motifs, mp, normalize=normalize) if motifs > 0 else []
    if isinstance(discords, int):
        discords = _search.discords(T, m, discords, mp, normalize=normalize) if discords > 0 else []

    zoom_axes: list[Any] = []
    if ax is not None:
        ax_series, ax_profile = ax
        fig = ax_series.figure
    else:
        zooms = min(len(motifs) + len(discords), 6)
        size = (12, 7.5 if zooms else 5.5)
        if path is not None:
            from matplotlib.backends.backend_agg import FigureCanvasAgg
            from matplotlib.figure import Figure

            fig = Figure(figsize=size, layout="constrained")
            FigureCanvasAgg(fig)
        else:
            import matplotlib.pyplot as plt

            fig = plt.figure(figsize=size, layout="constrained")
        # heights 3 : 2 : 2 for the series, the profile and the row of close-ups
        width = max(zooms, 1)
        names = [f"zoom {c}" for c in range(zooms)]
        layout: list[Any] = (
            [["series"] * width] * 3 + [["profile"] * width] * 2 + [names] * (2 if zooms else 0)
        )
        axes = fig.subplot_mosaic(layout)
        ax_series, ax_profile = axes["series"], axes["profile"]
        ax_profile.sharex(ax_series)
        ax_series.tick_params(labelbottom=False)
        zoom_axes = [axes[name] for name in names]

    x = np.arange(len(T))
    ax_series.plot(x, T, lw=0.6, color="0.3")
    shown = np.where(np.isfinite(P), P, np.nan)  # windows without a distance left blank
    ax_profile.plot(x[: len(P)], shown, lw=0.6, color="0.3")

    def values_of(i: int) -> NDArray[np.float64]:
        w = T[i : i + m]
        return (w - w.mean()) / w.std() if normalize else w

    zooms_left = iter(zoom_axes)
    for r, mo in enumerate(motifs):
        colour = _MOTIF_COLOURS[r % len(_MOTIF_COLOURS)]
        label = f"motif {r + 1}: {mo.index}, {mo.partner} (d = {mo.distance:.3g})"
        for i in (mo.index, mo.partner):
            ax_series.plot(x[i : i + m], T[i : i + m], lw=1.6, color=colour, label=label)
            label = "_nolegend_"
            ax_series.axvspan(i, i + m - 1, color=colour, alpha=0.12, lw=0)
        ax_profile.plot([mo.index, mo.partner], shown[[mo.index, mo.partner]], "o", color=colour)
        z = next(zooms_left, None)
        if z is not None:
            z.plot(values_of(mo.index), color=colour, lw=1.4)
            z.plot(values_of(mo.partner), color="0.2", lw=0.9, ls="--")
            z.set_title(f"motif {r + 1}: {mo.index} and {mo.partner}", fontsize="small")
    for r, d in enumerate(discords):
        label = f"discord {r + 1}: {d.index} (d = {d.distance:.3g})"
        i = d.index
        ax_series.plot(x[i : i + m], T[i : i + m], lw=1.6, color=_DISCORD_COLOUR, label=label)
        ax_series.axvspan(i, i + m - 1, color=_DISCORD_COLOUR, alpha=0.12, lw=0)
        ax_profile.plot([i], [shown[i]], "v", color=_DISCORD_COLOUR)
        z = next(zooms_left, None)
        if z is not None:
            j, dist = int(mp.index[i]), float(P[i])
            z.plot(values_of(i), color=_DISCORD_COLOUR, lw=1.4)
            if np.isfinite(dist):
                z.plot(values_of(j), color="0.2", lw=0.9, ls="--")
            nearest = f", nearest {j}" if np.isfinite(dist) else ""
            z.set_title(f"discord {r + 1}: {i}{nearest}", fontsize="small")
    for z in zoom_axes:
        z.tick_params(labelsize="x-small")
        z.set_xlabel(
            "offset in window" + (" (z-normalized)" if normalize else ""), fontsize="x-small"
        )

    ax_series.set_ylabel("value")
    ax_profile.set_ylabel("distance")
    ax_profile.set_xlabel("index")
    ax_series.set_xlim(0, max(len(T) - 1, 1))
    if motifs or discords:
        ax_series.legend(loc="upper left", fontsize="small", framealpha=0.8)
    kind = "z-normalized" if normalize else "raw"
    ax_series.set_title(title if title is not None else f"matrix profile, m = {m} ({kind})")

    if path is not None:
        path = os.fspath(path)
        fmt = os.path.splitext(path)[1].lstrip(".").lower() or "png"
        with atomic_output(path) as f:
            fig.savefig(f, format=fmt, dpi=100)
    return fig
