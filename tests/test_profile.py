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
    distances = tavirel.selfjoin(T, m, normalize=normalize, exclusion=exclusion)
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
    npt.assert_allclose(
        tavirel.abjoin(T1, T2, 10, normalize=normalize), mp.distance, rtol=1e-9, atol=1e-9
    )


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


def _lowest_of_equal_shape(T, m, excl):
    """For every window, the lowest admissible window of exactly its z-normalized shape (-1 for
    none), from small integers, where equal shapes have equal rounded z-values."""
    W = reference.windows(T, m)
    with np.errstate(invalid="ignore"):  # constant windows: NaN, no shape
        Z = np.round((W - W.mean(1, keepdims=True)) / W.std(1, keepdims=True), 9)
    want = np.full(len(W), -1)
    for i in range(len(W)):
        same = np.flatnonzero((Z == Z[i]).all(axis=1) & (np.abs(np.arange(len(W)) - i) > excl))
        want[i] = same[0] if same.size else -1
    return want


def test_equal_shapes_are_ties_like_exact_copies(rng):
    """Window 0 has the same shape as window 2 (scaled) and as window 7 (the same values):
    both are at distance 0, and the lower one wins on every path."""
    T = np.array([0.0, 1, 0, 2, 0, 3, 5, 0, 1, 0, 4, 4, 1, 2, 6, 2])
    assert tavirel.matrix_profile(T, 3).index[0] == 2
    assert tavirel.matrix_profile(np.vstack([T, T]), 3).index[:, 0].tolist() == [2, 2]
    other = T.copy()
    other[:2] = [9.0, -3.0]  # T's own first window is no longer in the second series
    ab = tavirel.matrix_profile(T, 3, other)
    assert ab.index[0] == 2 and ab.distance[0] == 0.0
    assert tavirel.Stream(T, 3).profile.index[0] == 2
    # every window of a series of repeated integers: the lowest window of its shape
    T = rng.integers(0, 3, 200).astype(float)
    mp = tavirel.matrix_profile(T, 4)
    want = _lowest_of_equal_shape(T, 4, mp.exclusion)
    shaped = want >= 0  # constant windows have no shape: their partners are fixed
    npt.assert_array_equal(mp.index[shaped], want[shaped])
    npt.assert_array_equal(mp.distance[shaped], 0.0)


@pytest.mark.parametrize("m", [3, 1000])
def test_windows_of_one_shape_are_exactly_zero_on_every_path(m):
    T = np.arange(3 * m + 5.0)  # a ramp: every window has the same shape
    assert tavirel.matrix_profile(T, m).distance.max() == 0.0
    assert tavirel.selfjoin(T, m).max() == 0.0
    assert tavirel.selfjoin_batch(np.vstack([T, 2 * T]), m).max() == 0.0
    assert tavirel.abjoin(T, T + 0.5, m).max() == 0.0
    assert tavirel.distance_profile(T, 0, m).max() == 0.0
    assert tavirel.match(T[:m], T, max_matches=3).to_numpy()[:, 1].tolist() == [0.0] * 3
    stream = tavirel.Stream(T[: 2 * m], m)
    assert stream.update(T[2 * m :]).max() == 0.0 and stream.profile.distance.max() == 0.0


def test_near_zero_distances_to_a_query_are_summed_again(rng):
    """A window that is the query plus a trace of noise: a distance from the correlation would
    keep only the first half of its digits."""
    Q = np.sin(np.linspace(0, 7, 100))
    T = rng.standard_normal(1000)
    T[400:500] = Q + 1e-9 * rng.standard_normal(100)

    def z(x):
        return (x - x.mean()) / x.std()

    exact = np.sqrt(((z(T[400:500]) - z(Q)) ** 2).sum())  # about 1.5e-8
    for got in (tavirel.distance_profile(T, Q)[400], tavirel.match(Q, T)[0].distance):
        assert abs(got - exact) <= 1e-6 * exact


def _near_copies(rng, n, m, where):
    """A random walk in which each window at b is the one at a plus a trace of noise."""
    T = walk(rng, n)
    for a, b in where:
        T[b : b + m] = T[a : a + m] + 1e-9 * rng.standard_normal(m)
    return T


