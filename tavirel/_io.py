"""Reading series from .npy and delimited text files as spreadsheets, pandas and R write them.

Every input is opened once (`tavirel._source`), so pipes, FIFOs and standard input are read whole,
and compressed files are read through their decompressor. Text is read one record at a time
with the standard library's csv module, so a large file never sits in memory twice. The rules,
which the command line's help repeats:

- Encoding UTF-8, with or without a byte-order mark (Excel's "CSV UTF-8"), or UTF-16 with one.
- Blank lines and lines starting with ``#`` are skipped; CRLF line ends are fine.
- The delimiter is the first of tab, semicolon, comma found outside quotes in the first line,
  else runs of spaces, else there is one column. Excel's ``sep=X`` first line sets it. Fields
  may be quoted. Every line has as many fields as the first.
- The first line is a header when a field of it is a name (not a number nor a missing-value
  mark) above a number or missing value on the next line, or when it holds the numbers pandas
  gives unnamed columns: ``0, 1, ..., k-1`` after an empty name for the index, or without it when
  the next line has a number with a decimal point or exponent.
- Numbers are written with the digits 0 to 9 and a decimal point; with ``decimal=","`` a decimal
  comma instead (the comma then never separates columns). A comma-separated file that could be
  either, two fields of digits on every line and no header, is refused until `decimal` says.
- Empty fields and ``NA``, ``NaN``, ``nan``, ``null``, ``None`` are missing values, read as NaN;
  any other field that is not a number is an error naming its line and column.
"""

from __future__ import annotations

import csv
import itertools
import re
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import IO

import numpy as np
from numpy.typing import NDArray

from tavirel._source import (
    COMPRESSED_SUFFIXES,
    ZIP_MAGIC,
    InputError,
    Source,
    display_name,
    open_input,
)

MISSING = frozenset({"", "na", "nan", "null", "none"})  # compared in lower case
DECIMAL_MARKS = (".", ",")

