"""A series above its matrix profile, with motifs, discords and regime changes marked, and a
close-up of every window found; or the same for an AB-join."""

from __future__ import annotations

import os
from collections.abc import Sequence
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tavirel._abplot import draw_abjoin
from tavirel._api import MatrixProfile, join_profile
from tavirel._drawing import (
    CHANGE_LINE,
    FIGURE_WIDTH,
    SERIES_COLOUR,
    SERIES_LEGEND_COLUMNS,
    closeup,
    closeup_labels,
    draw_discords,
    figure_height,
    legend_above,
    legend_entry,
    mark_window,
    new_figure,
    panel_grid,
    require_matplotlib,
    save,
    share_x,
    shortfall_note,
    shown,
    style,
    trace,
    x_axis,
)
from tavirel._inputs import ABJoin, ab_window, as_series, count
from tavirel._motifs import Discord, Motif, abjoin_picks, find_discords, find_motifs, profile_of
from tavirel._regimes import Regimes
from tavirel._regimes import regimes as find_regimes

SERIES_HEIGHT, PROFILE_HEIGHT, REGIMES_HEIGHT = 3.0, 2.0, 1.4


def plot(
    T: ArrayLike,
    m: int,
    profile: MatrixProfile | ArrayLike | None = None,
    motifs: Sequence[Motif] | int = 1,
    discords: Sequence[Discord] | int = 1,
    ax: Sequence[Any] | None = None,
    *,
    T2: ArrayLike | None = None,
    regimes: Regimes | int | None = None,
    path: str | os.PathLike[str] | None = None,
    normalize: bool | None = None,
    title: str | None = None,
) -> Any:
    """Draw a series above its matrix profile, with what was found in it marked.

    Each motif (all its occurrences) and each discord gets its own colour, listed in a legend
    beside the series; below, a close-up of every one of them (the window solid, its nearest
    neighbour dashed on top), four to a row. Needs matplotlib (``pip install 'tavirel[plot]'``).

    Parameters
    ----------
    T : array_like, 1-D
        The series. A pandas Series with a DatetimeIndex (or an increasing numeric index) is
        drawn against its index.
    m : int
        Window size.
    profile : MatrixProfile or array_like, optional
        The matrix profile of ``T`` (from `matrix_profile`; with ``T2``, the AB-join
        ``matrix_profile(T, m, T2)``); computed when not given.
    motifs : sequence of Motif or int, default 1
        The motifs to mark, or how many of the best to find with `motifs`. With ``T2``: the
        windows of ``T`` nearest to ``T2``, or how many.
    discords : sequence of Discord or int, default 1
        The discords to mark, or how many of the top ones to find with `discords`. With
        ``T2``: the windows of ``T`` farthest from ``T2``, or how many.
    ax : sequence of matplotlib Axes, optional
        Where to draw the panels, without close-ups: the series and the profile (and the
        regime curve when ``regimes`` is given); with ``T2``: ``T``, its profile and ``T2``.
        By default a new figure.
    T2 : array_like, 1-D, optional
        A second series: draw the AB-join of ``T`` against it (``T`` above the profile of its
        windows, ``T2`` below), each match in its colour in both.
    regimes : Regimes or int, optional
        The result of `regimes`, or a number of regimes to find: adds the corrected arc curve
        below the profile and marks the change points on every panel.
    path : str or path-like, optional
        Write the figure to this file (format from the suffix, PNG by default). The figure is
        then drawn without pyplot, on the non-interactive Agg canvas.
    normalize : bool, optional
        Distance used for whatever is computed here; default the kind of a given MatrixProfile,
        else True (z-normalized).
    title : str, optional
        Figure title; by default the kind of profile and the window size.

    Returns
    -------
    matplotlib.figure.Figure

    Examples
    --------
    >>> import numpy as np, os, tempfile
    >>> T = np.cumsum(np.random.default_rng(0).standard_normal(2000))
    >>> png = os.path.join(tempfile.mkdtemp(), "profile.png")
    >>> fig = plot(T, 50, motifs=2, discords=2, path=png)
    >>> len(fig.axes)   # series, profile, close-ups of two motifs and two discords
    6
    >>> [a.get_title(loc="left") for a in fig.axes[2:4]]
    ['motif 1', 'motif 2']
    >>> os.path.getsize(png) > 10_000
    True
    """
    require_matplotlib()
    a = as_series(T)
    if T2 is not None:
        return _plot_abjoin(a, T, T2, m, profile, motifs, discords, ax, path, normalize, title)
    mp = profile_of(a, m, profile, normalize)
    m = mp.m
    if isinstance(motifs, int):
        k = count(motifs, "motifs", 0)
        motifs = find_motifs(a, m, mp.normalize, k, mp, mp.distance) if k else []
    if isinstance(discords, int):
        k = count(discords, "discords", 0)
        discords = find_discords(mp.distance, k, m) if k else []
    if isinstance(regimes, int):
        regimes = find_regimes(a, m, regimes, profile=mp) if count(regimes, "regimes", 0) else None
    if regimes is not None and (regimes.m != m or len(regimes.curve) != len(mp)):
        raise ValueError(f"regimes are for windows of {regimes.m}, not of this profile's {m}")
    return draw_selfjoin(a, mp, motifs, discords, regimes, ax, path, title, T)


