"""Motifs and discords: the most repeated and the most unusual windows of a matrix profile."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tavirel import _engine
from tavirel._api import MatrixProfile, matrix_profile
from tavirel._inputs import as_series, exclusion_zone, window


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


def profile_of(
    T: NDArray[np.float64], m: int, profile: MatrixProfile | ArrayLike | None, normalize: bool
) -> MatrixProfile:
    """The matrix profile of T for m with indices: the one given (checked against T), or
    computed (also when only distances are given)."""
    distances(T, m, profile)
    if isinstance(profile, MatrixProfile):
        return profile
    return matrix_profile(T, m, normalize=normalize)


def nearest(T: NDArray[np.float64], m: int, i: int, normalize: bool) -> tuple[int, float]:
    """The nearest window to window i outside its exclusion zone, and its distance (-1 and inf
    when there is none)."""
    D = distance_profile(T, i, m, normalize)
    _ban(D, i, exclusion_zone(m), np.inf)
    j = int(np.argmin(D))
    return (j, float(D[j])) if np.isfinite(D[j]) else (-1, np.inf)


def distances(
    T: NDArray[np.float64], m: int, profile: MatrixProfile | ArrayLike | None
) -> NDArray[np.float64] | None:
    """The distances of a given profile, checked against T and m; None when none is given."""
    if profile is None:
        return None
    l = len(T) - m + 1
    if isinstance(profile, MatrixProfile):
        if profile.m != m or profile.distance.shape != (l,):
            raise ValueError(
                f"profile is for windows of {profile.m} and has shape {profile.distance.shape}; "
                f"this series needs m = {m} and len(T) - m + 1 = {l} entries"
            )
        return profile.distance
    P = np.asarray(profile, dtype=np.float64)
    if P.shape != (l,):
        raise ValueError(
            f"profile must have len(T) - m + 1 = {l} entries for this series, got shape {P.shape}"
        )
    return P


def _ban(a: NDArray, i: int, excl: int, value: object = True) -> None:
    """Set the exclusion zone of window i, i itself included."""
    a[max(i - excl, 0) : i + excl + 1] = value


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
        Entry ``i`` itself is 0; windows with a missing value are ``inf``.

    Examples
    --------
    >>> D = distance_profile([0, 1, 0, 5, 10, 5, 0, 1, 0], 0, 3)
    >>> D.round(3)
    array([0.   , 3.151, 2.449, 0.   , 2.449, 3.151, 0.   ])
    """
    T = as_series(T)
    m = window(m, len(T), normalize)
    l = len(T) - m + 1
    if not 0 <= i < l:
        raise ValueError(f"Window start i must satisfy 0 <= i <= len(T) - m, got {i}.")
    return _engine.abjoin(T, np.ascontiguousarray(T[i : i + m]), m, bool(normalize), False)


def motifs(
    T: ArrayLike,
    m: int,
    k: int = 3,
    profile: MatrixProfile | ArrayLike | None = None,
    *,
    normalize: bool = True,
) -> list[Motif]:
    """The ``k`` best motifs: windows with the closest repeats in the series.

    The window with the smallest profile value comes first, paired with its nearest neighbour.
    Both windows and their exclusion zones are then left out of the following picks, and a
    window whose nearest neighbour lies in them is one more occurrence of that motif rather than
    a new one: every motif is a different pair. Windows without a distance (with a missing
    value, or without an admissible neighbour) are skipped.

    Parameters
    ----------
    T : array_like, 1-D
        The series.
    m : int
        Window size.
    k : int, default 3
        Number of motifs wanted; fewer are returned when the series runs out of windows.
    profile : MatrixProfile or array_like, optional
        The result of ``matrix_profile(T, m)`` when already computed, or only its distances
        (``selfjoin(T, m)``), when each pick's partner is searched for.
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
    T = as_series(T)
    m = window(m, len(T), normalize)
    P = distances(T, m, profile)
    if isinstance(profile, MatrixProfile):
        partner_of = lambda i: int(profile.index[i])  # noqa: E731
    elif P is not None:  # distances only: each pick's partner is searched for
        partner_of = lambda i: nearest(T, m, i, normalize)[0]  # noqa: E731
    else:
        mp = matrix_profile(T, m, normalize=normalize)
        P = mp.distance
        partner_of = lambda i: int(mp.index[i])  # noqa: E731
    excl = exclusion_zone(m)
    taken = ~np.isfinite(P)
    claimed = np.zeros(len(P), dtype=bool)  # the zones of the motifs found
    found: list[Motif] = []
    while len(found) < k and not taken.all():
        i = int(np.argmin(np.where(taken, np.inf, P)))
        j = partner_of(i)
        _ban(taken, i, excl)
        if j < 0 or claimed[j]:
            continue  # nothing to pair with, or one more occurrence of a motif already found
        for w in (i, j):
            _ban(taken, w, excl)
            _ban(claimed, w, excl)
        found.append(Motif(index=i, distance=float(P[i]), partner=j))
    return found


def discords(
    T: ArrayLike,
    m: int,
    k: int = 3,
    profile: MatrixProfile | ArrayLike | None = None,
    *,
    normalize: bool = True,
) -> list[Discord]:
    """The ``k`` top discords: windows farthest from their nearest neighbour.

    The window with the largest finite profile value comes first; its exclusion zone is left
    out of the following picks. Windows without a distance are skipped.

    Parameters
    ----------
    T : array_like, 1-D
        The series.
    m : int
        Window size.
    k : int, default 3
        Number of discords wanted; fewer are returned when the series runs out of windows.
    profile : MatrixProfile or array_like, optional
        The result of ``matrix_profile(T, m)``, or its distances, when already computed.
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
    T = as_series(T)
    m = window(m, len(T), normalize)
    P = distances(T, m, profile)
    if P is None:
        P = matrix_profile(T, m, normalize=normalize).distance
    excl = exclusion_zone(m)
    taken = ~np.isfinite(P)
    found: list[Discord] = []
    while len(found) < k and not taken.all():
        i = int(np.argmax(np.where(taken, -np.inf, P)))
        _ban(taken, i, excl)
        found.append(Discord(index=i, distance=float(P[i])))
    return found


def ab_top(
    T1: NDArray[np.float64], T2: NDArray[np.float64], m: int, mp: MatrixProfile, k: int
) -> tuple[list[Motif], list[Discord]]:
    """The k windows of T1 closest to a window of T2 (the partner, an index into T2) and the k
    farthest from all of them, picked like motifs and discords: each pick leaves its exclusion
    zone in T1 out of the following ones."""
    excl = exclusion_zone(m)
    P = mp.distance
    matches: list[Motif] = []
    taken = ~np.isfinite(P)
    while len(matches) < k and not taken.all():
        i = int(np.argmin(np.where(taken, np.inf, P)))
        _ban(taken, i, excl)
        matches.append(Motif(index=i, distance=float(P[i]), partner=int(mp.index[i])))
    far: list[Discord] = []
    taken = ~np.isfinite(P)
    while len(far) < k and not taken.all():
        i = int(np.argmax(np.where(taken, -np.inf, P)))
        _ban(taken, i, excl)
        far.append(Discord(index=i, distance=float(P[i])))
    return matches, far
