"""Output files: checked before any work, written to temporary files beside them, and moved into
place together once every one of them is complete, so that a failed or stopped run keeps the
older files as they were."""

from __future__ import annotations

import contextlib
import errno
import os
import secrets
import signal
import stat
import threading
from collections.abc import Callable, Iterator, Sequence
from typing import IO, Any

import numpy as np
from numpy.typing import NDArray

DATA_SUFFIXES = (".npy", ".csv")
PICTURE_SUFFIXES = (".png", ".svg", ".pdf")
HANDLED_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class OutputError(Exception):
    """An output that cannot be written; the message names it and says why in one line."""


class Stopped(BaseException):
    """The process was asked to stop (Ctrl-C, SIGTERM, SIGHUP) while signals were handled."""

    def __init__(self, signum: int):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


# Temporary files that exist right now, to be removed when a signal ends the process.
_temporaries: set[str] = set()
# While held (a count, for nesting), a signal is remembered instead of raised, so that creating,
# renaming and removing a temporary file and recording it happen together or not at all.
_held = 0
_pending: int | None = None


def _on_signal(signum: int, frame: object) -> None:
    global _pending
    if _held:
        _pending = signum
    else:
        raise Stopped(signum)


@contextlib.contextmanager
def _holding_signals() -> Iterator[None]:
    global _held, _pending
    _held += 1
    try:
        yield
    finally:
        _held -= 1
        if not _held and _pending is not None:
            signum, _pending = _pending, None
            raise Stopped(signum)


def stop_on_signals() -> contextlib.AbstractContextManager[None]:
    """Turn SIGINT, SIGTERM and SIGHUP, unless ignored, into `Stopped` in the main thread, so
    that every temporary file is removed on the way out; the previous handlers come back
    afterwards."""
    return handling_signals(_on_signal)


@contextlib.contextmanager
def handling_signals(handler: Callable[[int, Any], None]) -> Iterator[None]:
    """While inside, SIGINT, SIGTERM and SIGHUP, unless ignored, call `handler` in the main
    thread; the previous handlers come back afterwards."""
    if threading.current_thread() is not threading.main_thread():
        yield  # only the main thread receives signals
        return
    # A signal ignored by whoever started us (nohup, a shell's background job) stays ignored.
    previous = {
        s: signal.signal(s, handler)
        for s in HANDLED_SIGNALS
        if signal.getsignal(s) is not signal.SIG_IGN
    }
    try:
        yield
    finally:
        for s, before in previous.items():
            signal.signal(s, before)


def _create_temporary(path: str) -> tuple[int, str]:
    """A new, empty temporary file in the folder of `path`: its descriptor and name. It has
    the mode and, where the process may set it, the owner of the file at `path`, before a byte
    is written to it; without one, the mode of any new file."""
    folder, base = os.path.split(path)
    suffix = os.path.splitext(base)[1]  # writers that take a name read the format from it
    try:
        older: os.stat_result | None = os.stat(path)
    except FileNotFoundError:
        older = None
    # 0o666 less the umask, as for any new file (the umask itself is never changed); in place of
    # an older file, private until it has that file's owner and mode
    mode = 0o666 if older is None else 0o600
    while True:
        tmp = os.path.join(folder, f".{base}.{secrets.token_hex(4)}.tmp{suffix}")
        with _holding_signals():
            try:
                fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, mode)
            except FileExistsError:
                continue
            _temporaries.add(tmp)
        break
    if older is not None:
        try:
            _take_owner_and_mode(fd, older)
        except OSError:
            os.close(fd)
            _remove_temporary(tmp)
            raise
    return fd, tmp


def _take_owner_and_mode(fd: int, older: os.stat_result) -> None:
    """Give the file open as `fd` the owner, group and mode of `older`, the owner and group as
    far as the process may (root may give any; others their own groups)."""
    st = os.fstat(fd)
    if (st.st_uid, st.st_gid) != (older.st_uid, older.st_gid):
        try:
            os.fchown(fd, older.st_uid, older.st_gid)
        except PermissionError:
            with contextlib.suppress(PermissionError):
                os.fchown(fd, -1, older.st_gid)
    os.fchmod(
        fd, stat.S_IMODE(older.st_mode)
    )  # after the owner: a change of owner clears set-id bits


def _remove_temporary(tmp: str) -> None:
    with _holding_signals():
        with contextlib.suppress(FileNotFoundError):
            os.unlink(tmp)
        _temporaries.discard(tmp)


def _move_into_place(tmp: str, path: str) -> None:
    with _holding_signals():
        os.replace(tmp, path)
        _temporaries.discard(tmp)


