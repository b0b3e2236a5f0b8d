"""tavirel watch: values from standard input, a line for every window unlike anything before it,
a summary at the end of the input or at Ctrl-C."""

import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest
from conftest import AS_FROM_A_TERMINAL

import tavirel

M = 40
GLITCH = slice(3000, 3006)
# Not the source folder, whose tavirel/ (without the compiled engine) would shadow the package.
HERE = Path(__file__).parent


@pytest.fixture
def signal_with_glitch(rng):
    """A noisy sine with a short glitch."""
    T = np.sin(np.arange(4500) * 2 * np.pi / 90) + 0.05 * rng.standard_normal(4500)
    T[GLITCH] += 1.5
    return T


def watch(*args, text):
    return subprocess.run(
        [sys.executable, "-m", "tavirel", "watch", *args],
        input=text,
        cwd=HERE,
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )


def reports(out):
    """The reported lines as (window, distance, time stamps...)."""
    rows = [line.split(",") for line in out.splitlines()]
    return [(int(r[0]), float(r[1]), *r[2:]) for r in rows]


def _lines(T):
    return "".join(f"{v:.17g}\n" for v in T)


def _csv(T):
    return "when;level\n" + "".join(f"t{i};{v:.17g}\n" for i, v in enumerate(T))


FORMS = [  # id, text from T, arguments, reports carry the time stamp
    ("one-per-line", _lines, [], False),
    ("csv-column-and-time", _csv, ["--column", "level", "--time", "when"], True),
    ("csv-time-only", _csv, ["--time", "1"], True),  # the other column holds the values
    ("egress", _lines, ["--egress", "1500"], False),
    ("decimal-comma", lambda T: _lines(T).replace(".", ","), ["--decimal", ","], False),
]


@pytest.mark.parametrize("make, extra, stamped", [f[1:] for f in FORMS], ids=[f[0] for f in FORMS])
def test_a_planted_glitch_is_reported_where_it_is_and_nowhere_else(
    signal_with_glitch, make, extra, stamped
):
    proc = watch("-m", str(M), *extra, text=make(signal_with_glitch))
    assert proc.returncode == 0, proc.stderr
    found = reports(proc.stdout)
    windows = [r[0] for r in found]
    assert windows, proc.stderr
    # every report is a window holding part of the glitch, the farthest one all of it
    assert all(GLITCH.start - M < w < GLITCH.stop for w in windows), windows
    peak = max(found, key=lambda r: r[1])[0]
    assert GLITCH.stop - M <= peak <= GLITCH.start
    if stamped:
        assert all(r[2] == f"t{r[0]}" for r in found)  # the time of the window's first value
    assert f"reported  {len(found)}," in proc.stderr and "values    4,500" in proc.stderr


def test_reports_are_the_windows_whose_left_distance_exceeds_the_threshold(rng):
    T = np.cumsum(rng.standard_normal(1200))
    T[[300, 301, 800]] = [np.nan, np.inf, np.nan]  # an infinity is missing too
    text = _lines(T).replace("nan", "NA", 1)  # a missing-value token as files have them
    proc = watch("-m", "25", "--threshold", "3.5", "--warmup", "100", text=text)
    assert proc.returncode == 0, proc.stderr
    left = tavirel.matrix_profile(T, 25).left_distance
    want = [i for i in range(100, len(left)) if np.isfinite(left[i]) and left[i] > 3.5]
    found = reports(proc.stdout)
    assert [r[0] for r in found] == want
    np.testing.assert_allclose([r[1] for r in found], left[want], rtol=1e-5)
    assert "(3 missing)" in proc.stderr


@pytest.mark.parametrize("extra", [[], ["--egress", "1500"]], ids=["all", "egress"])
def test_fast_reports_what_the_full_watch_reports(signal_with_glitch, extra):
    """Only windows surely below the threshold are dropped: the same lines, and the glitch."""
    args = ["-m", str(M), "--threshold", "2", "--warmup", "50", *extra]
    full = watch(*args, text=_lines(signal_with_glitch))
    fast = watch(*args, "--fast", text=_lines(signal_with_glitch))
    assert fast.returncode == 0, fast.stderr
    assert fast.stdout == full.stdout
    assert any(GLITCH.start - M < r[0] < GLITCH.stop for r in reports(fast.stdout))
    scored = int(fast.stderr.split("scored")[1].split()[0].replace(",", ""))
    assert 0 < scored < 0.05 * len(signal_with_glitch)


