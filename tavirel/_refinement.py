"""Anytime profiles: a self-join or AB-join that gives a usable profile long before it has
compared every pair, and the exact one when it has."""

from __future__ import annotations

import math
import time
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tavirel import _engine
from tavirel._api import MatrixProfile
from tavirel._inputs import ABJoin, abjoin_inputs, fraction_of, seconds_of, selfjoin_inputs

# The quick pass finds good neighbours for far fewer pairs than random bands of diagonals do:
# it is planned for the first run's fraction (a run by time alone is taken as a run to
# _QUICK_DEFAULT), at most _QUICK_MOST of the pairs; a run to the end needs none.
_QUICK_DEFAULT = 0.01
_QUICK_MOST = 0.05
# Candidate neighbours are compared with the band of this many diagonals around them: a
# seeded diagonal costs a window's worth of products, a band this narrow about the same, and
# the diagonals beside a good pair hold good pairs for the windows around it.
_CANDIDATE_BAND = 16
# ... and followed this many windows past both ends of each run of windows that share them: the
# neighbour of window i + 1 is often that of window i shifted by one, and rows cost little
# beside the products that start a band.
_CANDIDATE_REACH = 8
# A run to a fraction keeps this share of its pairs for whole rows of the windows farthest from
# their neighbours so far: the top discord needs its exact distance, and bands give it late.
_SETTLE_SHARE = 0.1


