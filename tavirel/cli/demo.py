"""``tavirel demo``: a generated series with a planted pattern and glitch, found again."""

from __future__ import annotations

import argparse
import time

from tavirel._api import join_profile
from tavirel._inputs import selfjoin_inputs
from tavirel._motifs import find_discords, find_motifs
from tavirel._output import PICTURE_SUFFIXES, Outputs
from tavirel._plot import draw_selfjoin
from tavirel.cli import _run
from tavirel.cli._summary import rate, table

HELP = "find a planted pattern and glitch in a generated series"


def add_arguments(s: argparse.ArgumentParser) -> None:
    s.add_argument(
        "--plot",
        metavar="PNG",
        default="tavirel-demo.png",
        help="picture to write (default tavirel-demo.png; '' for none)",
    )
    s.add_argument(
        "-n", type=int, default=50_000, metavar="N", help="length of the series (default 50,000)"
    )


def run(a: argparse.Namespace) -> int:
    m = 100
    if a.n < 10 * m:
        raise _run.Failure(f"the demo needs -n of at least {10 * m}")
    with Outputs([]) as out:
        return _demo(a, m, out)


def _demo(a: argparse.Namespace, m: int, out: Outputs) -> int:
    from tavirel._demo import demo_series

    picture = a.plot
    if picture:
        out.plan(picture, PICTURE_SUFFIXES)
        try:
            _run.require_matplotlib()
        except _run.Failure:
            picture = None
    d = demo_series(a.n, m)
    join = selfjoin_inputs(d.T, m)
    pairs = join.pairs
    print(
        f"tavirel demo: a random walk of {a.n:,} points with a pattern planted twice and one "
        f"glitch; window m = {m}"
    )
    _run.announce(pairs)
    start = time.perf_counter()
    mp = _run.compute(join_profile, join)
    elapsed = time.perf_counter() - start
    motif = find_motifs(join.T, m, join.normalize, 1, mp, mp.distance)
    discord = find_discords(mp.distance, 1, m)

    excl = join.exclusion
    p1, p2 = d.copies
    rows = [["", "found", "planted", ""]]
    if motif:
        i, j = sorted((motif[0].index, motif[0].partner))
        hit = abs(i - p1) <= excl and abs(j - p2) <= excl
        rows.append(["motif pair", f"{i}, {j}", f"{p1}, {p2}", "match" if hit else "missed"])
    if discord:
        k = discord[0].index
        hit = k <= d.anomaly < k + m
        rows.append(
            [
                "top discord",
                f"{k} to {k + m - 1}",
                f"glitch at {d.anomaly}",
                "match" if hit else "missed",
            ]
        )
    rows += [["elapsed", f"{elapsed:.3f} s"], ["speed", rate(pairs, elapsed)]]

    if a.plot and not picture:
        rows.append(["picture", "none: matplotlib is missing (pip install 'tavirel[plot]')"])
    elif picture:
        with out.temporary(picture) as path:
            draw_selfjoin(
                join.T,
                mp,
                motif,
                discord,
                path=path,
                title=f"tavirel demo: planted pattern (blue) and glitch (red), m = {m}",
            )
        out.commit()
        rows.append(["picture", picture])
    print()
    print(table(rows, left=4))
    return 0
