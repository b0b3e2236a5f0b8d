"""Profiles over many window lengths at once, and suggestions of a window length."""

from __future__ import annotations

import itertools
import math
import os
import time
from collections.abc import Iterable
from dataclasses import dataclass
from typing import Any, NamedTuple

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tavirel._drawing import new_figure, require_matplotlib, save
from tavirel._inputs import as_series, fraction_of, seconds_of, window
from tavirel._refinement import Refinement


def windows_of(windows: Any, n: int) -> NDArray[np.int64]:
    """A caller's window lengths: a non-empty, strictly increasing sequence of integers, each a
    z-normalized window of a series of n values."""
    if isinstance(windows, (str, bytes)) or not isinstance(windows, (Iterable, range)):
        raise TypeError(f"windows must be a range or a sequence of integers, got {windows!r}")
    ms = [window(m, n, True) for m in windows]
    if not ms:
        raise ValueError("windows is empty")
    if any(b <= a for a, b in itertools.pairwise(ms)):
        raise ValueError(f"windows must be strictly increasing, got {list(windows)!r}")
    return np.array(ms, dtype=np.int64)


def gap_halving(k: int) -> list[int]:
    """Positions 0 .. k-1 in the order that halves the largest remaining gap: both ends, the
    middle, the quarters, ... so that any first part of the order is spread out."""
    order = [0] if k == 1 else [0, k - 1]
    spans = [(0, k - 1)]
    while spans:
        halves = []
        for a, b in spans:
            if b - a > 1:
                mid = (a + b) // 2
                order.append(mid)
                halves += [(a, mid), (mid, b)]
        spans = halves
    return order


# A length whose nearest computed length lies within this share of it starts from that length's
# neighbours (motifs mostly persist over nearby lengths, and a window's neighbour there is a
# close one here); a length farther from every computed one starts with its own quick pass.
_NEAR_LENGTH = 0.1


def nearest_computed(ms: NDArray[np.int64], computed: NDArray[np.bool_], r: int) -> list[int]:
    """The computed lengths next to length r on either side, those within _NEAR_LENGTH of it."""
    below = np.flatnonzero(computed[:r])
    above = r + 1 + np.flatnonzero(computed[r + 1 :])
    sides = ([int(below[-1])] if len(below) else []) + ([int(above[0])] if len(above) else [])
    return [c for c in sides if abs(int(ms[c]) - int(ms[r])) <= _NEAR_LENGTH * ms[r]]


