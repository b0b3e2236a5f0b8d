"""tavirel.Stream: a profile that grows as values arrive, against the batch profile of what it
holds."""

import doctest
import threading

import numpy as np
import numpy.testing as npt
import pytest
import reference
from conftest import SIDES, digests_on_every_path, run_python, walk

import tavirel
import tavirel._stream


def assert_same_profile(got, want, T, tol=1e-12):
    """got equals want (a MatrixProfile of T) within tol relative, +inf at the same places, and
    with the same indices except between windows equally near up to rounding."""
    D = None
    for side in SIDES:
        g, w = getattr(got, side), getattr(want, side)
        assert g.shape == w.shape, side
        if "distance" in side:
            assert np.array_equal(np.isinf(g), np.isinf(w)), side
            fin = np.isfinite(w)
            npt.assert_allclose(g[fin], w[fin], rtol=tol, atol=tol, err_msg=side)
            continue
        differ = np.flatnonzero(g != w)
        if len(differ) and D is None:
            D = reference._distances_with_semantics(T, T, want.m, want.normalize)
        for i in differ:
            assert g[i] >= 0 and w[i] >= 0, (side, i, g[i], w[i])
            assert abs(i - g[i]) > want.exclusion, (side, i, g[i])
            assert abs(D[i, g[i]] - D[i, w[i]]) <= 1e-9, (side, i, g[i], w[i])


def _missing_and_constant(rng):
    T = walk(rng, 320)
    T[[0, 1, 150, 319]] = np.nan  # leading, middle, last
    T[200:203] = np.inf
    T[40:75] = 2.0
    T[250:290] = 2.0  # the same level: raw copies of the first run
    return T


def _leading_missing(rng):
    T = walk(rng, 260) + 50.0
    T[:30] = np.nan  # more than a window before the first value
    return T


SERIES = {  # id: make(rng)
    "walk": lambda rng: walk(rng, 300),
    "offset": lambda rng: walk(rng, 260) + 1e6,
    "periodic": lambda rng: (
        np.sin(np.arange(300) * 2 * np.pi / 23) + 0.01 * rng.standard_normal(300)
    ),
    "missing-and-constant": _missing_and_constant,
    "leading-missing": _leading_missing,
    "integers": lambda rng: rng.integers(-2, 3, 280).astype(float),  # exact copies and ties
}


def feed(stream, values, how, rng):
    """Streams values one by one or in chunks of random sizes; returns the scores returned."""
    if how == "one-by-one":
        return np.concatenate([stream.update(v) for v in values] or [np.empty(0)])
    scores, pos = [], 0
    while pos < len(values):
        size = int(rng.integers(1, 40))
        scores.append(stream.update(values[pos : pos + size]))
        pos += size
    return np.concatenate(scores or [np.empty(0)])


@pytest.mark.parametrize("how", ["one-by-one", "chunks"])
@pytest.mark.parametrize("normalize", [True, False], ids=["znorm", "raw"])
@pytest.mark.parametrize("name", SERIES)
def test_streamed_profile_is_the_profile_of_everything_seen(rng, name, normalize, how):
    T = SERIES[name](rng)
    m, start = 12, int(rng.integers(0, 60))  # from an empty, short or long start
    s = tavirel.Stream(T[:start], m, normalize=normalize)
    scores = feed(s, T[start:], how, rng)
    want = tavirel.matrix_profile(T, m, normalize=normalize)
    assert_same_profile(s.profile, want, T)
    assert np.array_equal(s.T, T, equal_nan=True) and len(s) == len(T) and s.offset == 0
    # The score of a window is its left distance, as the profile has it, bit for bit.
    assert np.array_equal(s.left_distance, s.profile.left_distance)
    assert np.array_equal(s.left_index, s.profile.left_index)
    assert np.array_equal(scores, s.left_distance[len(s.left_distance) - len(scores) :])


@pytest.mark.parametrize("normalize", [True, False], ids=["znorm", "raw"])
def test_a_stream_starts_with_the_batch_profile_and_reads_between_updates_change_nothing(
    rng, normalize
):
    T = _missing_and_constant(rng)
    s = tavirel.Stream(T[:200], 10, normalize=normalize, exclusion=4)
    first = tavirel.matrix_profile(T[:200], 10, normalize=normalize, exclusion=4)
    for side in SIDES:  # the same walk: the same bits
        npt.assert_array_equal(getattr(s.profile, side), getattr(first, side))
    for v in T[200:]:
        s.update(v)
        if rng.integers(10) == 0:
            s.profile  # noqa: B018 - reading must not disturb what follows
    assert_same_profile(
        s.profile, tavirel.matrix_profile(T, 10, normalize=normalize, exclusion=4), T
    )


