"""Matrix profiles on a Dask cluster, bit for bit the ones computed on one machine.

The functions take what the package's functions of the same names take, plus ``client=``,
``tile=`` and ``progress=``, and return what they return.

How the work is cut
-------------------
Self-join
    The pairs (j, k) with k - j > exclusion form a triangle. Its rows are cut into blocks that
    start on the engine's seeding grid (``_engine.seed_grid(m)`` rows, the rows whose dot
    products the engine sums directly), and each block's diagonals k - j into bands: a tile is a
    block of rows by a band of diagonals, a parallelogram. Every cell of a tile gets its dot
    product from the cell above-left on its diagonal, which is in the same tile, or directly at
    a grid row, exactly as on one machine; a rectangle of columns would have to seed its first
    column directly where one machine carries the diagonal, and round differently. A tile folds
    each pair into the entries of both of its windows, with indices: its columns' entries (the
    pairs with earlier windows) and its rows' entries (with later ones). The tiles partition the
    triangle, so the pairs evaluated are exactly those of one machine.
AB-join
    The rows are the windows of T2, cut into blocks on the grid; the columns those of T1; the
    tiles are parallelograms of the rectangle. Column 0 starts its diagonals in both. A tile
    folds its pairs into its columns' entries only.
Batch
    Consecutive series are grouped into chunks, each one batch self-join.

Results
    A tile returns its windows' entries as the engine keeps them (scaled correlations or squared
    distances, with indices); they are merged by the engine's rule (the better value, then the
    lower index) as the tiles complete, into arrays of one entry per window, and the engine's
    last step on this machine (constant windows, exact copies, distances) turns them into the
    profile. Each pair has the value one machine gives it and the merge picks the same entry, so
    the results equal ``tavirel.selfjoin``, ``abjoin``, ``selfjoin_batch`` and
    ``matrix_profile`` bit for bit, for any cluster and any tile size.

Cluster
    The input is cut into pieces, each sent once (in the task graph, so the scheduler can
    recreate a piece that a lost worker held); a tile takes the pieces that hold its windows and
    computes their terms itself, as a window's terms depend on its own values only (a missing
    value at the start of a tile's slice is filled from the last finite value before it, which
    the task is given, as the whole series fills it). The client keeps two tasks per worker
    thread submitted, the largest waiting one next, so that the workers finish together. Tasks
    are pure: the tiles of a lost worker are computed again elsewhere, with the same result. With
    ``client=None`` a ``LocalCluster`` is started for the call and closed afterwards: every
    process of it listens on 127.0.0.1 only, and it serves no dashboard. A tile runs on one
    thread, whatever ``OMP_NUM_THREADS`` says; a batch chunk runs on the worker's
    ``OMP_NUM_THREADS`` threads (1 under Dask's nanny).
"""

from __future__ import annotations

import contextlib
import math
import uuid
import warnings
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import Any, NamedTuple

import numpy as np
from numpy.typing import ArrayLike, NDArray
from tqdm.auto import tqdm

from tavirel import _engine
from tavirel._api import MatrixProfile
from tavirel._inputs import (
    ABJoin,
    SelfJoin,
    abjoin_inputs,
    profile_inputs,
    selfjoin_inputs,
    selfjoin_pairs,
    selfjoin_rows,
)
from tavirel._multi import MultiJoin, MultiProfile, multi_inputs, multi_result, ranking

try:
    from distributed import Client, LocalCluster, as_completed
except ImportError as err:  # pragma: no cover - depends on the installed extras
    raise ImportError(
        "tavirel.distributed needs Dask's distributed scheduler: pip install 'tavirel[distributed]'"
    ) from err

__all__ = ["abjoin", "matrix_profile", "multi_profile", "selfjoin", "selfjoin_batch"]

#: Tiles aimed at per worker thread when the tile size is chosen automatically.
TILES_PER_THREAD = 4
#: Fewest pair evaluations of an automatically sized tile: its own window terms, its pieces
#: and its scheduling stay small beside its pairs.
MIN_TILE_PAIRS = 1 << 30
#: Tasks submitted at a time per worker thread: one running, one ready to start.
IN_FLIGHT_PER_THREAD = 2