def remove_temporaries() -> None:
    """Remove every temporary file still open; for a process that ends at once."""
    for tmp in list(_temporaries):
        _remove_temporary(tmp)


def _read_only(path: str, st: os.stat_result) -> bool:
    # Write bits are looked at as well as access(): root may write anywhere, but a file whose
    # owner took all write bits away was meant to stay as it is.
    return not st.st_mode & 0o222 or not os.access(path, os.W_OK)


def _writable_target(path: str) -> str:
    """The file that writing `path` replaces (a symbolic link's target), or OSError when that
    is a folder, anything else but a regular file (a device, a named pipe, a socket), or a
    read-only file."""
    target = os.path.realpath(path)
    with contextlib.suppress(FileNotFoundError):
        st = os.stat(target)
        if stat.S_ISDIR(st.st_mode):
            raise IsADirectoryError(errno.EISDIR, "it is a folder", path)
        if not stat.S_ISREG(st.st_mode):
            what = _NOT_REGULAR.get(stat.S_IFMT(st.st_mode), "a special file")
            shown = f" ({target})" if target != os.path.abspath(path) else ""
            raise FileExistsError(
                errno.EEXIST, f"it is {what}{shown}; only regular files are replaced", path
            )
        if _read_only(target, st):
            raise PermissionError(errno.EACCES, "the file is read-only", path)
    return target


_NOT_REGULAR = {
    stat.S_IFCHR: "a character device",
    stat.S_IFBLK: "a block device",
    stat.S_IFIFO: "a named pipe",
    stat.S_IFSOCK: "a socket",
}


@contextlib.contextmanager
def atomic_output(path: str | os.PathLike[str]) -> Iterator[IO[bytes]]:
    """A binary file that replaces `path` only once it is completely written.

    The data go to a temporary file in the same folder, which is renamed over `path` at the
    end, so a reader never sees a half-written file and a failure leaves `path` as it was. A
    new file gets the permissions of any new file (0o666 less the umask), a replaced one keeps
    its mode and, where the process may set it, its owner; an existing read-only `path` is
    refused with PermissionError, and anything but a regular file with another OSError.
    """
    target = _writable_target(os.fspath(path))
    fd, tmp = _create_temporary(target)
    try:
        with os.fdopen(fd, "wb") as f:
            yield f
            f.flush()
            os.fsync(f.fileno())
        _move_into_place(tmp, target)
    finally:
        if tmp in _temporaries:
            _remove_temporary(tmp)


def _why(e: OSError) -> str:
    if e.errno in (errno.ENOSPC, errno.EDQUOT):
        return "the disk is full" if e.errno == errno.ENOSPC else "the disk quota is used up"
    return (e.strerror or str(e)).rstrip(".")


class Outputs:
    """The files one run writes: checked with `plan` before the work, written to temporary
    files with `open` or `temporary`, and moved into place together by `commit`.

    Leaving the ``with`` block without `commit` (an error, a signal) removes every temporary
    file and leaves every existing file as it was.
    """

    def __init__(self, inputs: Sequence[str]):
        self._inputs = list(inputs)
        self._targets: dict[str, str] = {}  # output as given -> file it replaces
        self._written: dict[str, str] = {}  # output as given -> its temporary file

    def __enter__(self) -> Outputs:
        return self

    def __exit__(self, *exc: object) -> None:
        for tmp in self._written.values():
            if tmp in _temporaries:
                _remove_temporary(tmp)

    def plan(self, path: str, suffixes: tuple[str, ...] = DATA_SUFFIXES) -> None:
        """Refuse now an output that could not be written after the work: an unknown format,
        a missing or unwritable folder, a read-only file, an input of the run, or the same file
        as another output."""
        if not path.lower().endswith(suffixes):
            names = ", ".join(suffixes[:-1]) + " or " + suffixes[-1]
            raise OutputError(f"output {path!r} must end in {names}")
        try:
            target = _writable_target(path)
        except OSError as e:
            raise OutputError(f"cannot write {path!r}: {e.strerror}") from None
        folder = os.path.dirname(target)
        if not os.path.isdir(folder):
            shown = os.path.dirname(path) or "."
            raise OutputError(f"cannot write {path!r}: folder {shown!r} does not exist")
        for given in self._inputs:
            if _same_file(target, given):
                raise OutputError(
                    f"output {path!r} is the input file {given!r}; write to another file"
                )
        for other, other_target in self._targets.items():
            if _same_file(target, other_target) or target == other_target:
                raise OutputError(f"outputs {other!r} and {path!r} are the same file")
        try:  # a file of our own in that folder is the only sure test of permissions and space
            fd, tmp = _create_temporary(target)
        except OSError as e:
            raise OutputError(f"cannot write {path!r}: {_why(e)}") from None
        os.close(fd)
        _remove_temporary(tmp)
        self._targets[path] = target

    @contextlib.contextmanager
    def temporary(self, path: str) -> Iterator[str]:
        """The name of an empty temporary file for `path`, for writers that take a name; a
        failed write says why in one line."""
        fd, tmp = self._start(path)
        os.close(fd)
        try:
            yield tmp
        except OSError as e:
            raise OutputError(f"cannot write {path!r}: {_why(e)}") from None

    @contextlib.contextmanager
    def open(self, path: str) -> Iterator[IO[bytes]]:
        """The temporary file of `path`, open for writing; a failed write says why in one
        line (a full disk among others)."""
        fd, _ = self._start(path)
        try:
            with os.fdopen(fd, "wb") as f:
                yield f
                f.flush()
                os.fsync(f.fileno())
        except OSError as e:
            raise OutputError(f"cannot write {path!r}: {_why(e)}") from None

    def _start(self, path: str) -> tuple[int, str]:
        if path not in self._targets:
            raise RuntimeError(f"output {path!r} was not planned")
        try:
            fd, tmp = _create_temporary(self._targets[path])
        except OSError as e:
            raise OutputError(f"cannot write {path!r}: {_why(e)}") from None
        self._written[path] = tmp
        return fd, tmp

    def commit(self) -> None:
        """Move every written file into place, once all of them are complete."""
        for path, tmp in self._written.items():
            try:
                _move_into_place(tmp, self._targets[path])
            except OSError as e:
                raise OutputError(f"cannot write {path!r}: {_why(e)}") from None


