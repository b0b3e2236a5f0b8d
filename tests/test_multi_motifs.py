"""Which dimensions two windows share (subspace), how many a motif spans (mdl), the motifs of a
multidimensional series and their picture."""

import doctest
import importlib
import math
import warnings

import numpy as np
import numpy.testing as npt
import pytest
import reference

import tavirel
from tavirel import mdl, multi_motifs, multi_profile, subspace

M = 30
STARTS = (60, 260, 430)
PLANTED = [1, 3]  # the dimensions that carry the pattern


@pytest.fixture
def planted(rng):
    """Four sensors of noise; a pattern of a different shape in each of dimensions 1 and 3,
    made at STARTS with a little noise on each copy."""
    T = rng.standard_normal((4, 540))
    t = np.linspace(0, 2 * np.pi, M)
    shapes = {1: 4 * np.sin(t) * np.hanning(M), 3: 3 * np.sign(np.sin(2 * t))}
    for start in STARTS:
        for s, shape in shapes.items():
            T[s, start : start + M] = shape + 0.1 * rng.standard_normal(M)
    return T


def brute_subspace(T, m, i, j, k, include=(), discords=False, normalize=True):
    """The k + 1 dimensions from the definition: the pair's distance in each dimension, the
    included ones first in their order, then by distance (largest first for discords), missing
    ones last; and the mean distance in them."""
    D = [reference.profile(row, m, row, normalize)["matrix"][i, j] for row in T]
    rest = [s for s in range(len(T)) if s not in include]
    rest.sort(key=lambda s: (math.isinf(D[s]), -D[s] if discords else D[s], s))
    chosen = [*include, *rest][: k + 1]
    return sorted(chosen), np.mean([D[s] for s in chosen])


def test_the_planted_dimensions_are_found_by_each_function(planted):
    i, j = STARTS[0], STARTS[2]
    npt.assert_array_equal(subspace(planted, M, i, j, k=1).dimensions, PLANTED)
    lengths = mdl(planted, M, i, j)
    assert lengths.count == 2
    npt.assert_array_equal(lengths.dimensions, PLANTED)
    found = multi_motifs(planted, M, max_motifs=1)
    npt.assert_array_equal(found[0].dimensions, PLANTED)
    assert sorted(found[0].indices.tolist()) == list(STARTS)
    assert found[0].names == ("1", "3")


def _with_nan(rng):
    T = rng.standard_normal((3, 90))
    T[1, 40] = np.nan
    return T


def _with_constant(rng):
    T = rng.standard_normal((3, 90))
    T[2, 10:60] = 5.0
    return T


SUBSPACE_CASES = [  # id, series(rng), m, i, j, k, options
    ("d2", lambda rng: rng.standard_normal((2, 80)), 8, 5, 50, 0, {}),
    ("d3-k1", lambda rng: rng.standard_normal((3, 80)), 8, 60, 12, 1, {}),
    ("d5-all", lambda rng: rng.standard_normal((5, 70)), 6, 3, 40, 4, {}),
    ("d5-include", lambda rng: rng.standard_normal((5, 70)), 6, 3, 40, 1, {"include": [4, 2]}),
    (
        "include-beyond-k",
        lambda rng: rng.standard_normal((5, 70)),
        6,
        3,
        40,
        0,
        {"include": [4, 2]},
    ),
    ("discords", lambda rng: rng.standard_normal((4, 70)), 6, 10, 50, 1, {"discords": True}),
    (
        "raw",
        lambda rng: np.cumsum(rng.standard_normal((3, 70)), axis=1),
        6,
        0,
        33,
        1,
        {"normalize": False},
    ),
    ("nan-in-one-dimension", _with_nan, 8, 35, 70, 1, {}),
    ("nan-discords", _with_nan, 8, 35, 70, 1, {"discords": True}),
    ("constant-dimension", _with_constant, 8, 12, 40, 0, {}),
]