@pytest.mark.parametrize(
    "sig, status",
    [(signal.SIGINT, 0), (signal.SIGTERM, -signal.SIGTERM)],
    ids=["ctrl-c", "sigterm"],
)
def test_ctrl_c_ends_the_watch_with_a_summary_and_sigterm_by_the_signal(rng, sig, status):
    main = "import sys; from tavirel.cli import main; sys.exit(main(sys.argv[1:]))"
    p = subprocess.Popen(
        [
            sys.executable,
            "-c",
            AS_FROM_A_TERMINAL + main,
            "watch",
            "-m",
            "20",
            "--threshold",
            "1",
            "--warmup",
            "0",
        ],
        cwd=HERE,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    p.stdin.write(_lines(rng.standard_normal(100)))
    p.stdin.flush()
    first = p.stdout.readline()  # flushed as it goes, while the input stays open
    assert first.startswith("6,"), first
    time.sleep(0.2)
    p.send_signal(sig)
    p.wait(timeout=30)  # the signal ends the run, with the input still open
    _, err = p.communicate()
    assert p.returncode == status, err
    assert "values    100" in err and "reported" in err
    if sig == signal.SIGTERM:
        assert "stopped by SIGTERM" in err


def _interrupted(text, lines):
    """`text` with `lines` put in after its 2000th line, as a logger or a restart writes them."""
    rows = text.splitlines(keepends=True)
    return "".join(rows[:2000] + lines + rows[2000:])


NOISE = [  # id, text from T, lines put in, arguments, warnings named
    ("logged-message", _lines, ["ERROR: sensor timeout\n"], [], ["line 2001: 'ERROR: sensor"]),
    ("header-again", _csv, ["when;level\n"], ["--column", "level"], ["line 2001: the header line"]),
    ("short-line", _csv, ["t2000\n", "\n"], ["--column", "level"], ["line 2001: 1 value, but"]),
    ("many", _lines, ["oops\n"] * 25, [], ["line 2001: 'oops'"] + [""] * 9),
]


@pytest.mark.parametrize(
    "make, noise, extra, named", [n[1:] for n in NOISE], ids=[n[0] for n in NOISE]
)
def test_lines_that_are_not_numbers_are_left_out_and_counted(
    signal_with_glitch, make, noise, extra, named
):
    text = _interrupted(make(signal_with_glitch), noise)
    proc = watch("-m", str(M), *extra, text=text)
    assert proc.returncode == 0, proc.stderr
    windows = [r[0] for r in reports(proc.stdout)]
    assert windows and all(GLITCH.start - M < w < GLITCH.stop for w in windows), windows
    warnings = [line for line in proc.stderr.splitlines() if "warning" in line]
    assert len(warnings) == len(named)
    assert all(part in w for part, w in zip(named, warnings))
    skipped = sum(line.strip() != "" for line in noise)
    assert f"skipped   {skipped} line" in proc.stderr and "values    4,500" in proc.stderr
    strict = watch("-m", str(M), "--strict", *extra, text=text)
    assert strict.returncode == 1 and "line 2001" in strict.stderr and not strict.stdout


BAD = [  # id, arguments, input, exit status, message part
    ("not-a-number", ["-m", "5", "--strict"], "1\n2\nx\n", 1, "line 3: 'x' is not a number"),
    ("short-z-window", ["-m", "2"], "1\n", 2, "-m must be at least 3"),
    ("egress-below-m", ["-m", "5", "--egress", "4"], "1\n", 2, "--egress must keep"),
    ("two-limits", ["-m", "5", "--threshold", "1", "--sigma", "2"], "1\n", 2, "not allowed"),
    ("fast-without-threshold", ["-m", "5", "--fast"], "1\n", 2, "--fast needs --threshold"),
    ("no-such-column", ["-m", "5", "--column", "b"], "a\n1\n", 1, "no column named 'b'"),
    ("decimal-comma-or-columns", ["-m", "5"], "1,5\n2,25\n", 1, "--decimal ,"),
]


@pytest.mark.parametrize("args, text, status, part", [b[1:] for b in BAD], ids=[b[0] for b in BAD])
def test_problems_end_the_run_with_one_line(args, text, status, part):
    proc = watch(*args, text=text)
    assert proc.returncode == status
    assert part in proc.stderr
