"""The steps of STUMPY's basic tutorial, ported to tavirel call by call.

A series with a repeated pattern, an anomaly and a change of regime is analysed twice: with
tavirel, as the README's "Coming from STUMPY" table ports each call, and, when STUMPY is
installed, with STUMPY itself; the script prints both answers and stops with an error if they
differ. Usage:

    python examples/coming_from_stumpy.py

Each step names the STUMPY call it replaces. Where tavirel's defaults differ (the zone kept
around reported windows, the motif radius), the ported call passes STUMPY's values, so that
the answers are the same; the README says why tavirel's own defaults differ.
"""

from __future__ import annotations

import numpy as np

import tavirel

M = 100  # window size: about one cycle of the series


def series(n: int = 12_000, seed: int = 0) -> np.ndarray:
    """A noisy cycle of 100 values that turns into another waveform at 7,000, a pattern planted
    at 1,500 and 4,200 (with a different level and scale the second time), and a glitch at
    5,400."""
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    T = np.where(t < 7000, np.sin(2 * np.pi * t / 100), np.sign(np.sin(2 * np.pi * t / 130)))
    T = T + 0.2 * rng.standard_normal(n)
    pattern = np.hanning(100) * np.sin(np.linspace(0, 6 * np.pi, 100))
    T[1500:1600] = 3 * pattern + 0.01 * rng.standard_normal(100)
    T[4200:4300] = 5 * pattern + 2 + 0.01 * rng.standard_normal(100)
    T[5400:5420] += 4.0
    return T


def with_tavirel(T: np.ndarray, m: int = M) -> dict:
    """The tutorial's answers from tavirel."""
    # mp = stumpy.stump(T, m)
    mp = tavirel.matrix_profile(T, m)
    P = mp.to_numpy()  # the same columns as STUMPY's: distance, index, left, right
    # motif_idx = np.argsort(mp[:, 0])[0]; nearest_neighbor_idx = mp[motif_idx, 1]
    motif = tavirel.motifs(T, m, k=1, profile=mp)[0]
    # discord_idx = np.argsort(mp[:, 0])[-1]
    discord = tavirel.discords(T, m, k=1, profile=mp)[0]
    # stumpy.match(Q, T, max_distance=...): STUMPY keeps ceil(m / 4) around each match
    Q = T[motif.index : motif.index + m]
    found = tavirel.match(Q, T, max_distance=1.0, exclusion=tavirel.exclusion_zone(m))
    # cac, regime_locations = stumpy.fluss(mp[:, 1], L=m, n_regimes=2, excl_factor=5): STUMPY
    # numbers the boundary after a window, tavirel the first window of the new regime
    change = tavirel.regimes(T, m, n_regimes=2, profile=mp)
    return {
        "profile": P[:, 0],
        "index": P[:, 1].astype(np.int64),
        "motif": sorted((motif.index, motif.partner)),
        "discord": discord.index,
        "matches": sorted(found.to_numpy()[:, 0].astype(np.int64).tolist()),
        "change point": [k - 1 for k in change.change_points],
    }


def with_stumpy(T: np.ndarray, m: int = M) -> dict:
    """The tutorial's answers from STUMPY."""
    import stumpy

    mp = stumpy.stump(T, m)
    P = mp[:, 0].astype(np.float64)
    motif_idx = int(np.argsort(P)[0])
    discord_idx = int(np.argsort(P)[-1])
    Q = T[motif_idx : motif_idx + m]
    found = stumpy.match(Q, T, max_distance=1.0)
    _, regime_locations = stumpy.fluss(mp[:, 1].astype(np.int64), L=m, n_regimes=2)
    return {
        "profile": P,
        "index": mp[:, 1].astype(np.int64),
        "motif": sorted((motif_idx, int(mp[motif_idx, 1]))),
        "discord": discord_idx,
        "matches": sorted(found[:, 1].astype(np.int64).tolist()),
        "change point": [int(x) for x in regime_locations],
    }


def differences(ours: dict, theirs: dict) -> list[str]:
    """What differs between the two sets of answers: the profiles beyond rounding, the
    nearest neighbours, and every answer (the matches in either order: STUMPY's distance of
    the query to its own window is not exactly 0, so another match can come first)."""
    problems = []
    gap = float(np.max(np.abs(ours["profile"] - theirs["profile"])))
    if not gap < 1e-6:
        problems.append(f"profiles differ by up to {gap:.3g}")
    i = np.flatnonzero(ours["index"] != theirs["index"])
    if i.size:
        problems.append(f"{i.size} windows have another nearest neighbour (first: window {i[0]})")
    for key in ("motif", "discord", "matches", "change point"):
        if ours[key] != theirs[key]:
            problems.append(f"{key}: tavirel {ours[key]}, STUMPY {theirs[key]}")
    return problems


def main() -> None:
    T = series()
    ours = with_tavirel(T)
    for key in ("motif", "discord", "matches", "change point"):
        print(f"{key:>12}: {ours[key]}")
    try:
        theirs = with_stumpy(T)
    except ImportError:
        print("STUMPY is not installed: nothing to compare with (pip install stumpy)")
        return
    problems = differences(ours, theirs)
    if problems:
        raise SystemExit("tavirel and STUMPY differ:\n  " + "\n  ".join(problems))
    gap = float(np.max(np.abs(ours["profile"] - theirs["profile"])))
    print(f"STUMPY gives the same answers; the profiles differ by at most {gap:.1e}")


if __name__ == "__main__":
    main()
