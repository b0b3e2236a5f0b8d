"""tavirel.left_discords and the fast watcher's engine: the same answers as the full left profile,
found by pruning."""

import doctest

import numpy as np
import numpy.testing as npt
import pytest
from conftest import run_python, walk

import tavirel
import tavirel._left_discords
from tavirel import _engine
from tavirel._search import nearest_first

M = 40


def exhaustive(T, m, start, k, separation, normalize):
    """The picks `left_discords` promises, from the full join's left side."""
    mp = tavirel.matrix_profile(T, m, normalize=normalize)
    P = mp.left_distance[start:]
    picked = nearest_first(-P, separation, k, banned=~np.isfinite(P))
    return [(start + i, P[i], mp.left_index[start + i]) for i in picked]


def distance(T, i, k, m, normalize):
    a, b = T[i : i + m], T[k : k + m]
    if normalize:
        a, b = (a - a.mean()) / a.std(), (b - b.mean()) / b.std()
    return np.sqrt(np.sum((a - b) ** 2))


def assert_same_picks(got, want, T, m, normalize):
    """The same windows and distances, bit for bit. The same neighbours too, except that where
    two earlier windows are exactly as near, the join's walk may keep either (its rounding
    decides) while the search keeps the lower one."""
    assert [(d.index, d.distance) for d in got] == [(i, d) for i, d, _ in want]
    for d, (i, _, k) in zip(got, want):
        if d.neighbour != k:
            assert d.neighbour < k
            mine, theirs = (
                distance(T, i, d.neighbour, m, normalize),
                distance(T, i, k, m, normalize),
            )
            npt.assert_allclose(mine, theirs, rtol=1e-12)


def series(name, rng):
    n = 6000
    t = np.arange(n)
    sine = np.sin(2 * np.pi * t / 57) + 0.05 * rng.standard_normal(n)
    bump = 1.5 * np.sin(np.linspace(0, 3 * np.pi, 25))
    if name == "planted":
        sine[4000:4025] += bump
        return sine
    if name == "repeated":  # the second occurrence has an earlier copy, the first has none
        sine[2500:2525] += bump
        sine[4500:4525] += bump
        return sine
    if name == "nan-runs":
        sine[3000:3040] = np.nan
        sine[4100:4101] = np.inf
        sine[5000:5025] += bump
        return sine
    if name == "constant-runs":
        x = walk(rng, n)
        x[2000:2100] = x[2000]
        x[3500:3560] = 7.0
        return x
    if name == "ties":  # few distinct values: exact copies and equal distances everywhere
        return rng.integers(0, 3, n).astype(float)
    if name == "walk-far-from-zero":
        return 1e6 + walk(rng, n)
    raise ValueError(name)


NAMES = ["planted", "repeated", "nan-runs", "constant-runs", "ties", "walk-far-from-zero"]


@pytest.mark.parametrize("normalize", [True, False], ids=["z", "raw"])
@pytest.mark.parametrize("name", NAMES)
def test_equals_the_full_left_profile(rng, name, normalize):
    T = series(name, rng)
    for start, k, separation in [(11, 1, M), (1000, 3, M), (2600, 3, 0), (5900, 2, M)]:
        got = tavirel.left_discords(
            T, M, start=start, k=k, exclusion=separation, normalize=normalize
        )
        assert_same_picks(got, exhaustive(T, M, start, k, separation, normalize), T, M, normalize)


def test_finds_the_planted_anomaly(rng):
    T = series("planted", rng)
    (top,) = tavirel.left_discords(T, M, start=500)
    assert 4000 - M < top.index < 4025


