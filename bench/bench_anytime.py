"""Anytime profiles: how close a profile from part of the pairs comes to the exact one, what it
costs against the full join, and profiles over many window lengths beside STUMPY's stimp.

For each fraction of the pairs (the quick pass included in the time, its cost reported apart):
the share of seeds whose top motif pair and whose top discord equal the exact ones, and the
share of windows within 10% of their exact distance (mean over the seeds); the time as a ratio
to the full join measured in the same run. The curve is drawn to docs/anytime-convergence.png.
Then pan_profile over window lengths 50..500 at 1% of the pairs, and stimp on the same input
(smaller than 250,000 points by default: the machine is shared; --n to change).

    python bench/bench_anytime.py [--n 65536] [--pan-n 50000] [--seeds 20] [--no-peers]
"""

import argparse
import time
from pathlib import Path

import numpy as np
from _common import cpu_model, random_walk

import tavirel

FRACTIONS = (0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5)


def seconds(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def scores(mp, exact):
    i, k = int(exact.distance.argmin()), int(exact.distance.argmax())
    j = int(mp.distance.argmin())
    motif = {j, int(mp.index[j])} == {i, int(exact.index[i])}
    discord = int(mp.distance.argmax()) == k
    close = np.mean(mp.distance <= 1.1 * exact.distance)
    return motif, discord, close


def curve(name, T, m, seeds):
    full, exact = min(
        (seconds(lambda: tavirel.matrix_profile(T, m)) for _ in range(2)), key=lambda x: x[0]
    )
    print(f"\n{name}: n = {len(T):,}, m = {m}, full join {full:.3f} s")
    print("fraction  motif  discord  within 10%  time/full  (1.2 f)  quick pass/full")
    rows = []
    for f in FRACTIONS:
        runs = seeds if f == 0.01 else max(3, seeds // 4)
        got, times, quick = [], [], []
        for seed in range(runs):
            r = tavirel.Refinement(T, m, seed=seed)
            t, _ = seconds(lambda r=r, f=f: r.run(fraction=f))
            got.append(scores(r.profile, exact))
            times.append(t)
            quick.append(r.quick_seconds)
        motif, discord, close = (np.mean([g[c] for g in got]) for c in range(3))
        ratio = np.median(times) / full
        rows.append((f, motif, discord, close, ratio))
        print(
            f"{f:8.3f}  {motif:5.0%}  {discord:7.0%}  {close:10.1%}  {ratio:9.3f}  "
            f"({1.2 * f:5.3f})  {np.median(quick) / full:15.4f}   [{runs} seeds]"
        )
    return rows


def draw(curves, path):
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    fig = Figure(figsize=(10, 4), layout="constrained")
    FigureCanvasAgg(fig)
    ax, bx = fig.subplots(1, 2)
    for name, rows in curves:
        f = [r[0] for r in rows]
        ax.plot(f, [r[3] for r in rows], marker="o", label=f"{name}: windows within 10%")
        ax.plot(f, [r[1] for r in rows], marker="s", ls="--", label=f"{name}: top motif exact")
        ax.plot(f, [r[2] for r in rows], marker="^", ls=":", label=f"{name}: top discord exact")
        bx.plot(f, [r[4] for r in rows], marker="o", label=name)
    bx.plot(f, [1.2 * x for x in f], color="0.5", ls="--", label="1.2 x fraction")
    for a in (ax, bx):
        a.set_xscale("log")
        a.set_xlabel("fraction of the pairs")
    ax.set_ylabel("share")
    ax.legend(fontsize=7)
    bx.set_ylabel("time / full join")
    bx.set_yscale("log")
    bx.legend(fontsize=7)
    fig.savefig(path, dpi=100)


def pan(n, peers):
    T = random_walk(n, seed=3)
    windows = np.linspace(50, 500, 100).round().astype(int)
    t, _ = seconds(lambda: tavirel.pan_profile(T, windows, fraction=0.01))
    print(f"\npan_profile: n = {n:,}, 100 lengths 50..500, 1% of the pairs: {t:.1f} s")
    if not peers:
        return
    import stumpy

    stumpy.stimp(random_walk(2000), 50, 60, 5, percentage=0.01).update()  # compile first
    s = stumpy.stimp(T, 50, 501, 5, percentage=0.01, pre_scrump=True)
    ts, _ = seconds(lambda: [s.update() for _ in range(91)])
    print(f"stumpy.stimp, same input, lengths 50..500 step 5 (91), 1%: {ts:.1f} s")
    print(f"time per length, tavirel / stimp: {(t / 100) / (ts / 91):.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=1 << 16)
    ap.add_argument("--pan-n", type=int, default=50_000)
    ap.add_argument("--seeds", type=int, default=20)
    ap.add_argument("--no-peers", action="store_true")
    a = ap.parse_args()
    print(cpu_model(), "tavirel", tavirel.__version__)
    curves = [("random walk", curve("random walk", random_walk(a.n), 100, a.seeds))]
    try:
        import statsmodels.api as sm

        co2 = sm.datasets.co2.load_pandas().data["co2"].interpolate().to_numpy()
        curves.append(("CO2 (weekly)", curve("CO2 (weekly)", co2, 52, a.seeds)))
    except ImportError:
        pass
    draw(curves, Path(__file__).resolve().parent.parent / "docs" / "anytime-convergence.png")
    pan(a.pan_n, not a.no_peers)


if __name__ == "__main__":
    main()
