"""The tavirel command, run end to end in fresh interpreters."""

import fcntl
import os
import pty
import struct
import subprocess
import sys
import termios
from pathlib import Path

import numpy as np
import numpy.testing as npt
import pytest

import tavirel
from tavirel import cli

REPO = Path(__file__).resolve().parents[1]


def tavirel_cmd(*args, cwd, code=None):
    """Runs ``python -m tavirel ARGS`` (or `code`) in `cwd` on this source tree."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(REPO), env.get("PYTHONPATH")]))
    argv = [sys.executable, "-c", code, *args] if code else [sys.executable, "-m", "tavirel", *args]
    return subprocess.run(
        argv, cwd=cwd, env=env, capture_output=True, text=True, timeout=300, check=False
    )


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
    npt.assert_array_equal(P, tavirel.selfjoin(series, 30))
    motif_row = next(line for line in proc.stdout.splitlines() if "motif 1" in line)
    assert sorted(map(int, motif_row.split()[2:4])) == [100, 450]


def test_summary_is_an_aligned_table(tmp_path, series):
    np.save(tmp_path / "in.npy", series)
    proc = tavirel_cmd("selfjoin", "in.npy", "-m", "30", "--top", "2", cwd=tmp_path)
    facts, top = proc.stdout.split("\n\n")
    rows = dict(line.split(None, 1) for line in facts.splitlines())
    assert rows["length"] == "600" and rows["window"].startswith("30, z-normalized")
    assert rows["pairs"] == f"{cli.selfjoin_pairs(600, 30):,}"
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
        np.loadtxt(tmp_path / "p.csv"), tavirel.abjoin(A, B, 25, normalize=False)
    )
    match = next(line for line in proc.stdout.splitlines() if "match 1" in line).split()
    assert match[2:4] == ["120", "50"]


def _on_terminal(argv, cwd):
    """Runs argv with stderr on a pseudo-terminal; returns the exit status and what stderr got."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(REPO), env.get("PYTHONPATH")]))
    master, slave = pty.openpty()
    # 24 rows of 80 columns: a new pseudo-terminal has none, and the bar fits itself to them
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=slave)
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
        "import sys; from tavirel import cli; cli.PAIRS_PER_SECOND_PER_CORE = 1.0; "
        "cli.PROGRESS_AFTER_SECONDS = 0; sys.exit(cli.main(sys.argv[1:]))"
    )
    args = ["batch", name, "-m", "12", "-o", "p.npy"]
    proc = tavirel_cmd(*args, cwd=tmp_path, code=code)
    assert proc.returncode == 0, proc.stderr
    npt.assert_array_equal(np.load(tmp_path / "p.npy"), tavirel.selfjoin_batch(T, 12))
    assert proc.stderr == ""  # not a terminal: no bar
    status, seen = _on_terminal([sys.executable, "-c", code, *args], tmp_path)
    assert status == 0, seen
    assert "7/7" in seen and "100%" in seen
    # a short run on a terminal shows none
    status, seen = _on_terminal([sys.executable, "-m", "tavirel", *args], tmp_path)
    assert status == 0 and seen == ""


def test_long_run_is_announced_with_its_expected_time(tmp_path, monkeypatch, capsys, series):
    np.save(tmp_path / "in.npy", series)
    args = ["selfjoin", str(tmp_path / "in.npy"), "-m", "30", "--top", "0"]
    assert cli.main(args) == 0
    assert capsys.readouterr().err == ""
    monkeypatch.setattr(cli, "PAIRS_PER_SECOND_PER_CORE", 1000.0)
    assert cli.main(args) == 0
    err = capsys.readouterr().err
    assert err.startswith(f"tavirel: {cli.selfjoin_pairs(600, 30):,} window pairs on ")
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
     "x.csv, line 2: no column 2 (the line has 1 value)", 1),
    ("ragged-batch", {"x.csv": "1,2,3\n4,5\n"}, ["batch", "x.csv", "-m", "2", "-o", "p.npy"],
     "x.csv, line 2: 2 values, but the rows above have 3", 1),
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