def test_a_long_series_is_mostly_pruned(rng):
    """Most windows never need a full search (why the function exists); the answer still equals
    the full profile's, also where full searches cross the blocks of the widest transforms."""
    n = 140_000
    t = np.arange(n)
    T = np.sin(2 * np.pi * t / 97) + 0.1 * rng.standard_normal(n)
    T[120_000:120_030] += 1.0
    search = _engine.LeftDiscordSearch(T, 100, True, 25, 5000, 1, 100)
    search.run(n)
    counts = search.counts
    assert counts["scored"] < 0.01 * sum(counts.values())
    (top,) = tavirel.left_discords(T, 100, start=5000)
    assert [(top.index, top.distance, top.neighbour)] == exhaustive(T, 100, 5000, 1, 100, True)


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        ({"start": 10}, ValueError, "start must be at least 11"),
        ({"start": -1}, ValueError, "start must be at least 11"),
        ({"start": 961}, ValueError, "start must be at most 960"),
        ({"start": 2.5}, TypeError, "start must be an integer"),
        ({"start": 100, "k": 0}, ValueError, "k must be at least 1"),
        ({"start": 100, "exclusion": -1}, ValueError, "exclusion must be 0 or more"),
    ],
)
def test_bad_arguments_are_refused(rng, kwargs, error, match):
    with pytest.raises(error, match=match):
        tavirel.left_discords(rng.standard_normal(1000), M, **kwargs)


def test_windows_longer_than_the_series_are_refused():
    with pytest.raises(ValueError, match="longer than T"):
        tavirel.left_discords(np.zeros(30), M, start=11)


def test_the_last_window_alone(rng):
    T = rng.standard_normal(500)
    (top,) = tavirel.left_discords(T, M, start=len(T) - M)
    assert [(top.index, top.distance, top.neighbour)] == exhaustive(T, M, len(T) - M, 1, M, True)


def test_progress_goes_to_standard_error(rng, capsys):
    T = series("planted", rng)
    quiet = tavirel.left_discords(T, M, start=500, progress=False)
    shown = tavirel.left_discords(T, M, start=500, progress=True)
    assert shown == quiet
    err = capsys.readouterr().err
    assert "window" in err and "best=" in err


def test_ctrl_c_stops_a_long_search():
    code = """
        import os, signal, threading, time
        import numpy as np, tavirel
        signal.signal(signal.SIGINT, signal.default_int_handler)
        T = np.random.default_rng(0).standard_normal(400_000)  # noise: the slowest case
        sent = []
        def ctrl_c():
            time.sleep(1.0)
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=ctrl_c, daemon=True).start()
        try:
            tavirel.left_discords(T, 100, start=1000)
            print("finished")
        except KeyboardInterrupt:
            print("interrupted", time.monotonic() - sent[0])
        print(tavirel.left_discords(T[:3000], 100, start=1000)[0].index >= 1000)
    """
    out = run_python(code).stdout.split()
    assert out[0] == "interrupted" and float(out[1]) < 1.0, out
    assert out[2] == "True"


# The fast watcher's engine against the exhaustive stream: every window it scores gets the
# stream's distance, every other one is below the bar there.
WATCHED = [  # id, egress, normalize, bar
    ("all-z", False, True, 3.0),
    ("egress-z", 1500, True, 3.0),
    ("all-raw", False, False, 1.5),
    ("egress-raw", 900, False, 1.5),
]


@pytest.mark.parametrize("name", ["planted", "nan-runs", "constant-runs", "ties"])
@pytest.mark.parametrize("case, egress, normalize, bar", WATCHED, ids=[w[0] for w in WATCHED])
def test_fast_watch_scores_as_the_stream(rng, name, case, egress, normalize, bar):
    T = series(name, rng)[:4500]
    stream = tavirel.Stream([], M, normalize=normalize, egress=egress)
    want = stream.update(T)
    watch = _engine.LeftWatch(M, normalize, tavirel.exclusion_zone(M), egress or 0, bar)
    score = np.concatenate([watch.update(T[:1234])[0], watch.update(T[1234:])[0]])
    dropped = np.isnan(score)
    assert np.all(want[dropped] < bar)
    differ = ~dropped & (score != want)
    if name == "ties":  # exactly tied neighbours, whose direct sums may differ in the last bit
        npt.assert_allclose(score[differ], want[differ], rtol=4 * np.finfo(float).eps)
    else:
        assert not differ.any()
    assert watch.counts["scored"] + watch.counts["fixed"] == np.count_nonzero(~dropped)


def test_docstring_examples_run():
    result = doctest.testmod(tavirel._left_discords, optionflags=doctest.ELLIPSIS)
    assert result.failed == 0 and result.attempted > 0
