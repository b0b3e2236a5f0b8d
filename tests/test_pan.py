"""Profiles over many window lengths, and window suggestions."""

import doctest

import numpy as np
import pytest

import tavirel
import tavirel._pan
from tavirel._pan import gap_halving


def test_exact_pan_profile_is_each_lengths_matrix_profile(rng):
    T = np.cumsum(rng.standard_normal(1500))
    pan = tavirel.pan_profile(T, [10, 25, 40, 70])
    assert pan.computed.all()
    for r, m in enumerate(pan.windows):
        mp = tavirel.matrix_profile(T, int(m))
        l = len(mp.distance)
        assert np.array_equal(pan.distance[r, :l], mp.distance / np.sqrt(2 * m))
        assert np.array_equal(pan.index[r, :l], mp.index)
        assert np.isnan(pan.distance[r, l:]).all()
        i = int(mp.distance.argmin())
        assert pan.motifs[r][:2] == (i, int(mp.index[i]))
        assert pan.discords[r][0] == int(mp.distance.argmax())


@pytest.mark.parametrize(
    "windows",
    [range(20, 61, 20), range(40, 49, 2)],
    ids=["far-lengths", "near-lengths-start-from-each-other"],
)
def test_a_partial_pan_profile_is_an_upper_bound_and_refines(rng, windows):
    T = np.cumsum(rng.standard_normal(3000))
    part = tavirel.pan_profile(T, windows, fraction=0.1, seed=2)
    exact = part.refine()
    ok = np.isfinite(exact.distance)
    assert np.all(part.distance[ok] >= exact.distance[ok])
    assert exact.fraction == 1.0 and exact.computed.all()
    for r, m in enumerate(part.windows):  # each distance the true one to the reported window
        for i in np.flatnonzero(part.index[r] >= 0)[::151]:
            a, b = T[i : i + m], T[part.index[r, i] : part.index[r, i] + m]
            z = (a - a.mean()) / a.std() - (b - b.mean()) / b.std()
            assert part.distance[r, i] == pytest.approx(np.sqrt((z**2).sum() / (2 * m)), 1e-9)


@pytest.mark.parametrize(
    "k, order",
    [(1, [0]), (2, [0, 1]), (5, [0, 4, 2, 1, 3]), (9, [0, 8, 4, 2, 6, 1, 3, 5, 7])],
)
def test_lengths_come_in_gap_halving_order(k, order):
    assert gap_halving(k) == order


def test_a_stopped_run_leaves_lengths_out(rng):
    pan = tavirel.pan_profile(rng.standard_normal(2000), range(10, 30), seconds=0)
    assert not pan.computed.any() and pan.motifs[0] is None


@pytest.mark.parametrize(
    "windows, error",
    [
        ([], ValueError),
        ([30, 20], ValueError),
        ([20, 20], ValueError),
        ([10, 5000], ValueError),
        ([2, 10], ValueError),
        ("10:20", TypeError),
        ([10.5], TypeError),
    ],
)
def test_bad_windows_fail_before_any_work(rng, windows, error):
    with pytest.raises(error):
        tavirel.pan_profile(rng.standard_normal(1000), windows)


def test_a_planted_pattern_length_is_suggested(rng):
    T = rng.standard_normal(8000)
    pattern = np.cumsum(rng.standard_normal(120))
    pattern = (pattern - pattern.mean()) / pattern.std()
    for start in range(300, 7600, 900):
        T[start : start + 120] = pattern + 0.1 * rng.standard_normal(120)
    found = tavirel.suggest_window(T, windows=range(20, 301, 20))
    assert found and all(s.reason for s in found)
    assert 120 in [s.window for s in found[:2]], found


def test_heat_map_is_drawn(rng, tmp_path):
    pytest.importorskip("matplotlib")
    pan = tavirel.pan_profile(np.cumsum(rng.standard_normal(800)), range(10, 50, 10))
    pan.plot(tmp_path / "pan.png")
    assert (tmp_path / "pan.png").stat().st_size > 1000


def test_docstring_examples_run():
    result = doctest.testmod(tavirel._pan)
    assert result.failed == 0 and result.attempted > 0
