"""The package's computations on its own engine, for any array-like input."""

from __future__ import annotations

from dataclasses import dataclass, replace
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tavirel import _engine
from tavirel._inputs import (
    ABJoin,
    SelfJoin,
    abjoin_inputs,
    as_series,
    profile_inputs,
    selfjoin_inputs,
    window,
)
from tavirel._tables import columns_array, frame


@dataclass(frozen=True, eq=False)
class MatrixProfile:
    """A matrix profile with the nearest neighbours of every window.

    Attributes
    ----------
    distance : numpy.ndarray of float64
        Distance from each window to its nearest neighbour; ``inf`` where there is none (a
        window with a missing value, or one without an admissible neighbour). With ``k > 1``,
        shape ``(l, k)``: row ``i`` holds the distances to the ``k`` nearest neighbours of
        window ``i``, nearest first, ``inf`` past the last one there is.
    index : numpy.ndarray of int64
        Start of that nearest neighbour (in ``T2`` for an AB-join), ``-1`` where there is none.
        Among equally near windows, the lowest index. With ``k > 1``, shape ``(l, k)`` as
        ``distance``.
    left_distance, left_index : numpy.ndarray, or None for an AB-join
        The same for the nearest earlier window (``k < i - exclusion``): what is known of
        window ``i`` when it arrives.
    right_distance, right_index : numpy.ndarray, or None for an AB-join
        The same for the nearest later window (``k > i + exclusion``).
    m : int
        Window size.
    normalize : bool
        Whether the distances are z-normalized.
    exclusion : int or None
        The exclusion zone of a self-join, None for an AB-join.
    k : int
        Neighbours per window in ``distance`` and ``index``.
    times : pandas.Index or None
        When ``T`` was a pandas Series with labels (a DatetimeIndex, say): the labels of its
        values, of which `to_pandas` takes each window's first as the window's.

    For a 2-D input (one series per row) every array has one row per series.

    Examples
    --------
    >>> import numpy as np
    >>> mp = matrix_profile(np.sin(np.arange(200) / 5.0), 20)
    >>> mp.to_numpy()[:, 0].shape == mp.distance.shape      # distance, index, left, right
    True
    >>> list(mp.to_pandas().columns)
    ['distance', 'index', 'left_distance', 'left_index', 'right_distance', 'right_index']
    """

    distance: NDArray[np.float64]
    index: NDArray[np.int64]
    left_distance: NDArray[np.float64] | None
    left_index: NDArray[np.int64] | None
    right_distance: NDArray[np.float64] | None
    right_index: NDArray[np.int64] | None
    m: int
    normalize: bool
    exclusion: int | None
    k: int = 1
    times: Any = None

    def __len__(self) -> int:
        return len(self.distance)

    def to_numpy(self) -> NDArray[np.float64]:
        """The profile as one float64 array with a row per window and the columns distance,
        index, left_index and right_index (-1 where there is none, and for an AB-join): shape
        ``(l, 4)``, or ``(rows, l, 4)`` for a 2-D input; with ``k`` neighbours, the k distances,
        then the k indices, then left_index and right_index (``2 k + 2`` columns). Indices are
        exact as floats."""
        shape = self.distance.shape[: self.distance.ndim - (self.k > 1)]
        none = np.full(shape, -1.0)
        left = none if self.left_index is None else self.left_index
        right = none if self.right_index is None else self.right_index
        if self.k == 1:
            return columns_array([self.distance, self.index, left, right])
        sides = columns_array([left, right])
        return np.concatenate([self.distance, self.index.astype(np.float64), sides], axis=-1)

    def to_pandas(self) -> Any:
        """The profile as a pandas DataFrame, one row per window: columns distance and index
        (with ``k`` neighbours, distance_1 .. distance_k and index_1 .. index_k), and for a
        self-join left_distance, left_index, right_distance and right_index. The rows
        are indexed by the window's start (``window``), or by its time when ``T`` was a pandas
        Series with labels (the start then in a ``window`` column); for a 2-D input by
        (``series``, ``window``)."""
        if self.k == 1:
            columns = {"distance": self.distance, "index": self.index}
        else:  # one column per neighbour, the nearest first
            columns = {f"distance_{j + 1}": self.distance[..., j] for j in range(self.k)}
            columns |= {f"index_{j + 1}": self.index[..., j] for j in range(self.k)}
        if self.exclusion is not None:
            columns |= {
                "left_distance": self.left_distance,
                "left_index": self.left_index,
                "right_distance": self.right_distance,
                "right_index": self.right_index,
            }
        if self.distance.ndim - (self.k > 1) == 1:  # one series, not a batch
            return frame(columns, np.arange(len(self.distance)), self.times)
        import pandas as pd

        rows, l = self.distance.shape[:2]
        index = pd.MultiIndex.from_product([range(rows), range(l)], names=["series", "window"])
        return pd.DataFrame({k: np.ravel(v) for k, v in columns.items()}, index=index)

    def __repr__(self) -> str:
        kind = "z-normalized" if self.normalize else "raw"
        join = "AB-join" if self.exclusion is None else f"self-join, exclusion {self.exclusion}"
        nearest = f", k={self.k}" if self.k > 1 else ""
        return f"MatrixProfile(shape={self.distance.shape}, m={self.m}{nearest}, {kind}, {join})"

    def nearest(self) -> MatrixProfile:
        """The profile of the nearest neighbour alone: itself when ``k == 1``, else the first
        column of ``distance`` and ``index`` (the same bits a ``k=1`` profile has)."""
        if self.k == 1:
            return self
        return replace(self, distance=self.distance[..., 0], index=self.index[..., 0], k=1)