@pytest.mark.parametrize("egress", [False, 300], ids=["all", "egress"])
@pytest.mark.parametrize("normalize", [True, False], ids=["znorm", "raw"])
def test_chunks_and_single_values_give_the_same_bits(rng, normalize, egress):
    """Chunks go through the kernel that sweeps several new rows at once, single values through
    the one-row kernel: every cell gets the same operations."""
    T = np.r_[_missing_and_constant(rng), walk(rng, 700)]
    one, chunked = (
        tavirel.Stream(T[:310], 15, normalize=normalize, egress=egress) for _ in range(2)
    )
    scores_one = feed(one, T[310:], "one-by-one", rng)
    scores_chunked = feed(chunked, T[310:], "chunks", rng)
    assert np.array_equal(scores_one, scores_chunked)
    for side in SIDES:
        npt.assert_array_equal(getattr(one.profile, side), getattr(chunked.profile, side))


EGRESS = {  # id: make(rng), values kept, window
    "walk": (lambda rng: walk(rng, 700), 150, 12),
    "periodic": (
        lambda rng: np.sin(np.arange(700) * 2 * np.pi / 29) + 0.02 * rng.standard_normal(700),
        180,
        16,
    ),
    "exact-periodic": (lambda rng: np.tile(rng.standard_normal(31), 23), 160, 10),
    "missing-and-constant": (lambda rng: np.r_[_missing_and_constant(rng), walk(rng, 300)], 140, 9),
}


@pytest.mark.parametrize("normalize", [True, False], ids=["znorm", "raw"])
@pytest.mark.parametrize("name", EGRESS)
def test_egress_gives_the_profile_of_the_values_kept(rng, name, normalize):
    make, N, m = EGRESS[name]
    T = make(rng)
    s = tavirel.Stream(T[:N], m, normalize=normalize, egress=True)
    assert s.egress == N
    for t in range(N, len(T)):
        score = s.update(T[t])
        kept = T[t + 1 - N : t + 1]
        # what a detector sees when the window arrives: the newest window's left distance
        # among the values kept then
        want = tavirel.matrix_profile(kept, m, normalize=normalize)
        npt.assert_allclose(score, want.left_distance[-1:], rtol=1e-12, atol=1e-12)
        if t < N + 60 or rng.integers(25) == 0:  # reads after every value, then now and then
            assert_same_profile(s.profile, want, kept)
            assert np.array_equal(s.T, kept, equal_nan=True) and s.offset == t + 1 - N
    # a window's score stays what it was at arrival; the profile's left side can only grow
    assert np.all(s.left_distance <= s.profile.left_distance)


def test_egress_past_the_storage_turnover_and_while_growing(rng):
    """Thousands of values through a short stream (old storage is dropped every few thousand
    values), started empty with an egress count to grow to; read rarely, so many windows lose
    their nearest earlier window between reads."""
    T = walk(rng, 9000)
    T[5000:5040] = np.nan
    T[7000:7100] = -3.0
    N, m = 120, 8
    s = tavirel.Stream([], m, egress=N)
    pos = 0
    for stop in sorted(rng.choice(np.arange(1, len(T)), 25, replace=False)) + [len(T)]:
        s.update(T[pos:stop])
        pos = stop
        kept = T[max(0, pos - N) : pos]
        assert len(s) == len(kept) and s.offset == pos - len(kept)
        if len(kept) >= m:
            assert_same_profile(s.profile, tavirel.matrix_profile(kept, m), kept)


def test_scores_of_a_planted_copy_and_a_glitch(rng):
    """The copy's nearest earlier window is the original, at distance 0; the glitch scores
    highest."""
    T = np.sin(np.arange(3000) * 2 * np.pi / 40) + 0.1 * rng.standard_normal(3000)
    T[2000:2050] = T[680:730]  # in phase
    T[2600:2605] += 3.0
    s = tavirel.Stream(T[:500], 50)
    scores = s.update(T[500:])
    first_new = 500 - 50 + 1
    assert scores[2000 - first_new] == 0.0 and s.left_index[2000] == 680
    assert 2600 - 49 <= int(np.argmax(scores)) + first_new <= 2604


