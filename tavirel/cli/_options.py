"""Options that several commands share, and the help text on input and output files."""

from __future__ import annotations

import argparse
from collections.abc import Callable
from typing import Any

from tavirel._inputs import fraction_of, seconds_of
from tavirel._io import DECIMAL_MARKS, parse_column

EPILOG = """\
input: a file, a named pipe, /dev/stdin, <(...) or - for standard input, each read whole;
gzip, bzip2, xz (zstd with the zstandard package) compressed inputs are decompressed.
.npy (an array, read into memory), or delimited text (.csv, .tsv, .txt, ...) in UTF-8, with
or without a byte-order mark, or UTF-16:
  - one value per line, or columns separated by tabs, semicolons, commas or runs of spaces
    (the first of these found in the first line); fields may be quoted; blank lines and
    lines starting with # are skipped; every line has as many fields as the first
  - the first line is a header when one of its fields is a name above a number on the next
    line, or when it holds pandas' names 0, 1, ... for unnamed columns; --header and
    --no-header decide instead
  - --column takes a column by its header name or by its number counting from 1; a file of
    pandas' unnamed index and one column needs none
  - numbers have a decimal point; --decimal , reads decimal commas (columns then separated by
    tabs or ';'); a comma that could be either is refused until --decimal says
  - empty fields and NA, NaN, nan, null, None are missing values: read as NaN and counted;
    anything else that is not a number stops the run with its line and column
output files: .npy or .csv (--plot: .png, .svg or .pdf), checked before the work starts and
written only once every output of the run is complete, so a failed run keeps older files;
never over an input, a read-only file or anything but a regular file; a replaced file keeps
its mode and, where allowed, its owner.
"""

COLUMN_HELP = "column of a text file: header name or number from 1"
EXCLUSION_HELP = "windows left out on each side of a window (default ceil(M/4))"


def whole_number(text: str) -> int:
    """A command-line count: a whole number, 0 or more."""
    try:
        k = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if k < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more, got {k}")
    return k


def column(text: str | None, option: str) -> int | str | None:
    """The column an option names (a header name or a number from 1), None when not given."""
    return None if text is None else parse_column(text, option)


def positive_number(text: str) -> int:
    """A command-line count of at least 1."""
    k = whole_number(text)
    if k < 1:
        raise argparse.ArgumentTypeError(f"must be 1 or more, got {k}")
    return k


def fraction(text: str) -> float | None:
    """A command-line share of the pairs, checked as the package checks one."""
    return _checked_number(text, fraction_of)


def seconds(text: str) -> float | None:
    """A command-line time budget in seconds, checked as the package checks one."""
    return _checked_number(text, seconds_of)


def _checked_number(text: str, check: Callable[[Any], float | None]) -> float | None:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    try:
        return check(value)
    except ValueError as err:
        raise argparse.ArgumentTypeError(str(err)) from None


def add_budget_options(s: argparse.ArgumentParser, default: str) -> None:
    """--fraction and --seconds: how much of the work to do before reporting."""
    s.add_argument(
        "--fraction",
        type=fraction,
        metavar="F",
        help=f"compare only this share of the window pairs, in (0, 1] ({default})",
    )
    s.add_argument(
        "--seconds",
        type=seconds,
        metavar="S",
        help="stop comparing after about S seconds; distances are then upper bounds",
    )


def add_neighbours_option(s: argparse.ArgumentParser) -> None:
    """--k: the neighbours of every window written."""
    s.add_argument(
        "--k",
        type=positive_number,
        default=1,
        metavar="K",
        help="the K nearest neighbours of every window: K distance columns (and K index "
        "columns with --index), nearest first (default 1)",
    )


def add_header_options(s: argparse.ArgumentParser) -> None:
    """--header and --no-header, which settle whether a text file's first line is a header."""
    header = s.add_mutually_exclusive_group()
    header.add_argument(
        "--header", action="store_true", default=None, help="the first line is a header"
    )
    header.add_argument(
        "--no-header", dest="header", action="store_false", help="the first line is data"
    )


def add_decimal_option(s: argparse.ArgumentParser) -> None:
    """--decimal, the decimal mark of a text file's numbers."""
    s.add_argument(
        "--decimal",
        choices=DECIMAL_MARKS,
        help="decimal mark of the numbers: '.' or ',' (a comma then never separates columns); "
        "by default a point, and a file that could be either is refused",
    )


def add_profile_options(
    s: argparse.ArgumentParser,
    what: str,
    exclusion: bool = True,
    top_help: str = "motifs and discords to list (default 3, 0 for none)",
    plot_help: str = "draw the series, profile and top windows",
) -> None:
    """The options of a command that computes matrix profiles from files: the window, the
    distance, the exclusion zone (self-joins), the outputs, the top windows and the header."""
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
        s.add_argument("--exclusion", type=whole_number, metavar="E", help=EXCLUSION_HELP)
    s.add_argument("-o", "--output", metavar="OUT", help=f"write {what} (.npy or .csv)")
    s.add_argument(
        "--index",
        action="store_true",
        help="write the nearest-neighbour indices beside the distances",
    )
    s.add_argument("--plot", metavar="PNG", help=plot_help)
    s.add_argument(
        "--top",
        type=whole_number,
        default=3,
        metavar="K",
        help=top_help,
    )
    add_header_options(s)
    add_decimal_option(s)
