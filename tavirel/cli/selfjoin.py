"""``tavirel selfjoin``: the matrix profile of one series against itself."""

from __future__ import annotations

import argparse
import time

from tavirel._api import join_profile
from tavirel._drawing import shortfall_note
from tavirel._inputs import SelfJoin
from tavirel._motifs import find_discords, find_motifs
from tavirel._output import Outputs
from tavirel._plot import draw_selfjoin
from tavirel._refinement import Refinement
from tavirel.cli import _run, _summary
from tavirel.cli._options import (
    COLUMN_HELP,
    add_budget_options,
    add_neighbours_option,
    add_profile_options,
)

HELP = "matrix profile of one series against itself"


def add_arguments(s: argparse.ArgumentParser) -> None:
    s.add_argument("file", metavar="FILE")
    add_profile_options(s, "the profile")
    add_neighbours_option(s)
    add_budget_options(s, "default 1: the exact profile")
    s.add_argument("--column", metavar="COL", help=COLUMN_HELP)


def run(a: argparse.Namespace) -> int:
    _run.check_index(a)
    partial = a.fraction is not None or a.seconds is not None
    if partial and a.k > 1:
        raise _run.Failure("--fraction and --seconds give the nearest neighbour only (--k 1)")
    with Outputs([a.file]) as out:
        _run.plan_outputs(out, a)
        table = _run.one_series(a.file, a, a.column, "--column")
        join = _run.selfjoin_of(table.values, a, a.file)
        T, n, pairs = join.T, len(join.T), join.pairs
        start = time.perf_counter()
        if partial:
            refined = _run.compute(refine, join, a)
            lists = refined.profile
            pairs = round(refined.fraction_done * pairs)
        else:
            _run.announce(pairs)
            lists = _run.compute(join_profile, join)
        elapsed = time.perf_counter() - start
        _run.write_output(out, a, lists.distance, lists.index)
        mp = lists.nearest()
        k = a.top
        motifs = find_motifs(T, join.m, join.normalize, k, mp, mp.distance) if k else []
        discords = find_discords(mp.distance, k, join.m) if k else []
        if a.plot:
            with out.temporary(a.plot) as path:
                drawn = _run.dated(table)
                draw_selfjoin(
                    T,
                    mp,
                    _run.first_picks(motifs),
                    _run.first_picks(discords),
                    path=path,
                    source=drawn,
                )
        out.commit()

    facts = _summary.input_facts(
        "input", a.file, table, a.column is not None or bool(table.left_out)
    )
    facts += [
        ["length", f"{n:,}"],
        *_summary.missing_facts(table, a.m),
        *_summary.window_facts(join),
        *_summary.work_facts(pairs, elapsed),
        *(
            [["compared", f"{refined.fraction_done:.2%} of the pairs: distances are upper bounds"]]
            if partial and refined.fraction_done < 1
            else []
        ),
        *_summary.output_facts(a),
    ]
    note = shortfall_note([("motifs", motifs), ("discords", discords)])
    _summary.print_summary(facts, _summary.top_rows(motifs, discords), note)
    return 0


def refine(join: SelfJoin, a: argparse.Namespace) -> Refinement:
    """The profile from the share of the pairs, or the seconds, that the options ask for."""
    r = Refinement(join.T, join.m, join.normalize, exclusion=join.exclusion)
    return r.run(seconds=a.seconds, fraction=a.fraction)
