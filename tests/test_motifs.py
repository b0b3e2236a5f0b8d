"""Motifs with all their occurrences and discords that do not repeat, picked from a profile."""

import math

import numpy as np
import numpy.testing as npt
import pytest

import tavirel
from tavirel._demo import demo_series

M = 40
SHAPE = np.sin(np.linspace(0, 3 * np.pi, M)) * 4
EXACT, NOISY, OTHER = [300, 1500], [900, 2100, 2700], [600, 1900]


@pytest.fixture
def planted(rng):
    """Noise with one shape at 300 and 1500 (exact copies) and at 900, 2100, 2700 (noisy), and
    another shape at 600 and 1900 (noisy); m = 40."""
    T = rng.standard_normal(3200)
    for s in EXACT:
        T[s : s + M] = SHAPE
    for s in NOISY:
        T[s : s + M] = SHAPE + 0.03 * rng.standard_normal(M)
    for s in OTHER:
        T[s : s + M] = np.hanning(M) * 5 + 0.1 * rng.standard_normal(M)
    return T


def _apart(windows, excl):
    return all(abs(a - b) > excl for n, a in enumerate(windows) for b in windows[:n])


PROFILES = {  # id: what the caller gives as the profile
    "computed": lambda T: None,
    "matrix-profile": lambda T: tavirel.matrix_profile(T, M),
    "distances-only": lambda T: tavirel.selfjoin(T, M),
    "neighbour-lists": lambda T: tavirel.matrix_profile(
        T, M, k=8
    ),  # occurrences read, not searched
}


@pytest.mark.parametrize("given", PROFILES)
def test_motifs_hold_every_planted_occurrence(planted, given):
    found = tavirel.motifs(planted, M, 3, PROFILES[given](planted))
    first, second = found[0], found[1]
    assert sorted((first.index, first.partner)) == EXACT and first.distance == 0.0
    assert sorted(first.indices.tolist()) == sorted(EXACT + NOISY)
    assert [x.distance for x in first.occurrences[:2]] == [0.0, 0.0]
    distances = [x.distance for x in first.occurrences]
    assert distances == sorted(distances) and distances[-1] < 0.2
    assert sorted(second.indices.tolist()) == OTHER
    assert first.distance < second.distance <= found[2].distance
    # no two windows reported, in one motif or in different ones, overlap
    assert _apart([x.index for f in found for x in f.occurrences], M)


def test_a_motif_found_once_is_not_found_again_shifted(rng):
    """A beat repeated at irregular intervals: every beat is the same motif, at one phase."""
    t = np.linspace(0, 1, 80)
    beat = 5 * np.exp(-(((t - 0.3) / 0.03) ** 2)) - 2 * np.exp(-(((t - 0.36) / 0.02) ** 2))
    T = 0.05 * rng.standard_normal(4000)
    starts = np.cumsum(rng.integers(100, 130, 40)) - 80
    starts = starts[starts + 80 < len(T)]
    for s in starts:
        T[s : s + 80] += beat * (1 + 0.05 * rng.standard_normal())
    m = 60
    mp = tavirel.matrix_profile(T, m)
    found = tavirel.motifs(T, m, k=2, profile=mp, max_matches=None)
    phase = (found[0].index - starts)[np.argmin(np.abs(found[0].index - starts))]
    beats = found[0].indices - phase
    assert set(beats) <= set(starts) and len(beats) > 0.75 * len(starts)  # each beat at most once
    assert _apart([x.index for f in found for x in f.occurrences], m)
    loose = tavirel.motifs(T, m, k=1, profile=mp, max_matches=None, max_distance=0.6)[0]
    assert sorted(loose.indices - phase) == list(starts)  # every beat, once, at one phase


LIMITS = [  # id, keyword arguments, occurrences of the first motif, motifs found
    ("pair-only", {"max_matches": 2}, 2, 3),
    ("three", {"max_matches": 3}, 3, 3),
    ("all-within-default", {"max_matches": None}, 5, 3),
    ("exact-copies", {"max_distance": 0.0}, 2, 1),
    ("noisy-copies", {"max_distance": 0.2}, 5, 1),
]


@pytest.mark.parametrize(
    "options, occurrences, count", [c[1:] for c in LIMITS], ids=[c[0] for c in LIMITS]
)
def test_max_matches_and_max_distance_bound_the_occurrences(planted, options, occurrences, count):
    found = tavirel.motifs(planted, M, 3, **options)
    assert len(found) == count
    assert len(found[0].occurrences) == occurrences
    assert set(found[0].indices.tolist()) <= set(EXACT + NOISY)
    limit = options.get("max_distance", math.inf)
    assert all(x.distance <= limit for f in found for x in f.occurrences)