def matrix_profile(
    T: ArrayLike,
    m: int,
    T2: ArrayLike | None = None,
    *,
    normalize: bool = True,
    k: int = 1,
    exclusion: int | None = None,
    constant: float | ArrayLike | None = None,
) -> MatrixProfile:
    """Matrix profile with nearest-neighbour indices.

    For every window ``T[i:i + m]``, the distance to its nearest neighbour (or its ``k``
    nearest ones) and where that neighbour starts: among the other windows of ``T`` outside the
    exclusion zone (self-join), or among the windows of ``T2`` (AB-join). A 2-D ``T`` holds one
    series per row and gets one profile per row.

    Parameters
    ----------
    T : array_like, 1-D or 2-D
        The series (lists, NumPy arrays of any real type, pandas Series; missing values as NaN
        or NA).
    m : int
        Window size: at least 3 when z-normalized, at least 1 otherwise, at most ``len(T)``.
    T2 : array_like, 1-D, optional
        A second series: the AB-join of ``T`` against it.
    normalize : bool, default True
        True for the z-normalized Euclidean distance (each window shifted to mean 0 and scaled
        to standard deviation 1 first), False for the raw Euclidean distance.
    k : int, default 1
        Neighbours per window. With ``k > 1``, ``distance`` and ``index`` get a last axis of
        ``k``: the ``k`` nearest distinct windows, nearest first (ties to the lowest index),
        each outside the window's exclusion zone (they may lie next to each other). A window
        with fewer than ``k`` admissible neighbours, as when ``k`` is larger than the number of
        windows, gets ``inf`` and ``-1`` for the rest. ``left_*`` and ``right_*`` stay the
        nearest earlier and later window. Memory grows with ``l * k``; a MemoryError says so
        before the work when it would not fit.
    exclusion : int, optional
        Self-joins: windows ``i`` and ``k`` are compared only when ``abs(i - k) > exclusion``.
        Default `exclusion_zone` (ceil(m / 4)). AB-joins: none by default; given, window ``i``
        of ``T`` and window ``k`` of ``T2`` are compared only when ``abs(i - k) > exclusion``,
        for ``T2`` a copy of ``T`` (or of the same length and time), whose window ``i`` is
        the trivial match of window ``i`` of ``T``.
    constant : float or array_like of bool, optional
        z-normalized only: which windows count as constant (no shape: at distance 0 from each
        other and ``sqrt(m)`` from the rest). Default: the windows whose values are all equal.
        A tolerance (a number >= 0) adds the windows whose standard deviation is at most that,
        such as a sensor's noise around a level; a boolean mask, one entry per window (a row per series for a 2-D ``T``; for an AB-join a mask of
        ``T``'s windows, or a pair ``(mask_T, mask_T2)``),
        adds the windows it marks. A window of equal values is constant whatever the mask.

    Returns
    -------
    MatrixProfile
        ``distance`` and ``index``, and for self-joins the nearest earlier (``left_``) and later
        (``right_``) neighbours.

    Notes
    -----
    A window holding a NaN or an infinity gets ``inf`` and index -1 and is nobody's neighbour;
    the other windows are unaffected. z-normalized, two constant windows are at distance 0 and a
    constant and a non-constant window at ``sqrt(m)``. Exact copies are at distance 0. Ties go
    to the lowest index. The results are the same, bit for bit, for any number of threads.

    Examples
    --------
    >>> import numpy as np
    >>> rng = np.random.default_rng(0)
    >>> T = rng.standard_normal(1000)
    >>> T[600:650] = T[100:150]
    >>> mp = matrix_profile(T, 50)
    >>> int(mp.index[100]), int(mp.index[600]), float(mp.distance[600])
    (600, 100, 0.0)
    >>> int(mp.left_index[600]), int(mp.right_index[100])
    (100, 600)

    The three nearest neighbours of every window:

    >>> T[850:900] = T[100:150]
    >>> mp3 = matrix_profile(T, 50, k=3)
    >>> mp3.index.shape, mp3.index[100].tolist()[:2]
    ((951, 3), [600, 850])
    """
    join = profile_inputs(T, m, T2, normalize, exclusion, k, constant)
    return join_profile(join)


