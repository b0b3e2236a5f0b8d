"""Anytime profiles: a self-join that gives a usable profile long before it has compared every
pair, and the exact one when it has."""

from __future__ import annotations

import math
import time

from numpy.typing import ArrayLike

from tavirel import _engine
from tavirel._api import MatrixProfile
from tavirel._inputs import fraction_of, seconds_of, selfjoin_inputs

# The quick pass looks up the nearest window of sampled windows by FFT, at about this many pair
# comparisons' worth of time per sampled window and value of the series; it is given about this
# share of the whole join's pairs, and never samples more densely than every quarter window.
_QUICK_COST_PER_VALUE = 512
_QUICK_SHARE = 0.005


class Refinement:
    """A self-join that refines: a profile at any moment, the exact one at the end.

    A quick pass first looks up the nearest window of sampled windows and follows each pair a
    little way along its diagonal; then the pairs are compared in bands of diagonals, in an
    order drawn from ``seed``. Every distance reported is the true
    distance to the reported window, so never below the exact one; once every band is done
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
    exclusion : int, optional
        Windows ``i`` and ``k`` are compared only when ``abs(i - k) > exclusion``; default
        ``ceil(m / 4)``.
    seed : int, default 0
        The order of the bands.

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
        exclusion: int | None = None,
        seed: int = 0,
    ) -> None:
        join = selfjoin_inputs(T, m, normalize, exclusion)
        if isinstance(seed, bool) or not isinstance(seed, int) or seed < 0:
            raise ValueError(f"seed must be an integer >= 0, got {seed!r}")
        self._join = join
        self._engine = _engine.Refinement(join.T, join.m, join.normalize, join.exclusion, seed)
        self._quick_done = False
        self.quick_seconds = 0.0
        """Seconds the quick pass took (0 before it ran)."""

    @property
    def fraction_done(self) -> float:
        """Share of the pairs compared so far (the quick pass not counted), from 0 to 1."""
        done, total, pieces_done, pieces = self._engine.progress()
        return 1.0 if pieces_done == pieces else done / total

    @property
    def profile(self) -> MatrixProfile:
        """The profile so far, as a `MatrixProfile` (distances never below the exact ones)."""
        d, i, ld, li, rd, ri = self._engine.profile()
        j = self._join
        return MatrixProfile(d, i, ld, li, rd, ri, j.m, j.normalize, j.exclusion)

    def run(self, seconds: float | None = None, fraction: float | None = None) -> Refinement:
        """Compares more pairs: until ``fraction`` of them are done, until ``seconds`` have
        passed (checked between steps of about a fiftieth of the bands), whichever comes
        first; with neither, to the end. Returns the object itself.

        Ctrl-C stops the run with what was compared so far kept in the object (then
        ``KeyboardInterrupt`` is raised); ``run`` again goes on from there.
        """
        target = fraction_of(fraction)
        budget = seconds_of(seconds)
        start = time.perf_counter()
        if not self._quick_done:
            self._engine.quick_pass(self._quick_stride())
            self._quick_done = True
            self.quick_seconds = time.perf_counter() - start
        _, total, _, pieces = self._engine.progress()
        goal = total if target is None else math.ceil(target * total)
        step = max(1, pieces // 50) if budget is not None else pieces
        while True:
            done = self._engine.progress()[0]
            want = self._engine.pieces_for(goal - done) if goal > done else 0
            if want == 0 or (budget is not None and time.perf_counter() - start >= budget):
                return self
            self._engine.run(min(want, step))

    def _quick_stride(self) -> int:
        j = self._join
        n = j.T.shape[-1]
        l = n - j.m + 1
        samples = max(1, int(_QUICK_SHARE * j.pairs / (_QUICK_COST_PER_VALUE * n)))
        return max(math.ceil(j.m / 4), math.ceil(l / samples))


def approximate_profile(
    T: ArrayLike,
    m: int,
    normalize: bool = True,
    *,
    fraction: float | None = None,
    seconds: float | None = None,
    exclusion: int | None = None,
    seed: int = 0,
) -> MatrixProfile:
    """A self-join's profile from part of its pairs: `Refinement` run once.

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
    return (
        Refinement(T, m, normalize, exclusion=exclusion, seed=seed).run(seconds, fraction).profile
    )
