"""Distance profiles of a window or a query, and the search for a query's matches."""

import numpy as np
import numpy.testing as npt
import pytest
import reference

import tavirel


def _walk_with_gaps(rng):
    T = np.cumsum(rng.standard_normal(300)) + 1e6  # far from zero
    T[[10, 150]] = np.nan
    T[200:230] = 3.0  # flat
    return T


SERIES = {  # id: make(rng)
    "noise": lambda rng: rng.standard_normal(257),
    "walk-gaps-flat": _walk_with_gaps,
    "integers": lambda rng: rng.integers(-2, 3, 240).astype(float),
}


@pytest.mark.parametrize("normalize", [True, False], ids=["znorm", "raw"])
@pytest.mark.parametrize("name", SERIES)
def test_distance_profile_of_a_window_and_of_a_query(rng, name, normalize):
    T = SERIES[name](rng)
    m = 12
    for i in (0, 5, 205, len(T) - m):  # 205: a flat window of the flat stretch
        expected = reference.profile(T, m, T[i : i + m], normalize)["matrix"][:, 0]
        got = tavirel.distance_profile(T, i, m, normalize=normalize)
        assert np.array_equal(np.isinf(got), np.isinf(expected)), i
        fin = np.isfinite(expected)
        npt.assert_allclose(got[fin], expected[fin], rtol=1e-9, atol=1e-9)
        if np.isfinite(T[i : i + m]).all():
            assert got[i] == 0.0
            query = tavirel.distance_profile(T, list(T[i : i + m]), normalize=normalize)
            npt.assert_array_equal(query, got)  # the same sums, in the same order


@pytest.fixture
def hidden(rng):
    """Noise with a query hidden at 300, 1100 and 1700: scaled, shifted, slightly noisy."""
    T = rng.standard_normal(2000)
    Q = np.sin(np.linspace(0, 2 * np.pi, 50))
    for start, scale in ((300, 3.0), (1100, 0.5), (1700, 2.0)):
        T[start : start + 50] = scale * Q + 10 + 0.02 * rng.standard_normal(50)
    return Q, T


def test_match_finds_every_copy_nearest_first(hidden):
    Q, T = hidden
    found = tavirel.match(Q, T)
    assert sorted(found.index.tolist()) == [300, 1100, 1700]
    assert [x.distance for x in found] == sorted(x.distance for x in found)
    assert found[-1].distance < 0.5 < found.max_distance
    npt.assert_array_equal(found.profile, tavirel.distance_profile(T, Q))
    assert [x.index for x in tavirel.match(Q, T, max_matches=2)] == found.index[:2].tolist()
    # raw: only the copy at the query's own scale and level would be near; none is
    raw = tavirel.match(Q, T, normalize=False, max_distance=1.0)
    assert len(raw) == 0
    raw_near = tavirel.match(Q * 2 + 10, T, normalize=False, max_matches=1)
    assert raw_near.index.tolist() == [1700]


def test_matches_keep_their_zones_apart():
    T = np.sin(np.arange(1000) * 2 * np.pi / 25)  # the query repeats every 25 values
    Q = T[100:150]
    every = tavirel.match(Q, T, max_distance=1e-6, exclusion=0)
    assert sorted(every.index.tolist()) == list(range(0, 951, 25))
    apart = sorted(tavirel.match(Q, T, max_distance=1e-6).index.tolist())  # default zone m = 50
    assert set(apart) <= set(range(0, 951, 25)) and np.diff(apart).min() > 50
    # and none was left out that was outside every zone
    assert all(min(abs(k - a) for a in apart) <= 50 for k in range(0, 951, 25))
    assert len(tavirel.match(Q, T, max_distance=1e-6, max_matches=3)) == 3


def test_match_skips_missing_values_and_flat_windows(rng):
    T = rng.standard_normal(600)
    T[100:140] = T[400:440] = np.hanning(40)
    T[420] = np.nan
    T[200:300] = 1.0
    found = tavirel.match(np.hanning(40), T, max_distance=3.0)
    assert found.index.tolist() == [100]
    assert np.isinf(found.profile[381:421]).all()
    flat = tavirel.match(np.full(10, 7.0), T, max_distance=0.0)  # a flat query finds flat windows
    assert flat.index.tolist() == [200, 211, 222, 233, 244, 255, 266, 277, 288]


def test_no_limit_still_leaves_out_windows_with_a_missing_value():
    found = tavirel.match(
        [0.0, 1, 0], [0, 1, 0, 1, 2, np.nan, 1, 0, 1, 0], max_distance=np.inf, exclusion=1
    )
    assert found.index.tolist() == [0, 7, 2]


BAD_SEARCHES = [  # id, call, exception, message
    ("query-nan", lambda T: tavirel.match([1.0, np.nan, 3.0], T), ValueError, "missing value"),
    ("query-long", lambda T: tavirel.match(np.ones(30), T[:20]), ValueError, "longer than T"),
    ("query-short-z", lambda T: tavirel.match([1.0, 2.0], T), ValueError, "m >= 3"),
    ("query-2-D", lambda T: tavirel.match(np.ones((2, 5)), T), ValueError, "one-dimensional"),
    ("max-matches", lambda T: tavirel.match(T[:5], T, max_matches=0), ValueError, "at least 1"),
    ("max-distance", lambda T: tavirel.match(T[:5], T, max_distance=-1), ValueError, "0 or more"),
    (
        "max-distance-nan",
        lambda T: tavirel.match(T[:5], T, max_distance=np.nan),
        ValueError,
        "0 or more",
    ),
    (
        "max-distance-text",
        lambda T: tavirel.match(T[:5], T, max_distance="1"),
        TypeError,
        "a number",
    ),
    ("start-without-m", lambda T: tavirel.distance_profile(T, 3), TypeError, "window size m"),
    ("start-past-end", lambda T: tavirel.distance_profile(T, 96, 5), ValueError, "0 <= i <= len"),
    ("start-negative", lambda T: tavirel.distance_profile(T, -1, 5), ValueError, "0 <= i <= len"),
    ("start-float", lambda T: tavirel.distance_profile(T, 3.0, 5), TypeError, "window start"),
    ("start-bool", lambda T: tavirel.distance_profile(T, True, 5), TypeError, "window start"),
    (
        "query-and-other-m",
        lambda T: tavirel.distance_profile(T, T[:5], 4),
        ValueError,
        "leave m out",
    ),
]


@pytest.mark.parametrize(
    "call, error, message", [c[1:] for c in BAD_SEARCHES], ids=[c[0] for c in BAD_SEARCHES]
)
def test_bad_searches_are_refused(rng, call, error, message):
    with pytest.raises(error, match=message):
        call(rng.standard_normal(100))
