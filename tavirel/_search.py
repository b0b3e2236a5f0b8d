"""Distance profiles and query search: the distances of one window or query to every window of a
series, and the matches picked from them, nearest first."""

from __future__ import annotations

import operator
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from typing import Any, overload

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tavirel import _engine
from tavirel._inputs import (
    as_series,
    count,
    distance_limit,
    is_integer,
    pick_exclusion,
    query,
    window,
)
from tavirel._tables import columns_array, frame, window_times


@dataclass(frozen=True)
class Match:
    """A window close to a query (or to a motif's window).

    Attributes
    ----------
    index : int
        Start of the window.
    distance : float
        Its distance to the query.
    """

    index: int
    distance: float


@dataclass(frozen=True, eq=False)
class Matches(Sequence[Match]):
    """The result of `match`: the distance profile of a query and the matches found in it.

    It is a sequence of `Match` records, nearest first (``matches[0]``, ``len(matches)``,
    ``for x in matches``).

    Attributes
    ----------
    profile : numpy.ndarray of float64
        Distance from the query to every window of the series, ``inf`` for windows with a
        missing value.
    matches : tuple of Match
        The windows within ``max_distance``, nearest first, each outside the others' zones.
    max_distance : float
        The limit used (the default one when none was given).
    exclusion : int
        The zone kept around each match.
    times : pandas.Index or None
        When ``T`` was a pandas Series with labels: the label of each window's first value.
    """

    profile: NDArray[np.float64]
    matches: tuple[Match, ...]
    max_distance: float
    exclusion: int
    times: Any = None

    def to_numpy(self) -> NDArray[np.float64]:
        """The matches as a float64 array with the columns index and distance, nearest first."""
        return matches_array(self.matches)

    def to_pandas(self) -> Any:
        """The matches as a pandas DataFrame with the column distance, nearest first, indexed
        by the window's start, or by its time when ``T`` was a pandas Series with labels."""
        return frame({"distance": [x.distance for x in self]}, self.index, self.times)

    @overload
    def __getitem__(self, r: int) -> Match: ...
    @overload
    def __getitem__(self, r: slice) -> tuple[Match, ...]: ...
    def __getitem__(self, r: int | slice) -> Match | tuple[Match, ...]:
        return self.matches[r]

    def __len__(self) -> int:
        return len(self.matches)

    def __iter__(self) -> Iterator[Match]:
        return iter(self.matches)

    @property
    def index(self) -> NDArray[np.int64]:
        """The starts of the matches, nearest first."""
        return np.array([x.index for x in self.matches], dtype=np.int64)

    def __repr__(self) -> str:
        shown = ", ".join(f"{x.index} ({x.distance:.3g})" for x in self.matches[:5])
        more = f", ... {len(self) - 5} more" if len(self) > 5 else ""
        return f"Matches([{shown}{more}], max_distance={self.max_distance:.3g})"


def matches_array(found: Sequence[Any]) -> NDArray[np.float64]:
    """Records with an index and a distance as rows (index, distance) of a float64 array."""
    return columns_array([[x.index for x in found], [x.distance for x in found]]).reshape(-1, 2)


# A window is like another when their z-normalized windows correlate at least this much:
# r = 1 - d^2 / (2 m) for the z-normalized distance d, so r >= 0.9 is d <= sqrt(0.2 m).
LIKE_CORRELATION = 0.9


def like_distance(m: int) -> float:
    """The z-normalized distance of two windows of m values that correlate with
    r = LIKE_CORRELATION: ``sqrt(2 m (1 - r))``."""
    return float(np.sqrt(2.0 * m * (1.0 - LIKE_CORRELATION)))


