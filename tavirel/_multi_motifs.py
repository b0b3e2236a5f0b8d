"""Motifs of a multidimensional series: shapes that repeat in some of its dimensions, each with
the dimensions it spans and all its occurrences.

Row k of the multidimensional profile holds, for each window, the distance to its nearest
neighbour in their best k + 1 dimensions. Each row offers its best pair; the number of
dimensions is either the caller's (row k) or the one whose pair is described in the fewest
bits (`tavirel._mdl`). The occurrences are then the windows near the motif's window in its
subspace, and their zones leave the following motifs.
"""

from __future__ import annotations

import os
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tavirel._inputs import count, distance_limit, pick_exclusion
from tavirel._mdl import DescriptionLengths, bit_count, pair_bits
from tavirel._motifs import Found
from tavirel._multi import MultiProfile, multi_profile
from tavirel._search import Match, ban, like_distance, nearest_first
from tavirel._subspace import (
    chosen,
    combined,
    dimension_count,
    pair_distances,
    prefix_profiles,
    window_distances,
)
from tavirel._tables import frame, window_times


@dataclass(frozen=True, eq=False)
class MultiMotif:
    """A shape that repeats in some dimensions of the series.

    Attributes
    ----------
    index : int
        Start of the window.
    partner : int
        Start of its nearest neighbour in the motif's dimensions.
    distance : float
        Their distance in those dimensions: the profile's value in the row of their number.
    dimensions : numpy.ndarray of int64
        The dimensions the motif spans, in increasing order.
    names : tuple of str
        Their names.
    occurrences : tuple of Match
        Every occurrence found, nearest first: the window itself (distance 0), its partner,
        then the windows within ``max_distance`` of the window in the motif's dimensions, each
        outside the zones of the others.
    lengths : DescriptionLengths or None
        The description lengths that chose the number of dimensions; None when ``k`` was given.
    """

    index: int
    partner: int
    distance: float
    dimensions: NDArray[np.int64]
    names: tuple[str, ...]
    occurrences: tuple[Match, ...]
    lengths: DescriptionLengths | None = None

    @property
    def indices(self) -> NDArray[np.int64]:
        """The starts of the occurrences, nearest first."""
        return np.array([x.index for x in self.occurrences], dtype=np.int64)

    def __repr__(self) -> str:
        return (
            f"MultiMotif(index={self.index}, partner={self.partner}, "
            f"distance={self.distance:.4g}, dimensions={list(self.names)}, "
            f"occurrences={len(self.occurrences)})"
        )


class MultiMotifs(Found[MultiMotif]):
    """The result of `multi_motifs`: a list of `MultiMotif` records in the order found, that
    also gives its occurrences as a table and draws them.

    Attributes
    ----------
    asked, shortfall
        As for `motifs`: how many were asked for, and why fewer were found.
    profile : MultiProfile
        The profile the motifs were taken from (its series, window and names).
    times : pandas.Index or None
        When ``T`` was a DataFrame with labels: the label of each window's first value.
    """

    profile: MultiProfile
    times: Any = None
    source: Any = None  # the caller's series, whose index gives a picture's x axis

    def to_numpy(self) -> NDArray[np.float64]:
        """Every occurrence as a row of a float64 array with the columns motif (its place in
        the list), index, distance (to the motif's window, in its dimensions) and dimensions
        (how many)."""
        rows = [
            (r, x.index, x.distance, len(motif.dimensions))
            for r, motif in enumerate(self)
            for x in motif.occurrences
        ]
        return np.array(rows, dtype=np.float64).reshape(-1, 4)

    def to_pandas(self) -> Any:
        """Every occurrence as a row of a pandas DataFrame with the columns motif, distance
        and dimensions (their names, joined by commas), indexed by the window's start, or by
        its time when ``T`` was a DataFrame with labels."""
        a = self.to_numpy()
        motif = a[:, 0].astype(np.int64)
        spans = [",".join(self[r].names) for r in motif]
        columns = {"motif": motif, "distance": a[:, 2], "dimensions": spans}
        return frame(columns, a[:, 1].astype(np.int64), self.times)

    def plot(
        self,
        path: str | os.PathLike[str] | None = None,
        *,
        title: str | None = None,
    ) -> Any:
        """Draw the series, one panel per dimension, each motif's occurrences marked in the
        dimensions it spans, and a close-up of each motif in each of them. Needs matplotlib.

        Parameters
        ----------
        path : str or path-like, optional
            Write the figure to this file (format from the suffix, PNG by default), drawn on
            the non-interactive Agg canvas.
        title : str, optional
            Figure title; by default the window size and the kind of distance.

        Returns
        -------
        matplotlib.figure.Figure
        """
        from tavirel._multi_plot import draw_multi_motifs

        return draw_multi_motifs(self, path, title)


