"""Accuracy of the nearest-neighbour distances against an exact reference, beside the peers.

For each series, about 200 windows are sampled; their true nearest-neighbour distance comes from
exact arithmetic (Python's decimal module at 50 digits, from the stored double values) over a
shortlist of candidates: the 24 nearest in double precision, which holds the true nearest one
whenever double rounding cannot reorder candidates further apart than it can blur. Every
engine's entries at those windows are compared with it: the maximum absolute error (z-normalized)
or maximum relative error (raw), and the count of NaN entries in the whole profile.

Series: random walks of 2^15, 2^17 and 2^20 points with m = 8, 100 and 1,000, offsets 0, 1e3
and 1e6, one with scale 1e-6 at offset 1e6 (at 2^20 a subset unless --full, and only tavirel:
the peers take too long there); and two recorded series from statsmodels (CO2 with its gaps,
sunspots), when installed.
The peers (STUMPY, pyscamp) are optional. Usage:

    python bench/bench_accuracy.py [--quick] [--full]
"""

import argparse
import math
import time
from decimal import Decimal, getcontext

import numpy as np

import tavirel

getcontext().prec = 50
SAMPLES = 200
SHORTLIST = 24


def exact_distance(T, i, k, m, normalize):
    """The distance of windows i and k of T from the stored doubles, to 50 digits."""
    a = [Decimal(float(v)) for v in T[i : i + m]]
    b = [Decimal(float(v)) for v in T[k : k + m]]
    if not normalize:
        return float(sum((x - y) ** 2 for x, y in zip(a, b)).sqrt())
    ma, mb = sum(a) / m, sum(b) / m
    ca, cb = [x - ma for x in a], [y - mb for y in b]
    sa, sb = sum(x * x for x in ca), sum(y * y for y in cb)
    if sa == 0 or sb == 0:
        return 0.0 if sa == sb else math.sqrt(m)
    r = sum(x * y for x, y in zip(ca, cb)) / (sa * sb).sqrt()
    r = min(max(r, Decimal(-1)), Decimal(1))
    return float((2 * m * (1 - r)).sqrt())


def exact_nearest(T, i, m, normalize, excl):
    """True nearest-neighbour distance of window i (inf when it has none)."""
    D = tavirel._engine.abjoin(
        np.ascontiguousarray(T), np.ascontiguousarray(T[i : i + m]), m, normalize, False
    )
    D[max(0, i - excl) : i + excl + 1] = np.inf
    if not np.isfinite(D).any():
        return math.inf
    shortlist = np.argsort(D)[:SHORTLIST]
    return min(exact_distance(T, i, int(k), m, normalize) for k in shortlist if np.isfinite(D[k]))


def error(got, exact, normalize):
    if math.isinf(exact):
        return 0.0 if math.isinf(got) else math.inf
    if not np.isfinite(got):
        return math.inf
    return abs(got - exact) if normalize else abs(got - exact) / max(exact, 1e-300)


def peers():
    found = {}
    try:
        import stumpy

        found["STUMPY"] = lambda T, m: stumpy.stump(T, m)[:, 0].astype(float)
    except ImportError:
        pass
    try:
        import pyscamp

        found["pyscamp"] = lambda T, m: np.asarray(pyscamp.selfjoin(T, m)[0], dtype=float)
    except ImportError:
        pass
    return found


def series_cases(quick, full):
    rng = np.random.default_rng(2026)
    lengths = [1 << 15] if quick else [1 << 15, 1 << 17, 1 << 20]
    cases = []
    for n in lengths:
        walk = np.cumsum(rng.standard_normal(n))
        # At 2^20 every self-join takes minutes: the whole grid only with --full.
        grid = full or n < (1 << 20)
        for m in (8, 100, 1000) if grid else (8, 100):
            for offset in (0.0, 1e3, 1e6) if grid else (0.0, 1e6):
                cases.append((f"walk 2^{int(math.log2(n))} m={m} +{offset:g}", walk + offset, m))
            if grid or m == 100:
                cases.append((f"walk 2^{int(math.log2(n))} m={m} x1e-6 +1e6", walk * 1e-6 + 1e6, m))
    try:
        import statsmodels.api as sm

        co2 = sm.datasets.co2.load_pandas().data["co2"].to_numpy(dtype=float)
        spots = sm.datasets.sunspots.load_pandas().data["SUNACTIVITY"].to_numpy(dtype=float)
        cases += [("CO2 weekly (gaps)", co2, 52), ("sunspots yearly", spots, 11)]
    except ImportError:
        pass
    return cases


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--quick", action="store_true", help="2^15 points only")
    p.add_argument("--full", action="store_true", help="every m and offset at 2^20 too")
    a = p.parse_args()
    others = peers()
    names = ["tavirel", *others]
    print(f"{'series':<34}" + "".join(f"{n:>22}" for n in names))
    rng = np.random.default_rng(7)
    for label, T, m in series_cases(a.quick, a.full):
        excl = tavirel.exclusion_zone(m)
        l = len(T) - m + 1
        sample = np.sort(rng.choice(l, size=min(SAMPLES, l), replace=False))
        exact = {
            normalize: [exact_nearest(T, int(i), m, normalize, excl) for i in sample]
            for normalize in (True, False)
        }
        row = f"{label:<34}"
        for name in names:
            cells = []
            for normalize in (True, False):
                if name == "tavirel":
                    P = tavirel.matrix_profile(T, m, normalize=normalize).distance
                elif normalize and len(T) <= (1 << 17) and not np.isnan(T).any():
                    P = others[name](T, m)
                else:
                    cells.append("-")
                    continue
                worst = max(error(P[i], e, normalize) for i, e in zip(sample, exact[normalize]))
                nans = int(np.isnan(P).sum())
                cells.append(f"{worst:.1e}" + (f" ({nans} NaN)" if nans else ""))
            row += f"{' / '.join(cells):>22}"
        print(row, flush=True)
    print("cells: z-normalized max abs error / raw max rel error; '-' not measured")


if __name__ == "__main__":
    start = time.perf_counter()
    main()
    print(f"{time.perf_counter() - start:.0f} s")
