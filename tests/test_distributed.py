"""tavirel.distributed: the tiling, tiles merged in any order against one machine bit for bit,
and a real cluster (a `dask scheduler` and two `dask worker` processes) that loses a worker."""

import itertools
import json
import multiprocessing
import os
import random
import signal
import subprocess
import sys
import threading
import time

import distributed
import numpy as np
import numpy.testing as npt
import psutil
import pytest
from conftest import SIDES

import tavirel
from tavirel import _engine
from tavirel import distributed as td
from tavirel._inputs import selfjoin_pairs


def walk(seed, n):
    return np.cumsum(np.random.default_rng(seed).standard_normal(n))


def assert_same_profile(got, want):
    assert type(got) is type(want)
    if isinstance(want, tavirel.MatrixProfile):
        for side in SIDES:
            w = getattr(want, side)
            g = getattr(got, side)
            assert (g is None) == (w is None), side
            if w is not None:
                assert g.dtype == w.dtype, side
                npt.assert_array_equal(g, w, err_msg=side)
        assert (got.m, got.normalize, got.exclusion, got.k) == (
            want.m,
            want.normalize,
            want.exclusion,
            want.k,
        )
    else:
        assert got.dtype == want.dtype and got.shape == want.shape
        npt.assert_array_equal(got, want)


# ----------------------------------------------------------------------------------------------
# The tiling, pair by pair


@pytest.mark.parametrize(
    "join, l, other, height, width",
    [  # self-join: other = exclusion zone; AB-join: other = l2 (rows)
        ("self", 1, 0, 4, 1),
        ("self", 9, 8, 4, 3),  # no rows
        ("self", 9, 7, 4, 3),  # one pair
        ("self", 40, 2, 4, 1),
        ("self", 40, 2, 8, 5),
        ("self", 61, 0, 12, 100),
        ("self", 57, 10, 16, 9),
        ("ab", 1, 1, 4, 1),
        ("ab", 30, 7, 4, 3),
        ("ab", 7, 30, 4, 3),
        ("ab", 23, 41, 8, 100),
        ("ab", 40, 40, 12, 1),
    ],
)
def test_tiles_partition_the_pairs(join, l, other, height, width):
    if join == "self":
        columns, rows = l, l
        tiles = list(td._selfjoin_tiles(l, other, height, width))
        wanted = {(j, k) for j in range(l) for k in range(l) if k - j > other}
    else:
        columns, rows = l, other
        tiles = list(td._abjoin_tiles(l, other, height, width))
        wanted = set(itertools.product(range(other), range(l)))
    seen = set()
    for r0, r1, d0, d1 in tiles:
        assert r0 % height == 0 and 0 <= r0 < r1 <= rows and d0 < d1
        c0, c1 = td._columns(r0, r1, d0, d1, columns)
        cells = {(j, k) for j in range(r0, r1) for k in range(columns) if d0 <= k - j < d1}
        assert cells and seen.isdisjoint(cells)
        assert td._tile_pairs(r0, r1, d0, d1, columns) == len(cells)
        assert all(c0 <= k < c1 for _, k in cells)
        seen |= cells
    assert seen == wanted


# ----------------------------------------------------------------------------------------------
# Tiles merged in any order, in this process, against one machine


def run_here(job, seed):
    """Runs a job's tasks in this process, in a shuffled order, and finishes it."""
    tasks = list(job.tasks)
    random.Random(seed).shuffle(tasks)
    for task in tasks:
        job.merge(task, task.fn(*task.args, *(job.pieces[p] for p in task.pieces)))
    return job.finish()


def with_gaps_at_tile_starts(m, n):
    """Missing values at rows where tiles start, after finite values: a tile's slice must fill
    them from the value before the slice, as the whole series does."""
    T = walk(20, n) + 50.0
    G = _engine.seed_grid(m)
    for s in (G, 3 * G, 3 * G + 200):
        T[s : s + 3] = np.nan
    return T


def with_repeats(n):
    T = walk(21, n)
    T[300:340] = 2.0  # constant windows, with fixed partners when z-normalized
    T[900:960] = 2.0
    T[1500:1600] = T[100:200]  # exact copies
    return T


def with_near_copies(n):
    T = walk(27, n)
    T[1200:1260] = T[50:110] + 1e-9 * walk(28, 60)  # distances near zero, not copies
    return T


