"""Extreme values: a spike, a step or a burst leaves every other window's distance and nearest
neighbour exact, on every path of the package (self-join, AB-join, batch, stream, cluster);
series at any finite scale, down to the smallest doubles, keep every distance."""

import functools
import itertools
import math

import numpy as np
import numpy.testing as npt
import pytest
import reference
from conftest import walk

import tavirel

# Windows of 50 and the events at value 1000: the rows after them up to the next row the
# engine sums directly anyway (every 800) carry their dot products past the extreme values.
N, M, AT = 3000, 50, 1000
EXCL = math.ceil(M / 4)

EVENTS = ["spike 1e10", "spike 3.4e38", "spike -9999", "step 1e12", "burst 1e6"]


def event_series(name, seed=0, at=AT):
    """A random walk (scale 1) with the event at `at`, and the positions [lo, hi] of its
    extreme values."""
    T = walk(np.random.default_rng(seed), N)
    if name.startswith("spike"):
        T[at] = float(name.split()[1])
        return T, (at, at)
    if name == "step 1e12":  # the level jumps and stays: small noise on a huge level
        T[at:] = 1e12 + (T[at:] - T[at])
        return T, (at - 1, at)
    T[at : at + 300] *= 1e6  # a burst of 300 values a million times the rest
    return T, (at, at + 299)


def ordinary_windows(span, l):
    """The windows that hold none of the extreme values."""
    lo, hi = span
    return [i for i in range(l) if i > hi or i + M - 1 < lo]


@functools.cache
def exact_selfjoin(name, normalize):
    T, span = event_series(name)
    rows = ordinary_windows(span, N - M + 1)
    return rows, reference.exact_nearest(T, T, M, normalize, rows, EXCL)


def assert_exact(distance, index, A, B, normalize, exact, m=M, unit=1.0):
    """Every window of `exact` (window: exact nearest distance) has that distance to within
    1e-12 sqrt(2m) (times `unit`, the values' scale, for raw distances), and its index is a
    window that near (ties aside)."""
    tol = 1e-12 * math.sqrt(2 * m) * (1.0 if normalize else unit)
    wrong_distance = [i for i, d in exact.items() if not abs(distance[i] - d) <= tol]
    wrong_index = [
        i
        for i, d in exact.items()
        if not reference.exact_distance(A, i, B, index[i], m, normalize) - d <= tol
    ]
    worst = max(abs(distance[i] - d) for i, d in exact.items())
    assert not wrong_distance and not wrong_index, (
        f"{len(wrong_distance)} distances and {len(wrong_index)} indices off "
        f"(worst distance error {worst:.3g}, first window {(wrong_distance + wrong_index)[0]})"
    )


CASES = [(name, normalize) for name in EVENTS for normalize in (True, False)]
IDS = [f"{name}-{'z' if normalize else 'raw'}" for name, normalize in CASES]


@pytest.mark.parametrize("name, normalize", CASES, ids=IDS)
def test_selfjoin_and_batch_exact_after_extreme_values(name, normalize):
    T, _ = event_series(name)
    _, exact = exact_selfjoin(name, normalize)
    mp = tavirel.matrix_profile(T, M, normalize=normalize)
    assert_exact(mp.distance, mp.index, T, T, normalize, exact)
    # A batch row is walked like the self-join: the same bits, the event in any row.
    other, _ = event_series(name, seed=1, at=2000)
    batch = tavirel.matrix_profile(np.stack([other, T]), M, normalize=normalize)
    assert np.array_equal(batch.distance[1], mp.distance)
    assert np.array_equal(batch.index[1], mp.index)


@pytest.mark.parametrize("name, normalize", CASES, ids=IDS)
def test_abjoin_exact_after_extreme_values(name, normalize):
    # Extreme values on both sides, at different places: the rows of one pass the columns of
    # the other's event, and both events meet on the diagonals between them.
    T1, span = event_series(name)
    T2, _ = event_series(name, seed=1, at=AT + 300)
    T2 = T2[: N - 500]
    rows = ordinary_windows(span, N - M + 1)
    exact = reference.exact_nearest(T1, T2, M, normalize, rows)
    mp = tavirel.matrix_profile(T1, M, T2, normalize=normalize)
    assert_exact(mp.distance, mp.index, T1, T2, normalize, exact)


