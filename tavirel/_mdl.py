"""How many dimensions a multidimensional motif spans, by minimum description length.

Both windows of a pair are discretized to ``2^n_bit`` levels. Describing the pair in a subspace
of s of its d dimensions costs the bits of every value outside the subspace, kept as they are,
plus the first window's values inside it described by their difference to the second window's:
``n_bit (2 d m - s m) + s m log2(v) + v n_bit`` for the v distinct differences that occur (each
difference coded in log2(v) bits, plus a table of the v of them). A dimension where the windows
really are alike has few distinct differences and is cheap to describe by the other window; a
dimension of noise costs as much as storing it. The subspace size with the fewest bits wins
(Yeh, Kavantzas and Keogh, ICDM 2017).

z-normalized windows are discretized at the quantiles of the standard normal distribution, so
each level is equally likely for a z-normalized window; raw windows over each dimension's own
range of values, so that sensors in different units each get all the levels.
"""

from __future__ import annotations

import functools
import operator
import statistics
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tavirel._inputs import is_integer, window
from tavirel._multi import included, multi_series
from tavirel._subspace import pair_distances, ranked, window_start

MAX_BITS = 16  # 65536 levels: finer than any z-normalized shape is worth describing


@dataclass(frozen=True, eq=False)
class DescriptionLengths:
    """The bits needed to describe a pair of windows in subspaces of 1, 2, ..., d dimensions,
    and the size that needs the fewest.

    Attributes
    ----------
    bits : numpy.ndarray of float64, shape (d,)
        Entry k: the bits for the subspace of k + 1 dimensions (``inf`` when it holds a
        dimension in which a window has a missing value).
    subspaces : tuple of numpy.ndarray of int64
        Entry k: those k + 1 dimensions, in increasing order.
    k : int
        The subspace with the fewest bits has k + 1 dimensions (the smaller one among equals).
    names : tuple of str
        The names of all d dimensions.
    """

    bits: NDArray[np.float64]
    subspaces: tuple[NDArray[np.int64], ...]
    k: int
    names: tuple[str, ...]

    @property
    def count(self) -> int:
        """The number of dimensions chosen: k + 1."""
        return self.k + 1

    @property
    def dimensions(self) -> NDArray[np.int64]:
        """The dimensions chosen, in increasing order."""
        return self.subspaces[self.k]

    def __repr__(self) -> str:
        chosen = [self.names[s] for s in self.dimensions]
        return f"DescriptionLengths(count={self.count}, dimensions={chosen})"


@functools.lru_cache(maxsize=4)
def normal_levels(n_bit: int) -> NDArray[np.float64]:
    """The 2^n_bit - 1 edges between the levels of a z-normalized value: the quantiles of the
    standard normal distribution at 1, 2, ... 2^n_bit - 1 over 2^n_bit."""
    inverse = statistics.NormalDist().inv_cdf
    q = 1 << n_bit
    return np.array([inverse(r / q) for r in range(1, q)])


def discretized(
    W: NDArray[np.float64],
    normalize: bool,
    n_bit: int,
    ranges: NDArray[np.float64] | None = None,
) -> NDArray[np.float64]:
    """Windows W (one per row) as levels: z-normalized then cut at `normal_levels` (a constant
    window at the middle), or raw and cut evenly over each row's (low, high) in `ranges`, from
    1 to 2^n_bit. A missing value stays NaN."""
    if normalize:
        mu = W.mean(axis=1, keepdims=True)
        sd = W.std(axis=1, keepdims=True)
        with np.errstate(invalid="ignore", divide="ignore"):
            Z = np.where(sd > 0, (W - mu) / np.where(sd > 0, sd, 1.0), 0.0)
        levels = np.digitize(Z, normal_levels(n_bit), right=True).astype(np.float64)
    else:
        low, high = ranges[:, :1], ranges[:, 1:]
        span = np.where(high > low, high - low, 1.0)
        levels = np.round((W - low) / span * ((1 << n_bit) - 1.0)) + 1.0
    return np.where(np.isfinite(W), levels, np.nan)


def value_ranges(a: NDArray[np.float64]) -> NDArray[np.float64]:
    """Each row's lowest and highest value, missing ones left out (0, 0 for a row of none)."""
    finite = np.isfinite(a)
    low = np.where(finite, a, np.inf).min(axis=1)
    high = np.where(finite, a, -np.inf).max(axis=1)
    none = ~finite.any(axis=1)
    low[none], high[none] = 0.0, 0.0
    return np.stack([low, high], axis=1)


def subspace_bits(
    A: NDArray[np.float64], B: NDArray[np.float64], S: NDArray[Any], n_bit: int
) -> float:
    """The bits to describe discretized windows A and B (d rows of m levels) with the rows S of
    A told by their difference to B's."""
    d, m = A.shape
    diff = A[S] - B[S]
    if np.isnan(diff).any():
        return np.inf
    s = len(S)
    v = len(np.unique(diff))
    return n_bit * (2 * d * m - s * m) + s * m * np.log2(v) + v * n_bit


