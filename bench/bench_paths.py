"""The kernels of each instruction set against each other, engine by engine.

Every engine of ``_tavirel`` runs on the same input once with the AVX-512 kernels and once with
the AVX2 kernels (forced with TAVIREL_ISA, each in a process of its own), on one thread and on
all threads; the table gives pairs per second per core and the ratio AVX-512 / AVX2. Runs of
the two paths alternate, and each figure is the best of several, so a busy machine slows both
alike. The results are bit-identical on every path; this only measures speed. Usage:

    python bench/bench_paths.py [--quick]

``--quick`` halves the series (a quarter of the work).
"""

import argparse
import math
import os
import sys

from _common import MODULE_CALLS, time_in_process, timing_script

from tavirel._inputs import abjoin_pairs, selfjoin_pairs

MEASURE = timing_script(MODULE_CALLS)


def pairs(name, n, m):
    if name.startswith("selfjoin"):
        return selfjoin_pairs(n, m)
    if name.startswith("abjoin"):
        return abjoin_pairs(n // 2, n // 2, m)
    return (n // 64) * selfjoin_pairs(2000, 50)


def measure(name, n, m, isa, threads, repeat):
    env = dict(os.environ, TAVIREL_ISA=isa, OMP_NUM_THREADS=str(threads))
    return time_in_process(sys.executable, MEASURE, (name, n, m, repeat), env=env)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--quick", action="store_true", help="half the series length")
    p.add_argument("--rounds", type=int, default=2, help="alternating rounds per figure")
    a = p.parse_args()
    n, m = (1 << 16 if a.quick else 1 << 17), 100
    cores = len(os.sched_getaffinity(0))
    names = ["selfjoin z", "selfjoin raw", "abjoin z", "abjoin raw", "batch z"]
    print(f"series of {n:,} (AB-join: two of {n // 2:,}; batch: {n // 64} series of 2,000, m=50)")
    print(f"{'engine':<14}{'threads':>8}{'avx2 /core':>14}{'avx512 /core':>15}{'avx512/avx2':>13}")
    for name in names:
        for threads in sorted({1, cores}):
            best = {"avx2": math.inf, "avx512": math.inf}
            for _ in range(a.rounds):
                for isa, so_far in best.items():
                    best[isa] = min(so_far, measure(name, n, m, isa, threads, 2))
            rates = {isa: pairs(name, n, m) / t / threads for isa, t in best.items()}
            print(
                f"{name:<14}{threads:>8}{rates['avx2']:>14.3g}{rates['avx512']:>15.3g}"
                f"{rates['avx512'] / rates['avx2']:>12.2f}x",
                flush=True,
            )


if __name__ == "__main__":
    main()
