"""The ``tavirel`` command: matrix profiles of series stored in files."""

from __future__ import annotations

import argparse
import os
import sys
import time
from collections.abc import Sequence

import numpy as np
from numpy.typing import NDArray

import tavirel
from tavirel._api import exclusion_zone
from tavirel._io import InputError, check_output, read_rows, read_series, write_array
from tavirel._search import ab_top

# Window pairs one core gets through per second, roughly; only used to announce long runs.
PAIRS_PER_SECOND_PER_CORE = 1e9
ANNOUNCE_AFTER_SECONDS = 2.0
PICTURE_SUFFIXES = (".png", ".svg", ".pdf")

EPILOG = """\
input files: .npy (an array), or text (.csv, .txt, ...): one value per line, or delimited
columns of which --column takes one (a name from the header line, or a number from 1).
Blank lines and lines starting with # are skipped. Output files: .npy or .csv.
"""


class _Failure(Exception):
    """An error to report in one line, without a traceback."""


def cores() -> int:
    """Threads a computation runs on: OMP_NUM_THREADS when set, else the usable cores."""
    try:
        n = int(os.environ.get("OMP_NUM_THREADS", "").split(",")[0])
    except ValueError:
        n = 0
    return n if n > 0 else len(os.sched_getaffinity(0))


def selfjoin_pairs(n: int, m: int) -> int:
    """Window pairs a self-join of n values compares: all pairs outside the exclusion zone."""
    l = n - m + 1
    w = l - 1 - exclusion_zone(m)
    return w * (w + 1) // 2 if w > 0 else 0


def _announce(pairs: int) -> None:
    c = cores()
    expected = pairs / (PAIRS_PER_SECOND_PER_CORE * c)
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


def _check_window(m: int, n: int, where: str) -> None:
    if m < 1:
        raise _Failure(f"window -m must be at least 1, got {m}")
    if m > n:
        values = f"{n:,} value{'s' if n != 1 else ''}"
        raise _Failure(f"window -m {m} is longer than the series in {where} ({values})")


def _one_series(path: str, column: str | None) -> NDArray[np.float64]:
    T = read_series(path, column)
    if T.ndim != 1:
        raise _Failure(
            f"{path} holds an array of shape {T.shape}, not one series "
            "(for one series per row use 'tavirel batch')"
        )
    return T


def _top_rows(motifs, discords, partner: str = "partner", kind: str = "motif"):
    rows = [["top", "index", partner, "distance"]]
    rows += [
        [f"{kind} {r + 1}", str(x.index), str(x.partner), f"{x.distance:.6g}"]
        for r, x in enumerate(motifs)
    ]
    rows += [
        [f"discord {r + 1}", str(x.index), "-", f"{x.distance:.6g}"] for r, x in enumerate(discords)
    ]
    return rows if len(rows) > 1 else []


def _print_summary(facts: list[list[str]], top: list[list[str]]) -> None:
    print(_table(facts, left=2))
    if top:
        print()
        print(_table(top))


def _kind(raw: bool) -> str:
    return "raw" if raw else "z-normalized"


def _column_fact(column: str | None) -> list[list[str]]:
    return [["column", column]] if column is not None else []


def run_selfjoin(a: argparse.Namespace) -> int:
    if a.output:
        check_output(a.output)
    if a.plot:
        check_output(a.plot, PICTURE_SUFFIXES)
        _require_matplotlib()
    T = _one_series(a.file, a.column)
    n = len(T)
    _check_window(a.m, n, a.file)
    pairs = selfjoin_pairs(n, a.m)
    _announce(pairs)

    start = time.perf_counter()
    mp = tavirel.matrix_profile(T, a.m, normalize=not a.raw)
    elapsed = time.perf_counter() - start
    if a.output:
        write_array(a.output, mp.distance)

    motifs = tavirel.motifs(T, a.m, a.top, mp, normalize=not a.raw) if a.top else []
    discords = tavirel.discords(T, a.m, a.top, mp, normalize=not a.raw) if a.top else []
    if a.plot:
        tavirel.plot(T, a.m, mp, motifs[:3], discords[:3], path=a.plot, normalize=not a.raw)

    facts = [
        ["input", a.file],
        *_column_fact(a.column),
        ["length", f"{n:,}"],
        ["window", f"{a.m}, {_kind(a.raw)}, exclusion zone {exclusion_zone(a.m)}"],
        ["pairs", f"{pairs:,}"],
        ["elapsed", f"{elapsed:.3f} s"],
        ["speed", _rate(pairs, elapsed)],
    ]
    facts += [["output", a.output]] if a.output else []
    facts += [["picture", a.plot]] if a.plot else []
    _print_summary(facts, _top_rows(motifs, discords))
    return 0


def run_abjoin(a: argparse.Namespace) -> int:
    if a.output:
        check_output(a.output)
    T1 = _one_series(a.file_a, a.column)
    T2 = _one_series(a.file_b, a.column)
    _check_window(a.m, len(T1), a.file_a)
    _check_window(a.m, len(T2), a.file_b)
    pairs = (len(T1) - a.m + 1) * (len(T2) - a.m + 1)
    _announce(pairs)

    start = time.perf_counter()
    mp = tavirel.matrix_profile(T1, a.m, T2, normalize=not a.raw)
    elapsed = time.perf_counter() - start
    if a.output:
        write_array(a.output, mp.distance)

    matches, discords = ab_top(T1, T2, a.m, mp, a.top)
    facts = [
        ["input A", a.file_a],
        ["input B", a.file_b],
        *_column_fact(a.column),
        ["lengths", f"{len(T1):,} and {len(T2):,}"],
        ["window", f"{a.m}, {_kind(a.raw)}"],
        ["pairs", f"{pairs:,}"],
        ["elapsed", f"{elapsed:.3f} s"],
        ["speed", _rate(pairs, elapsed)],
    ]
    facts += [["output", a.output]] if a.output else []
    _print_summary(facts, _top_rows(matches, discords, partner="in B", kind="match"))
    return 0


