"""Two builds of tavirel against each other, call by call: is the new one as fast?

Each build is an interpreter that has it installed (a virtual environment of its own). Every
call is timed in a process of its own, once with the old build and once with the new one, in
alternating rounds, and each figure is the best of its rounds, so a busy machine slows both
alike. The calls are the core module's engines (as bench_paths.py runs them) and the package's
(as bench_peers.py runs them), with calls of one long row (a query of 10 m values against the
series) and anytime runs (their pairs counted at their fraction), on random walks; the table
gives pairs per second per core and the ratio new / old. Usage:

    python bench/bench_builds.py --old OLD/bin/python --new NEW/bin/python [--quick]

``--quick`` halves the series (a quarter of the work). The processes start in an empty folder,
so a source tree in the current folder cannot stand in for either build.
"""

import argparse
import math
import os
import tempfile

from _common import MODULE_CALLS, time_in_process, timing_script

from tavirel._inputs import abjoin_pairs, selfjoin_pairs

MEASURE = timing_script(
    MODULE_CALLS
    + """
    import tavirel
    # a series where many pairs come near zero (each window meets its copies a period away)
    P = np.sin(2 * np.pi * np.arange(n) / 400) + 1e-7 * rng.standard_normal(n)
    calls.update({
        "matrix_profile": lambda: tavirel.matrix_profile(T, m),
        "matrix_profile raw": lambda: tavirel.matrix_profile(T, m, normalize=False),
        "matrix_profile k=10": lambda: tavirel.matrix_profile(T, m, k=10),
        "matrix_profile k=100": lambda: tavirel.matrix_profile(T, m, k=100),
        # a quarter of the series: the fixed costs of the lists weigh more
        "k=10 short": lambda: tavirel.matrix_profile(T[: n // 4], m, k=10),
        "package selfjoin": lambda: tavirel.selfjoin(T, m),
        "package abjoin": lambda: tavirel.abjoin(T[: n // 2], U[: n // 2], m),
        "matrix_profile ab": lambda: tavirel.matrix_profile(T[: n // 2], m, U[: n // 2]),
        "package batch": lambda: tavirel.selfjoin_batch(B, 50),
        "package selfjoin raw": lambda: tavirel.selfjoin(T, m, normalize=False),
        "package selfjoin near": lambda: tavirel.selfjoin(P, m),
        # one long row: a query of 10 m values against the whole series
        "match": lambda: tavirel.match(T[: 10 * m], T),
        "distance_profile": lambda: tavirel.distance_profile(T, 0, 10 * m),
        "module one row": lambda: tv.abjoin(T, T[: 10 * m].copy(), 10 * m),
        "compute_mean_std": lambda: tavirel.compute_mean_std(T, 10 * m),
        # anytime runs: their fixed costs (quick pass, farthest rows, finish) weigh most
        "anytime 1%": lambda: tavirel.approximate_profile(T, m, fraction=0.01),
        "anytime 1% m=500": lambda: tavirel.approximate_profile(T, 500, fraction=0.01),
        "anytime 10%": lambda: tavirel.approximate_profile(T, m, fraction=0.1),
        "pan 1%": lambda: tavirel.pan_profile(T, range(50, 501, 50), fraction=0.01),
    })
"""
)

NAMES = [
    "selfjoin z",
    "selfjoin raw",
    "abjoin z",
    "abjoin raw",
    "batch z",
    "matrix_profile",
    "matrix_profile raw",
    "matrix_profile k=10",
    "matrix_profile k=100",
    "k=10 short",
    "package selfjoin",
    "package abjoin",
    "matrix_profile ab",
    "package batch",
    "package selfjoin raw",
    "package selfjoin near",
    "match",
    "distance_profile",
    "module one row",
    "compute_mean_std",
    "anytime 1%",
    "anytime 1% m=500",
    "anytime 10%",
    "pan 1%",
]

# Calls of one row: a query of 10 m values against each window of the series (for the window
# statistics, each window of 10 m values).
ONE_ROW = {"match", "distance_profile", "module one row", "compute_mean_std"}


def pairs(name, n, m):
    if name.startswith("anytime"):
        share = 0.1 if "10%" in name else 0.01
        return share * selfjoin_pairs(n, 500 if "m=500" in name else m)
    if name == "pan 1%":
        return 0.01 * sum(selfjoin_pairs(n, w) for w in range(50, 501, 50))
    if name in ONE_ROW:
        return n - 10 * m + 1
    if "batch" in name:
        return (n // 64) * selfjoin_pairs(2000, 50)
    if name == "k=10 short":
        return selfjoin_pairs(n // 4, m)
    if "abjoin" in name:
        return abjoin_pairs(n // 2, n // 2, m)
    return selfjoin_pairs(n, m)


def measure(python, name, n, m, threads, repeat, folder):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    return time_in_process(python, MEASURE, (name, n, m, repeat), env=env, cwd=folder)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--old", required=True, help="interpreter of the old build")
    p.add_argument("--new", required=True, help="interpreter of the new build")
    p.add_argument("--quick", action="store_true", help="half the series length")
    p.add_argument("--rounds", type=int, default=3, help="alternating rounds per figure")
    p.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    p.add_argument("--calls", nargs="+", choices=NAMES, default=NAMES, help="these calls only")
    a = p.parse_args()
    n, m = (1 << 16 if a.quick else 1 << 17), 100
    print(f"series of {n:,} (AB-join: two of {n // 2:,}; batch: {n // 64} series of 2,000, m=50)")
    print(f"{a.threads} threads, best of {a.rounds} alternating rounds")
    print(f"{'call':<20}{'old /core':>12}{'new /core':>12}{'new/old':>10}")
    builds = {"old": a.old, "new": a.new}
    with tempfile.TemporaryDirectory() as folder:
        for name in a.calls:
            best = dict.fromkeys(builds, math.inf)
            for _ in range(a.rounds):
                for build, python in builds.items():
                    seconds = measure(python, name, n, m, a.threads, 2, folder)
                    best[build] = min(best[build], seconds)
            rates = {b: pairs(name, n, m) / t / a.threads for b, t in best.items()}
            print(
                f"{name:<20}{rates['old']:>12.3g}{rates['new']:>12.3g}"
                f"{rates['new'] / rates['old']:>9.3f}x",
                flush=True,
            )


if __name__ == "__main__":
    main()