def draw_selfjoin(
    a: NDArray[np.float64],
    mp: MatrixProfile,
    motifs: Sequence[Motif],
    discords: Sequence[Discord],
    regimes: Regimes | None = None,
    ax: Sequence[Any] | None = None,
    path: str | os.PathLike[str] | None = None,
    title: str | None = None,
    source: Any = None,
) -> Any:
    """`plot` of inputs already checked: the series `a`, its self-join `mp` and what was found
    in it; `source`, the caller's series, gives the x axis (its pandas index) when given."""
    m, normalize = mp.m, mp.normalize
    x, x_name = x_axis(a if source is None else source, len(a))
    heights = [SERIES_HEIGHT, PROFILE_HEIGHT] + ([REGIMES_HEIGHT] if regimes is not None else [])
    fig, panels, zooms = _figure(
        ax, heights, len(motifs) + len(discords), path is not None, "for these panels"
    )
    share_x(panels)
    ax_series, ax_profile = panels[:2]

    trace(ax_series, x, a, lw=0.6, color=SERIES_COLOUR)
    P = mp.distance
    trace(ax_profile, x[: len(P)], shown(P), lw=0.6, color=SERIES_COLOUR)
    left = iter(zooms)
    entries = []
    for r, mo in enumerate(motifs):
        colour, marker = style(r)
        where = [o.index for o in mo.occurrences] or [mo.index, mo.partner]
        more = f" +{len(where) - 2}" if len(where) > 2 else ""
        label = f"motif {r + 1}: {mo.index}, {mo.partner}{more} (d = {mo.distance:.3g})"
        entries.append(legend_entry(colour, marker, label))
        for i in where:
            mark_window(ax_series, x, a, i, m, colour, marker)
        ax_profile.plot(x[where], shown(P[where]), marker, color=colour, ms=5, ls="none")
        z = next(left, None)
        if z is not None:
            closeup(
                z,
                f"motif {r + 1}",
                a[mo.index : mo.index + m],
                colour,
                f"window {mo.index}",
                a[mo.partner : mo.partner + m],
                f"nearest {mo.partner} (d = {mo.distance:.3g})",
                [a[i : i + m] for i in where[2:]],
                f"{len(where) - 2} more occurrence{'s' if len(where) > 3 else ''}",
                normalize,
            )
    draw_discords(discords, (ax_series, ax_profile), x, a, mp, left, entries, a)
    closeup_labels(zooms, normalize)
    if regimes is not None:
        _draw_regimes(panels, x, regimes)

    ax_series.set_ylabel("value")
    ax_profile.set_ylabel("distance")
    panels[-1].set_xlabel(x_name)
    ax_series.set_xlim(x[0], x[-1] if len(x) > 1 else x[0] + 1)
    kind = "z-normalized" if normalize else "raw"
    legend_above(
        ax_series,
        entries,
        title if title is not None else f"matrix profile, m = {m} ({kind})",
        shortfall_note([("motifs", motifs), ("discords", discords)]),
        columns=SERIES_LEGEND_COLUMNS,
        title_size="large",
        spread=True,
    )
    if path is not None:
        save(fig, path)
    return fig


def _draw_regimes(panels: Sequence[Any], x: NDArray[Any], found: Regimes) -> None:
    """The corrected arc curve in the last panel, each change point a line across all panels,
    all of them named in the legend."""
    ax = panels[-1]
    l = len(found.curve)
    trace(ax, x[:l], found.curve, lw=0.8, color="tab:gray")
    ax.set_ylim(0, 1.05)
    ax.set_ylabel("arc curve")
    for k in found.change_points:
        for p in panels:
            p.axvline(x[k], color="black", lw=1.0, ls=CHANGE_LINE)
        ax.annotate(
            str(k),
            (x[k], found.curve[k]),
            xytext=(4, 2),
            textcoords="offset points",
            fontsize="x-small",
        )
    points = list(found.change_points)
    if points:
        from matplotlib.lines import Line2D

        named = ", ".join(str(k) for k in points)
        label = f"regime change{'s' if len(points) > 1 else ''} at {named}"
        legend_above(ax, [Line2D([], [], color="black", lw=1.0, ls=CHANGE_LINE, label=label)])


