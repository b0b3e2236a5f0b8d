"""``tavirel batch``: the matrix profiles of many series of one length, one per row or column of
a file, worked through in chunks of whole series under a progress bar."""

from __future__ import annotations

import argparse
import sys
import time
from dataclasses import replace

import numpy as np
from numpy.typing import NDArray

from tavirel._api import MatrixProfile, join_profile
from tavirel._inputs import thread_count
from tavirel._io import Table, parse_column, read_batch
from tavirel._motifs import Discord, Motif, find_discords, find_motifs
from tavirel._output import Outputs
from tavirel._plot import draw_selfjoin
from tavirel.cli import _run, _summary
from tavirel.cli._options import add_neighbours_option, add_profile_options, column

HELP = "matrix profiles of many series of one length"
# The progress bar shows on a terminal once the work has taken this long.
PROGRESS_AFTER_SECONDS = 1.0


def add_arguments(s: argparse.ArgumentParser) -> None:
    s.add_argument("file", metavar="FILE", help="2-D .npy array, or text with one series a row")
    add_profile_options(s, "the profiles, one per row")
    add_neighbours_option(s)
    s.add_argument(
        "--series",
        choices=("rows", "columns"),
        help="one series per row (default) or per column of the file",
    )
    s.add_argument(
        "--column",
        metavar="COLS",
        help="the columns to read as series (implies --series columns): names or numbers, "
        "separated by commas",
    )
    s.add_argument(
        "--label-column",
        metavar="COL",
        help="a column to leave out, such as the class label of the UCR archive's files (1)",
    )


def run(a: argparse.Namespace) -> int:
    from tqdm import tqdm  # type: ignore[import-untyped]

    _run.check_index(a)
    columns = None
    if a.column is not None:
        if a.series == "rows":
            raise _run.Failure(
                "--column picks series in a file of one series per column (--series columns); "
                "to leave out a label column use --label-column"
            )
        columns = [parse_column(c.strip(), "--column") for c in a.column.split(",")]
    by = a.series or ("columns" if columns is not None else "rows")
    with Outputs([a.file]) as out:
        _run.plan_outputs(out, a, index_to_npy=True)
        label = column(a.label_column, "--label-column")
        table = read_batch(a.file, by, a.header, label, columns, a.decimal)
        T = table.values
        if T.ndim != 2:
            raise _run.Failure(
                f"{a.file} holds an array of shape {T.shape}; batch needs one series per row"
            )
        if by == "rows" and a.label_column is None:
            _label_hint(T)
        join = _run.selfjoin_of(T, a, a.file)
        T, m, excl, pairs = join.T, join.m, join.exclusion, join.pairs
        batch, n = T.shape
        per_series = pairs // batch
        # Chunks of whole series, a multiple of the core count, of about a quarter second each,
        # so the bar moves steadily and every core stays busy.
        c = thread_count()
        chunk = max(1, int(0.25 * _run.PAIRS_PER_SECOND_PER_CORE * c / max(per_series, 1)))
        chunk = min(batch, -(-chunk // c) * c)

        l = n - m + 1
        shape = (batch, l, join.k) if join.k > 1 else (batch, l)
        P = np.empty(shape)
        I = np.empty(shape, dtype=np.int64)
        start = time.perf_counter()
        with tqdm(
            total=batch,
            unit="series",
            file=sys.stderr,
            desc="batch",
            mininterval=0.5,
            delay=PROGRESS_AFTER_SECONDS,
            disable=not sys.stderr.isatty(),
        ) as bar:
            for b in range(0, batch, chunk):
                part = _run.compute(join_profile, replace(join, T=T[b : b + chunk]))
                P[b : b + chunk], I[b : b + chunk] = part.distance, part.index
                bar.update(min(chunk, batch - b))
        elapsed = time.perf_counter() - start
        _run.write_output(out, a, P, I)
        mp = MatrixProfile(P, I, None, None, None, None, m, join.normalize, excl, join.k).nearest()
        best, far = _batch_top(T, mp, max(a.top, 1 if a.plot else 0))
        drawn = None
        if a.plot:
            drawn = far[0][0] if far else 0
            row = _row(mp, drawn)
            with out.temporary(a.plot) as path:
                draw_selfjoin(
                    T[drawn],
                    row,
                    find_motifs(T[drawn], m, join.normalize, 3, row, row.distance),
                    find_discords(row.distance, 3, m),
                    path=path,
                    title=f"series {_series_name(table, drawn)}, m = {m} ({_summary.kind(a.raw)})",
                )
        out.commit()

    per = "per column" if by == "columns" else "per row"
    facts = _summary.input_facts("input", a.file, table)
    facts += [
        ["series", f"{batch:,} of {n:,} values, one {per}"],
        *_summary.missing_facts(table, a.m),
    ]
    if table.labels is not None:
        classes = len(set(table.labels))
        facts += [["labels", f"{classes:,} class{'es' if classes != 1 else ''}"]]
    picture = f"{a.plot} (series {_series_name(table, drawn or 0)})"
    facts += [
        *_summary.window_facts(join),
        *_summary.work_facts(pairs, elapsed),
        *_summary.output_facts(a, f" ({batch:,} x {l:,})", picture),
    ]
    best, far = best[: a.top], far[: a.top]
    names = [_series_name(table, b) for b, _ in best + far]
    top = _summary.top_rows([x for _, x in best], [x for _, x in far], series=names)
    _summary.print_summary(facts, top)
    return 0


def _label_hint(T: NDArray[np.float64]) -> None:
    """Say so when every row starts with a whole number and goes on with fractions: the class
    label of the UCR archive's layout, which would otherwise be read as the first value."""
    if T.shape[1] < 3:
        return
    first, rest = T[:, 0], T[:, 1:]
    with np.errstate(invalid="ignore"):
        whole = np.all(first == np.round(first))
        fractions = np.any(rest != np.round(rest))
    if whole and fractions:
        print(
            "tavirel: note: every row starts with a whole number and goes on with fractions; "
            "if that is a class label, leave it out with --label-column 1",
            file=sys.stderr,
        )


def _row(mp: MatrixProfile, b: int) -> MatrixProfile:
    """The profile of series b of a batch."""
    return MatrixProfile(
        mp.distance[b], mp.index[b], None, None, None, None, mp.m, mp.normalize, mp.exclusion
    )


def _batch_top(
    T: NDArray[np.float64], mp: MatrixProfile, k: int
) -> tuple[list[tuple[int, Motif]], list[tuple[int, Discord]]]:
    """The k best motifs and top discords across the series, at most one of each per series:
    (series, motif) and (series, discord) pairs, best first."""
    best: list[tuple[int, Motif]] = []
    far: list[tuple[int, Discord]] = []
    for b in range(len(T)):
        row = _row(mp, b)
        best += [(b, x) for x in find_motifs(T[b], mp.m, mp.normalize, 1, row, row.distance)]
        far += [(b, x) for x in find_discords(row.distance, 1, mp.m)]
    best.sort(key=lambda p: p[1].distance)
    far.sort(key=lambda p: -p[1].distance)
    return best[:k], far[:k]


def _series_name(table: Table, b: int) -> str:
    """A series of a batch by its column name, else by its number from 0 (its row)."""
    return table.names[b] if table.names else str(b)
