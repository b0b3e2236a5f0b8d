"""Two builds of the package on ordinary series and on series with extreme values, as ratios.

Each build is a Python interpreter that imports it (a virtual environment's ``bin/python``).
Runs of the two builds alternate, one process per measurement, and each figure is the best of
several, so a busy machine slows both alike. The inputs are ordinary series (a random walk,
white noise, a noisy sine, sharp beats on a quiet baseline) and series with extreme values
(a spike, a step, a burst), for the self-join (z-normalized and raw), the AB-join and a stream.
Usage:

    python bench/bench_extremes.py OLD_PYTHON NEW_PYTHON [--n 32768] [--m 100] [--rounds 3]

The table gives each build's best time and the ratio new / old (below 1: the new one is
faster).
"""

import argparse
import math
import tempfile

from _common import time_in_process, timing_script

MEASURE = timing_script("""
    import json, sys, time
    import numpy as np, tavirel
    series, call, n, m, repeat = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:])
    rng = np.random.default_rng(0)
    t = np.arange(n)
    beats = np.tile(np.r_[np.zeros(150), np.hanning(20) * 10, np.zeros(130)], n // 300 + 1)[:n]
    T = {
        "random walk": lambda: np.cumsum(rng.standard_normal(n)),
        "white noise": lambda: rng.standard_normal(n),
        "noisy sine": lambda: np.sin(t / 20) + 0.01 * rng.standard_normal(n),
        "beats": lambda: beats + 0.02 * rng.standard_normal(n),
        "spike 1e10": lambda: np.where(t == n // 3, 1e10, np.cumsum(rng.standard_normal(n))),
        "step 1e12": lambda: np.where(t < n // 3, 0, 1e12) + rng.standard_normal(n),
        "bursts 1e6": lambda: np.where(t % 5000 < 300, 1e6, 1.0) * rng.standard_normal(n),
    }[series]()
    U = np.cumsum(rng.standard_normal(n // 2))

    def stream():
        s = tavirel.Stream(T[: n // 2], m)
        s.update(T[n // 2 :])

    calls = {
        "selfjoin z": lambda: tavirel.matrix_profile(T, m),
        "selfjoin raw": lambda: tavirel.matrix_profile(T, m, normalize=False),
        "abjoin z": lambda: tavirel.matrix_profile(T[: n // 2], m, U),
        "stream z": stream,
    }
""")

SERIES = ["random walk", "white noise", "noisy sine", "beats", "spike 1e10", "step 1e12"]
SERIES += ["bursts 1e6"]
CALLS = ["selfjoin z", "selfjoin raw", "abjoin z", "stream z"]


def measure(python, series, call, n, m):
    # away from a source tree whose package would shadow a build
    return time_in_process(python, MEASURE, (series, call, n, m, 2), cwd=tempfile.gettempdir())


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("old", help="the interpreter of the build to compare against")
    p.add_argument("new", help="the interpreter of the build under test")
    p.add_argument("--n", type=int, default=1 << 15, help="series length")
    p.add_argument("--m", type=int, default=100, help="window size")
    p.add_argument("--rounds", type=int, default=3, help="alternating rounds per figure")
    p.add_argument("--calls", nargs="*", default=CALLS, choices=CALLS)
    p.add_argument("--series", nargs="*", default=SERIES, choices=SERIES)
    a = p.parse_args()
    print(f"series of {a.n:,}, m={a.m}; best of {a.rounds} alternating rounds of 2 runs")
    print(f"{'series':<14}{'call':<14}{'old s':>9}{'new s':>9}{'new/old':>9}")
    for series in a.series:
        for call in a.calls:
            best = {"old": math.inf, "new": math.inf}
            for _ in range(a.rounds):
                for build, python in (("old", a.old), ("new", a.new)):
                    best[build] = min(best[build], measure(python, series, call, a.n, a.m))
            print(
                f"{series:<14}{call:<14}{best['old']:>9.3f}{best['new']:>9.3f}"
                f"{best['new'] / best['old']:>9.3f}",
                flush=True,
            )


if __name__ == "__main__":
    main()