def _plot_abjoin(
    a: NDArray[np.float64],
    T: ArrayLike,
    T2: ArrayLike,
    m: int,
    profile: MatrixProfile | ArrayLike | None,
    near: Sequence[Motif] | int,
    far: Sequence[Discord] | int,
    ax: Sequence[Any] | None,
    path: str | os.PathLike[str] | None,
    normalize: bool | None,
    title: str | None,
) -> Any:
    """`plot` with T2: the checks and the picks, then the drawing."""
    b = as_series(T2, "T2")
    if isinstance(profile, MatrixProfile):
        if profile.exclusion is not None:
            raise ValueError("with T2, profile must be the AB-join matrix_profile(T, m, T2)")
        normalize = profile.normalize if normalize is None else normalize
    normalize = True if normalize is None else bool(normalize)
    m = ab_window(m, a, b, normalize, ("T", "T2"))
    if isinstance(profile, MatrixProfile):
        if profile.normalize != normalize or profile.m != m or len(profile) != len(a) - m + 1:
            raise ValueError("profile is not the AB-join of T against T2 for this m")
        mp = profile
    else:
        mp = join_profile(ABJoin(a, b, m, normalize))
    if isinstance(near, int):
        near = abjoin_picks(mp, count(near, "motifs", 0))[0]
    if isinstance(far, int):
        far = abjoin_picks(mp, count(far, "discords", 0))[1]
    return draw_abjoin_figure(a, b, mp, near, far, ax, path, title, (T, T2))


def draw_abjoin_figure(
    a: NDArray[np.float64],
    b: NDArray[np.float64],
    mp: MatrixProfile,
    near: Sequence[Motif],
    far: Sequence[Discord],
    ax: Sequence[Any] | None = None,
    path: str | os.PathLike[str] | None = None,
    title: str | None = None,
    sources: tuple[Any, Any] | None = None,
    names: tuple[str, str] | None = None,
) -> Any:
    """`plot` with T2 of inputs already checked: the series `a` and `b`, their AB-join `mp`
    and the windows picked from it; `sources`, the caller's series, give the x axes (and the
    panels' names, from pandas Series' names); `names` names the two series (a file's name)."""
    m, normalize = mp.m, mp.normalize
    x, x_name = x_axis(a if sources is None else sources[0], len(a))
    x2, x2_name = x_axis(b if sources is None else sources[1], len(b))
    if names is None:
        names = (
            series_name(sources and sources[0], "T"),
            series_name(sources and sources[1], "T2"),
        )
    fig, panels, zooms = _figure(
        ax,
        [SERIES_HEIGHT, PROFILE_HEIGHT, SERIES_HEIGHT],
        len(near) + len(far),
        path is not None,
        "(T, its profile, T2)",
    )
    kind = "z-normalized" if normalize else "raw"
    if title is None:
        title = f"AB-join, m = {m} ({kind}): windows of {names[0]} and their nearest in {names[1]}"
    draw_abjoin(panels, zooms, a, b, (x, x2), (x_name, x2_name), names, mp, near, far, title)
    if path is not None:
        save(fig, path)
    return fig


def series_name(source: Any, default: str) -> str:
    """The name of a pandas Series (when it has a text one), else `default`."""
    name = getattr(source, "name", None) if not isinstance(source, np.ndarray) else None
    return name if isinstance(name, str) and name else default


def _figure(
    ax: Sequence[Any] | None, heights: list[float], closeups: int, to_file: bool, what: str
) -> tuple[Any, list[Any], list[Any]]:
    """The figure, its panels and its close-ups: the caller's axes (one per panel, no
    close-ups), or a new figure with room for them."""
    if ax is not None:
        if len(ax) != len(heights):
            raise ValueError(f"ax must hold {len(heights)} axes {what}, got {len(ax)}")
        return ax[0].figure, list(ax), []
    fig = new_figure(FIGURE_WIDTH, figure_height(heights, closeups), to_file)
    return (fig, *panel_grid(fig, heights, closeups))


__all__ = ["plot"]
