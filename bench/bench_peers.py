"""tavirel against other matrix-profile libraries, one table for the performance goals.

Measures, on random walks:

1. the z-normalized self-join (n = 2^17, m = 100): pairs per second per core, of the core module,
   of the package's matrix_profile (with indices) and of its selfjoin (distances only);
2. the raw self-join of the same series: its rate relative to the z-normalized one;
3. the AB-join of two series of 2^16 (m = 100): pairs per second per core;
4. the batch self-join of 2,000 series of 2,000 points (m = 50) against a Python loop of
   selfjoin over the same rows and a loop of STUMPY (timed on a subset of the rows);
5. scaling: time against n from 2^14 to 2^18 (fitted exponent), the rate for m from 10 to
   1,000, and all threads against one thread (in a subprocess with OMP_NUM_THREADS=1);
6. the peak resident memory of a self-join of n = 2^20 (in a subprocess) against the arrays
   the computation holds: input, output, statistics, private profiles and per-task scratch.

A self-join evaluates W (W + 1) / 2 pairs with W = l - 1 - ceil(m / 4) and l = n - m + 1 windows;
an AB-join evaluates l1 * l2. Rates per core divide by the thread count of the run.

The peers, STUMPY (``stumpy.stump``) and pyscamp (``pyscamp.selfjoin``/``pyscamp.abjoin``),
are optional: the script installs nothing and marks a missing peer as such. STUMPY is timed
warm (compiled on a small input first) and on smaller series, since it takes long at the full
sizes; the table compares rates and names the size each figure was measured at. Usage:

    python bench/bench_peers.py [--quick]

``--quick`` runs smaller sizes and skips the memory measurement.
"""

import argparse
import datetime
import json
import math
import os
import platform
import subprocess
import sys
import time

import _tavirel
import numpy as np
from _common import cpu_model, installed_version, random_walk, rate

import tavirel
from tavirel._inputs import abjoin_pairs, exclusion_zone, selfjoin_pairs, thread_count


class Usage:
    """Wall and CPU seconds of timed runs: CPU below wall times threads means a busy machine."""

    def __init__(self):
        self.wall = self.cpu = 0.0

    def cores(self):
        return self.cpu / self.wall if self.wall else 0.0


OURS = Usage()


def timed(fn, min_seconds=3.0, repeat=5, usage=None):
    """Best time of up to `repeat` runs of fn(), fewer once they add up to min_seconds."""
    best, total = math.inf, 0.0
    for _ in range(repeat):
        cpu = time.process_time()
        start = time.perf_counter()
        fn()
        seconds = time.perf_counter() - start
        if usage is not None:
            usage.wall += seconds
            usage.cpu += time.process_time() - cpu
        best, total = min(best, seconds), total + seconds
        if total >= min_seconds:
            break
    return best


def pow2(n):
    e = int(math.log2(n))
    return f"2^{e}" if 1 << e == n else f"{n:,}"


def ratio(ours, theirs):
    return f"{ours / theirs:.1f}x" if theirs else "-"


# --- peers -----------------------------------------------------------------------------------


class Stumpy:
    name = "STUMPY"

    def __init__(self):
        import stumpy

        self.stumpy = stumpy
        self.version = installed_version("stumpy")
        T = random_walk(300, seed=9)
        stumpy.stump(T, 20)  # compile before timing
        stumpy.stump(T, 20, T[::-1].copy(), ignore_trivial=False)

    def selfjoin(self, T, m):
        return self.stumpy.stump(T, m)[:, 0].astype(float)

    def abjoin(self, T1, T2, m):
        return self.stumpy.stump(T1, m, T2, ignore_trivial=False)[:, 0].astype(float)


class Pyscamp:
    name = "pyscamp"

    def __init__(self, threads):
        import pyscamp

        self.pyscamp = pyscamp
        self.threads = threads
        try:
            from importlib.metadata import version

            self.version = version("pyscamp")
        except ImportError:
            self.version = "?"
        T = random_walk(300, seed=9)
        pyscamp.selfjoin(T, 20, threads=threads)

    def selfjoin(self, T, m):
        return np.asarray(self.pyscamp.selfjoin(T, m, threads=self.threads)[0], dtype=float)

    def abjoin(self, T1, T2, m):
        return np.asarray(self.pyscamp.abjoin(T1, T2, m, threads=self.threads)[0], dtype=float)


