"""Reading series from .npy and delimited text files as spreadsheets, pandas and R write them.

Text files are read one record at a time with the standard library's csv module, so a large
file never sits in memory twice. The rules, which the command line's help repeats:

- Encoding UTF-8, with or without a byte-order mark (Excel's "CSV UTF-8"), or UTF-16 with one.
- Blank lines and lines starting with ``#`` are skipped; CRLF line ends are fine.
- The delimiter is the first of tab, semicolon, comma found outside quotes in the first line,
  else runs of spaces, else there is one column. Excel's ``sep=X`` first line sets it. Fields
  may be quoted.
- The first line is a header when a field of it is a name (not a number nor a missing-value
  mark) above a number or missing value on the next line, or when it holds the numbers pandas
  gives unnamed columns: ``0, 1, ..., k-1`` after an empty name for the index, or without it when
  the next line has a number with a decimal point or exponent.
- Empty fields and ``NA``, ``NaN``, ``nan``, ``null``, ``None`` are missing values, read as NaN;
  any other field that is not a number is an error naming its line and column.
"""

from __future__ import annotations

import codecs
import csv
import itertools
import re
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import IO

import numpy as np
from numpy.typing import NDArray

MISSING = frozenset({"", "na", "nan", "null", "none"})  # compared in lower case
NPY_MAGIC = b"\x93NUMPY"

_DECIMAL_COMMA = re.compile(r"[+-]?[0-9]*,[0-9]+")
_FRACTION = re.compile(r"[.eE]")
_QUOTED = re.compile(r'"[^"]*"')
_NUMBER_OF_COLUMN = re.compile(r"[0-9]+")


class InputError(Exception):
    """A file that cannot be read as a series; the message names the file and the line."""


@dataclass
class Table:
    """What was read from a file.

    Attributes
    ----------
    values : numpy.ndarray of float64
        One series (1-D), or one series per row (2-D, possibly a transposed view).
    header_line : int or None
        The line taken as header, if any.
    names : list of str
        The columns read, as named in the header or numbered from 1 (text files).
    labels : list of str or None
        The entries of the label column, one per series, when one was left out.
    left_out : list of str
        Columns not read as series (pandas' unnamed index, the label column).
    """

    values: NDArray[np.float64]
    header_line: int | None = None
    names: list[str] = field(default_factory=list)
    labels: list[str] | None = None
    left_out: list[str] = field(default_factory=list)


class _Growing:
    """A float64 array filled at the end, doubling its capacity when full."""

    def __init__(self, width: int = 0):
        self.width = width
        self.n = 0
        self.buf = np.empty((1024, width) if width else 1024)

    def extend(self, values: list) -> None:
        if not values:
            return
        need = self.n + len(values)
        if need > len(self.buf):
            grown = np.empty((max(need, 2 * len(self.buf)),) + self.buf.shape[1:])
            grown[: self.n] = self.buf[: self.n]
            self.buf = grown
        self.buf[self.n : need] = values
        self.n = need

    def result(self) -> NDArray[np.float64]:
        self.buf.resize((self.n,) + self.buf.shape[1:], refcheck=False)
        return self.buf


def _is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


def _is_missing(text: str) -> bool:
    return text.strip().lower() in MISSING


def _is_name(text: str) -> bool:
    return not (_is_number(text) or _is_missing(text) or _DECIMAL_COMMA.fullmatch(text))


def _column_numbers(fields: list[str]) -> bool:
    return fields == [str(i) for i in range(len(fields))]


def has_header(first: list[str], second: list[str] | None) -> bool:
    """Whether the first line of a file, split into `first`, is a header (rules in the module
    docstring); `second` is the line after it, None when there is none."""
    if second is None:
        return any(map(_is_name, first))
    if any(_is_name(a) and not _is_name(b) for a, b in zip(first, second)):
        return True
    if len(first) > 1 and first[0] == "" and _column_numbers(first[1:]):
        return True
    return _column_numbers(first) and any(
        _is_number(b) and _FRACTION.search(b) for b in second[: len(first)]
    )


def parse_column(text: str, option: str = "--column") -> int | str:
    """A column as given on the command line: a number counting from 1 (returned from 0), or
    a name from the header line."""
    if _NUMBER_OF_COLUMN.fullmatch(text):
        if int(text) < 1:
            raise InputError(f"{option} counts from 1, got {text}")
        return int(text) - 1
    if not text:
        raise InputError(f"{option} needs a column name or a number from 1")
    return text


def _not_a_number(where: str, text: str) -> InputError:
    hint = ""
    if _DECIMAL_COMMA.fullmatch(text):
        hint = f"; decimals need a point, as in {text.replace(',', '.')}"
    return InputError(f"{where}: {text!r} is not a number{hint}")