def pair_bits(
    a: NDArray[np.float64],
    m: int,
    pairs: Sequence[tuple[int, int, NDArray[np.float64]] | None],
    include: Sequence[int] | None,
    discords: bool,
    normalize: bool,
    n_bit: int,
    names: tuple[str, ...],
) -> DescriptionLengths:
    """`mdl` of checked inputs: row k's pair is pairs[k], its two windows and their distance
    in every dimension (None: no pair, infinitely many bits)."""
    d = a.shape[0]
    ranges = None if normalize else value_ranges(a)
    bits = np.full(d, np.inf)
    subspaces = []
    for k, pair in enumerate(pairs):
        if pair is None:
            subspaces.append(np.empty(0, dtype=np.int64))
            continue
        i, j, D = pair
        S = np.sort(ranked(D, include, discords)[: k + 1])
        A = discretized(a[:, i : i + m], normalize, n_bit, ranges)
        B = discretized(a[:, j : j + m], normalize, n_bit, ranges)
        bits[k] = subspace_bits(A, B, S, n_bit)
        subspaces.append(S)
    return DescriptionLengths(bits, tuple(subspaces), int(np.argmin(bits)), names)


def _starts(value: Any, name: str, a: NDArray[np.float64], m: int) -> list[int]:
    """One window start for every subspace size: an integer for all, or d of them."""
    d = a.shape[0]
    if np.ndim(value) == 0:
        return [window_start(value, name, a, m)] * d
    starts = list(np.asarray(value).reshape(-1)) if np.ndim(value) == 1 else None
    if starts is None or len(starts) != d:
        raise ValueError(
            f"{name} must be one window start or {d} of them (one per subspace size), "
            f"got shape {np.shape(value)}"
        )
    return [window_start(s, f"{name}[{r}]", a, m) for r, s in enumerate(starts)]


def bit_count(n_bit: Any) -> int:
    if not is_integer(n_bit):
        raise TypeError(f"n_bit must be an integer, got {n_bit!r}")
    n_bit = operator.index(n_bit)
    if not 1 <= n_bit <= MAX_BITS:
        raise ValueError(f"n_bit must satisfy 1 <= n_bit <= {MAX_BITS}, got {n_bit}")
    return n_bit


def mdl(
    T: ArrayLike,
    m: int,
    i: int | ArrayLike,
    j: int | ArrayLike,
    *,
    include: ArrayLike | None = None,
    discords: bool = False,
    normalize: bool = True,
    n_bit: int = 8,
) -> DescriptionLengths:
    """How many dimensions windows i and j share, by minimum description length.

    For each size k + 1 from 1 to d, the pair's best k + 1 dimensions (`subspace`) and the bits
    needed to describe both windows when the first is told, in those dimensions, by its
    difference to the second. Dimensions that carry the shared pattern make the description
    shorter; dimensions of mere noise make it longer. The size with the fewest bits is chosen.

    Parameters
    ----------
    T : array_like of shape (d, n), or pandas.DataFrame
        One dimension per row; a DataFrame has one per column.
    m : int
        Window size.
    i, j : int or array_like of d ints
        The two windows; or, per subspace size k + 1, the windows of row k of a
        multidimensional profile: its best window ``i[k]`` and that one's neighbour ``j[k]``.
    include : array_like of int, optional
        Dimensions always in the subspace (see `subspace`).
    discords : bool, default False
        Rank the dimensions by decreasing distance instead.
    normalize : bool, default True
        z-normalized (True) or raw (False) windows.
    n_bit : int, default 8
        Bits per discretized value (1 to 16).

    Returns
    -------
    DescriptionLengths
        ``bits`` per subspace size, the ``subspaces`` themselves, ``k`` and ``count`` (k + 1)
        of the one chosen, and its ``dimensions``.

    Examples
    --------
    A gesture repeats in two of three axes; the third is noise:

    >>> import numpy as np
    >>> rng = np.random.default_rng(1)
    >>> T = rng.standard_normal((3, 600))
    >>> gesture = 6 * np.sin(np.linspace(0, 3 * np.pi, 40))
    >>> for start in (120, 420):
    ...     T[0, start:start + 40] = gesture + 0.1 * rng.standard_normal(40)
    ...     T[1, start:start + 40] = -gesture + 0.1 * rng.standard_normal(40)
    >>> found = mdl(T, 40, 120, 420)
    >>> found.count, found.dimensions
    (2, array([0, 1]))
    """
    a, names = multi_series(T)
    m = window(m, a.shape[1], normalize)
    pairs = [
        (p, q, pair_distances(a, m, p, q, bool(normalize)))
        for p, q in zip(_starts(i, "i", a, m), _starts(j, "j", a, m))
    ]
    forced = included(include, a.shape[0])
    return pair_bits(a, m, pairs, forced, bool(discords), bool(normalize), bit_count(n_bit), names)


__all__ = ["DescriptionLengths", "bit_count", "discretized", "mdl", "pair_bits", "value_ranges"]
