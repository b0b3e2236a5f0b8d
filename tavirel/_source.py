"""Opening an input once, whatever it is: a file, a pipe, a FIFO, process substitution or standard
input ('-'), compressed with gzip, bzip2, xz or zstd, or not.

Its first bytes are read to tell what it holds (the compression by its signature, then a .npy
array or text and the text's encoding) and are handed back ahead of the rest, so nothing is read
twice: a pipe, which can be read only once, is read whole.
"""

from __future__ import annotations

import bz2
import codecs
import contextlib
import gzip
import io
import lzma
import sys
import zlib
from collections.abc import Iterator
from dataclasses import dataclass
from typing import IO, Any

NPY_MAGIC = b"\x93NUMPY"
ZIP_MAGIC = b"PK\x03\x04"
STDIN = "-"
COMPRESSED_SUFFIXES = (".gz", ".bz2", ".xz", ".zst")
_HEAD = 10  # enough bytes for every signature below
_BZIP2_BLOCK = (b"1AY&SY", b"\x17rE8P\x90")  # a first block, or the end of an empty stream


class InputError(Exception):
    """An input that cannot be read as a series; the message names it and, where there is one,
    the line."""


@dataclass
class Source:
    """An open input.

    Attributes
    ----------
    name : str
        The input as named in messages.
    stream : binary file
        Its bytes from the first, decompressed.
    head : bytes
        Its first bytes (fewer only when it is that short).
    """

    name: str
    stream: IO[bytes]
    head: bytes

    @property
    def npy(self) -> bool:
        """Whether it holds a .npy array."""
        return self.head.startswith(NPY_MAGIC)

    def text(self) -> IO[str]:
        """The stream as text: UTF-16 after its byte-order mark, otherwise UTF-8 with or
        without one; line ends are left to the csv module."""
        utf16 = self.head[:2] in (codecs.BOM_UTF16_LE, codecs.BOM_UTF16_BE)
        return io.TextIOWrapper(
            self.stream, encoding="utf-16" if utf16 else "utf-8-sig", newline=""
        )


def display_name(path: str) -> str:
    """The input `path` as messages name it."""
    return "standard input" if path == STDIN else path


@contextlib.contextmanager
def open_input(path: str) -> Iterator[Source]:
    """`path` (or standard input for '-') opened once, decompressed when its first bytes say it
    is compressed; InputError when it cannot be opened or its data are damaged."""
    name = display_name(path)
    with contextlib.ExitStack() as stack:
        try:
            raw = open(0, "rb", closefd=False) if path == STDIN else open(path, "rb")  # noqa: SIM115
        except OSError as e:
            raise InputError(f"cannot read {path!r}: {e.strerror or e}") from None
        stack.enter_context(raw)
        stream, head = _rewound(raw, name)
        kind = _compression(head)
        if kind is not None:
            unpacked = stack.enter_context(_decompressor(kind, stream, name))
            stream, head = _rewound(unpacked, name, may_seek=False)
        yield Source(name, stream, head)


def _compression(head: bytes) -> str | None:
    """The compression whose signature `head` starts with, if any."""
    if head.startswith(b"\x1f\x8b\x08"):
        return "gzip"
    if head.startswith(b"BZh") and head[3:4].isdigit() and head[4:10] in _BZIP2_BLOCK:
        return "bzip2"
    if head.startswith(b"\xfd7zXZ\x00"):
        return "xz"
    if head.startswith(b"\x28\xb5\x2f\xfd"):
        return "zstd"
    return None


def _decompressor(kind: str, packed: IO[bytes], name: str) -> Any:
    if kind == "gzip":
        return gzip.GzipFile(fileobj=packed, mode="rb")
    if kind == "bzip2":
        return bz2.BZ2File(packed)
    if kind == "xz":
        return lzma.LZMAFile(packed)
    try:
        import zstandard  # type: ignore[import-not-found]
    except ImportError:
        raise InputError(
            f"{name} is compressed with zstd: install the zstandard package "
            "(pip install 'tavirel[zstd]') or decompress it first (zstd -d)"
        ) from None
    return zstandard.ZstdDecompressor().stream_reader(packed, read_across_frames=True)


def _rewound(f: IO[bytes], name: str, may_seek: bool = True) -> tuple[IO[bytes], bytes]:
    """The first bytes of `f`, and a stream of all of `f` from the first byte: `f` itself sought
    back when it can seek, else one that hands the first bytes back before reading on. A
    decompressor is never sought (gzip's claims it can even over a pipe)."""
    start = f.tell() if may_seek and f.seekable() else None
    head = _guarded(name, lambda: _read_head(f))
    if start is not None:
        f.seek(start)
        return f, head
    return io.BufferedReader(_Replayed(head, f, name)), head


def _read_head(f: IO[bytes]) -> bytes:
    head = b""
    while len(head) < _HEAD:
        more = f.read(_HEAD - len(head))
        if not more:
            break
        head += more
    return head


def _guarded(name: str, read: Any) -> Any:
    """read(), with a damaged compressed stream or a failed read turned into InputError."""
    try:
        return read()
    except _read_errors() as e:
        raise InputError(f"cannot read {name!r}: {_why(e)}") from None


def _read_errors() -> tuple[type[Exception], ...]:
    """What a failed read or each decompressor raises on damaged data."""
    errors: tuple[type[Exception], ...] = (OSError, EOFError, lzma.LZMAError, zlib.error)
    zstandard = sys.modules.get("zstandard")
    return errors + ((zstandard.ZstdError,) if zstandard is not None else ())


def _why(e: Exception) -> str:
    if isinstance(e, OSError) and e.strerror:
        return e.strerror
    if isinstance(e, EOFError):
        return "the compressed data end too early (a cut-off file?)"
    return f"damaged compressed data ({e})"


class _Replayed(io.RawIOBase):
    """The bytes of a stream that cannot seek, its first bytes given back before the rest."""

    def __init__(self, head: bytes, rest: IO[bytes], name: str):
        self._head = head  # the part of the first bytes not yet handed back
        self._rest = rest
        self._name = name

    def readable(self) -> bool:
        return True

    def readinto(self, b: Any) -> int:
        if self._head:
            k = min(len(b), len(self._head))
            b[:k] = self._head[:k]
            self._head = self._head[k:]
            return k
        # what has arrived, in one read at most, so a live pipe is read as it is written (a
        # buffered reader's readinto1 may wait for more when it holds less than asked)
        more = _guarded(self._name, lambda: self._rest.read1(len(b)))
        b[: len(more)] = more
        return len(more)