_DECIMAL_COMMA = re.compile(r"[+-]?[0-9]*,[0-9]+([eE][+-]?[0-9]+)?")
_THOUSANDS = re.compile(r"[+-]?[1-9][0-9]{0,2}([,.' ][0-9]{3})+([.,][0-9]+)?")
# digits with points, commas, apostrophes or spaces among them: a number written otherwise
_NUMBER_LIKE = re.compile(r"[+-]?[0-9.,' ]*[0-9][0-9.,' ]*([eE][+-]?[0-9]+)?")
_INTEGER_PART = re.compile(r"[+-]?[0-9]+")
_FRACTION_PART = re.compile(r"[0-9]+([eE][+-]?[0-9]+)?")
_FRACTION = re.compile(r"[.eE]")
_QUOTED = re.compile(r'"[^"]*"')
_NUMBER_OF_COLUMN = re.compile(r"[0-9]+")
_DECIMAL_COMMA_HINT = "read decimal commas with --decimal ,"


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
    first_column : list of str or None
        The texts of the file's first column, one per value, when the series came from another
        column and they were asked for: the index pandas writes there (time stamps, say).
    """

    values: NDArray[np.float64]
    header_line: int | None = None
    names: list[str] = field(default_factory=list)
    labels: list[str] | None = None
    left_out: list[str] = field(default_factory=list)
    first_column: list[str] | None = None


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


def _plain(text: str) -> bool:
    """Whether `text` has only ASCII characters and no '_': float() also takes '1_000' and the
    digits of other scripts, which no file meant as numbers."""
    return text.isascii() and "_" not in text


def _comma_float(text: str) -> float:
    """A number written with a decimal comma; a point (a thousands separator?) is refused."""
    if "." in text:
        raise ValueError(text)
    return float(text.replace(",", "."))


def _number(text: str, decimal: str | None = None) -> float:
    """The number `text` stands for, by the rules of the module docstring, or ValueError."""
    if not _plain(text):
        raise ValueError(text)
    return _comma_float(text) if decimal == "," else float(text)


def _is_number(text: str) -> bool:
    try:
        _number(text)
    except ValueError:
        return False
    return True


def _is_missing(text: str) -> bool:
    return text.strip().lower() in MISSING


def _is_name(text: str) -> bool:
    """Whether `text` reads as a column's name: not a number, nor a missing value, nor what a
    number written otherwise looks like (which is refused as a value, not taken for a header)."""
    t = text.strip()
    try:
        float(t)  # '1_000' and other scripts' digits too
        return False
    except ValueError:
        pass
    return not (_is_missing(t) or _NUMBER_LIKE.fullmatch(t))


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


def _looks_decimal_comma(fields: list[str]) -> bool:
    """Whether two fields split at a comma could be one number with a decimal comma."""
    return (
        len(fields) == 2
        and _INTEGER_PART.fullmatch(fields[0]) is not None
        and _FRACTION_PART.fullmatch(fields[1]) is not None
    )


class _Records:
    """The records of a delimited text file with its header, if any, taken off.

    `decimal` is the decimal mark: "." or "," when given, None to find out; with "," the comma
    never separates columns.
    """

    def __init__(self, path: str, f: IO[str], header: bool | None, decimal: str | None = None):
        if decimal not in (None, *DECIMAL_MARKS):
            raise InputError(f"the decimal mark is '.' or ',', got {decimal!r}")
        self.path = path
        self.decimal = decimal
        self.lineno = 0  # line of the record last read
        # set for good once a line has a character outside ASCII or a '_': from then on every
        # value is checked for digits that float() takes but a file should not hold
        self.unusual = False
        self.header: list[str] | None = None
        self.header_line: int | None = None
        self._last_line = ""  # the text of the line last read
        lines = self._lines(f)
        first = self._read(lambda: next(lines, None))
        # Excel's first line naming the delimiter, which may be a tab or a space
        given = first is not None and re.fullmatch(r"sep=.", first.rstrip("\r\n"), re.IGNORECASE)
        if given:
            sep: str | None = first[4]
            if sep == "," and decimal == ",":
                raise InputError(
                    f"{path}, line {self.lineno}: the file separates its columns by commas "
                    "(sep=,), so the comma cannot be its decimal mark"
                )
            first = self._read(lambda: next(lines, None))
        else:
            sep = _delimiter(first, decimal) if first is not None else None
            bare = _QUOTED.sub("", first.strip()) if first is not None else ""
            if (
                decimal == ","
                and sep is None
                and "," in bare
                and not _DECIMAL_COMMA.fullmatch(bare)
            ):
                raise InputError(
                    f"{path}, line {self.lineno}: commas separate its fields, but with --decimal , "
                    "the comma is the decimal mark: separate the columns by tabs or ';'"
                )
        rest = itertools.chain([first] if first is not None else [], lines)
        if sep == " ":
            reader = csv.reader((s.strip() for s in rest), delimiter=" ", skipinitialspace=True)
        else:
            # one column: a delimiter that no line had in the first, so that the width rule
            # catches a later line that has it
            sep_used = sep or ("\t" if decimal == "," else ",")
            reader = csv.reader(rest, delimiter=sep_used)
        self._reader = reader
        self.sep = sep  # found in the first line or given; None for one column
        # a comma split found by looking, not given: a decimal comma would split a number
        self._comma_guessed = not given and decimal is None and (sep or ",") == ","
        ahead = [r for r in (self._next(), self._next()) if r is not None]
        if ahead and (
            header
            if header is not None
            else has_header(ahead[0][1], ahead[1][1] if ahead[1:] else None)
        ):
            self.header_line, self.header = ahead.pop(0)
            if ahead and self._row_names(ahead[0][1]):
                self.header = ["", *self.header]
        self._ahead = ahead
        # from the records read ahead alone: a header's names may hold any character
        self.unusual = any(not _plain(v) for _, r in ahead for v in r)
        shape = self.header if self.header is not None else ahead[0][1] if ahead else []
        self.width = len(shape)  # fields on every line
        self.width_line = (
            self.header_line if self.header is not None else ahead[0][0] if ahead else 0
        )
        # No header, two fields of digits on every line so far: one number with a decimal comma
        # per line, or two whole numbers? Refused once the records end, if still so.
        self.maybe_decimal_comma = (
            self._comma_guessed
            and self.header is None
            and bool(ahead)
            and _looks_decimal_comma(ahead[0][1])
        )
        self.to_float: Callable[[str], float] = _comma_float if decimal == "," else float

    def _row_names(self, record: list[str]) -> bool:
        """Whether the first record after the header starts with R's row name, which its
        header line leaves out: one field more than the header, the first quoted or not a
        number (two bare numbers could be one number with a decimal comma)."""
        assert self.header is not None
        if len(record) != len(self.header) + 1:
            return False
        return self._last_line.lstrip().startswith('"') or not _is_number(record[0])

    def _lines(self, f: IO[str]) -> Iterator[str]:
        for lineno, line in enumerate(f, 1):
            s = line.strip()
            if s and not s.startswith("#"):
                self.lineno = lineno
                self._last_line = line
                if not self.unusual and (not line.isascii() or "_" in line):  # as _plain()
                    self.unusual = True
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

    def records(
        self, skip: Callable[[InputError], None] | None = None
    ) -> Iterator[tuple[int, list[str]]]:
        """Line numbers and fields; fields after the first two records keep the spaces around
        them, which float() ignores, for speed. A line with more or fewer fields than the
        first is an error, given to `skip` instead when it is not numbers."""
        ahead, self._ahead = self._ahead, []
        for lineno, row in ahead:
            if self._fits(lineno, row, skip):
                yield lineno, row
        width = self.width
        try:
            for row in self._reader:
                if (len(row) != width or self.maybe_decimal_comma) and not self._fits(
                    self.lineno, row, skip
                ):
                    continue
                yield self.lineno, row
        except (UnicodeError, csv.Error) as e:
            raise self._unreadable(e) from None
        if self.maybe_decimal_comma:
            raise self.ambiguous_commas()

    def _fits(self, lineno: int, row: list[str], skip: Callable[[InputError], None] | None) -> bool:
        """Whether a record is read: a wrong field count raises, or goes to `skip` when the
        fields are not numbers; a record that cannot be a decimal comma settles that question."""
        if len(row) != self.width:
            problem = self._wrong_width(lineno, row)
            if skip is not None and not all(map(_is_number, row)):
                skip(problem)
                return False
            raise problem
        if self.maybe_decimal_comma and not _looks_decimal_comma(row):
            self.maybe_decimal_comma = False
        return True

    def _wrong_width(self, lineno: int, row: list[str]) -> InputError:
        above = (
            f"the header (line {self.width_line}) has"
            if self.header is not None
            else f"line {self.width_line} has"
        )
        hint = ""
        if self._comma_guessed and all(map(_is_number, row)):
            if self.header is not None and self.sep == ",":  # the header's commas separate
                hint = "; if a comma is a decimal mark here, separate the columns by tabs or ';'"
                hint += " and read with --decimal ,"
            else:
                hint = f"; if a comma is a decimal mark here, {_DECIMAL_COMMA_HINT}"
        n = len(row)
        return InputError(
            f"{self.path}, line {lineno}: {n} value{'s' if n != 1 else ''}, but {above} "
            f"{self.width}{hint}"
        )

    def ambiguous_commas(self) -> InputError:
        line = self.width_line
        return InputError(
            f"{self.path}: every line is two whole numbers split by a comma (line {line}): "
            f"one number with a decimal comma, or two columns? {_DECIMAL_COMMA_HINT}, or "
            "--decimal . when the comma separates columns"
        )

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

    def value(self, fields: list[str], col: int, lineno: int) -> float:
        """The value of one field, NaN when missing; InputError, naming the line and column,
        when it is not a number."""
        text = fields[col]
        try:
            return _number(text, self.decimal)
        except ValueError:
            if _is_missing(text):
                return np.nan
            where = self.where(lineno, col, len(fields))
            raise InputError(
                f"{where}: {text.strip()!r} is not a number{self._hint(text)}"
            ) from None

    def _hint(self, text: str) -> str:
        t = text.strip()
        if not _plain(t):
            return " (digits 0 to 9 only, no '_')"
        if self.decimal == ",":
            if "." in t:
                return " (with --decimal , a point is not read: a thousands separator?)"
            if t.count(",") > 1:
                return " (with --decimal , columns are separated by tabs or ';', not commas)"
            return ""
        thousands = "write numbers without thousands separators"
        if _DECIMAL_COMMA.fullmatch(t):
            if self.sep == ",":  # --decimal , would no longer split the columns at commas
                hint = "; decimal commas are read with --decimal , when columns are separated "
                hint += "by tabs or ';'"
            else:
                hint = f"; {_DECIMAL_COMMA_HINT}"
            if _THOUSANDS.fullmatch(t):
                hint += f" (or, for a thousands separator, {thousands})"
            return hint
        if _THOUSANDS.fullmatch(t):
            return f"; {thousands}"
        return ""


def _delimiter(line: str, decimal: str | None) -> str | None:
    bare = _QUOTED.sub("", line.strip())
    marks = "\t; " if decimal == "," else "\t;, "
    return next((c for c in marks if c in bare), None)


def _read_column(
    source: Source,
    column: int | str | None,
    header: bool | None,
    option: str,
    inherited: bool,
    decimal: str | None,
    first_column: bool = False,
) -> Table:
    """One column of a text file, read record by record. Without `column`, a file of one
    column gives it, and so does a file of pandas' unnamed index and one column; an
    `inherited` column is ignored for such files. With `first_column`, the texts of the first
    column are kept too, when the series is another one."""
    out = _Growing()
    chunk: list[float] = []
    path = source.name
    with source.text() as f:
        records = _Records(path, f, header, decimal)
        col = _chosen_column(path, records, column, option, inherited)
        if col >= records.width and records.width:
            raise _no_column(path, records.width_line, col, records.width)
        to_float = records.to_float
        stamps: list[str] | None = [] if first_column and col > 0 else None
        for lineno, fields in records.records():
            if stamps is not None:
                stamps.append(fields[0].strip())
            text = fields[col]
            try:
                if records.unusual and not _plain(text):
                    raise ValueError(text)
                chunk.append(to_float(text))
            except ValueError:
                chunk.append(records.value(fields, col, lineno))
            if len(chunk) == 65536:
                out.extend(chunk)
                chunk.clear()
    out.extend(chunk)
    left_out = [records.describe(0, "unnamed: an index")] if records.index_column() and col else []
    return _nonempty(
        Table(out.result(), records.header_line, [records.name(col)], None, left_out, stamps),
        path,
        records,
    )


def _chosen_column(
    path: str, records: _Records, column: int | str | None, option: str, inherited: bool
) -> int:
    """The index of the column to read (see `_read_column`)."""
    width = records.width
    index_and_one = records.index_column() and width == 2
    if inherited and (width == 1 or index_and_one):
        column = None
    if column is not None:
        return records.column(column, option)
    if index_and_one:
        return 1
    if width > 1:
        hint = ""
        if records.maybe_decimal_comma:
            hint = f", or, if the comma is a decimal mark, {_DECIMAL_COMMA_HINT}"
        raise InputError(
            f"{path}, line {records.width_line}: {width} values on one line; choose one with "
            f"{option} NAME or {option} NUMBER (from 1){hint}"
        )
    return 0


def _no_column(path: str, lineno: int | None, col: int, width: int) -> InputError:
    return InputError(
        f"{path}, line {lineno}: no column {col + 1} (the line has "
        f"{width} value{'s' if width != 1 else ''})"
    )


@contextmanager
def open_text(path: str) -> Iterator[tuple[str, IO[str]]]:
    """`path` (standard input for '-') opened once as text, decompressed when compressed: its
    name for messages and the text stream. A .npy array is refused."""
    with open_input(path) as source:
        if source.npy:
            raise InputError(f"{source.name} holds a .npy array, not text")
        with source.text() as f:
            yield source.name, f


def iter_column(
    f: IO[str],
    name: str,
    column: int | str | None = None,
    header: bool | None = None,
    option: str = "--column",
    beside: int | str | None = None,
    decimal: str | None = None,
    skip: Callable[[InputError], None] | None = None,
) -> Iterator[tuple[int, float, str | None]]:
    """One column of delimited text read from an open text stream as its records arrive, by
    the rules of `read_series` for text files: line number, value (NaN for a missing one) and,
    when `beside` names another column, that column's text in the same record (a time stamp,
    say). Without `column`, a record of two values, one of them `beside`, gives the other.

    Problems raise InputError naming `name` and the line; with `skip`, a line that is not a
    number (a logged message, the header again) is handed to it instead and left out. The
    question of a decimal comma is settled on the first record, as the records may never end.
    """
    records = _Records(name, f, header, decimal)
    if records.width == 0:
        return
    if records.maybe_decimal_comma:
        raise records.ambiguous_commas()
    other = None if beside is None else records.column(beside, "the column beside")
    if column is None and other is not None and records.width == 2 and other < 2:
        column = 1 - other
    col = _chosen_column(name, records, column, option, False)
    last = max(col, other or 0)
    if last >= records.width:
        raise _no_column(name, records.width_line, last, records.width)
    for lineno, fields in records.records(skip):
        try:
            value = records.value(fields, col, lineno)
        except InputError as e:
            if skip is None:
                raise
            again = records.header is not None and [v.strip() for v in fields] == records.header
            skip(InputError(f"{name}, line {lineno}: the header line again") if again else e)
            continue
        yield lineno, value, None if other is None else fields[other].strip()


def _nonempty(table: Table, path: str, records: _Records | None = None) -> Table:
    if table.values.size == 0:
        only = " (only a header line)" if records is not None and records.header else ""
        raise InputError(f"{path} holds no values{only}")
    return table


def _read_table(
    source: Source,
    by: str,
    header: bool | None,
    label: int | str | None,
    columns: list | None,
    decimal: str | None,
) -> Table:
    """Series of one length from a text file: one per record (`by` "rows"), or one per column
    ("columns", the records being time steps: the result is a transposed view, so the values
    are held once). Left out: the label column, pandas' unnamed index and, by columns, the
    columns not chosen."""
    path = source.name
    chunk: list[list[float]] = []
    labels: list[str] = []
    with source.text() as f:
        records = _Records(path, f, header, decimal)
        width = records.width
        label_col = None if label is None else records.column(label, "--label-column")
        drop = {c for c in (label_col, 0 if records.index_column() else None) if c is not None}
        if columns is not None:
            keep = [records.column(c, "--column") for c in columns]
        else:
            keep = [c for c in range(width) if c not in drop]
        missing = [c for c in keep + sorted(drop) if c >= width]
        if missing and width:
            raise _no_column(path, records.width_line, missing[0], width)
        out = _Growing(len(keep))
        to_float = records.to_float
        for lineno, fields in records.records():
            if label_col is not None:
                labels.append(fields[label_col].strip())
            try:
                if records.unusual and not all(_plain(fields[c]) for c in keep):
                    raise ValueError
                chunk.append([to_float(fields[c]) for c in keep])
            except ValueError:  # a missing value or an error: field by field, to tell which
                chunk.append([records.value(fields, c, lineno) for c in keep])
            if len(chunk) == 4096:
                out.extend(chunk)
                chunk.clear()
    if out.n == 0 and not chunk:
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


def _read_npy(source: Source) -> NDArray[np.float64]:
    """The array of a .npy file, read into memory: a mapped file that another program
    rewrites during the run would end the process."""
    path = source.name
    try:
        a = np.lib.format.read_array(source.stream, allow_pickle=False)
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


def _text_expected(source: Source, path: str) -> None:
    """Refuse an input that is neither a .npy array nor text by its name or first bytes."""
    bare = path.lower()
    for suffix in COMPRESSED_SUFFIXES:
        bare = bare.removesuffix(suffix)
    if bare.endswith(".npz") or source.head.startswith(ZIP_MAGIC):
        raise InputError(
            f"{source.name} is a .npz or zip archive; save the series with numpy.save (.npy)"
        )
    if bare.endswith(".npy"):
        empty = " (0 bytes)" if not source.head else ""
        raise InputError(f"cannot read {path!r}: not a .npy array file{empty}")


def read_series(
    path: str,
    column: int | str | None = None,
    header: bool | None = None,
    option: str = "--column",
    inherited: bool = False,
    decimal: str | None = None,
    first_column: bool = False,
) -> Table:
    """The series stored in `path` ('-' for standard input): a .npy array (with its own shape,
    except that a single row or column is one series), or one column of a text file.

    `column` is a number from 0 or a header name (see `parse_column`); `header` True or False
    overrides the header rule; `option` is the command-line option named in messages, and an
    `inherited` column (given for another file) is ignored when this file has one column;
    `decimal` is the decimal mark of a text file, "." or ",", found out when None;
    `first_column` keeps the texts of a text file's first column beside a series read from
    another one (see Table).
    """
    with open_input(path) as source:
        if source.npy:
            a = _read_npy(source)
            if a.ndim == 2 and 1 in a.shape:
                a = a.reshape(-1)  # a column vector, or a single row
            return _nonempty(Table(a), source.name)
        _text_expected(source, path)
        return _read_column(source, column, header, option, inherited, decimal, first_column)


def read_batch(
    path: str,
    by: str = "rows",
    header: bool | None = None,
    label: int | str | None = None,
    columns: list[int | str] | None = None,
    decimal: str | None = None,
) -> Table:
    """Series of one length: a 2-D .npy array (one per row), or a text file with one series per
    row (`by` "rows") or per column ("columns"). `label` names a column to leave out (a class
    label); `columns` chooses the columns of a file by columns; `decimal` as in `read_series`."""
    with open_input(path) as source:
        if source.npy:
            return _npy_batch(_read_npy(source), source.name, by, label)
        _text_expected(source, path)
        return _read_table(source, by, header, label, columns, decimal)


def _npy_batch(a: NDArray[np.float64], path: str, by: str, label: int | str | None) -> Table:
    if a.ndim == 2 and by == "rows" and a.shape[1] == 1 and a.shape[0] > 1:
        raise InputError(
            f"{path} holds one column of {a.shape[0]:,} values (shape {a.shape}): one series, "
            "not one per row; use 'tavirel selfjoin', or --series columns"
        )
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


__all__ = [
    "DECIMAL_MARKS",
    "InputError",
    "Table",
    "display_name",
    "iter_column",
    "open_text",
    "parse_column",
    "read_batch",
    "read_series",
]