def multi_motifs(
    T: ArrayLike | MultiProfile,
    m: int | None = None,
    *,
    max_motifs: int = 3,
    k: int | None = None,
    include: ArrayLike | None = None,
    max_matches: int | None = 10,
    max_distance: float | None = None,
    exclusion: int | None = None,
    normalize: bool = True,
    n_bit: int = 8,
) -> MultiMotifs:
    """Motifs of a multidimensional series: shapes that repeat in some of its dimensions, with
    the dimensions each spans and its occurrences.

    Each row k of the multidimensional profile (`multi_profile`) offers its best pair of
    windows in k + 1 dimensions. With ``k`` given, that row's pair is the motif; otherwise, the
    row whose pair is described in the fewest bits (`mdl`), which counts only the dimensions
    that really share the shape. The motif's occurrences are the windows near its window in
    its dimensions (the mean of their distances in them); they and their zones are
    left out of the following motifs, and so is every pair whose partner is one of them.

    Parameters
    ----------
    T : array_like of shape (d, n), pandas.DataFrame, or MultiProfile
        One dimension per row (a DataFrame: per column); or its profile from `multi_profile`,
        whose window, distance and ``include`` are then used.
    m : int
        Window size; taken from the profile when ``T`` is one.
    max_motifs : int, default 3
        Motifs wanted (at least 1); fewer are returned when the windows run out or no further
        pair is within ``max_distance``.
    k : int, optional
        Every motif spans k + 1 dimensions (``0 <= k < d``); by default each motif's own
        number, by minimum description length.
    include : array_like of int, optional
        Dimensions every motif spans (see `subspace`).
    max_matches : int or None, default 10
        At most this many occurrences per motif, the window and its partner included (at
        least 2); None for all.
    max_distance : float, optional
        A pair farther apart is no motif, and a window farther from the motif's window is no
        occurrence. Default, per motif: ``sqrt(0.2 m)``, the distance of shapes that correlate
        with r = 0.9 (raw distances: that times the mean of the window's standard deviations in
        the motif's dimensions), or the partner's distance if that is larger.
    exclusion : int, optional
        The zone around each occurrence, as for `motifs`. Default ``m``: occurrences never
        overlap.
    normalize : bool, default True
        z-normalized (True) or raw (False) distance, when the profile is computed here.
    n_bit : int, default 8
        Bits per value when the number of dimensions is chosen by description length.

    Returns
    -------
    MultiMotifs
        A list of `MultiMotif`; ``to_pandas()`` and ``to_numpy()`` give every occurrence as a
        row, ``plot()`` draws them. When it holds fewer than ``max_motifs``, its ``shortfall``
        says why.

    Examples
    --------
    A gesture made three times, seen by two of three axes:

    >>> import numpy as np
    >>> rng = np.random.default_rng(2)
    >>> T = rng.standard_normal((3, 1000))
    >>> t = np.linspace(0, 2 * np.pi, 50)
    >>> for start in (100, 500, 800):
    ...     T[0, start:start + 50] = 4 * np.sin(t) ** 3 + 0.2 * rng.standard_normal(50)
    ...     T[2, start:start + 50] = 3 * np.cos(t) + 0.2 * rng.standard_normal(50)
    >>> found = multi_motifs(T, 50, max_motifs=1)
    >>> found[0].dimensions, sorted(found[0].indices.tolist())
    (array([0, 2]), [100, 500, 800])
    """
    if isinstance(T, MultiProfile):
        mp = T
        if m is not None and m != mp.m:
            raise ValueError(f"m = {m} but the profile is for windows of {mp.m}")
        if include is not None:
            raise ValueError("include is the profile's own; pass the series to choose another")
        source = None
    else:
        if m is None:
            raise TypeError("multi_motifs needs the window size m with a series")
        mp = multi_profile(T, m, include=include, normalize=normalize)
        source = T
    if mp.discords:
        raise ValueError("a profile of discords (discords=True) has no motifs")
    wanted = count(max_motifs, "max_motifs")
    d = mp.distance.shape[0]
    rows = None if k is None else dimension_count(k, d)
    limit = None if max_matches is None else count(max_matches, "max_matches", 2)
    found = _find(
        mp,
        wanted,
        rows,
        limit,
        distance_limit(max_distance),
        pick_exclusion(exclusion, mp.m),
        bit_count(n_bit),
    )
    result = MultiMotifs(found, found.asked, found.shortfall)
    result.profile = mp
    result.source = source
    result.times = window_times(source.iloc[:, 0]) if hasattr(source, "iloc") else None
    return result