def load_peers(threads, log):
    peers = {}
    for make in (Stumpy, lambda: Pyscamp(threads)):
        try:
            peer = make()
        except Exception as error:  # noqa: BLE001 - missing or broken: left out of the table
            name = "STUMPY" if make is Stumpy else "pyscamp"
            log(f"{name}: not available ({type(error).__name__}: {error})")
            continue
        peers[peer.name] = peer
        log(f"{peer.name} {peer.version}")
    return peers


# --- measurements in a subprocess --------------------------------------------------------------


def status_kib(field):
    """A memory figure of this process in KiB. The peak comes from VmHWM rather than ru_maxrss,
    which keeps the parent's peak across fork and exec."""
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))


def child(args):
    """Runs one measurement in this process and prints it as JSON."""
    request = json.loads(args)
    _tavirel.initialize()
    kind, n, m = request["kind"], request["n"], request["m"]
    if kind == "memory":
        base = status_kib("VmRSS")
        T = random_walk(n)
        start = time.perf_counter()
        _tavirel.selfjoin(T, m)
        seconds = time.perf_counter() - start
        print(json.dumps({"base_kib": base, "peak_kib": status_kib("VmHWM"), "seconds": seconds}))
    elif kind == "selfjoin":
        T = random_walk(n)
        print(json.dumps({"seconds": timed(lambda: _tavirel.selfjoin(T, m))}))
    elif kind == "abjoin":
        T1, T2 = random_walk(n, seed=1), random_walk(n, seed=2)
        print(json.dumps({"seconds": timed(lambda: _tavirel.abjoin(T1, T2, m))}))


def run_child(request, threads=None):
    env = dict(os.environ)
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    out = subprocess.run(
        [sys.executable, __file__, "--child", json.dumps(request)],
        env=env,
        check=True,
        capture_output=True,
        text=True,
    )
    return json.loads(out.stdout.strip().splitlines()[-1])


