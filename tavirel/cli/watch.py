"""The ``tavirel watch`` command: values read as they arrive, and every window that looks unlike
anything before it reported at once.

Each value read completes a window; its score is its distance to the nearest earlier window
(`Stream.left_distance`). A window is reported, on one line of standard output flushed at once,
when its score exceeds a fixed distance (``--threshold``) or the mean of the earlier scores by
some standard deviations (``--sigma``). The end of the input, Ctrl-C, SIGTERM or SIGHUP end the
run with a summary on standard error. A line that is not a number (a logged message, the header
again) is left out with a warning and counted, unless ``--strict`` makes it end the run.

With ``--fast`` (and a fixed distance) a window is dropped as soon as some earlier window is
surely nearer to it than that distance, mostly after one direct sum or a few FFTs; only the
windows that may be reported are searched to the end, and their scores are the same as
without. The summary says how many windows that was.
"""

from __future__ import annotations

import argparse
import csv
import math
import signal
import sys
import time
from collections import deque
from collections.abc import Iterator

import tavirel
from tavirel import _engine
from tavirel._inputs import SHORTEST_Z_WINDOW, WindowError
from tavirel._inputs import window as window_size
from tavirel._io import InputError, display_name, iter_column, open_text, parse_column
from tavirel._output import Stopped, handling_signals
from tavirel.cli._options import (
    EXCLUSION_HELP,
    add_decimal_option,
    add_header_options,
    whole_number,
)

HELP = "report windows of a live series unlike anything before them"

DEFAULT_SIGMA = 4.0
WARMUP_WINDOWS_PER_M = 10
# Skipped lines are named one by one up to this many; the summary counts them all.
WARNINGS_SHOWN = 10


def add_arguments(s: argparse.ArgumentParser) -> None:
    """The options of ``tavirel watch``."""
    s.add_argument(
        "file",
        nargs="?",
        default="-",
        metavar="FILE",
        help="read the values from FILE instead of standard input ('-')",
    )
    s.add_argument(
        "-m", "--window", dest="m", type=int, required=True, metavar="M", help="window size"
    )
    s.add_argument(
        "--raw", action="store_true", help="raw Euclidean distance instead of z-normalized"
    )
    limit = s.add_mutually_exclusive_group()
    limit.add_argument(
        "--threshold",
        type=_distance,
        metavar="D",
        help="report windows whose distance to the nearest earlier window exceeds D",
    )
    limit.add_argument(
        "--sigma",
        type=_distance,
        metavar="K",
        help="report windows whose distance exceeds the mean of the earlier windows' by K "
        f"standard deviations (the default, with K = {DEFAULT_SIGMA:g})",
    )
    s.add_argument(
        "--fast",
        action="store_true",
        help="with --threshold: search a window's past only until a window nearer than D turns "
        "up, so that only the windows that may be reported are scored in full; the same reports, "
        "at a far higher rate",
    )
    s.add_argument(
        "--egress",
        type=int,
        metavar="N",
        help="keep only the last N values: older windows are forgotten (default: keep all)",
    )
    s.add_argument(
        "--warmup",
        type=whole_number,
        metavar="W",
        help="windows never reported at the start, and left out of --sigma's mean and spread "
        f"(default {WARMUP_WINDOWS_PER_M} M); --sigma reports start after W more",
    )
    s.add_argument("--exclusion", type=whole_number, metavar="E", help=EXCLUSION_HELP)
    s.add_argument("--column", metavar="COL", help="column of the values: name or number from 1")
    s.add_argument(
        "--time",
        metavar="COL",
        help="column of time stamps to print beside each report: name or number from 1",
    )
    s.add_argument(
        "--strict",
        action="store_true",
        help="end the run at a line that is not a number, instead of leaving it out",
    )
    add_header_options(s)
    add_decimal_option(s)
    s.set_defaults(watch_parser=s)


def _distance(text: str) -> float:
    try:
        d = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not d >= 0.0 or math.isinf(d):
        raise argparse.ArgumentTypeError(f"must be 0 or more, got {text}")
    return d


