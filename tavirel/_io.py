"""Reading series from .npy and text files, writing results atomically."""

from __future__ import annotations

import contextlib
import os
import tempfile
from collections.abc import Callable, Iterator
from typing import IO

import numpy as np
from numpy.typing import NDArray

OUTPUT_SUFFIXES = (".npy", ".csv")


class InputError(Exception):
    """A file that cannot be read as a series; the message names the file and the line."""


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


def _splitter(line: str) -> Callable[[str], list[str]]:
    """How to split the lines of a file whose first line is `line`."""
    sep = next((c for c in ",;\t" if c in line), None)
    return lambda s: [f.strip().strip('"') for f in s.split(sep)]


def _is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


def _looks_like_name(text: str) -> bool:
    return bool(text) and (text[0].isalpha() or text[0] in "_'\"") and not _is_number(text)


def _content_lines(f: IO[str]) -> Iterator[tuple[int, str]]:
    """Line numbers and stripped lines, without blank lines and # comments."""
    for lineno, line in enumerate(f, 1):
        s = line.strip()
        if s and not s.startswith("#"):
            yield lineno, s


def _open_text(path: str) -> IO[str]:
    try:
        return open(path, encoding="utf-8")
    except OSError as e:
        raise InputError(f"cannot read {path!r}: {e.strerror}") from None


def _parse(path: str, lineno: int, text: str) -> float:
    try:
        return float(text)
    except ValueError:
        raise InputError(f"{path}, line {lineno}: {text!r} is not a number") from None


def _read_column(path: str, column: str | None) -> NDArray[np.float64]:
    """One value per line, or one column of a delimited file, read line by line.

    The first line is a header when none of its fields is a number. A column name given for a
    file of one value per line without a header is ignored, so that one --column serves two
    inputs of different layouts.
    """
    out = _Growing()
    chunk: list[float] = []
    with _open_text(path) as f:
        lines = _content_lines(f)
        try:
            first = next(lines, None)
            if first is None:
                raise InputError(f"{path} holds no values")
            split = _splitter(first[1])
            fields = split(first[1])
            header = not any(map(_is_number, fields)) and any(map(_looks_like_name, fields))
            col = _column_index(path, first[0], fields, header, column)
            if not header:
                lines = _chain_first(*first, lines)
            for lineno, s in lines:
                fields = split(s)
                if col >= len(fields):
                    raise InputError(
                        f"{path}, line {lineno}: no column {col + 1} (the line has "
                        f"{len(fields)} value{'s' if len(fields) != 1 else ''})"
                    )
                chunk.append(_parse(path, lineno, fields[col]))
                if len(chunk) == 65536:
                    out.extend(chunk)
                    chunk.clear()
        except UnicodeDecodeError as e:
            raise InputError(f"cannot read {path!r}: not a text file ({e.reason})") from None
    out.extend(chunk)
    return out.result()


def _column_index(
    path: str, lineno: int, fields: list[str], header: bool, column: str | None
) -> int:
    if column is None:
        if len(fields) > 1:
            raise InputError(
                f"{path}, line {lineno}: {len(fields)} values on one line; choose one with "
                "--column NAME or --column NUMBER (from 1)"
            )
        return 0
    if column.isdigit():
        if int(column) < 1:
            raise InputError("--column counts from 1")
        return int(column) - 1
    if header:
        if column not in fields:
            raise InputError(
                f"{path}: no column named {column!r} in the header ({', '.join(fields)})"
            )
        return fields.index(column)
    if len(fields) > 1:
        raise InputError(f"{path} has no header line to find the column {column!r} in")
    return 0


def _read_rows(path: str) -> NDArray[np.float64]:
    """One series per line, values separated by commas, semicolons, tabs or spaces."""
    out: _Growing | None = None
    chunk: list[list[float]] = []
    split = None
    with _open_text(path) as f:
        try:
            for lineno, s in _content_lines(f):
                if split is None:
                    split = _splitter(s)
                    if all(_looks_like_name(v) for v in split(s)):
                        continue  # a header line
                row = [_parse(path, lineno, v) for v in split(s)]
                if out is None:
                    out = _Growing(len(row))
                elif len(row) != out.width:
                    raise InputError(
                        f"{path}, line {lineno}: {len(row)} values, but the rows above have "
                        f"{out.width}"
                    )
                chunk.append(row)
                if len(chunk) == 4096:
                    out.extend(chunk)
                    chunk.clear()
        except UnicodeDecodeError as e:
            raise InputError(f"cannot read {path!r}: not a text file ({e.reason})") from None
    if out is None:
        raise InputError(f"{path} holds no values")
    out.extend(chunk)
    return out.result()


def _chain_first(lineno: int, s: str, rest: Iterator[tuple[int, str]]):
    yield lineno, s
    yield from rest


def _read_npy(path: str) -> NDArray[np.float64]:
    try:
        a = np.load(path, mmap_mode="r", allow_pickle=False)
    except OSError as e:
        if e.strerror:
            raise InputError(f"cannot read {path!r}: {e.strerror}") from None
        raise InputError(f"cannot read {path!r}: {e}") from None
    except ValueError as e:
        raise InputError(f"cannot read {path!r}: not a .npy array file ({e})") from None
    if a.dtype.kind not in "biuf":
        raise InputError(f"{path} holds {a.dtype} values, not real numbers")
    # A float64 array in C order stays memory-mapped: the computation reads the file's pages.
    return np.ascontiguousarray(a, dtype=np.float64)


def read_series(path: str, column: str | None = None) -> NDArray[np.float64]:
    """The series stored in `path`: a .npy array, or a text file read line by line.

    A text file holds one value per line, or delimited columns of which `column` (a name from
    the header line or a number counting from 1) is taken. Blank lines and lines starting
    with ``#`` are skipped. A .npy file is returned with its own shape.
    """
    if path.endswith(".npy"):
        a = _read_npy(path)
    else:
        a = _read_column(path, column)
    if a.size == 0:
        raise InputError(f"{path} holds no values")
    return a


def read_rows(path: str) -> NDArray[np.float64]:
    """Series of the same length, one per row: a 2-D .npy array or one series per text line."""
    a = _read_npy(path) if path.endswith(".npy") else _read_rows(path)
    if a.size == 0:
        raise InputError(f"{path} holds no values")
    return a


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


@contextlib.contextmanager
def atomic_output(path: str) -> Iterator[IO[bytes]]:
    """A binary file that replaces `path` only once it is completely written.

    The data go to a temporary file in the same folder, which is renamed over `path` at the
    end, so a reader never sees a half-written file and a failure leaves `path` as it was.
    """
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=f".{os.path.basename(path)}.", suffix=".tmp")
    try:
        with os.fdopen(fd, "wb") as f:
            yield f
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, 0o666 & ~_umask())
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(tmp)
        raise


def check_output(path: str, suffixes: tuple[str, ...] = OUTPUT_SUFFIXES) -> None:
    """Refuse, before any work is done, an output path that cannot be written."""
    if not path.lower().endswith(suffixes):
        raise InputError(f"output {path!r} must end in {' or '.join(suffixes)}")
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise InputError(f"cannot write {path!r}: folder {folder!r} does not exist")
    if os.path.isdir(path):
        raise InputError(f"cannot write {path!r}: it is a folder")


def write_array(path: str, a: NDArray[np.float64]) -> None:
    """Write `a` to `path` atomically: .npy, or .csv with one row of values per line."""
    with atomic_output(path) as f:
        if path.lower().endswith(".npy"):
            np.save(f, a)
        else:
            np.savetxt(f, a.reshape(len(a), -1), fmt="%.17g", delimiter=",")
