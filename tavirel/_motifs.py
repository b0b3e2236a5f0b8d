"""Motifs and discords: their records, and how they are picked from a matrix profile."""

from __future__ import annotations

import heapq
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from typing import Any, Generic, TypeVar

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tavirel._api import MatrixProfile, join_profile
from tavirel._inputs import (
    SelfJoin,
    as_series,
    check_memory,
    count,
    distance_limit,
    exclusion_zone,
    neighbour_bytes,
    pick_exclusion,
    window,
)
from tavirel._search import (
    Match,
    ban,
    default_max_distance,
    distance_profile,
    matches_array,
    nearest_first,
)
from tavirel._tables import frame, window_times

_Item = TypeVar("_Item")


@dataclass(frozen=True)
class Motif:
    """A shape that repeats in the series: a window, its nearest neighbour, and every other
    occurrence found.

    Attributes
    ----------
    index : int
        Start of the window.
    distance : float
        Distance to its partner: its matrix-profile value (or, when the profile's nearest
        neighbour overlapped the window, the distance to the nearest one that does not).
    partner : int
        Start of the partner, its nearest neighbour (in the second series for an AB-join).
    occurrences : tuple of Match
        Every occurrence of the shape found in the series, nearest first: the window itself
        (distance 0), its partner, then the windows within the motif's ``max_distance`` of the
        window, each outside the zones of the others. Empty for the matches of an AB-join.
    """

    index: int
    distance: float
    partner: int
    occurrences: tuple[Match, ...] = ()

    @property
    def indices(self) -> NDArray[np.int64]:
        """The starts of the occurrences, nearest first."""
        return np.array([x.index for x in self.occurrences], dtype=np.int64)


class Found(list[_Item], Generic[_Item]):
    """Motifs or discords, as a list; it holds fewer than were asked for when the series has no
    more of them, and then says why.

    Attributes
    ----------
    asked : int
        How many were asked for.
    shortfall : str
        Why fewer were found: the windows ran out, or every further pair was too far apart;
        empty when all were found.
    """

    def __init__(self, items: Iterable[_Item] = (), asked: int = 0, shortfall: str = "") -> None:
        super().__init__(items)
        self.asked = asked
        self.shortfall = shortfall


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


class Motifs(Found[Motif]):
    """The result of `motifs`: a list of `Motif` records, the closest pair first, that also
    gives its occurrences as a table.

    Attributes
    ----------
    times : pandas.Index or None
        When ``T`` was a pandas Series with labels: the label of each window's first value.
    """

    times: Any = None

    def to_numpy(self) -> NDArray[np.float64]:
        """Every occurrence as a row of a float64 array with the columns motif (its place in
        the list), index and distance (to the motif's window)."""
        rows = [(r, x.index, x.distance) for r, motif in enumerate(self) for x in motif.occurrences]
        return np.array(rows, dtype=np.float64).reshape(-1, 3)

    def to_pandas(self) -> Any:
        """Every occurrence as a row of a pandas DataFrame with the columns motif and distance,
        indexed by the window's start, or by its time when ``T`` was a pandas Series with
        labels."""
        a = self.to_numpy()
        columns = {"motif": a[:, 0].astype(np.int64), "distance": a[:, 2]}
        return frame(columns, a[:, 1].astype(np.int64), self.times)


class Discords(Found[Discord]):
    """The result of `discords`: a list of `Discord` records, the largest distance first, that
    also exports as a table.

    Attributes
    ----------
    times : pandas.Index or None
        When ``T`` was a pandas Series with labels: the label of each window's first value.
    """

    times: Any = None

    def to_numpy(self) -> NDArray[np.float64]:
        """The discords as a float64 array with the columns index and distance."""
        return matches_array(self)

    def to_pandas(self) -> Any:
        """The discords as a pandas DataFrame with the column distance, indexed by the window's
        start, or by its time when ``T`` was a pandas Series with labels."""
        return frame({"distance": [x.distance for x in self]}, [x.index for x in self], self.times)


def _listed(kind: type, records: Found[Any], T: ArrayLike) -> Any:
    found = kind(records, records.asked, records.shortfall)
    found.times = window_times(T)
    return found


