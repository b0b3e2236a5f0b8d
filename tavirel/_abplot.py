"""The picture of an AB-join: both series, the profile of A against B, matches and far windows."""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
from numpy.typing import NDArray

from tavirel._search import Discord, Motif

_MATCH_COLOURS = ("tab:blue", "tab:green", "tab:purple", "tab:orange", "tab:cyan", "tab:olive")
_FAR_COLOUR = "tab:red"


def plot_abjoin(
    T1: NDArray[np.float64],
    T2: NDArray[np.float64],
    m: int,
    P: NDArray[np.float64],
    matches: Sequence[Motif],
    far: Sequence[Discord],
    path: str,
    fmt: str,
    normalize: bool = True,
) -> None:
    """Draw A above B above the profile of A's windows, each match in its own colour in A and
    B, the discords of A (farthest from B) in red, and write the picture to `path` in format `fmt`.
    Needs matplotlib; drawn without pyplot (Agg)."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    fig = Figure(figsize=(12, 7.5), layout="constrained")
    FigureCanvasAgg(fig)
    ax_a, ax_b, ax_p = fig.subplots(3, 1, height_ratios=(3, 3, 2))
    ax_a.plot(T1, lw=0.6, color="0.3")
    ax_b.plot(T2, lw=0.6, color="0.3")
    shown = np.where(np.isfinite(P), P, np.nan)
    ax_p.plot(shown, lw=0.6, color="0.3")
    ax_p.sharex(ax_a)

    for r, mo in enumerate(matches):
        colour = _MATCH_COLOURS[r % len(_MATCH_COLOURS)]
        i, j = mo.index, mo.partner
        label = f"match {r + 1}: A {i}, B {j} (d = {mo.distance:.3g})"
        ax_a.plot(np.arange(i, i + m), T1[i : i + m], lw=1.6, color=colour, label=label)
        ax_a.axvspan(i, i + m - 1, color=colour, alpha=0.12, lw=0)
        ax_b.plot(np.arange(j, j + m), T2[j : j + m], lw=1.6, color=colour)
        ax_b.axvspan(j, j + m - 1, color=colour, alpha=0.12, lw=0)
        ax_p.plot([i], [mo.distance], "o", color=colour)
    for r, d in enumerate(far):
        i = d.index
        label = f"discord {r + 1}: A {i} (d = {d.distance:.3g})"
        ax_a.plot(np.arange(i, i + m), T1[i : i + m], lw=1.6, color=_FAR_COLOUR, label=label)
        ax_a.axvspan(i, i + m - 1, color=_FAR_COLOUR, alpha=0.12, lw=0)
        ax_p.plot([i], [d.distance], "v", color=_FAR_COLOUR)

    kind = "z-normalized" if normalize else "raw"
    ax_a.set_title(f"AB-join, m = {m} ({kind}): windows of A and their nearest windows in B")
    ax_a.set_ylabel("A")
    ax_b.set_ylabel("B")
    ax_p.set_ylabel("distance to B")
    ax_p.set_xlabel("index in A")
    if matches or far:
        ax_a.legend(loc="upper left", fontsize="small", framealpha=0.8)
    fig.savefig(path, format=fmt, dpi=100)
