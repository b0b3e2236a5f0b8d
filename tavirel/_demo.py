"""The demo series: a random walk with a pattern planted twice and one anomaly."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray


@dataclass(frozen=True)
class DemoSeries:
    """A generated series and where its planted features start."""

    T: NDArray[np.float64]
    m: int
    copies: tuple[int, int]  # starts of the two windows holding the repeated pattern
    anomaly: int  # index of the glitch


def demo_series(n: int = 50_000, m: int = 100, seed: int = 2024) -> DemoSeries:
    """A seeded random walk of `n` steps with two copies of a chirp and a one-point glitch.

    The walk is built from its steps, and the pattern is planted in the steps, so both copies
    join the walk without a jump and differ only by their level: their z-normalized distance is
    zero. The anomaly is a single value far off the walk, as a faulty sensor reading would be.
    """
    if n < 10 * m:
        raise ValueError(f"the demo series needs at least {10 * m} points")
    rng = np.random.default_rng(seed)
    steps = rng.standard_normal(n)
    p1, p2, q = int(0.21 * n), int(0.684 * n), int(0.456 * n)

    t = np.linspace(0.0, 1.0, m)
    chirp = 12.0 * np.sin(2 * np.pi * (1.0 + 2.5 * t) * t) * np.hanning(m)
    steps[p1 + 1 : p1 + m] += np.diff(chirp)
    steps[p2 + 1 : p2 + m] = steps[p1 + 1 : p1 + m]

    steps[q] += 200.0
    steps[q + 1] -= 200.0
    return DemoSeries(np.cumsum(steps), m, (p1, p2), q)