def _same_file(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


class _Sink:
    """Hands np.save plain write() calls, so a short write raises the OSError of the file
    (ENOSPC) rather than NumPy's own message about bytes requested and written."""

    def __init__(self, f: IO[bytes]):
        self.write = f.write


def write_profile(
    f: IO[bytes],
    path: str,
    P: NDArray[np.float64],
    index: NDArray[np.int64] | None = None,
    neighbours: bool = False,
) -> None:
    """Write a profile (one per row when 2-D) to `f` in the format named by `path`'s suffix.
    With `neighbours`, P's last axis holds each window's k nearest neighbours.

    .npy: the float64 array, or with `index` a structured array of fields ``distance`` and
    ``index``. .csv: one value per line (one profile per line when 2-D), or with `index` the
    columns ``distance,index`` under that header line (1-D profiles only); k neighbours: k
    distances per line, with `index` followed by k indices, under the header
    ``distance_1,...,distance_k,index_1,...,index_k``.
    """
    if neighbours and not path.lower().endswith(".npy"):
        if P.ndim != 2:
            raise ValueError("the neighbours of several profiles go to a .npy file")
        if index is not None:
            k = P.shape[1]
            names = [f"distance_{j}" for j in range(1, k + 1)] + [
                f"index_{j}" for j in range(1, k + 1)
            ]
            f.write((",".join(names) + "\n").encode())
            for start in range(0, len(P), max(1, 65536 // k)):
                part = P[start : start + max(1, 65536 // k)].tolist()
                ids = index[start : start + max(1, 65536 // k)].tolist()
                text = "".join(
                    ",".join(map(repr, r)) + "," + ",".join(map(str, i)) + "\n"
                    for r, i in zip(part, ids)
                )
                f.write(text.encode())
            return
        _write_csv(f, P, None)
        return
    if path.lower().endswith(".npy"):
        if index is not None:
            both = np.empty(P.shape, dtype=[("distance", "<f8"), ("index", "<i8")])
            both["distance"], both["index"] = P, index
            np.lib.format.write_array(_Sink(f), both, allow_pickle=False)
        else:
            np.lib.format.write_array(_Sink(f), np.ascontiguousarray(P), allow_pickle=False)
    else:
        if index is not None and P.ndim != 1:
            raise ValueError("indices of several profiles go to a .npy file")
        _write_csv(f, P, index)


def _write_csv(f: IO[bytes], P: NDArray[np.float64], index: NDArray[np.int64] | None) -> None:
    # repr() is the shortest text that reads back as the same float64
    rows = P.reshape(len(P), -1)
    if index is not None:
        f.write(b"distance,index\n")
    step = max(1, 65536 // max(rows.shape[1], 1))
    for start in range(0, len(rows), step):
        part = rows[start : start + step].tolist()
        if index is not None:
            ids = index[start : start + step].tolist()
            text = "".join(f"{r[0]!r},{i}\n" for r, i in zip(part, ids))
        else:
            text = "".join(",".join(map(repr, r)) + "\n" for r in part)
        f.write(text.encode())