SELFJOIN_CASES = [  # id, T, m, exclusion, tiles as (rows in grid rows, diagonals)
    ("gaps at tile starts", with_gaps_at_tile_starts(8, 2000), 8, None, [(1, 40), (1, 300)]),
    ("repeats", with_repeats(2000), 10, None, [(1, 7), (2, 333), (100, 10**6)]),
    ("near copies", with_near_copies(2000), 10, None, [(1, 7), (2, 333)]),
    ("offset", walk(22, 1500) + 1e6, 16, None, [(1, 50), (3, 1000)]),
    ("integers", np.random.default_rng(23).integers(-2, 3, 1200).astype(float), 4, 0, [(1, 64)]),
    ("wide exclusion", walk(24, 800), 12, 500, [(1, 3)]),
    ("no pairs", walk(25, 40), 12, 40, [(1, 5)]),
]


@pytest.mark.parametrize("normalize", [True, False], ids=["znorm", "raw"])
@pytest.mark.parametrize(
    "T, m, excl, tiles", [c[1:] for c in SELFJOIN_CASES], ids=[c[0] for c in SELFJOIN_CASES]
)
def test_selfjoin_tiles_give_one_machines_profile(T, m, excl, tiles, normalize):
    want = tavirel.matrix_profile(T, m, normalize=normalize, exclusion=excl)
    distances = tavirel.selfjoin(T, m, normalize=normalize, exclusion=excl)
    G = _engine.seed_grid(m)
    for seed, (grid_rows, width) in enumerate(tiles):
        shape = (grid_rows * G, width)
        mp = run_here(td._SelfJoin(T, m, normalize, want.exclusion, True, shape), seed)
        assert_same_profile(mp, want)
        d = run_here(td._SelfJoin(T, m, normalize, want.exclusion, False, shape), seed)
        assert_same_profile(d, distances)


@pytest.mark.parametrize("normalize", [True, False], ids=["znorm", "raw"])
@pytest.mark.parametrize(
    "n1, n2, m, tiles",
    [(1800, 1300, 8, [(1, 7), (2, 900)]), (300, 2500, 20, [(1, 100)]), (2500, 60, 20, [(1, 1)])],
)
def test_abjoin_tiles_give_one_machines_profile(n1, n2, m, tiles, normalize):
    T1, T2 = walk(26, n1), with_gaps_at_tile_starts(m, n2)
    T1[10 : 15 + m] = T2[5 : 10 + m]  # exact copies in T2
    T1[100 : 105 + m] = T2[20 : 25 + m] + 1e-9 * walk(29, 5 + m)  # near zero, not copies
    T1[-m - 5 :] = 4.0  # constant windows
    want = tavirel.matrix_profile(T1, m, T2, normalize=normalize)
    distances = tavirel.abjoin(T1, T2, m, normalize=normalize)
    G = _engine.seed_grid(m)
    for seed, (grid_rows, width) in enumerate(tiles):
        shape = (grid_rows * G, width)
        assert_same_profile(run_here(td._ABJoin(T1, T2, m, normalize, True, shape), seed), want)
        assert_same_profile(
            run_here(td._ABJoin(T1, T2, m, normalize, False, shape), seed), distances
        )


def test_batch_tasks_give_one_machines_profiles():
    T = np.vstack([walk(30 + i, 300) for i in range(7)])
    T[2, 40:60] = np.nan
    want = tavirel.matrix_profile(T, 20, exclusion=3)
    assert_same_profile(run_here(td._Batch(T, 20, True, 3, True, 3), 0), want)
    assert_same_profile(
        run_here(td._Batch(T, 20, True, 3, False, 2), 1), tavirel.selfjoin_batch(T, 20, exclusion=3)
    )