_NO_INDEX = np.empty(0)


# ----------------------------------------------------------------------------------------------
# Tasks, run on the workers


class _Part(NamedTuple):
    """Consecutive values of a series as a task gets them: from its pieces [begin, end),
    concatenated, `count` values from `offset`; `lead` stands before them when the series
    fills their leading missing values from a value before them; `first` is the number of the
    window they start."""

    begin: int
    end: int
    offset: int
    count: int
    lead: float | None
    first: int


def _values(part: _Part, pieces: tuple[NDArray[np.float64], ...]) -> NDArray[np.float64]:
    held = pieces[part.begin : part.end]
    joined = held[0] if len(held) == 1 else np.concatenate(held)
    values = joined[part.offset : part.offset + part.count]
    if part.lead is not None:
        values = np.concatenate(([part.lead], values))
    return np.ascontiguousarray(values)


def _tile(shape: tuple, rows: _Part, cols: _Part | None, *pieces: NDArray[np.float64]) -> tuple:
    """One tile: the engine's kept sides of its columns and (self-joins) of its rows. `cols`
    None: one slice holds the rows' and the columns' windows."""
    m, normalize, indexed, two_sided, columns, row_begin, row_end, diag_lo, diag_hi, k, scales = (
        shape
    )
    row_values = _values(rows, pieces)
    col_values = None if cols is None else _values(cols, pieces)
    col_first, col_pad = (0, 0) if cols is None else (cols.first, int(cols.lead is not None))
    return _engine.join_tile(
        row_values, rows.first, int(rows.lead is not None),
        col_values, col_first, col_pad,
        m, normalize, indexed, two_sided,
        columns, row_begin, row_end, diag_lo, diag_hi, k, *scales,
    )  # fmt: skip


def _batch(options: tuple, piece: NDArray[np.float64]) -> Any:
    """Self-joins of a chunk of series."""
    m, normalize, excl, indexed, k = options
    return _engine.selfjoin_batch(piece, m, normalize, excl, indexed, k)


def _multi_rows(options: tuple, T: NDArray[np.float64]) -> tuple:
    """Rows [row_begin, row_end) of a multidimensional self-join's triangle: the entries the
    engine keeps of both sides, each (d, l)."""
    m, normalize, excl, order, fixed, discords, row_begin, row_end = options
    return _engine.multi_walk(T, m, normalize, excl, order, fixed, discords, row_begin, row_end)


def _held(piece: NDArray[np.float64]) -> NDArray[np.float64]:
    """A piece of the input, as the task graph carries it."""
    return piece


# ----------------------------------------------------------------------------------------------
# Tiling


def _selfjoin_tiles(l: int, excl: int, height: int, width: int) -> Iterator[tuple[int, ...]]:
    """(row_begin, row_end, diag_lo, diag_hi) of the tiles of a self-join of l windows: blocks
    of `height` rows of the triangle by bands of `width` diagonals."""
    rows = selfjoin_rows(l, excl)
    for r0 in range(0, rows, height):
        r1 = min(r0 + height, rows)
        for d0 in range(excl + 1, l - r0, width):
            yield r0, r1, d0, min(d0 + width, l - r0)


def _abjoin_tiles(l1: int, l2: int, height: int, width: int) -> Iterator[tuple[int, ...]]:
    """The same for an AB-join: rows are the l2 windows of T2, columns the l1 windows of T1."""
    for r0 in range(0, l2, height):
        r1 = min(r0 + height, l2)
        for d0 in range(1 - r1, l1 - r0, width):
            yield r0, r1, d0, min(d0 + width, l1 - r0)


def _columns(r0: int, r1: int, d0: int, d1: int, columns: int) -> tuple[int, int]:
    """The columns a tile's cells lie in."""
    return max(0, r0 + d0), min(columns, r1 - 1 + d1)


def _below(x: int, columns: int) -> int:
    """Sum of clip(t, 0, columns) over the integers t < x."""
    if x <= 0:
        return 0
    if x <= columns + 1:
        return x * (x - 1) // 2
    return columns * (columns + 1) // 2 + (x - 1 - columns) * columns


