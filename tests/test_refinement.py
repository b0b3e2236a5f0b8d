"""Anytime profiles: every stop an upper bound with consistent indices, the exact profile at
the end, the same bits for any thread count, and Ctrl-C keeping what was done."""

import doctest

import numpy as np
import pytest
from conftest import digests_on_every_path, run_python

import tavirel
import tavirel._refinement


def direct_distance(T, i, k, m, normalize):
    a, b = T[i : i + m], T[k : k + m]
    if normalize:
        a, b = (a - a.mean()) / a.std(), (b - b.mean()) / b.std()
    return float(np.sqrt(((a - b) ** 2).sum()))


@pytest.fixture
def walk(rng):
    T = np.cumsum(rng.standard_normal(6000))
    T[4000:4080] = T[1000:1080] + 0.01 * rng.standard_normal(80)  # a motif to be found
    return T


@pytest.mark.parametrize(
    "normalize, fractions",
    [(True, (0.001, 0.05, 0.3)), (True, (0.05, 0.3)), (False, (0.05, 0.3))],
    ids=["z-bands-first", "z-quick-pass-first", "raw-quick-pass-first"],
)
def test_every_stop_is_an_upper_bound_with_true_distances(walk, normalize, fractions):
    m = 80
    exact = tavirel.matrix_profile(walk, m, normalize=normalize)
    r = tavirel.Refinement(walk, m, normalize, seed=3)
    for fraction in fractions:
        mp = r.run(fraction=fraction).profile
        assert r.fraction_done >= fraction
        found = mp.index >= 0
        assert np.array_equal(np.isinf(mp.distance), ~found)
        assert np.all(mp.distance >= exact.distance)
        rows = np.flatnonzero(found)[::97]
        direct = [direct_distance(walk, i, mp.index[i], m, normalize) for i in rows]
        np.testing.assert_allclose(mp.distance[rows], direct, rtol=1e-9, atol=1e-9)
        assert np.all(np.abs(mp.index[found] - np.flatnonzero(found)) > mp.exclusion)


@pytest.mark.parametrize("seed", range(4))
def test_a_twentieth_of_the_pairs_finds_a_repeated_stretch(rng, seed):
    # A stretch of 200 values repeated 3000 later: bands alone hold its diagonal for about one
    # seed in twenty; the quick pass finds it from the coarse copy of the series.
    T = np.cumsum(rng.standard_normal(6000))
    T[4000:4200] = T[1000:1200] + 0.01 * rng.standard_normal(200)
    exact = tavirel.matrix_profile(T, 80)
    mp = tavirel.approximate_profile(T, 80, fraction=0.05, seed=seed)
    i = int(mp.distance.argmin())
    assert abs(mp.index[i] - i) == 3000
    assert mp.distance[i] == exact.distance.min()


@pytest.mark.parametrize("normalize", [True, False], ids=["z", "raw"])
def test_a_twentieth_of_the_pairs_puts_nearly_every_window_near_its_neighbour(rng, normalize):
    # Bands alone reach about half of the windows' neighbours at a twentieth; the coarse matches
    # and the walks along their diagonals find most of them (about 92% z-normalized, 99% raw).
    T = np.cumsum(rng.standard_normal(8000))
    exact = tavirel.matrix_profile(T, 64, normalize=normalize)
    mp = tavirel.approximate_profile(T, 64, normalize, fraction=0.05, seed=2)
    assert np.mean(mp.distance <= 1.1 * exact.distance) >= 0.85


@pytest.mark.parametrize(
    "normalize, seed, fraction", [(True, 0, 0.03), (True, 1, 0.03), (False, 0, 0.1)]
)
def test_a_run_to_a_fraction_finds_the_top_discord_exactly(rng, normalize, seed, fraction):
    # A burst of noise in a random walk: its windows are far from everything, and the one
    # farthest needs its whole row; bands and the quick pass leave it an upper bound.
    T = np.cumsum(rng.standard_normal(8000))
    T[5000:5060] += 3.0 * rng.standard_normal(60)
    exact = tavirel.matrix_profile(T, 100, normalize=normalize)
    mp = tavirel.approximate_profile(T, 100, normalize, fraction=fraction, seed=seed)
    k = int(exact.distance.argmax())
    assert int(mp.distance.argmax()) == k
    np.testing.assert_allclose(mp.distance[k], exact.distance[k], rtol=1e-9)


