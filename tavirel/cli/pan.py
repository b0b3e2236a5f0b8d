"""``tavirel pan``: matrix profiles of one series over a range of window lengths."""

from __future__ import annotations

import argparse
import time

from tavirel._output import Outputs
from tavirel._pan import pan_profile, windows_of
from tavirel.cli import _run, _summary
from tavirel.cli._options import (
    COLUMN_HELP,
    add_budget_options,
    add_decimal_option,
    add_header_options,
)

HELP = "matrix profiles of one series over a range of window lengths"


def window_range(text: str) -> range:
    """MIN:MAX[:STEP], both ends included."""
    parts = text.split(":")
    try:
        numbers = [int(p) for p in parts]
    except ValueError:
        numbers = []
    if len(numbers) not in (2, 3) or (len(numbers) == 3 and numbers[2] < 1):
        raise argparse.ArgumentTypeError(f"expected MIN:MAX or MIN:MAX:STEP, got {text!r}")
    lo, hi, step = numbers[0], numbers[1], numbers[2] if len(numbers) == 3 else 1
    if lo > hi:
        raise argparse.ArgumentTypeError(f"MIN is above MAX in {text!r}")
    return range(lo, hi + 1, step)


def add_arguments(s: argparse.ArgumentParser) -> None:
    s.add_argument("file", metavar="FILE")
    s.add_argument(
        "--windows",
        type=window_range,
        required=True,
        metavar="MIN:MAX[:STEP]",
        help="window lengths from MIN to MAX (included), every STEP (default 1)",
    )
    add_budget_options(s, "of each length; default 1: exact profiles")
    s.add_argument("--plot", metavar="PNG", help="draw the heat map of the lengths")
    s.add_argument("--column", metavar="COL", help=COLUMN_HELP)
    add_header_options(s)
    add_decimal_option(s)


def run(a: argparse.Namespace) -> int:
    with Outputs([a.file]) as out:
        if a.plot:
            _run.require_matplotlib()
            out.plan(a.plot, _run.PICTURE_SUFFIXES)
        table = _run.one_series(a.file, a, a.column, "--column")
        try:
            windows = windows_of(a.windows, len(table.values))
        except ValueError as e:
            raise _run.Failure(f"--windows: {e}") from None
        start = time.perf_counter()
        pan = _run.compute(
            pan_profile, table.values, windows, fraction=a.fraction or 1.0, seconds=a.seconds
        )
        elapsed = time.perf_counter() - start
        if a.plot:
            with out.temporary(a.plot) as path:
                pan.plot(path)
        out.commit()

    facts = _summary.input_facts("input", a.file, table, a.column is not None)
    facts += [
        ["length", f"{len(table.values):,}"],
        ["windows", f"{int(windows[0])} to {int(windows[-1])}, {len(windows)} lengths"],
        ["computed", f"{int(pan.computed.sum())} lengths, {pan.fraction:.2%} of the pairs each"],
        ["elapsed", f"{elapsed:.3f} s"],
    ]
    if a.plot:
        facts.append(["picture", a.plot])
    rows = [["m", "motif", "partner", "distance", "discord", "distance"]]
    for m, motif, discord in zip(windows, pan.motifs, pan.discords, strict=True):
        if motif is not None and discord is not None:
            rows.append(
                [
                    str(m),
                    str(motif[0]),
                    str(motif[1]),
                    f"{motif[2]:.4f}",
                    str(discord[0]),
                    f"{discord[2]:.4f}",
                ]
            )
    _summary.print_summary(facts, rows if len(rows) > 1 else [])
    return 0
