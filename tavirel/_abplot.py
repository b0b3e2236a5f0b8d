"""The picture of an AB-join: the first series above its profile against the second, the
second below, the nearest and the farthest windows marked in both and drawn close up."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
from numpy.typing import NDArray

from tavirel._api import MatrixProfile
from tavirel._drawing import (
    DISCORD_COLOURS,
    MOTIF_COLOURS,
    SERIES_COLOUR,
    closeup,
    closeup_labels,
    colours,
    legend_outside,
    mark_window,
    share_x,
    shown,
)
from tavirel._motifs import Discord, Motif


def draw_abjoin(
    panels: Sequence[Any],
    zooms: Sequence[Any],
    A: NDArray[np.float64],
    B: NDArray[np.float64],
    xa: NDArray[Any],
    xb: NDArray[Any],
    x_name: str,
    mp: MatrixProfile,
    near: Sequence[Motif],
    far: Sequence[Discord],
    normalize: bool,
) -> None:
    """Draw A, the profile of A's windows against B and B in the three panels, each window of
    `near` (partner in B) in its colour in A and in B, each of `far` in its warm colour in A,
    and a close-up of each in `zooms` (the window of A solid, its nearest window of B dashed)."""
    ax_a, ax_p, ax_b = panels
    m, P = mp.m, mp.distance
    share_x([ax_a, ax_p])
    ax_a.plot(xa, A, lw=0.6, color=SERIES_COLOUR)
    ax_p.plot(xa[: len(P)], shown(P), lw=0.6, color=SERIES_COLOUR)
    ax_b.plot(xb, B, lw=0.6, color=SERIES_COLOUR)
    left = iter(zooms)
    for r, (mo, colour) in enumerate(zip(near, colours(len(near), MOTIF_COLOURS, "winter"))):
        i, j = mo.index, mo.partner
        mark_window(
            ax_a, xa, A, i, m, colour, f"match {r + 1}: A {i}, B {j} (d = {mo.distance:.3g})"
        )
        mark_window(ax_b, xb, B, j, m, colour, "_nolegend_")
        ax_p.plot([xa[i]], [mo.distance], "o", color=colour, ms=4)
        z = next(left, None)
        if z is not None:
            closeup(
                z,
                f"match {r + 1}",
                A[i : i + m],
                colour,
                f"A {i}",
                B[j : j + m],
                f"B {j} (d = {mo.distance:.3g})",
                normalize=normalize,
            )
    for r, (d, colour) in enumerate(zip(far, colours(len(far), DISCORD_COLOURS, "autumn"))):
        i = d.index
        mark_window(ax_a, xa, A, i, m, colour, f"discord {r + 1}: A {i} (d = {d.distance:.3g})")
        ax_p.plot([xa[i]], [shown(P[i : i + 1])[0]], "v", color=colour, ms=6)
        z = next(left, None)
        if z is not None:
            j = int(mp.index[i])
            closeup(
                z,
                f"discord {r + 1}",
                A[i : i + m],
                colour,
                f"A {i}",
                B[j : j + m] if j >= 0 else None,
                f"nearest in B {j} (d = {d.distance:.3g})",
                normalize=normalize,
            )
    closeup_labels(zooms, normalize)
    ax_a.set_ylabel("T")
    ax_p.set_ylabel("distance to T2")
    ax_b.set_ylabel("T2")
    ax_p.set_xlabel(x_name)
    ax_p.tick_params(labelbottom=True)
    ax_a.set_xlim(xa[0], xa[-1] if len(xa) > 1 else xa[0] + 1)
    ax_b.set_xlim(xb[0], xb[-1] if len(xb) > 1 else xb[0] + 1)
    legend_outside(ax_a)


__all__ = ["draw_abjoin"]