def _abjoin(join: ABJoin, indices: bool) -> Any:
    excl = -1 if join.exclusion is None else join.exclusion
    return _engine.abjoin(
        join.T1,
        join.T2,
        join.m,
        join.normalize,
        indices,
        k=join.k,
        exclusion=excl,
        flat1=join.flat1,
        flat2=join.flat2,
    )


def join_profile(join: SelfJoin | ABJoin) -> MatrixProfile:
    """`matrix_profile` of inputs already checked."""
    if isinstance(join, ABJoin):
        distance, index = _abjoin(join, True)
        return MatrixProfile(
            distance,
            index,
            None,
            None,
            None,
            None,
            join.m,
            join.normalize,
            None,
            join.k,
            join.times,
        )
    run = _engine.selfjoin_batch if join.T.ndim == 2 else _engine.selfjoin
    d, i, ld, li, rd, ri = run(
        join.T, join.m, join.normalize, join.exclusion, True, k=join.k, flat=join.flat
    )
    return MatrixProfile(
        d, i, ld, li, rd, ri, join.m, join.normalize, join.exclusion, join.k, join.times
    )


def join_distances(join: SelfJoin | ABJoin) -> NDArray[np.float64]:
    """The distances alone (`selfjoin`, `selfjoin_batch`, `abjoin`) of inputs already checked."""
    if isinstance(join, ABJoin):
        return _abjoin(join, False)
    run = _engine.selfjoin_batch if join.T.ndim == 2 else _engine.selfjoin
    return run(join.T, join.m, join.normalize, join.exclusion, False, flat=join.flat)


def selfjoin(
    T: ArrayLike,
    m: int,
    *,
    normalize: bool = True,
    exclusion: int | None = None,
    constant: float | ArrayLike | None = None,
) -> NDArray[np.float64]:
    """Matrix profile of a series against itself: the distances only.

    Entry ``i`` is the distance from window ``T[i:i + m]`` to its nearest neighbour among the
    other windows of ``T`` outside the exclusion zone. The same engine as `matrix_profile`,
    without the work of keeping indices (its distances agree with ``matrix_profile`` to the
    last few bits; exact copies are 0 in both).

    Parameters
    ----------
    T : array_like, 1-D
        The series: a list, NumPy array of any real type, pandas Series, ...
    m : int
        Window size: at least 3 when z-normalized, at least 1 otherwise, at most ``len(T)``.
    normalize : bool, default True
        True for the z-normalized Euclidean distance, False for the raw Euclidean distance.
    exclusion : int, optional
        Windows ``i`` and ``k`` are compared only when ``abs(i - k) > exclusion``; default
        `exclusion_zone` (ceil(m / 4)).
    constant : float or array_like of bool, optional
        As for `matrix_profile`.

    Returns
    -------
    numpy.ndarray of float64, length ``len(T) - m + 1``
        ``inf`` for windows with a missing value or without an admissible neighbour.

    See Also
    --------
    matrix_profile : the same with the index of each nearest neighbour.
    selfjoin_batch : many series of the same length at once.

    Examples
    --------
    A repeated shape has a near-zero distance at both of its copies:

    >>> import numpy as np
    >>> rng = np.random.default_rng(0)
    >>> T = rng.standard_normal(1000)
    >>> T[100:150] = np.sin(np.linspace(0, 6, 50))
    >>> T[700:750] = T[100:150] + 0.01 * rng.standard_normal(50)
    >>> P = selfjoin(T, 50)
    >>> P.shape
    (951,)
    >>> int(P.argmin()) in (100, 700), float(P.min()) < 0.5
    (True, True)
    """
    return join_distances(selfjoin_inputs(T, m, normalize, exclusion, constant=constant))


