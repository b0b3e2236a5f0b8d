"""tavirel.distributed on local Dask workers against one process, and projections.

On a random walk (default n = 2^17, m = 100) prints:

- the pairs the tiles evaluate against the pairs of one machine, for n = 2^17 and 2^20 (and n),
  with the tilings chosen for W, 16, 64 and 256 worker threads;
- CPU seconds on one thread (in a process with OMP_NUM_THREADS=1), which a busy machine
  disturbs less than wall-clock seconds: the package's self-join against the tiles of W worker
  threads walked one after the other, merged and finished, and the part of their window terms;
- wall-clock seconds, medians of R alternate runs: the self-join in this process (all its
  threads, OMP_NUM_THREADS) against a LocalCluster of W single-threaded workers on the loopback
  interface (default W = this process's threads), the same with indices (matrix_profile),
  whether the results are bit for bit those of one process, the pair rates per core and per
  worker thread, and where a worker thread's seconds go (from Dask's task stream): tiles,
  waiting for its first tile (graph, pieces), gaps between tiles (scheduling, pieces), waiting
  for the other workers' last tiles, and after the last tile (merge, the client's finish);
- projected times for n = 2^20, 10^7 and 10^8 on 16, 64 and 256 workers (one thread each): the tiles
  chosen for that many threads, placed largest first on the least loaded worker, each at the
  walk rate measured above in CPU time plus its window terms plus the measured gap per tile;
  plus sending the series once (at an assumed 100 MB/s) and the client's finish, scaled from
  the measured one by the number of windows.

Usage:

    python bench/bench_distributed.py [--n N] [--m M] [--workers W] [--repeat R]
"""

import argparse
import heapq
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np
import psutil
from distributed import Client, LocalCluster, get_task_stream

import tavirel
from tavirel import _engine
from tavirel import distributed as td
from tavirel._inputs import exclusion_zone, selfjoin_pairs, thread_count

SEND_BYTES_PER_SECOND = 100e6  # the client's uplink, for the projections
SIDES = ("distance", "index", "left_distance", "left_index", "right_distance", "right_index")
# STUMPY's published cluster figures (its README), printed under the projections
STUMPY = "n = 2^20 in 3 minutes; n = 10^8 on 256 cores in 234 hours"


def plan(n, m, threads, tile=None):
    """The tiles of a self-join of n values for that many worker threads."""
    l, excl = n - m + 1, exclusion_zone(m)
    shape = td._tile_shape(selfjoin_pairs(n, m), _engine.seed_grid(m), threads, tile)
    return l, list(td._selfjoin_tiles(l, excl, *shape))


def tile_windows(tile, l):
    """Windows whose terms a tile computes (one slice when rows and columns meet)."""
    r0, r1, d0, d1 = tile
    c0, c1 = td._columns(r0, r1, d0, d1, l)
    return max(r1, c1) - r0 if c0 <= r1 else (r1 - r0) + (c1 - c0)


def busy_seconds(process):
    """CPU seconds a process has used so far."""
    times = process.cpu_times()
    return times.user + times.system


def timed_methods(cls, seconds):
    """Wraps the merge and finish of a job class to add up their seconds."""
    for name in ("merge", "finish"):
        original = getattr(cls, name)

        def wrapper(self, *args, _original=original, _name=name):
            start = time.perf_counter()
            try:
                return _original(self, *args)
            finally:
                seconds[_name] = seconds.get(_name, 0.0) + time.perf_counter() - start

        setattr(cls, name, wrapper)