@pytest.mark.parametrize("normalize", [True, False], ids=["znorm", "raw"])
@pytest.mark.parametrize("k", [2, 9])
def test_neighbour_lists_merged_from_tiles_give_one_machines(k, normalize):
    """Each tile's k best of every window, merged in any order: the k best of the whole."""
    for T, m, excl, tiles in (SELFJOIN_CASES[0][1:], SELFJOIN_CASES[1][1:]):
        want = tavirel.matrix_profile(T, m, normalize=normalize, exclusion=excl, k=k)
        G = _engine.seed_grid(m)
        for seed, (grid_rows, width) in enumerate(tiles):
            job = td._SelfJoin(T, m, normalize, want.exclusion, True, (grid_rows * G, width), k)
            assert_same_profile(run_here(job, seed), want)
    T1, T2 = walk(26, 1800), with_repeats(2000)
    T1[10:30] = T2[100:120]  # exact copies in T2
    want = tavirel.matrix_profile(T1, 8, T2, normalize=normalize, k=k)
    G = _engine.seed_grid(8)
    for seed, shape in enumerate([(G, 7), (2 * G, 900)]):
        job = td._ABJoin(T1, T2, 8, normalize, True, shape, k)
        assert_same_profile(run_here(job, seed), want)
    B = np.vstack([walk(30 + i, 300) for i in range(5)])
    want = tavirel.matrix_profile(B, 20, normalize=normalize, exclusion=3, k=k)
    assert_same_profile(run_here(td._Batch(B, 20, normalize, 3, True, 2, k), 0), want)


def test_tile_pairs_equal_one_machines_count():
    for n, m in ((1 << 17, 100), (1 << 20, 100)):
        l, excl = n - m + 1, tavirel.exclusion_zone(m)
        G = _engine.seed_grid(m)
        for threads in (2, 16, 256):
            pairs = selfjoin_pairs(n, m)
            height, width = td._tile_shape(pairs, G, threads, None)
            tiles = td._selfjoin_tiles(l, excl, height, width)
            assert sum(td._tile_pairs(*t, l) for t in tiles) == pairs


# A self-join tile of 200 values (193 windows, m = 8): the first grid block of rows, diagonals
# 3 to 49, so its columns are 3 to 176; one slice for rows and columns.
ENGINE_TILE = {"row_first": 0, "row_pad": 0, "C": None, "col_first": 0, "col_pad": 0, "m": 8}
ENGINE_TILE |= {"normalize": True, "indices": True, "two_sided": True, "columns": 193}
ENGINE_TILE |= {"row_begin": 0, "row_end": 128, "diag_lo": 3, "diag_hi": 50}
ENGINE_TILE |= {"row_exponent": 0, "col_exponent": 0}


@pytest.mark.parametrize(
    "change, error",
    [
        ({"row_begin": 1}, "off the seeding grid"),  # 128 rows for m = 8
        ({"row_first": 1, "columns": 194}, "misses rows"),
        # the second block's seed windows are known from the first block's windows on
        ({"row_first": 1, "columns": 194, "row_begin": 128, "row_end": 192}, "grid block before"),
        ({"C": np.arange(60.0), "col_first": 4}, "misses columns"),  # they start at 3
        ({"C": np.arange(100.0), "col_first": 3}, "misses columns"),  # and end at 177
        ({"columns": 150}, "past the last column"),
        ({"row_pad": 1}, "a pad stands for one value before the slice"),
    ],
)
def test_engine_refuses_tiles_that_would_change_values(change, error):
    args = {**ENGINE_TILE, "R": np.arange(200.0) ** 1.5}
    _engine.join_tile(**args)  # the tile as it should be
    with pytest.raises(ValueError, match=error):
        _engine.join_tile(**{**args, **change})


@pytest.mark.parametrize("normalize", [True, False])
def test_tiles_merge_by_the_engines_keep_rule(normalize):
    """Strictly better wins, a tie goes to the lower index, a NaN never enters; entries
    before `start` are untouched."""
    better = 0.75 if normalize else 0.25
    value, index = np.full(5, 0.5), np.full(5, 4.0)
    tile = np.array([better, 0.5, 0.5, np.nan])
    _engine.merge_kept(value, index, 1, tile, np.array([9.0, 3.0, 5.0, 1.0]), normalize)
    npt.assert_array_equal(value, [0.5, better, 0.5, 0.5, 0.5])
    npt.assert_array_equal(index, [4.0, 9.0, 3.0, 4.0, 4.0])
    plain = np.full(2, 0.5)
    _engine.merge_kept(plain, None, 0, np.array([0.5, better]), None, normalize)
    npt.assert_array_equal(plain, [0.5, better])