class _Limit:
    """Which scores are reported: over a fixed distance, or over the mean of the earlier scores
    (after the warm-up) by k standard deviations, kept by Welford's running sums."""

    def __init__(self, threshold: float | None, sigma: float, warmup: int):
        self.threshold, self.sigma, self.warmup = threshold, sigma, warmup
        self.count, self.mean, self.m2 = 0, 0.0, 0.0

    def value(self) -> float | None:
        """The distance a score must exceed now, None while there is too little history."""
        if self.threshold is not None:
            return self.threshold
        if self.count < max(self.warmup, 2):
            return None
        return self.mean + self.sigma * math.sqrt(self.m2 / (self.count - 1))

    def add(self, score: float) -> None:
        if self.threshold is not None or not math.isfinite(score):
            return
        self.count += 1
        delta = score - self.mean
        self.mean += delta / self.count
        self.m2 += delta * (score - self.mean)

    def describe(self) -> str:
        if self.threshold is not None:
            return f"distance over {self.threshold:g}"
        now = self.value()
        at = f", {now:.6g} at the end" if now is not None else ""
        return f"distance over the mean + {self.sigma:g} sd of the earlier windows{at}"


class _Interrupted(Exception):
    """A signal arrived while the run waited for input."""


def run(a: argparse.Namespace) -> int:
    """Run ``tavirel watch``; returns the exit status."""
    parser: argparse.ArgumentParser = a.watch_parser
    m = a.m
    try:
        window_size(m, sys.maxsize, not a.raw)  # any length: the series grows as it is read
    except WindowError:
        least = 1 if a.raw else SHORTEST_Z_WINDOW
        parser.error(f"-m must be at least {least}{'' if a.raw else ' (or use --raw)'}, got {m}")
    if a.egress is not None and a.egress < m:
        parser.error(f"--egress must keep at least M = {m} values, got {a.egress}")
    if a.fast and a.threshold is None:
        parser.error(
            "--fast needs --threshold D: a bar set by the mean of all earlier scores "
            "needs every window scored"
        )
    column = None if a.column is None else parse_column(a.column, "--column")
    stamp = None if a.time is None else parse_column(a.time, "--time")
    stream: tavirel.Stream | _FastStream
    if a.fast:
        stream = _FastStream(m, not a.raw, a.egress, a.exclusion, a.threshold)
    else:
        stream = tavirel.Stream(
            [], m, normalize=not a.raw, egress=a.egress or False, exclusion=a.exclusion
        )
    warmup = WARMUP_WINDOWS_PER_M * m if a.warmup is None else a.warmup
    limit = _Limit(a.threshold, DEFAULT_SIGMA if a.sigma is None else a.sigma, warmup)
    kind = "raw" if a.raw else "z-normalized"
    print(
        f"tavirel watch: window {m}, {kind}, exclusion {stream.exclusion}; reporting "
        f"{limit.describe()} after {warmup:,} windows; reading {display_name(a.file)} (Ctrl-C ends)",
        file=sys.stderr,
        flush=True,
    )

    tally = _Tally()
    out = csv.writer(sys.stdout, lineterminator="\n")
    times: deque[str | None] = deque(maxlen=m)
    stopped: list[int] = []
    waiting = [False]  # blocked in a read: a signal has to break it off

    def on_signal(signum: int, frame: object) -> None:
        stopped.append(signum)
        if waiting[0]:
            raise _Interrupted

    def skip(problem: InputError) -> None:
        tally.skipped += 1
        if tally.skipped <= WARNINGS_SHOWN:
            more = "; further ones are only counted" if tally.skipped == WARNINGS_SHOWN else ""
            print(f"tavirel watch: warning: {problem}; line left out{more}", file=sys.stderr)

    start = time.perf_counter()
    with open_text(a.file) as (name, f), handling_signals(on_signal):
        records: Iterator[tuple[int, float, str | None]] = iter_column(
            f,
            name,
            column,
            a.header,
            "--column",
            beside=stamp,
            decimal=a.decimal,
            skip=None if a.strict else skip,
        )
        try:
            while not stopped:
                waiting[0] = True
                try:
                    record = next(records, None)
                finally:
                    waiting[0] = False
                if record is None:
                    break
                _, value, when = record
                tally.values += 1
                tally.missing += not math.isfinite(value)
                times.append(when)
                scores = stream.update(value)
                if len(scores) == 0:
                    continue
                window, score = tally.values - m, float(scores[0])
                tally.windows += 1
                if window < warmup:
                    continue
                if not a.fast or score > a.threshold:  # fast: lower scores may be missing
                    tally.judged(window, score)
                bar = limit.value()
                if bar is not None and math.isfinite(score) and score > bar:
                    tally.reported += 1
                    out.writerow(
                        [window, f"{score:.6g}"] + ([times[0]] if stamp is not None else [])
                    )
                    sys.stdout.flush()
                limit.add(score)
        except _Interrupted:
            pass
        finally:
            tally.summary(name, stream, limit, time.perf_counter() - start)
    if stopped and stopped[0] != signal.SIGINT:
        raise Stopped(stopped[0])  # ends by the signal, as its sender expects
    return 0