class _Records:
    """The records of a delimited text file with its header, if any, taken off."""

    def __init__(self, path: str, f: IO[str], header: bool | None):
        self.path = path
        self.lineno = 0  # line of the record last read
        self.header: list[str] | None = None
        self.header_line: int | None = None
        lines = self._lines(f)
        first = self._read(lambda: next(lines, None))
        if first is not None and re.fullmatch(r"sep=.", first.strip(), re.IGNORECASE):
            sep: str | None = first.strip()[4]
            first = self._read(lambda: next(lines, None))
        else:
            sep = _delimiter(first) if first is not None else None
        rest = itertools.chain([first] if first is not None else [], lines)
        if sep == " ":
            reader = csv.reader((s.strip() for s in rest), delimiter=" ", skipinitialspace=True)
        else:
            reader = csv.reader(rest, delimiter=sep or ",")
        self._reader = reader
        ahead = [r for r in (self._next(), self._next()) if r is not None]
        if ahead and (
            header
            if header is not None
            else has_header(ahead[0][1], ahead[1][1] if ahead[1:] else None)
        ):
            self.header_line, self.header = ahead.pop(0)
        self._ahead = ahead

    def _lines(self, f: IO[str]) -> Iterator[str]:
        for lineno, line in enumerate(f, 1):
            s = line.strip()
            if s and not s.startswith("#"):
                self.lineno = lineno
                yield line

    def _read(self, step):
        try:
            return step()
        except (UnicodeError, csv.Error) as e:
            raise self._unreadable(e) from None

    def _unreadable(self, e: UnicodeError | csv.Error) -> InputError:
        if isinstance(e, UnicodeError):
            reason = getattr(e, "reason", str(e))
            return InputError(
                f"cannot read {self.path!r}: not a text file in UTF-8 or UTF-16 ({reason})"
            )
        return InputError(f"{self.path}, line {self.lineno}: {e}")

    def _next(self) -> tuple[int, list[str]] | None:
        row = self._read(lambda: next(self._reader, None))
        return None if row is None else (self.lineno, [v.strip() for v in row])

    def __iter__(self) -> Iterator[tuple[int, list[str]]]:
        """Line numbers and fields; fields after the first two records keep the spaces around
        them, which float() ignores, for speed."""
        yield from self._ahead
        self._ahead = []
        try:
            for row in self._reader:
                yield self.lineno, row
        except (UnicodeError, csv.Error) as e:
            raise self._unreadable(e) from None

    def column(self, which: int | str, option: str) -> int:
        """The index of a column given by number (from 0) or by header name."""
        if isinstance(which, int):
            return which
        if self.header is None:
            raise InputError(f"{self.path} has no header line to find the column {which!r} in")
        if which not in self.header:
            names = ", ".join(map(repr, self.header[:20])) + (
                ", ..." if len(self.header) > 20 else ""
            )
            raise InputError(f"{self.path}: no column named {which!r} in the header ({names})")
        return self.header.index(which)

    def where(self, lineno: int, col: int, width: int) -> str:
        place = f"{self.path}, line {lineno}"
        if width == 1:
            return place
        name = self.header[col] if self.header and col < len(self.header) else ""
        return f"{place}, column {col + 1}" + (f" ({name})" if name else "")

    def name(self, col: int) -> str:
        if self.header and col < len(self.header) and self.header[col]:
            return self.header[col]
        return str(col + 1)

    def describe(self, col: int, why: str) -> str:
        """A left-out column for the summary: its number, name and why."""
        name = self.header[col] if self.header and col < len(self.header) else ""
        return f"column {col + 1} ({name + ', ' if name else ''}{why})"

    def index_column(self) -> bool:
        """Whether the first column is pandas' or R's unnamed row index."""
        return self.header is not None and len(self.header) > 1 and self.header[0] == ""


def _delimiter(line: str) -> str | None:
    bare = _QUOTED.sub("", line.strip())
    return next((c for c in "\t;, " if c in bare), None)


def _open_text(path: str) -> IO[str]:
    try:
        with open(path, "rb") as probe:
            start = probe.read(2)
        utf16 = start in (codecs.BOM_UTF16_LE, codecs.BOM_UTF16_BE)
        return open(path, encoding="utf-16" if utf16 else "utf-8-sig", newline="")
    except OSError as e:
        raise InputError(f"cannot read {path!r}: {e.strerror}") from None


def _value(text: str, records: _Records, lineno: int, col: int, width: int) -> float:
    try:
        return float(text)
    except ValueError:
        if _is_missing(text):
            return np.nan
        raise _not_a_number(records.where(lineno, col, width), text.strip()) from None