def test_partner_inside_the_zone_is_searched_outside_it():
    T = np.r_[np.zeros(50), np.sin(np.arange(300) / 3.0), np.zeros(50)]
    mp = tavirel.matrix_profile(T, 20)
    assert mp.index[0] == 6  # the profile's nearest neighbour overlaps the window
    best = tavirel.motifs(T, 20, k=1, profile=mp)[0]
    assert (best.index, best.partner, best.distance) == (0, 21, 0.0)  # the first flat one out
    assert best.indices.tolist() == [0, 21, 350, 371]  # flat windows: all at distance 0
    narrow = tavirel.motifs(T, 20, k=1, profile=mp, exclusion=5)[0]
    assert (narrow.index, narrow.partner) == (0, 6)


@pytest.mark.parametrize("normalize", [True, False])
def test_windows_with_a_missing_value_are_skipped(rng, normalize):
    T = rng.standard_normal(700)
    T[100:120] = T[200:220] = np.hanning(20)
    T[300:320] = T[350:370] = 2 * np.hanning(20)  # after the NaN; the same shape z-normalized
    T[250] = np.nan
    mp = tavirel.matrix_profile(T, 20, normalize=normalize)
    found = tavirel.motifs(T, 20, k=3, profile=mp)
    far = tavirel.discords(T, 20, k=3, profile=mp)
    assert len(found) == 3 and len(far) == 3
    for x in [o for f in found for o in f.occurrences] + far:
        assert np.isfinite(x.distance) and not 231 <= x.index <= 250
    if normalize:
        assert sorted(found[0].indices.tolist()) == [100, 200, 300, 350]
    else:
        assert [sorted(f.indices.tolist()) for f in found[:2]] == [[100, 200], [300, 350]]


def _overlaps(d, start, length, m):
    return d.index < start + length and d.index + m > start


@pytest.mark.parametrize("length", [1, 10])
def test_one_event_is_one_discord(rng, length):
    """A noisy sine of period 50 with one bump of `length` values at 2000; m = 50."""
    m = 50
    T = np.sin(np.arange(4000) * 2 * np.pi / m) + 0.05 * rng.standard_normal(4000)
    T[2000 : 2000 + length] += 1.5
    top = tavirel.discords(T, m, k=3)
    assert [_overlaps(d, 2000, length, m) for d in top] == [True, False, False]
    # only the overlapping windows kept out: windows holding one end of the bump come back
    narrow = tavirel.discords(T, m, k=3, exclusion=0)
    assert sum(_overlaps(d, 2000, length, m) for d in narrow) == (1 if length == 1 else 2)


def test_two_events_are_the_top_two_discords():
    """Two bumps of 60 values (m = 50) on a noisy sine: the windows that hold only the far end
    of the first are no second discord."""
    m, rng = 50, np.random.default_rng(2)
    T = np.sin(np.arange(6000) * 2 * np.pi / m) + 0.05 * rng.standard_normal(6000)
    T[2000:2060] += np.linspace(0, 1.5, 60)
    T[4000:4060] += np.linspace(1.0, 0, 60)
    mp = tavirel.matrix_profile(T, m)
    assert [d.index for d in tavirel.discords(T, m, k=2, profile=mp)] == [2000, 3955]
    # a zone of m windows around the discord's start lets the first bump's far end in second
    assert [d.index for d in tavirel.discords(T, m, k=2, profile=mp, exclusion=1)] == [2000, 2056]


PICKS = [  # id, profile, m, exclusion, top discords (a zone reaches m - 1 + exclusion)
    ("default-zone-m", [1, 5, 4, 2, 6, 3, 0.5, 2.5, 1.5, 0.7, 0.1, 0.2, 3, 0.3], 3, None, [4, 12]),
    ("zone-of-one", [1, 5, 4, 2, 6, 3, 0.5, 2.5, 1.5, 0.7], 3, 1, [4, 8, 0]),
    ("overlaps-only", [1, 5, 4, 2, 6, 3, 0.5, 2.5, 1.5, 0.7], 3, 0, [4, 1, 7]),
    ("ties-go-low", [3, 1, 3, 1, 3, 1, 3, 1, 3], 3, 0, [0, 4, 8]),
    ("skips-missing", [math.inf, 1, math.nan, 2, 9, 3, 0.5, 4], 3, 0, [4, 7, 1]),
]


@pytest.mark.parametrize("P, m, exclusion, top", [c[1:] for c in PICKS], ids=[c[0] for c in PICKS])
def test_discords_from_a_given_profile(rng, P, m, exclusion, top):
    T = rng.standard_normal(len(P) + m - 1)
    found = tavirel.discords(T, m, k=3, profile=P, exclusion=exclusion)
    assert [d.index for d in found] == top
    assert [d.distance for d in found] == [P[i] for i in top]