def checked_profile(
    T: NDArray[np.float64],
    m: int,
    profile: MatrixProfile | ArrayLike | None,
    normalize: bool | None,
    self_join: bool = True,
) -> tuple[int, bool, MatrixProfile | None, NDArray[np.float64] | None]:
    """The window size, the distance kind, and the profile a caller gave for series T, checked
    against both: (m, normalize, the MatrixProfile or None, its distances or None); of a
    profile with k neighbours per window, the nearest one's (`MatrixProfile.nearest`).

    ``normalize=None`` means the given profile's kind, else z-normalized; a MatrixProfile of
    the other kind is refused, as is an AB-join when `self_join` is asked for.
    """
    if isinstance(profile, MatrixProfile):
        if normalize is not None and bool(normalize) != profile.normalize:
            have = "z-normalized" if profile.normalize else "raw"
            raise ValueError(f"profile is {have} but normalize={normalize!r} was asked for")
        normalize = profile.normalize
        if self_join and profile.exclusion is None:
            raise ValueError("profile is an AB-join; this needs the self-join of T")
    normalize = True if normalize is None else bool(normalize)
    m = window(m, len(T), normalize)
    if profile is None:
        return m, normalize, None, None
    l = len(T) - m + 1
    if isinstance(profile, MatrixProfile):
        if profile.m != m or profile.distance.shape[:1] != (l,) or profile.distance.ndim > 2:
            raise ValueError(
                f"profile is for windows of {profile.m} and has shape {profile.distance.shape}; "
                f"this series needs m = {m} and len(T) - m + 1 = {l} entries"
            )
        nearest = profile.nearest()
        return m, normalize, nearest, nearest.distance
    P = np.asarray(profile, dtype=np.float64)
    if P.shape != (l,):
        raise ValueError(
            f"profile must have len(T) - m + 1 = {l} entries for this series, got shape {P.shape}"
        )
    return m, normalize, None, P


def profile_of(
    T: NDArray[np.float64],
    m: int,
    profile: MatrixProfile | ArrayLike | None,
    normalize: bool | None = None,
) -> MatrixProfile:
    """The self-join of T for m with its indices: the one given (checked against T), or computed
    (also when only distances are given)."""
    m, normalize, mp, _ = checked_profile(T, m, profile, normalize)
    return mp if mp is not None else selfjoin_of(T, m, normalize)


def selfjoin_of(T: NDArray[np.float64], m: int, normalize: bool) -> MatrixProfile:
    """The self-join of a checked series and window, with the default exclusion zone."""
    return join_profile(SelfJoin(T, m, normalize, exclusion_zone(m)))


def motifs(
    T: ArrayLike,
    m: int,
    k: int = 3,
    profile: MatrixProfile | ArrayLike | None = None,
    *,
    max_matches: int | None = 10,
    max_distance: float | None = None,
    exclusion: int | None = None,
    normalize: bool | None = None,
) -> Motifs:
    """The ``k`` best motifs: shapes that repeat, each with all its occurrences.

    The window nearest to another window comes first, with that neighbour (its partner); then
    every other window close to it is an occurrence of the same motif. The occurrences and their
    zones are left out of the following motifs, so that each motif is a different shape. Windows
    without a distance (with a missing value, or without an admissible neighbour) are skipped.

    Parameters
    ----------
    T : array_like, 1-D
        The series.
    m : int
        Window size.
    k : int, default 3
        Number of motifs wanted (at least 1); fewer are returned when the series runs out of
        windows, or of pairs within ``max_distance``.
    profile : MatrixProfile or array_like, optional
        The self-join ``matrix_profile(T, m)`` when already computed (nothing is searched again),
        or only its distances (``selfjoin(T, m)``): then the partner of each pick is searched.
        With a profile of ``k`` neighbours per window (``matrix_profile(T, m, k=...)``), a
        motif's occurrences are the windows within ``max_distance`` among its window's
        neighbours, read from the profile instead of searched: at most ``k + 1``, its window
        included.
    max_matches : int or None, default 10
        At most this many occurrences per motif, the window and its partner included (at least
        2); None for all.
    max_distance : float, optional
        A pair farther apart is no motif, and a window farther from the motif's window is no
        occurrence. Default, per motif: ``sqrt(0.2 m)``, the z-normalized distance of shapes
        that correlate with r = 0.9 (raw distances: that times the standard deviation of the
        motif's window), or the partner's distance if that is larger.
    exclusion : int, optional
        The zones around every occurrence ``i``: windows ``k`` with ``abs(i - k) <= exclusion``
        are not another occurrence of the motif, and windows that overlap the occurrence or
        come within ``exclusion`` values of it (``abs(i - k) <= m - 1 + exclusion``) are not
        part of a later motif. Default ``m``: occurrences never overlap, and a pattern found
        once is not found again shifted by a few values, nor by one of its ends when it is
        longer than ``m``.
    normalize : bool, optional
        z-normalized (True) or raw (False) distance; default the kind of a given
        MatrixProfile, else True.

    Returns
    -------
    Motifs
        A list of `Motif` sorted by the distance of the pair, smallest first; ``index``,
        ``partner`` and ``distance`` describe the pair, ``occurrences`` all the matches.
        ``to_pandas()`` and ``to_numpy()`` give every occurrence as a row. When it holds fewer
        than ``k``, its ``shortfall`` says why (else it is empty).

    Examples
    --------
    A noisy series with one shape planted three times:

    >>> import numpy as np
    >>> rng = np.random.default_rng(0)
    >>> T = rng.standard_normal(3000)
    >>> for start in (300, 1500, 2400):
    ...     T[start:start + 40] = np.hanning(40) * 4 + 0.05 * rng.standard_normal(40)
    >>> best = motifs(T, 40, k=2)
    >>> sorted(best[0].indices.tolist())
    [300, 1500, 2400]
    >>> best[0].occurrences[0].distance, best[0].partner in (300, 1500, 2400)
    (0.0, True)
    >>> best[1].distance > best[0].distance
    True
    """
    a = as_series(T)
    k = count(k, "k")
    limit = None if max_matches is None else count(max_matches, "max_matches", 2)
    d_max = distance_limit(max_distance)
    m, normalize, mp, P = checked_profile(a, m, profile, normalize)
    if P is None:
        mp = selfjoin_of(a, m, normalize)
        P = mp.distance
    lists = profile if isinstance(profile, MatrixProfile) and profile.k > 1 else None
    excl = pick_exclusion(exclusion, m)
    found = find_motifs(a, m, normalize, k, mp, P, limit, d_max, excl, lists)
    return _listed(Motifs, found, T)