def breakdown(stream, start, stop, workers):
    """Seconds per worker thread: tiles, before the first tile, gaps, waiting at the end,
    after the last tile."""
    spans = {}
    for task in stream:
        if not task["key"].startswith("tavirel-tile"):
            continue
        for s in task["startstops"]:
            if s["action"] == "compute":
                spans.setdefault(task["worker"], []).append((s["start"], s["stop"]))
    last_all = max(b for v in spans.values() for _, b in v)
    parts = {"tiles": 0.0, "first": 0.0, "gaps": 0.0, "end wait": 0.0}
    for v in spans.values():
        v.sort()
        busy = sum(b - a for a, b in v)
        parts["tiles"] += busy
        parts["first"] += v[0][0] - start
        parts["gaps"] += (v[-1][1] - v[0][0]) - busy
        parts["end wait"] += last_all - v[-1][1]
    idle = workers - len(spans)  # workers that got no tile wait all along
    parts["end wait"] += idle * (last_all - start)
    parts["after last"] = workers * (stop - last_all)
    return {k: v / workers for k, v in parts.items()}


def project(n, m, workers, walk_rate, terms_per_window, gap, finish_per_window):
    """Seconds for a self-join of n values on `workers` single-threaded workers."""
    l, tiles = plan(n, m, workers)
    loads = [0.0] * workers
    costs = sorted(
        (
            td._tile_pairs(*t, l) / walk_rate + tile_windows(t, l) * terms_per_window + gap
            for t in tiles
        ),
        reverse=True,
    )
    for c in costs:
        heapq.heapreplace(loads, loads[0] + c)
    send = 8 * n / SEND_BYTES_PER_SECOND
    return max(loads) + send + finish_per_window * l, len(tiles)


def cpu_seconds(run, repeat):
    """The fewest CPU seconds of this process (all its threads) over `repeat` calls of run."""
    best = float("inf")
    for _ in range(repeat):
        start = time.process_time()
        run()
        best = min(best, time.process_time() - start)
    return best


def run_here(job):
    """A job's tasks one after the other on this thread, merged and finished."""
    for task in job.tasks:
        job.merge(task, task.fn(*task.args, *(job.pieces[p] for p in task.pieces)))
    return job.finish()


def cpu_part(n, m, workers, repeat):
    """CPU seconds of this process: the package's self-join, the tiles, terms per window."""
    T = np.cumsum(np.random.default_rng(2026).standard_normal(n))
    shape = td._tile_shape(selfjoin_pairs(n, m), _engine.seed_grid(m), workers, None)

    def job():
        return td._SelfJoin(T, m, True, exclusion_zone(m), False, shape)

    print(
        json.dumps(
            {
                "single": cpu_seconds(lambda: tavirel.selfjoin(T, m), repeat),
                "tiles": cpu_seconds(lambda: run_here(job()), repeat),
                "terms": cpu_seconds(lambda: _engine.mean_std(T, m), repeat) / (n - m + 1),
            }
        )
    )


