import itertools
import math
import multiprocessing
import os
import signal
import threading
import time

import distributed
import numpy as np
import numpy.testing as npt
import pytest

from tavirel import distributed as td


@pytest.fixture(scope="module")
def client():
    """Two single-threaded worker processes on the loopback interface, shared by the module."""
    with (
        distributed.LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=":0",
        ) as cluster,
        distributed.Client(cluster) as c,
    ):
        yield c


def walk(seed, n):
    return np.cumsum(np.random.default_rng(seed).standard_normal(n))


# ----------------------------------------------------------------------------------------------
# The self-join tiling, checked pair by pair


@pytest.mark.parametrize(
    "l, m, side",
    [
        (1, 4, 1),  # one window
        (3, 16, 1),  # no rows
        (7, 16, 1),  # N + 1 < l <= 2N + 1
        (7, 16, 3),
        (9, 16, 2),
        (40, 8, 1),
        (40, 8, 3),
        (60, 32, 5),
        (61, 32, 100),
        (100, 4, 7),
        (100, 100, 33),
    ],
)
def test_selfjoin_tiles_cover_exactly_the_admissible_pairs(l, m, side):
    excl = td._exclusion_zone(m)
    found = [set() for _ in range(l)]
    for kind, a0, a1, lo, hi in td._selfjoin_tiles(l, m, side):
        assert 0 <= lo < hi <= l and 0 <= a0 < a1 <= l and a1 - a0 <= side
        if kind == "near":
            # unless the tile starts at window 0, its first N + 1 windows lie outside A
            assert lo == 0 or a0 - lo >= excl + 1
            for i in range(a0, a1):
                near = {k for k in range(lo, hi) if abs(i - k) > excl}
                admissible = {k for k in range(l) if abs(i - k) > excl}
                # a window with a partner anywhere has one in its near tile
                assert bool(near) == bool(admissible)
                found[i] |= near
        else:
            assert lo >= a1 + excl + 1 or hi <= a0 - excl - 1
            for i in range(a0, a1):
                assert found[i].isdisjoint(range(lo, hi))  # no pair twice for a window
                found[i] |= set(range(lo, hi))
    for i in range(l):
        assert found[i] == {k for k in range(l) if abs(i - k) > excl}
    # the blocks follow each other from window 0 to the last one
    blocks = sorted(
        (a0, a1) for kind, a0, a1, _, _ in td._selfjoin_tiles(l, m, side) if kind == "near"
    )
    assert blocks[0][0] == 0 and blocks[-1][1] == l
    assert all(b[1] == c[0] for b, c in itertools.pairwise(blocks))


# ----------------------------------------------------------------------------------------------
# Results against the single-machine functions

# Window 0 has only anti-correlated partners near it, so its true distance exceeds sqrt(2m); the
# second series adds a close window far away: the near tile's entry must neither win nor be taken
# for "no candidate".
ANTI = np.array([0.0, 1, 2, 3, -10, -20, -30])
ANTI_FAR = np.r_[ANTI, [5.0, 1, 7, 0, 1, 2, 3.5]]

SELFJOIN_CASES = [  # id, T, m, tile
    ("auto", walk(1, 2000), 32, None),
    ("tile 333", walk(2, 2000), 32, 333),
    ("tile below excl", walk(3, 110), 32, 6),
    ("tile 1", walk(4, 24), 8, 1),
    ("no rows", walk(5, 18), 16, 1),
    ("one window", walk(6, 10), 10, 1),
    ("2N+1 tile 1", walk(7, 22), 16, 1),
    ("2N+1 tile 3", walk(8, 22), 16, 3),
    ("anti-correlated", ANTI, 4, 1),
    ("anti-correlated, close far", ANTI_FAR, 4, 1),
    ("anti-correlated, close far, tile 2", ANTI_FAR, 4, 2),
]


