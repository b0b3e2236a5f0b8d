"""Motifs and discords: the most repeated and the most unusual windows of a matrix profile."""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tavirel._api import (
    _series,
    _window,
    compute_mean_std,
    exclusion_zone,
    selfjoin,
    sliding_dot_product,
)


@dataclass(frozen=True)
class Motif:
    """A window whose shape repeats elsewhere in the series.

    Attributes
    ----------
    index : int
        Start of the window.
    distance : float
        Its matrix-profile value: the distance to its nearest neighbour.
    partner : int
        Start of that nearest neighbour.
    """

    index: int
    distance: float
    partner: int


@dataclass(frozen=True)
class Discord:
    """A window unlike any other window of the series.

    Attributes
    ----------
    index : int
        Start of the window.
    distance : float
        Its matrix-profile value: the distance to its nearest neighbour, the largest ones first.
    """

    index: int
    distance: float


def _profile(T: NDArray[np.float64], m: int, profile: ArrayLike | None, normalize: bool):
    if profile is None:
        return selfjoin(T, m, normalize)
    P = np.asarray(profile, dtype=np.float64)
    l = len(T) - m + 1
    if P.shape != (l,):
        raise ValueError(
            f"profile must have len(T) - m + 1 = {l} entries for this series, got shape {P.shape}."
        )
    return P


def _ban(a: NDArray, i: int, excl: int, value: object = True) -> None:
    """Set the exclusion zone of window i, i itself included."""
    a[max(i - excl, 0) : i + excl + 1] = value


def _defined(T: NDArray[np.float64], m: int, normalize: bool) -> NDArray[np.bool_]:
    """Windows with a defined distance: not constant when z-normalized, and ending before the
    first non-finite value (the running window statistics carry it into every later window)."""
    l = len(T) - m + 1
    ok = np.cumsum(~np.isfinite(T))[m - 1 :] == 0
    if normalize:  # a window varies when some value differs from the one before it
        changes = np.concatenate(([0], np.cumsum(T[1:] != T[:-1])))
        ok &= changes[m - 1 :] > changes[:l]
    return ok


# Window pairs that may be spent on recomputing non-finite profile entries directly.
_RECOMPUTE_BUDGET = 1 << 25


def _nearest(
    T: NDArray[np.float64], m: int, i: int, defined: NDArray[np.bool_], normalize: bool
) -> tuple[int, float]:
    """The defined window nearest to window i outside its exclusion zone, and its distance
    (inf when there is none)."""
    D = _distances(T[i : i + m], T, defined, normalize)
    _ban(D, i, exclusion_zone(m), np.inf)
    j = int(np.argmin(D))
    return j, float(D[j])


def _distances(
    Q: NDArray[np.float64], T: NDArray[np.float64], defined: NDArray[np.bool_], normalize: bool
) -> NDArray[np.float64]:
    """Distances from Q to the windows of T, inf for windows without a defined distance.

    Only the finite stretch of T at its start goes into the sliding dot product: one NaN would
    reach every output of the transform.
    """
    m = len(Q)
    bad = np.flatnonzero(~np.isfinite(T))
    n = int(bad[0]) if len(bad) else len(T)
    D = np.full(len(T) - m + 1, np.inf)
    if n >= m:
        D[: n - m + 1] = _query_distances(Q, T[:n], normalize)
    D[~defined | np.isnan(D)] = np.inf
    return D


def _ranking(
    T: NDArray[np.float64],
    m: int,
    P: NDArray[np.float64],
    normalize: bool,
    nearest: Callable[[int], tuple[int, float]] | None = None,
) -> NDArray[np.float64]:
    """Profile values to rank windows by, NaN where a window cannot take part.

    The engine clamps nothing, so a NaN entry of a window with a defined distance is either an
    exact repeat (a correlation that rounded above 1) or the work of a constant window among the
    candidates; a NaN or inf in the series turns the entries of the windows before it into inf
    or NaN as well. Non-finite entries of windows with a defined distance are recomputed from
    their distance profile while that is cheap; beyond that, NaN ranks as 0 (an exact repeat)
    and inf takes no part. Windows without a defined distance take no part. `nearest(i)` gives
    the nearest window of window i and its distance; by default within T.
    """
    defined = _defined(T, m, normalize)
    if nearest is None:
        nearest = lambda i: _nearest(T, m, i, defined, normalize)
    R = np.where(defined & np.isfinite(P), P, np.nan)
    unknown = np.flatnonzero(defined & ~np.isfinite(P))
    if len(unknown) * len(P) <= _RECOMPUTE_BUDGET:
        for i in unknown:
            d = nearest(int(i))[1]
            R[i] = d if np.isfinite(d) else np.nan
    else:
        R[defined & np.isnan(P)] = 0.0
    return R


