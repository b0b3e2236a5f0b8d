"""The ``tavirel`` command: matrix profiles of series stored in files."""

from __future__ import annotations

import argparse
import contextlib
import os
import signal
import sys
import threading
import time
import traceback
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
from numpy.typing import NDArray

import tavirel
from tavirel._api import MatrixProfile
from tavirel._inputs import (
    SHORTEST_Z_WINDOW,
    WindowError,
    abjoin_pairs,
    exclusion_of,
    exclusion_zone,
    seconds_for,
    selfjoin_pairs,
    thread_count,
    window,
)
from tavirel._io import InputError, Table, parse_column, read_batch, read_series
from tavirel._motifs import Discord, Motif, abjoin_picks
from tavirel._output import (
    DATA_SUFFIXES,
    PICTURE_SUFFIXES,
    OutputError,
    Outputs,
    Stopped,
    stop_on_signals,
    write_profile,
)
from tavirel._watch import add_arguments as add_watch_arguments
from tavirel._watch import add_header_options, run_watch, whole_number

# Window pairs one core gets through per second, roughly; only used to announce long runs.
PAIRS_PER_SECOND_PER_CORE = 1e9
ANNOUNCE_AFTER_SECONDS = 2.0
# The batch progress bar shows on a terminal once the work has taken this long.
PROGRESS_AFTER_SECONDS = 1.0

EPILOG = """\
input files: .npy (an array, read into memory), or delimited text (.csv, .tsv, .txt, ...)
in UTF-8, with or without a byte-order mark, or UTF-16:
  - one value per line, or columns separated by tabs, semicolons, commas or runs of spaces
    (the first of these found in the first line); fields may be quoted; blank lines and
    lines starting with # are skipped
  - the first line is a header when one of its fields is a name above a number on the next
    line, or when it holds pandas' names 0, 1, ... for unnamed columns; --header and
    --no-header decide instead
  - --column takes a column by its header name or by its number counting from 1; a file of
    pandas' unnamed index and one column needs none
  - empty fields and NA, NaN, nan, null, None are missing values: read as NaN and counted;
    anything else that is not a number stops the run with its line and column
output files: .npy or .csv (--plot: .png, .svg or .pdf), checked before the work starts and
written only once every output of the run is complete, so a failed run keeps older files;
never over an input or a read-only file.
"""


class _Failure(Exception):
    """An error to report in one line, without a traceback."""


def _announce(pairs: int) -> None:
    c = thread_count()
    expected = seconds_for(pairs, PAIRS_PER_SECOND_PER_CORE)
    if expected > ANNOUNCE_AFTER_SECONDS:
        print(
            f"tavirel: {pairs:,} window pairs on {c} core{'s' if c > 1 else ''}: "
            f"about {_duration(expected)} expected",
            file=sys.stderr,
            flush=True,
        )


def _duration(seconds: float) -> str:
    if seconds < 120:
        return f"{seconds:.3g} s"
    if seconds < 7200:
        return f"{seconds / 60:.3g} min"
    return f"{seconds / 3600:.3g} h"


def _rate(pairs: int, seconds: float) -> str:
    if seconds <= 0 or pairs == 0:
        return "-"
    rate = pairs / seconds
    for unit, scale in (("T", 1e12), ("G", 1e9), ("M", 1e6), ("k", 1e3)):
        if rate >= scale:
            return f"{rate / scale:.3g} {unit} pairs/s"
    return f"{rate:.3g} pairs/s"


def _table(rows: Sequence[Sequence[str]], left: int = 1) -> str:
    """Rows as aligned columns: the first `left` columns flush left, the others flush right."""
    widths = [max(len(r[c]) for r in rows if c < len(r)) for c in range(max(map(len, rows)))]
    lines = []
    for r in rows:
        cells = [v.ljust(widths[c]) if c < left else v.rjust(widths[c]) for c, v in enumerate(r)]
        lines.append("  " + "  ".join(cells).rstrip())
    return "\n".join(lines)


