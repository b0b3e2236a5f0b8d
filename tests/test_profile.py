"""The package's engine: matrix profiles with indices, against a brute force with its rules."""

import math

import numpy as np
import numpy.testing as npt
import pytest
import reference
from conftest import SIDES, digests_on_every_path, not_on_a_forced_path, walk

import tavirel


def assert_profile(mp, expected, rtol=1e-10, atol=1e-10):
    """Distances within tolerance, +inf exactly where expected; the same indices, except where
    two windows are equally near up to rounding (then either may win)."""
    D = expected["matrix"]
    for side in expected:
        if side == "matrix":
            continue
        got = getattr(mp, side)
        want = expected[side]
        if "distance" in side:
            assert np.array_equal(np.isinf(got), np.isinf(want)), side
            fin = np.isfinite(want)
            npt.assert_allclose(got[fin], want[fin], rtol=rtol, atol=atol, err_msg=side)
            continue
        for i in np.flatnonzero(got != want):
            assert got[i] >= 0 and want[i] >= 0, (side, i, got[i], want[i])
            assert abs(D[i, got[i]] - D[i, want[i]]) <= 1e-9, (side, i, got[i], want[i])
            assert abs(i - got[i]) > mp.exclusion if mp.exclusion is not None else True


def _missing_everywhere(rng):
    T = walk(rng, 300)
    T[[0, 120, 299]] = np.nan  # first, middle, last
    T[200:204] = np.inf  # a run
    return T


def _constant_runs(rng):
    T = walk(rng, 300)
    T[40:70] = 2.0
    T[150:190] = 2.0  # the same level: raw copies of the first run
    T[250:280] = -7.5
    return T


SERIES = {  # id: make(rng)
    "walk": lambda rng: walk(rng, 257),
    "offset": lambda rng: walk(rng, 200) + 1e6,
    "tiny-scale": lambda rng: walk(rng, 200) * 1e-6 + 3.0,
    "missing": _missing_everywhere,
    "constant-runs": _constant_runs,
    "integers": lambda rng: rng.integers(-2, 3, 240).astype(float),
}


@pytest.mark.parametrize("normalize", [True, False], ids=["znorm", "raw"])
@pytest.mark.parametrize("exclusion", [None, 0, 9])
@pytest.mark.parametrize("name", SERIES)
def test_selfjoin_matches_brute_force(rng, name, exclusion, normalize):
    T = SERIES[name](rng)
    m = 12
    expected = reference.profile(T, m, normalize=normalize, exclusion=exclusion)
    mp = tavirel.matrix_profile(T, m, normalize=normalize, exclusion=exclusion)
    assert_profile(mp, expected)
    distances = tavirel.selfjoin(T, m, normalize, exclusion=exclusion)
    assert np.array_equal(np.isinf(distances), np.isinf(mp.distance))
    fin = np.isfinite(mp.distance)
    npt.assert_allclose(distances[fin], mp.distance[fin], rtol=1e-9, atol=1e-9)
    assert mp.exclusion == (tavirel.exclusion_zone(m) if exclusion is None else exclusion)


@pytest.mark.parametrize("normalize", [True, False], ids=["znorm", "raw"])
@pytest.mark.parametrize(
    "first, second",
    [
        ("walk", "missing"),
        ("missing", "constant-runs"),
        ("integers", "integers"),
        ("offset", "walk"),
    ],
)
def test_abjoin_matches_brute_force(rng, first, second, normalize):
    T1, T2 = SERIES[first](rng), SERIES[second](rng)[::-1].copy()
    expected = reference.profile(T1, 10, T2, normalize=normalize)
    mp = tavirel.matrix_profile(T1, 10, T2, normalize=normalize)
    assert_profile(mp, expected)
    assert mp.left_index is None and mp.exclusion is None
    npt.assert_allclose(tavirel.abjoin(T1, T2, 10, normalize), mp.distance, rtol=1e-9, atol=1e-9)


def test_batch_rows_are_single_profiles(rng):
    B = np.vstack([walk(rng, 150), _missing_everywhere(rng)[:150], _constant_runs(rng)[:150]])
    mp = tavirel.matrix_profile(B, 9, exclusion=4)
    assert mp.distance.shape == (3, 142) and mp.index.dtype == np.int64
    for row, T in enumerate(B):
        one = tavirel.matrix_profile(T, 9, exclusion=4)
        for side in SIDES:
            npt.assert_array_equal(getattr(mp, side)[row], getattr(one, side))
    npt.assert_array_equal(
        tavirel.selfjoin_batch(B, 9, exclusion=4)[1], tavirel.selfjoin(B[1], 9, exclusion=4)
    )