def run_batch(a: argparse.Namespace) -> int:
    from tqdm import tqdm  # type: ignore[import-untyped]

    check_output(a.output)
    T = read_rows(a.file)
    if T.ndim != 2:
        raise _Failure(
            f"{a.file} holds an array of shape {T.shape}; batch needs one series per row"
        )
    batch, n = T.shape
    _check_window(a.m, n, a.file)
    per_series = selfjoin_pairs(n, a.m)
    pairs = batch * per_series
    # Chunks of whole series, a multiple of the core count, of about a quarter second each,
    # so the bar moves steadily and every core stays busy.
    c = cores()
    chunk = max(1, int(0.25 * PAIRS_PER_SECOND_PER_CORE * c / max(per_series, 1)))
    chunk = min(batch, -(-chunk // c) * c)

    P = np.empty((batch, n - a.m + 1))
    start = time.perf_counter()
    with tqdm(total=batch, unit="series", file=sys.stderr, desc="batch", mininterval=0.5) as bar:
        for b in range(0, batch, chunk):
            P[b : b + chunk] = tavirel.selfjoin_batch(T[b : b + chunk], a.m, normalize=not a.raw)
            bar.update(min(chunk, batch - b))
    elapsed = time.perf_counter() - start
    write_array(a.output, P)

    facts = [
        ["input", a.file],
        ["series", f"{batch:,} of {n:,} values"],
        ["window", f"{a.m}, {_kind(a.raw)}"],
        ["pairs", f"{pairs:,}"],
        ["elapsed", f"{elapsed:.3f} s"],
        ["speed", _rate(pairs, elapsed)],
        ["output", f"{a.output} ({batch:,} x {n - a.m + 1:,})"],
    ]
    _print_summary(facts, [])
    return 0


def run_demo(a: argparse.Namespace) -> int:
    from tavirel._demo import demo_series

    m = 100
    if a.n < 10 * m:
        raise _Failure(f"the demo needs -n of at least {10 * m}")
    if a.plot:
        check_output(a.plot, PICTURE_SUFFIXES)
    d = demo_series(a.n, m)
    pairs = selfjoin_pairs(a.n, m)
    print(
        f"tavirel demo: a random walk of {a.n:,} points with a pattern planted twice and one "
        f"glitch; window m = {m}"
    )
    _announce(pairs)
    start = time.perf_counter()
    P = tavirel.matrix_profile(d.T, m)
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

    if a.plot:
        try:
            _require_matplotlib()
        except _Failure:
            rows.append(["picture", "none: matplotlib is missing (pip install 'tavirel[plot]')"])
        else:
            tavirel.plot(
                d.T,
                m,
                P,
                motif,
                discord,
                path=a.plot,
                title=f"tavirel demo: planted pattern (blue) and glitch (red), m = {m}",
            )
            rows.append(["picture", a.plot])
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
        return s

    def window(s: argparse.ArgumentParser) -> None:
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

    def top(s: argparse.ArgumentParser) -> None:
        s.add_argument(
            "--top",
            type=_count,
            default=3,
            metavar="K",
            help="motifs and discords to list (default 3, 0 for none)",
        )

    def column(s: argparse.ArgumentParser) -> None:
        s.add_argument(
            "--column",
            metavar="COL",
            help="column of a delimited text file: header name or number from 1",
        )

    s = command("selfjoin", "matrix profile of one series against itself", run_selfjoin)
    s.add_argument("file", metavar="FILE")
    window(s)
    s.add_argument("-o", "--output", metavar="OUT", help="write the profile (.npy or .csv)")
    s.add_argument("--plot", metavar="PNG", help="draw series, profile, motifs and discords")
    top(s)
    column(s)

    s = command("abjoin", "matrix profile of the windows of FILE_A against FILE_B", run_abjoin)
    s.add_argument("file_a", metavar="FILE_A")
    s.add_argument("file_b", metavar="FILE_B")
    window(s)
    s.add_argument("-o", "--output", metavar="OUT", help="write the profile (.npy or .csv)")
    top(s)
    column(s)

    s = command("batch", "matrix profiles of many series of one length, one per row", run_batch)
    s.add_argument("file", metavar="FILE", help="2-D .npy array, or text with one series a line")
    window(s)
    s.add_argument(
        "-o",
        "--output",
        metavar="OUT",
        required=True,
        help="write the profiles, one per row (.npy or .csv)",
    )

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


def _count(text: str) -> int:
    k = int(text)
    if k < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more, got {k}")
    return k


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    args = _parser().parse_args(argv)
    try:
        return args.run(args)
    except (InputError, _Failure) as e:
        message = str(e)
    except MemoryError:
        message = "not enough memory for this input"
    except OSError as e:
        message = f"{e.filename}: {e.strerror}" if e.filename and e.strerror else str(e)
    except KeyboardInterrupt:
        print("tavirel: interrupted", file=sys.stderr)
        return 130
    except Exception as e:  # noqa: BLE001 - a last resort: a line, never a traceback
        message = f"{type(e).__name__}: {e}"
    print(f"tavirel: error: {message}", file=sys.stderr)
    return 1
