"""The k nearest neighbours of every window against the nearest one alone, and against STUMPY.

Prints, from one run on this machine (every figure a ratio of runs made side by side):

1. self-join of a random walk, n = 2^17, m = 100: pairs per second with k = 10 and k = 100 as a
   share of k = 1's, the three run in turn ``--rounds`` times (each ratio from the best of its
   rounds, so that other work on the machine weighs least);
2. ``stump(T, m, k=10)`` against ``matrix_profile(T, m, k=10)`` on the same input (STUMPY warm,
   at a size it finishes in a minute or so): how many times faster we are;
3. the peak resident memory of the k = 100 self-join (in a subprocess) above the interpreter,
   against the model: per thread two sides of lists with room for k + max(k, 16) entries (16
   bytes each)
   and a count and k-th value per window, the settled k best of both sides, the results (16
   bytes per neighbour) and the series' terms.

``--quick`` runs n = 2^15 and a smaller STUMPY size. Needs stumpy for 2.
"""

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np
from _common import cpu_model, random_walk, rate

import tavirel
from tavirel._inputs import selfjoin_pairs


def seconds(f):
    start = time.perf_counter()
    f()
    return time.perf_counter() - start


def status_kib(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))


def child(request):
    """One self-join with k neighbours in this process: its peak memory, as JSON."""
    n, m, k = request["n"], request["m"], request["k"]
    T = random_walk(n)
    base = status_kib("VmRSS")
    tavirel.matrix_profile(T, m, k=k)
    print(json.dumps({"base_kib": base, "peak_kib": status_kib("VmHWM")}))


def memory_model(n, m, k, threads):
    l = n - m + 1
    room = k + max(k, 16)
    gathered = 2 * l * (room * 16 + 16)  # per thread: both sides' lists, counts and k-th values
    settled = 2 * l * k * 16
    results = l * k * 16 + 4 * l * 8  # distance, index; left and right
    terms = 8 * (n + 6 * l)
    return threads * gathered + settled + results + terms


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="smaller sizes")
    parser.add_argument("--rounds", type=int, default=2, help="runs of each k, in turn")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(json.loads(args.child))
        return
    threads = len(os.sched_getaffinity(0))
    n, m = (1 << 15, 100) if args.quick else (1 << 17, 100)
    T = random_walk(n)
    pairs = selfjoin_pairs(n, m)
    ks = (1, 10, 100)
    best = {k: np.inf for k in ks}
    tavirel.matrix_profile(T[:4096], m, k=10)  # threads started, pages touched
    for _ in range(args.rounds):
        for k in ks:
            best[k] = min(best[k], seconds(lambda k=k: tavirel.matrix_profile(T, m, k=k)))
    print(f"{cpu_model()}, {threads} threads, tavirel {tavirel.__version__}")
    print(f"1. self-join n = 2^{n.bit_length() - 1}, m = {m}, best of {args.rounds} rounds")
    for k in ks:
        ratio = best[1] / best[k]
        print(f"   k = {k:>3}: {rate(pairs / best[k])} pairs/s, {ratio:.2f}x k = 1's")

    try:
        import stumpy
    except ImportError:
        print("2. STUMPY not installed: skipped")
    else:
        n2 = 1 << 13 if args.quick else 1 << 15
        S = random_walk(n2, seed=1)
        stumpy.stump(S[:1000], m, k=10)  # compiled
        peer = min(seconds(lambda: stumpy.stump(S, m, k=10)) for _ in range(2))
        ours = min(seconds(lambda: tavirel.matrix_profile(S, m, k=10)) for _ in range(2))
        print(
            f"2. k = 10, n = 2^{n2.bit_length() - 1}: STUMPY {stumpy.__version__} {peer:.2f} s, "
            f"tavirel {ours:.3f} s: {peer / ours:.0f}x"
        )

    k3 = 100
    out = subprocess.run(
        [sys.executable, __file__, "--child", json.dumps({"n": n, "m": m, "k": k3})],
        check=True,
        capture_output=True,
        text=True,
    )
    got = json.loads(out.stdout.strip().splitlines()[-1])
    held = (got["peak_kib"] - got["base_kib"]) * 1024
    model = memory_model(n, m, k3, threads)
    print(
        f"3. peak memory of the k = {k3} self-join above the interpreter: {held / 2**20:.0f} MiB "
        f"vs {model / 2**20:.0f} MiB modelled ({held / model:.2f})"
    )


if __name__ == "__main__":
    main()
