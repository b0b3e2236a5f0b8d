"""tavirel.Stream: the cost of one new value, against STUMPY's incremental profile.

Measures, on random walks with m = 100:

1. the cost of one new value at l = 10^4, 10^5 and 10^6 windows, fed one value at a time and
   in chunks of 64 values, as window pairs per second per core (a new value compares its window
   with the l - 1 - ceil(m/4) earlier windows outside the exclusion zone; an update runs on one
   core), and the same for STUMPY's ``stumpi`` in the same run (given the profile of the
   starting series, so that only its updates are timed);
2. with egress (the last l + m - 1 values kept), what reading the profile costs when the
   windows whose nearest earlier window has left are summed again at each read: the windows
   that lost their neighbour per value, and the time per value for reads after every value,
   every 100 and every 10,000 values, on a random walk and on a noisy periodic signal.

Streams are kept at a fixed length (egress) so that every update compares the same number of
pairs. Building the starting stream computes its whole profile (on all cores): about a minute
and a half at l = 10^6 on two cores. Usage:

    python bench/bench_stream.py [--quick]

``--quick`` stops at l = 10^5.
"""

import argparse
import math
import os
import platform
import sys
import time

import numpy as np
from _common import cpu_model, installed_version, random_walk, rate

import tavirel

M = 100
CHUNK = 64


def periodic(n, seed=0):
    rng = np.random.default_rng(seed)
    return np.sin(np.arange(n) * 2 * np.pi / 250) + 0.1 * rng.standard_normal(n)


def row_pairs(l, m):
    """Pairs one new value compares: its window against the earlier ones outside the zone."""
    return l - 1 - tavirel.exclusion_zone(m)