def selfjoin_batch(
    T: ArrayLike,
    m: int,
    *,
    normalize: bool = True,
    exclusion: int | None = None,
    constant: float | ArrayLike | None = None,
) -> NDArray[np.float64]:
    """Matrix profiles of many series of the same length, one per row: the distances only.

    Each row is joined with itself exactly as `selfjoin` does; the rows are spread over the
    CPU cores, which is faster than one `selfjoin` call per row when there are many rows.

    Parameters
    ----------
    T : array_like, 2-D, shape ``(batch, n)``
        One series per row.
    m : int
        Window size.
    normalize : bool, default True
        True for the z-normalized Euclidean distance, False for the raw Euclidean distance.
    exclusion : int, optional
        As for `selfjoin`.
    constant : float or array_like of bool, optional
        As for `matrix_profile`: a mask has one row per series.

    Returns
    -------
    numpy.ndarray of float64, shape ``(batch, n - m + 1)``
        Row ``b`` is the matrix profile of row ``b`` of ``T``.

    Examples
    --------
    >>> import numpy as np
    >>> T = np.random.default_rng(0).standard_normal((4, 200))
    >>> P = selfjoin_batch(T, 20)
    >>> P.shape
    (4, 181)
    >>> bool(np.array_equal(P[2], selfjoin(T[2], 20)))
    True
    """
    return join_distances(selfjoin_inputs(T, m, normalize, exclusion, 2, constant))


def abjoin(
    T1: ArrayLike,
    T2: ArrayLike,
    m: int,
    *,
    normalize: bool = True,
    exclusion: int | None = None,
    constant: float | ArrayLike | None = None,
) -> NDArray[np.float64]:
    """Matrix profile of one series against another: the distances only.

    Entry ``i`` is the distance from window ``T1[i:i + m]`` to its nearest window of ``T2``.
    There is no exclusion zone unless asked for: the two series are different.

    Parameters
    ----------
    T1 : array_like, 1-D
        The series whose windows are looked up, of length ``n1``.
    T2 : array_like, 1-D
        The series searched, of length ``n2``.
    m : int
        Window size, at most ``min(n1, n2)``.
    normalize : bool, default True
        True for the z-normalized Euclidean distance, False for the raw Euclidean distance.

    exclusion : int, optional
        For ``T2`` a copy of ``T1`` (or another series of the same length and time): window
        ``i`` is compared only with the windows ``k`` of ``T2`` with ``abs(i - k) > exclusion``.
    constant : float or array_like of bool, optional
        As for `matrix_profile` (a mask of ``T1``'s windows, or a pair of masks).

    Returns
    -------
    numpy.ndarray of float64, length ``n1 - m + 1``

    Examples
    --------
    >>> import numpy as np
    >>> rng = np.random.default_rng(1)
    >>> T1, T2 = rng.standard_normal(300), rng.standard_normal(500)
    >>> T2[400:430] = 2.0 * T1[50:80] + 7.0 + 0.01 * rng.standard_normal(30)
    >>> P = abjoin(T1, T2, 30)                     # the same shape, other scale and offset
    >>> P.shape, int(P.argmin()), float(P.min()) < 0.5
    ((271,), 50, True)
    """
    join = abjoin_inputs(T1, T2, m, normalize, ("T1", "T2"), exclusion, constant)
    return join_distances(join)


def sliding_dot_product(T: ArrayLike, Q: ArrayLike) -> NDArray[np.float64]:
    """Dot products of a query with every window of a series, each summed directly.

    Parameters
    ----------
    T : array_like, 1-D
        The series, of length ``n``.
    Q : array_like, 1-D
        The query, of length ``m`` with ``1 <= m <= n``.

    Returns
    -------
    numpy.ndarray of float64, length ``n - m + 1``
        Entry ``i`` is ``dot(T[i:i + m], Q)``.

    Examples
    --------
    >>> sliding_dot_product([1, 2, 3, 4], [1, 1])
    array([3., 5., 7.])
    """
    a, q = as_series(T), as_series(Q, "Q")
    window(len(q), len(a), normalize=False)
    return _engine.sliding_dot(a, q)


def compute_mean_std(T: ArrayLike, m: int) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """Mean and population standard deviation of every window of ``m`` values.

    Each window's statistics come from its own values alone (not from running sums over the
    series), so they are exact to the last bits whatever the level of the series. A window with
    a NaN or an infinity gets NaN; a constant window a standard deviation of exactly 0.

    Parameters
    ----------
    T : array_like, 1-D
        The series, of length ``n``.
    m : int
        Window size, ``1 <= m <= n``.

    Returns
    -------
    mean, std : numpy.ndarray of float64, length ``n - m + 1`` each

    Examples
    --------
    >>> mean, std = compute_mean_std([1, 2, 3, 4, 5], 3)
    >>> mean
    array([2., 3., 4.])
    >>> std.round(4)
    array([0.8165, 0.8165, 0.8165])
    >>> import numpy as np
    >>> compute_mean_std(np.array([4, 7, 13, 16, 10]) + 1e8, 4)[1] ** 2  # far from zero
    array([22.5 , 11.25])
    """
    a = as_series(T)
    m = window(m, len(a), normalize=False)
    return _engine.mean_std(a, m)


__all__ = [
    "MatrixProfile",
    "abjoin",
    "compute_mean_std",
    "matrix_profile",
    "selfjoin",
    "selfjoin_batch",
    "sliding_dot_product",
]
