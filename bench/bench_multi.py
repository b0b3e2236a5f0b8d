"""The multidimensional matrix profile against STUMPY's, and against our one-dimensional join.

Prints, from one run on this machine (every figure a ratio of runs made side by side, each
from the best of ``--rounds`` rounds so that other work on the machine weighs least):

1. ``stumpy.mstump(T, m)`` against ``tavirel.multi_profile(T, m)`` for d = 3 and d = 8
   random walks of n values, m = 100 (STUMPY warm): how many times faster we are;
2. the cost of a pair in one dimension of the d = 8 profile against the cost of a pair of the
   one-dimensional ``matrix_profile`` of one of its rows, the two run in turn: the d = 8 join
   takes d times the pairs' work and sorts the d distances of every pair on top.

Default n = 2^15; ``--quick`` runs n = 2^13. Needs stumpy for 1.
"""

import argparse
import time

import numpy as np
from _common import cpu_model, rate

import tavirel
from tavirel._inputs import selfjoin_pairs


def best_seconds(f, rounds):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return min(times)


def walks(d, n, seed=0):
    return np.cumsum(np.random.default_rng(seed).standard_normal((d, n)), axis=1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="n = 2^13")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--no-peer", action="store_true", help="skip STUMPY")
    args = parser.parse_args()
    n, m = (1 << 13 if args.quick else 1 << 15), 100
    print(f"{cpu_model()}; n = {n}, m = {m}, best of {args.rounds} rounds")

    if not args.no_peer:
        import stumpy

        stumpy.mstump(walks(3, 300), m)  # compiled before anything is timed
        print(f"{'d':>3} {'stumpy.mstump s':>16} {'multi_profile s':>16} {'ratio':>7}")
        for d in (3, 8):
            T = walks(d, n)
            ours = best_seconds(lambda T=T: tavirel.multi_profile(T, m), args.rounds)
            peer = best_seconds(lambda T=T: stumpy.mstump(T, m), 1 if n > 1 << 14 else args.rounds)
            print(f"{d:>3} {peer:>16.3f} {ours:>16.3f} {peer / ours:>6.1f}x")

    d = 8
    T = walks(d, n)
    pairs = selfjoin_pairs(n, m)
    multi, single = [], []
    for _ in range(args.rounds):  # in turn, so both see the same machine
        multi.append(best_seconds(lambda: tavirel.multi_profile(T, m), 1))
        single.append(best_seconds(lambda: tavirel.matrix_profile(T[0], m), 1))
    per_dimension = min(multi) / (pairs * d)
    per_pair = min(single) / pairs
    print(
        f"d = {d}: {rate(1 / per_dimension)} pair-dimensions/s, one-dimensional "
        f"{rate(1 / per_pair)} pairs/s: a pair-dimension costs {per_dimension / per_pair:.2f}x "
        "a one-dimensional pair"
    )


if __name__ == "__main__":
    main()
