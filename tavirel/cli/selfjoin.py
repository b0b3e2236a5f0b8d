"""``tavirel selfjoin``: the matrix profile of one series against itself."""

from __future__ import annotations

import argparse
import time

import tavirel
from tavirel._inputs import exclusion_of, selfjoin_pairs
from tavirel._output import Outputs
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
        T = table.values
        n = len(T)
        _run.check_window(a.m, n, a.file, a.raw)
        excl = exclusion_of(a.exclusion, a.m)
        pairs = selfjoin_pairs(n, a.m, excl)
        _run.announce(pairs)

        start = time.perf_counter()
        mp = _run.profile(T, a.m, None, a)
        elapsed = time.perf_counter() - start
        _run.write_output(out, a, mp.distance, mp.index)
        normalize = not a.raw
        motifs = tavirel.motifs(T, a.m, a.top, mp, normalize=normalize) if a.top else []
        discords = tavirel.discords(T, a.m, a.top, mp, normalize=normalize) if a.top else []
        if a.plot:
            with out.temporary(a.plot) as path:
                tavirel.plot(T, a.m, mp, motifs[:3], discords[:3], path=path, normalize=normalize)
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
