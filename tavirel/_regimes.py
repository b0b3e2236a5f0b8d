"""Regime changes: where the nearest-neighbour links of a series stop crossing.

Every window is linked to its nearest neighbour. Within one regime (one generator, one state of
a machine, one activity), windows find their neighbours in the same regime, so few links cross
the boundary between two regimes. The arc curve counts, for every boundary, the links that cross
it; the corrected arc curve divides that count by what links to uniformly random windows would
give (``2 a b / (a + b)`` with ``a`` windows before the boundary and ``b`` after it), capped at 1.
Its minima are the change points. (Gharghabi et al., "Matrix Profile VIII: domain agnostic
online semantic segmentation at superhuman performance levels", ICDM 2017.)
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tavirel._api import MatrixProfile
from tavirel._inputs import as_series, count
from tavirel._motifs import profile_of
from tavirel._search import nearest_first
from tavirel._tables import columns_array, frame, window_times

# Near the ends of the series few links can cross a boundary and the ratio is noise: the curve
# is 1 there, and change points keep this far from each other, in windows.
EDGE_WINDOWS_PER_M = 5


@dataclass(frozen=True, eq=False)
class Regimes:
    """The result of `regimes`.

    Attributes
    ----------
    curve : numpy.ndarray of float64, one entry per window
        The corrected arc curve: entry ``k`` is for the boundary just before window ``k``,
        from 0 (no link crosses it: two regimes) to 1 (as many links as random ones would
        give, or more); 1 within ``edge`` windows of either end.
    change_points : tuple of int
        The windows where a new regime starts, in order along the series: the lowest points
        of the curve, each at least ``edge`` windows from the others and from the ends.
    arcs : numpy.ndarray of int64, one entry per window
        The number of links crossing each boundary, before the correction.
    m : int
        Window size.
    edge : int
        Windows left out at each end, and the least distance between change points.
    """

    curve: NDArray[np.float64]
    change_points: tuple[int, ...]
    arcs: NDArray[np.int64]
    m: int
    edge: int
    times: Any = None

    def to_numpy(self) -> NDArray[np.float64]:
        """A float64 array with a row per window and the columns curve, arcs and regime (the
        number of the regime the window's boundary opens: 0 before the first change point)."""
        return columns_array([self.curve, self.arcs, self._regime()])

    def to_pandas(self) -> Any:
        """A pandas DataFrame with a row per window, its columns as in `to_numpy`, indexed by
        the window's start, or by its time when ``T`` was a pandas Series with labels."""
        columns = {"curve": self.curve, "arcs": self.arcs, "regime": self._regime()}
        return frame(columns, np.arange(len(self.curve)), self.times)

    def _regime(self) -> NDArray[np.int64]:
        return np.searchsorted(np.asarray(self.change_points), np.arange(len(self.curve)), "right")

    def __repr__(self) -> str:
        return f"Regimes(change_points={list(self.change_points)}, m={self.m})"


def arc_curve(index: NDArray[np.int64]) -> tuple[NDArray[np.int64], NDArray[np.float64]]:
    """The arc curve of a self-join's nearest-neighbour indices and its corrected form.

    A link from window ``i`` to window ``j`` crosses the boundary before window ``k`` when
    ``min(i, j) < k <= max(i, j)``. Windows without a neighbour (index -1, as windows with a
    missing value are) have no link and do not count among the windows on either side, so a gap
    in the data does not look like a change.
    """
    l = len(index)
    i = np.arange(l)
    linked = index >= 0
    lo = np.minimum(i, index)[linked]
    hi = np.maximum(i, index)[linked]
    steps = np.bincount(lo + 1, minlength=l + 1) - np.bincount(hi + 1, minlength=l + 1)
    arcs = np.cumsum(steps)[:l]
    before = np.concatenate(([0], np.cumsum(linked)[:-1]))  # linked windows before boundary k
    total = int(np.count_nonzero(linked))
    after = total - before
    ideal = 2.0 * before * after / max(total, 1)
    with np.errstate(divide="ignore", invalid="ignore"):
        corrected = np.where(ideal > 0, np.minimum(arcs / ideal, 1.0), 1.0)
    return arcs.astype(np.int64), corrected


def regimes(
    T: ArrayLike,
    m: int,
    n_regimes: int = 2,
    *,
    profile: MatrixProfile | None = None,
    normalize: bool | None = None,
) -> Regimes:
    """Where a series changes regime: the corrected arc curve and its change points.

    Within one regime, windows find their nearest neighbours in the same regime; where the
    nearest-neighbour links stop crossing, the series changes. The curve needs only the
    indices of the self-join, so it costs nothing beyond `matrix_profile`.

    Parameters
    ----------
    T : array_like, 1-D
        The series.
    m : int
        Window size: about one period or one typical event of the series.
    n_regimes : int, default 2
        Number of regimes to split the series into (at least 1): ``n_regimes - 1`` change
        points at most (fewer when the series is too short for them).
    profile : MatrixProfile, optional
        The self-join ``matrix_profile(T, m)`` when already computed (its indices are used).
    normalize : bool, optional
        Distance of the profile computed here: z-normalized (True, the default: regimes of
        different shapes) or raw (False: also regimes of different levels or scales).

    Returns
    -------
    Regimes
        ``curve`` (the corrected arc curve, one value per window), ``change_points`` (window
        starts, in order) and ``arcs`` (the crossing counts).

    Notes
    -----
    The first and last ``edge = min(5 m, l // 4)`` of the ``l`` windows cannot start a regime:
    few links can cross a boundary there. A change at position ``s`` of the series shows at a
    window between ``s - m`` and ``s``: the windows in between hold some of each regime. A
    regime that comes back (A, B, A) links across the one between, so the curve dips less
    there. The change points are the curve's lowest points below 1, however shallow: look at
    ``curve`` at each of them (near 0: a clear change; near 1: none).

    Examples
    --------
    A sine wave that turns into a square wave at 3000:

    >>> import numpy as np
    >>> rng = np.random.default_rng(0)
    >>> t = np.arange(6000)
    >>> T = np.where(t < 3000, np.sin(t * 2 * np.pi / 40), np.sign(np.sin(t * 2 * np.pi / 55)))
    >>> T += 0.3 * rng.standard_normal(6000)
    >>> found = regimes(T, 50)
    >>> change = found.change_points[0]
    >>> 3000 - 50 <= change <= 3000, float(found.curve[change]) < 0.1
    (True, True)
    """
    a = as_series(T)
    n_regimes = count(n_regimes, "n_regimes")
    if profile is not None and not isinstance(profile, MatrixProfile):
        raise TypeError(
            "regimes need the nearest-neighbour indices: pass profile=matrix_profile(T, m), "
            "not distances only"
        )
    mp = profile_of(a, m, profile, normalize)
    m, normalize = mp.m, mp.normalize
    arcs, curve = arc_curve(mp.index)
    l = len(curve)
    edge = min(EDGE_WINDOWS_PER_M * m, l // 4)
    curve[:edge] = 1.0
    curve[l - edge :] = 1.0
    # a boundary no closer than `edge` to another: the lowest points first, while below 1
    banned = curve >= 1.0
    picked = nearest_first(curve, max(edge - 1, 0), n_regimes - 1, banned=banned)
    return Regimes(curve, tuple(sorted(picked)), arcs, m, edge, window_times(T))


__all__ = ["EDGE_WINDOWS_PER_M", "Regimes", "arc_curve", "regimes"]
