"""What the commands that compute profiles from files share while they run: errors told in one
line, the window rule in the command line's words, the engine on a worker thread, the
announcement of long runs and the planned outputs."""

from __future__ import annotations

import argparse
import sys
import threading
import warnings
from collections.abc import Callable, Sequence
from typing import Any, TypeVar

import numpy as np
from numpy.typing import NDArray

from tavirel._inputs import (
    SHORTEST_Z_WINDOW,
    ABJoin,
    SelfJoin,
    WindowError,
    abjoin_inputs,
    seconds_for,
    selfjoin_inputs,
    thread_count,
    with_neighbours,
)
from tavirel._io import Table, read_series
from tavirel._motifs import Found
from tavirel._output import DATA_SUFFIXES, PICTURE_SUFFIXES, Outputs, write_profile
from tavirel.cli._options import column
from tavirel.cli._summary import duration

# Window pairs one core gets through per second, roughly; only used to announce long runs and
# to size the batch's chunks.
PAIRS_PER_SECOND_PER_CORE = 1e9
ANNOUNCE_AFTER_SECONDS = 2.0


class Failure(Exception):
    """An error to report in one line, without a traceback."""


def announce(pairs: int) -> None:
    """Say on standard error how long the work will take, when that is more than a moment."""
    c = thread_count()
    expected = seconds_for(pairs, PAIRS_PER_SECOND_PER_CORE)
    if expected > ANNOUNCE_AFTER_SECONDS:
        print(
            f"tavirel: {pairs:,} window pairs on {c} core{'s' if c > 1 else ''}: "
            f"about {duration(expected)} expected",
            file=sys.stderr,
            flush=True,
        )


_J = TypeVar("_J", SelfJoin, ABJoin)


def selfjoin_of(T: NDArray[np.float64], a: argparse.Namespace, path: str) -> SelfJoin:
    """The self-join of T (one series, or one per row) that the options ask for, checked, with
    the window rule in the words of the command line."""
    try:
        join = selfjoin_inputs(T, a.m, not a.raw, a.exclusion, ndim=T.ndim)
    except WindowError as e:
        raise _window_failure(e, path) from None
    return _neighbours_of(join, a)


def _neighbours_of(join: _J, a: argparse.Namespace) -> _J:
    """The join with the --k neighbours per window the command asks for."""
    try:
        return with_neighbours(join, getattr(a, "k", 1))
    except MemoryError as e:
        raise Failure(f"--k {a.k}: {e}") from None


def abjoin_of(T1: NDArray[np.float64], T2: NDArray[np.float64], a: argparse.Namespace) -> ABJoin:
    """The AB-join of FILE_A's series against FILE_B's that the options ask for, checked."""
    try:
        join = abjoin_inputs(T1, T2, a.m, not a.raw)
    except WindowError as e:
        raise _window_failure(e, a.file_a if e.name == "T1" else a.file_b) from None
    return _neighbours_of(join, a)


def _window_failure(e: WindowError, path: str) -> Failure:
    if e.problem == "below 1":
        return Failure(f"window -m must be at least 1, got {e.m}")
    if e.problem == "too short for z":
        return Failure(
            f"window -m {e.m} is too short for z-normalized distances (at least "
            f"{SHORTEST_Z_WINDOW}); use --raw for shorter windows"
        )
    values = f"{e.n:,} value{'s' if e.n != 1 else ''}"
    return Failure(f"window -m {e.m} is longer than the series in {path} ({values})")


def check_index(a: argparse.Namespace) -> None:
    if a.index and not a.output:
        raise Failure("--index needs -o OUT: the indices are written beside the distances")


def compute(fn: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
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


def one_series(
    path: str, a: argparse.Namespace, text: str | None, option: str, inherited: bool = False
) -> Table:
    """The series in the column `text` of `option` names (a header name or number from 1); for
    a picture, with the file's first column beside it (see `dated`)."""
    table = read_series(
        path, column(text, option), a.header, option, inherited, a.decimal, bool(a.plot)
    )
    if table.values.ndim != 1:
        raise Failure(
            f"{path} holds an array of shape {table.values.shape}, not one series "
            "(for one series per row use 'tavirel batch')"
        )
    return table


def plan_outputs(out: Outputs, a: argparse.Namespace, index_to_npy: bool = False) -> None:
    """Check -o and --plot before any work, so that a run never fails at its end for them."""
    if a.output:
        out.plan(a.output, DATA_SUFFIXES)
        if a.index and index_to_npy and not a.output.lower().endswith(".npy"):
            raise Failure("--index with several profiles needs a .npy output")
        if getattr(a, "k", 1) > 1 and index_to_npy and not a.output.lower().endswith(".npy"):
            raise Failure("--k with several profiles needs a .npy output")
    if a.plot:
        out.plan(a.plot, PICTURE_SUFFIXES)
        require_matplotlib()


def write_output(
    out: Outputs, a: argparse.Namespace, P: NDArray[np.float64], I: NDArray[np.int64]
) -> None:
    if a.output:
        with out.open(a.output) as f:
            write_profile(f, a.output, P, I if a.index else None, getattr(a, "k", 1) > 1)


def first_picks(found: Sequence[Any], count: int = 3) -> Found[Any]:
    """The first picks, for a picture: they keep why fewer were found than asked for."""
    return Found(found[:count], getattr(found, "asked", 0), getattr(found, "shortfall", ""))


def require_matplotlib() -> None:
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise Failure("pictures need matplotlib: pip install 'tavirel[plot]'") from None


def dated(table: Table) -> Any:
    """The series of `table` against the time stamps in its file's first column, as a pandas
    Series for a picture's x axis, when that column holds nothing but times (pandas writes a
    DatetimeIndex there) and pandas is installed; else None."""
    stamps = table.first_column
    if not stamps or len(stamps) != len(table.values):
        return None
    try:
        float(stamps[0])
        return None  # numbers: a count or a label, not times
    except ValueError:
        pass
    try:
        import pandas as pd
    except ImportError:
        return None
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # a format guessed from the first stamp
            index = pd.DatetimeIndex(pd.to_datetime(stamps))
    except (ValueError, TypeError, OverflowError):
        return None
    return pd.Series(table.values, index=index)