def default_max_distance(D: NDArray[np.float64], q: NDArray[np.float64], normalize: bool) -> float:
    """The distance under which a window counts as a match of the window or query q when the
    caller sets no limit: the distance at which their z-normalized shapes correlate with
    r = LIKE_CORRELATION, ``sqrt(2 m (1 - r))``; for raw distances the same, times the standard
    deviation of q (the scale of its shape). Never below the smallest finite distance in D, so
    that the nearest window always counts.

    Unlike a cut-off taken from the spread of D, it does not let chance resemblances in: in a
    long series of noise some windows always fall two standard deviations below the mean.
    """
    limit = like_distance(len(q)) * (1.0 if normalize else float(q.std()))
    finite = D[np.isfinite(D)]
    return float(max(limit, finite.min())) if finite.size else np.inf


def nearest_first(
    D: NDArray[np.float64],
    excl: int,
    limit: int | None = None,
    max_distance: float = np.inf,
    banned: NDArray[np.bool_] | None = None,
    width: int = 1,
) -> list[int]:
    """Windows in order of increasing D (the lowest index among equals), each outside the zones
    (see `ban`, with `excl` and `width`) of those before it and off `banned`, while
    D <= max_distance; at most `limit` of them. A window without a finite D (one with a
    missing value) is never picked, whatever the limit. `banned` gets the zones of the windows
    picked."""
    banned = np.zeros(len(D), dtype=bool) if banned is None else banned
    picked: list[int] = []
    if limit == 0:
        return picked
    candidates = np.flatnonzero(np.isfinite(D) & (D <= max_distance) & ~banned)
    for i in candidates[np.argsort(D[candidates], kind="stable")].tolist():
        if banned[i]:
            continue
        picked.append(i)
        ban(banned, i, excl, width=width)
        if len(picked) == limit:
            break
    return picked


def ban(a: NDArray[Any], i: int, excl: int, value: object = True, width: int = 1) -> None:
    """Set the zone of window i in a: the windows k that come within `excl` of the `width`
    values from i on either side, ``abs(i - k) <= excl + width - 1``.

    ``width=1`` is the zone around a start, ``abs(i - k) <= excl``. A reported event takes its
    whole window (``width=m``): a window that starts within `excl` after its end holds only the
    far end of an event that filled it, one that ends within `excl` before its start only the
    near end, and either is the same event, not another one.
    """
    reach = excl + width - 1
    a[max(i - reach, 0) : i + reach + 1] = value


def _is_window_start(i: Any) -> bool:
    return np.ndim(i) == 0 and is_integer(i)


def distance_profile(
    T: ArrayLike, Q: int | ArrayLike, m: int | None = None, *, normalize: bool = True
) -> NDArray[np.float64]:
    """Distances from one window, or from a query, to every window of a series.

    Each distance is summed directly from the two windows, so it is exact far from zero and
    follows the package's rules for missing values and constant windows.

    Parameters
    ----------
    T : array_like, 1-D
        The series.
    Q : int or array_like, 1-D
        The start ``i`` of a window of ``T`` (``0 <= i <= len(T) - m``), or a query: any
        series of ``m`` values, without missing ones.
    m : int, optional
        Window size; needed with a window start, implied by a query's length.
    normalize : bool, default True
        z-normalized (True) or raw (False) Euclidean distance.

    Returns
    -------
    numpy.ndarray of float64, length ``len(T) - m + 1``
        Entry ``k`` is the distance to ``T[k:k + m]``; ``inf`` for windows with a missing value
        (and everywhere when the window ``i`` itself holds one). For a window start ``i``,
        entry ``i`` is 0.

    See Also
    --------
    match : the windows nearest to a query, picked from this profile.

    Examples
    --------
    >>> T = [0, 1, 0, 5, 10, 5, 0, 1, 0]
    >>> distance_profile(T, 0, 3).round(3)
    array([0.   , 3.151, 2.449, 0.   , 2.449, 3.151, 0.   ])
    >>> distance_profile(T, [2, 4, 2]).round(3)          # a query: m is its length
    array([0.   , 3.151, 2.449, 0.   , 2.449, 3.151, 0.   ])
    >>> distance_profile(T, [2, 4, 2], normalize=False).round(3)
    array([4.123, 5.099, 8.307, 7.348, 8.307, 5.099, 4.123])
    """
    a = as_series(T)
    if _is_window_start(Q):
        if m is None:
            raise TypeError("distance_profile needs the window size m with a window start")
        m = window(m, len(a), normalize)
        i = operator.index(Q)  # type: ignore[arg-type]
        if not 0 <= i <= len(a) - m:
            raise ValueError(
                f"window start must satisfy 0 <= i <= len(T) - m = {len(a) - m}, got {i}"
            )
        q = np.ascontiguousarray(a[i : i + m])
    elif isinstance(Q, (bool, np.bool_)) or (np.ndim(Q) == 0 and Q is not None):
        raise TypeError(f"Q must be a window start (an integer) or a query array, got {Q!r}")
    else:
        q = query(Q, len(a), normalize, m)
    return _engine.abjoin(a, q, len(q), bool(normalize), False)