@pytest.mark.parametrize("normalize", [True, False], ids=["znorm", "raw"])
@pytest.mark.parametrize("name, T, m, tile", SELFJOIN_CASES, ids=[c[0] for c in SELFJOIN_CASES])
def test_selfjoin_matches_single_machine(client, tv, name, T, m, tile, normalize):
    P = td.selfjoin(T, m, normalize, client=client, tile=tile)
    npt.assert_allclose(P, tv.selfjoin(T, m, normalize), rtol=1e-9, atol=0)


@pytest.mark.parametrize("normalize", [True, False], ids=["znorm", "raw"])
def test_selfjoin_windows_without_partner(client, normalize):
    # m = 16: N = 4 and l = 7, so windows 2 to 4 have no partner on either side
    T = walk(9, 22)
    P = td.selfjoin(T, 16, normalize, client=client, tile=1)
    lonely = math.sqrt(32) if normalize else math.inf
    npt.assert_array_equal(P[2:5], lonely)
    assert np.all(np.isfinite(P[[0, 1, 5, 6]]))
    assert not np.any(P[[0, 1, 5, 6]] == lonely)


AB_CASES = [  # id, n1, n2, m, tile
    ("T1 shorter", 300, 1000, 20, 97),
    ("T1 longer", 1000, 300, 20, 128),
    ("auto", 700, 900, 30, None),
    ("tile 1", 30, 40, 8, 1),
    ("one window of T1", 20, 500, 20, 50),
    ("one window of T2", 500, 20, 20, 50),
]


@pytest.mark.parametrize("normalize", [True, False], ids=["znorm", "raw"])
@pytest.mark.parametrize("name, n1, n2, m, tile", AB_CASES, ids=[c[0] for c in AB_CASES])
def test_abjoin_matches_single_machine(client, tv, name, n1, n2, m, tile, normalize):
    T1, T2 = walk(10, n1), walk(11, n2)
    P = td.abjoin(T1, T2, m, normalize, client=client, tile=tile)
    npt.assert_allclose(P, tv.abjoin(T1, T2, m, normalize), rtol=1e-9, atol=0)


@pytest.mark.parametrize("normalize", [True, False], ids=["znorm", "raw"])
@pytest.mark.parametrize(
    "batch, n, m, tile",
    [
        (7, 200, 20, 3),
        (7, 200, 20, None),
        (1, 50, 8, None),
        (5, 30, 30, 2),
        (4, 12, 8, 1),
    ],
)
def test_selfjoin_batch_is_bit_identical(client, tv, batch, n, m, tile, normalize):
    T = np.random.default_rng(batch * n).standard_normal((batch, n)).cumsum(axis=1)
    P = td.selfjoin_batch(T, m, normalize, client=client, tile=tile)
    npt.assert_array_equal(P, tv.selfjoin_batch(T, m, normalize))


def test_empty_batch_needs_no_cluster():
    assert td.selfjoin_batch(np.empty((0, 10)), 4, client=Untouchable()).shape == (0, 7)


def test_inputs_converted_like_the_core(client, tv):
    T = walk(12, 400)
    npt.assert_allclose(
        td.selfjoin(T.astype(np.float32), 20, client=client),
        tv.selfjoin(T.astype(np.float32), 20),
        rtol=1e-9,
        atol=0,
    )
    npt.assert_allclose(
        td.abjoin(T[::2], np.arange(100) % 7, 20, client=client),
        tv.abjoin(T[::2], np.arange(100) % 7, 20),
        rtol=1e-9,
        atol=0,
    )


# ----------------------------------------------------------------------------------------------
# Arguments


class Untouchable:
    """A client that fails the test when anything is asked of it."""

    def __getattr__(self, name):
        raise AssertionError(f"the cluster was used ({name}) before the arguments were checked")