def find_motifs(
    a: NDArray[np.float64],
    m: int,
    normalize: bool,
    k: int,
    mp: MatrixProfile | None,
    P: NDArray[np.float64],
    limit: int | None = 10,
    d_max: float | None = None,
    excl: int | None = None,
    lists: MatrixProfile | None = None,
) -> Found[Motif]:
    """`motifs` of inputs already checked: the series `a`, its self-join `mp` (None when only
    its distances are known) and distances `P`, at most `limit` occurrences a motif, `d_max`
    the caller's distance limit and `excl` the zone around an occurrence (default m); `lists`,
    the self-join with k neighbours per window, gives each motif's candidate occurrences."""
    excl = m if excl is None else excl
    # a partner is never a trivial match, whatever zone the caller keeps around occurrences
    profile_zone = exclusion_zone(m) if mp is None or mp.exclusion is None else mp.exclusion
    partner_zone = max(excl, profile_zone)

    taken = ~np.isfinite(P)  # no longer a candidate: in a zone of a pick, or without a distance
    claimed = np.zeros(len(P), dtype=bool)  # the whole-window zones of the occurrences found
    searched: dict[int, NDArray[np.float64]] = {}  # distance profiles computed for a partner
    found: Found[Motif] = Found(asked=k)
    near_claimed = 0  # pairs passed over because the partner belongs to a motif found
    for i, j, d in _pairs(P, mp, taken, excl, partner_zone, a, m, normalize, searched):
        if d > (np.inf if d_max is None else d_max):
            found.shortfall = f"no other pair of windows is within max_distance = {d_max:.3g}"
            break
        ban(taken, i, excl)
        if claimed[j]:
            near_claimed += 1
            continue  # one more occurrence of a motif already found, beyond its matches
        D = searched.pop(i, None)
        if D is None:
            D = (
                distance_profile(a, i, m, normalize=normalize)
                if lists is None
                else _known(lists, i)
            )
        near = max(default_max_distance(D, a[i : i + m], normalize), d) if d_max is None else d_max
        free = claimed.copy()
        ban(free, i, excl)
        ban(free, j, excl)
        rest = nearest_first(D, excl, None if limit is None else limit - 2, near, free)
        occurrences = (Match(i, float(D[i])), Match(j, d), *(Match(r, float(D[r])) for r in rest))
        # Occurrences of one motif only must not overlap; a later motif must also not be one
        # end of a longer pattern whose other end this one holds.
        for x in occurrences:
            ban(taken, x.index, excl, width=m)
            ban(claimed, x.index, excl, width=m)
        found.append(Motif(index=i, distance=d, partner=j, occurrences=occurrences))
        if len(found) == k:
            break
    else:
        found.shortfall = _motifs_shortfall(len(found), near_claimed, limit, excl)
    return found