@pytest.mark.parametrize("normalize", [True, False])
def test_tile_lists_merge_by_the_engines_keep_rule(normalize):
    """Each list keeps the k best of both, the best first, a tie going to the lower index and
    an entry that holds nothing never pushing one out; lists before `start` are untouched."""
    g = 1.0 if normalize else -1.0  # raw lists keep the smallest values
    no = _engine.kept_initial(normalize)
    value = np.array([[0.9 * g, 0.5 * g, 0.1 * g], [0.9 * g, 0.5 * g, 0.1 * g], [no, no, no]])
    index = np.array([[1.0, 2.0, 3.0], [10.0, 11.0, 12.0], [-1.0, -1.0, -1.0]])
    tile = np.array([[0.5 * g, 0.5 * g, no], [0.2 * g, no, no]])
    tile_index = np.array([[4.0, 20.0, -1.0], [7.0, -1.0, -1.0]])
    _engine.merge_kept_lists(value, index, 1, tile, tile_index, normalize)
    npt.assert_array_equal(value[0], [0.9 * g, 0.5 * g, 0.1 * g])
    npt.assert_array_equal(index[0], [1.0, 2.0, 3.0])
    assert (value[1, 0], index[1, 0]) == (0.9 * g, 10.0)
    assert sorted(zip(index[1], value[1])) == [(4.0, 0.5 * g), (10.0, 0.9 * g), (11.0, 0.5 * g)]
    npt.assert_array_equal(value[2], [0.2 * g, no, no])
    npt.assert_array_equal(index[2], [7.0, -1.0, -1.0])
    with pytest.raises(ValueError, match="k entries"):
        _engine.merge_kept_lists(value, index, 0, tile[:, :2].copy(), tile_index, normalize)
    with pytest.raises(ValueError, match="out of range"):
        _engine.merge_kept_lists(value, index, 2, tile, tile_index, normalize)


@pytest.mark.parametrize(
    "start, tile, tile_index, error",
    [
        (2, np.zeros(2), np.zeros(2), "out of range"),
        (0, np.zeros(2), None, "indices"),
        (0, np.zeros(2), np.zeros(1), "indices"),
    ],
)
def test_merge_of_tiles_refuses_what_does_not_fit(start, tile, tile_index, error):
    with pytest.raises(ValueError, match=error):
        _engine.merge_kept(np.zeros(3), np.zeros(3), start, tile, tile_index, True)


# ----------------------------------------------------------------------------------------------
# Arguments: checked before the cluster, exactly as the package checks them


class Untouchable:
    """A client that fails the test when anything is asked of it."""

    def __getattr__(self, name):
        raise AssertionError(f"the cluster was used ({name}) before the arguments were checked")


T10 = np.arange(10.0) ** 2
BAD_ARGUMENTS = [  # id, function name, positional arguments, keyword arguments
    ("None", "selfjoin", (None, 3), {}),
    ("text", "selfjoin", (["a", "b", "c"], 3), {}),
    ("complex", "selfjoin", (T10.astype(complex), 3), {}),
    ("2-D series", "selfjoin", (T10.reshape(2, 5), 3), {}),
    ("empty", "selfjoin", (np.empty(0), 3), {}),
    ("float m", "selfjoin", (T10, 3.0), {}),
    ("bool m", "selfjoin", (T10, True), {}),
    ("m = 0", "selfjoin", (T10, 0), {"normalize": False}),
    ("m = n + 1", "selfjoin", (T10, 11), {}),
    ("z-normalized m = 2", "selfjoin", (T10, 2), {}),
    ("negative exclusion", "selfjoin", (T10, 3), {"exclusion": -1}),
    ("float exclusion", "selfjoin", (T10, 3), {"exclusion": 1.5}),
    ("m > n2", "abjoin", (T10, T10[:4], 5), {}),
    ("m > n1", "abjoin", (T10[:4], T10, 5), {}),
    ("text T2", "abjoin", (T10, "abc", 3), {}),
    ("1-D batch", "selfjoin_batch", (T10, 3), {}),
    ("empty batch", "selfjoin_batch", (np.empty((0, 10)), 3), {}),
    ("batch m > n", "selfjoin_batch", (T10.reshape(2, 5), 6), {}),
    ("AB-join of a batch", "matrix_profile", (T10.reshape(2, 5), 3, T10), {}),
    ("3-D", "matrix_profile", (T10.reshape(1, 2, 5), 3), {}),
    ("matrix_profile m > n2", "matrix_profile", (T10, 5, T10[:4]), {}),
    ("matrix_profile exclusion", "matrix_profile", (T10, 3), {"exclusion": "1"}),
]