@pytest.mark.parametrize(
    "name, make, m, i, j, k, options", SUBSPACE_CASES, ids=[c[0] for c in SUBSPACE_CASES]
)
def test_subspace_matches_brute_force(rng, name, make, m, i, j, k, options):
    T = make(rng)
    dims, distance = brute_subspace(T, m, i, j, k, **options)
    found = subspace(T, m, i, j, k, **options)
    npt.assert_array_equal(found.dimensions, dims)
    npt.assert_allclose(found.distance, distance, rtol=1e-9)
    npt.assert_array_equal(np.asarray(found), dims)


def test_subspace_gives_the_profile_value_of_each_row(planted):
    """The subspace of a window and its neighbour in row k holds that row's distance."""
    T = planted[:, :200]
    mp = multi_profile(T, M)
    for k in range(len(T)):
        for i in (0, 37, 120):
            j = int(mp.index[k, i])
            npt.assert_allclose(subspace(T, M, i, j, k).distance, mp.distance[k, i], rtol=1e-9)


def test_subspace_agrees_with_the_peer_where_the_dimensions_differ_clearly(planted):
    """The peer ranks by distances between discretized windows, which can swap dimensions whose
    distances are close; where the pattern sets them apart, both choose alike."""
    stumpy = pytest.importorskip("stumpy")
    for i, j in [(STARTS[0], STARTS[1]), (STARTS[2], STARTS[0])]:
        for k, include in [(1, None), (2, [0]), (0, [2])]:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                theirs = stumpy.subspace(planted, M, i, j, k, include=include)
            ours = subspace(planted, M, i, j, k, include=include).dimensions
            npt.assert_array_equal(ours, sorted(theirs))


def test_dataframe_columns_name_the_dimensions(planted):
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame(planted.T, columns=["ax", "ay", "az", "temp"])
    found = subspace(frame, M, STARTS[0], STARTS[1], 1)
    assert found.names == ("ay", "temp")


def test_mdl_matches_the_peer_on_z_normalized_windows(planted):
    """Same discretization and bit count as the peer, row by row of a profile's best pairs."""
    stumpy = pytest.importorskip("stumpy")
    i = np.array([STARTS[0], STARTS[1], 100, 7])
    j = np.array([STARTS[2], STARTS[2], 300, 480])
    ours = mdl(planted, M, i, j)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        bits, spaces = stumpy.mdl(planted, M, i, j)
    npt.assert_allclose(ours.bits, bits, rtol=1e-12)
    for mine, theirs in zip(ours.subspaces, spaces):
        npt.assert_array_equal(mine, sorted(theirs))


def test_raw_mdl_gives_every_sensor_its_own_range(planted):
    """Sensors in very different units: a range shared by all would give the small one too
    few levels to tell its noise from the pattern."""
    T = planted.copy()
    T[0] *= 1000.0  # noise in large units; the pattern is in 1 and 3
    lengths = mdl(T, M, STARTS[0], STARTS[2], normalize=False)
    npt.assert_array_equal(lengths.dimensions, PLANTED)


def test_mdl_counts_a_missing_dimension_as_undescribable(planted):
    T = planted.copy()
    T[0, STARTS[0] + 3] = np.nan
    lengths = mdl(T, M, STARTS[0], STARTS[2])
    assert np.isinf(lengths.bits[3]) and np.isfinite(lengths.bits[:3]).all()
    assert lengths.count == 2