@pytest.mark.parametrize("normalize", [True, False], ids=["znorm", "raw"])
@pytest.mark.parametrize("m", [3, 100])
def test_near_zero_distances_are_exact_without_indices(rng, m, normalize):
    """Close windows that are not copies: a distance from the walk's dot products would keep only
    the first half of its digits; the paths that keep no index sum the nearest pair again, as
    matrix_profile does (at m = 3 many windows of a walk come that close by themselves, and the
    walk records such pairs all along)."""
    n = 2000 if m == 3 else 40 * m + 50
    T = _near_copies(rng, n, m, [(10, n // 2), (n // 4, n - m - 3)])
    mp = tavirel.matrix_profile(T, m, normalize=normalize)
    near = mp.distance < (0.03 if normalize and m == 3 else 1e-6)
    assert near.sum() >= 4  # both copies of both planted pairs, and more at m = 3
    for i in np.flatnonzero(near):
        exact = reference.exact_distance(T, i, T, mp.index[i], m, normalize)
        assert abs(mp.distance[i] - exact) <= 1e-12
    U = _near_copies(rng, n, m, [])
    U[m : 3 * m] = T[n // 2 : n // 2 + 2 * m] + 1e-9  # raw: 1e-9 sqrt(m) from T's windows
    ab = tavirel.matrix_profile(T, m, U, normalize=normalize)
    ab_near = ab.distance < (0.03 if normalize and m == 3 else 1e-6)
    assert ab_near[n // 2 : n // 2 + m].all()
    for got, want, at in [
        (tavirel.selfjoin(T, m, normalize=normalize), mp.distance, near),
        (tavirel.selfjoin_batch(np.vstack([U, T]), m, normalize=normalize)[1], mp.distance, near),
        (tavirel.abjoin(T, U, m, normalize=normalize), ab.distance, ab_near),
    ]:
        npt.assert_array_equal(got[at], want[at])


def _copy_with_noise(rng):
    T = walk(rng, 400)
    return T, T + 1e-3 * rng.standard_normal(400)


AB_EXCLUSIONS = [  # id, make(rng) -> (T, T2), m, exclusion
    ("noisy-copy", _copy_with_noise, 20, 5),
    ("same-series", lambda rng: (walk(rng, 300),) * 2, 16, 0),
    ("wide-zone", _copy_with_noise, 10, 200),
    ("repeats", lambda rng: (np.tile(rng.standard_normal(30), 8),) * 2, 30, 30),
]


@pytest.mark.parametrize("normalize", [True, False], ids=["znorm", "raw"])
@pytest.mark.parametrize(
    "make, m, exclusion", [c[1:] for c in AB_EXCLUSIONS], ids=[c[0] for c in AB_EXCLUSIONS]
)
def test_ab_exclusion_leaves_out_the_same_positions(rng, make, m, exclusion, normalize):
    T, T2 = make(rng)
    expected = reference.profile(T, m, T2, normalize=normalize)
    D = expected["matrix"]
    i, k = np.indices(D.shape)
    D[np.abs(i - k) <= exclusion] = np.inf
    expected["distance"], expected["index"] = reference._nearest(D)
    mp = tavirel.matrix_profile(T, m, T2, normalize=normalize, exclusion=exclusion)
    assert_profile(mp, expected)
    found = mp.index >= 0
    assert np.all(np.abs(mp.index - np.arange(len(mp)))[found] > exclusion)
    distances = tavirel.abjoin(T, T2, m, normalize=normalize, exclusion=exclusion)
    npt.assert_allclose(distances, mp.distance, rtol=1e-9, atol=1e-9)


def test_constant_windows_by_mask_or_tolerance(rng):
    """A sensor's noise around a level (2000..2199) is flat to the caller, not to the data."""
    T = walk(rng, 3000)
    T[2000:2200] = 5.0 + 1e-4 * rng.standard_normal(200)
    m = 50
    plain = tavirel.matrix_profile(T, m)
    assert plain.distance[2000:2151].min() > 1.0  # noise has a shape of its own
    tolerance = tavirel.matrix_profile(T, m, constant=1e-3)
    mask = np.zeros(len(plain), dtype=bool)
    mask[2000:2151] = True
    masked = tavirel.matrix_profile(T, m, constant=mask)
    for mp in (tolerance, masked):
        npt.assert_array_equal(mp.distance[2000:2151], 0.0)  # flat windows meet at 0
        assert mp.index[2000] == 2000 + mp.exclusion + 1  # the lowest flat window past the zone
        npt.assert_array_equal(mp.distance[:1900], plain.distance[:1900])
    # a window of equal values stays flat whatever the mask: it has no shape to compare
    T[500:600] = 1.0
    assert tavirel.selfjoin(T, m, constant=np.zeros(len(plain), bool))[500] == 0.0
    ab = tavirel.abjoin(T[1900:2300], T, m, constant=1e-3)
    npt.assert_array_equal(ab[100:251], 0.0)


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
    T[5200:5300] = T[600:700] + 1e-9 * rng.standard_normal(100)  # near zero, not a copy
    h = hashlib.sha256()
    for normalize in (True, False):
        for m in (8, 100):
            mp = tavirel.matrix_profile(T, m, normalize=normalize)
            for side in ("distance", "index", "left_index", "right_index"):
                h.update(getattr(mp, side).tobytes())
            h.update(tavirel.selfjoin(T, m, normalize=normalize).tobytes())
            h.update(tavirel.abjoin(T[:2500], T[2000:], m, normalize=normalize).tobytes())
            ab = tavirel.matrix_profile(T[:2500], m, T[2000:], normalize=normalize)
            h.update(ab.distance.tobytes() + ab.index.tobytes())
    print(h.hexdigest(), tavirel._engine.isa())
"""


@not_on_a_forced_path
def test_results_do_not_depend_on_threads_or_instruction_set():
    assert len(digests_on_every_path(DIGEST, ("1", "2", "5"))) == 1