@pytest.mark.parametrize(
    "fn, args, kwargs", [c[1:] for c in BAD_ARGUMENTS], ids=[c[0] for c in BAD_ARGUMENTS]
)
def test_bad_arguments_raise_like_the_package(fn, args, kwargs):
    with pytest.raises(Exception) as package:
        getattr(tavirel, fn)(*args, **kwargs)
    with pytest.raises(package.type) as ours:
        getattr(td, fn)(*args, **kwargs, client=Untouchable())
    assert str(ours.value) == str(package.value)


@pytest.mark.parametrize(
    "tile, error",
    [(0, ValueError), ((5, -3), ValueError), (2.5, TypeError), ((1, 2, 3), ValueError)],
)
def test_bad_tile_rejected_before_the_cluster(tile, error):
    with pytest.raises(error, match="tile"):
        td.selfjoin(T10, 3, client=Untouchable(), tile=tile)


# ----------------------------------------------------------------------------------------------
# A real cluster: `dask scheduler` and two single-threaded `dask worker` processes


def _dask(*args, folder):
    """Starts `python -m dask ...` in a process group of its own, outside the source tree (whose
    tavirel/ folder would shadow the installed package)."""
    return subprocess.Popen(
        [sys.executable, "-m", "dask", *map(str, args)],
        cwd=folder,
        stdout=subprocess.DEVNULL,
        stderr=open(folder / f"{args[0]}-{time.monotonic_ns()}.log", "w"),
        start_new_session=True,
    )