BAD = [  # id, function, arguments, error, message part
    ("one-dimension", subspace, ([np.arange(50.0)], 5, 0, 20, 0), ValueError, "matrix_profile"),
    ("k-too-large", subspace, (np.ones((3, 50)), 5, 0, 20, 3), ValueError, "0 <= k < d = 3"),
    ("k-not-integer", subspace, (np.ones((3, 50)), 5, 0, 20, 1.5), TypeError, "k must"),
    ("i-beyond-end", subspace, (np.ones((3, 50)), 5, 46, 20, 0), ValueError, "n - m = 45"),
    ("include-repeated", subspace, (np.ones((3, 50)), 5, 0, 20, 0), ValueError, "include"),
    ("mdl-starts-per-row", mdl, (np.ones((3, 50)), 5, [0, 1], 20), ValueError, "3 of them"),
    ("mdl-n-bit", mdl, (np.ones((3, 50)), 5, 0, 20), ValueError, "n_bit"),
]
BAD_OPTIONS = {"include-repeated": {"include": [1, 1]}, "mdl-n-bit": {"n_bit": 40}}


@pytest.mark.parametrize("name, fn, args, error, part", BAD, ids=[c[0] for c in BAD])
def test_bad_input_is_refused(name, fn, args, error, part):
    with pytest.raises(error, match=part):
        fn(*args, **BAD_OPTIONS.get(name, {}))


def test_the_first_motif_is_the_peers(planted):
    """Same pair, same dimensions chosen by description length, same occurrences (the peer's
    radius set to ours: its default lets chance resemblances in)."""
    stumpy = pytest.importorskip("stumpy")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        P, I = stumpy.mstump(planted, M)
        _, indices, spaces, bits = stumpy.mmotifs(planted, P, I, max_distance=3.0)
    ours = multi_motifs(planted, M, max_motifs=1, max_distance=3.0)[0]
    assert ours.index == indices[0][0] and ours.partner == indices[0][1]
    npt.assert_array_equal(ours.dimensions, sorted(spaces[0]))
    # beyond the planted dimensions the peer's ranking of noise dimensions by discretized
    # distances may take another one, with its own bit count
    npt.assert_allclose(ours.lengths.bits[:2], bits[0][:2], rtol=1e-12)
    assert sorted(ours.indices.tolist()) == sorted(indices[0][indices[0] >= 0].tolist())


@pytest.mark.parametrize("k", [0, 1])
def test_a_smooth_series_pairs_windows_that_do_not_overlap(rng, k):
    """In a smooth series every window's nearest neighbour is itself shifted by a few values:
    the motif is the best pair of windows that do not overlap, searched beyond the profile."""
    T = np.cumsum(np.cumsum(rng.standard_normal((3, 160)), axis=1), axis=1)
    m = 12
    D = np.stack([reference.profile(row, m, row)["matrix"] for row in T])  # (d, l, l)
    best = np.cumsum(np.sort(D, axis=0), axis=0)[k] / (k + 1)
    i, j = np.indices(best.shape)
    best[np.abs(i - j) <= m] = np.inf
    motif = multi_motifs(T, m, max_motifs=1, k=k, max_distance=100.0)[0]
    assert abs(motif.index - motif.partner) > m
    npt.assert_allclose(motif.distance, best.min(), rtol=1e-9)
    npt.assert_allclose(motif.distance, best[motif.index, motif.partner], rtol=1e-9)


def test_motifs_take_the_profile_or_the_series_alike(planted):
    mp = multi_profile(planted, M)
    a = multi_motifs(planted, M, max_motifs=2)
    b = multi_motifs(mp, max_motifs=2)
    assert [(x.index, x.partner, x.dimensions.tolist()) for x in a] == [
        (x.index, x.partner, x.dimensions.tolist()) for x in b
    ]
    npt.assert_array_equal(a.to_numpy(), b.to_numpy())


def test_motif_occurrences_never_overlap(planted):
    found = multi_motifs(planted, M, max_motifs=3, k=0, max_distance=6.0, max_matches=4)
    starts = sorted(x.index for motif in found for x in motif.occurrences)
    assert len(found) >= 2 and all(len(x.dimensions) == 1 for x in found)
    assert np.all(np.diff(starts) >= M)