class _FastStream:
    """The windows of a stream judged against a fixed distance as values arrive: a score for
    every window that may exceed it, NaN for the others (see the module's description)."""

    def __init__(
        self, m: int, normalize: bool, egress: int | None, exclusion: int | None, bar: float
    ):
        self.m, self.normalize, self.egress = m, normalize, egress
        self.exclusion = tavirel.exclusion_zone(m) if exclusion is None else exclusion
        self._engine = _engine.LeftWatch(m, normalize, self.exclusion, egress or 0, bar)

    def update(self, value: float) -> tuple[float, ...]:
        score = self._engine.push(value)
        return () if score is None else (score,)

    def scored(self) -> int:
        """Windows searched to the end."""
        counts = self._engine.counts
        return int(counts["scored"] + counts["fixed"])


class _Tally:
    """What the run saw, for its summary."""

    def __init__(self) -> None:
        self.values = self.missing = self.windows = self.reported = self.skipped = 0
        self.largest, self.largest_at = -math.inf, -1

    def judged(self, window: int, score: float) -> None:
        if math.isfinite(score) and score > self.largest:
            self.largest, self.largest_at = score, window

    def summary(
        self, name: str, stream: tavirel.Stream | _FastStream, limit: _Limit, seconds: float
    ) -> None:
        kept = "all values" if stream.egress is None else f"the last {stream.egress:,} values"
        kind = "z-normalized" if stream.normalize else "raw"
        missing = f" ({self.missing:,} missing)" if self.missing else ""
        rows = [
            ("input", name),
            ("values", f"{self.values:,}{missing}"),
            *(
                [
                    (
                        "skipped",
                        f"{self.skipped:,} line{'s' if self.skipped != 1 else ''}, not numbers",
                    )
                ]
                if self.skipped
                else []
            ),
            ("windows", f"{self.windows:,} of {stream.m}, {kind}, exclusion {stream.exclusion}"),
            ("compared", f"with {kept}"),
            ("reported", f"{self.reported:,}, {limit.describe()}"),
        ]
        if isinstance(stream, _FastStream):
            share = f" ({stream.scored() / self.windows:.2%})" if self.windows else ""
            rows.append(
                ("scored", f"{stream.scored():,} windows in full{share}, the others surely below")
            )
        if self.largest_at >= 0:
            after = f"{self.largest:.6g} at window {self.largest_at:,} (after the warm-up)"
            rows.append(("largest", after))
        rate = f" ({self.values / seconds:,.0f} values/s)" if seconds > 0 and self.values else ""
        rows.append(("elapsed", f"{seconds:.3f} s{rate}"))
        width = max(len(k) for k, _ in rows)
        try:
            sys.stdout.flush()
            for k, v in rows:
                print(f"  {k.ljust(width)}  {v}", file=sys.stderr)
            sys.stderr.flush()
        except OSError:
            pass