def per_value(update, values, min_seconds=1.0):
    """Best seconds per value of update(values) over runs of at least min_seconds in all."""
    best, total, pos = math.inf, 0.0, 0
    while total < min_seconds and pos < len(values):
        part = values[pos : pos + max(1, len(values) // 4)]
        pos += len(part)
        start = time.perf_counter()
        update(part)
        seconds = time.perf_counter() - start
        best, total = min(best, seconds / len(part)), total + seconds
    return best


def one_at_a_time(stream):
    def run(values):
        for v in values:
            stream.update(v)

    return run


def in_chunks(stream):
    def run(values):
        for i in range(0, len(values), CHUNK):
            stream.update(values[i : i + CHUNK])

    return run


def stumpi_of(stumpy, T, mp):
    """STUMPY's incremental profile of T, started from the profile mp (no stump run)."""
    table = np.empty((len(mp.distance), 4), dtype=object)
    table[:, 0], table[:, 1] = mp.distance, mp.index
    table[:, 2], table[:, 3] = mp.left_index, mp.right_index
    return stumpy.stumpi(T, M, egress=True, mp=table)


def cost_table(sizes, log):
    try:
        import stumpy
    except ImportError:
        stumpy = None
    rows, notes = [], []
    for l in sizes:
        n = l + M - 1
        T = random_walk(n, seed=1)
        log(f"l = {l:,}: the starting profile ...")
        start = time.perf_counter()
        s = tavirel.Stream(T, M, egress=True)
        built = time.perf_counter() - start
        start_profile = s.profile
        pairs = row_pairs(l, M)
        count = max(4 * CHUNK, 1_000_000_000 // l)  # about a second each
        more = random_walk(2 * count + 1, seed=2) + T[-1]
        one = per_value(one_at_a_time(s), more[:count])
        chunked = per_value(in_chunks(s), more[count : 2 * count])
        cells = [
            f"{l:,}",
            f"{one * 1e6:,.1f}",
            rate(pairs / one),
            f"{chunked * 1e6:,.1f}",
            rate(pairs / chunked),
        ]
        if stumpy is None:
            cells += ["not installed", "-", "-"]
        else:
            log(f"l = {l:,}: STUMPY ...")
            peer = stumpi_of(stumpy, T, start_profile)
            first = more[: max(3, min(100, 200_000_000 // l))]
            peer.update(float(first[0]))  # compiled before timing
            start = time.perf_counter()
            for v in first[1:]:
                peer.update(float(v))
            theirs = (time.perf_counter() - start) / (len(first) - 1)
            cells += [f"{theirs * 1e6:,.0f}", f"{theirs / one:.0f}x", f"{theirs / chunked:.0f}x"]
            if l <= 100_000:  # another starting stream costs minutes at 10^6
                ours = tavirel.Stream(T, M, egress=True)
                ours.update(first)
                batch = tavirel.matrix_profile(np.r_[T, first][len(first) :], M).distance
                off = [np.max(np.abs(P - batch)) for P in (ours.profile.distance, peer.P_)]
                notes.append(
                    f"l = {l:,}: after the same {len(first)} values, max |diff| against "
                    f"matrix_profile of the values kept: tavirel {off[0]:.1e}, STUMPY {off[1]:.1e}"
                )
        notes.append(
            f"l = {l:,}: the starting stream (its whole profile, all cores) took {built:.1f} s"
        )
        rows.append(cells)
    return rows, notes


def egress_table(log):
    """Stale left sides: how many windows lose their nearest earlier window per value, and the
    cost of reading the profile at several intervals."""
    rows = []
    l = 10_000
    n = l + M - 1
    for name, make in (("random walk", random_walk), ("periodic", periodic)):
        T = make(n + 30_000, seed=3)
        log(f"egress, {name} ...")
        s = tavirel.Stream(T[:n], M, egress=True)
        pos = n
        # windows that lose their neighbour: count over 2,000 values, reading before and after
        before = s.profile.left_index + s.offset
        s.update(T[pos : pos + 2000])
        pos += 2000
        lost = np.count_nonzero((before >= 0) & (before < s.offset)) / 2000
        fresh = tavirel.Stream(T[pos - n : pos], M, egress=True)
        start = time.perf_counter()
        fresh.profile  # noqa: B018 - a read with nothing stale: the finishing alone
        finish = time.perf_counter() - start
        cells = [name, f"{lost:.1f}", f"{finish * 1e3:.1f}"]
        for every, count in ((1, 200), (100, 3000), (10_000, 20_000)):
            s.profile  # noqa: B018 - nothing stale to begin with
            start = time.perf_counter()
            for i in range(0, count, every):
                s.update(T[pos + i : pos + i + every])
                s.profile  # noqa: B018
            pos += count
            cells.append(f"{(time.perf_counter() - start) / count * 1e3:.2f}")
        rows.append(cells)
    return rows


def table(header, rows):
    widths = [max(len(r[c]) for r in [header, *rows]) for c in range(len(header))]

    def line(r):
        return "| " + " | ".join(v.ljust(w) for v, w in zip(r, widths)) + " |"

    return "\n".join(
        [line(header), "|" + "|".join("-" * (w + 2) for w in widths) + "|", *map(line, rows)]
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="stop at l = 10^5")
    args = parser.parse_args()

    def log(text):
        print(text, file=sys.stderr, flush=True)

    sizes = [10_000, 100_000] if args.quick else [10_000, 100_000, 1_000_000]
    rows, notes = cost_table(sizes, log)
    egress = egress_table(log)
    version = installed_version("stumpy")
    peer = f"STUMPY {version}" if version else "STUMPY not installed"
    print(
        f"{cpu_model()}, {len(os.sched_getaffinity(0))} cores, kernels: "
        f"{tavirel._engine.isa()}, Python {platform.python_version()}, {peer}; m = {M}"
    )
    print()
    print(
        table(
            [
                "l",
                "one value: us",
                "pairs/s/core",
                f"chunks of {CHUNK}: us/value",
                "pairs/s/core",
                "STUMPY stumpi: us/value",
                "vs one value",
                "vs chunks",
            ],
            rows,
        )
    )
    print()
    for note in notes:
        print(f"- {note}")
    print()
    print(
        "Egress at l = 10,000: windows whose nearest earlier window leaves, per value; a read "
        "of the profile with nothing to sum again; milliseconds per value, update and read, "
        "for reads every 1, 100 and 10,000 values"
    )
    print()
    print(
        table(
            [
                "series",
                "lost per value",
                "read alone: ms",
                "every 1: ms/value",
                "every 100",
                "every 10,000",
            ],
            egress,
        )
    )


if __name__ == "__main__":
    main()