def test_discords_of_a_flat_stretch_and_a_gap():
    T = np.sin(np.arange(2000) * 2 * np.pi / 40)
    T[500:700] = 0.25  # flat: its windows pair up with each other at distance 0
    T[1200:1210] = np.nan
    mp = tavirel.matrix_profile(T, 40)
    top = tavirel.discords(T, 40, k=2, profile=mp)
    # the windows where the sine meets the flat stretch stand out; none hold the gap
    assert all(461 <= d.index < 700 for d in top)
    assert all(not 1161 <= d.index <= 1209 for d in top)
    npt.assert_array_equal(mp.distance[1161:1210], np.inf)


def test_motif_partner_of_raw_profile_is_the_raw_nearest_window(rng):
    T = rng.standard_normal(1000)
    T[600:630] = T[100:130] + 0.01
    T[400:430] = 3 * T[100:130]  # the same shape, but far in raw distance
    best = tavirel.motifs(T, 30, k=1, normalize=False)[0]
    assert sorted((best.index, best.partner)) == [100, 600]


def test_discords_find_the_planted_glitch():
    d = demo_series(n=4000, m=100)
    top = tavirel.discords(d.T, d.m, k=2)
    assert top[0].index <= d.anomaly < top[0].index + d.m
    assert top[0].distance > top[1].distance
    assert abs(top[1].index - top[0].index) > d.m  # the default zone: m


def test_found_windows_are_frozen():
    motif = tavirel.Motif(index=1, distance=0.5, partner=9)
    with pytest.raises(AttributeError):
        motif.index = 2


def _twin_freak(rng):
    """A noisy periodic series with one rare event, twice, far apart (at 1500 and 4500)."""
    t = np.arange(6000)
    T = np.sin(2 * np.pi * t / 60) + 0.1 * rng.standard_normal(len(t))
    event = 1.5 * rng.standard_normal(30)
    T[1500:1530] += event
    T[4500:4530] += event
    return T


def _event_share(d, start, m=60, length=30):
    """How many values of the event at `start` the window of discord d holds."""
    return max(0, min(d.index + m, start + length) - max(d.index, start))


@pytest.mark.parametrize("given", ["computed", "profile"])
def test_second_neighbour_finds_a_twin_freak_the_nearest_misses(rng, given):
    T = _twin_freak(rng)
    # each copy is the other's near neighbour: at most windows grazing an event stand out
    nearest = tavirel.discords(T, 60, k=3)
    assert all(_event_share(d, s) < 15 for d in nearest for s in (1500, 4500))
    profile = tavirel.matrix_profile(T, 60, k=2) if given == "profile" else None
    second = tavirel.discords(T, 60, k=2, profile=profile, neighbour=2)
    assert sorted(max((1500, 4500), key=lambda s: _event_share(d, s)) for d in second) == [
        1500,
        4500,
    ]
    assert all(max(_event_share(d, 1500), _event_share(d, 4500)) >= 15 for d in second)
    assert second[-1].distance > 3 * nearest[0].distance


@pytest.mark.parametrize(
    "profile, neighbour, error",
    [
        (None, 0, ValueError),
        (None, 1.0, TypeError),
        ("one", 2, ValueError),  # a profile of fewer neighbours
        ("distances", 2, ValueError),
    ],
)
def test_bad_neighbour_is_refused(rng, profile, neighbour, error):
    T = rng.standard_normal(500)
    given = {
        None: None,
        "one": tavirel.matrix_profile(T, 20),
        "distances": tavirel.selfjoin(T, 20),
    }[profile]
    with pytest.raises(error, match="neighbour"):
        tavirel.discords(T, 20, profile=given, neighbour=neighbour)


@pytest.fixture(scope="module")
def co2():
    """Weekly CO2 at Mauna Loa: so regular that a few motifs take every week."""
    datasets = pytest.importorskip("statsmodels.datasets")
    return datasets.co2.load_pandas().data["co2"]


@pytest.mark.parametrize(
    "options, found, why",
    [
        ({}, 1, "pair only with occurrences of these motifs"),
        ({"max_matches": None}, 1, "cover the series"),
        ({"max_distance": 0.5}, 0, "within max_distance = 0.5"),
    ],
    ids=["matches-capped", "series-covered", "too-far"],
)
def test_fewer_motifs_than_asked_say_why(co2, options, found, why):
    picked = tavirel.motifs(co2, 52, k=8, **options)
    assert (len(picked), picked.asked) == (found, 8)
    assert why in picked.shortfall
    assert tavirel.motifs(co2, 52, k=1).shortfall == ""


def test_fewer_discords_than_asked_say_why(co2):
    picked = tavirel.discords(co2[:300], 52, k=8)
    assert len(picked) == 1 and "cover every other window" in picked.shortfall
    assert tavirel.discords(co2[:300], 52, k=1).shortfall == ""