def with_holes(T):
    """T with missing values and a stretch of constant windows."""
    T = T.copy()
    T[[10, 2000, 2001]] = np.nan
    T[3000:3100] = 5.0
    return T


@pytest.mark.parametrize(
    "normalize, holes",
    [(True, False), (True, True), (False, False)],
    ids=["z", "z-missing", "raw"],
)
def test_fraction_one_is_the_exact_profile_bit_for_bit(walk, normalize, holes):
    T = with_holes(walk) if holes else walk
    exact = tavirel.matrix_profile(T, 64, normalize=normalize, exclusion=20)
    for mp in (
        tavirel.Refinement(T, 64, normalize, exclusion=20, seed=5).run(fraction=0.2).run().profile,
        tavirel.approximate_profile(T, 64, normalize, fraction=1.0, exclusion=20),
    ):
        for name in ("distance", "index", "left_distance", "left_index", "right_index"):
            assert np.array_equal(getattr(mp, name), getattr(exact, name)), name


@pytest.mark.parametrize(
    "normalize, holes",
    [(True, False), (True, True), (False, False)],
    ids=["z", "z-missing", "raw"],
)
def test_nearest_alone_is_the_profiles_nearest(walk, normalize, holes):
    T = with_holes(walk) if holes else walk
    r = tavirel.Refinement(T, 64, normalize, seed=2).run(fraction=0.05)
    mp = r.profile
    d, i = r.nearest()
    # The sides are merged before the finish there, after it here: on a random walk no window's
    # earlier and later neighbours are near enough to tie, so the same pairs come out.
    assert np.array_equal(i, mp.index)
    assert np.array_equal(d, mp.distance)
    exact = tavirel.matrix_profile(T, 64, normalize=normalize)
    d, i = r.run().nearest()
    assert np.array_equal(d, exact.distance) and np.array_equal(i, exact.index)


