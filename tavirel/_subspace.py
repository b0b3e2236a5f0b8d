"""Which dimensions make two windows of a multidimensional series alike: the distance of the pair
in each dimension, the dimensions ranked by it, and the best k + 1 of them.

The ranking is the one the multidimensional profile uses for each pair (Yeh, Kavantzas and Keogh,
ICDM 2017): the forced dimensions first, then the others by increasing distance (by decreasing
distance for discords), equal distances by dimension number; a dimension whose window holds a
missing value has no distance and comes last either way. The distance of a pair in a set of
dimensions is the mean of its distances in them, the profile's own value.
"""

from __future__ import annotations

import operator
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tavirel import _engine
from tavirel._inputs import is_integer, window
from tavirel._multi import included, multi_series


@dataclass(frozen=True, eq=False)
class Subspace:
    """The dimensions in which two windows are most alike.

    Attributes
    ----------
    dimensions : numpy.ndarray of int64
        The k + 1 dimensions chosen, in increasing order.
    names : tuple of str
        Their names: the columns of a DataFrame, else their numbers.
    distances : numpy.ndarray of float64
        The pair's distance in every dimension (``inf`` where a window holds a missing value).
    distance : float
        The pair's distance in the chosen dimensions: the mean of theirs.
    """

    dimensions: NDArray[np.int64]
    names: tuple[str, ...]
    distances: NDArray[np.float64]
    distance: float

    def __array__(self, dtype: Any = None, copy: Any = None) -> NDArray[Any]:
        return self.dimensions if dtype is None else self.dimensions.astype(dtype)

    def __repr__(self) -> str:
        return f"Subspace({list(self.names)}, distance={self.distance:.4g})"


def pair_distances(
    a: NDArray[np.float64], m: int, i: int, j: int, normalize: bool
) -> NDArray[np.float64]:
    """The distance between windows i and j of every row of `a`, summed directly by the
    engine from the two windows (``inf`` when either holds a missing value)."""
    return np.array(
        [
            _engine.abjoin(
                np.ascontiguousarray(row[j : j + m]),
                np.ascontiguousarray(row[i : i + m]),
                m,
                normalize,
                False,
            )[0]
            for row in a
        ]
    )


def window_distances(
    a: NDArray[np.float64], m: int, i: int, normalize: bool
) -> NDArray[np.float64]:
    """The distance profile of window i in every row of `a`: shape (d, l)."""
    return np.stack(
        [
            _engine.abjoin(row, np.ascontiguousarray(row[i : i + m]), m, normalize, False)
            for row in a
        ]
    )


def ranked(
    D: NDArray[np.float64], include: Sequence[int] | None = None, discords: bool = False
) -> NDArray[np.int64]:
    """The dimensions (axis 0 of D, one column per pair) in the order they are taken: those of
    `include` first, in the order given, then the others by increasing distance (decreasing
    for discords), the lower dimension first among equals; a missing distance last."""
    first = list(include or ())
    rest = np.array([s for s in range(D.shape[0]) if s not in first], dtype=np.int64)
    R = D[rest]
    key = np.where(np.isfinite(R), -R if discords else R, np.inf)
    order = rest[np.argsort(key, axis=0, kind="stable")]
    head = np.broadcast_to(
        np.array(first, dtype=np.int64).reshape((-1,) + (1,) * (D.ndim - 1)),
        (len(first),) + D.shape[1:],
    )
    return np.concatenate([head, order])


def combined(D: NDArray[np.float64], dims: ArrayLike) -> NDArray[np.float64]:
    """The distance in the dimensions `dims` from per-dimension distances D (axis 0): the mean
    of theirs, ``inf`` when one of them is missing."""
    return np.mean(np.where(np.isfinite(D), D, np.inf)[np.asarray(dims)], axis=0)


def prefix_profiles(
    D: NDArray[np.float64], include: Sequence[int] | None = None, discords: bool = False
) -> NDArray[np.float64]:
    """Row k: the distance of each pair (column of D) in its best k + 1 dimensions."""
    order = ranked(D, include, discords)
    S = np.take_along_axis(np.where(np.isfinite(D), D, np.inf), order, axis=0)
    sizes = np.arange(1, len(D) + 1, dtype=np.float64).reshape((-1,) + (1,) * (D.ndim - 1))
    return np.cumsum(S, axis=0) / sizes


