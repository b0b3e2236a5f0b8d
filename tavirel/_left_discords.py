"""Left discords: the windows farthest from every earlier window, found without the full join.

Windows are taken in order; a window is dropped as soon as some earlier window is surely nearer
to it than the k-th best score so far, which settles most windows with a direct sum or a few
FFTs over the recent past. Only the windows that clear that bar are searched to the end, and
their scores are exactly those of ``matrix_profile(T, m).left_distance``.
"""

from __future__ import annotations

import sys
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import ArrayLike

from tavirel import _engine
from tavirel._inputs import (
    as_series,
    count,
    exclusion_zone,
    is_integer,
    pick_exclusion,
    window,
)
from tavirel._search import nearest_first

# Windows searched per call into the engine: progress and Ctrl-C between calls stay frequent
# at the highest rates, and the calls' own cost stays negligible.
CHUNK = 1 << 16
# Runs with at least this many windows show their progress on a terminal unless told not to.
PROGRESS_WINDOWS = 1_000_000


@dataclass(frozen=True)
class LeftDiscord:
    """A window unlike every window before it.

    Attributes
    ----------
    index : int
        Start of the window.
    distance : float
        Its distance to its nearest earlier window (outside its exclusion zone): its entry of
        ``matrix_profile(T, m).left_distance``.
    neighbour : int
        Start of that nearest earlier window: its entry of ``left_index``.
    """

    index: int
    distance: float
    neighbour: int


def left_discords(
    T: ArrayLike,
    m: int,
    *,
    start: int,
    k: int = 1,
    exclusion: int | None = None,
    normalize: bool = True,
    progress: bool | None = None,
) -> list[LeftDiscord]:
    """The ``k`` windows from `start` on that are farthest from every earlier window.

    The answer is the one ``discords`` would pick from ``matrix_profile(T, m).left_distance``
    restricted to windows ``start`` and later (distances and neighbours to the last bit, ties to
    the lowest index), but found without the full join: each window's past is searched only
    until a window nearer than the k-th best score so far turns up. On series with repeating
    structure most windows cost a direct sum or two, so series of many millions of points take
    seconds; on pure noise, where every past looks alike, the search does far more work.

    Missing values and constant windows follow ``matrix_profile``: a window with a missing
    value is never reported nor anyone's neighbour.

    Parameters
    ----------
    T : array_like, 1-D
        The series.
    m : int
        Window size.
    start : int
        The first window that may be reported; every window is compared with all windows before
        it. At least ``exclusion_zone(m) + 1`` (earlier windows have no past outside their
        zone) and at most ``len(T) - m``, the last window.
    k : int, default 1
        Number of windows wanted (at least 1); fewer when the series runs out of windows.
    exclusion : int, optional
        Each pick keeps the windows ``i`` with ``abs(i - pick) <= exclusion`` out of the later
        ones, as in ``discords``. Default ``m``.
    normalize : bool, default True
        z-normalized distances; False for raw Euclidean ones.
    progress : bool, optional
        Show the windows done and the best score so far on standard error. Default: on a
        terminal, for runs of a million windows or more.

    Returns
    -------
    list of LeftDiscord
        Largest distance first.

    Examples
    --------
    >>> import numpy as np
    >>> T = np.sin(np.arange(20000) * 2 * np.pi / 50)
    >>> T[15000:15010] += 1.5
    >>> top = left_discords(T, 50, start=1000)
    >>> top[0].index < 15010 and top[0].index + 50 > 15000    # its window holds the bump
    True
    """
    a = as_series(T)
    normalize = bool(normalize)
    m = window(m, len(a), normalize)
    k = count(k, "k")
    separation = pick_exclusion(exclusion, m)
    excl = exclusion_zone(m)
    l = len(a) - m + 1
    start = _start(start, excl, l)
    search = _engine.LeftDiscordSearch(a, m, normalize, excl, start, k, separation)
    show = (
        progress if progress is not None else l - start >= PROGRESS_WINDOWS and sys.stderr.isatty()
    )
    if show:
        _run_with_progress(search, start, l)
    else:
        search.run(l)
    return _picks(search, start, l, k, separation)


def _start(value: Any, excl: int, l: int) -> int:
    if not is_integer(value):
        raise TypeError(f"start must be an integer, got {value!r}")
    value = int(value)
    if value < excl + 1:
        raise ValueError(
            f"start must be at least {excl + 1}: the windows before it have no earlier window "
            f"outside their exclusion zone ({excl} on each side), got {value}"
        )
    if value > l - 1:
        raise ValueError(f"start must be at most {l - 1}, the last window of T, got {value}")
    return value


def _run_with_progress(search: Any, start: int, l: int) -> None:
    from tqdm import tqdm  # type: ignore[import-untyped]

    with tqdm(total=l - start, unit="window", unit_scale=True, file=sys.stderr) as bar:
        while search.next < l:
            done = search.next
            search.run(min(done + CHUNK, l))
            _, distance, _ = search.scored()
            if len(distance):
                bar.set_postfix(best=f"{distance.max():.4g}", refresh=False)
            bar.update(search.next - done)


def _picks(search: Any, start: int, l: int, k: int, separation: int) -> list[LeftDiscord]:
    """The picks among the windows searched to the end: every other window is beaten by k of
    them that no k - 1 picks can all rule out, so the picks are those of the whole profile."""
    index, distance, neighbour = search.scored()
    score = np.full(l - start, -np.inf)
    score[index - start] = distance
    unscored = np.ones(l - start, dtype=bool)
    unscored[index - start] = False
    at = {int(i): n for i, n in zip(index.tolist(), neighbour.tolist())}
    picked = nearest_first(-score, separation, k, banned=unscored)
    return [
        LeftDiscord(index=start + i, distance=float(score[i]), neighbour=at[start + i])
        for i in picked
    ]


__all__ = ["LeftDiscord", "left_discords"]