@pytest.mark.parametrize("n1, n2", [(3000, 5000), (5000, 1200), (700, 700)])
def test_ab_join_refines_to_the_exact_profile(rng, n1, n2):
    # T2 longer, shorter and as long as T: the bands and their pieces cover every shape.
    T = np.cumsum(rng.standard_normal(n1))
    T2 = np.cumsum(rng.standard_normal(n2))
    T2[100] = np.nan
    m = 64
    exact = tavirel.matrix_profile(T, m, T2)
    r = tavirel.Refinement(T, m, T2=T2, seed=1)
    mp = r.run(fraction=0.1).profile
    found = np.flatnonzero(mp.index >= 0)
    assert 0.1 <= r.fraction_done < 1 and len(found) > 0
    assert np.all(mp.distance >= exact.distance)
    rows = found[:: max(1, len(found) // 40)]
    direct = [direct_distance(np.r_[T, T2], i, n1 + mp.index[i], m, True) for i in rows]
    np.testing.assert_allclose(mp.distance[rows], direct, rtol=1e-9, atol=1e-9)
    end = r.run().profile
    assert r.fraction_done == 1
    assert np.array_equal(end.distance, exact.distance)
    assert np.array_equal(end.index, exact.index)
    assert np.array_equal(
        tavirel.approximate_profile(T, m, T2=T2, fraction=1.0).distance, exact.distance
    )


def test_candidate_neighbours_give_true_pairs_and_leave_the_end_exact(walk):
    m = 84
    l = len(walk) - m + 1
    near = tavirel.matrix_profile(walk, 80).index[:l]
    junk = np.full(l, -1)
    junk[::3] = np.arange(l)[::3] + 5  # inside the exclusion zone
    junk[1::3] = l + 7  # past the windows
    exact = tavirel.matrix_profile(walk, m)
    r = tavirel.Refinement(walk, m, seed=1).try_neighbours(np.stack([junk, near]))
    mp = r.profile
    assert 0 < r.fraction_done < 0.05  # counted, and a small share even of this short series
    found = np.flatnonzero(mp.index >= 0)
    assert np.all(mp.distance >= exact.distance)
    assert np.all(np.abs(mp.index[found] - found) > mp.exclusion)
    rows = found[::97]
    direct = [direct_distance(walk, i, mp.index[i], m, True) for i in rows]
    np.testing.assert_allclose(mp.distance[rows], direct, rtol=1e-9, atol=1e-9)
    # A neighbour four values shorter is a close one: nearly every window is near its own.
    assert np.mean(mp.distance <= 1.1 * exact.distance) > 0.9
    end = r.run().profile
    assert np.array_equal(end.distance, exact.distance)
    assert np.array_equal(end.index, exact.index)


@pytest.mark.parametrize(
    "candidates, T2",
    [
        (np.zeros(10, dtype=np.int64), None),
        (np.zeros(5921), None),
        (np.zeros((1, 1, 5921), dtype=np.int64), None),
        (np.zeros(5921, dtype=np.int64), "T2"),
    ],
    ids=["wrong-length", "floats", "3-d", "ab-join"],
)
def test_bad_candidates_fail(walk, candidates, T2):
    r = tavirel.Refinement(walk, 80, T2=walk[:3000] if T2 else None)
    with pytest.raises(ValueError):
        r.try_neighbours(candidates)


DIGEST = """
import hashlib, numpy as np, tavirel
from tavirel import _engine
T = np.cumsum(np.random.default_rng(4).standard_normal(20_000))
mp = tavirel.approximate_profile(T, 50, fraction=0.1, seed=9)
near = tavirel.Refinement(T, 53, seed=9).try_neighbours(mp.index[: len(T) - 52]).profile
h = hashlib.sha256(mp.distance.tobytes() + mp.index.tobytes() + mp.left_index.tobytes())
h.update(near.distance.tobytes() + near.index.tobytes())
print(h.hexdigest(), _engine.isa())
"""


def test_same_seed_same_profile_for_any_thread_count():
    assert len(digests_on_every_path(DIGEST, ("1", "2", "3"))) == 1


def test_ctrl_c_keeps_the_profile_so_far():
    code = """
        import os, signal, threading, time
        import numpy as np, tavirel
        T = np.cumsum(np.random.default_rng(0).standard_normal(200_000))
        r = tavirel.Refinement(T, 50)
        r.run(fraction=0.001)  # the quick pass done, however slow the machine
        def ctrl_c():
            time.sleep(1.5)
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=ctrl_c, daemon=True).start()
        try:
            r.run()
            print("finished")
        except KeyboardInterrupt:
            print("interrupted")
        f = r.fraction_done
        mp = r.profile
        print(0 < f < 1, np.isfinite(mp.distance).mean() > 0.99)
        print(r.run(fraction=min(1.0, f + 0.001)).fraction_done > f)
    """
    out = run_python(code, signalled=True).stdout.split()
    assert out == ["interrupted", "True", "True", "True"], out


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"fraction": 0}, ValueError),
        ({"fraction": 1.5}, ValueError),
        ({"fraction": "half"}, TypeError),
        ({"seconds": -1}, ValueError),
        ({"seconds": float("nan")}, ValueError),
    ],
)
def test_bad_budgets_fail_before_any_work(walk, kwargs, error):
    with pytest.raises(error):
        tavirel.approximate_profile(walk, 50, **kwargs)


def test_bad_seed_and_window_fail(walk):
    with pytest.raises(ValueError, match="seed"):
        tavirel.Refinement(walk, 50, seed=-1)
    with pytest.raises(ValueError):
        tavirel.Refinement(walk[:10], 50)
    with pytest.raises(ValueError):
        tavirel.Refinement(walk, 50, T2=walk[:10])
    with pytest.raises(ValueError, match="exclusion"):
        tavirel.Refinement(walk, 50, T2=walk, exclusion=5)


def test_docstring_examples_run():
    result = doctest.testmod(tavirel._refinement)
    assert result.failed == 0 and result.attempted > 0