def _stop(processes, timeout=20):
    """Stops the process groups and checks that nothing of them is left."""
    everything = []
    for p in processes:
        with_children = [psutil.Process(p.pid)]
        try:
            with_children += with_children[0].children(recursive=True)
        except psutil.NoSuchProcess:
            pass
        everything += with_children
        try:
            os.killpg(p.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    _, alive = psutil.wait_procs(everything, timeout=timeout)
    for p in processes:
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        p.wait(timeout=timeout)
    _, alive = psutil.wait_procs(alive, timeout=timeout)
    return alive


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    folder = tmp_path_factory.mktemp("cluster")
    address_file = folder / "scheduler.json"
    processes = []
    try:
        scheduler = (
            "scheduler --host 127.0.0.1 --port 0 --no-dashboard --dashboard-address 127.0.0.1:0 "
            "--idle-timeout 600"
        )
        processes.append(_dask(*scheduler.split(), "--scheduler-file", address_file, folder=folder))
        deadline = time.monotonic() + 60
        while not address_file.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        address = json.loads(address_file.read_text())["address"]
        for _ in range(2):
            worker = "--nthreads 1 --host 127.0.0.1 --no-dashboard --death-timeout 60"
            processes.append(_dask("worker", address, *worker.split(), folder=folder))
        with distributed.Client(address, timeout=60) as c:
            c.wait_for_workers(2, timeout=60)
            yield c
    finally:
        alive = _stop(processes)
    assert not alive, f"processes left behind: {alive}"


def test_joins_on_the_cluster_equal_one_machine(client):
    T, U = with_repeats(6000), walk(40, 3000)
    T[4000] = np.nan
    B = np.vstack([walk(41 + i, 400) for i in range(5)])
    runs = [  # what runs on the cluster, what runs here
        (lambda **kw: td.selfjoin(T, 50, **kw), lambda: tavirel.selfjoin(T, 50)),
        (
            lambda **kw: td.selfjoin(T, 50, normalize=False, exclusion=3, **kw),
            lambda: tavirel.selfjoin(T, 50, normalize=False, exclusion=3),
        ),
        (lambda **kw: td.matrix_profile(T, 50, **kw), lambda: tavirel.matrix_profile(T, 50)),
        (lambda **kw: td.abjoin(U, T, 30, **kw), lambda: tavirel.abjoin(U, T, 30)),
        (
            lambda **kw: td.matrix_profile(T, 30, U, normalize=False, **kw),
            lambda: tavirel.matrix_profile(T, 30, U, normalize=False),
        ),
        (lambda **kw: td.selfjoin_batch(B, 16, **kw), lambda: tavirel.selfjoin_batch(B, 16)),
        (lambda **kw: td.matrix_profile(B, 16, **kw), lambda: tavirel.matrix_profile(B, 16)),
    ]
    for on_cluster, here in runs:
        want = here()
        assert_same_profile(on_cluster(client=client), want)
        assert_same_profile(on_cluster(client=client, tile=(1, 777)), want)


def test_multi_profile_on_the_cluster_equals_one_machine(client):
    T = np.vstack([with_repeats(3000), walk(42, 3000), walk(43, 3000)])
    T[1, 700:720] = np.nan
    for kw in ({}, {"include": [1], "discords": True}, {"normalize": False, "exclusion": 3}):
        want = tavirel.multi_profile(T, 40, **kw)
        for tile in (None, 1):
            got = td.multi_profile(T, 40, client=client, tile=tile, **kw)
            npt.assert_array_equal(got.distance, want.distance)
            npt.assert_array_equal(got.index, want.index)
            assert (got.names, got.include, got.discords) == (
                want.names,
                want.include,
                want.discords,
            )


def test_inputs_of_every_kind(client):
    pd = pytest.importorskip("pandas")
    T = walk(50, 700)
    for given in (list(T), T.astype(np.float32), (T * 10).astype(np.int32), pd.Series(T)):
        assert_same_profile(td.selfjoin(given, 20, client=client), tavirel.selfjoin(given, 20))
    assert_same_profile(
        td.abjoin(list(T[:300]), pd.Series(T), 20, client=client),
        tavirel.abjoin(list(T[:300]), pd.Series(T), 20),
    )


def test_progress_bar_counts_tiles(client, capsys):
    td.abjoin(walk(51, 300), walk(52, 600), 10, client=client, tile=(160, 300), progress=True)
    tiles = len(list(td._abjoin_tiles(291, 591, 160, 300)))  # 4 blocks of rows, 2 bands each
    assert tiles == 8 and f"{tiles}/{tiles} [" in capsys.readouterr().err


def test_lost_worker_changes_nothing(client):
    """A worker is killed with SIGKILL while tiles run: its tiles, and the input pieces it held,
    are computed again on the other worker, and the result is one machine's."""
    T = walk(53, 120_000)
    want = tavirel.matrix_profile(T, 64)
    result = {}
    run = threading.Thread(
        target=lambda: result.update(mp=td.matrix_profile(T, 64, client=client, tile=(4, 20000)))
    )
    run.start()
    try:
        deadline = time.monotonic() + 60
        busy = []
        while len(busy) < 2 and time.monotonic() < deadline:
            busy = [w for w, keys in client.processing().items() if any("tile" in k for k in keys)]
            time.sleep(0.01)
        victim = busy[0]
        assert any("tavirel-input" in key for key in client.has_what()[victim])
        pid = client.run(os.getpid, workers=[victim])[victim]
        assert run.is_alive()
        os.kill(pid, signal.SIGKILL)
    finally:
        run.join(timeout=180)
    assert not run.is_alive()
    assert victim not in client.scheduler_info()["workers"]
    assert_same_profile(result["mp"], want)
    client.wait_for_workers(2, timeout=60)  # the nanny starts a new worker


def _listening(process):
    """{(pid, address)} of every socket that `process` and its descendants listen on."""
    found = set()
    for p in [process, *process.children(recursive=True)]:
        try:
            sockets = (
                p.net_connections("inet")
                if hasattr(p, "net_connections")
                else p.connections("inet")
            )
            found |= {(p.pid, c.laddr) for c in sockets if c.status == "LISTEN"}
        except psutil.NoSuchProcess:
            pass
    return found


def test_own_local_cluster_listens_on_loopback_only_and_is_closed(monkeypatch):
    """While the call's own cluster runs, every socket that this process and the processes it
    started listen on is on 127.0.0.1 (no dashboard on all interfaces); afterwards its worker
    processes are gone."""
    seen = {}
    run = td._run

    def looking(client, job, progress):
        seen["listening"] = _listening(psutil.Process()) - earlier  # what the call started
        seen["workers"] = set(client.run(os.getpid).values())
        return run(client, job, progress)

    monkeypatch.setattr(td, "_run", looking)
    earlier = _listening(psutil.Process())  # the cluster of the other tests, say
    T = walk(54, 500)
    before = set(multiprocessing.active_children())
    assert_same_profile(td.selfjoin(T, 16), tavirel.selfjoin(T, 16))
    assert {address.ip for _, address in seen["listening"]} == {"127.0.0.1"}
    assert seen["workers"] <= {pid for pid, _ in seen["listening"]}
    assert os.getpid() in {pid for pid, _ in seen["listening"]}  # the scheduler
    assert set(multiprocessing.active_children()) == before  # its worker processes are gone
