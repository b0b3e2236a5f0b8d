"""``tavirel selfjoin``: the matrix profile of one series against itself."""

from __future__ import annotations

import argparse
import time

from tavirel._api import join_profile
from tavirel._motifs import find_discords, find_motifs
from tavirel._output import Outputs
from tavirel._plot import draw_selfjoin
from tavirel.cli import _run
from tavirel.cli._options import COLUMN_HELP, add_profile_options
from tavirel.cli._summary import (
    input_facts,
    kind,
    missing_facts,
    output_facts,
    print_summary,
    rate,
    top_rows,
)

HELP = "matrix profile of one series against itself"


def add_arguments(s: argparse.ArgumentParser) -> None:
    s.add_argument("file", metavar="FILE")
    add_profile_options(s, "the profile")
    s.add_argument("--column", metavar="COL", help=COLUMN_HELP)


def run(a: argparse.Namespace) -> int:
    _run.check_index(a)
    with Outputs([a.file]) as out:
        _run.plan_outputs(out, a)
        table = _run.one_series(a.file, a, a.column, "--column")
        join = _run.selfjoin_of(table.values, a, a.file)
        T, n, excl, pairs = join.T, len(join.T), join.exclusion, join.pairs
        _run.announce(pairs)

        start = time.perf_counter()
        mp = _run.compute(join_profile, join)
        elapsed = time.perf_counter() - start
        _run.write_output(out, a, mp.distance, mp.index)
        k = a.top
        motifs = find_motifs(T, join.m, join.normalize, k, mp, mp.distance) if k else []
        discords = find_discords(mp.distance, k, join.m) if k else []
        if a.plot:
            with out.temporary(a.plot) as path:
                draw_selfjoin(T, mp, motifs[:3], discords[:3], path=path)
        out.commit()

    facts = input_facts("input", a.file, table, a.column is not None or bool(table.left_out))
    facts += [
        ["length", f"{n:,}"],
        *missing_facts(table, a.m),
        ["window", f"{a.m}, {kind(a.raw)}, exclusion zone {excl}"],
        ["pairs", f"{pairs:,}"],
        ["elapsed", f"{elapsed:.3f} s"],
        ["speed", rate(pairs, elapsed)],
    ]
    facts += output_facts(a)
    facts += [["picture", a.plot]] if a.plot else []
    print_summary(facts, top_rows(motifs, discords))
    return 0