class Refinement:
    """A self-join or AB-join that refines: a profile at any moment, the exact one at the end.

    The first run starts with a quick pass: a self-join of a coarse copy of the series (the
    means of blocks of values, as fine as the run's fraction allows, from an offset drawn from
    ``seed``) names likely neighbours, and the pairs around each such match are compared
    exactly, along its diagonal both ways. The rest of the pairs are compared in bands of
    diagonals, in an order drawn from ``seed``. Every distance reported is the true distance
    to the reported window, so never below the exact one; once every band is done
    (``fraction_done == 1``) the profile equals `matrix_profile`'s bit for bit. The same seed
    gives the same profile at the same fraction for any number of threads.

    Parameters
    ----------
    T : array_like, 1-D
        The series.
    m : int
        Window size.
    normalize : bool, default True
        z-normalized (True) or raw (False) Euclidean distances.
    T2 : array_like, 1-D, optional
        For an AB-join: every window of ``T`` against the windows of ``T2`` (bands of
        diagonals only, no quick pass; the end is ``matrix_profile(T, m, T2)`` bit for bit).
    exclusion : int, optional
        Self-joins: windows ``i`` and ``k`` are compared only when ``abs(i - k) > exclusion``;
        default ``ceil(m / 4)``.
    seed : int, default 0
        The order of the bands, and where the quick pass's blocks start.

    Examples
    --------
    >>> import numpy as np
    >>> T = np.cumsum(np.random.default_rng(0).standard_normal(5000))
    >>> r = Refinement(T, 50)
    >>> r.run(fraction=0.1).fraction_done >= 0.1
    True
    >>> exact = r.run().profile                          # every pair: the exact profile
    >>> import tavirel
    >>> bool((exact.distance == tavirel.matrix_profile(T, 50).distance).all())
    True
    """

    def __init__(
        self,
        T: ArrayLike,
        m: int,
        normalize: bool = True,
        *,
        T2: ArrayLike | None = None,
        exclusion: int | None = None,
        seed: int = 0,
    ) -> None:
        if isinstance(seed, bool) or not isinstance(seed, int) or seed < 0:
            raise ValueError(f"seed must be an integer >= 0, got {seed!r}")
        self._join: Any
        if T2 is None:
            join = selfjoin_inputs(T, m, normalize, exclusion)
            self._engine = _engine.Refinement(join.T, join.m, join.normalize, join.exclusion, seed)
        else:
            if exclusion is not None:
                raise ValueError("exclusion applies to self-joins only; leave it out with T2")
            join = abjoin_inputs(T, T2, m, normalize, ("T", "T2"))
            self._engine = _engine.Refinement(join.T1, join.T2, join.m, join.normalize, seed)
        self._join = join
        self._quick_done = False
        self.quick_seconds = 0.0
        """Seconds the quick pass took (0 before it ran)."""
        self.farthest_seconds = 0.0
        """Seconds the rows of the windows farthest from their neighbours took, over all runs."""

    @property
    def fraction_done(self) -> float:
        """Share of the pairs compared so far, from 0 to 1 (1 once every band is done). The quick
        pass counts the pairs of its coarse join and every pair it compared after it."""
        done, total, pieces_done, pieces = self._engine.progress()
        return 1.0 if pieces_done == pieces else min(done / total, math.nextafter(1.0, 0.0))

    @property
    def profile(self) -> MatrixProfile:
        """The profile so far, as a `MatrixProfile` (distances never below the exact ones)."""
        d, i, ld, li, rd, ri = self._engine.profile()
        j = self._join
        if isinstance(j, ABJoin):
            return MatrixProfile(d, i, None, None, None, None, j.m, j.normalize, None)
        return MatrixProfile(d, i, ld, li, rd, ri, j.m, j.normalize, j.exclusion)

    def nearest(self) -> tuple[NDArray[np.float64], NDArray[np.int64]]:
        """The profile so far without its left and right parts: ``(distance, index)`` as in
        `profile`, for about half of its finishing work before the end. A window whose nearest
        earlier and later windows are nearly tied may be given the other one (its distance is
        the true one to the window given); once every band is done, `profile`'s bits."""
        return self._engine.nearest()

    def run(self, seconds: float | None = None, fraction: float | None = None) -> Refinement:
        """Compares more pairs: until ``fraction`` of them are done, until ``seconds`` have
        passed (checked between steps of about a fiftieth of the bands), whichever comes
        first; with neither, to the end. Returns the object itself.

        The first run plans its fraction (1% when it has only ``seconds``; at most 5% of the
        pairs) for the quick pass, which is fast to find good neighbours; a first run to the
        end has none. A run to a fraction keeps up to a tenth of its pairs (what the quick pass
        left of it, in the first run) for the whole rows of the windows farthest from their
        neighbours so far, one after the other, until the farthest is one whose row is whole:
        its distance is then exact, so the top discord is too. A row is left as soon as its
        window is nearer a neighbour than another window is, which most windows that only seem
        far soon are.

        Ctrl-C stops the run with what was compared so far kept in the object (then
        ``KeyboardInterrupt`` is raised); ``run`` again goes on from there.
        """
        target = fraction_of(fraction)
        budget = seconds_of(seconds)
        start = time.perf_counter()
        before = self._engine.progress()[0]
        if not self._quick_done:
            self._quick_done = True
            if target is not None or budget is not None:
                self._engine.quick_pass(self._quick_budget(target))
                self.quick_seconds = time.perf_counter() - start
        done, total, _, pieces = self._engine.progress()
        goal = total if target is None else math.ceil(target * total)
        if goal == total or budget is not None:
            return self._walk(goal, total, pieces, budget, start)
        # Bands up to the share kept for the farthest windows' rows (at most what the quick
        # pass left of the goal), those rows, then bands to the goal (pairs not needed are
        # given back to the bands).
        kept = 0
        if not isinstance(self._join, ABJoin):
            kept = int(max(0, min(_SETTLE_SHARE * (goal - before), goal - done)))
        self._walk(goal - kept, total, pieces, None, start)
        if kept > 0:
            rows_start = time.perf_counter()
            try:
                self._engine.settle_farthest(kept)
            finally:
                self.farthest_seconds += time.perf_counter() - rows_start
        return self._walk(goal, total, pieces, None, start)

    def try_neighbours(self, candidates: ArrayLike) -> Refinement:
        """Compares each window with candidate neighbours, and the pairs around them.

        ``candidates[i]`` is a window to compare window ``i`` with (-1, a window out of range
        or one within the exclusion zone: none), for instance the nearest neighbours found
        for the same series at a nearby window length, where motifs mostly persist; a 2-D
        array gives several lists, one per row. Windows in a row whose candidates lie on nearby
        diagonals are compared along them together, with the diagonals beside them and a few
        windows past both ends. Before the first run this takes the quick pass's place.
        Self-joins only; the pairs count in `fraction_done`. Returns the object itself.

        Examples
        --------
        >>> import numpy as np
        >>> T = np.cumsum(np.random.default_rng(0).standard_normal(5000))
        >>> near = Refinement(T, 50).run(fraction=0.05).profile.index
        >>> r = Refinement(T, 52).try_neighbours(near[: len(T) - 52 + 1])
        >>> bool(np.isfinite(r.profile.distance).mean() > 0.9)
        True
        """
        if isinstance(self._join, ABJoin):
            raise ValueError("candidate neighbours apply to self-joins only")
        c = np.asarray(candidates)
        if c.dtype.kind not in "iu" or c.ndim not in (1, 2) or c.shape[-1] != self._join.windows:
            raise ValueError(
                f"candidates must be integers, one per window ({self._join.windows}) in each of "
                f"one or more rows, got dtype {c.dtype} and shape {c.shape}"
            )
        lists = np.ascontiguousarray(np.atleast_2d(c).astype(np.int64, copy=False))
        self._quick_done = True
        self._engine.try_candidates(lists, _CANDIDATE_BAND, _CANDIDATE_REACH)
        return self

    def _walk(
        self, goal: int, total: int, pieces: int, budget: float | None, start: float
    ) -> Refinement:
        """Bands of diagonals until `goal` pairs are done (the whole join: every band), or
        until `budget` seconds from `start` have passed."""
        step = max(1, pieces // 50) if budget is not None else pieces
        while True:
            done, _, pieces_done, _ = self._engine.progress()
            if goal == total:  # the quick pass's pairs count, but only every band ends the join
                want = pieces - pieces_done
            else:
                want = self._engine.pieces_for(goal - done) if goal > done else 0
            if want == 0 or (budget is not None and time.perf_counter() - start >= budget):
                return self
            self._engine.run(min(want, step))

    def _quick_budget(self, target: float | None) -> int:
        if target == 1.0:
            return 0
        share = _QUICK_DEFAULT if target is None else target
        return int(min(share, _QUICK_MOST) * self._join.pairs)


def approximate_profile(
    T: ArrayLike,
    m: int,
    normalize: bool = True,
    *,
    T2: ArrayLike | None = None,
    fraction: float | None = None,
    seconds: float | None = None,
    exclusion: int | None = None,
    seed: int = 0,
) -> MatrixProfile:
    """A self-join's (or with ``T2``, an AB-join's) profile from part of its pairs: `Refinement`
    run once.

    Stops once ``fraction`` of the pairs are compared or ``seconds`` have passed; with
    neither, compares 1% of them. Every distance is the true distance to the reported window,
    never below the exact one; ``fraction=1`` gives `matrix_profile` bit for bit.

    Examples
    --------
    >>> import numpy as np
    >>> T = np.cumsum(np.random.default_rng(0).standard_normal(5000))
    >>> mp = approximate_profile(T, 50, fraction=0.05)
    >>> import tavirel
    >>> bool((mp.distance >= tavirel.matrix_profile(T, 50).distance).all())
    True
    """
    if fraction is None and seconds is None:
        fraction = 0.01
    r = Refinement(T, m, normalize, T2=T2, exclusion=exclusion, seed=seed)
    return r.run(seconds, fraction).profile
