"""Profiles over many window lengths: what pan_profile costs, and STUMPY's stimp beside it.

On a random walk of --n points (250,000 by default), 100 window lengths from 50 to 500:
pan_profile at 1% of each length's pairs, timed whole; the exact pan (every pair of every
length) from the full joins of a few lengths spread over the range, as the time of one length
times 100 (the joins of the lengths in between cost in between: a join's time barely depends on
m); and stimp (pre_scrump on, 1%) on the same input, timed over its first --stimp-lengths
lengths and given per length, since its whole run over 100 lengths takes many minutes. Times
are of one run on a shared machine: the ratios are the figures to compare.

    python bench/bench_pan.py [--n 250000] [--stimp-lengths 10] [--parts pan exact stimp]
                              [--old OLD/bin/python [--rounds 2]]

Each part prints the numbers it can alone; the ratios need the parts they compare. With --old,
the pan at 1% is timed by this interpreter's build and by the old one's, each in a process of
its own, in alternating rounds (the ratio is the figure: the machine's load moves between
rounds, not within a pair of them).
"""

import argparse
import subprocess
import sys
import tempfile
import time

import numpy as np
from _common import cpu_model, random_walk

import tavirel

# One pan at 1% in a process of its own; argument: n. Prints its seconds.
PAN_ALONE = """
import sys, time
import numpy as np
import tavirel
n = int(sys.argv[1])
T = np.cumsum(np.random.default_rng(3).standard_normal(n))
lengths = np.linspace(50, 500, 100).round().astype(int)
start = time.perf_counter()
tavirel.pan_profile(T, lengths, fraction=0.01)
print(time.perf_counter() - start)
"""

LENGTHS = np.linspace(50, 500, 100).round().astype(int)
PARTS = ["pan", "exact", "stimp"]


def seconds(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def pan_alone(python, n):
    """Seconds of one pan at 1% on n values, run by `python` outside the source tree (so that
    it imports its own installed build)."""
    argv = [python, "-c", PAN_ALONE, str(n)]
    out = subprocess.run(
        argv, capture_output=True, text=True, check=True, cwd=tempfile.gettempdir()
    )
    return float(out.stdout)


def compare_builds(old, n, rounds):
    print(cpu_model(), f"random walk, n = {n:,}; 100 lengths m = 50..500, 1% of the pairs")
    ratios = []
    for r in range(rounds):
        t_old, t_new = pan_alone(old, n), pan_alone(sys.executable, n)
        ratios.append(t_new / t_old)
        print(f"round {r + 1}: old {t_old:.1f} s, new {t_new:.1f} s, new / old {ratios[-1]:.2f}")
    print(f"new / old, median of {rounds}: {float(np.median(ratios)):.2f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=250_000)
    ap.add_argument("--stimp-lengths", type=int, default=10)
    ap.add_argument("--parts", nargs="+", choices=PARTS, default=PARTS)
    ap.add_argument("--old", help="interpreter of an old build to time the pan against")
    ap.add_argument("--rounds", type=int, default=2)
    a = ap.parse_args()
    if a.old:
        compare_builds(a.old, a.n, a.rounds)
        return
    print(cpu_model(), "tavirel", tavirel.__version__)
    T = random_walk(a.n, seed=3)
    print(f"random walk, n = {a.n:,}; 100 lengths m = 50..500")

    pan = exact = None
    if "pan" in a.parts:
        pan = seconds(lambda: tavirel.pan_profile(T, LENGTHS, fraction=0.01))
        print(f"pan_profile, 1% of the pairs: {pan:.1f} s ({pan / 100:.3f} s per length)")

    if "exact" in a.parts:
        joins = {m: seconds(lambda m=m: tavirel.matrix_profile(T, m)) for m in (50, 275, 500)}
        exact = 100 * float(np.mean(list(joins.values())))
        each = ", ".join(f"m={m} {t:.1f} s" for m, t in joins.items())
        print(f"exact pan, 100 full joins: about {exact:.0f} s ({exact / 60:.1f} min; {each})")
        if pan is not None:
            print(f"1% pan / exact pan: {pan / exact:.4f}")

    if "stimp" in a.parts:
        import stumpy

        stumpy.stimp(random_walk(2000), 50, 60, 5, percentage=0.01).update()  # compile first
        # stimp takes lengths from a range: step 5 over 50..500 is the nearest to 100 lengths.
        s = stumpy.stimp(T, 50, 501, 5, percentage=0.01, pre_scrump=True)
        k = a.stimp_lengths
        st = seconds(lambda: [s.update() for _ in range(k)])
        print(
            f"stumpy.stimp, 1% with pre_scrump, its first {k} lengths: {st:.1f} s "
            f"({st / k:.3f} s per length; 100 lengths about {100 * st / k / 60:.1f} min)"
        )
        if pan is not None:
            print(f"time per length, tavirel / stimp: {(pan / 100) / (st / k):.3f}")


if __name__ == "__main__":
    main()