def _motifs_shortfall(found: int, near_claimed: int, limit: int | None, excl: int) -> str:
    """Why the windows ran out after `found` motifs."""
    if found == 0:
        return "no window has a neighbour to pair with"
    if near_claimed:
        cap = "" if limit is None else f"; max_matches = {limit} caps the occurrences listed"
        return (
            "the other windows pair only with occurrences of these motifs, or with windows "
            f"that overlap one or come within {excl} of one{cap}"
        )
    return (
        f"these motifs' occurrences, with the windows that overlap them or come within {excl} "
        "of them, cover the series"
    )


def _known(lists: MatrixProfile, i: int) -> NDArray[np.float64]:
    """Window i's distances to itself (0) and to its k neighbours in `lists`; inf elsewhere."""
    D = np.full(len(lists.distance), np.inf)
    found = lists.index[i] >= 0
    D[lists.index[i][found]] = lists.distance[i][found]
    D[i] = 0.0
    return D


def _pairs(
    P: NDArray[np.float64],
    mp: MatrixProfile | None,
    taken: NDArray[np.bool_],
    excl: int,
    partner_zone: int,
    T: NDArray[np.float64],
    m: int,
    normalize: bool,
    searched: dict[int, NDArray[np.float64]],
) -> Iterator[tuple[int, int, float]]:
    """Candidate pairs (window, partner, distance) not yet taken, nearest first.

    A window's profile value is a lower bound of its distance to a partner outside the zone:
    when its nearest neighbour lies inside the zone, or is not known (distances only), the
    nearest window outside is searched and the window goes back into the queue with that
    distance. The queue is the profile in sorted order merged with those searched windows.
    """
    finite = np.flatnonzero(np.isfinite(P))
    order = finite[np.argsort(P[finite], kind="stable")].tolist()
    later: list[tuple[float, int, int]] = []  # (distance, window, partner) after a search
    r = 0
    while r < len(order) or later:
        if later and (r == len(order) or later[0][0] <= P[order[r]]):
            d, i, j = heapq.heappop(later)
            if not taken[i]:
                yield i, j, d
            continue
        i = order[r]
        r += 1
        if taken[i]:
            continue
        j = int(mp.index[i]) if mp is not None else -1
        if j >= 0 and abs(i - j) > excl:
            yield i, j, float(P[i])
            continue
        D = distance_profile(T, i, m, normalize=normalize)
        outside = D.copy()
        ban(outside, i, partner_zone, np.inf)
        j = int(np.argmin(outside))
        if np.isfinite(outside[j]):
            searched[i] = D
            heapq.heappush(later, (float(outside[j]), i, j))


def discords(
    T: ArrayLike,
    m: int,
    k: int = 3,
    profile: MatrixProfile | ArrayLike | None = None,
    *,
    neighbour: int = 1,
    exclusion: int | None = None,
    normalize: bool | None = None,
) -> Discords:
    """The ``k`` top discords: windows farthest from their nearest neighbour (or from their
    ``neighbour``-th nearest one).

    The window with the largest finite profile value comes first; its zone is left out of the
    following picks, so that the windows of one unusual event are reported once. Windows
    without a distance are skipped.

    Parameters
    ----------
    T : array_like, 1-D
        The series.
    m : int
        Window size.
    k : int, default 3
        Number of discords wanted (at least 1); fewer are returned when the series runs out of
        windows.
    profile : MatrixProfile or array_like, optional
        The result of ``matrix_profile(T, m)``, or its distances, when already computed. With
        ``neighbour > 1``, a MatrixProfile of at least that many neighbours per window
        (``matrix_profile(T, m, k=neighbour)``).
    neighbour : int, default 1
        Rank windows by the distance to their ``neighbour``-th nearest neighbour. A rare event
        that happens twice (a "twin freak") has a near neighbour in its twin and hides from the
        nearest-neighbour profile; ranked by the second neighbour, both copies stand out.
    exclusion : int, optional
        Each discord ``i`` keeps the windows that overlap it or come within ``exclusion`` values
        of it out of the later ones: ``abs(i - k) <= m - 1 + exclusion``. Default ``m``: no
        window that overlaps a discord is reported after it, nor one that starts within ``m``
        after its end or ends within ``m`` before its start, which would hold only one end of
        the same event.
    normalize : bool, optional
        Distance used when the profile is computed here; default the kind of a given
        MatrixProfile, else True (z-normalized).

    Returns
    -------
    Discords
        A list of `Discord`, sorted by distance (to the ``neighbour``-th nearest neighbour),
        largest first; ``to_pandas()`` and ``to_numpy()`` give it as a table. When it holds
        fewer than ``k``, its ``shortfall`` says why (else it is empty).

    Examples
    --------
    >>> import numpy as np
    >>> T = np.sin(np.arange(3000) * 2 * np.pi / 50)
    >>> T[2000:2010] += 1.5
    >>> top = discords(T, 50, k=2)
    >>> top[0].index < 2010 and top[0].index + 50 > 2000    # its window overlaps the bump
    True
    >>> abs(top[1].index - top[0].index) > 50               # the next one does not
    True
    """
    a = as_series(T)
    k = count(k, "k")
    rank = count(neighbour, "neighbour")
    m, normalize, _, P = checked_profile(a, m, profile, normalize, self_join=False)
    if rank > 1:
        P = _neighbour_distances(a, m, normalize, profile, rank)
    elif P is None:
        P = selfjoin_of(a, m, normalize).distance
    picked = find_discords(P, k, m, pick_exclusion(exclusion, m))
    return _listed(Discords, picked, T)


