"""Inputs opened once: pipes, process substitution, FIFOs and standard input read whole, and
compressed files read through their decompressors, by the command line as by the reader."""

import bz2
import gzip
import io
import lzma
import os
import shlex
import subprocess
import sys
from pathlib import Path

import numpy as np
import numpy.testing as npt
import pytest

import tavirel
from tavirel import _io

HERE = Path(__file__).parent
TAVIREL = f"{shlex.quote(sys.executable)} -m tavirel"
M = 50

try:
    import zstandard
except ImportError:
    zstandard = None


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    """A series of 20,000 values of two decimals, many negative, as a text file with a header
    (far longer than any pipe buffer), compressed four ways, and as a .npy file; and a batch of
    rows as text."""
    d = tmp_path_factory.mktemp("inputs")
    rng = np.random.default_rng(20)
    T = np.round(np.cumsum(rng.standard_normal(20_000)) * 3, 2)
    text = ("level\n" + "".join(f"{v:.2f}\n" for v in T)).encode()
    (d / "big.csv").write_bytes(text)
    (d / "big.csv.gz").write_bytes(gzip.compress(text))
    (d / "big.csv.bz2").write_bytes(bz2.compress(text))
    (d / "big.csv.xz").write_bytes(lzma.compress(text))
    (d / "big.dat").write_bytes(gzip.compress(text))  # found by its first bytes, not its name
    if zstandard is not None:
        (d / "big.csv.zst").write_bytes(zstandard.ZstdCompressor().compress(text))
    np.save(d / "big.npy", T)
    rows = T[:12_000].reshape(40, 300)
    (d / "rows.csv").write_text("".join(",".join(f"{v:.2f}" for v in r) + "\n" for r in rows))
    return d, T, rows


def _shell(command, folder):
    """`command` run by bash in `folder`, with TAVIREL standing for the command line."""
    return subprocess.run(
        ["bash", "-c", command.replace("TAVIREL", TAVIREL)],
        cwd=folder,
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )


# fmt: off
PIPED = [  # id, shell command that writes out.npy
    ("pipe-to-dev-stdin", f"cat big.csv | TAVIREL selfjoin /dev/stdin -m {M} -o out.npy"),
    ("pipe-to-dash", f"cat big.csv | TAVIREL selfjoin - -m {M} -o out.npy"),
    ("process-substitution-gzip", f"TAVIREL selfjoin <(gzip -dc big.csv.gz) -m {M} -o out.npy"),
    ("process-substitution", f"TAVIREL selfjoin <(cat big.csv) -m {M} -o out.npy"),
    ("fifo", (f"rm -f f.fifo; mkfifo f.fifo; (cat big.csv > f.fifo &); "
              f"TAVIREL selfjoin f.fifo -m {M} -o out.npy")),
    ("gzip-through-a-pipe", f"cat big.csv.gz | TAVIREL selfjoin - -m {M} -o out.npy"),
    ("npy-through-a-pipe", f"cat big.npy | TAVIREL selfjoin - -m {M} -o out.npy"),
    ("gzip-file", f"TAVIREL selfjoin big.csv.gz -m {M} -o out.npy"),
    ("dash-from-a-file", f"TAVIREL selfjoin - -m {M} -o out.npy < big.csv"),
]
# fmt: on


@pytest.fixture(scope="module")
def want(folder):
    _, T, _ = folder
    return tavirel.matrix_profile(T, M).distance


@pytest.mark.parametrize("command", [p[1] for p in PIPED], ids=[p[0] for p in PIPED])
def test_a_pipe_is_read_whole(folder, want, command):
    d, T, _ = folder
    (d / "out.npy").unlink(missing_ok=True)
    proc = _shell(command, d)
    assert proc.returncode == 0, proc.stderr
    assert f"{len(T):,}" in proc.stdout  # the length in the summary
    npt.assert_array_equal(np.load(d / "out.npy"), want)


def test_batch_reads_a_pipe(folder):
    d, _, rows = folder
    proc = _shell("cat rows.csv | TAVIREL batch - -m 20 -o rows-out.npy", d)
    assert proc.returncode == 0, proc.stderr
    npt.assert_array_equal(np.load(d / "rows-out.npy"), tavirel.matrix_profile(rows, 20).distance)


COMPRESSED = ["big.csv.gz", "big.csv.bz2", "big.csv.xz", "big.dat"] + [
    pytest.param(
        "big.csv.zst",
        marks=pytest.mark.skipif(zstandard is None, reason="the zstandard package is missing"),
    )
]


@pytest.mark.parametrize("name", COMPRESSED)
def test_compressed_files_read_to_the_exact_series(folder, name):
    d, T, _ = folder
    table = _io.read_series(str(d / name))
    npt.assert_array_equal(table.values, T)
    assert table.header_line == 1


def test_compressed_npy_and_standard_input_in_process(folder):
    d, T, _ = folder
    packed = d / "big.npy.xz"
    packed.write_bytes(lzma.compress((d / "big.npy").read_bytes()))
    npt.assert_array_equal(_io.read_series(str(packed)).values, T)
    with open(d / "big.csv.bz2", "rb") as f:
        saved = os.dup(0)  # '-' reads descriptor 0 itself
        try:
            os.dup2(f.fileno(), 0)
            table = _io.read_series("-")
        finally:
            os.dup2(saved, 0)
            os.close(saved)
    npt.assert_array_equal(table.values, T)


# fmt: off
DAMAGED = [  # id, bytes from the text, message
    ("gzip-cut-off", lambda t: gzip.compress(t)[:-100], "compressed data end too early"),
    ("gzip-damaged", lambda t: gzip.compress(t)[:200] + b"\0" * 300, "cannot read"),
    ("xz-cut-off", lambda t: lzma.compress(t)[: len(lzma.compress(t)) // 2], "cannot read"),
]
# fmt: on


@pytest.mark.parametrize("make, message", [c[1:] for c in DAMAGED], ids=[c[0] for c in DAMAGED])
def test_damaged_compressed_data_are_refused(folder, tmp_path, make, message):
    d, _, _ = folder
    path = tmp_path / "x.csv.gz"
    path.write_bytes(make((d / "big.csv").read_bytes()))
    with pytest.raises(_io.InputError, match=message):
        _io.read_series(str(path))


def test_zstd_without_its_package_says_what_to_install(folder, tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "zstandard", None)
    path = tmp_path / "x.zst"
    path.write_bytes(b"\x28\xb5\x2f\xfd" + b"\0" * 20)
    with pytest.raises(_io.InputError, match="install the zstandard package"):
        _io.read_series(str(path))


def test_a_live_pipe_is_read_as_it_is_written():
    """The reader hands on what has arrived: the first values of a pipe that stays open are
    read before it ends."""
    r, w = os.pipe()
    os.write(w, b"v\n1.5\n2.5\n3.5\n")
    with _io.open_text(f"/dev/fd/{r}") as (name, text):
        values = _io.iter_column(text, name)
        assert [next(values)[1] for _ in range(3)] == [1.5, 2.5, 3.5]
    os.close(w)
    os.close(r)


def test_a_file_is_opened_once(tmp_path, monkeypatch):
    path = tmp_path / "x.csv"
    path.write_text("1\n2\n3\n")
    opened = []
    real = io.open

    def counting(file, *args, **kwargs):
        opened.append(file)
        return real(file, *args, **kwargs)

    monkeypatch.setattr("builtins.open", counting)
    _io.read_series(str(path))
    _io.read_batch(str(path))
    assert opened == [str(path)] * 2
