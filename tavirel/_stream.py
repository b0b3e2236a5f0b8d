"""A matrix profile that grows as values arrive, for watching a live signal."""

from __future__ import annotations

import sys

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tavirel import _engine
from tavirel._api import MatrixProfile
from tavirel._inputs import as_series, count, exclusion_of, window


class Stream:
    """The self-join matrix profile of a series that grows one value at a time.

    Each new value completes one new window; `update` compares it with every earlier window in
    one pass over them, at a cost proportional to the number of windows (the dot products of
    the new window come from those of the one before it), and updates the profile of every
    earlier window in the same pass. After any update, `profile` is what `matrix_profile`
    gives for all the values kept, and `left_distance` holds the online anomaly score of every
    window: its distance to the nearest earlier window when it arrived.

    Parameters
    ----------
    T : array_like, 1-D
        The series to start from; it may be shorter than ``m``, or empty. Missing values as NaN.
    m : int
        Window size: at least 3 when z-normalized, at least 1 otherwise.
    normalize : bool, default True
        True for the z-normalized Euclidean distance, False for the raw Euclidean distance.
    egress : bool or int, default False
        Keep only the latest values: with True as many as ``T`` holds (at least ``m``), with
        an integer ``N >= m`` the last ``N`` (the stream grows until it has them). The oldest
        value leaves as each new one arrives, and the profile is that of the values kept.
        False keeps every value.
    exclusion : int, optional
        Windows ``i`` and ``k`` are compared only when ``abs(i - k) > exclusion``; default
        `exclusion_zone` (ceil(m / 4)).

    Attributes
    ----------
    m, normalize, exclusion
        As given (``exclusion`` resolved to its value).
    egress : int or None
        The number of values kept, None when every value is kept.

    Notes
    -----
    Semantics are those of `matrix_profile`: a window with a NaN or an infinity has distance
    ``inf`` and index -1 and is nobody's neighbour; z-normalized, constant windows are at 0
    from each other and at ``sqrt(m)`` from the rest; exact copies are at 0; ties go to the
    lowest index. The distances equal those of `matrix_profile` up to rounding in the last
    bits, and the indices are the same except between windows equally near up to rounding.

    Indices in `profile` count from the oldest value kept (`offset` is its place in the
    stream); `update` and `left_index` give places in the stream.

    With egress, a window whose nearest earlier window has left needs another one. Its left
    side is summed again when `profile` is next read, for such windows only; `left_distance`
    keeps what was known at arrival, which is what a detector saw.

    Calls on one stream run one at a time; Ctrl-C stops a long call, and the values taken in
    by then stay in the stream.

    Examples
    --------
    >>> import numpy as np
    >>> import tavirel
    >>> rng = np.random.default_rng(0)
    >>> T = np.sin(np.arange(3000) * 2 * np.pi / 50) + 0.05 * rng.standard_normal(3000)
    >>> T[2500:2510] += 2.0                               # a glitch
    >>> s = tavirel.Stream(T[:1000], 50)
    >>> scores = s.update(T[1000:])        # one per new window: windows 951 to 2950
    >>> int(np.argmax(scores)) + 951       # the one least like anything before it
    2456
    >>> mp = s.profile                                    # the profile of everything seen
    >>> bool(np.allclose(mp.distance, tavirel.matrix_profile(T, 50).distance))
    True
    """

    def __init__(
        self,
        T: ArrayLike,
        m: int,
        *,
        normalize: bool = True,
        egress: bool | int = False,
        exclusion: int | None = None,
    ) -> None:
        a = _series_or_empty(T, "T")
        m = window(m, sys.maxsize, normalize)  # any length: the stream may start short
        keep = _egress(egress, len(a), m)
        first = 0
        if keep is not None and len(a) > keep:
            first = len(a) - keep
            a = a[first:]
        excl = exclusion_of(exclusion, m)
        self.m = m
        self.normalize = bool(normalize)
        self.exclusion = excl
        self.egress = keep
        self._engine = _engine.Stream(
            np.ascontiguousarray(a), m, self.normalize, excl, keep or 0, first
        )
        # the profile last read, with the number of values seen when it was read: an update
        # from another thread may land between clearing a cache and filling it, so a profile
        # is used again only while that number is still the stream's
        self._profile: tuple[int, MatrixProfile] | None = None

    def update(self, values: ArrayLike | float) -> NDArray[np.float64]:
        """Append one value or many, in order.

        Parameters
        ----------
        values : float or array_like, 1-D
            The new values; NaN for a missing one.

        Returns
        -------
        numpy.ndarray of float64
            For each window the values complete, in order, its distance to the nearest
            earlier window (``inf`` for none): the anomaly score of the new windows. Empty
            while the stream holds fewer than ``m`` values.

        Examples
        --------
        >>> s = Stream([0.0, 1.0, 0.0, 1.0], 3, normalize=False, exclusion=0)
        >>> s.update(0.0)
        array([0.])
        >>> s.update([5.0, 5.0])
        array([4.        , 5.09901951])
        """
        if type(values) is float or (
            isinstance(values, (int, np.integer, np.floating)) and not isinstance(values, bool)
        ):
            distance = self._engine.push(float(values))
            return np.array([] if distance is None else [distance])
        a = _series_or_empty(values, "values")
        return self._engine.update(a)[0]

    @property
    def profile(self) -> MatrixProfile:
        """The self-join of the values kept, as `matrix_profile` gives it (computed when read,
        kept until the next update)."""
        seen = self._engine.seen
        cached = self._profile
        if cached is not None and cached[0] == seen:
            return cached[1]
        # read after `seen`: it holds at least those values, and is kept only if no more came
        d, i, ld, li, rd, ri = self._engine.profile()
        mp = MatrixProfile(d, i, ld, li, rd, ri, self.m, self.normalize, self.exclusion)
        self._profile = (seen, mp)
        return mp

    @property
    def left_distance(self) -> NDArray[np.float64]:
        """Each kept window's distance to its nearest earlier window when it arrived (the
        online anomaly score); ``inf`` where there was none. Without egress it is
        ``profile.left_distance``."""
        return self._engine.arrivals()[0]

    @property
    def left_index(self) -> NDArray[np.int64]:
        """Where in the stream the nearest earlier window of each kept window started when it
        arrived, -1 for none."""
        return self._engine.arrivals()[1]

    @property
    def T(self) -> NDArray[np.float64]:
        """The values kept, oldest first."""
        return self._engine.values()

    @property
    def offset(self) -> int:
        """Place in the stream of the oldest value kept (values that have left)."""
        return int(self._engine.first)

    def __len__(self) -> int:
        return int(self._engine.size)

    def __repr__(self) -> str:
        kind = "z-normalized" if self.normalize else "raw"
        kept = "all values" if self.egress is None else f"the last {self.egress:,} values"
        return (
            f"Stream(m={self.m}, {kind}, exclusion {self.exclusion}, {len(self):,} values, "
            f"keeps {kept})"
        )


def _series_or_empty(values: ArrayLike, name: str) -> NDArray[np.float64]:
    if values is not None and np.ndim(values) == 1 and np.size(values) == 0:
        return np.empty(0)
    return as_series(values, name)


def _egress(egress: bool | int, n: int, m: int) -> int | None:
    """The number of values a stream keeps: None for all of them."""
    if egress is None or egress is False:
        return None
    if egress is True:
        if n < m:
            raise ValueError(
                f"egress=True keeps as many values as T holds ({n}), which must be at least "
                f"m = {m}; pass egress=N to keep N values"
            )
        return n
    kind = "True, False or a number of values"
    return count(egress, "egress", m, kind=kind, bound=f"keep at least m = {m} values")


__all__ = ["Stream"]