def _neighbour_distances(
    T: NDArray[np.float64],
    m: int,
    normalize: bool,
    profile: MatrixProfile | ArrayLike | None,
    rank: int,
) -> NDArray[np.float64]:
    """Each window's distance to its rank-th nearest neighbour: from a checked profile with
    enough neighbours per window, else from the self-join computed here."""
    if profile is None:
        join = SelfJoin(T, m, normalize, exclusion_zone(m), k=rank)
        check_memory(neighbour_bytes(join.windows, rank), f"neighbour = {rank}")
        return join_profile(join).distance[:, rank - 1]
    if not isinstance(profile, MatrixProfile) or profile.k < rank:
        have = profile.k if isinstance(profile, MatrixProfile) else 1
        raise ValueError(
            f"neighbour = {rank} needs a profile of at least {rank} neighbours per window "
            f"(matrix_profile(T, m, k={rank})); this one has {have}"
        )
    return profile.distance[:, rank - 1]


def find_discords(
    P: NDArray[np.float64], k: int, m: int, excl: int | None = None
) -> Found[Discord]:
    """`discords` of a checked profile's distances `P` for windows of m, with the zone `excl`
    (default m) around a pick."""
    excl = m if excl is None else excl
    picked = nearest_first(-P, excl, k, banned=~np.isfinite(P), width=m)
    return Found(
        (Discord(index=i, distance=float(P[i])) for i in picked),
        k,
        _picks_shortfall(picked, k, excl),
    )


def _picks_shortfall(picked: list[int], k: int, excl: int) -> str:
    """Why fewer than k windows were picked, each keeping out the windows that overlap it or
    come within `excl` of it."""
    if len(picked) >= k:
        return ""
    if not picked:
        return "no window has a distance"
    return (
        f"the windows that overlap those found or come within {excl} of them cover every other "
        "window with a distance"
    )


def abjoin_picks(
    mp: MatrixProfile, k: int, exclusion: int | None = None
) -> tuple[Found[Motif], Found[Discord]]:
    """The k windows of T1 nearest to a window of T2 (``partner``, an index into T2) and the k
    farthest from all of them, from the AB-join ``mp = matrix_profile(T1, m, T2)``: picked like
    motifs and discords, each pick keeping its zone in T1 (the windows that overlap it or come
    within the exclusion, default m, of it) out of the following ones.

    Examples
    --------
    >>> import numpy as np
    >>> from tavirel import matrix_profile
    >>> rng = np.random.default_rng(1)
    >>> A, B = rng.standard_normal(500), rng.standard_normal(400)
    >>> B[100:130] = A[250:280]
    >>> near, far = abjoin_picks(matrix_profile(A, 30, B), 1)
    >>> near[0].index, near[0].partner, near[0].distance
    (250, 100, 0.0)
    """
    if mp.exclusion is not None or mp.distance.ndim != 1:
        raise ValueError("abjoin_picks needs the AB-join of one series against another")
    if k == 0:
        return [], []
    k = count(k, "k")
    excl = pick_exclusion(exclusion, mp.m)
    P = mp.distance
    missing = ~np.isfinite(P)
    near = nearest_first(P, excl, k, banned=missing.copy(), width=mp.m)
    far = nearest_first(-P, excl, k, banned=missing, width=mp.m)
    return (
        Found(
            (Motif(index=i, distance=float(P[i]), partner=int(mp.index[i])) for i in near),
            k,
            _picks_shortfall(near, k, excl),
        ),
        Found(
            (Discord(index=i, distance=float(P[i])) for i in far), k, _picks_shortfall(far, k, excl)
        ),
    )


__all__ = [
    "Discord",
    "Discords",
    "Found",
    "Motif",
    "Motifs",
    "abjoin_picks",
    "checked_profile",
    "discords",
    "find_discords",
    "find_motifs",
    "motifs",
    "profile_of",
    "selfjoin_of",
]