def test_a_missing_value_spoils_only_its_windows(rng):
    T = walk(rng, 400)
    U = T.copy()
    U[200] = np.nan
    mp, clean = tavirel.matrix_profile(U, 20), tavirel.matrix_profile(T, 20)
    spoiled = np.arange(181, 201)
    assert np.all(np.isinf(mp.distance[spoiled])) and np.all(mp.index[spoiled] == -1)
    assert not np.isin(mp.index, spoiled).any()  # nobody's neighbour
    # everyone else: the profile of the series with those windows taken out
    D = reference.profile(T, 20)["matrix"]
    D[:, spoiled] = np.inf
    others = np.setdiff1d(np.arange(381), spoiled)
    npt.assert_allclose(mp.distance[others], D.min(axis=1)[others], rtol=1e-10)
    assert np.isfinite(clean.distance).all()


def test_constant_windows_meet_at_zero_and_at_sqrt_m():
    T = np.r_[np.zeros(30), np.arange(30.0) % 7, np.full(30, 5.0)]
    mp = tavirel.matrix_profile(T, 10)
    assert mp.distance[0] == 0.0 and mp.index[0] == 4  # the first flat window past the zone
    assert mp.distance[80] == 0.0 and mp.index[80] == 0  # flat at another level: still 0
    lone = tavirel.matrix_profile(np.r_[np.zeros(12), np.arange(40.0) % 9], 10)
    assert lone.distance[0] == math.sqrt(10)  # its only flat partners are within its zone
    assert lone.index[0] == 3 + 1  # so the lowest admissible window, at sqrt(m)


def test_exact_copies_are_zero_and_ties_go_to_the_lowest_index(rng):
    shape = rng.standard_normal(25)
    T = rng.standard_normal(500)
    for start in (50, 150, 300, 420):
        T[start : start + 25] = shape
    for normalize in (True, False):
        mp = tavirel.matrix_profile(T, 25, normalize=normalize)
        assert [mp.distance[s] for s in (50, 150, 300, 420)] == [0.0] * 4
        assert [mp.index[s] for s in (50, 150, 300, 420)] == [150, 50, 50, 50]
        assert mp.left_index[420] == 50 and mp.right_index[50] == 150
    ab = tavirel.matrix_profile(shape, 25, T)
    assert ab.distance[0] == 0.0 and ab.index[0] == 50


def test_no_admissible_neighbour_is_inf():
    T = np.array([0.0, 1, 3, 2, 5])
    mp = tavirel.matrix_profile(T, 3, exclusion=1)
    assert mp.distance[1] == np.inf and mp.index[1] == -1
    assert np.isfinite(mp.distance[[0, 2]]).all() and list(mp.index[[0, 2]]) == [2, 0]
    assert tavirel.matrix_profile(T, 3, exclusion=2).index.tolist() == [-1, -1, -1]


def test_windows_far_from_zero_keep_their_shape(rng):
    T = walk(rng, 2000)
    base = tavirel.matrix_profile(T, 30)
    for offset in (1e3, 1e6, 1e8):
        mp = tavirel.matrix_profile(T + offset, 30)
        npt.assert_allclose(mp.distance, base.distance, atol=1e-9 * max(1, offset / 1e6))
        assert np.mean(mp.index == base.index) > 0.999
    _, std = tavirel.compute_mean_std(np.array([4.0, 7, 13, 16, 10]) + 1e8, 4)
    npt.assert_array_equal(std, np.sqrt([22.5, 11.25]))


def test_raw_windows_shorter_than_three_are_fine(rng):
    T = rng.integers(0, 5, 60).astype(float)
    for m in (1, 2):
        mp = tavirel.matrix_profile(T, m, normalize=False)
        assert_profile(mp, reference.profile(T, m, normalize=False))


DIGEST = """
    import hashlib, numpy as np, tavirel
    rng = np.random.default_rng(11)
    T = np.cumsum(rng.standard_normal(6000)) + 1e4
    T[1000:1300] = 4.0; T[3000] = np.nan; T[4500:4600] = T[200:300]
    h = hashlib.sha256()
    for normalize in (True, False):
        for m in (8, 100):
            mp = tavirel.matrix_profile(T, m, normalize=normalize)
            for side in ("distance", "index", "left_index", "right_index"):
                h.update(getattr(mp, side).tobytes())
            h.update(tavirel.selfjoin(T, m, normalize).tobytes())
            ab = tavirel.matrix_profile(T[:2500], m, T[2000:], normalize=normalize)
            h.update(ab.distance.tobytes() + ab.index.tobytes())
    print(h.hexdigest(), tavirel._engine.isa())
"""


@not_on_a_forced_path
def test_results_do_not_depend_on_threads_or_instruction_set():
    assert len(digests_on_every_path(DIGEST, ("1", "2", "5"))) == 1