def distance_profile(T: ArrayLike, i: int, m: int, normalize: bool = True) -> NDArray[np.float64]:
    """Distances from window ``T[i:i + m]`` to every window of ``T``.

    Parameters
    ----------
    T : array_like, 1-D
        The series.
    i : int
        Start of the query window, ``0 <= i <= len(T) - m``.
    m : int
        Window size.
    normalize : bool, default True
        z-normalized (True) or raw (False) Euclidean distance.

    Returns
    -------
    numpy.ndarray of float64, length ``len(T) - m + 1``
        Entry ``i`` itself is (close to) 0. Constant windows give NaN when ``normalize``; a
        NaN or inf anywhere in ``T`` makes every entry NaN.

    Examples
    --------
    >>> D = distance_profile([0, 1, 0, 5, 10, 5, 0, 1, 0], 0, 3)
    >>> D.round(3)
    array([0.   , 3.151, 2.449, 0.   , 2.449, 3.151, 0.   ])
    """
    T = _series(T)
    m = _window(m)
    l = len(T) - m + 1
    if not 0 <= i < l:
        raise ValueError(f"Window start i must satisfy 0 <= i <= len(T) - m, got {i}.")
    return _query_distances(T[i : i + m], T, normalize)


def _query_distances(Q: NDArray[np.float64], T: NDArray[np.float64], normalize: bool):
    """Distances from the window Q to every window of T of the same length."""
    m = len(Q)
    qt = sliding_dot_product(T, Q)
    with np.errstate(invalid="ignore", divide="ignore"):
        if normalize:
            mu, sigma = compute_mean_std(T, m)
            mu_q, sigma_q = Q.mean(), Q.std()
            d2 = 2.0 * (m - (qt - m * mu_q * mu) / (sigma_q * sigma))
        else:
            sq = sliding_dot_product(T * T, np.ones(m))
            d2 = np.dot(Q, Q) + sq - 2.0 * qt
    d2[d2 < 0.0] = 0.0  # rounding below zero; NaN stays NaN
    return np.sqrt(d2)


def motifs(
    T: ArrayLike,
    m: int,
    k: int = 3,
    profile: ArrayLike | None = None,
    *,
    normalize: bool = True,
) -> list[Motif]:
    """The ``k`` best motifs: windows with the closest repeats in the series.

    The window with the smallest profile value comes first, paired with its nearest neighbour
    (outside its exclusion zone). Both windows and their exclusion zones are then left out of
    the following picks, and a window whose nearest neighbour lies in them is one more
    occurrence of that motif rather than a new one: every motif is a different pair.

    Profile entries that came out NaN although the window has a defined distance (an exact
    repeat, whose distance rounded below zero, or a constant window among the candidates) are
    recomputed directly. Windows without a defined distance (constant ones when z-normalized,
    and all from the first NaN or inf of the series on) and infinite entries are skipped.

    Parameters
    ----------
    T : array_like, 1-D
        The series.
    m : int
        Window size.
    k : int, default 3
        Number of motifs wanted; fewer are returned when the series runs out of windows.
    profile : array_like, optional
        The matrix profile of ``T`` for ``m``, when already computed (``selfjoin(T, m)``).
    normalize : bool, default True
        Distance of the profile and of the partner search: z-normalized (True) or raw (False).

    Returns
    -------
    list of Motif
        Sorted by distance, smallest first.

    Examples
    --------
    >>> import numpy as np
    >>> rng = np.random.default_rng(0)
    >>> T = rng.standard_normal(2000)
    >>> T[300:340] = T[1500:1540] = np.hanning(40)
    >>> best = motifs(T, 40, k=2)
    >>> sorted([best[0].index, best[0].partner])
    [300, 1500]
    >>> len(best), best[1].distance > best[0].distance
    (2, True)
    """
    T = _series(T)
    m = _window(m)
    R = _ranking(T, m, _profile(T, m, profile, normalize), normalize)
    defined = _defined(T, m, normalize)
    excl = exclusion_zone(m)
    taken = np.isnan(R)
    claimed = np.zeros(len(R), dtype=bool)  # the zones of the windows of the motifs found
    found: list[Motif] = []
    while len(found) < k and not taken.all():
        i = int(np.argmin(np.where(taken, np.inf, R)))
        _ban(taken, i, excl)
        j, d = _nearest(T, m, i, defined, normalize)
        if not np.isfinite(d) or claimed[j]:
            continue  # nothing to pair with, or one more occurrence of a motif already found
        for w in (i, j):
            _ban(taken, w, excl)
            _ban(claimed, w, excl)
        found.append(Motif(index=i, distance=float(R[i]) if R[i] > 0 else d, partner=j))
    return found


