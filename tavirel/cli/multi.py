"""``tavirel multi``: the multidimensional matrix profile of several sensors recorded together,
one per column of a file, and the motifs that span some of them."""

from __future__ import annotations

import argparse
import dataclasses
import time

import numpy as np

from tavirel._drawing import shortfall_note
from tavirel._io import InputError, Table, parse_column, read_batch
from tavirel._multi import multi_profile
from tavirel._multi_motifs import MultiMotifs, multi_motifs
from tavirel._output import Outputs, write_profile
from tavirel.cli import _run, _summary
from tavirel.cli._options import add_profile_options, whole_number

HELP = "multidimensional matrix profile of several series recorded together"


def add_arguments(s: argparse.ArgumentParser) -> None:
    s.add_argument(
        "file",
        metavar="FILE",
        help="text with one series (dimension) per column, or a 2-D .npy array with one per row",
    )
    add_profile_options(
        s,
        "the profile: column k the distance in the best k dimensions",
        top_help="motifs to list, each with the dimensions it spans (default 3, 0 for none)",
        plot_help="draw each dimension with the motifs found marked",
    )
    s.add_argument(
        "--columns",
        metavar="COLS",
        help="the columns to read (at least 2): header names or numbers from 1, separated by "
        "commas; for a .npy array, its rows",
    )
    s.add_argument(
        "--include",
        metavar="COLS",
        help="dimensions every motif spans: names or numbers from 1 among those read, "
        "separated by commas",
    )
    s.add_argument(
        "--dimensions",
        type=whole_number,
        metavar="K",
        help="every motif spans K dimensions (default: each its own number, by minimum "
        "description length)",
    )


def run(a: argparse.Namespace) -> int:
    _run.check_index(a)
    with Outputs([a.file]) as out:
        _run.plan_outputs(out, a)
        table = _read(a)
        T = table.values
        d = T.shape[0]
        join = _run.selfjoin_of(T, a, a.file)
        include = _include(a.include, table.names)
        if a.dimensions is not None and not 1 <= a.dimensions <= d:
            raise _run.Failure(f"--dimensions must lie between 1 and {d}, got {a.dimensions}")
        _run.announce(join.pairs)
        start = time.perf_counter()
        mp = _run.compute(
            multi_profile,
            join.T,
            join.m,
            include=include,
            normalize=join.normalize,
            exclusion=join.exclusion,
        )
        elapsed = time.perf_counter() - start
        mp = dataclasses.replace(mp, names=tuple(table.names))
        if a.output:
            with out.open(a.output) as f:
                index = mp.index.T if a.index else None
                write_profile(f, a.output, mp.distance.T, index, neighbours=True)
        k = None if a.dimensions is None else a.dimensions - 1
        top = max(a.top, 1 if a.plot else 0)
        found = multi_motifs(mp, max_motifs=top, k=k) if top else MultiMotifs()
        if a.plot:
            with out.temporary(a.plot) as path:
                found.plot(path)
        out.commit()

    facts = _summary.input_facts("input", a.file, table)
    facts += [
        ["series", f"{d} of {T.shape[1]:,} values: {', '.join(table.names)}"],
        *_summary.missing_facts(table, a.m),
        *_summary.window_facts(join),
        ["pairs", f"{join.pairs // d:,} in each dimension"],
        ["elapsed", f"{elapsed:.3f} s"],
        ["speed", _summary.rate(join.pairs, elapsed) + " and dimension"],
        *_summary.output_facts(a),
    ]
    note = shortfall_note([("motifs", found)], asked=a.top)
    _summary.print_summary(facts, _top_rows(found[: a.top]), note)
    return 0


def _read(a: argparse.Namespace) -> Table:
    """The file's series, one per dimension, named by their columns (by number from 1 in a
    .npy array or a file without a header)."""
    columns = None
    if a.columns is not None:
        columns = [parse_column(c.strip(), "--columns") for c in a.columns.split(",")]
    try:
        table = read_batch(a.file, "columns", a.header, None, columns, a.decimal)
    except InputError as e:
        if columns is not None or "is not a number" not in str(e):
            raise
        # a column of times or labels beside the sensors: say how to leave it out
        raise InputError(f"{e}; choose the series' columns with --columns") from None
    T = table.values
    if T.ndim == 1:
        raise _run.Failure(
            f"{a.file} holds one series of {T.shape[0]:,} values; 'tavirel multi' needs two or "
            "more recorded together (for one series use 'tavirel selfjoin')"
        )
    if T.ndim != 2:
        raise _run.Failure(
            f"{a.file} holds an array of shape {T.shape}; 'tavirel multi' takes one series per "
            "row of a 2-D array"
        )
    if not table.names:  # a .npy array: one dimension per row
        T = T.T
        rows = list(range(len(T)))
        if columns is not None:
            if any(isinstance(c, str) for c in columns):
                raise _run.Failure(f"{a.file} is a .npy array: give --columns as row numbers")
            if max(columns) >= len(T):
                raise _run.Failure(
                    f"{a.file} has {len(T)} rows; --columns asks for row {max(columns) + 1}"
                )
            rows = columns
        table.values, table.names = np.ascontiguousarray(T[rows]), [str(r + 1) for r in rows]
    if len(table.values) < 2:
        raise _run.Failure(
            f"{a.file}: only one series read ({table.names[0]}); 'tavirel multi' needs two or "
            "more (for one series use 'tavirel selfjoin')"
        )
    if len(set(table.names)) != len(table.names):
        raise _run.Failure("--columns names a column twice")
    return table


def _include(text: str | None, names: list[str]) -> list[int] | None:
    """The dimensions --include names, as their places among the series read."""
    if text is None:
        return None
    places = []
    for part in text.split(","):
        c = parse_column(part.strip(), "--include")
        if isinstance(c, int) and c < len(names):
            places.append(c)
        elif isinstance(c, str) and c in names:
            places.append(names.index(c))
        else:
            shown = c + 1 if isinstance(c, int) else repr(c)
            raise _run.Failure(f"--include {shown}: not among the series read ({', '.join(names)})")
    if len(set(places)) != len(places):
        raise _run.Failure("--include names a dimension twice")
    return places


def _top_rows(found: MultiMotifs) -> list[list[str]]:
    if not len(found):
        return []
    rows = [["top", "index", "partner", "distance", "dimensions", "found"]]
    for r, x in enumerate(found):
        spans = ",".join(x.names)
        rows.append(
            [
                f"motif {r + 1}",
                str(x.index),
                str(x.partner),
                f"{x.distance:.6g}",
                spans,
                f"{len(x.occurrences)}x",
            ]
        )
    return rows
