"""The tavirel command, run end to end in fresh interpreters."""

import fcntl
import importlib.util
import os
import pty
import re
import signal
import stat
import struct
import subprocess
import sys
import termios
import time
from pathlib import Path

import numpy as np
import numpy.testing as npt
import pytest
from conftest import AS_FROM_A_TERMINAL

import tavirel
from tavirel import _plot, cli
from tavirel._inputs import selfjoin_pairs
from tavirel.cli import _run, _summary


def tavirel_cmd(*args, cwd, code=None):
    """Runs ``python -m tavirel ARGS`` (or `code`) in `cwd` with the installed package (`cwd` is
    never the source folder, whose tavirel/ lacks the compiled engine)."""
    argv = [sys.executable, "-c", code, *args] if code else [sys.executable, "-m", "tavirel", *args]
    return subprocess.run(argv, cwd=cwd, capture_output=True, text=True, timeout=300, check=False)


@pytest.fixture
def series(rng):
    """Noise with one shape planted at 100 and 450 (m = 30)."""
    T = rng.standard_normal(600)
    T[100:130] = T[450:480] = 3 * np.sin(np.linspace(0, 2 * np.pi, 30))
    return T


def _text(T):
    return "".join(f"{v:.17g}\n" for v in T)


INPUTS = [  # id, file name, contents from T, extra arguments
    ("npy", "in.npy", None, []),
    ("one-per-line", "in.txt", _text, []),
    (
        "comments-and-blanks",
        "in.txt",
        lambda T: "# sensor 7\n\n" + _text(T[:300]) + "\n  \n" + _text(T[300:]),
        [],
    ),
    ("single-name-header", "in.csv", lambda T: "value\n" + _text(T), []),
    (
        "named-column",
        "in.csv",
        lambda T: "time,value\n" + "".join(f"{i},{v:.17g}\n" for i, v in enumerate(T)),
        ["--column", "value"],
    ),
    (
        "numbered-column-tabs",
        "in.tsv",
        lambda T: "".join(f"{i}\t{v:.17g}\t0\n" for i, v in enumerate(T)),
        ["--column", "2"],
    ),
]


