"""The k nearest neighbours of every window against the nearest one alone, and against STUMPY.

Prints, from one run on this machine (every figure a ratio of runs made side by side):

1. self-join of a random walk, n = 2^17, m = 100: pairs per second with k = 10 and k = 100 as a
   share of k = 1's, the three run in turn ``--rounds`` times (each ratio from the best of its
   rounds, so that other work on the machine weighs least);
2. ``stump(T, m, k=10)`` against ``matrix_profile(T, m, k=10)`` on the same input (STUMPY warm),
   and the same for k = 1, at n = 2^15 and at n = 2^17 (where STUMPY takes about a minute): how
   many times faster we are, and the pairs per second 20 times STUMPY's k = 10 would take;
3. the peak resident memory of the k = 100 self-join (in a subprocess) above the interpreter,
   against the model: per thread two sides of lists with room for k entries (16 bytes each) up
   to k = 16 and 2k beyond, and a count and k-th value per window, the settled k best of both sides, the results (16
   bytes per neighbour) and the series' terms.

``--quick`` runs n = 2^15 and STUMPY at 2^13. Needs stumpy for 2.
"""

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np
from _common import cpu_model, installed_version, random_walk, rate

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
    room = k if k <= 16 else 2 * k
    gathered = 2 * l * (room * 16 + 16)  # per thread: both sides' lists, counts and k-th values
    settled = 2 * l * k * 16
    results = l * k * 16 + 4 * l * 8  # distance, index; left and right
    terms = 8 * (n + 6 * l)
    return threads * gathered + settled + results + terms


def against_stumpy(stumpy, n, m, rounds):
    """stump against matrix_profile for k = 10 and k = 1, each the best of its rounds, and what
    20 times STUMPY's k = 10 would take in pairs per second next to our own k = 1 rate."""
    S = random_walk(n, seed=1)
    pairs = selfjoin_pairs(n, m)
    took = {}
    for k in (10, 1):
        peer = ours = np.inf
        for _ in range(rounds):
            peer = min(peer, seconds(lambda k=k: stumpy.stump(S, m, k=k)))
            ours = min(ours, seconds(lambda k=k: tavirel.matrix_profile(S, m, k=k)))
        took[k] = ours
        print(
            f"   n = 2^{n.bit_length() - 1}, k = {k:>2}: STUMPY {peer:.2f} s, tavirel {ours:.3f} s: "
            f"{peer / ours:.1f}x"
            + (f" (20x STUMPY would be {rate(20 * pairs / peer)} pairs/s)" if k == 10 else ""),
            flush=True,
        )
    print(
        f"   n = 2^{n.bit_length() - 1}: tavirel k = 10 at {rate(pairs / took[10])} pairs/s, "
        f"k = 1 at {rate(pairs / took[1])} pairs/s"
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="smaller sizes")
    parser.add_argument("--rounds", type=int, default=2, help="runs of each k, in turn")
    parser.add_argument(
        "--peer-sizes",
        type=int,
        nargs="+",
        help="log2 of the series lengths run against STUMPY (default 15 17; --quick: 13)",
    )
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(json.loads(args.child))
        return
    if args.peer_sizes is None:
        args.peer_sizes = [13] if args.quick else [15, 17]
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
        print(f"2. against STUMPY {installed_version('stumpy')} (warm), {m = }:")
        stumpy.stump(T[:1000], m, k=10)  # compiled
        stumpy.stump(T[:1000], m)
        for size in args.peer_sizes:
            against_stumpy(stumpy, 1 << size, m, rounds=2 if size <= 15 else 1)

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
