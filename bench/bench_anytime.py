"""Anytime profiles: how close a profile from part of the pairs comes to the exact one, and what
it costs against the full join.

On a random walk, on a real recording (the membrane potential of a spiking neuron, 12,000
samples, shipped with matplotlib's sample data) and on a heartbeat-like periodic signal with one
odd beat, for each fraction of the pairs (the quick pass's pairs counted in it): the share of
seeds whose top motif pair and whose top discord equal the exact ones, the share of windows
within 10% of their exact distance (mean over the seeds), and the fraction actually done; the
time of the run and its profile as a ratio to the full join measured in the same run, and its
parts: the quick pass, the farthest windows' rows (both fixed costs of a first run, walked one
short stretch at a time, so dearer per pair than the bands), the profile's finish (the full
join has it too), and the rest, the bands, against 1.2 f. With peers, STUMPY's scrump (pre_scrump=True) at 1% on the same random
walk. The curve is drawn to docs/anytime-convergence.png. Profiles over many window lengths
(pan_profile beside stimp): bench_pan.py.

    python bench/bench_anytime.py [--n 65536] [--seeds 20] [--no-peers]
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


def full_join(T, m):
    return min(
        (seconds(lambda: tavirel.matrix_profile(T, m)) for _ in range(2)), key=lambda x: x[0]
    )


def curve(name, T, m, seeds):
    full, exact = full_join(T, m)
    print(f"\n{name}: n = {len(T):,}, m = {m}, full join {full:.3f} s")
    print(
        "fraction  motif  discord  within 10%  done     time/full  = quick + farthest + finish"
        " + bands  (1.2 f)"
    )
    rows = []
    for f in FRACTIONS:
        runs = seeds if f == 0.01 else max(3, seeds // 4)
        got, times, parts, done = [], [], [], []
        for seed in range(runs):
            r = tavirel.Refinement(T, m, seed=seed)
            t_run, _ = seconds(lambda r=r, f=f: r.run(fraction=f))
            t_finish, mp = seconds(lambda r=r: r.profile)
            got.append(scores(mp, exact))
            times.append(t_run + t_finish)
            parts.append((r.quick_seconds, r.farthest_seconds, t_finish))
            done.append(r.fraction_done)
        motif, discord, close = (np.mean([g[c] for g in got]) for c in range(3))
        ratio = np.median(times) / full
        quick, farthest, finish = (np.median([p[c] for p in parts]) / full for c in range(3))
        bands = max(0.0, ratio - quick - farthest - finish)
        rows.append((f, motif, discord, close, ratio))
        print(
            f"{f:8.3f}  {motif:5.0%}  {discord:7.0%}  {close:10.1%}  {np.mean(done):7.4f}  "
            f"{ratio:9.3f}  = {quick:5.3f} + {farthest:8.3f} + {finish:6.3f} + {bands:5.3f}  "
            f"({1.2 * f:5.3f})   [{runs} seeds]"
        )
    return rows


def scrump_line(T, m, seeds):
    """STUMPY's scrump with its pre-pass at 1% of the pairs, on the same input."""
    import stumpy

    stumpy.scrump(random_walk(2000), 50, percentage=0.01, pre_scrump=True).update()  # compile
    full, exact = full_join(T, m)
    got, times = [], []
    for seed in range(seeds):
        np.random.seed(seed)
        t, s = seconds(lambda: stumpy.scrump(T, m, percentage=0.01, pre_scrump=True))
        u, _ = seconds(s.update)
        P, I = s.P_, s.I_
        mp = type("approx", (), {"distance": P, "index": I})
        got.append(scores(mp, exact))
        times.append(t + u)
    motif, discord, close = (np.mean([g[c] for g in got]) for c in range(3))
    print(
        f"stumpy.scrump 1% + pre_scrump: motif {motif:.0%}, discord {discord:.0%}, "
        f"within 10% {close:.1%}, time / tavirel's full join {np.median(times) / full:.3f}  "
        f"[{seeds} seeds]"
    )


def draw(curves, path):
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    fig = Figure(figsize=(10, 5), layout="constrained")
    FigureCanvasAgg(fig)
    ax, bx = fig.subplots(1, 2)
    # One colour per series, one line style per measure.
    measures = ((3, "o", "-", "windows within 10%"), (1, "s", "--", "top motif exact"))
    measures += ((2, "^", ":", "top discord exact"),)
    for colour, (name, rows) in enumerate(curves):
        f = [r[0] for r in rows]
        for column, marker, style, what in measures:
            ax.plot(
                f,
                [r[column] for r in rows],
                marker=marker,
                ls=style,
                color=f"C{colour}",
                label=f"{name}: {what}",
            )
        bx.plot(f, [r[4] for r in rows], marker="o", color=f"C{colour}", label=name)
    bx.plot(f, [1.2 * x for x in f], color="0.5", ls="--", label="1.2 x fraction")
    for a in (ax, bx):
        a.set_xscale("log")
        a.set_xlabel("fraction of the pairs")
    ax.set_ylabel("share (of windows, or of seeds)")
    # below both panels, one column per series, so that no curve hides behind it
    fig.legend(*ax.get_legend_handles_labels(), loc="outside lower center", ncol=3, fontsize=7)
    bx.set_ylabel("time / full join")
    bx.set_yscale("log")
    bx.legend(fontsize=7)
    fig.savefig(path, dpi=100)


def membrane():
    """A neuron's membrane potential, 12,000 samples: matplotlib's sample data."""
    import matplotlib.cbook

    with matplotlib.cbook.get_sample_data("membrane.dat") as f:
        return np.frombuffer(f.read(), dtype=np.float32).astype(np.float64)


def beats(n=30_000, seed=1):
    """A heartbeat-like signal: a sharp beat and a slow wave every 90 samples or so, the pace
    drifting slowly, with noise; in one beat, at 15,000, the slow wave rises instead of falling."""
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    phase = np.cumsum(1.0 / (90.0 + 6.0 * np.sin(t / 3000.0)))
    beat = phase % 1.0
    wave = -0.3 * np.exp(-((beat - 0.6) ** 2) / 0.005)
    odd = (phase >= np.floor(phase[15_000])) & (phase < np.floor(phase[15_000]) + 1.0)
    wave[odd] *= -1.0
    spike = np.exp(-((beat - 0.3) ** 2) / 0.0008)
    return spike + wave + 0.05 * rng.standard_normal(n) + 0.2 * np.sin(t / 1500.0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=1 << 16)
    ap.add_argument("--seeds", type=int, default=20)
    ap.add_argument("--no-peers", action="store_true")
    a = ap.parse_args()
    print(cpu_model(), "tavirel", tavirel.__version__)
    walk = random_walk(a.n)
    curves = [("random walk", curve("random walk", walk, 100, a.seeds))]
    if not a.no_peers:
        scrump_line(walk, 100, max(3, a.seeds // 4))
    curves.append(("membrane potential", curve("membrane potential", membrane(), 100, a.seeds)))
    curves.append(("beats", curve("beats, one odd", beats(), 100, a.seeds)))
    draw(curves, Path(__file__).resolve().parent.parent / "docs" / "anytime-convergence.png")


if __name__ == "__main__":
    main()