def _tile_pairs(r0: int, r1: int, d0: int, d1: int, columns: int) -> int:
    """Cells of a tile: over its rows j, the columns k in [0, columns) with d0 <= k - j < d1."""

    def up_to(d: int) -> int:  # cells of the rows with k - j < d
        return _below(r1 + d, columns) - _below(r0 + d, columns)

    return up_to(d1) - up_to(d0)


def _task_count(pairs: int, threads: int) -> int:
    """Tasks for a job of this many pairs: a few per worker thread, none under MIN_TILE_PAIRS."""
    return max(1, min(TILES_PER_THREAD * threads, pairs // MIN_TILE_PAIRS))


def _tile_shape(pairs: int, grid: int, threads: int, tile: Any) -> tuple[int, int]:
    """(rows, diagonals) of the tiles: `tile` as given (rows rounded up to the grid), or a few
    tiles per worker thread, each of at least MIN_TILE_PAIRS pairs, about as high as wide."""
    if tile is not None:
        rows, width = tile
        return -(-rows // grid) * grid, width
    count = _task_count(pairs, threads)
    side = math.sqrt(pairs / count) if pairs else 1.0
    rows = max(1, round(side / grid)) * grid
    return rows, max(1, math.ceil(pairs / count / rows))


def _tile_argument(tile: Any) -> tuple[int, int] | None:
    """`tile` as (rows, diagonals): None, a side, or a pair of positive integers."""
    if tile is None:
        return None
    sides = tuple(tile) if isinstance(tile, (tuple, list)) else (tile, tile)
    if len(sides) != 2:
        raise ValueError(f"tile must be one size or (rows, diagonals), got {tile!r}")
    checked = []
    for side in sides:
        if isinstance(side, bool) or not isinstance(side, (int, np.integer)):
            raise TypeError(f"tile sizes must be integers, got {side!r}")
        if side < 1:
            raise ValueError(f"tile sizes must be at least 1, got {side}")
        checked.append(int(side))
    return checked[0], checked[1]


# ----------------------------------------------------------------------------------------------
# Jobs: the input pieces, the tasks, the merge of their results and the finish, free of Dask


@dataclass
class _Task:
    fn: Callable[..., Any]
    args: tuple
    pieces: tuple[int, ...]  # the job's pieces, passed after args
    pairs: int  # pair evaluations
    at: tuple[int, ...]  # where its result goes


def _tile_task(
    shape: tuple, rows: _Part, cols: _Part | None, pieces: list[int], at: tuple[int, ...]
) -> _Task:
    """The task of one tile (see _tile), which takes the job's `pieces` and whose result goes
    to `at`."""
    columns, r0, r1, d0, d1 = shape[4:9]
    return _Task(
        _tile, (shape, rows, cols), tuple(pieces), _tile_pairs(r0, r1, d0, d1, columns), at
    )


class _Series:
    """A series cut into pieces of `size` values, numbered from `base` among a job's pieces."""

    def __init__(self, T: NDArray[np.float64], size: int, base: int):
        self.T, self.size, self.base = T, size, base
        finite = np.isfinite(T)
        # last_finite[i]: the last finite position before i, -1 for none (only when needed)
        self.last_finite = None
        if not finite.all():
            self.last_finite = np.maximum.accumulate(np.where(finite, np.arange(len(T)), -1))

    def pieces(self) -> list[NDArray[np.float64]]:
        return [self.T[i : i + self.size] for i in range(0, len(self.T), self.size)]

    def part(self, first: int, windows: int, m: int, start: int) -> tuple[_Part, list[int]]:
        """The values of windows [first, first + windows), and the job's pieces that hold
        them; `start` is where they begin among the task's pieces."""
        stop = first + windows + m - 1
        p0, p1 = first // self.size, (stop - 1) // self.size + 1
        lead = None
        if self.last_finite is not None and first > 0 and not np.isfinite(self.T[first]):
            before = int(self.last_finite[first - 1])
            lead = float(self.T[before]) if before >= 0 else None
        part = _Part(start, start + p1 - p0, first - p0 * self.size, stop - first, lead, first)
        return part, [self.base + p for p in range(p0, p1)]


class _Job:
    """A join cut into tasks, and the arrays their results are merged into."""

    pieces: list[NDArray[np.float64]]
    tasks: list[_Task]

    def merge(self, task: _Task, result: Any) -> None:
        raise NotImplementedError

    def finish(self) -> Any:
        raise NotImplementedError


class _Kept:
    """One side of a profile as the engine keeps it, one entry per window (k > 1: a list of
    the k best per window, best first). Without indices, `index` holds the partners of the
    windows whose value is near zero (-1 for the others), which the finish sums again."""

    def __init__(self, l: int, normalize: bool, indexed: bool, k: int = 1):
        self.normalize, self.k, self.indexed = normalize, k, indexed
        shape = (l, k) if k > 1 else (l,)
        self.value = np.full(shape, _engine.kept_initial(normalize))
        self.index = np.full(shape, -1.0)

    def merge(self, start: int, value: NDArray[np.float64], index: Any) -> None:
        """Takes a tile's entries from `start` on where the engine's keep rule says so (k > 1:
        each window's k best of both lists)."""
        merge = _engine.merge_kept_lists if self.k > 1 else _engine.merge_kept
        merge(self.value, self.index, start, value, index, self.normalize)

    @property
    def indices(self) -> NDArray[np.float64]:
        return self.index if self.indexed else _NO_INDEX

    @property
    def near(self) -> NDArray[np.float64] | None:
        return None if self.indexed else self.index


class _SelfJoin(_Job):
    def __init__(self, T, m, normalize, excl, indexed, shape, k=1):
        l = len(T) - m + 1
        height, width = shape
        self.T, self.m, self.normalize, self.excl, self.indexed = T, m, normalize, excl, indexed
        self.k = k
        # with indices, pairs with earlier windows (columns) and later ones (rows) apart
        self.left = _Kept(l, normalize, indexed, k)
        self.right = _Kept(l, normalize, indexed, k) if indexed else self.left
        series = _Series(T, height, 0)
        scales = _engine.scale_exponents(T, None, normalize)  # the values' powers of two
        self.pieces = series.pieces()
        self.tasks = []
        for r0, r1, d0, d1 in _selfjoin_tiles(l, excl, height, width):
            c0, c1 = _columns(r0, r1, d0, d1, l)
            # the slices reach back to where the engine knows the windows that need direct sums
            s0, t0 = _engine.seed_lookback(r0, m), _engine.seed_lookback(c0, m)
            if t0 <= r1:  # one slice for the rows and the columns
                rows, pieces = series.part(s0, max(r1, c1) - s0, m, 0)
                cols, more, col_first = None, [], s0
            else:
                rows, pieces = series.part(s0, r1 - s0, m, 0)
                cols, more = series.part(t0, c1 - t0, m, len(pieces))
                col_first = t0
            shape_args = (m, normalize, indexed, True, l, r0, r1, d0, d1, k, scales)
            self.tasks.append(_tile_task(shape_args, rows, cols, pieces + more, (col_first, r0)))

    def merge(self, task, result):
        col_first, r0 = task.at
        col_value, col_index, row_value, row_index = result
        self.left.merge(col_first, col_value, col_index)
        self.right.merge(r0, row_value, row_index)

    def finish(self):
        left, right = self.left, self.right
        if self.k > 1:
            result = _engine.finish_selfjoin_lists(
                self.T, self.m, self.normalize, self.excl,
                left.value, left.index, right.value, right.index,
            )  # fmt: skip
            return MatrixProfile(*result, self.m, self.normalize, self.excl, self.k)
        result = _engine.finish_selfjoin(
            self.T,
            self.m,
            self.normalize,
            self.excl,
            left.value,
            left.indices,
            right.value if self.indexed else _NO_INDEX,
            right.indices,
            left.near,
        )
        if not self.indexed:
            return result
        return MatrixProfile(*result, self.m, self.normalize, self.excl)


class _ABJoin(_Job):
    def __init__(self, T1, T2, m, normalize, indexed, shape, k=1):
        l1, l2 = len(T1) - m + 1, len(T2) - m + 1
        height, width = shape
        self.T1, self.T2, self.m, self.normalize, self.indexed = T1, T2, m, normalize, indexed
        self.k = k
        self.best = _Kept(l1, normalize, indexed, k)
        rows_of = _Series(T2, height, 0)
        e1, e2 = _engine.scale_exponents(T1, T2, normalize)
        scales = (e2, e1)  # rows are T2's windows, columns T1's
        self.pieces = rows_of.pieces()
        cols_of = _Series(T1, height, len(self.pieces))
        self.pieces += cols_of.pieces()
        self.tasks = []
        for r0, r1, d0, d1 in _abjoin_tiles(l1, l2, height, width):
            c0, c1 = _columns(r0, r1, d0, d1, l1)
            s0, t0 = _engine.seed_lookback(r0, m), _engine.seed_lookback(c0, m)
            rows, pieces = rows_of.part(s0, r1 - s0, m, 0)
            cols, more = cols_of.part(t0, c1 - t0, m, len(pieces))
            shape_args = (m, normalize, indexed, False, l1, r0, r1, d0, d1, k, scales)
            self.tasks.append(_tile_task(shape_args, rows, cols, pieces + more, (t0,)))

    def merge(self, task, result):
        self.best.merge(task.at[0], result[0], result[1])

    def finish(self):
        best = self.best
        if self.k > 1:
            d, i = _engine.finish_abjoin_lists(
                self.T1, self.T2, self.m, self.normalize, best.value, best.index
            )
            return MatrixProfile(d, i, None, None, None, None, self.m, self.normalize, None, self.k)
        result = _engine.finish_abjoin(
            self.T1, self.T2, self.m, self.normalize, best.value, best.indices, best.near
        )
        if not self.indexed:
            return result
        return MatrixProfile(*result, None, None, None, None, self.m, self.normalize, None)


class _Batch(_Job):
    def __init__(self, T, m, normalize, excl, indexed, series_per_task, k=1):
        (batch, n), l = T.shape, T.shape[1] - m + 1
        self.m, self.normalize, self.excl, self.indexed, self.k = m, normalize, excl, indexed, k
        self.out = [np.empty((batch, l)) for _ in range(6 if indexed else 1)]
        if indexed:
            for i in (1, 3, 5):
                self.out[i] = np.empty((batch, l), dtype=np.int64)
        if k > 1:  # the neighbours of every window
            self.out[0], self.out[1] = np.empty((batch, l, k)), np.empty((batch, l, k), np.int64)
        starts = range(0, batch, series_per_task)
        self.pieces = [T[b : b + series_per_task] for b in starts]
        pairs = selfjoin_pairs(n, m, excl)
        self.tasks = [
            _Task(_batch, ((m, normalize, excl, indexed, k),), (i,), pairs * len(piece), (b,))
            for i, (b, piece) in enumerate(zip(starts, self.pieces))
        ]

    def merge(self, task, result):
        b = task.at[0]
        for out, part in zip(self.out, result if self.indexed else (result,)):
            out[b : b + len(part)] = part

    def finish(self):
        if not self.indexed:
            return self.out[0]
        return MatrixProfile(*self.out, self.m, self.normalize, self.excl, self.k)


class _Multi(_Job):
    """A multidimensional self-join: blocks of rows of its triangle on the seeding grid, each
    task walking every dimension of its rows over the whole series (sent once)."""

    def __init__(self, join: MultiJoin, rows_per_task: int):
        self.join = join
        d, l = join.T.shape[0], join.windows
        order, fixed, discords = ranking(join)
        # columns' value and index (pairs with earlier windows), then the rows' (later ones)
        initial = (_engine.kept_initial(False), -1.0, _engine.kept_initial(False), -1.0)
        self.kept = [np.full((d, l), v) for v in initial]
        self.pieces = [join.T]
        W = selfjoin_rows(l, join.exclusion)
        self.tasks = []
        for r0 in range(0, W, rows_per_task):
            r1 = min(r0 + rows_per_task, W)
            options = (join.m, join.normalize, join.exclusion, order, fixed, discords, r0, r1)
            pairs = d * ((r1 - r0) * W - (r0 + r1 - 1) * (r1 - r0) // 2)
            self.tasks.append(_Task(_multi_rows, (options,), (0,), pairs, (r0,)))

    def merge(self, task, result):
        col_value, col_index, row_value, row_index = (a.reshape(-1) for a in self.kept)
        for value, index, (v, i) in (
            (col_value, col_index, result[:2]),
            (row_value, row_index, result[2:]),
        ):
            _engine.merge_kept(value, index, 0, v.reshape(-1), i.reshape(-1), False)

    def finish(self):
        join = self.join
        order, fixed, discords = ranking(join)
        distance, index = _engine.multi_finish(
            join.T, join.m, join.normalize, join.exclusion, order, fixed, discords, *self.kept
        )
        return multi_result(join, distance, index)


def _batch_chunk(batch: int, series_pairs: int, threads: int, tile: Any) -> int:
    """Series per task: `tile` as given, or a few tasks per worker thread of at least
    MIN_TILE_PAIRS pairs each."""
    if tile is not None:
        return tile[0]
    return -(-batch // _task_count(batch * series_pairs, threads))


# ----------------------------------------------------------------------------------------------
# Running a job on a cluster


@contextlib.contextmanager
def _cluster(client: Client | None) -> Iterator[Client]:
    """The caller's client, or one of a LocalCluster for the call: scheduler, nannies and workers
    listen on the loopback interface only, and no dashboard is served, as its pages show the
    workers' logs and call stacks to anyone who can reach them."""
    if client is not None:
        yield client
        return
    with (
        LocalCluster(
            host="127.0.0.1",
            dashboard_address=None,
            worker_dashboard_address=None,
            # without a dashboard the scheduler still serves its health and metrics pages: on a
            # free port, so that another cluster's 8787 is no matter
            scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
            processes=True,
            threads_per_worker=1,
        ) as cluster,
        Client(cluster) as own,
    ):
        yield own


def _threads(client: Client) -> int:
    return max(1, sum(client.nthreads().values()))


def _run(client: Client, job: _Job, progress: bool) -> Any:
    """Sends the job's pieces once, keeps IN_FLIGHT_PER_THREAD tasks per worker thread
    submitted, the largest left first, merges each result as it arrives and finishes here.

    Submitting as tasks complete gives the next task to the worker that has room, largest
    first, whatever the scheduler guesses of the tasks' durations, so the workers finish
    together (Dask may place tasks submitted all at once unevenly)."""
    token = uuid.uuid4().hex
    futures = []
    try:
        with warnings.catch_warnings():
            # the pieces travel in the graph, so that the scheduler can send them again
            warnings.filterwarnings("ignore", message="Sending large graph")
            pieces = [
                client.submit(_held, piece, key=f"tavirel-input-{token}-{i}")
                for i, piece in enumerate(job.pieces)
            ]
        futures += pieces
        waiting = sorted(range(len(job.tasks)), key=lambda i: job.tasks[i].pairs)
        running = as_completed(with_results=True)
        task_of = {}

        def top_up() -> None:  # for the worker threads the cluster has now
            room = IN_FLIGHT_PER_THREAD * _threads(client) - running.count()
            for _ in range(min(room, len(waiting))):
                i = waiting.pop()
                task = job.tasks[i]
                args = (*task.args, *(pieces[p] for p in task.pieces))
                future = client.submit(task.fn, *args, key=f"tavirel-tile-{token}-{i}")
                task_of[future.key] = task
                futures.append(future)
                running.add(future)

        top_up()
        with tqdm(total=len(job.tasks), unit="tile", disable=not progress) as bar:
            for future, result in running:
                top_up()
                job.merge(task_of[future.key], result)
                future.release()
                bar.update()
    finally:
        client.cancel(futures)
    return job.finish()


def _compute(client: Client | None, plan: Callable[[int], _Job], progress: bool) -> Any:
    with _cluster(client) as c:
        return _run(c, plan(_threads(c)), progress)


# ----------------------------------------------------------------------------------------------
# Public functions

_CLUSTER_PARAMETERS = """client : distributed.Client, optional
        The cluster to run on. Default: a LocalCluster listening on 127.0.0.1 only, without a
        dashboard, started for the call and closed afterwards (code that starts one must sit
        under ``if __name__ == "__main__":``, as Dask starts its workers in fresh interpreters).
    tile : int or (int, int), optional
        Rows and diagonals of a tile (one number: both); the rows are rounded up to a multiple
        of the engine's seeding grid (``16 m``). Any tiling gives the same result. Default: a
        few tiles per worker thread."""


def matrix_profile(
    T: ArrayLike,
    m: int,
    T2: ArrayLike | None = None,
    *,
    normalize: bool = True,
    k: int = 1,
    exclusion: int | None = None,
    client: Client | None = None,
    tile: Any = None,
    progress: bool = False,
) -> MatrixProfile:
    """`tavirel.matrix_profile` on a Dask cluster, bit for bit its result.

    Parameters
    ----------
    T, m, T2, normalize, k, exclusion
        As for `tavirel.matrix_profile`: a 1-D series (self-join), a 2-D one (one series per
        row, each joined with itself), or T with T2 (AB-join); k neighbours per window.
    {cluster}
        For a 2-D ``T``, the first number is the series per task.
    progress : bool, default False
        Show a bar of the tiles done.

    Returns
    -------
    tavirel.MatrixProfile

    Examples
    --------
    >>> import numpy as np, tavirel
    >>> from tavirel import distributed
    >>> T = np.cumsum(np.random.default_rng(0).standard_normal(2000))
    >>> mp = distributed.matrix_profile(T, 50, tile=(800, 500))
    >>> np.array_equal(mp.index, tavirel.matrix_profile(T, 50).index)
    True
    """
    join = profile_inputs(T, m, T2, normalize, exclusion, k)
    if isinstance(join, ABJoin) and join.exclusion is not None:
        raise ValueError(
            "the cluster's AB-join has no exclusion zone; use tavirel.matrix_profile for one"
        )
    return _compute_join(join, True, client, _tile_argument(tile), progress)


def selfjoin(
    T: ArrayLike,
    m: int,
    *,
    normalize: bool = True,
    exclusion: int | None = None,
    client: Client | None = None,
    tile: Any = None,
    progress: bool = False,
) -> NDArray[np.float64]:
    """`tavirel.selfjoin` on a Dask cluster, bit for bit its result.

    Parameters
    ----------
    T, m, normalize, exclusion
        As for `tavirel.selfjoin`.
    {cluster}
    progress : bool, default False
        Show a bar of the tiles done.

    Returns
    -------
    numpy.ndarray of float64, length ``len(T) - m + 1``

    Examples
    --------
    >>> import numpy as np, tavirel
    >>> from tavirel import distributed
    >>> T = np.cumsum(np.random.default_rng(0).standard_normal(2000))
    >>> P = distributed.selfjoin(T, 50)
    >>> np.array_equal(P, tavirel.selfjoin(T, 50))
    True
    """
    join = selfjoin_inputs(T, m, normalize, exclusion)
    return _compute_join(join, False, client, _tile_argument(tile), progress)


def abjoin(
    T1: ArrayLike,
    T2: ArrayLike,
    m: int,
    *,
    normalize: bool = True,
    client: Client | None = None,
    tile: Any = None,
    progress: bool = False,
) -> NDArray[np.float64]:
    """`tavirel.abjoin` on a Dask cluster, bit for bit its result.

    Parameters
    ----------
    T1, T2, m, normalize
        As for `tavirel.abjoin`.
    {cluster}
    progress : bool, default False
        Show a bar of the tiles done.

    Returns
    -------
    numpy.ndarray of float64, length ``len(T1) - m + 1``
    """
    join = abjoin_inputs(T1, T2, m, normalize)
    return _compute_join(join, False, client, _tile_argument(tile), progress)


def selfjoin_batch(
    T: ArrayLike,
    m: int,
    *,
    normalize: bool = True,
    exclusion: int | None = None,
    client: Client | None = None,
    tile: int | None = None,
    progress: bool = False,
) -> NDArray[np.float64]:
    """`tavirel.selfjoin_batch` on a Dask cluster, bit for bit its result.

    Parameters
    ----------
    T, m, normalize, exclusion
        As for `tavirel.selfjoin_batch`.
    client : distributed.Client, optional
        As for `selfjoin`.
    tile : int, optional
        Series per task. Default: a few tasks per worker thread.
    progress : bool, default False
        Show a bar of the tasks done.

    Returns
    -------
    numpy.ndarray of float64, shape ``(batch, n - m + 1)``
    """
    join = selfjoin_inputs(T, m, normalize, exclusion, ndim=2)
    return _compute_join(join, False, client, _tile_argument(tile), progress)


def multi_profile(
    T: ArrayLike,
    m: int,
    *,
    include: ArrayLike | None = None,
    discords: bool = False,
    normalize: bool = True,
    exclusion: int | None = None,
    client: Client | None = None,
    tile: Any = None,
    progress: bool = False,
) -> MultiProfile:
    """`tavirel.multi_profile` on a Dask cluster, bit for bit its result.

    Parameters
    ----------
    T, m, include, discords, normalize, exclusion
        As for `tavirel.multi_profile`: d series recorded together, one per row (or a
        DataFrame with one column per sensor).
    client : distributed.Client, optional
        As for `matrix_profile`.
    tile : int or (int, int), optional
        Rows of the triangle of pairs per task (the first number of a pair), rounded up to a
        multiple of the engine's seeding grid (``16 m``); each task walks every dimension of
        its rows. Any tiling gives the same result. Default: a few tasks per worker thread.
    progress : bool, default False
        Show a bar of the tasks done.

    Returns
    -------
    tavirel.MultiProfile

    Examples
    --------
    >>> import numpy as np, tavirel
    >>> from tavirel import distributed
    >>> T = np.cumsum(np.random.default_rng(0).standard_normal((3, 2000)), axis=1)
    >>> mp = distributed.multi_profile(T, 50, tile=800)
    >>> np.array_equal(mp.index, tavirel.multi_profile(T, 50).index)
    True
    """
    join = multi_inputs(T, m, include, discords, normalize, exclusion)
    shape = _tile_argument(tile)
    grid = _engine.seed_grid(join.m)
    W = selfjoin_rows(join.windows, join.exclusion)

    def plan(threads: int) -> _Job:
        rows = shape[0] if shape is not None else -(-W // (TILES_PER_THREAD * threads))
        return _Multi(join, max(grid, -(-rows // grid) * grid))

    return _compute(client, plan, progress)


for _fn in (matrix_profile, selfjoin, abjoin):
    _fn.__doc__ = _fn.__doc__.replace("{cluster}", _CLUSTER_PARAMETERS)


def _compute_join(
    join: SelfJoin | ABJoin,
    indexed: bool,
    client: Client | None,
    shape: tuple[int, int] | None,
    progress: bool,
) -> Any:
    """The job for checked inputs, planned for the cluster's threads and run on it."""
    grid = _engine.seed_grid(join.m)
    if isinstance(join, ABJoin):
        pairs = join.pairs

        def plan(threads: int) -> _Job:
            tile = _tile_shape(pairs, grid, threads, shape)
            return _ABJoin(join.T1, join.T2, join.m, join.normalize, indexed, tile, join.k)

    elif join.T.ndim == 2:
        series_pairs = selfjoin_pairs(join.T.shape[1], join.m, join.exclusion)

        def plan(threads: int) -> _Job:
            chunk = _batch_chunk(len(join.T), series_pairs, threads, shape)
            return _Batch(join.T, join.m, join.normalize, join.exclusion, indexed, chunk, join.k)

    else:
        pairs = join.pairs

        def plan(threads: int) -> _Job:
            tile = _tile_shape(pairs, grid, threads, shape)
            return _SelfJoin(join.T, join.m, join.normalize, join.exclusion, indexed, tile, join.k)

    return _compute(client, plan, progress)
