"""``tavirel abjoin``: the matrix profile of the windows of one series against another."""

from __future__ import annotations

import argparse
import os
import time

from tavirel._api import join_profile
from tavirel._drawing import shortfall_note
from tavirel._motifs import abjoin_picks
from tavirel._output import Outputs
from tavirel._plot import draw_abjoin_figure
from tavirel.cli import _run, _summary
from tavirel.cli._options import COLUMN_HELP, add_neighbours_option, add_profile_options

HELP = "matrix profile of the windows of FILE_A against FILE_B"


def add_arguments(s: argparse.ArgumentParser) -> None:
    s.add_argument("file_a", metavar="FILE_A")
    s.add_argument("file_b", metavar="FILE_B")
    add_profile_options(s, "the profile of FILE_A's windows", exclusion=False)
    add_neighbours_option(s)
    s.add_argument("--column", metavar="COL", help=COLUMN_HELP + " (FILE_B too, by default)")
    s.add_argument("--column-b", metavar="COL", help="column of FILE_B, when it differs")


def run(a: argparse.Namespace) -> int:
    _run.check_index(a)
    with Outputs([a.file_a, a.file_b]) as out:
        _run.plan_outputs(out, a)
        A = _run.one_series(a.file_a, a, a.column, "--column")
        if a.column_b is not None:
            B = _run.one_series(a.file_b, a, a.column_b, "--column-b")
        else:  # --column serves both files, unless B has a single column
            B = _run.one_series(a.file_b, a, a.column, "--column", inherited=True)
        join = _run.abjoin_of(A.values, B.values, a)
        T1, T2, pairs = join.T1, join.T2, join.pairs
        _run.announce(pairs)

        start = time.perf_counter()
        lists = _run.compute(join_profile, join)
        elapsed = time.perf_counter() - start
        _run.write_output(out, a, lists.distance, lists.index)
        mp = lists.nearest()
        matches, far = abjoin_picks(mp, max(a.top, 3 if a.plot else 0))
        if a.plot:
            with out.temporary(a.plot) as path:
                names = _panel_names(a.file_a, a.file_b)
                dates = (_run.dated(A), _run.dated(B))
                draw_abjoin_figure(
                    T1,
                    T2,
                    mp,
                    _run.first_picks(matches),
                    _run.first_picks(far),
                    path=path,
                    sources=dates,
                    names=names,
                )
        out.commit()

    column_a = a.column is not None or bool(A.left_out)
    column_b = (
        a.column_b is not None or bool(B.left_out) or (a.column is not None and len(B.names) > 0)
    )
    facts = _summary.input_facts("input A", a.file_a, A, column_a)
    facts += _summary.input_facts("input B", a.file_b, B, column_b)
    facts += [
        ["lengths", f"{len(T1):,} and {len(T2):,}"],
        *_summary.missing_facts(A, a.m, "missing A"),
        *_summary.missing_facts(B, a.m, "missing B"),
        *_summary.window_facts(join),
        *_summary.work_facts(pairs, elapsed),
        *_summary.output_facts(a),
    ]
    top = _summary.top_rows(matches[: a.top], far[: a.top], partner="in B", kind="match")
    note = shortfall_note([("matches", matches), ("discords", far)], asked=a.top)
    _summary.print_summary(facts, top, note)
    return 0


def _panel_names(file_a: str, file_b: str) -> tuple[str, str]:
    """The files' names for the picture's panels: without their folders, unless that leaves two
    equal names."""
    a, b = os.path.basename(file_a) or file_a, os.path.basename(file_b) or file_b
    return (a, b) if a != b else (file_a, file_b)