def main():
    if sys.argv[1:2] == ["--cpu"]:
        cpu_part(*map(int, sys.argv[2:6]))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=1 << 17)
    parser.add_argument("--m", type=int, default=100)
    parser.add_argument("--workers", type=int, default=thread_count())
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    n, m, W = args.n, args.m, args.workers
    threads = thread_count()  # of this process: OMP_NUM_THREADS, or every core
    T = np.cumsum(np.random.default_rng(2026).standard_normal(n))
    P = selfjoin_pairs(n, m)
    l, excl = n - m + 1, exclusion_zone(m)

    print(f"self-join of a random walk, m = {m}, exclusion zone {excl}")
    print()
    print("pairs evaluated by the tiles / pairs of one machine")
    print(f"{'n':>10}{'threads':>9}{'tiles':>8}{'tile rows':>11}{'diagonals':>11}{'ratio':>8}")
    for size in sorted({1 << 17, 1 << 20, n}):
        for planned in sorted({W, 16, 64, 256}):
            size_l, tiles = plan(size, m, planned)
            evaluated = sum(td._tile_pairs(*t, size_l) for t in tiles)
            shape = td._tile_shape(selfjoin_pairs(size, m), _engine.seed_grid(m), planned, None)
            print(
                f"{size:>10}{planned:>9}{len(tiles):>8}{shape[0]:>11}{shape[1]:>11}"
                f"{evaluated / selfjoin_pairs(size, m):>8.3f}"
            )

    # CPU seconds on one thread (a process of its own, OMP_NUM_THREADS=1, so that no thread
    # waits for another): the package's self-join against the same tiles walked one after the
    # other, merged and finished.
    _, tiles = plan(n, m, W)
    env = dict(os.environ, OMP_NUM_THREADS="1")
    command = [sys.executable, __file__, "--cpu", *map(str, (n, m, W, args.repeat))]
    cpu = json.loads(subprocess.run(command, env=env, capture_output=True, check=True).stdout)
    cpu_single, cpu_tiles, terms_per_window = cpu["single"], cpu["tiles"], cpu["terms"]
    terms_seconds = sum(tile_windows(t, l) for t in tiles) * terms_per_window
    walk_rate = P / (cpu_tiles - terms_seconds)

    seconds = {}
    timed_methods(td._SelfJoin, seconds)
    single, dist, parts, same = [], [], [], True
    cpu_runs = {"single": [], "dist": [], "client": []}  # CPU seconds of each run
    with (
        LocalCluster(
            n_workers=W,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=":0",
        ) as cluster,
        Client(cluster) as client,
    ):
        td.selfjoin(T[: 40 * m], m, client=client)  # workers import the package
        workers = psutil.Process().children(recursive=True)
        for _ in range(args.repeat):
            start, cpu = time.perf_counter(), time.process_time()
            want = tavirel.selfjoin(T, m)
            single.append(time.perf_counter() - start)
            cpu_runs["single"].append(time.process_time() - cpu)
            seconds.clear()
            cpu, cpu_workers = time.process_time(), sum(map(busy_seconds, workers))
            with get_task_stream(client=client) as stream:
                t0, start = time.time(), time.perf_counter()
                got = td.selfjoin(T, m, client=client)
                dist.append(time.perf_counter() - start)
                t1 = time.time()
            cpu_runs["client"].append(time.process_time() - cpu)
            cpu_workers = sum(map(busy_seconds, workers)) - cpu_workers
            cpu_runs["dist"].append(cpu_runs["client"][-1] + cpu_workers)
            same &= np.array_equal(got, want)
            part = breakdown(stream.data, t0, t1, W)
            part["client finish"] = seconds.get("finish", 0.0)
            part["client merges"] = seconds.get("merge", 0.0)
            parts.append(part)
        single_mp, dist_mp, same_mp = [], [], True
        for _ in range(max(1, args.repeat // 2)):
            start = time.perf_counter()
            want = tavirel.matrix_profile(T, m)
            single_mp.append(time.perf_counter() - start)
            start = time.perf_counter()
            got = td.matrix_profile(T, m, client=client)
            dist_mp.append(time.perf_counter() - start)
            same_mp &= all(np.array_equal(getattr(got, s), getattr(want, s)) for s in SIDES)

    s, d = statistics.median(single), statistics.median(dist)
    s_mp, d_mp = statistics.median(single_mp), statistics.median(dist_mp)
    median = {k: statistics.median(p[k] for p in parts) for k in parts[0]}
    gap = median["gaps"] * W / len(tiles)
    finish_per_window = median["client finish"] / l
    ratios = sorted(a * threads / (b * W) for a, b in zip(single, dist))

    print()
    print(f"n = {n}: {P:.4g} pairs, {len(tiles)} tiles")
    title = f"CPU seconds, one thread (fewest of {args.repeat})"
    print(f"{title:<46}{'seconds':>9}{'pairs/s':>12}{'ratio':>8}")
    print(
        f"{'one process, tavirel.selfjoin':<46}{cpu_single:>9.3f}{P / cpu_single:>12.3g}{1:>8.2f}"
    )
    print(
        f"{'the tiles here, merged and finished':<46}{cpu_tiles:>9.3f}{P / cpu_tiles:>12.3g}"
        f"{cpu_single / cpu_tiles:>8.2f}"
    )
    print(f"{'  of which window terms':<46}{terms_seconds:>9.3f}")
    print()
    title = f"wall clock (medians of {args.repeat} alternate runs)"
    print(f"{title:<46}{'seconds':>9}{'pairs/s/thread':>16}{'ratio':>8}")
    print(f"{f'one process, {threads} threads':<46}{s:>9.3f}{P / (s * threads):>16.3g}{1:>8.2f}")
    print(
        f"{f'{W} workers x 1 thread':<46}{d:>9.3f}{P / (d * W):>16.3g}{s * threads / (d * W):>8.2f}"
    )
    print(
        f"{f'{W} workers, tile compute only (task stream)':<46}{median['tiles']:>9.3f}"
        f"{P / (median['tiles'] * W):>16.3g}{s * threads / (median['tiles'] * W):>8.2f}"
    )
    print(
        f"{'matrix_profile (indices), one process':<46}{s_mp:>9.3f}{P / (s_mp * threads):>16.3g}"
        f"{1:>8.2f}"
    )
    print(
        f"{'matrix_profile (indices), workers':<46}{d_mp:>9.3f}{P / (d_mp * W):>16.3g}"
        f"{s_mp * threads / (d_mp * W):>8.2f}"
    )
    print(f"per-run ratios of the workers' rate: {', '.join(f'{r:.2f}' for r in ratios)}")
    cpu_s, cpu_d, cpu_c = (statistics.median(cpu_runs[k]) for k in ("single", "dist", "client"))
    print(
        f"CPU seconds of a run (medians): one process {cpu_s:.3f}, cluster {cpu_d:.3f} (client"
        f" and scheduler {cpu_c:.3f}, workers {cpu_d - cpu_c:.3f}): pairs per CPU second"
        f" {P / cpu_s:.3g} and {P / cpu_d:.3g}, ratio {cpu_s / cpu_d:.2f}"
    )
    print(f"bit for bit one process's result: selfjoin {same}, matrix_profile {same_mp}")
    print()
    print("where a worker thread's wall-clock seconds go (medians):")
    print(f"  tiles                                   {median['tiles']:.3f}")
    print(f"  before its first tile (graph, pieces)   {median['first']:.3f}")
    print(f"  gaps between tiles (scheduling, pieces) {median['gaps']:.3f}")
    print(f"  waiting for the other workers' tiles    {median['end wait']:.3f}")
    print(f"  after the last tile                     {median['after last']:.3f}")
    print(f"    of which the client's finish          {median['client finish']:.3f}")
    print(f"  the client's merges (while tiles run)   {median['client merges']:.3f}")
    print()
    print(
        f"projections: walk {walk_rate:.3g} pairs/s per thread (CPU time above), terms"
        f" {terms_per_window * 1e9:.0f} ns per window, gap {gap * 1e3:.1f} ms per tile, finish"
        f" {finish_per_window * 1e9:.0f} ns per window, series sent at"
        f" {SEND_BYTES_PER_SECOND / 1e6:.0f} MB/s"
    )
    print(f"{'n':>12}{'workers':>9}{'tiles':>8}{'projected':>12}")
    for size in (2**20, 10**7, 10**8):
        for workers in (16, 64, 256):
            secs, count = project(
                size, m, workers, walk_rate, terms_per_window, gap, finish_per_window
            )
            if secs >= 3600:
                shown = f"{secs / 3600:.2f} h"
            else:
                shown = f"{secs / 60:.1f} min" if secs >= 60 else f"{secs:.1f} s"
            print(f"{size:>12}{workers:>9}{count:>8}{shown:>12}")
    print(f"STUMPY's published figures: {STUMPY}")


if __name__ == "__main__":
    main()