# --- the goals ---------------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="smaller sizes, no memory run")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child)
        return

    def log(text):
        print(text, file=sys.stderr, flush=True)

    quick = args.quick
    load = os.getloadavg()
    _tavirel.initialize()
    t = thread_count()
    peers = load_peers(t, log)
    rows = []  # (goal, ours, STUMPY, ours/STUMPY, pyscamp, ours/pyscamp)
    notes = []

    def peer_cells(name, ours_rate, measure):
        """The peer's cell and our ratio to it, or '-' when the peer is missing."""
        if name not in peers:
            return ["not installed", "-"]
        try:
            text, theirs = measure(peers[name])
        except Exception as error:  # noqa: BLE001 - a failing peer is a cell, not a crash
            log(f"{name} failed: {error}")
            return [f"failed ({type(error).__name__})", "-"]
        return [text, ratio(ours_rate, theirs)]

    # 1. Z-normalized self-join.
    n1, m1 = (1 << 15, 100) if quick else (1 << 17, 100)
    n_stumpy = 1 << 13 if quick else 1 << 15
    T = random_walk(n1)
    log(f"1. self-join n={pow2(n1)}")
    z_seconds = timed(lambda: _tavirel.selfjoin(T, m1), usage=OURS)
    z_rate = selfjoin_pairs(n1, m1) / z_seconds / t

    def selfjoin_peer(n):
        def measure(peer):
            Tp = T[:n]
            seconds = timed(lambda: peer.selfjoin(Tp, m1))
            diff = np.nanmax(np.abs(peer.selfjoin(Tp, m1) - _tavirel.selfjoin(Tp, m1)))
            notes.append(f"self-join, {peer.name} vs tavirel at n={pow2(n)}: max |diff| {diff:.1e}")
            theirs = selfjoin_pairs(n, m1) / seconds / t
            return f"{rate(theirs)} (n={pow2(n)})", theirs

        return measure

    log("   peers")
    rows.append(
        [f"1. z-normalized self-join, n={pow2(n1)}, m={m1}: pairs/s/core", rate(z_rate)]
        + peer_cells("STUMPY", z_rate, selfjoin_peer(n_stumpy))
        + peer_cells("pyscamp", z_rate, selfjoin_peer(n1))
    )

    # 1b. The package's engine: with indices (as pyscamp and STUMPY give them), and distances
    # only against the core module on the same kernels.
    log("1b. package engine: matrix_profile, selfjoin")
    mp_seconds = timed(lambda: tavirel.matrix_profile(T, m1), usage=OURS)
    mp_rate = selfjoin_pairs(n1, m1) / mp_seconds / t
    rows.append(
        ["1b. tavirel.matrix_profile (with indices), same series: pairs/s/core", rate(mp_rate)]
        + peer_cells("STUMPY", mp_rate, selfjoin_peer(n_stumpy))
        + peer_cells("pyscamp", mp_rate, selfjoin_peer(n1))
    )
    pkg_seconds = timed(lambda: tavirel.selfjoin(T, m1), usage=OURS)
    rows.append(
        [
            "1c. tavirel.selfjoin (distances only) / _tavirel.selfjoin, same series: rate",
            f"{z_seconds / pkg_seconds:.2f} ({rate(selfjoin_pairs(n1, m1) / pkg_seconds / t)})",
        ]
        + ["-"] * 4
    )

    # 2. Raw self-join of the same series.
    log("2. raw self-join")
    raw_seconds = timed(lambda: _tavirel.selfjoin(T, m1, False), usage=OURS)
    raw_rate = selfjoin_pairs(n1, m1) / raw_seconds / t
    rows.append(
        [
            "2. raw self-join, same series: rate / z-normalized rate",
            f"{raw_rate / z_rate:.2f} ({rate(raw_rate)} pairs/s/core)",
        ]
        + ["-"] * 4
    )

    # 3. AB-join.
    n3, m3 = (1 << 14, 100) if quick else (1 << 16, 100)
    n3_stumpy = 1 << 12 if quick else 1 << 14
    A, B = random_walk(n3, seed=1), random_walk(n3, seed=2)
    log(f"3. AB-join {pow2(n3)} x {pow2(n3)}")
    ab_seconds = timed(lambda: _tavirel.abjoin(A, B, m3), usage=OURS)
    ab_rate = abjoin_pairs(n3, n3, m3) / ab_seconds / t

    def abjoin_peer(n):
        def measure(peer):
            Ap, Bp = A[:n], B[:n]
            seconds = timed(lambda: peer.abjoin(Ap, Bp, m3))
            diff = np.nanmax(np.abs(peer.abjoin(Ap, Bp, m3) - _tavirel.abjoin(Ap, Bp, m3)))
            notes.append(f"AB-join, {peer.name} vs tavirel at {pow2(n)}: max |diff| {diff:.1e}")
            theirs = abjoin_pairs(n, n, m3) / seconds / t
            return f"{rate(theirs)} ({pow2(n)} x {pow2(n)})", theirs

        return measure

    rows.append(
        [f"3. AB-join, {pow2(n3)} x {pow2(n3)}, m={m3}: pairs/s/core", rate(ab_rate)]
        + peer_cells("STUMPY", ab_rate, abjoin_peer(n3_stumpy))
        + peer_cells("pyscamp", ab_rate, abjoin_peer(n3))
    )

    # 4. Batch.
    series, length, m4 = (200, 2000, 50) if quick else (2000, 2000, 50)
    subset = 5 if quick else 20
    batch = np.stack([random_walk(length, seed=100 + i) for i in range(series)])
    log(f"4. batch {series} x {length}")
    batch_seconds = timed(lambda: _tavirel.selfjoin_batch(batch, m4), usage=OURS)
    loop_seconds = timed(lambda: [_tavirel.selfjoin(row, m4) for row in batch])
    notes.append(
        f"batch: a Python loop of selfjoin over the {series:,} rows takes {loop_seconds:.2f} s, "
        f"{loop_seconds / batch_seconds:.1f}x the time of selfjoin_batch"
    )

    def batch_peer(peer):
        seconds = timed(lambda: [peer.selfjoin(row, m4) for row in batch[:subset]])
        estimate = seconds * series / subset
        return f"{estimate:.1f} s (loop, from {subset} rows)", 1 / estimate

    rows.append(
        [
            f"4. batch, {series:,} series of {length:,}, m={m4}: seconds",
            f"{batch_seconds:.2f} (loop of selfjoin: {loop_seconds:.2f})",
        ]
        + peer_cells("STUMPY", 1 / batch_seconds, batch_peer)
        + ["-", "-"]
    )

    # 5. Scaling in n, in m, and in threads.
    exponents = range(12, 16) if quick else range(14, 19)
    sizes = [1 << e for e in exponents]
    log(f"5. scaling in n: {', '.join(pow2(n) for n in sizes)}")
    times = []
    for n in sizes:
        Tn = random_walk(n, seed=3)
        times.append(timed(lambda Tn=Tn: _tavirel.selfjoin(Tn, 100), usage=OURS))
    slope = np.polyfit(np.log(sizes), np.log(times), 1)[0]
    notes.append(
        "self-join time vs n (m=100): "
        + ", ".join(f"{pow2(n)}: {s:.3g} s" for n, s in zip(sizes, times))
    )
    rows.append(
        [
            f"5a. self-join time vs n, {pow2(sizes[0])} to {pow2(sizes[-1])}: fitted exponent",
            f"{slope:.2f}",
        ]
        + ["-"] * 4
    )

    n5 = 1 << 14 if quick else 1 << 16
    windows = [10, 30, 100, 300, 1000]
    log(f"   scaling in m: {windows}")
    Tm = random_walk(n5, seed=4)
    rates = [
        selfjoin_pairs(n5, m) / timed(lambda m=m: _tavirel.selfjoin(Tm, m)) / t for m in windows
    ]
    notes.append(
        f"self-join rate vs m (n={pow2(n5)}), pairs/s/core: "
        + ", ".join(f"m={m}: {rate(r)}" for m, r in zip(windows, rates))
    )
    rows.append(
        [
            f"5b. self-join rate vs m, 10 to 1,000 (n={pow2(n5)}): slowest / fastest",
            f"{min(rates) / max(rates):.2f}",
        ]
        + ["-"] * 4
    )

    log(f"   threads: {t} vs 1")
    speedups = []
    for kind, n in (("selfjoin", n1), ("abjoin", n3)):
        request = {"kind": kind, "n": n, "m": 100}
        many = run_child(request)["seconds"]
        one = run_child(request, threads=1)["seconds"]
        speedups.append(f"{kind} {one / many:.2f}x")
    rows.append(
        [
            f"5c. {t} threads vs 1 (self-join {pow2(n1)}, AB-join {pow2(n3)}): speedup",
            ", ".join(speedups),
        ]
        + ["-"] * 4
    )

    # 6. Memory.
    if not quick:
        n6, m6 = 1 << 20, 100
        log(f"6. memory, self-join n={pow2(n6)} (takes a minute or two)")
        got = run_child({"kind": "memory", "n": n6, "m": m6})
        l6 = n6 - m6 + 1
        rows6 = l6 - 1 - exclusion_zone(m6)
        # Input, output, statistics (2 l), t private profiles, and per task the first row (l)
        # plus one carried value per row of the task.
        model = 8 * (n6 + l6 + (2 + t) * l6 + t * l6 + rows6)
        held = (got["peak_kib"] - got["base_kib"]) * 1024
        notes.append(
            f"memory: peak RSS {got['peak_kib'] / 1024:.0f} MiB, of which {got['base_kib'] / 1024:.0f}"
            f" MiB interpreter and libraries before the input; the self-join took "
            f"{got['seconds']:.0f} s"
        )
        rows.append(
            [
                f"6. peak RSS above the interpreter, self-join n={pow2(n6)}: MiB",
                f"{held / 2**20:.0f} vs {model / 2**20:.0f} modelled ({held / model:.2f})",
            ]
            + ["-"] * 4
        )

    # The table.
    today = datetime.date.today().isoformat()
    print(f"{today}, {cpu_model()}, {t} threads, tavirel, Python {platform.python_version()}")
    print(
        f"load average before the run {load[0]:.2f}; tavirel's timed runs kept "
        f"{OURS.cores():.2f} of {t} cores busy (less means other work shared the machine)"
    )
    versions = ", ".join(f"{p.name} {p.version}" for p in peers.values()) or "no peers installed"
    print(f"peers: {versions}; ratios are tavirel's speed over the peer's (higher is faster)")
    print()
    header = ["goal", "tavirel", "STUMPY", "vs STUMPY", "pyscamp", "vs pyscamp"]
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---" for _ in header) + "|")
    for row in rows:
        print("| " + " | ".join(row) + " |")
    print()
    for note in notes:
        print(f"- {note}")


if __name__ == "__main__":
    main()
