"""Two installed builds of the package against each other, call by call.

Each call runs in a fresh process on one build, then on the other, alternating, and each
figure is the best of its runs: a busy machine slows both alike. Prints the seconds of each
build and the ratio new / old per call (above 1: the new build is slower). Usage:

    python bench/bench_builds.py OLD NEW [--rounds R] [--quick]

OLD and NEW are folders holding an installed ``tavirel`` (``pip install --target DIR .``), or
``-`` for the one the interpreter finds. ``--quick`` quarters the series.
"""

import argparse
import json
import os
import subprocess
import sys
import textwrap

from _common import cpu_model

MEASURE = """
    import json, sys, time
    import numpy as np, tavirel
    name, n, repeat = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rng = np.random.default_rng(0)
    T = np.cumsum(rng.standard_normal(n))
    U = np.cumsum(rng.standard_normal(n // 2))
    B = np.cumsum(rng.standard_normal((n // 256, 2000)), axis=1)
    calls = {
        "selfjoin z": lambda: tavirel.selfjoin(T, 100),
        "selfjoin raw": lambda: tavirel.selfjoin(T, 100, normalize=False),
        "matrix_profile z": lambda: tavirel.matrix_profile(T, 100),
        "abjoin z": lambda: tavirel.abjoin(T[: n // 2], U, 100),
        "batch z": lambda: tavirel.selfjoin_batch(B, 50),
        "distance_profile": lambda: [tavirel.distance_profile(T, i, 100) for i in range(20)],
    }
    calls[name]()  # warm: pages touched, threads started
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        calls[name]()
        times.append(time.perf_counter() - start)
    print(json.dumps(min(times)))
"""

CALLS = [
    "selfjoin z",
    "selfjoin raw",
    "matrix_profile z",
    "abjoin z",
    "batch z",
    "distance_profile",
]


def measure(build, name, n, repeat):
    env = dict(os.environ)
    if build != "-":
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [build, env.get("PYTHONPATH")]))
    out = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(MEASURE), name, str(n), str(repeat)],
        env=env,
        cwd="/",
        capture_output=True,
        text=True,
        check=True,
    )
    return json.loads(out.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    n = 2**16 if args.quick else 2**17
    print(f"{cpu_model()}; series of {n:,}, best of {args.rounds} alternating rounds\n")
    print("| call | old: s | new: s | new / old |")
    print("|---|---|---|---|")
    for name in CALLS:
        best = {"old": float("inf"), "new": float("inf")}
        for _ in range(args.rounds):
            for which in ("old", "new"):
                seconds = measure(getattr(args, which), name, n, 2)
                best[which] = min(best[which], seconds)
        print(
            f"| {name} | {best['old']:.4f} | {best['new']:.4f} | {best['new'] / best['old']:.3f} |"
        )


if __name__ == "__main__":
    main()