def match(
    Q: ArrayLike,
    T: ArrayLike,
    *,
    max_distance: float | None = None,
    max_matches: int | None = None,
    normalize: bool = True,
    exclusion: int | None = None,
) -> Matches:
    """Find a query in a series: its distance to every window, and the matches, nearest first.

    Parameters
    ----------
    Q : array_like, 1-D
        The query, of ``m`` values (``m >= 3`` when z-normalized), without missing values.
    T : array_like, 1-D
        The series searched, at least as long as ``Q``.
    max_distance : float, optional
        Windows farther than this from ``Q`` are no match. Default: ``sqrt(0.2 m)``, the
        z-normalized distance of shapes that correlate with r = 0.9 (raw distances: that times
        the standard deviation of ``Q``), or the nearest window's distance if that is larger:
        the nearest window always matches.
    max_matches : int, optional
        At most this many matches (at least 1); default all within ``max_distance``.
    normalize : bool, default True
        z-normalized (True: the shape, whatever the level and scale) or raw (False) Euclidean
        distance.
    exclusion : int, optional
        Each match keeps the windows ``k`` with ``abs(i - k) <= exclusion`` out of the matches
        after it. Default ``m``: matches never overlap.

    Returns
    -------
    Matches
        A sequence of `Match` records (``index``, ``distance``), nearest first, with the whole
        distance profile in ``profile``.

    Notes
    -----
    The distances are summed directly from each window and the query (``n m`` operations on
    all cores), exact far from zero. Windows with a missing value are at distance ``inf``: never
    a match.

    Examples
    --------
    >>> import numpy as np
    >>> rng = np.random.default_rng(0)
    >>> T = rng.standard_normal(2000)
    >>> Q = np.sin(np.linspace(0, 2 * np.pi, 50))
    >>> for start in (300, 1100, 1700):
    ...     T[start:start + 50] = 3 * Q + 10 + 0.1 * rng.standard_normal(50)
    >>> found = match(Q, T)
    >>> sorted(found.index.tolist())
    [300, 1100, 1700]
    >>> found.profile.shape, bool(found[0].distance < 1)
    ((1951,), True)
    >>> match(Q, T, max_matches=1).index        # the nearest one only
    array([1700])
    """
    a = as_series(T)
    q = query(Q, len(a), normalize)
    limit = None if max_matches is None else count(max_matches, "max_matches")
    d_max = distance_limit(max_distance)
    excl = pick_exclusion(exclusion, len(q))
    D = _engine.abjoin(a, q, len(q), bool(normalize), False)
    d_max = default_max_distance(D, q, normalize) if d_max is None else d_max
    picked = nearest_first(D, excl, limit, d_max)
    found = tuple(Match(i, float(D[i])) for i in picked)
    return Matches(D, found, d_max, excl, window_times(T))


__all__ = [
    "LIKE_CORRELATION",
    "Match",
    "Matches",
    "ban",
    "default_max_distance",
    "distance_profile",
    "like_distance",
    "match",
    "matches_array",
    "nearest_first",
]