def discords(
    T: ArrayLike,
    m: int,
    k: int = 3,
    profile: ArrayLike | None = None,
    *,
    normalize: bool = True,
) -> list[Discord]:
    """The ``k`` top discords: windows farthest from their nearest neighbour.

    The window with the largest finite profile value comes first; its exclusion zone is left
    out of the following picks, so overlapping windows of the same anomaly are reported once.
    NaN entries and undefined windows are treated as by `motifs`; infinite entries (windows
    without any candidate) are skipped.

    Parameters
    ----------
    T : array_like, 1-D
        The series.
    m : int
        Window size.
    k : int, default 3
        Number of discords wanted; fewer are returned when the series runs out of windows.
    profile : array_like, optional
        The matrix profile of ``T`` for ``m``, when already computed.
    normalize : bool, default True
        Distance used when the profile is computed here.

    Returns
    -------
    list of Discord
        Sorted by distance, largest first.

    Examples
    --------
    >>> import numpy as np
    >>> T = np.sin(np.arange(3000) * 2 * np.pi / 50)
    >>> T[2000:2010] += 1.5
    >>> top = discords(T, 50, k=1)[0]
    >>> top.index < 2010 and top.index + 50 > 2000    # its window overlaps the bump
    True
    """
    T = _series(T)
    m = _window(m)
    R = _ranking(T, m, _profile(T, m, profile, normalize), normalize)
    excl = exclusion_zone(m)
    taken = np.isnan(R)
    found: list[Discord] = []
    while len(found) < k and not taken.all():
        i = int(np.argmax(np.where(taken, -np.inf, R)))
        _ban(taken, i, excl)
        found.append(Discord(index=i, distance=float(R[i])))
    return found


def _ab_top(
    T1: NDArray[np.float64],
    T2: NDArray[np.float64],
    m: int,
    P: NDArray[np.float64],
    k: int,
    normalize: bool,
) -> tuple[list[Motif], list[Discord]]:
    """The k windows of T1 closest to a window of T2 (the partner, an index into T2) and the k
    farthest from all of them, picked like motifs and discords: each pick leaves its exclusion
    zone in T1 out of the following ones."""
    defined2 = _defined(T2, m, normalize)

    def nearest(i: int) -> tuple[int, float]:
        D = _distances(T1[i : i + m], T2, defined2, normalize)
        j = int(np.argmin(D))
        return j, float(D[j])

    R = _ranking(T1, m, P, normalize, nearest)
    excl = exclusion_zone(m)
    matches: list[Motif] = []
    taken = np.isnan(R)
    while len(matches) < k and not taken.all():
        i = int(np.argmin(np.where(taken, np.inf, R)))
        _ban(taken, i, excl)
        j, d = nearest(i)
        if np.isfinite(d):
            matches.append(Motif(index=i, distance=float(R[i]) if R[i] > 0 else d, partner=j))
    far: list[Discord] = []
    taken = np.isnan(R)
    while len(far) < k and not taken.all():
        i = int(np.argmax(np.where(taken, -np.inf, R)))
        _ban(taken, i, excl)
        far.append(Discord(index=i, distance=float(R[i])))
    return matches, far
