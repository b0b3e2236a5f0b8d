"""Two builds of the package against each other on the same calls.

Each call runs in a process of its own, once per build per round, the builds alternating, so a
busy machine slows both alike; each figure is the best of the rounds, and the table gives the
ratio new / old (above 1: the new build is slower). The calls cover every shape a computation
takes: many rows, one long row (a query against a series), long windows, the finish with
indices, the window statistics. Usage:

    pip install --no-deps --target /tmp/old-build <old source tree>
    python bench/bench_builds.py /tmp/old-build [/tmp/new-build] [--rounds 5]

Without a second folder the installed package is the new build.
"""

import argparse
import json
import os
import subprocess
import sys
import textwrap

MEASURE = """
    import json, sys, time
    import numpy as np, _tavirel as tv, tavirel
    tv.initialize()
    name = sys.argv[1]
    T = np.cumsum(np.random.default_rng(0).standard_normal(1 << 19))
    calls = {
        "selfjoin 2^15, m 100": lambda: tavirel.selfjoin(T[: 1 << 15], 100),
        "matrix_profile 2^15, m 100": lambda: tavirel.matrix_profile(T[: 1 << 15], 100),
        "abjoin 2^14 x 2^14, m 100": lambda: tavirel.abjoin(T[: 1 << 14], T[-(1 << 14):], 100),
        "match 2^19, m 1000": lambda: tavirel.match(T[:1000], T),
        "distance_profile 2^19, m 100": lambda: tavirel.distance_profile(T, 0, 100),
        "compute_mean_std 2^19, m 1000": lambda: tavirel.compute_mean_std(T, 1000),
        "sliding_dot_product 2^19, m 1000": lambda: tavirel.sliding_dot_product(T, T[:1000]),
        "module selfjoin 2^15, m 100": lambda: tv.selfjoin(T[: 1 << 15], 100),
        "module abjoin one row, m 1000": lambda: tv.abjoin(T, T[:1000].copy(), 1000),
    }
    if name == "list":
        print(json.dumps(list(calls)))
        sys.exit()
    calls[name]()  # warm: pages touched, threads started
    start = time.perf_counter()
    calls[name]()
    print(json.dumps(time.perf_counter() - start))
"""


def run(code, build, *args):
    env = dict(os.environ)
    if build is not None:
        env["PYTHONPATH"] = build
    out = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        capture_output=True,
        text=True,
        env=env,
        cwd=os.path.dirname(os.path.abspath(__file__)),  # not the source tree
        check=True,
    )
    return json.loads(out.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("old", help="folder holding the old build (pip install --target)")
    parser.add_argument("new", nargs="?", help="folder holding the new build (default: installed)")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    builds = {"old": args.old, "new": args.new}
    print(f"{'call':34s} {'old s':>8s} {'new s':>8s} {'new/old':>8s}")
    for name in run(MEASURE, args.new, "list"):
        best = {b: float("inf") for b in builds}
        for _ in range(args.rounds):
            for b, folder in builds.items():
                best[b] = min(best[b], run(MEASURE, folder, name))
        print(f"{name:34s} {best['old']:8.3f} {best['new']:8.3f} {best['new'] / best['old']:8.3f}")


if __name__ == "__main__":
    main()