def _find(
    mp: MultiProfile,
    wanted: int,
    k: int | None,
    limit: int | None,
    d_max: float | None,
    excl: int,
    n_bit: int,
) -> Found[MultiMotif]:
    """The motifs of a checked profile: `k` the fixed row or None to choose by description
    length, `limit` occurrences at most, `d_max` the caller's distance limit, `excl` the zone
    around an occurrence."""
    a, m, normalize, names = mp.series, mp.m, mp.normalize, mp.names
    include = mp.include
    d, l = mp.distance.shape
    # Working copies: a pair whose partner lies in the window's zone is searched again, and
    # then holds the nearest partner outside it; everything else is the profile's.
    P = np.where(np.isfinite(mp.distance), mp.distance, np.inf)
    I = mp.index.copy()
    # a partner is never a trivial match, whatever zone the caller keeps around occurrences
    partner_zone = max(excl, mp.exclusion)
    taken = np.zeros(l, dtype=bool)  # no longer a candidate: in a zone of an occurrence
    claimed = np.zeros(l, dtype=bool)  # the whole-window zones of the occurrences found
    # the last window searched -> its distances in every dimension: the same window is often
    # the best of several rows; one (d, l) array at a time however many are searched
    searched: dict[int, NDArray[np.float64]] = {}
    rows = range(d) if k is None else [k]
    found: Found[MultiMotif] = Found(asked=wanted)

    def distances_of(c: int) -> NDArray[np.float64]:
        if c not in searched:
            searched.clear()
            searched[c] = window_distances(a, m, c, normalize)
        return searched[c]

    while len(found) < wanted:
        pairs: dict[int, tuple[int, int]] = {}
        for r in rows:
            partner_ok = (I[r] >= 0) & ~claimed[np.maximum(I[r], 0)]
            open_r = np.where(~taken & partner_ok, P[r], np.inf)
            c = int(np.argmin(open_r))
            if not np.isfinite(open_r[c]):
                continue
            j = int(I[r, c])
            if abs(c - j) <= partner_zone:
                # the profile's neighbour overlaps the window: the nearest one outside the
                # zone, in this row's number of dimensions, takes its place
                row = prefix_profiles(distances_of(c), include)[r]
                ban(row, c, partner_zone, np.inf)
                j = int(np.argmin(row))
                P[r, c], I[r, c] = row[j], (j if np.isfinite(row[j]) else -1)
                break  # the rows are looked at again with this pair in place
            pairs[r] = (c, j)
        else:
            if not pairs:
                found.shortfall = _shortfall(len(found), excl)
                break
            motif = _motif(a, m, normalize, names, include, pairs, P, k, n_bit)
            if d_max is not None and motif.distance > d_max:
                found.shortfall = f"no other pair of windows is within max_distance = {d_max:.3g}"
                break
            motif = _with_occurrences(
                motif, distances_of(motif.index), m, normalize, a, limit, d_max, excl, claimed
            )
            for x in motif.occurrences:
                ban(taken, x.index, excl, width=m)
                ban(claimed, x.index, excl, width=m)
            found.append(motif)
    return found


def _motif(
    a: NDArray[np.float64],
    m: int,
    normalize: bool,
    names: tuple[str, ...],
    include: Sequence[int] | None,
    pairs: dict[int, tuple[int, int]],
    P: NDArray[np.float64],
    k: int | None,
    n_bit: int,
) -> MultiMotif:
    """The motif of the row chosen among the rows' best pairs (row -> (window, partner)): row k,
    or the one described in the fewest bits; without its occurrences yet."""
    lengths = None
    if k is None:
        offered = [
            (*pairs[r], pair_distances(a, m, *pairs[r], normalize)) if r in pairs else None
            for r in range(len(P))
        ]
        lengths = pair_bits(a, m, offered, include, False, normalize, n_bit, names)
        k = lengths.k
    c, j = pairs[k]
    sub = chosen(pair_distances(a, m, c, j, normalize), k, include, False, names)
    return MultiMotif(c, j, float(P[k, c]), sub.dimensions, sub.names, (), lengths)


def _with_occurrences(
    motif: MultiMotif,
    D: NDArray[np.float64],
    m: int,
    normalize: bool,
    a: NDArray[np.float64],
    limit: int | None,
    d_max: float | None,
    excl: int,
    claimed: NDArray[np.bool_],
) -> MultiMotif:
    """The motif with its occurrences: the window, its partner, and the windows nearest to the
    window in its dimensions (D, the window's distances in every dimension), outside the zones
    of those before and of the motifs found."""
    i, j, dims = motif.index, motif.partner, motif.dimensions
    near_i = combined(D, dims)
    if d_max is None:
        scale = 1.0
        if not normalize:
            scale = float(np.mean(a[dims, i : i + m].std(axis=1)))
        d_max = max(like_distance(m) * scale, motif.distance)
    free = claimed.copy()
    ban(free, i, excl)
    ban(free, j, excl)
    rest = nearest_first(near_i, excl, None if limit is None else limit - 2, d_max, free)
    occurrences = (
        Match(i, float(near_i[i])),
        Match(j, motif.distance),
        *(Match(r, float(near_i[r])) for r in rest),
    )
    return MultiMotif(i, j, motif.distance, dims, motif.names, occurrences, motif.lengths)


def _shortfall(found: int, excl: int) -> str:
    """Why the windows ran out after `found` motifs."""
    if found == 0:
        return "no window has a neighbour to pair with"
    return (
        "the other windows overlap an occurrence of these motifs or come within "
        f"{excl} of one, or pair only with such windows"
    )


__all__ = ["MultiMotif", "MultiMotifs", "multi_motifs"]