def _check_window(m: int, n: int, where: str, raw: bool) -> None:
    """The package's window rule, in the words of the command line."""
    try:
        window(m, n, not raw)
    except WindowError as e:
        if e.problem == "below 1":
            raise _Failure(f"window -m must be at least 1, got {m}") from None
        if e.problem == "too short for z":
            raise _Failure(
                f"window -m {m} is too short for z-normalized distances (at least "
                f"{SHORTEST_Z_WINDOW}); use --raw for shorter windows"
            ) from None
        values = f"{n:,} value{'s' if n != 1 else ''}"
        raise _Failure(f"window -m {m} is longer than the series in {where} ({values})") from None


# --- the engine ------------------------------------------------------------------------------


def _check_index(a: argparse.Namespace) -> None:
    if a.index and not a.output:
        raise _Failure("--index needs -o OUT: the indices are written beside the distances")


def _compute(fn: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
    """fn(*args, **kwargs) in a worker thread: the engine does not look at signals while it
    works, so the main thread waits for it, free to act on Ctrl-C or SIGTERM at once."""
    done: dict[str, Any] = {}

    def work() -> None:
        try:
            done["result"] = fn(*args, **kwargs)
        except BaseException as e:  # noqa: BLE001 - handed to the main thread as it is
            done["error"] = e

    worker = threading.Thread(target=work, name="tavirel-engine", daemon=True)
    worker.start()
    while worker.is_alive():
        worker.join(0.1)
    if "error" in done:
        raise done["error"]
    return done["result"]


def _profile(
    T: NDArray[np.float64], m: int, T2: NDArray[np.float64] | None, a: argparse.Namespace
) -> MatrixProfile:
    """The matrix profile with nearest-neighbour indices: one per row for a 2-D T, of T
    against T2 when given, with the --exclusion zone when given."""
    options = {} if getattr(a, "exclusion", None) is None else {"exclusion": a.exclusion}
    return _compute(tavirel.matrix_profile, T, m, T2, normalize=not a.raw, **options)


# --- inputs, outputs and the summary ---------------------------------------------------------


def _column(text: str | None, option: str) -> int | str | None:
    return None if text is None else parse_column(text, option)


def _one_series(
    path: str, a: argparse.Namespace, column: str | None, option: str, inherited: bool = False
) -> Table:
    table = read_series(path, _column(column, option), a.header, option, inherited)
    if table.values.ndim != 1:
        raise _Failure(
            f"{path} holds an array of shape {table.values.shape}, not one series "
            "(for one series per row use 'tavirel batch')"
        )
    return table


def _windows_with_missing(T: NDArray[np.float64], m: int) -> int:
    """Windows that contain a missing value (NaN), over all rows of T."""
    T2 = np.atleast_2d(T)
    before = np.zeros((T2.shape[0], T2.shape[1] + 1), dtype=np.int64)
    np.cumsum(np.isnan(T2), axis=1, out=before[:, 1:])
    return int(np.count_nonzero(before[:, m:] - before[:, :-m]))


def _input_facts(
    label: str, path: str, table: Table, m: int, show_column: bool = False
) -> list[list[str]]:
    facts = [[label, path]]
    if table.header_line is not None:
        facts.append(["header", f"line {table.header_line}"])
    if show_column and table.names:
        facts.append(["column", table.names[0]])
    if table.left_out:
        facts.append(["left out", "; ".join(table.left_out)])
    return facts


def _missing_facts(table: Table, m: int, label: str = "missing") -> list[list[str]]:
    """Missing values and the windows they leave without a distance, when there are any."""
    missing = int(np.count_nonzero(np.isnan(table.values)))
    if not missing:
        return []
    windows = _windows_with_missing(table.values, m)
    values = f"{missing:,} value{'s' if missing != 1 else ''}"
    without = f"{windows:,} window{'s' if windows != 1 else ''} without a distance"
    return [[label, f"{values}; {without}"]]


def _plan_outputs(out: Outputs, a: argparse.Namespace, index_to_npy: bool = False) -> None:
    if a.output:
        out.plan(a.output, DATA_SUFFIXES)
        if a.index and index_to_npy and not a.output.lower().endswith(".npy"):
            raise _Failure("--index with several profiles needs a .npy output")
    if a.plot:
        out.plan(a.plot, PICTURE_SUFFIXES)
        _require_matplotlib()


def _write_output(
    out: Outputs, a: argparse.Namespace, P: NDArray[np.float64], I: NDArray[np.int64]
) -> None:
    if a.output:
        with out.open(a.output) as f:
            write_profile(f, a.output, P, I if a.index else None)


def _top_rows(
    motifs: Sequence[Motif],
    discords: Sequence[Discord],
    partner: str = "partner",
    kind: str = "motif",
    series: Sequence[str] | None = None,
) -> list[list[str]]:
    """The table of found windows; with `series`, one name per motif then per discord."""
    where = list(series) if series is not None else []
    head = ["series"] if series is not None else []
    counted = any(x.occurrences for x in motifs)  # a motif's occurrences, itself included
    rows = [["top", *head, "index", partner, "distance", *(["found"] if counted else [])]]
    picks: list[tuple[str, str, str, Motif | Discord]]
    picks = [
        (f"{kind} {r + 1}", str(x.partner), f"{len(x.occurrences)}x", x)
        for r, x in enumerate(motifs)
    ]
    picks += [(f"discord {r + 1}", "-", "-", x) for r, x in enumerate(discords)]
    for p, (name, other, found, x) in enumerate(picks):
        row = [name, *where[p : p + 1], str(x.index), other, f"{x.distance:.6g}"]
        rows.append(row + ([found] if counted else []))
    return rows if len(rows) > 1 else []


def _print_summary(facts: list[list[str]], top: list[list[str]]) -> None:
    print(_table(facts, left=2))
    if top:
        print()
        print(_table(top, left=2 if top[0][1] == "series" else 1))


def _kind(raw: bool) -> str:
    return "raw" if raw else "z-normalized"


def _output_facts(a: argparse.Namespace, shape: str = "") -> list[list[str]]:
    facts = []
    if a.output:
        facts.append(["output", a.output + (" (distances and indices)" if a.index else "") + shape])
    return facts


# --- the commands ----------------------------------------------------------------------------


def run_selfjoin(a: argparse.Namespace) -> int:
    _check_index(a)
    with Outputs([a.file]) as out:
        _plan_outputs(out, a)
        table = _one_series(a.file, a, a.column, "--column")
        T = table.values
        n = len(T)
        _check_window(a.m, n, a.file, a.raw)
        excl = exclusion_of(a.exclusion, a.m)
        pairs = selfjoin_pairs(n, a.m, excl)
        _announce(pairs)

        start = time.perf_counter()
        mp = _profile(T, a.m, None, a)
        elapsed = time.perf_counter() - start
        _write_output(out, a, mp.distance, mp.index)
        normalize = not a.raw
        motifs = tavirel.motifs(T, a.m, a.top, mp, normalize=normalize) if a.top else []
        discords = tavirel.discords(T, a.m, a.top, mp, normalize=normalize) if a.top else []
        if a.plot:
            with out.temporary(a.plot) as path:
                tavirel.plot(T, a.m, mp, motifs[:3], discords[:3], path=path, normalize=normalize)
        out.commit()

    facts = _input_facts("input", a.file, table, a.m, a.column is not None or bool(table.left_out))
    facts += [
        ["length", f"{n:,}"],
        *_missing_facts(table, a.m),
        ["window", f"{a.m}, {_kind(a.raw)}, exclusion zone {excl}"],
        ["pairs", f"{pairs:,}"],
        ["elapsed", f"{elapsed:.3f} s"],
        ["speed", _rate(pairs, elapsed)],
    ]
    facts += _output_facts(a)
    facts += [["picture", a.plot]] if a.plot else []
    _print_summary(facts, _top_rows(motifs, discords))
    return 0


def run_abjoin(a: argparse.Namespace) -> int:
    _check_index(a)
    with Outputs([a.file_a, a.file_b]) as out:
        _plan_outputs(out, a)
        A = _one_series(a.file_a, a, a.column, "--column")
        if a.column_b is not None:
            B = _one_series(a.file_b, a, a.column_b, "--column-b")
        else:  # --column serves both files, unless B has a single column
            B = _one_series(a.file_b, a, a.column, "--column", inherited=True)
        T1, T2 = A.values, B.values
        _check_window(a.m, len(T1), a.file_a, a.raw)
        _check_window(a.m, len(T2), a.file_b, a.raw)
        pairs = abjoin_pairs(len(T1), len(T2), a.m)
        _announce(pairs)

        start = time.perf_counter()
        mp = _profile(T1, a.m, T2, a)
        P = mp.distance
        elapsed = time.perf_counter() - start
        _write_output(out, a, P, mp.index)
        matches, far = abjoin_picks(mp, max(a.top, 3 if a.plot else 0))
        if a.plot:
            with out.temporary(a.plot) as path:
                tavirel.plot(T1, a.m, mp, matches[:3], far[:3], T2=T2, path=path)
        out.commit()

    column_a = a.column is not None or bool(A.left_out)
    column_b = (
        a.column_b is not None or bool(B.left_out) or (a.column is not None and len(B.names) > 0)
    )
    facts = _input_facts("input A", a.file_a, A, a.m, column_a)
    facts += _input_facts("input B", a.file_b, B, a.m, column_b)
    facts += [
        ["lengths", f"{len(T1):,} and {len(T2):,}"],
        *_missing_facts(A, a.m, "missing A"),
        *_missing_facts(B, a.m, "missing B"),
        ["window", f"{a.m}, {_kind(a.raw)}"],
        ["pairs", f"{pairs:,}"],
        ["elapsed", f"{elapsed:.3f} s"],
        ["speed", _rate(pairs, elapsed)],
    ]
    facts += _output_facts(a)
    facts += [["picture", a.plot]] if a.plot else []
    top = _top_rows(matches[: a.top], far[: a.top], partner="in B", kind="match")
    _print_summary(facts, top)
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
        best += [(b, x) for x in tavirel.motifs(T[b], mp.m, 1, row, normalize=mp.normalize)]
        far += [(b, x) for x in tavirel.discords(T[b], mp.m, 1, row, normalize=mp.normalize)]
    best.sort(key=lambda p: p[1].distance)
    far.sort(key=lambda p: -p[1].distance)
    return best[:k], far[:k]


def run_batch(a: argparse.Namespace) -> int:
    from tqdm import tqdm  # type: ignore[import-untyped]

    _check_index(a)
    columns = None
    if a.column is not None:
        if a.series == "rows":
            raise _Failure(
                "--column picks series in a file of one series per column (--series columns); "
                "to leave out a label column use --label-column"
            )
        columns = [parse_column(c.strip(), "--column") for c in a.column.split(",")]
    by = a.series or ("columns" if columns is not None else "rows")
    with Outputs([a.file]) as out:
        _plan_outputs(out, a, index_to_npy=True)
        table = read_batch(a.file, by, a.header, _column(a.label_column, "--label-column"), columns)
        T = table.values
        if T.ndim != 2:
            raise _Failure(
                f"{a.file} holds an array of shape {T.shape}; batch needs one series per row"
            )
        if by == "rows" and a.label_column is None:
            _label_hint(T)
        batch, n = T.shape
        _check_window(a.m, n, a.file, a.raw)
        excl = exclusion_of(a.exclusion, a.m)
        per_series = selfjoin_pairs(n, a.m, excl)
        pairs = batch * per_series
        # Chunks of whole series, a multiple of the core count, of about a quarter second each,
        # so the bar moves steadily and every core stays busy.
        c = thread_count()
        chunk = max(1, int(0.25 * PAIRS_PER_SECOND_PER_CORE * c / max(per_series, 1)))
        chunk = min(batch, -(-chunk // c) * c)

        l = n - a.m + 1
        P = np.empty((batch, l))
        I = np.empty((batch, l), dtype=np.int64)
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
                part = _profile(T[b : b + chunk], a.m, None, a)
                P[b : b + chunk], I[b : b + chunk] = part.distance, part.index
                bar.update(min(chunk, batch - b))
        elapsed = time.perf_counter() - start
        _write_output(out, a, P, I)
        normalize = not a.raw
        mp = MatrixProfile(P, I, None, None, None, None, a.m, normalize, excl)
        best, far = _batch_top(T, mp, max(a.top, 1 if a.plot else 0))
        drawn = None
        if a.plot:
            drawn = far[0][0] if far else 0
            row = _row(mp, drawn)
            with out.temporary(a.plot) as path:
                tavirel.plot(
                    T[drawn],
                    a.m,
                    row,
                    tavirel.motifs(T[drawn], a.m, 3, row, normalize=normalize),
                    tavirel.discords(T[drawn], a.m, 3, row, normalize=normalize),
                    path=path,
                    normalize=normalize,
                    title=f"series {_series_name(table, drawn)}, m = {a.m} ({_kind(a.raw)})",
                )
        out.commit()

    per = "per column" if by == "columns" else "per row"
    facts = _input_facts("input", a.file, table, a.m)
    facts += [["series", f"{batch:,} of {n:,} values, one {per}"], *_missing_facts(table, a.m)]
    if table.labels is not None:
        classes = len(set(table.labels))
        facts += [["labels", f"{classes:,} class{'es' if classes != 1 else ''}"]]
    facts += [
        ["window", f"{a.m}, {_kind(a.raw)}, exclusion zone {excl}"],
        ["pairs", f"{pairs:,}"],
        ["elapsed", f"{elapsed:.3f} s"],
        ["speed", _rate(pairs, elapsed)],
    ]
    facts += _output_facts(a, f" ({batch:,} x {l:,})")
    if a.plot:
        facts += [["picture", f"{a.plot} (series {_series_name(table, drawn or 0)})"]]
    best, far = best[: a.top], far[: a.top]
    names = [_series_name(table, b) for b, _ in best + far]
    top = _top_rows([x for _, x in best], [x for _, x in far], series=names)
    _print_summary(facts, top)
    return 0


def _series_name(table: Table, b: int) -> str:
    """A series of a batch by its column name, else by its number from 0 (its row)."""
    return table.names[b] if table.names else str(b)


def run_demo(a: argparse.Namespace) -> int:
    m = 100
    if a.n < 10 * m:
        raise _Failure(f"the demo needs -n of at least {10 * m}")
    with Outputs([]) as out:
        return _demo(a, m, out)


def _demo(a: argparse.Namespace, m: int, out: Outputs) -> int:
    from tavirel._demo import demo_series

    picture = a.plot
    if picture:
        out.plan(picture, PICTURE_SUFFIXES)
        try:
            _require_matplotlib()
        except _Failure:
            picture = None
    d = demo_series(a.n, m)
    pairs = selfjoin_pairs(a.n, m)
    print(
        f"tavirel demo: a random walk of {a.n:,} points with a pattern planted twice and one "
        f"glitch; window m = {m}"
    )
    _announce(pairs)
    start = time.perf_counter()
    P = _compute(tavirel.matrix_profile, d.T, m)
    elapsed = time.perf_counter() - start
    motif = tavirel.motifs(d.T, m, 1, P)
    discord = tavirel.discords(d.T, m, 1, P)

    excl = exclusion_zone(m)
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
    rows += [["elapsed", f"{elapsed:.3f} s"], ["speed", _rate(pairs, elapsed)]]

    if a.plot and not picture:
        rows.append(["picture", "none: matplotlib is missing (pip install 'tavirel[plot]')"])
    elif picture:
        with out.temporary(picture) as path:
            tavirel.plot(
                d.T,
                m,
                P,
                motif,
                discord,
                path=path,
                title=f"tavirel demo: planted pattern (blue) and glitch (red), m = {m}",
            )
        out.commit()
        rows.append(["picture", picture])
    print()
    print(_table(rows, left=4))
    return 0


def _require_matplotlib() -> None:
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise _Failure("pictures need matplotlib: pip install 'tavirel[plot]'") from None


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="tavirel",
        description="Exact matrix profiles of time series on all CPU cores.",
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.add_argument("--version", action="version", version=f"tavirel {tavirel.__version__}")
    p.add_argument("--debug", action="store_true", help="show the traceback of an error")
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def command(name: str, help: str, run) -> argparse.ArgumentParser:
        s = sub.add_parser(
            name,
            help=help,
            description=help,
            epilog=EPILOG,
            formatter_class=argparse.RawDescriptionHelpFormatter,
        )
        s.set_defaults(run=run)
        # SUPPRESS keeps a --debug given before the command
        s.add_argument(
            "--debug", action="store_true", default=argparse.SUPPRESS, help=argparse.SUPPRESS
        )
        return s

    def profile_options(s: argparse.ArgumentParser, what: str, exclusion: bool = True) -> None:
        s.add_argument(
            "-m",
            "--window",
            dest="m",
            type=int,
            required=True,
            metavar="M",
            help="window size: values per subsequence",
        )
        s.add_argument(
            "--raw", action="store_true", help="raw Euclidean distance instead of z-normalized"
        )
        if exclusion:
            s.add_argument(
                "--exclusion",
                type=whole_number,
                metavar="E",
                help="windows left out on each side of a window (default ceil(M/4))",
            )
        s.add_argument("-o", "--output", metavar="OUT", help=f"write {what} (.npy or .csv)")
        s.add_argument(
            "--index",
            action="store_true",
            help="write the nearest-neighbour indices beside the distances",
        )
        s.add_argument("--plot", metavar="PNG", help="draw the series, profile and top windows")
        s.add_argument(
            "--top",
            type=whole_number,
            default=3,
            metavar="K",
            help="motifs and discords to list (default 3, 0 for none)",
        )
        add_header_options(s)

    column_help = "column of a text file: header name or number from 1"

    s = command("selfjoin", "matrix profile of one series against itself", run_selfjoin)
    s.add_argument("file", metavar="FILE")
    profile_options(s, "the profile")
    s.add_argument("--column", metavar="COL", help=column_help)

    s = command("abjoin", "matrix profile of the windows of FILE_A against FILE_B", run_abjoin)
    s.add_argument("file_a", metavar="FILE_A")
    s.add_argument("file_b", metavar="FILE_B")
    profile_options(s, "the profile of FILE_A's windows", exclusion=False)
    s.add_argument("--column", metavar="COL", help=column_help + " (FILE_B too, by default)")
    s.add_argument("--column-b", metavar="COL", help="column of FILE_B, when it differs")

    s = command("batch", "matrix profiles of many series of one length", run_batch)
    s.add_argument("file", metavar="FILE", help="2-D .npy array, or text with one series a row")
    profile_options(s, "the profiles, one per row")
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

    s = command("watch", "report windows of a live series unlike anything before them", run_watch)
    add_watch_arguments(s)

    s = command("demo", "find a planted pattern and glitch in a generated series", run_demo)
    s.add_argument(
        "--plot",
        metavar="PNG",
        default="tavirel-demo.png",
        help="picture to write (default tavirel-demo.png; '' for none)",
    )
    s.add_argument(
        "-n", type=int, default=50_000, metavar="N", help="length of the series (default 50,000)"
    )
    return p


def _end_by_signal(signum: int) -> None:
    """Say why the run ends and end the process by the signal itself, as its sender expects;
    no temporary file is left by then. A worker thread may still be in the engine, so the
    interpreter does not wind down."""
    with contextlib.suppress(OSError):
        sys.stdout.flush()
    what = "interrupted" if signum == signal.SIGINT else f"stopped by {signal.Signals(signum).name}"
    with contextlib.suppress(OSError):
        print(f"tavirel: {what}", file=sys.stderr, flush=True)
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)
    os._exit(128 + signum)  # only if the signal did not end the process


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    args = _parser().parse_args(argv)
    try:
        with stop_on_signals():
            return args.run(args)
    except Stopped as s:
        _end_by_signal(s.signum)
        return 128 + s.signum
    except BrokenPipeError:  # the reader of our output went away: nobody to tell
        with contextlib.suppress(OSError):
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except KeyboardInterrupt:  # when called outside the main thread, which gets no signals
        print("tavirel: interrupted", file=sys.stderr)
        return 130
    except Exception as e:  # noqa: BLE001 - every error ends in one line, unless --debug
        if args.debug:
            traceback.print_exception(e)
        print(f"tavirel: error: {_message(e)}", file=sys.stderr)
        return 1


def _message(e: Exception) -> str:
    if isinstance(e, (InputError, OutputError, _Failure)):
        return str(e)
    if isinstance(e, MemoryError):
        return "not enough memory for this input"
    if isinstance(e, OSError) and e.filename and e.strerror:
        return f"{e.filename}: {e.strerror}"
    return f"{type(e).__name__}: {e} (--debug shows where)"