@pytest.mark.parametrize(
    "name, normalize, egress",
    [("spike 1e10", True, False), ("step 1e12", False, False), ("burst 1e6", True, 2400)],
)
def test_stream_exact_after_extreme_values(name, normalize, egress):
    T, span = event_series(name)
    start = 2 * M if egress else 600
    stream = tavirel.Stream(T[:start], M, normalize=normalize, egress=egress or False)
    # Updates of different lengths: single rows and the sweeps of several rows at once.
    cuts = [*range(start, N, 37), N]
    for lo, hi in itertools.pairwise(cuts):
        stream.update(T[lo:hi])
    offset = stream.offset
    kept = T[offset:]
    lo, hi = span[0] - offset, span[1] - offset
    rows = ordinary_windows((lo, hi), len(kept) - M + 1)
    exact = reference.exact_nearest(kept, kept, M, normalize, rows, EXCL)
    mp = stream.profile
    assert_exact(mp.distance, mp.index, kept, kept, normalize, exact)


@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed")
    # Workers in this process, talking in memory; no dashboard.
    cluster = distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=False, scheduler_kwargs={"dashboard": False}
    )
    with cluster, distributed.Client(cluster) as c:
        yield c


@pytest.mark.parametrize("name, normalize", [("spike 1e10", True), ("step 1e12", False)])
def test_cluster_exact_after_extreme_values(client, name, normalize):
    from tavirel import distributed

    # Tiles of one grid block by 300 diagonals: many tiles start right after the event, and
    # their slices must tell the seed windows as the whole series does.
    T, _ = event_series(name)
    mp = distributed.matrix_profile(T, M, normalize=normalize, client=client, tile=(800, 300))
    _, exact = exact_selfjoin(name, normalize)
    assert_exact(mp.distance, mp.index, T, T, normalize, exact)
    one = tavirel.matrix_profile(T, M, normalize=normalize)
    assert np.array_equal(mp.distance, one.distance) and np.array_equal(mp.index, one.index)
    T2, _ = event_series(name, seed=1, at=AT + 300)
    ab = distributed.matrix_profile(T, M, T2, normalize=normalize, client=client, tile=(800, 300))
    one = tavirel.matrix_profile(T, M, T2, normalize=normalize)
    assert np.array_equal(ab.distance, one.distance) and np.array_equal(ab.index, one.index)


# Values at scales where squares overflow or underflow, and subnormal ones (1e-310).
SCALES = [1e-310, 1e-300, 1e-160, 1e150, 1e300]


@pytest.mark.parametrize("scale", SCALES)
@pytest.mark.parametrize("normalize", [True, False], ids=["z", "raw"])
def test_any_finite_scale_keeps_every_distance(scale, normalize):
    rng = np.random.default_rng(3)
    m, T, U = 20, walk(rng, 600) * scale, walk(rng, 300) * scale
    mp = tavirel.matrix_profile(T, m, normalize=normalize)
    assert np.isfinite(mp.distance).all() and (mp.index >= 0).all()
    rows = range(len(mp.distance))
    exact = reference.exact_nearest(T, T, m, normalize, rows, math.ceil(m / 4))
    assert_exact(mp.distance, mp.index, T, T, normalize, exact, m, scale)
    ab = tavirel.matrix_profile(T, m, U, normalize=normalize)
    exact = reference.exact_nearest(T, U, m, normalize, rows)
    assert_exact(ab.distance, ab.index, T, U, normalize, exact, m, scale)
    # Each row of a batch at its own scale, as if joined alone.
    batch = tavirel.matrix_profile(np.stack([T, T / scale]), m, normalize=normalize)
    assert np.array_equal(batch.distance[0], mp.distance)
    # A stream fed the same values.
    stream = tavirel.Stream(T[:100], m, normalize=normalize)
    stream.update(T[100:])
    got = stream.profile
    assert_exact(got.distance, got.index, T, T, normalize, exact_self(T, m, normalize), m, scale)


def exact_self(T, m, normalize):
    return reference.exact_nearest(T, T, m, normalize, range(len(T) - m + 1), math.ceil(m / 4))


@pytest.mark.parametrize("scale", SCALES)
def test_window_statistics_at_any_finite_scale(scale):
    T = walk(np.random.default_rng(4), 300) * scale
    mean, std = tavirel.compute_mean_std(T, 20)
    W = reference.windows(T, 20).astype(np.longdouble)
    npt.assert_allclose(mean, W.mean(axis=1).astype(float), rtol=1e-12, atol=0)
    npt.assert_allclose(std, W.std(axis=1).astype(float), rtol=1e-12, atol=0)


@pytest.mark.parametrize("level, distance", [(1e307, 2e307 * math.sqrt(3)), (1e308, math.inf)])
def test_raw_distance_overflows_only_when_the_true_one_does(level, distance):
    # Windows of three values 2 level apart: sqrt(3) 2e308 is beyond the largest double; the
    # neighbour is known all the same.
    mp = tavirel.matrix_profile(np.full(3, level), 3, np.full(4, -level), normalize=False)
    npt.assert_allclose(mp.distance, distance, rtol=1e-15)
    assert np.array_equal(mp.index, [0])