def _row(fields: list[str], records: _Records, lineno: int, keep: list[int]) -> list[float]:
    try:
        return [float(fields[c]) for c in keep]
    except ValueError:  # a missing value or an error: field by field, to tell which
        return [_value(fields[c], records, lineno, c, len(fields)) for c in keep]


def _read_column(
    path: str, column: int | str | None, header: bool | None, option: str, inherited: bool
) -> Table:
    """One column of a text file, read record by record. Without `column`, a file of one
    column gives it, and so does a file of pandas' unnamed index and one column; an
    `inherited` column is ignored for a file of one column."""
    out = _Growing()
    chunk: list[float] = []
    with _open_text(path) as f:
        records = _Records(path, f, header)
        it = iter(records)
        first = next(it, None)
        col = _chosen_column(path, records, first, column, option, inherited)
        for lineno, fields in itertools.chain([first] if first else [], it):
            if col >= len(fields):
                raise _no_column(path, lineno, col, fields)
            text = fields[col]
            try:
                chunk.append(float(text))
            except ValueError:
                chunk.append(_value(text, records, lineno, col, len(fields)))
            if len(chunk) == 65536:
                out.extend(chunk)
                chunk.clear()
    out.extend(chunk)
    left_out = [records.describe(0, "unnamed: an index")] if records.index_column() and col else []
    return _nonempty(
        Table(out.result(), records.header_line, [records.name(col)], None, left_out),
        path,
        records,
    )


def _chosen_column(
    path: str,
    records: _Records,
    first: tuple[int, list[str]] | None,
    column: int | str | None,
    option: str,
    inherited: bool,
) -> int:
    """The index of the column to read (see `_read_column`), given the first record."""
    width = len(first[1]) if first else len(records.header or [])
    if inherited and width == 1:
        column = None
    if column is not None:
        return records.column(column, option)
    if width > 1 and records.index_column() and width == 2:
        return 1
    if width > 1:
        line = first[0] if first else records.header_line
        raise InputError(
            f"{path}, line {line}: {width} values on one line; choose one with "
            f"{option} NAME or {option} NUMBER (from 1)"
        )
    return 0


def _no_column(path: str, lineno: int, col: int, fields: list[str]) -> InputError:
    return InputError(
        f"{path}, line {lineno}: no column {col + 1} (the line has "
        f"{len(fields)} value{'s' if len(fields) != 1 else ''})"
    )


def iter_column(
    f: IO[str],
    name: str,
    column: int | str | None = None,
    header: bool | None = None,
    option: str = "--column",
    beside: int | str | None = None,
) -> Iterator[tuple[int, float, str | None]]:
    """One column of delimited text read from an open text stream as its records arrive, by
    the rules of `read_series` for text files: line number, value (NaN for a missing one) and,
    when `beside` names another column, that column's text in the same record (a time stamp,
    say). Without `column`, a record of two values, one of them `beside`, gives the other.
    Problems raise InputError naming `name` and the line."""
    records = _Records(name, f, header)
    it = iter(records)
    first = next(it, None)
    if first is None:
        return
    other = None if beside is None else records.column(beside, "the column beside")
    if column is None and other is not None and len(first[1]) == 2 and other < 2:
        column = 1 - other
    col = _chosen_column(name, records, first, column, option, False)
    for lineno, fields in itertools.chain([first], it):
        if col >= len(fields) or (other is not None and other >= len(fields)):
            raise _no_column(name, lineno, max(col, other or 0), fields)
        text = fields[col]
        try:
            value = float(text)
        except ValueError:
            value = _value(text, records, lineno, col, len(fields))
        yield lineno, value, None if other is None else fields[other].strip()


def _nonempty(table: Table, path: str, records: _Records | None = None) -> Table:
    if table.values.size == 0:
        only = " (only a header line)" if records is not None and records.header else ""
        raise InputError(f"{path} holds no values{only}")
    return table