@dataclass(eq=False)
class PanProfile:
    """Matrix profiles of one series over many window lengths, made comparable.

    Attributes
    ----------
    windows : numpy.ndarray of int64
        The window lengths, increasing.
    distance : numpy.ndarray of float64, shape (len(windows), len(T) - windows[0] + 1)
        Row ``r``: the profile of window ``windows[r]`` divided by ``sqrt(2 m)``, so that
        lengths compare (0: an exact copy, 1: uncorrelated, up to ``sqrt(2)``); NaN past the
        windows of that length and in the rows of lengths not computed.
    index : numpy.ndarray of int64, same shape
        The nearest neighbour of each window, -1 where there is none.
    computed : numpy.ndarray of bool
        Which lengths were computed (a run stopped by ``seconds`` leaves some out).
    fraction : float
        Share of each length's pairs compared (1: exact profiles).
    """

    T: NDArray[np.float64]
    windows: NDArray[np.int64]
    distance: NDArray[np.float64]
    index: NDArray[np.int64]
    computed: NDArray[np.bool_]
    fraction: float
    seed: int

    @property
    def motifs(self) -> list[tuple[int, int, float] | None]:
        """Per length, the closest pair ``(window, neighbour, normalized distance)``, None for
        a length not computed or without any pair."""
        return [self._pick(r, np.nanargmin) for r in range(len(self.windows))]

    @property
    def discords(self) -> list[tuple[int, int, float] | None]:
        """Per length, the window farthest from its nearest neighbour ``(window, neighbour,
        normalized distance)``, None as for `motifs`."""
        return [self._pick(r, np.nanargmax) for r in range(len(self.windows))]

    def _pick(self, r: int, which: Any) -> tuple[int, int, float] | None:
        d = np.where(np.isfinite(self.distance[r]), self.distance[r], np.nan)
        if not self.computed[r] or np.isnan(d).all():
            return None
        i = int(which(d))
        return i, int(self.index[r, i]), float(d[i])

    def refine(self, fraction: float | None = 1.0, seconds: float | None = None) -> PanProfile:
        """The same lengths with more of their pairs compared (the same bands as before and
        more, so every distance is at most what it was); lengths not computed yet come in the
        same gap-halving order."""
        return pan_profile(self.T, self.windows, fraction=fraction, seconds=seconds, seed=self.seed)

    def plot(self, path: str | os.PathLike[str] | None = None) -> Any:
        """A heat map: window position across, window length up, normalized distance as
        colour (darker: a closer match); below it the motif distance of each length. Writes
        the file at ``path`` (without pyplot), or returns the figure."""
        require_matplotlib()
        fig = new_figure(13.0, 6.0, path is not None)
        heat, curve = fig.subplots(2, 1, height_ratios=(3, 1))
        shown = np.where(np.isfinite(self.distance), self.distance, np.nan)
        image = heat.imshow(
            shown,
            aspect="auto",
            origin="lower",
            interpolation="nearest",
            cmap="magma",
            extent=(0, shown.shape[1], self.windows[0] - 0.5, self.windows[-1] + 0.5),
        )
        fig.colorbar(image, ax=heat, label="distance / sqrt(2 m)")
        heat.set_xlabel("window start")
        heat.set_ylabel("window length m")
        best = [np.nan if p is None else p[2] for p in self.motifs]
        curve.plot(self.windows, best, marker=".", color="tab:blue")
        curve.set_xlabel("window length m")
        curve.set_ylabel("motif distance")
        if path is None:
            return fig
        save(fig, path)
        return None


def pan_profile(
    T: ArrayLike,
    windows: Iterable[int],
    *,
    fraction: float | None = 1.0,
    seconds: float | None = None,
    seed: int = 0,
) -> PanProfile:
    """z-normalized matrix profiles of ``T`` for every window length in ``windows``.

    The lengths are computed in the order that halves the remaining gaps (the shortest and
    longest, the middle, the quarters, ...), each with ``fraction`` of its pairs compared
    (see `Refinement`), until ``seconds`` have passed, if given: a stopped run has lengths
    spread over the whole range. Below a fraction of 1, a length within a tenth of a length
    computed before it starts from the nearest neighbours found there, on either side
    (`Refinement.try_neighbours`), in place of its own quick pass: motifs mostly persist over
    nearby lengths. Distances are divided by ``sqrt(2 m)`` so that lengths compare.

    Parameters
    ----------
    T : array_like, 1-D
        The series.
    windows : range or sequence of int
        Window lengths, strictly increasing, each at least 3 and at most ``len(T)``.
    fraction : float in (0, 1], default 1
        Share of each length's pairs compared: 1 gives exact profiles.
    seconds : float, optional
        Time budget; lengths not reached are left out (``computed``).
    seed : int, default 0
        The order of each length's bands of pairs.

    Examples
    --------
    >>> import numpy as np
    >>> T = np.cumsum(np.random.default_rng(0).standard_normal(2000))
    >>> pan = pan_profile(T, range(20, 101, 20))
    >>> pan.distance.shape, bool(pan.computed.all())
    ((5, 1981), True)
    """
    a = as_series(T)
    ms = windows_of(windows, a.shape[-1])
    target = fraction_of(fraction)
    budget = seconds_of(seconds)
    start = time.perf_counter()
    width = a.shape[-1] - int(ms[0]) + 1
    distance = np.full((len(ms), width), np.nan)
    index = np.full((len(ms), width), -1, dtype=np.int64)
    computed = np.zeros(len(ms), dtype=bool)
    for r in gap_halving(len(ms)):
        if budget is not None and time.perf_counter() - start >= budget:
            break
        m = int(ms[r])
        refinement = Refinement(a, m, seed=seed)
        near = nearest_computed(ms, computed, r)
        if target is not None and target < 1.0 and near:
            refinement.try_neighbours(index[near, : a.shape[-1] - m + 1])
        d, i = refinement.run(fraction=target).nearest()
        distance[r, : len(d)] = d / math.sqrt(2 * m)
        index[r, : len(i)] = i
        computed[r] = True
    return PanProfile(a, ms, distance, index, computed, 1.0 if target is None else target, seed)


