"""Distributed self-join on local Dask workers against the single-process self-join.

Runs the self-join of a random walk (default n = 2^17, m = 100) once in this process with all
cores and once on a LocalCluster of single-threaded workers on the loopback interface, and
prints the times, the pair rates and how far apart the two profiles are. From the task stream it
takes the compute time of every tile and so the pair rate of one worker thread, and projects the
time on larger clusters: the tiles that the automatic sizing makes for that many workers, placed
largest first on the least loaded worker, at the measured rate, plus the time the local run spent
beyond its busiest worker's tiles (sending the series, scheduling, merging). Usage:

    python bench/bench_distributed.py [--n N] [--m M] [--workers W]
"""

import argparse
import heapq
import time

import _tavirel
import numpy as np
from distributed import Client, LocalCluster, get_task_stream

from tavirel import distributed as td


def tile_pairs(tile, m):
    """Pair evaluations of one tile of the plan."""
    kind, a0, a1, lo, hi = tile
    if kind == "far":
        return (a1 - a0) * (hi - lo)
    rows = max(0, hi - lo - 1 - td._exclusion_zone(m))
    return rows * (rows + 1) // 2


def projected_seconds(l, m, workers, rate, fixed):
    """Largest tile first on the least loaded worker, at `rate` pairs per second per worker."""
    side = td._selfjoin_side(l, workers)
    loads = [0.0] * workers
    for pairs in sorted((tile_pairs(t, m) for t in td._selfjoin_tiles(l, m, side)), reverse=True):
        heapq.heapreplace(loads, loads[0] + pairs / rate)
    return max(loads) + fixed, side


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=1 << 17)
    parser.add_argument("--m", type=int, default=100)
    parser.add_argument("--workers", type=int, default=2)
    args = parser.parse_args()
    n, m = args.n, args.m
    l = n - m + 1
    excl = td._exclusion_zone(m)
    T = np.cumsum(np.random.default_rng(2026).standard_normal(n))

    _tavirel.initialize()
    start = time.perf_counter()
    single = _tavirel.selfjoin(T, m)
    single_s = time.perf_counter() - start
    single_pairs = (l - 1 - excl) * (l - excl) // 2

    with (
        LocalCluster(
            n_workers=args.workers,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=":0",
        ) as cluster,
        Client(cluster) as client,
    ):
        td.selfjoin(T[: 4 * m], m, client=client)  # workers import and initialize the module
        with get_task_stream(client=client) as stream:
            start = time.perf_counter()
            dist = td.selfjoin(T, m, client=client)
            dist_s = time.perf_counter() - start
        cores = sum(client.nthreads().values())

    side = td._selfjoin_side(l, cores)
    tiles = td._selfjoin_tiles(l, m, side)
    dist_pairs = sum(tile_pairs(t, m) for t in tiles)
    busy = {}  # compute seconds of every tile
    per_worker = {}  # compute seconds of every worker
    for task in stream.data:
        if task["key"].startswith(("_near_tile", "_far_tile")):
            compute = [s for s in task["startstops"] if s["action"] == "compute"]
            seconds = sum(s["stop"] - s["start"] for s in compute)
            busy[task["key"]] = seconds
            per_worker[task["worker"]] = per_worker.get(task["worker"], 0.0) + seconds
    rate = dist_pairs / sum(busy.values())  # pairs per second of one worker thread
    fixed = max(0.0, dist_s - max(per_worker.values()))  # sending, scheduling, merging, waiting
    worst = float(np.max(np.abs(dist - single) / single))
    kinds = {}
    for kind, prefix in (("near", "_near_tile"), ("far", "_far_tile")):
        pairs = sum(tile_pairs(t, m) for t in tiles if t[0] == kind)
        seconds = sum(v for k, v in busy.items() if k.startswith(prefix))
        kinds[kind] = (pairs, seconds)

    print(f"self-join, n = {n}, m = {m}, l = {l}, exclusion zone {excl}")
    print(f"{'run':<34}{'seconds':>10}{'pairs':>12}{'pairs/s':>12}")
    print(
        f"{'single process, all cores':<34}{single_s:>10.2f}{single_pairs:>12.3g}"
        f"{single_pairs / single_s:>12.3g}"
    )
    print(
        f"{f'Dask, {cores} local workers, {len(tiles)} tiles':<34}{dist_s:>10.2f}"
        f"{dist_pairs:>12.3g}{dist_pairs / dist_s:>12.3g}"
    )
    print(
        f"ratio distributed / single: {dist_s / single_s:.2f} in time, "
        f"{dist_pairs / single_pairs:.2f} in pairs"
    )
    print(f"largest relative difference from the single-process profile: {worst:.2e}")
    print(f"measured per worker thread: {rate:.3g} pairs/s; time beyond the busiest worker's")
    print(f"  tiles (sending, scheduling, merging, waiting): {fixed:.2f} s")
    for kind, (pairs, seconds) in kinds.items():
        if seconds > 0:
            print(f"  {kind} tiles: {pairs:.3g} pairs, {pairs / seconds:.3g} pairs/s per thread")
    print(f"{'projected workers':<20}{'tile side':>10}{'tiles':>8}{'seconds':>10}")
    for workers in (16, 64):
        seconds, side = projected_seconds(l, m, workers, rate, fixed)
        count = len(td._selfjoin_tiles(l, m, side))
        print(f"{workers:<20}{side:>10}{count:>8}{seconds:>10.2f}")
    print("(compute only: one core per worker, the series and the pieces are small; add the")
    print(" scheduler's cost of about a millisecond per tile on a busy cluster)")


if __name__ == "__main__":
    main()
