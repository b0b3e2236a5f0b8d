"""tavirel.left_discords: the farthest windows from everything before them, by pruning, against
the full left profile.

On a noisy periodic signal and on a random walk, each with five planted anomalies (m = 100,
windows from 10^5 on), measures in one run:

1. the pruned search over the whole series (10^7 values by default), in values per CPU-second
   (it runs on one core), and how its windows were settled: by the successor of the window
   before's nearest (one direct sum), marked by an earlier window, found near by a search cut
   short, or searched to the end;
2. the full self-join (matrix_profile, all cores) of a prefix of 10^6 values, in values per
   CPU-second, and the ratio of the two rates (the full join costs more per value on the whole
   series than on the prefix, so the ratio understates the gain);
3. that both give the same top 3 on the prefix (windows, distances and neighbours);
4. pure noise, the worst case for pruning (every past looks alike), on a shorter series.

CPU seconds are counted over all threads of the process, so a machine shared with other work
slows both sides alike. Usage:

    python bench/bench_discords.py [--quick]

``--quick`` takes 10^6 values and a prefix of 2 10^5.
"""

import argparse
import os
import platform
import time

import numpy as np
from _common import cpu_model, random_walk, rate

import tavirel
from tavirel import _engine
from tavirel._search import nearest_first

M, START, K = 100, 100_000, 3


def planted(T, seed):
    rng = np.random.default_rng(seed)
    for at in rng.integers(START, len(T) - 1000, 5):
        T[at : at + 40] += 2.0 * np.sin(np.linspace(0, 3 * np.pi, 40))
    return T


def periodic(n, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    return planted(
        np.sin(2 * np.pi * t / 137)
        + 0.3 * np.sin(2 * np.pi * t / 29)
        + 0.2 * rng.standard_normal(n),
        seed,
    )


def walk(n, seed=0):
    return planted(random_walk(n, seed), seed)


def noise(n, seed=0):
    return np.random.default_rng(seed).standard_normal(n)


def cpu_seconds(f):
    start = time.process_time()
    result = f()
    return time.process_time() - start, result


def pruned(T):
    """CPU seconds of the pruned search over T, and its counts."""

    def run():
        search = _engine.LeftDiscordSearch(T, M, True, tavirel.exclusion_zone(M), START, K, M)
        search.run(len(T))
        return search.counts

    return cpu_seconds(run)


def full_picks(T):
    """CPU seconds of the full join of T, and the top K picks from its left side."""
    seconds, mp = cpu_seconds(lambda: tavirel.matrix_profile(T, M))
    P = mp.left_distance[START:]
    picked = nearest_first(-P, M, K, banned=~np.isfinite(P))
    return seconds, [(START + i, float(P[i]), int(mp.left_index[START + i])) for i in picked]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--quick", action="store_true")
    a = p.parse_args()
    n, prefix, n_noise = (10**6, 200_000, 200_000) if a.quick else (10**7, 10**6, 300_000)
    print(
        f"tavirel {tavirel.__version__}, {cpu_model()}, {os.cpu_count()} CPUs, "
        f"{platform.python_version()}; m = {M}, windows from {START:,}, top {K}"
    )
    print(
        f"{'series':<10} {'values':>11} {'pruned v/s':>11} {'full v/s':>9} {'ratio':>7} "
        f"{'same':>5}  settled: hint / marked / cut short / in full"
    )
    for name, make in [("periodic", periodic), ("walk", walk), ("noise", noise)]:
        size = n_noise if name == "noise" else n
        T = make(size)
        seconds, counts = pruned(T)
        prefix_n = min(prefix, size)
        full_seconds, want = full_picks(T[:prefix_n])
        got = tavirel.left_discords(T[:prefix_n], M, start=START, k=K)
        same = [(d.index, d.distance, d.neighbour) for d in got] == want
        ours, full = (size - START) / seconds, (prefix_n - START) / full_seconds
        total = sum(counts.values())
        shares = " / ".join(
            f"{counts[c] / total:.2%}" for c in ("hinted", "marked", "pruned", "scored")
        )
        print(
            f"{name:<10} {size:>11,} {rate(ours):>11} {rate(full):>9} {ours / full:>7.0f} "
            f"{same!s:>5}  {shares} ({counts['scored']:,} in full)",
            flush=True,
        )


if __name__ == "__main__":
    main()