T10 = np.arange(10.0) ** 2
BAD_ARGUMENTS = [  # id, function name, positional arguments, keyword arguments
    ("list", "selfjoin", ([1.0, 2.0, 3.0], 2), {}),
    ("list, keywords", "selfjoin", ([1.0, 2.0, 3.0],), {"m": 2, "normalize": False}),
    ("missing m", "selfjoin", (T10,), {}),
    ("2-D series", "selfjoin", (T10.reshape(2, 5), 2), {}),
    ("complex", "selfjoin", (T10.astype(complex), 2), {}),
    ("negative m", "selfjoin", (T10, -1), {}),
    ("float m", "selfjoin", (T10, 3.0), {}),
    ("int normalize", "selfjoin", (T10, 3, 1), {}),
    ("int normalize keyword", "selfjoin", (T10, 3), {"normalize": 1}),
    ("m = 0", "selfjoin", (T10, 0), {}),
    ("m = n + 1", "selfjoin", (T10, 11), {}),
    ("empty", "selfjoin", (np.empty(0), 0), {}),
    ("m > n2", "abjoin", (T10, T10[:4], 5), {}),
    ("m > n1", "abjoin", (T10[:4], T10, 5), {}),
    ("tuple T2", "abjoin", (T10, tuple(T10), 5), {}),
    ("tuple T2 keyword", "abjoin", (T10,), {"T2": tuple(T10), "m": 5}),
    ("1-D batch", "selfjoin_batch", (T10, 3), {}),
    ("batch m > n", "selfjoin_batch", (T10.reshape(2, 5), 6), {}),
    ("batch None normalize", "selfjoin_batch", (T10.reshape(2, 5), 3, None), {}),
]


@pytest.mark.parametrize("name, fn, args, kwargs", BAD_ARGUMENTS, ids=[c[0] for c in BAD_ARGUMENTS])
def test_bad_arguments_raise_like_the_core(tv, name, fn, args, kwargs):
    with pytest.raises(Exception) as core:
        getattr(tv, fn)(*args, **kwargs)
    with pytest.raises(core.type) as ours:
        getattr(td, fn)(*args, **kwargs, client=Untouchable())
    assert str(ours.value) == str(core.value)


@pytest.mark.parametrize("tile, error", [(0, ValueError), (-3, ValueError), (2.5, TypeError)])
def test_bad_tile_rejected(tile, error):
    with pytest.raises(error):
        td.selfjoin(T10, 3, client=Untouchable(), tile=tile)


# ----------------------------------------------------------------------------------------------
# Cluster handling


def test_progress_bar_counts_tiles(client, capsys):
    td.abjoin(walk(13, 100), walk(14, 100), 10, client=client, tile=50, progress=True)
    err = capsys.readouterr().err
    assert "4/4" in err and "tile" in err


def test_own_local_cluster_is_closed(tv):
    T = walk(15, 300)
    before = set(multiprocessing.active_children())
    npt.assert_allclose(td.selfjoin(T, 16, tile=100), tv.selfjoin(T, 16), rtol=1e-9, atol=0)
    assert set(multiprocessing.active_children()) == before  # its worker processes are gone


def test_lost_worker_tiles_are_recomputed(client, tv):
    """One worker process is killed while tiles run; Dask recomputes its tiles."""
    T = walk(16, 40_000)
    expected = td.selfjoin(T, 64, client=client, tile=5000)

    result = {}
    run = threading.Thread(
        target=lambda: result.update(P=td.selfjoin(T, 64, client=client, tile=5000))
    )
    run.start()
    busy = {}
    deadline = time.monotonic() + 30
    while not busy and time.monotonic() < deadline:
        busy = {w: keys for w, keys in client.processing().items() if keys}
        time.sleep(0.005)
    victim = next(iter(busy))
    pid = client.run(os.getpid, workers=[victim])[victim]
    assert run.is_alive()
    os.kill(pid, signal.SIGKILL)
    run.join(timeout=120)

    assert victim not in client.scheduler_info()["workers"]
    npt.assert_array_equal(result["P"], expected)
    # at this length the single-machine running sums round by a few 1e-9 relative
    npt.assert_allclose(result["P"], tv.selfjoin(T, 64), rtol=1e-8, atol=0)
    client.wait_for_workers(2, timeout=60)  # the nanny restarts the worker for later tests
