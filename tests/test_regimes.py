"""Regime changes from the nearest-neighbour links of a self-join: the corrected arc curve."""

import numpy as np
import numpy.testing as npt
import pytest

import tavirel
from tavirel._regimes import arc_curve


def _sine_then_square(rng, switches, n=6000):
    """A noisy sine of period 40 that turns into a noisy square wave of period 55 at the first
    switch, and into a sawtooth of period 30 at the second."""
    t = np.arange(n)
    waves = [
        np.sin(t * 2 * np.pi / 40),
        np.sign(np.sin(t * 2 * np.pi / 55)),
        2 * (t % 30) / 30 - 1,
    ]
    part = np.searchsorted(switches, t, side="right")
    return np.choose(part, waves) + 0.3 * rng.standard_normal(n)


@pytest.mark.parametrize("switches", [[3000], [1777], [2000, 4100]])
def test_regimes_find_where_the_generator_changes(rng, switches):
    m = 50
    T = _sine_then_square(rng, switches)
    found = tavirel.regimes(T, m, n_regimes=len(switches) + 1)
    assert len(found.change_points) == len(switches)
    for k, s in zip(found.change_points, switches):
        assert s - m <= k <= s  # the window that holds the switch
        assert found.curve[k] < 0.1
    assert found.curve.min() >= 0 and found.curve.max() == 1.0


def test_a_regime_that_comes_back_links_across_the_one_between(rng):
    """Sine, square, sine: the two sine parts are each other's neighbours, so the links cross
    the square part and the curve stays well above 0 there; it still dips at both switches."""
    t = np.arange(6000)
    T = np.where(
        (t >= 2000) & (t < 4100), np.sign(np.sin(t * 2 * np.pi / 55)), np.sin(t * 2 * np.pi / 40)
    ) + 0.3 * rng.standard_normal(6000)
    found = tavirel.regimes(T, 50, n_regimes=3)
    assert [abs(k - s) <= 150 for k, s in zip(found.change_points, [2000, 4100])] == [True, True]
    assert found.curve[list(found.change_points)].min() > 0.3


def test_regimes_of_the_nile_find_the_dam():
    """The Nile's yearly flow at Aswan, 1871-1970, drops from 1898 on (a new dam)."""
    datasets = pytest.importorskip("statsmodels.datasets")
    nile = datasets.nile.load_pandas().data
    years = nile["year"].to_numpy()
    m = 8
    found = tavirel.regimes(nile["volume"], m, normalize=False)  # a change of level
    (k,) = found.change_points
    assert years[k] <= 1898 < years[k] + m
    assert found.curve[k] < 0.2


def test_more_regimes_than_the_series_holds_gives_what_it_can(rng):
    T = _sine_then_square(rng, [3000])
    found = tavirel.regimes(T, 50, n_regimes=8)
    gaps = np.diff([0, *found.change_points, len(found.curve)])
    assert 1 <= len(found.change_points) <= 7 and gaps.min() >= found.edge
    assert tavirel.regimes(T, 50, n_regimes=1).change_points == ()


ARCS = [  # id, nearest-neighbour index, links crossing each boundary
    ("pairs", [1, 0, 3, 2], [0, 2, 0, 2]),
    ("long-link", [3, 3, 3, 0], [0, 2, 3, 4]),
    ("no-neighbour", [2, -1, 0, -1], [0, 2, 2, 0]),
]


@pytest.mark.parametrize("index, arcs", [c[1:] for c in ARCS], ids=[c[0] for c in ARCS])
def test_arc_counts(index, arcs):
    counted, corrected = arc_curve(np.array(index, dtype=np.int64))
    npt.assert_array_equal(counted, arcs)
    assert corrected[0] == 1.0 and np.all((corrected >= 0) & (corrected <= 1))


def test_a_gap_in_the_data_is_not_a_change(rng):
    T = _sine_then_square(rng, [4500])
    T[2000:2300] = np.nan
    found = tavirel.regimes(T, 50)
    assert 4450 <= found.change_points[0] <= 4500
    assert found.curve[1950:2350].min() > 0.3  # the links cross the gap


def test_regimes_reuse_a_given_profile_and_refuse_what_they_cannot_use(rng):
    T = _sine_then_square(rng, [3000], n=4000)
    mp = tavirel.matrix_profile(T, 50)
    assert tavirel.regimes(T, 50, profile=mp).change_points == tavirel.regimes(T, 50).change_points
    with pytest.raises(TypeError, match="nearest-neighbour indices"):
        tavirel.regimes(T, 50, profile=mp.distance)
    with pytest.raises(ValueError, match="AB-join"):
        tavirel.regimes(T, 50, profile=tavirel.matrix_profile(T, 50, T[:500]))
    with pytest.raises(ValueError, match="n_regimes must be at least 1"):
        tavirel.regimes(T, 50, n_regimes=0)
    with pytest.raises(ValueError, match="windows of 50"):
        tavirel.regimes(T, 40, profile=mp)