class WindowSuggestion(NamedTuple):
    """A window length worth trying, and why."""

    window: int
    reason: str


def dominant_period(T: NDArray[np.float64], lo: int, hi: int) -> int | None:
    """The lag in [lo, hi] where the autocorrelation of T has its highest peak, if any."""
    x = np.nan_to_num(T - np.nanmean(T))
    f = np.fft.rfft(x, 2 * len(x))
    ac = np.fft.irfft(f * np.conj(f))[: len(x)]
    if ac[0] <= 0:
        return None
    ac = ac / ac[0]
    hi = min(hi, len(x) - 2)
    lags = [k for k in range(max(lo, 1), hi + 1) if ac[k] > ac[k - 1] and ac[k] >= ac[k + 1]]
    if not lags:
        return None
    best = max(lags, key=lambda k: ac[k])
    return best if ac[best] > 0.2 else None


def suggest_window(
    T: ArrayLike, *, windows: Iterable[int] | None = None, count: int = 3
) -> list[WindowSuggestion]:
    """A few window lengths worth trying on ``T``, each with the reason it was picked.

    A suggestion, not an answer: the right length is the length of the events that matter,
    which only the data's owner knows. Three hints are used, all on the distance of the closest
    pair of windows (z-normalized, divided by ``sqrt(2 m)``) at each length of a pan profile
    (`pan_profile`) over ``windows``, and on the series itself: the lengths after which that
    distance rises most steeply (a repeated pattern matches up to its own length), the lengths
    where it is lower than at both neighbouring lengths, and the series' dominant period (the
    highest peak of its autocorrelation).

    Parameters
    ----------
    T : array_like, 1-D
        The series.
    windows : range or sequence of int, optional
        Lengths to look at; default about 30 lengths from 8 to a tenth of the series (at most
        1000), spaced evenly on a log scale.
    count : int, default 3
        Suggestions of each kind from the pan profile (the dominant period comes first, when
        there is one).

    Returns
    -------
    list of WindowSuggestion
        ``(window, reason)``, the strongest first.
    """
    a = as_series(T)
    n = a.shape[-1]
    if windows is None:
        top = max(9, min(1000, n // 10))
        windows = sorted(set(np.geomspace(8, top, 30).round().astype(int).tolist()))
    ms = windows_of(windows, n)
    fraction = 1.0 if n <= 20_000 else 0.05
    pan = pan_profile(a, ms, fraction=fraction)
    best = np.array([np.inf if p is None else p[2] for p in pan.motifs])
    found: list[WindowSuggestion] = []
    period = dominant_period(a, int(ms[0]), int(ms[-1]))
    if period is not None:
        found.append(WindowSuggestion(period, "the dominant period of the series"))
    # A pattern of L values repeats closely in windows up to L long; longer windows take in
    # what surrounds each occurrence, and the closest pair's distance jumps.
    rise = np.diff(best)
    jumps = [r for r in np.argsort(-rise) if np.isfinite(rise[r]) and rise[r] > 0][:count]
    for r in jumps:
        found.append(
            WindowSuggestion(
                int(ms[r]),
                f"the closest pair of windows matches up to this length (distance / sqrt(2 m) "
                f"= {best[r]:.3f}) and much less at {int(ms[r + 1])} ({best[r + 1]:.3f})",
            )
        )
    minima = [
        r
        for r in range(1, len(ms) - 1)
        if np.isfinite(best[r]) and best[r] < best[r - 1] and best[r] <= best[r + 1]
    ]
    for r in sorted(minima, key=lambda r: best[r])[:count]:
        if all(f.window != int(ms[r]) for f in found):
            found.append(
                WindowSuggestion(
                    int(ms[r]),
                    f"its closest pair of windows is nearer (distance / sqrt(2 m) = "
                    f"{best[r]:.3f}) than at the neighbouring lengths",
                )
            )
    return found