def window_start(value: Any, name: str, a: NDArray[np.float64], m: int) -> int:
    """A window start of series `a` (rows of n values): an integer with 0 <= i <= n - m."""
    if not is_integer(value):
        raise TypeError(f"{name} must be a window start (an integer), got {value!r}")
    i = operator.index(value)
    last = a.shape[1] - m
    if not 0 <= i <= last:
        raise ValueError(f"{name} must satisfy 0 <= {name} <= n - m = {last}, got {i}")
    return i


def dimension_count(k: Any, d: int) -> int:
    """k as the last of d dimensions counted from 0: the subspace takes k + 1 of them."""
    if not is_integer(k):
        raise TypeError(f"k must be an integer (the subspace takes k + 1 dimensions), got {k!r}")
    k = operator.index(k)
    if not 0 <= k < d:
        raise ValueError(
            f"k must satisfy 0 <= k < d = {d} (the subspace takes k + 1 dimensions), got {k}"
        )
    return k


def subspace(
    T: ArrayLike,
    m: int,
    i: int,
    j: int,
    k: int,
    *,
    include: ArrayLike | None = None,
    discords: bool = False,
    normalize: bool = True,
) -> Subspace:
    """The k + 1 dimensions in which windows i and j of a multidimensional series are most
    alike (or, with ``discords=True``, most different).

    The pair's distance is taken in every dimension; the dimensions of ``include`` come first
    (in the order given), then the others by increasing distance, and the first k + 1 are the
    subspace. For the
    nearest neighbour ``j = profile.index[k, i]`` of ``multi_profile``, the subspace's distance
    is the profile's value ``profile.distance[k, i]``.

    Parameters
    ----------
    T : array_like of shape (d, n), or pandas.DataFrame
        One dimension per row; a DataFrame has one per column.
    m : int
        Window size.
    i, j : int
        The starts of the two windows.
    k : int
        The subspace takes k + 1 dimensions (``0 <= k < d``), as row k of the profile does.
    include : array_like of int, optional
        Dimensions always taken, before any other and in this order (all of them when k + 1 is
        at least their number, else the first k + 1), as the profile takes them.
    discords : bool, default False
        Take the dimensions in which the windows differ most instead.
    normalize : bool, default True
        z-normalized (True) or raw (False) Euclidean distance.

    Returns
    -------
    Subspace
        ``dimensions`` (increasing) and their ``names``, the pair's ``distances`` in every
        dimension and its ``distance`` in the subspace; ``numpy.asarray`` of it gives the
        dimensions.

    Examples
    --------
    Three sensors; a pulse repeats at 100 and 300 in the first and the last only:

    >>> import numpy as np
    >>> rng = np.random.default_rng(0)
    >>> T = rng.standard_normal((3, 400))
    >>> pulse = np.hanning(30) * 5
    >>> for start in (100, 300):
    ...     T[0, start:start + 30] += pulse
    ...     T[2, start:start + 30] -= pulse
    >>> subspace(T, 30, 100, 300, k=1).dimensions
    array([0, 2])
    >>> subspace(T, 30, 100, 300, k=0, include=[1]).dimensions
    array([1])
    """
    a, names = multi_series(T)
    d = a.shape[0]
    m = window(m, a.shape[1], normalize)
    i, j = window_start(i, "i", a, m), window_start(j, "j", a, m)
    k = dimension_count(k, d)
    forced = included(include, d)
    D = pair_distances(a, m, i, j, bool(normalize))
    return chosen(D, k, forced, bool(discords), names)


def chosen(
    D: NDArray[np.float64],
    k: int,
    include: Sequence[int] | None,
    discords: bool,
    names: tuple[str, ...],
) -> Subspace:
    """The subspace of k + 1 dimensions picked from one pair's distances D."""
    dims = np.sort(ranked(D, include, discords)[: k + 1])
    distance = float(combined(D, dims))
    return Subspace(dims, tuple(names[s] for s in dims), D, distance)


__all__ = [
    "Subspace",
    "chosen",
    "combined",
    "dimension_count",
    "pair_distances",
    "prefix_profiles",
    "ranked",
    "subspace",
    "window_distances",
    "window_start",
]
