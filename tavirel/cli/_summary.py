"""The summary a command prints when it is done: facts about the run in aligned columns, then the
table of the windows it found."""

from __future__ import annotations

import argparse
from collections.abc import Sequence

import numpy as np
from numpy.typing import NDArray

from tavirel._inputs import ABJoin, SelfJoin, missing
from tavirel._io import Table
from tavirel._motifs import Discord, Motif


def duration(seconds: float) -> str:
    if seconds < 120:
        return f"{seconds:.3g} s"
    if seconds < 7200:
        return f"{seconds / 60:.3g} min"
    return f"{seconds / 3600:.3g} h"


def rate(pairs: int, seconds: float) -> str:
    if seconds <= 0 or pairs == 0:
        return "-"
    # the unit is chosen for the rate as shown: 999,999 is "1 M", not "1e+03 k"
    per_second = float(f"{pairs / seconds:.3g}")
    for unit, scale in (("T", 1e12), ("G", 1e9), ("M", 1e6), ("k", 1e3)):
        if per_second >= scale:
            shown = per_second / scale  # 1000 or more only in the largest unit
            return f"{shown:.3g} {unit} pairs/s" if shown < 1000 else f"{shown:,.0f} T pairs/s"
    return f"{per_second:.3g} pairs/s"


def kind(raw: bool) -> str:
    return "raw" if raw else "z-normalized"


def table(rows: Sequence[Sequence[str]], left: int = 1) -> str:
    """Rows as aligned columns: the first `left` columns flush left, the others flush right."""
    widths = [max(len(r[c]) for r in rows if c < len(r)) for c in range(max(map(len, rows)))]
    lines = []
    for r in rows:
        cells = [v.ljust(widths[c]) if c < left else v.rjust(widths[c]) for c, v in enumerate(r)]
        lines.append("  " + "  ".join(cells).rstrip())
    return "\n".join(lines)


def windows_with_missing(T: NDArray[np.float64], m: int) -> int:
    """Windows that contain a missing value, over all rows of T."""
    T2 = np.atleast_2d(T)
    before = np.zeros((T2.shape[0], T2.shape[1] + 1), dtype=np.int64)
    np.cumsum(missing(T2), axis=1, out=before[:, 1:])
    return int(np.count_nonzero(before[:, m:] - before[:, :-m]))


def input_facts(label: str, path: str, t: Table, show_column: bool = False) -> list[list[str]]:
    facts = [[label, path]]
    if t.header_line is not None:
        facts.append(["header", f"line {t.header_line}"])
    if show_column and t.names:
        facts.append(["column", t.names[0]])
    if t.left_out:
        facts.append(["left out", "; ".join(t.left_out)])
    return facts


def missing_facts(t: Table, m: int, label: str = "missing") -> list[list[str]]:
    """Missing values and the windows they leave without a distance, when there are any."""
    count = int(np.count_nonzero(missing(t.values)))
    if not count:
        return []
    windows = windows_with_missing(t.values, m)
    values = f"{count:,} value{'s' if count != 1 else ''}"
    without = f"{windows:,} window{'s' if windows != 1 else ''} without a distance"
    return [[label, f"{values}; {without}"]]


def window_facts(join: SelfJoin | ABJoin) -> list[list[str]]:
    """The window, the kind of distance and a self-join's exclusion zone."""
    zone = f", exclusion zone {join.exclusion}" if isinstance(join, SelfJoin) else ""
    return [["window", f"{join.m}, {kind(not join.normalize)}{zone}"]]


def work_facts(pairs: int, elapsed: float) -> list[list[str]]:
    """The window pairs compared, the time they took and the rate."""
    return [
        ["pairs", f"{pairs:,}"],
        ["elapsed", f"{elapsed:.3f} s"],
        ["speed", rate(pairs, elapsed)],
    ]


def output_facts(
    a: argparse.Namespace, shape: str = "", picture: str | None = None
) -> list[list[str]]:
    """The files written: -o with what it holds, and --plot (`picture` says more of it)."""
    facts = []
    if a.output:
        what = "distances and indices" if a.index else ""
        k = getattr(a, "k", 1)
        if k > 1:
            what = f"{k} nearest neighbours" + (", distances and indices" if a.index else "")
        facts.append(["output", a.output + (f" ({what})" if what else "") + shape])
    if a.plot:
        facts.append(["picture", a.plot if picture is None else picture])
    return facts


def top_rows(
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


def print_summary(facts: list[list[str]], top: list[list[str]], note: str | None = None) -> None:
    """The facts, the table of found windows, then why fewer were found than asked for."""
    print(table(facts, left=2))
    if top:
        print()
        print(table(top, left=2 if top[0][1] == "series" else 1))
    if note:
        print()
        print("\n".join("  " + line for line in note.splitlines()))