BAD = [  # id, call, exception, message part
    ("m-not-integer", lambda: tavirel.Stream([1.0, 2.0], 2.5), TypeError, "integer"),
    ("m-short-z", lambda: tavirel.Stream([1.0, 2.0], 2), ValueError, "m >= 3"),
    ("egress-short-T", lambda: tavirel.Stream([1.0, 2.0], 3, egress=True), ValueError, "egress"),
    ("egress-below-m", lambda: tavirel.Stream([], 10, egress=5), ValueError, "at least m"),
    ("egress-text", lambda: tavirel.Stream([], 10, egress="all"), TypeError, "egress"),
    ("exclusion", lambda: tavirel.Stream([], 10, exclusion=-1), ValueError, "exclusion"),
    ("T-2d", lambda: tavirel.Stream(np.zeros((3, 3)), 3), ValueError, "one-dimensional"),
    ("values-2d", lambda: tavirel.Stream([], 3).update(np.zeros((2, 2))), ValueError, "values"),
    ("values-text", lambda: tavirel.Stream([], 3).update(["a"]), TypeError, "values"),
]


@pytest.mark.parametrize("call, error, part", [b[1:] for b in BAD], ids=[b[0] for b in BAD])
def test_bad_arguments_raise(call, error, part):
    with pytest.raises(error, match=part):
        call()


def test_a_stream_without_windows_yet():
    s = tavirel.Stream([1.0], 4, normalize=False)
    assert len(s.update([2.0, 3.0])) == 0
    assert len(s.profile) == 0 and len(s.left_distance) == 0
    assert s.update(1.0).tolist() == [np.inf]  # a first window: nothing before it
    assert "4 values" in repr(s)


def test_calls_from_several_threads_take_turns(rng):
    """Updates and reads from four threads at once: each call has the stream to itself, so
    what it holds in the end is some order of all the values, with that order's profile."""
    chunks = [walk(rng, 150) for _ in range(12)]
    s = tavirel.Stream(walk(rng, 40), 10)

    def work(mine):
        for chunk in mine:
            s.update(chunk[:100])
            for v in chunk[100:]:
                s.update(v)
            mp = s.profile  # a read among the other threads' updates
            assert len(mp.distance) >= 40 + 100 - 10 + 1

    threads = [threading.Thread(target=work, args=(chunks[i::4],)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(s) == 40 + 12 * 150
    T = s.T
    assert sorted(T[40:].tolist()) == sorted(np.concatenate(chunks).tolist())
    assert_same_profile(s.profile, tavirel.matrix_profile(T, 10), T)


def test_a_read_sees_the_update_before_it_while_another_thread_reads(rng):
    """A reader on another thread may fetch a profile while an update lands; the updating
    thread's own next read must still hold its values."""
    s = tavirel.Stream(walk(rng, 40), 10, normalize=False)
    done = threading.Event()

    def read():
        while not done.is_set():
            _ = s.profile

    reader = threading.Thread(target=read)
    reader.start()
    try:
        for v in walk(rng, 400):
            s.update(v)
            assert len(s.profile.distance) == len(s) - 10 + 1
    finally:
        done.set()
        reader.join()


DIGEST = """
    import hashlib, numpy as np, tavirel
    rng = np.random.default_rng(3)
    T = np.cumsum(rng.standard_normal(3000)) + 1e3
    T[900:960] = 5.0; T[1500] = np.nan; T[2400:2450] = T[300:350]
    h = hashlib.sha256()
    for normalize in (True, False):
        for egress in (False, 400):
            s = tavirel.Stream(T[:500], 20, normalize=normalize, egress=egress)
            for pos in range(500, 3000, 97):
                h.update(s.update(T[pos:pos + 97]).tobytes())
                mp = s.profile
                h.update(mp.distance.tobytes() + mp.index.tobytes() + mp.left_index.tobytes())
    print(h.hexdigest(), tavirel._engine.isa())
"""


def test_results_do_not_depend_on_threads_or_instruction_set():
    assert len(digests_on_every_path(DIGEST, ("1", "2"))) == 1


def test_ctrl_c_stops_a_long_update_and_keeps_what_came_in():
    code = """
        import os, signal, threading, time
        import numpy as np, tavirel
        signal.signal(signal.SIGINT, signal.default_int_handler)
        T = np.cumsum(np.random.default_rng(0).standard_normal(400_000))
        s = tavirel.Stream(T[:1000], 100)
        sent = []
        def ctrl_c():
            time.sleep(1.0)
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=ctrl_c, daemon=True).start()
        try:
            s.update(T[1000:])
            print("finished")
        except KeyboardInterrupt:
            print("interrupted", time.monotonic() - sent[0])
        n = len(s)
        print(1000 < n < len(T), np.array_equal(s.T, T[:n]), len(s.update(T[n:n + 3])))
    """
    out = run_python(code, signalled=True).stdout.split()
    assert out[0] == "interrupted" and float(out[1]) < 1.0, out
    assert out[2:] == ["True", "True", "3"]


def test_docstring_examples_run():
    result = doctest.testmod(tavirel._stream, optionflags=doctest.ELLIPSIS)
    assert result.failed == 0 and result.attempted > 0