def _read_table(
    path: str, by: str, header: bool | None, label: int | str | None, columns: list | None
) -> Table:
    """Series of one length from a text file: one per record (`by` "rows"), or one per column
    ("columns", the records being time steps: the result is a transposed view, so the values
    are held once). Left out: the label column, pandas' unnamed index and, by columns, the
    columns not chosen."""
    out: _Growing | None = None
    chunk: list[list[float]] = []
    labels: list[str] = []
    with _open_text(path) as f:
        records = _Records(path, f, header)
        label_col = None if label is None else records.column(label, "--label-column")
        drop = {c for c in (label_col, 0 if records.index_column() else None) if c is not None}
        keep: list[int] = []
        width = 0
        for lineno, fields in records:
            if out is None:
                width = len(fields)
                if columns is not None:
                    keep = [records.column(c, "--column") for c in columns]
                else:
                    keep = [c for c in range(width) if c not in drop]
                missing = [c for c in keep + sorted(drop) if c >= width]
                if missing:
                    raise InputError(
                        f"{path}, line {lineno}: no column {missing[0] + 1} (the line has "
                        f"{width} value{'s' if width != 1 else ''})"
                    )
                out = _Growing(len(keep))
            elif len(fields) != width:
                raise InputError(
                    f"{path}, line {lineno}: {len(fields)} values, but the rows above have {width}"
                )
            if label_col is not None:
                labels.append(fields[label_col].strip())
            chunk.append(_row(fields, records, lineno, keep))
            if len(chunk) == 4096:
                out.extend(chunk)
                chunk.clear()
    if out is None:
        return _nonempty(Table(np.empty((0, 0)), records.header_line), path, records)
    out.extend(chunk)
    values = out.result()
    names = [records.name(c) for c in keep] if by == "columns" else []
    left_out = [
        records.describe(c, "labels" if c == label_col else "unnamed: an index")
        for c in sorted(drop)
        if c not in keep
    ]
    table = Table(
        values.T if by == "columns" else values,
        records.header_line,
        names,
        labels if label_col is not None and by == "rows" else None,
        left_out,
    )
    return _nonempty(table, path, records)


def is_npy(path: str) -> bool:
    """Whether `path` holds a .npy array: by its first bytes, whatever its name."""
    try:
        with open(path, "rb") as f:
            return f.read(len(NPY_MAGIC)) == NPY_MAGIC
    except OSError:
        return False


def _read_npy(path: str) -> NDArray[np.float64]:
    """The array of a .npy file, read into memory: a mapped file that another program
    rewrites during the run would end the process."""
    try:
        with open(path, "rb") as f:
            if f.read(len(NPY_MAGIC)) != NPY_MAGIC:
                empty = " (0 bytes)" if f.tell() == 0 else ""
                raise InputError(f"cannot read {path!r}: not a .npy array file{empty}")
            f.seek(0)
            a = np.lib.format.read_array(f, allow_pickle=False)
    except OSError as e:
        raise InputError(f"cannot read {path!r}: {e.strerror or e}") from None
    except ValueError as e:
        if "allow_pickle" in str(e):
            raise InputError(f"{path} holds Python objects, not numbers") from None
        raise InputError(f"cannot read {path!r}: damaged .npy file ({e})") from None
    if a.dtype.names is not None or a.dtype.kind not in "biuf":
        raise InputError(f"{path} holds {a.dtype} values, not real numbers")
    if a.ndim == 0:
        raise InputError(f"{path} holds a single number, not a series")
    return np.ascontiguousarray(a, dtype=np.float64)


def _npy_path(path: str) -> bool:
    if path.lower().endswith(".npz"):
        raise InputError(f"{path} is a .npz archive; save the series with numpy.save (.npy)")
    return path.lower().endswith(".npy") or is_npy(path)


def read_series(
    path: str,
    column: int | str | None = None,
    header: bool | None = None,
    option: str = "--column",
    inherited: bool = False,
) -> Table:
    """The series stored in `path`: a .npy array (with its own shape), or one column of a
    text file.

    `column` is a number from 0 or a header name (see `parse_column`); `header` True or False
    overrides the header rule; `option` is the command-line option named in messages, and an
    `inherited` column (given for another file) is ignored when this file has one column.
    """
    if _npy_path(path):
        return _nonempty(Table(_read_npy(path)), path)
    return _read_column(path, column, header, option, inherited)


def read_batch(
    path: str,
    by: str = "rows",
    header: bool | None = None,
    label: int | str | None = None,
    columns: list[int | str] | None = None,
) -> Table:
    """Series of one length: a 2-D .npy array (one per row), or a text file with one series per
    row (`by` "rows") or per column ("columns"). `label` names a column to leave out (a class
    label); `columns` chooses the columns of a file by columns."""
    if _npy_path(path):
        a = _read_npy(path)
        table = Table(a)
        if label is not None and a.ndim == 2:
            if isinstance(label, str):
                raise InputError(f"{path} has no header: give --label-column as a number")
            if label >= a.shape[1]:
                raise InputError(f"{path} has no column {label + 1} (rows of {a.shape[1]} values)")
            if by == "rows":
                table.labels = [f"{v:g}" for v in a[:, label]]
            table.left_out = [f"column {label + 1} ({'labels' if by == 'rows' else 'left out'})"]
            table.values = np.ascontiguousarray(np.delete(a, label, axis=1))
        if by == "columns" and a.ndim == 2:
            table.values = table.values.T
        return _nonempty(table, path)
    return _read_table(path, by, header, label, columns)