@pytest.mark.parametrize(
    "options, check",
    [
        ({"k": 2}, lambda f: all(len(x.dimensions) == 3 for x in f)),
        ({"include": [0]}, lambda f: all(0 in x.dimensions for x in f)),
        ({"max_matches": 2}, lambda f: all(len(x.occurrences) == 2 for x in f)),
        ({"max_distance": 0.0}, lambda f: len(f) == 0 and "max_distance" in f.shortfall),
    ],
    ids=["fixed-k", "include", "max-matches", "nothing-close-enough"],
)
def test_motif_options(planted, options, check):
    found = multi_motifs(planted, M, max_motifs=2, **options)
    assert check(found)
    assert len(found) == 2 or found.shortfall


def test_motifs_survive_a_gap_in_another_dimension(planted):
    """A missing value in a dimension the motif does not span spoils nothing."""
    T = planted.copy()
    T[0, STARTS[0] : STARTS[0] + 10] = np.nan
    found = multi_motifs(T, M, max_motifs=1)
    npt.assert_array_equal(found[0].dimensions, PLANTED)
    assert sorted(found[0].indices.tolist()) == list(STARTS)


def test_motifs_run_out_and_say_why(rng):
    T = rng.standard_normal((2, 100))
    found = multi_motifs(T, 20, max_motifs=10, max_distance=100.0)
    assert 0 < len(found) < 10 and found.asked == 10
    assert "overlap" in found.shortfall


def test_motif_tables_name_dimensions_and_times(planted):
    pd = pytest.importorskip("pandas")
    times = pd.date_range("2025-03-01", periods=planted.shape[1], freq="10ms")
    frame = pd.DataFrame(planted.T, index=times, columns=["w", "x", "y", "z"])
    found = multi_motifs(frame, M, max_motifs=1)
    table = found.to_pandas()
    assert list(table.columns) == ["window", "motif", "distance", "dimensions"]
    assert set(table["dimensions"]) == {"x,z"}
    assert sorted(table.index) == [times[s] for s in STARTS]
    assert found.to_numpy().shape == (3, 4)


@pytest.mark.parametrize(
    "make, options, error, part",
    [
        (lambda T: multi_profile(T, M, discords=True), {}, ValueError, "discords"),
        (lambda T: multi_profile(T, M), {"m": M + 1}, ValueError, "windows of 30"),
        (lambda T: T, {}, TypeError, "window size m"),
        (lambda T: T, {"m": M, "k": 4}, ValueError, "0 <= k < d = 4"),
        (lambda T: T, {"m": M, "max_matches": 1}, ValueError, "max_matches"),
    ],
    ids=["discord-profile", "other-window", "no-window", "k-too-large", "one-match"],
)
def test_motif_input_is_refused(planted, make, options, error, part):
    with pytest.raises(error, match=part):
        multi_motifs(make(planted[:, :200]), **options)


def test_the_picture_draws_each_dimension_and_a_closeup_per_motif_dimension(planted, tmp_path):
    pytest.importorskip("matplotlib")
    found = multi_motifs(planted, M, max_motifs=2, k=1)
    png = tmp_path / "motifs.png"
    fig = found.plot(png, title="sensors")
    assert png.stat().st_size > 10_000
    # four dimensions, then two close-ups for each of the two motifs
    assert len(fig.axes) == 4 + 4
    assert [a.get_ylabel() for a in fig.axes[:4]] == ["0", "1", "2", "3"]
    assert fig.axes[4].get_title(loc="left") == "motif 1: 1"
    empty = multi_motifs(planted, M, max_distance=0.0)
    assert len(empty.plot(tmp_path / "none.png").axes) == 4


def test_the_functions_are_exported():
    for name in ("subspace", "mdl", "multi_motifs", "MultiMotifs", "Subspace"):
        assert name in tavirel.__all__


@pytest.mark.parametrize("module", ["_subspace", "_mdl", "_multi_motifs"])
def test_docstring_examples_run(module):
    result = doctest.testmod(importlib.import_module(f"tavirel.{module}"))
    assert result.failed == 0