@pytest.mark.parametrize(
    "name, contents, extra", [c[1:] for c in INPUTS], ids=[c[0] for c in INPUTS]
)
@pytest.mark.parametrize("out", ["out.npy", "out.csv"])
def test_selfjoin_reads_each_format_and_writes_the_profile(
    tmp_path, series, name, contents, extra, out
):
    if contents is None:
        np.save(tmp_path / name, series)
    else:
        (tmp_path / name).write_text(contents(series))
    proc = tavirel_cmd("selfjoin", name, "-m", "30", "-o", out, *extra, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    P = np.load(tmp_path / out) if out.endswith(".npy") else np.loadtxt(tmp_path / out)
    npt.assert_array_equal(P, tavirel.matrix_profile(series, 30).distance)
    motif_row = next(line for line in proc.stdout.splitlines() if "motif 1" in line)
    assert sorted(map(int, motif_row.split()[2:4])) == [100, 450]


def test_summary_is_an_aligned_table(tmp_path, series):
    np.save(tmp_path / "in.npy", series)
    proc = tavirel_cmd("selfjoin", "in.npy", "-m", "30", "--top", "2", cwd=tmp_path)
    facts, top = proc.stdout.split("\n\n")
    rows = dict(line.split(None, 1) for line in facts.splitlines())
    assert rows["length"] == "600" and rows["window"].startswith("30, z-normalized")
    assert rows["pairs"] == f"{selfjoin_pairs(600, 30):,}"
    assert rows["speed"].endswith("pairs/s")
    lines = top.splitlines()
    assert [line.split()[0] + line.split()[1] for line in lines[1:]] == [
        "motif1",
        "motif2",
        "discord1",
        "discord2",
    ]
    # right-aligned columns end at the same place on every line
    assert len({len(line) for line in lines}) == 1


def test_raw_abjoin_of_two_layouts_to_csv(tmp_path, rng):
    A, B = rng.standard_normal(300), rng.standard_normal(200)
    B[50:75] = A[120:145]
    (tmp_path / "a.csv").write_text(
        "t;value\n" + "".join(f"{i};{v:.17g}\n" for i, v in enumerate(A))
    )
    (tmp_path / "b.txt").write_text(_text(B))  # one value per line: --column does not apply
    args = ["a.csv", "b.txt", "-m", "25", "--column", "value", "--raw", "-o", "p.csv"]
    proc = tavirel_cmd("abjoin", *args, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    npt.assert_array_equal(
        np.loadtxt(tmp_path / "p.csv"), tavirel.matrix_profile(A, 25, B, normalize=False).distance
    )
    match = next(line for line in proc.stdout.splitlines() if "match 1" in line).split()
    assert match[2:4] == ["120", "50"]


@pytest.mark.parametrize("index", [False, True], ids=["distances", "with-index"])
def test_k_neighbours_are_written_as_columns(tmp_path, series, index):
    np.save(tmp_path / "in.npy", series)
    np.save(tmp_path / "rows.npy", np.stack([series[:300], series[300:]]))
    more = ["--index"] if index else []
    proc = tavirel_cmd("selfjoin", "in.npy", "-m", "30", "--k", "3", "-o", "p.csv", *more,
                       cwd=tmp_path)  # fmt: skip
    assert proc.returncode == 0, proc.stderr
    want = tavirel.matrix_profile(series, 30, k=3)
    lines = (tmp_path / "p.csv").read_text().splitlines()
    if index:
        assert lines[0] == "distance_1,distance_2,distance_3,index_1,index_2,index_3"
        table = np.loadtxt(tmp_path / "p.csv", delimiter=",", skiprows=1)
        npt.assert_array_equal(table[:, 3:], want.index)
    else:
        table = np.loadtxt(tmp_path / "p.csv", delimiter=",")
    npt.assert_array_equal(table[:, :3], want.distance)
    motif_row = next(line for line in proc.stdout.splitlines() if "motif 1" in line)
    assert sorted(map(int, motif_row.split()[2:4])) == [100, 450]  # from the nearest ones
    proc = tavirel_cmd("batch", "rows.npy", "-m", "30", "--k", "2", "-o", "p.npy", *more,
                       cwd=tmp_path)  # fmt: skip
    assert proc.returncode == 0, proc.stderr
    got, want = (
        np.load(tmp_path / "p.npy"),
        tavirel.matrix_profile(np.stack([series[:300], series[300:]]), 30, k=2),
    )
    npt.assert_array_equal(got["distance"] if index else got, want.distance)
    if index:
        npt.assert_array_equal(got["index"], want.index)


def _on_terminal(argv, cwd):
    """Runs argv with stderr on a pseudo-terminal; returns the exit status and what stderr got."""
    master, slave = pty.openpty()
    # 24 rows of 80 columns: a new pseudo-terminal has none, and the bar fits itself to them
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    proc = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    seen = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the other side closed
            break
        if not chunk:
            break
        seen += chunk
    os.close(master)
    return proc.wait(timeout=300), seen.decode(errors="replace")


@pytest.mark.parametrize("source", ["npy", "text"])
def test_batch_in_chunks_with_progress_only_on_a_terminal(tmp_path, rng, source):
    T = rng.standard_normal((7, 120))
    if source == "npy":
        np.save(tmp_path / "rows.npy", T)
        name = "rows.npy"
    else:
        rows = "".join(",".join(f"{v:.17g}" for v in r) + "\n" for r in T)
        (tmp_path / "rows.csv").write_text(rows)
        name = "rows.csv"
    # a tiny rate makes every chunk one multiple of the core count, so several chunks run
    code = (
        "import sys; from tavirel import cli; from tavirel.cli import _run, batch; "
        "_run.PAIRS_PER_SECOND_PER_CORE = 1.0; batch.PROGRESS_AFTER_SECONDS = 0; "
        "sys.exit(cli.main(sys.argv[1:]))"
    )
    args = ["batch", name, "-m", "12", "-o", "p.npy"]
    proc = tavirel_cmd(*args, cwd=tmp_path, code=code)
    assert proc.returncode == 0, proc.stderr
    npt.assert_array_equal(np.load(tmp_path / "p.npy"), tavirel.matrix_profile(T, 12).distance)
    assert proc.stderr == ""  # not a terminal: no bar
    status, seen = _on_terminal([sys.executable, "-c", code, *args], tmp_path)
    assert status == 0, seen
    assert "7/7" in seen and "100%" in seen
    # a short run on a terminal shows none
    status, seen = _on_terminal([sys.executable, "-m", "tavirel", *args], tmp_path)
    assert status == 0 and seen == ""


@pytest.mark.parametrize("header", ["Wert\n", ""], ids=["header", "no-header"])
def test_every_hint_on_a_decimal_comma_leads_to_the_right_numbers(
    tmp_path, monkeypatch, capsys, header
):
    (tmp_path / "de.csv").write_text(header + "1,5\n2,25\n-0,5\n3\n4,75\n1\n")
    monkeypatch.chdir(tmp_path)
    for tried in ([], ["--column", "1"]):
        assert cli.main(["selfjoin", "de.csv", "-m", "3", "--raw", *tried]) == 1
        assert "--decimal ," in capsys.readouterr().err
    args = ["selfjoin", "de.csv", "-m", "3", "--raw", "--decimal", ",", "-o", "p.npy"]
    assert cli.main(args) == 0
    want = tavirel.matrix_profile([1.5, 2.25, -0.5, 3, 4.75, 1], 3, normalize=False)
    npt.assert_array_equal(np.load("p.npy"), want.distance)


@pytest.mark.parametrize(
    "pairs, seconds, shown",
    [
        (999_999, 1.0, "1 M pairs/s"),
        (999_499, 1.0, "999 k pairs/s"),
        (999.7, 1.0, "1 k pairs/s"),
        (12_345, 1.0, "12.3 k pairs/s"),
        (5, 2.0, "2.5 pairs/s"),
        (2.5e15, 1.0, "2,500 T pairs/s"),
    ],
)
def test_speed_is_shown_in_the_unit_of_its_rounded_value(pairs, seconds, shown):
    assert _summary.rate(pairs, seconds) == shown


def test_long_run_is_announced_with_its_expected_time(tmp_path, monkeypatch, capsys, series):
    np.save(tmp_path / "in.npy", series)
    args = ["selfjoin", str(tmp_path / "in.npy"), "-m", "30", "--top", "0"]
    assert cli.main(args) == 0
    assert capsys.readouterr().err == ""
    monkeypatch.setattr(_run, "PAIRS_PER_SECOND_PER_CORE", 1000.0)
    assert cli.main(args) == 0
    err = capsys.readouterr().err
    assert err.startswith(f"tavirel: {selfjoin_pairs(600, 30):,} window pairs on ")
    assert err.rstrip().endswith("s expected") and err.count("\n") == 1


def test_demo_finds_what_it_planted(tmp_path):
    proc = tavirel_cmd("demo", "-n", "6000", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    rows = {line.split()[0] + " " + line.split()[1]: line for line in proc.stdout.splitlines()[2:]}
    assert rows["motif pair"].endswith("match") and rows["top discord"].endswith("match")
    png = tmp_path / "tavirel-demo.png"
    assert png.stat().st_size > 20_000
    assert sorted(os.listdir(tmp_path)) == ["tavirel-demo.png"]


def test_demo_without_matplotlib_skips_the_picture(tmp_path):
    code = (
        "import sys; sys.modules['matplotlib'] = None; from tavirel import cli; "
        "sys.exit(cli.main(sys.argv[1:]))"
    )
    proc = tavirel_cmd("demo", "-n", "2000", cwd=tmp_path, code=code)
    assert proc.returncode == 0, proc.stderr
    assert "none: matplotlib is missing (pip install 'tavirel[plot]')" in proc.stdout
    assert os.listdir(tmp_path) == []


def test_selfjoin_plot(tmp_path, series):
    pytest.importorskip("matplotlib")
    np.save(tmp_path / "in.npy", series)
    proc = tavirel_cmd("selfjoin", "in.npy", "-m", "30", "--plot", "mp.png", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert (tmp_path / "mp.png").stat().st_size > 20_000


# fmt: off
ERRORS = [  # id, files, arguments, message on stderr, exit status
    ("missing-file", {}, ["selfjoin", "nope.csv", "-m", "3"],
     "cannot read 'nope.csv': No such file or directory", 1),
    ("not-a-number", {"x.txt": "1\n2.5\n\nabc\n4\n"}, ["selfjoin", "x.txt", "-m", "2"],
     "x.txt, line 4: 'abc' is not a number", 1),
    ("empty", {"x.txt": "# nothing yet\n\n"}, ["selfjoin", "x.txt", "-m", "2"],
     "x.txt holds no values", 1),
    ("empty-npy", {"x.npy": np.zeros(0)}, ["selfjoin", "x.npy", "-m", "2"],
     "x.npy holds no values", 1),
    ("window-too-large", {"x.txt": "1\n2\n3\n"}, ["selfjoin", "x.txt", "-m", "5"],
     "window -m 5 is longer than the series in x.txt (3 values)", 1),
    ("window-zero", {"x.txt": "1\n2\n3\n"}, ["selfjoin", "x.txt", "-m", "0"],
     "window -m must be at least 1, got 0", 1),
    ("window-too-short-z", {"x.txt": "1\n2\n3\n"}, ["selfjoin", "x.txt", "-m", "2"],
     "window -m 2 is too short for z-normalized distances (at least 3); use --raw", 1),
    ("window-too-large-for-b", {"a.txt": "1\n2\n3\n4\n", "b.txt": "1\n2\n"},
     ["abjoin", "a.txt", "b.txt", "-m", "3"],
     "window -m 3 is longer than the series in b.txt (2 values)", 1),
    ("2-D-selfjoin", {"x.npy": np.ones((3, 20))}, ["selfjoin", "x.npy", "-m", "4"],
     ("x.npy holds an array of shape (3, 20), not one series (for one series per row use "
      "'tavirel batch')"), 1),
    ("several-columns", {"x.csv": "1,2\n3,4\n"}, ["selfjoin", "x.csv", "-m", "1"],
     ("x.csv, line 1: 2 values on one line; choose one with --column NAME or --column NUMBER "
      "(from 1)"), 1),
    ("unknown-column", {"x.csv": "a,b\n3,4\n"}, ["selfjoin", "x.csv", "-m", "1", "--column", "c"],
     "x.csv: no column named 'c' in the header ('a', 'b')", 1),
    ("column-without-header", {"x.csv": "1,2\n3,4\n"},
     ["selfjoin", "x.csv", "-m", "1", "--column", "b"],
     "x.csv has no header line to find the column 'b' in", 1),
    ("short-row", {"x.csv": "1,2\n3\n"}, ["selfjoin", "x.csv", "-m", "1", "--column", "2"],
     "x.csv, line 2: 1 value, but line 1 has 2", 1),
    ("ragged-batch", {"x.csv": "1,2,3\n4,5\n"}, ["batch", "x.csv", "-m", "2", "-o", "p.npy"],
     "x.csv, line 2: 2 values, but line 1 has 3", 1),
    ("not-npy", {"x.npy": "1\n2\n"}, ["selfjoin", "x.npy", "-m", "1"],
     "cannot read 'x.npy': not a .npy array file", 1),
    ("binary-text", {"x.txt": b"\x81\x00\xfe\xff"}, ["selfjoin", "x.txt", "-m", "1"],
     "cannot read 'x.txt': not a text file", 1),
    ("output-suffix", {"x.txt": "1\n2\n"}, ["selfjoin", "x.txt", "-m", "1", "-o", "p.json"],
     "output 'p.json' must end in .npy or .csv", 1),
    ("output-folder-missing", {"x.txt": "1\n2\n"},
     ["selfjoin", "x.txt", "-m", "1", "-o", "no/p.npy"], "cannot write 'no/p.npy': folder", 1),
    ("missing-window", {"x.txt": "1\n2\n"}, ["selfjoin", "x.txt"],
     "the following arguments are required: -m/--window", 2),
    ("k-zero", {"x.txt": "1\n2\n"}, ["selfjoin", "x.txt", "-m", "1", "--k", "0"],
     "argument --k: must be 1 or more, got 0", 2),
    ("k-batch-to-csv", {"x.npy": np.ones((3, 20))},
     ["batch", "x.npy", "-m", "4", "--k", "2", "-o", "p.csv"],
     "--k with several profiles needs a .npy output", 1),
    ("k-beyond-memory", {"x.txt": "1\n2\n3\n4\n"},
     ["selfjoin", "x.txt", "-m", "3", "--k", str(10**15)], "neighbours need about", 1),
]
# fmt: on


@pytest.mark.parametrize(
    "files, args, message, status", [c[1:] for c in ERRORS], ids=[c[0] for c in ERRORS]
)
def test_bad_input_fails_in_one_line_without_output(tmp_path, files, args, message, status):
    for name, contents in files.items():
        if isinstance(contents, np.ndarray):
            np.save(tmp_path / name, contents)
        elif isinstance(contents, bytes):
            (tmp_path / name).write_bytes(contents)
        else:
            (tmp_path / name).write_text(contents)
    proc = tavirel_cmd(*args, cwd=tmp_path)
    assert proc.returncode == status
    assert message in proc.stderr
    assert "Traceback" not in proc.stderr and proc.stdout == ""
    if status == 1:
        assert proc.stderr.startswith("tavirel: error: ") and proc.stderr.count("\n") == 1
    assert sorted(os.listdir(tmp_path)) == sorted(files)  # no output, no temporary file


def test_console_script(tmp_path):
    script = Path(sys.executable).with_name("tavirel")
    if not script.exists():
        pytest.skip("the package is not installed in this interpreter's environment")
    proc = subprocess.run(
        [script, "--help"], capture_output=True, text=True, timeout=60, check=False
    )
    assert proc.returncode == 0
    assert "selfjoin" in proc.stdout and "abjoin" in proc.stdout and "demo" in proc.stdout


def _files(folder):
    """Every file in folder, hidden ones included, with its bytes."""
    return {p.name: p.read_bytes() for p in folder.iterdir() if p.is_file()}


@pytest.fixture
def workdir(tmp_path, series):
    """A folder with an input series and older outputs of an earlier run."""
    (tmp_path / "in.csv").write_text(
        "time,value\n" + "".join(f"{i},{float(v)!r}\n" for i, v in enumerate(series))
    )
    (tmp_path / "b.csv").write_text(_text(series[::-1]))
    np.save(tmp_path / "rows.npy", series.reshape(6, 100))
    (tmp_path / "p.npy").write_bytes(b"older profile")
    (tmp_path / "p.png").write_bytes(b"older picture")
    return tmp_path


def _link(kind):
    def make(folder):
        (os.symlink if kind == "symlink" else os.link)(folder / "in.csv", folder / "alias.csv")

    return make


def _device_behind_link(folder):
    """link.npy, a symbolic link to a character device of our own (the null device's numbers)."""
    try:
        os.mknod(folder / "dev", stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("making a device node needs privileges")
    os.symlink(folder / "dev", folder / "link.npy")


# fmt: off
REFUSED = [  # id, preparation, arguments, message
    ("output-is-input", None, ["selfjoin", "in.csv", "--column", "2", "-o", "in.csv"],
     "output 'in.csv' is the input file 'in.csv'; write to another file"),
    ("output-is-input-by-symlink", _link("symlink"),
     ["selfjoin", "in.csv", "--column", "2", "-o", "alias.csv"],
     "output 'alias.csv' is the input file 'in.csv'"),
    ("output-is-input-by-hard-link", _link("hard"),
     ["selfjoin", "alias.csv", "--column", "2", "-o", "in.csv"],
     "output 'in.csv' is the input file 'alias.csv'"),
    ("abjoin-output-is-b", None, ["abjoin", "in.csv", "b.csv", "--column", "value", "-o", "b.csv"],
     "output 'b.csv' is the input file 'b.csv'"),
    ("batch-output-is-input", None, ["batch", "rows.npy", "-o", "rows.npy"],
     "output 'rows.npy' is the input file 'rows.npy'"),
    ("read-only-output", lambda d: (d / "p.npy").chmod(0o444),
     ["selfjoin", "in.csv", "--column", "2", "-o", "p.npy"], "cannot write 'p.npy': the file is read-only"),
    ("output-links-to-a-device", _device_behind_link,
     ["selfjoin", "in.csv", "--column", "2", "-o", "link.npy"],
     "cannot write 'link.npy': it is a character device ("),
    ("output-is-a-named-pipe", lambda d: os.mkfifo(d / "fifo.csv"),
     ["selfjoin", "in.csv", "--column", "2", "-o", "fifo.csv"],
     "cannot write 'fifo.csv': it is a named pipe; only regular files are replaced"),
    ("picture-format", None, ["selfjoin", "in.csv", "--column", "2", "--plot", "p.jpg"],
     "output 'p.jpg' must end in .png, .svg or .pdf"),
    ("index-without-output", None, ["selfjoin", "in.csv", "--column", "2", "--index"],
     "--index needs -o OUT: the indices are written beside the distances"),
    ("batch-indices-to-csv", None, ["batch", "rows.npy", "--index", "-o", "p.csv"],
     "--index with several profiles needs a .npy output"),
    ("batch-column-by-rows", None, ["batch", "rows.npy", "--series", "rows", "--column", "1"],
     "--column picks series in a file of one series per column"),
]
# fmt: on


@pytest.mark.parametrize(
    "prepare, args, message", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED]
)
def test_refused_outputs_leave_every_file_as_it_was(workdir, prepare, args, message):
    if prepare:
        prepare(workdir)
    before = _files(workdir)
    proc = tavirel_cmd(*args, "-m", "30", cwd=workdir)
    assert proc.returncode == 1
    assert proc.stderr.startswith(f"tavirel: error: {message}")
    assert proc.stderr.count("\n") == 1 and proc.stdout == ""
    assert _files(workdir) == before
    if (workdir / "dev").exists():
        assert stat.S_ISCHR((workdir / "dev").stat().st_mode)


@pytest.mark.parametrize("mode", [0o640, 0o600, 0o664])
def test_a_replaced_output_keeps_its_mode_and_owner(workdir, mode):
    """Only root may give a file to another user: as root the older file is another user's."""
    owner = (os.getuid(), os.getgid())
    for name in ("p.npy", "p.png"):
        (workdir / name).chmod(mode)
        if os.geteuid() == 0:
            owner = (4321, 4322)
            os.chown(workdir / name, *owner)
    plot = ["--plot", "p.png"] if importlib.util.find_spec("matplotlib") else []
    proc = tavirel_cmd(
        "selfjoin", "in.csv", "--column", "2", "-m", "30", "-o", "p.npy", *plot, cwd=workdir
    )
    assert proc.returncode == 0, proc.stderr
    for name in ["p.npy"] + (["p.png"] if plot else []):
        st = (workdir / name).stat()
        assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == (mode, *owner), name
    assert np.load(workdir / "p.npy").shape == (600 - 30 + 1,)


def _no_engine(*args, **kwargs):
    pytest.fail("the engine ran although the run could not succeed")


def test_unwritable_folder_is_found_before_the_work(workdir, monkeypatch, capsys):
    (workdir / "locked").mkdir()
    real_open = os.open

    def open_as_stranger(path, *args, **kwargs):
        if "locked" in str(path):
            raise PermissionError(13, "Permission denied", path)
        return real_open(path, *args, **kwargs)

    monkeypatch.setattr(_run, "compute", _no_engine)
    monkeypatch.setattr(os, "open", open_as_stranger)
    monkeypatch.chdir(workdir)
    before = _files(workdir)
    assert cli.main(["selfjoin", "in.csv", "--column", "2", "-m", "30", "-o", "locked/p.npy"]) == 1
    assert (
        capsys.readouterr().err
        == "tavirel: error: cannot write 'locked/p.npy': Permission denied\n"
    )
    assert _files(workdir) == before and os.listdir(workdir / "locked") == []


@pytest.mark.parametrize("command", ["selfjoin", "abjoin", "batch"])
def test_failed_plot_keeps_every_older_output(workdir, monkeypatch, capsys, command):
    pytest.importorskip("matplotlib")

    def broken(*args, **kwargs):
        raise RuntimeError("the renderer crashed")

    monkeypatch.setattr(_plot, "save", broken)  # every picture is written with it
    monkeypatch.chdir(workdir)
    before = _files(workdir)
    inputs = {
        "selfjoin": ["in.csv", "--column", "2"],
        "abjoin": ["in.csv", "b.csv", "--column", "2"],
        "batch": ["rows.npy"],
    }[command]
    args = [command, *inputs, "-m", "30", "-o", "p.npy", "--plot", "p.png"]
    assert cli.main(args) == 1
    assert "the renderer crashed" in capsys.readouterr().err
    assert _files(workdir) == before


SLOW_WRITE = """
import signal, sys, time
from tavirel import cli
from tavirel.cli import _run

def slow(f, path, P, index=None, neighbours=False):
    f.write(b"part of a profile")
    f.flush()
    time.sleep(60)

_run.write_profile = slow
# Ctrl-C heard as from a terminal, even when the suite was started with it ignored
signal.signal(signal.SIGINT, signal.default_int_handler)
sys.exit(cli.main(sys.argv[1:]))
"""


def _start_slow_write(workdir, ignore_hangup=False):
    """A selfjoin whose output write stalls; returns once its temporary file holds data."""
    args = ["selfjoin", "in.csv", "--column", "2", "-m", "30", "-o", "p.npy"]
    code = AS_FROM_A_TERMINAL
    if ignore_hangup:  # as nohup starts a program
        code += "_signal.signal(_signal.SIGHUP, _signal.SIG_IGN)\n"
    proc = subprocess.Popen(
        [sys.executable, "-c", code + SLOW_WRITE, *args],
        cwd=workdir,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    deadline = time.monotonic() + 60
    while not any(
        n.startswith(".p.npy.") and os.path.getsize(workdir / n) for n in os.listdir(workdir)
    ):
        assert proc.poll() is None and time.monotonic() < deadline, proc.communicate()
        time.sleep(0.02)
    return proc


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_signal_while_writing_leaves_no_temporary_file(workdir, signum):
    before = _files(workdir)
    proc = _start_slow_write(workdir)
    proc.send_signal(signum)
    _, err = proc.communicate(timeout=30)
    assert proc.returncode == -signum, err
    name = signal.Signals(signum).name
    assert err.endswith("interrupted\n" if signum == signal.SIGINT else f"stopped by {name}\n")
    assert _files(workdir) == before


def test_an_ignored_hangup_stays_ignored(workdir):
    before = _files(workdir)
    proc = _start_slow_write(workdir, ignore_hangup=True)
    proc.send_signal(signal.SIGHUP)
    time.sleep(0.5)
    assert proc.poll() is None
    proc.send_signal(signal.SIGTERM)
    proc.communicate(timeout=30)
    assert proc.returncode == -signal.SIGTERM
    assert _files(workdir) == before


def test_outputs_take_the_umask_and_leave_it_alone(workdir, monkeypatch):
    pytest.importorskip("matplotlib")
    old = os.umask(0o027)
    monkeypatch.setattr(os, "umask", lambda *a: pytest.fail("the umask was changed"))
    monkeypatch.chdir(workdir)
    try:
        assert (
            cli.main(
                [
                    "selfjoin",
                    "in.csv",
                    "--column",
                    "2",
                    "-m",
                    "30",
                    "-o",
                    "new.csv",
                    "--plot",
                    "new.png",
                ]
            )
            == 0
        )
    finally:
        monkeypatch.undo()
        os.umask(old)
    assert {os.stat(workdir / n).st_mode & 0o777 for n in ("new.csv", "new.png")} == {0o640}


def test_abjoin_takes_a_column_per_file_and_draws_its_picture(tmp_path, rng):
    pytest.importorskip("matplotlib")
    A, B = rng.standard_normal(300), rng.standard_normal(200)
    B[50:75] = A[120:145]
    (tmp_path / "a.csv").write_text(
        "t,temp\n" + "".join(f"{i},{v!r}\n" for i, v in enumerate(A.tolist()))
    )
    (tmp_path / "b.csv").write_text(
        "level;x\n" + "".join(f"{v!r};{i}\n" for i, v in enumerate(B.tolist()))
    )
    args = ["a.csv", "b.csv", "-m", "25", "--column", "temp", "--column-b", "level", "--top", "1"]
    proc = tavirel_cmd("abjoin", *args, "-o", "p.npy", "--plot", "ab.svg", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    npt.assert_array_equal(np.load(tmp_path / "p.npy"), tavirel.matrix_profile(A, 25, B).distance)
    assert (tmp_path / "ab.svg").read_text().count("<svg") == 1
    rows = dict(line.split(None, 1) for line in proc.stdout.split("\n\n")[0].splitlines())
    assert rows["picture"] == "ab.svg" and rows["lengths"] == "300 and 200"
    match = next(line for line in proc.stdout.splitlines() if "match 1" in line).split()
    assert match[2:4] == ["120", "50"]


@pytest.mark.parametrize(
    "index_name, options",
    [(None, []), ("when", ["--column", "level"])],
    ids=["unnamed-index", "named-index"],
)
def test_picture_of_a_pandas_csv_runs_on_its_dates(tmp_path, monkeypatch, rng, index_name, options):
    pytest.importorskip("matplotlib")
    pd = pytest.importorskip("pandas")
    from matplotlib.dates import num2date

    figures = []
    real = _plot.save
    monkeypatch.setattr(_plot, "save", lambda fig, path: (figures.append(fig), real(fig, path)))
    monkeypatch.chdir(tmp_path)
    index = pd.date_range("2021-03-01", periods=500, freq="h", name=index_name)
    pd.DataFrame({"level": rng.standard_normal(500)}, index=index).to_csv("t.csv")
    assert cli.main(["selfjoin", "t.csv", "-m", "20", "--plot", "p.png", *options]) == 0
    series, profile, *_ = figures[0].axes
    first, last = (num2date(v).replace(tzinfo=None) for v in series.get_xlim())
    assert (first, last) == (index[0].to_pydatetime(), index[-1].to_pydatetime())
    assert profile.get_xlabel() == "time"


def test_abjoin_picture_names_its_panels_after_the_files(tmp_path, monkeypatch, capsys, rng):
    pytest.importorskip("matplotlib")
    figures = []
    real = _plot.save
    monkeypatch.setattr(_plot, "save", lambda fig, path: (figures.append(fig), real(fig, path)))
    monkeypatch.chdir(tmp_path)
    for folder, name, n in (("data", "pump.csv", 300), ("ref", "valve.csv", 200)):
        (tmp_path / folder).mkdir()
        np.savetxt(tmp_path / folder / name, rng.standard_normal(n))
    assert (
        cli.main(["abjoin", "data/pump.csv", "ref/valve.csv", "-m", "20", "--plot", "ab.png"]) == 0
    )
    ax_a, ax_p, ax_b, *_ = figures[0].axes
    assert (ax_a.get_ylabel(), ax_b.get_ylabel(), ax_b.get_title(loc="left")) == (
        "pump.csv",
        "valve.csv",
        "valve.csv",
    )
    assert ax_p.get_ylabel() == "distance to valve.csv"
    assert ax_a.get_legend().get_texts()[0].get_text().startswith("match 1: pump.csv ")


def test_batch_by_columns_without_output_lists_the_top_windows(tmp_path, rng):
    pytest.importorskip("matplotlib")
    T = rng.standard_normal((3, 400))
    T[[0, 2]] = np.sin(np.arange(400) / 5) + 0.01 * T[[0, 2]]  # b alone is noise: the discords

    text = "t,a,b,c\n" + "".join(
        f"{i},{a!r},{b!r},{c!r}\n" for i, (a, b, c) in enumerate(T.T.tolist())
    )
    (tmp_path / "wide.csv").write_text(text)
    args = ["wide.csv", "-m", "20", "--column", "c,b", "--top", "2", "--plot", "b.png"]
    proc = tavirel_cmd("batch", *args, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    facts, top = proc.stdout.split("\n\n")
    rows = dict(line.split(None, 1) for line in facts.splitlines())
    assert rows["series"] == "2 of 400 values, one per column"
    assert rows["picture"] == "b.png (series b)"
    discord = next(line for line in top.splitlines() if "discord 1" in line).split()
    motif = next(line for line in top.splitlines() if "motif 1" in line).split()
    assert discord[2] == "b" and motif[2] == "c"
    assert sorted(os.listdir(tmp_path)) == ["b.png", "wide.csv"]


def test_missing_values_are_read_and_counted(tmp_path, series):
    values = [repr(float(v)) for v in series]
    values[10] = "NA"
    values[400:402] = ["", "nan"]
    (tmp_path / "r.csv").write_text(
        '"","x"\n' + "".join(f'"{i}",{v}\n' for i, v in enumerate(values))
    )
    proc = tavirel_cmd("selfjoin", "r.csv", "-m", "30", "--top", "0", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    rows = dict(re.split(r"\s{2,}", line.strip(), maxsplit=1) for line in proc.stdout.splitlines())
    # windows 0..10, and 371..401 touch a gap: 11 + 31
    assert rows["missing"] == "3 values; 42 windows without a distance"
    assert rows["left out"] == "column 1 (unnamed: an index)" and rows["length"] == "600"


def test_infinities_count_as_missing_like_the_engine(tmp_path, monkeypatch, capsys, series):
    series[[100, 300, 500]] = [np.inf, -np.inf, np.nan]
    np.save(tmp_path / "in.npy", series)
    monkeypatch.chdir(tmp_path)
    assert cli.main(["selfjoin", "in.npy", "-m", "10", "--top", "0"]) == 0
    rows = dict(
        re.split(r"\s{2,}", line.strip(), maxsplit=1)
        for line in capsys.readouterr().out.splitlines()
    )
    without = np.count_nonzero(np.isinf(tavirel.matrix_profile(series, 10).distance))
    assert without == 30
    assert rows["missing"] == "3 values; 30 windows without a distance"


@pytest.mark.parametrize(
    "args, out",
    [
        (["selfjoin", "in.npy", "--exclusion", "5"], "p.npy"),
        (["selfjoin", "in.npy", "--raw"], "p.csv"),
        (["abjoin", "in.npy", "b.npy"], "p.npy"),
        (["batch", "rows.npy", "--exclusion", "0"], "p.npy"),
    ],
)
def test_indices_and_exclusion_zone_reach_the_output(tmp_path, monkeypatch, series, args, out):
    np.save(tmp_path / "in.npy", series)
    np.save(tmp_path / "b.npy", series[::-1].copy())
    np.save(tmp_path / "rows.npy", series.reshape(4, 150))
    monkeypatch.chdir(tmp_path)
    assert cli.main([*args, "-m", "30", "--top", "0", "--index", "-o", out]) == 0
    options = {"exclusion": int(args[-1])} if "--exclusion" in args else {}
    T = np.load(args[1])
    T2 = np.load(args[2]) if args[0] == "abjoin" else None
    mp = tavirel.matrix_profile(T, 30, T2, normalize="--raw" not in args, **options)
    if out.endswith(".csv"):
        written = np.genfromtxt(tmp_path / out, delimiter=",", names=True)
    else:
        written = np.load(tmp_path / out)
    assert written.dtype.names == ("distance", "index")
    npt.assert_array_equal(written["distance"], mp.distance)
    npt.assert_array_equal(written["index"], mp.index)


def test_debug_shows_the_traceback_of_an_unexpected_error(tmp_path, monkeypatch, capsys, series):
    np.save(tmp_path / "in.npy", series)

    def broken(*args, **kwargs):
        raise ZeroDivisionError("deep inside")

    monkeypatch.setattr(_run, "compute", broken)
    args = ["selfjoin", str(tmp_path / "in.npy"), "-m", "30"]
    assert cli.main(args) == 1
    assert capsys.readouterr().err == (
        "tavirel: error: ZeroDivisionError: deep inside (--debug shows where)\n"
    )
    for debug in (["--debug", *args], [*args, "--debug"]):
        assert cli.main(debug) == 1
        err = capsys.readouterr().err
        assert err.startswith("Traceback") and "in broken" in err


def test_selfjoin_fraction_writes_an_upper_bound_and_fraction_one_the_profile(tmp_path, series):
    path = tmp_path / "s.npy"
    np.save(path, series)
    exact = tavirel.matrix_profile(series, 20)
    for fraction in ("0.1", "1"):
        out = tmp_path / f"p{fraction}.npy"
        proc = tavirel_cmd(
            "selfjoin", path, "-m", "20", "--fraction", fraction, "-o", out, cwd=tmp_path
        )
        assert proc.returncode == 0, proc.stderr
        assert ("upper bounds" in proc.stdout) == (fraction != "1")
        P = np.load(out)
        assert np.all(P >= exact.distance)
        if fraction == "1":
            assert np.array_equal(P, exact.distance)


def test_pan_lists_each_length_and_draws_the_heat_map(tmp_path, series):
    pytest.importorskip("matplotlib")
    path = tmp_path / "s.npy"
    np.save(path, series)
    proc = tavirel_cmd(
        "pan", path, "--windows", "10:40:10", "--plot", tmp_path / "pan.png", cwd=tmp_path
    )
    assert proc.returncode == 0, proc.stderr
    ms = [line.split()[0] for line in proc.stdout.splitlines()[-4:]]
    assert ms == ["10", "20", "30", "40"]
    assert (tmp_path / "pan.png").stat().st_size > 1000


@pytest.mark.parametrize(
    "args, message",
    [
        (("selfjoin", "-m", "20", "--fraction", "1.5"), "must lie in (0, 1]"),
        (("selfjoin", "-m", "20", "--seconds", "-1"), "must be 0 or more"),
        (("selfjoin", "-m", "20", "--seconds", "1", "--k", "2"), "--k 1"),
        (("pan", "--windows", "40:10"), "MIN is above MAX"),
        (("pan", "--windows", "10-40"), "MIN:MAX"),
        (("pan", "--windows", "10:100000"), "--windows"),
    ],
)
def test_budget_and_window_range_errors(tmp_path, series, args, message):
    path = tmp_path / "s.npy"
    np.save(path, series)
    proc = tavirel_cmd(args[0], path, *args[1:], cwd=tmp_path)
    assert proc.returncode != 0 and message in proc.stderr, proc.stderr


@pytest.mark.parametrize(
    "command, extra, kinds",
    [
        ("selfjoin", [], ("motifs", "discords")),
        ("abjoin", ["b.npy"], ("matches", "discords")),
        ("multi", [], ("motifs",)),
    ],
)
def test_the_summary_says_why_fewer_windows_were_found_than_asked(
    tmp_path, monkeypatch, capsys, rng, command, extra, kinds
):
    # a series too short for 20 picks of any kind: each kind that falls short gives its reason
    np.save(tmp_path / "a.npy", rng.standard_normal((2, 300) if command == "multi" else 300))
    np.save(tmp_path / "b.npy", rng.standard_normal(200))
    monkeypatch.chdir(tmp_path)
    assert cli.main([command, "a.npy", *extra, "-m", "30", "--top", "20"]) == 0
    notes = capsys.readouterr().out.split("\n\n")[-1].splitlines()
    assert [line.split(":")[0].split()[-1] for line in notes] == list(kinds)
    for line in notes:
        found, asked = re.match(r"  (\d+) of (\d+) ", line).groups()
        assert int(found) < int(asked) == 20 and line.split(":", 1)[1].strip()
