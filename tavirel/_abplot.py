"""The picture of an AB-join: the first series above its profile against the second, the
second below, the nearest and the farthest windows marked in both and drawn close up."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
from numpy.typing import NDArray

from tavirel._api import MatrixProfile
from tavirel._drawing import (
    SERIES_COLOUR,
    SERIES_LEGEND_COLUMNS,
    closeup,
    closeup_labels,
    draw_discords,
    legend_above,
    legend_entry,
    mark_window,
    share_x,
    shortfall_note,
    shown,
    style,
    trace,
)
from tavirel._motifs import Discord, Motif


def draw_abjoin(
    panels: Sequence[Any],
    zooms: Sequence[Any],
    A: NDArray[np.float64],
    B: NDArray[np.float64],
    xs: tuple[NDArray[Any], NDArray[Any]],
    x_names: tuple[str, str],
    names: tuple[str, str],
    mp: MatrixProfile,
    near: Sequence[Motif],
    far: Sequence[Discord],
    title: str,
) -> None:
    """Draw A, the profile of A's windows against B and B in the three panels, each window of
    `near` (partner in B) in its colour and shape in A and in B, each of `far` in its own in A,
    and a close-up of each in `zooms` (the window of A solid, its nearest window of B dashed).
    `names` name A and B in the panels and legends; `title` heads the figure."""
    ax_a, ax_p, ax_b = panels
    (xa, xb), (a_name, b_name) = xs, names
    m, P, normalize = mp.m, mp.distance, mp.normalize
    share_x([ax_a, ax_p])
    trace(ax_a, xa, A, lw=0.6, color=SERIES_COLOUR)
    trace(ax_p, xa[: len(P)], shown(P), lw=0.6, color=SERIES_COLOUR)
    trace(ax_b, xb, B, lw=0.6, color=SERIES_COLOUR)
    left = iter(zooms)
    entries = []
    for r, mo in enumerate(near):
        colour, marker = style(r)
        i, j = mo.index, mo.partner
        label = f"match {r + 1}: {a_name} {i}, {b_name} {j} (d = {mo.distance:.3g})"
        entries.append(legend_entry(colour, marker, label))
        mark_window(ax_a, xa, A, i, m, colour, marker)
        mark_window(ax_b, xb, B, j, m, colour, marker)
        ax_p.plot([xa[i]], [mo.distance], marker, color=colour, ms=5)
        z = next(left, None)
        if z is not None:
            closeup(
                z,
                f"match {r + 1}",
                A[i : i + m],
                colour,
                f"{a_name} {i}",
                B[j : j + m],
                f"{b_name} {j} (d = {mo.distance:.3g})",
                normalize=normalize,
            )
    draw_discords(far, (ax_a, ax_p), xa, A, mp, left, entries, B, names)
    closeup_labels(zooms, normalize)
    ax_a.set_ylabel(a_name)
    ax_p.set_ylabel(f"distance to {b_name}")
    ax_b.set_ylabel(b_name)
    ax_p.set_xlabel(x_names[0])
    ax_b.set_xlabel(x_names[1])
    ax_p.tick_params(labelbottom=True)
    ax_a.set_xlim(xa[0], xa[-1] if len(xa) > 1 else xa[0] + 1)
    ax_b.set_xlim(xb[0], xb[-1] if len(xb) > 1 else xb[0] + 1)
    note = shortfall_note([("matches", near), ("discords", far)])
    legend_above(ax_a, entries, title, note, SERIES_LEGEND_COLUMNS, title_size="large", spread=True)
    ax_b.set_title(b_name, loc="left")


__all__ = ["draw_abjoin"]
