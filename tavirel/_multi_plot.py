"""A multidimensional series, one panel per dimension, with each motif's occurrences marked in
the dimensions it spans, and a close-up of every motif in each of them."""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any

from tavirel._drawing import (
    CLOSEUP_COLUMNS,
    FIGURE_WIDTH,
    SERIES_COLOUR,
    SERIES_LEGEND_COLUMNS,
    closeup,
    closeup_labels,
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
    style,
    trace,
    x_axis,
)

if TYPE_CHECKING:
    from tavirel._multi_motifs import MultiMotifs

DIMENSION_HEIGHT = 1.7  # inches per dimension's panel
# Up to this many dimensions are all drawn, so that the reader sees where a motif is absent too;
# beyond it, only the dimensions some motif spans.
ALL_DIMENSIONS = 8


def draw_multi_motifs(
    found: MultiMotifs, path: str | os.PathLike[str] | None = None, title: str | None = None
) -> Any:
    """`MultiMotifs.plot`: the figure, written to `path` when given."""
    require_matplotlib()
    mp = found.profile
    a, m, names = mp.series, mp.m, mp.names
    d, n = a.shape
    spanned = sorted({int(s) for motif in found for s in motif.dimensions})
    shown = list(range(d)) if d <= ALL_DIMENSIONS else spanned or [0]
    zoomed = [
        (r, int(s)) for r, motif in enumerate(found) for s in motif.dimensions[:CLOSEUP_COLUMNS]
    ]
    heights = [DIMENSION_HEIGHT] * len(shown)
    fig = new_figure(FIGURE_WIDTH, figure_height(heights, len(zoomed)), path is not None)
    panels, zooms = panel_grid(fig, heights, len(zoomed))
    share_x(panels)
    x, x_name = x_axis(found.source if found.source is not None else a[0], n)

    for p, s in zip(panels, shown):
        trace(p, x, a[s], lw=0.6, color=SERIES_COLOUR)
        p.set_ylabel(names[s], rotation=0, ha="right", va="center")
        p.set_xlim(x[0], x[-1] if n > 1 else x[0] + 1)
    entries = []
    for r, motif in enumerate(found):
        colour, marker = style(r)
        where = [o.index for o in motif.occurrences]
        more = f" +{len(where) - 2}" if len(where) > 2 else ""
        spans = ", ".join(motif.names)
        entries.append(
            legend_entry(
                colour,
                marker,
                f"motif {r + 1} in {spans}: {motif.index}, {motif.partner}{more} "
                f"(d = {motif.distance:.3g})",
            )
        )
        for p, s in zip(panels, shown):
            if s in motif.dimensions:
                for i in where:
                    mark_window(p, x, a[s], i, m, colour, marker)
    for z, (r, s) in zip(zooms, zoomed):
        motif = found[r]
        colour, _ = style(r)
        i, j = motif.index, motif.partner
        others = [o.index for o in motif.occurrences[2:]]
        closeup(
            z,
            f"motif {r + 1}: {names[s]}",
            a[s, i : i + m],
            colour,
            f"window {i}",
            a[s, j : j + m],
            f"nearest {j}",
            [a[s, o : o + m] for o in others],
            f"{len(others)} more occurrence{'s' if len(others) > 1 else ''}",
            mp.normalize,
        )
    closeup_labels(zooms, mp.normalize)
    panels[-1].set_xlabel(x_name)
    kind = "z-normalized" if mp.normalize else "raw"
    if title is None:
        left_out = "" if len(shown) == d else f"; {d - len(shown)} other dimensions not drawn"
        title = f"multidimensional motifs, m = {m} ({kind}){left_out}"
    legend_above(
        panels[0],
        entries,
        title,
        shortfall_note([("motifs", found)]),
        columns=min(SERIES_LEGEND_COLUMNS, 2),
        title_size="large",
        spread=True,
    )
    if not len(found):
        panels[0].text(0.5, 0.5, "no motif found", transform=panels[0].transAxes, ha="center")
    if path is not None:
        save(fig, path)
    return fig


__all__ = ["draw_multi_motifs"]
