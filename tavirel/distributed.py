"""Matrix profiles on a Dask cluster.

An exact matrix profile costs O(n^2) pair evaluations. This module cuts the work into tiles,
runs each tile on a worker of a Dask cluster (``dask.distributed``) with the functions of the
core module ``_tavirel`` on slices of the series, and merges the profile pieces by element-wise
minimum of distances as the tiles complete.

How the work is cut
-------------------
AB-join
    The windows of T1 are cut into blocks and the windows of T2 into chunks (consecutive slices of
    the series overlap by m - 1 values, so every window is in exactly one block or chunk). Each
    tile is ``abjoin(T1_block, T2_chunk, m)``; the profile of a block is the minimum over its
    tiles.

Self-join
    The windows are cut into blocks A = [a0, a1). With N = ceil(m / 4) the exclusion zone, each
    block gets a near tile, ``selfjoin`` of the windows [max(0, a0 - N - 1), min(l, a1 + N + 1)),
    of which only the entries of A are kept, and far tiles, ``abjoin`` of A against chunks of the
    windows left and right of that range. Far windows are at least N + 2 away from every window of
    A, so they are all admissible, and the near tile applies the exclusion zone itself: the union
    of the candidates is exactly the admissible set of every window of A.

    Unless the near tile starts at window 0, the windows of A are at tile positions N + 1 and
    later, so the tile never applies its floor to them (the floor of the z-normalized self-join
    raises the first N + 1 entries of a tile to at most sqrt(2m)). When the tile starts at window
    0, its first N + 1 entries are the series' first N + 1, which the single-machine self-join
    floors too, and the floor commutes with the minimum over tiles. Every window that has an
    admissible partner has one in its near tile (the window N + 1 to its left or right), so a
    near-tile entry of sqrt(2m) (z-normalized) or +inf (raw) for a window without any candidate
    in the tile can only occur when the window has no candidate anywhere.

    Cost: about l^2 pair evaluations, twice the l^2 / 2 of a single-machine self-join, since a
    far pair is computed once for each of its two windows; in exchange the tiles are independent
    and run in perfect parallel.

Batch
    Consecutive series are grouped into chunks and every chunk is one ``selfjoin_batch`` call.
    A series' profile does not depend on how the series are grouped, so the result equals the
    single-machine batch bit for bit.

Rounding
    Tiles compute the window statistics of their own slices and start their dot-product
    recurrences at their own first rows, so the self-join and AB-join results agree with the
    single-machine ones up to rounding in the last bits (the tests hold them to 1e-9 relative).
    For the same reason a NaN or infinity in a series, which the single-machine running sums
    carry into every later window, reaches only the tiles whose slices contain it.

Cluster
    With ``client=None`` a ``LocalCluster`` bound to the loopback interface is started for the
    call and closed afterwards; with a ``distributed.Client`` its cluster is used as it is. Each
    input array is sent to the workers once (scatter with broadcast); tasks take slices of it.
    Tasks are pure, so the tiles of a lost worker are recomputed by Dask. Every worker initializes
    the core module on first use. Workers should run the core single-threaded (Dask's nanny sets
    ``OMP_NUM_THREADS=1``), so that each worker thread runs one tile at a time.
"""

import contextlib
import functools
import inspect
import itertools
import math
import operator
import sys

import _tavirel
import numpy as np
from tqdm.auto import tqdm

try:
    from distributed import Client, LocalCluster, as_completed
except ImportError as err:  # pragma: no cover - depends on the installed extras
    raise ImportError(
        "tavirel.distributed needs Dask's distributed scheduler: pip install 'tavirel[distributed]'"
    ) from err

__all__ = ["abjoin", "selfjoin", "selfjoin_batch"]

#: Tiles aimed at per worker thread when the tile size is chosen automatically.
TILES_PER_CORE = 4
#: Smallest number of pair evaluations of an automatically sized tile, so that scheduling costs
#: stay small against the work.
MIN_TILE_PAIRS = 1 << 24

# What a raw AB-join may report for a window without a comparable candidate: the square root of
# the largest finite double its private profiles start from.
_RAW_NO_CANDIDATE = math.sqrt(sys.float_info.max)


# ----------------------------------------------------------------------------------------------
# Tasks, run on the workers


def _core():
    """The core module, initialized in this process."""
    try:
        _tavirel.initialize()
    except RuntimeError as err:
        if "already initialized" not in str(err):
            raise
    return _tavirel


def _near_tile(T, m, normalize, b0, b1, a0, a1):
    """Self-join of the windows [b0, b1); the entries of the windows [a0, a1)."""
    P = _core().selfjoin(T[b0 : b1 + m - 1], m, normalize)
    return P[a0 - b0 : a1 - b0].copy()


def _far_tile(T, m, normalize, a0, a1, c0, c1):
    """Profile of the windows [a0, a1) against the windows [c0, c1) of the same series."""
    P = _core().abjoin(T[a0 : a1 + m - 1], T[c0 : c1 + m - 1], m, normalize)
    if not normalize:
        # the self-join reports a window without a comparable candidate as +inf
        P[P == _RAW_NO_CANDIDATE] = np.inf
    return P


def _ab_tile(T1, T2, m, normalize, k0, k1, j0, j1):
    """Profile of the windows [k0, k1) of T1 against the windows [j0, j1) of T2."""
    return _core().abjoin(T1[k0 : k1 + m - 1], T2[j0 : j1 + m - 1], m, normalize)


def _batch_chunk(T, m, normalize, r0, r1):
    """Profiles of the series [r0, r1)."""
    return _core().selfjoin_batch(T[r0:r1], m, normalize)


# ----------------------------------------------------------------------------------------------
# Tiling


def _exclusion_zone(m):
    return math.ceil(float(m) * 0.25)


def _split(lo, hi, parts):
    """Cuts [lo, hi) into `parts` consecutive ranges whose sizes differ by at most one."""
    return list(itertools.pairwise(lo + (hi - lo) * p // parts for p in range(parts + 1)))


def _cut(lo, hi, side):
    """Cuts [lo, hi) into the fewest near-equal ranges of at most `side` entries."""
    return _split(lo, hi, -(-(hi - lo) // side)) if hi > lo else []


def _selfjoin_tiles(l, m, side):
    """The tiles of a self-join of l windows with blocks of at most `side` windows:
    ("near", a0, a1, b0, b1) and ("far", a0, a1, c0, c1)."""
    excl = _exclusion_zone(m)
    tiles = []
    for a0, a1 in _cut(0, l, side):
        b0, b1 = max(0, a0 - excl - 1), min(l, a1 + excl + 1)
        tiles.append(("near", a0, a1, b0, b1))
        for c0, c1 in _cut(0, b0, side) + _cut(b1, l, side):
            tiles.append(("far", a0, a1, c0, c1))
    return tiles


def _target_tiles(l1, l2, cores):
    """How many tiles to make of an l1 x l2 rectangle of pairs on `cores` worker threads."""
    return max(1, min(TILES_PER_CORE * cores, (l1 * l2) // MIN_TILE_PAIRS))


def _selfjoin_side(l, cores):
    # the tiles cover about l x l pairs, and B blocks make about B^2 tiles
    blocks = max(1, round(math.sqrt(_target_tiles(l, l, cores))))
    return -(-l // blocks)


def _abjoin_sides(l1, l2, cores):
    k = _target_tiles(l1, l2, cores)
    side = math.sqrt(l1 * l2 / k)
    blocks = min(l1, max(1, round(l1 / side)))
    chunks = min(l2, max(1, -(-k // blocks)))
    return -(-l1 // blocks), -(-l2 // chunks)


def _batch_side(batch, l, cores):
    per_series = max(1, l * l // 2)
    chunks = max(1, min(TILES_PER_CORE * cores, batch * per_series // MIN_TILE_PAIRS))
    return -(-batch // chunks)


# ----------------------------------------------------------------------------------------------
# Arguments


def _stand_in(a):
    """A zero-length slice of `a` of the same type, or `a` itself when there is none."""
    try:
        s = a[:0]
    except (TypeError, IndexError, KeyError, ValueError, NotImplementedError):
        return a
    return s if type(s) is type(a) else a


def _checked_like(core):
    """Rejects bad arguments of a call with the exceptions and messages of the core function.

    The core function converts its arguments before it tests anything else, and whether an array
    converts depends on its type, element type and dimensions, not on its length. So the call is
    repeated on the core function as it was made, positionally and by keyword, with zero-length
    stand-ins of the same types for the arrays: a TypeError is the core's own, with its message,
    and any other outcome means that the arguments convert. Nothing reaches the cluster before.
    """

    def decorate(fn):
        signature = inspect.signature(fn)
        names = [p for p in signature.parameters if p not in ("client", "tile", "progress")]

        @functools.wraps(fn)
        def checked(*args, **kwargs):
            core_args = [
                _stand_in(a) if name.startswith("T") else a for name, a in zip(names, args)
            ]
            core_kwargs = {
                name: _stand_in(a) if name.startswith("T") else a
                for name, a in kwargs.items()
                if name in names
            }
            try:
                core(*core_args, **core_kwargs)
            except (RuntimeError, ValueError):
                pass  # converted; the stand-ins fail the later checks
            return fn(*args, **kwargs)

        return checked

    return decorate


def _windows_checked(m, *arrays):
    """The window size as an int and the series as C-contiguous float64 arrays, once the window
    size fits every series (the series are rows of the last array dimension)."""
    m = operator.index(m)
    arrays = [np.ascontiguousarray(a, dtype=np.float64) for a in arrays]
    for a in arrays:
        if not 1 <= m <= a.shape[-1]:
            raise ValueError("Window size m must satisfy 1 <= m <= len(T).")
    return m, arrays


def _check_tile(tile):
    if tile is None:
        return None
    tile = operator.index(tile)
    if tile < 1:
        raise ValueError("tile must be a positive integer.")
    return tile


# ----------------------------------------------------------------------------------------------
# Running


@contextlib.contextmanager
def _cluster(client):
    """The caller's client, or one of a LocalCluster on the loopback interface for the call."""
    if client is not None:
        yield client
        return
    with (
        LocalCluster(host="127.0.0.1", dashboard_address=":0", processes=True) as cluster,
        Client(cluster) as own,
    ):
        yield own


def _cores(client):
    return max(1, sum(client.nthreads().values()))


def _run(client, tasks, out, merge, progress):
    """Submits (function, arguments, row slice) tasks and merges each result into out[slice]
    as it completes."""
    where = {}
    futures = []
    for fn in dict.fromkeys(fn for fn, _, _ in tasks):
        group = [(args, rows) for f, args, rows in tasks if f is fn]
        submitted = client.map(fn, *zip(*(args for args, _ in group)), pure=True)
        for future, (_, rows) in zip(submitted, group):
            where[future.key] = rows
        futures += submitted
    try:
        with tqdm(total=len(futures), unit="tile", disable=not progress) as bar:
            for future, piece in as_completed(futures, with_results=True):
                merge(out[where[future.key]], piece)
                future.release()
                bar.update()
    finally:
        client.cancel(futures)
    return out


def _minimum(dst, piece):
    np.minimum(dst, piece, out=dst)


def _place(dst, piece):
    dst[...] = piece


# ----------------------------------------------------------------------------------------------
# Public functions


@_checked_like(_tavirel.selfjoin)
def selfjoin(T, m, normalize=True, client=None, tile=None, progress=False):
    """Compute the matrix profile of time series T on a Dask cluster.

    Equal to ``_tavirel.selfjoin(T, m, normalize)`` up to rounding in the last bits, at about
    twice its pair evaluations spread over all worker threads of the cluster.

    Parameters
    ----------
    T : array_like
        Time series, one-dimensional, as accepted by ``_tavirel.selfjoin``.
    m : int
        Window size, 1 <= m <= len(T).
    normalize : bool, default True
        If True, z-normalized Euclidean distance; if False, raw Euclidean distance.
    client : distributed.Client, optional
        Cluster to run on. If None, a LocalCluster on the loopback interface is started for the
        call and closed afterwards.
    tile : int, optional
        Windows per block and per far chunk (the side of a tile). By default sized so that every
        worker thread gets a few tiles.
    progress : bool, default False
        Show a progress bar over completed tiles.

    Returns
    -------
    numpy.ndarray
        The matrix profile, len(T) - m + 1 distances.

    Examples
    --------
    >>> import numpy as np
    >>> from tavirel import distributed
    >>> T = np.cumsum(np.random.default_rng(0).standard_normal(1000))
    >>> distributed.selfjoin(T, 50, tile=300).shape
    (951,)
    """
    m, (T,) = _windows_checked(m, T)
    tile = _check_tile(tile)
    l = T.shape[0] - m + 1
    with _cluster(client) as dask_client:
        side = tile or _selfjoin_side(l, _cores(dask_client))
        data = dask_client.scatter(T, broadcast=True, hash=False)
        tasks = []
        for kind, a0, a1, lo, hi in _selfjoin_tiles(l, m, side):
            if kind == "near":
                tasks.append((_near_tile, (data, m, normalize, lo, hi, a0, a1), slice(a0, a1)))
            else:
                tasks.append((_far_tile, (data, m, normalize, a0, a1, lo, hi), slice(a0, a1)))
        return _run(dask_client, tasks, np.full(l, np.inf), _minimum, progress)


@_checked_like(_tavirel.abjoin)
def abjoin(T1, T2, m, normalize=True, client=None, tile=None, progress=False):
    """Compute the matrix profile between time series T1 and T2 on a Dask cluster.

    Equal to ``_tavirel.abjoin(T1, T2, m, normalize)`` up to rounding in the last bits.

    Parameters
    ----------
    T1 : array_like
        Time series whose windows get a profile entry each.
    T2 : array_like
        Time series searched for the nearest windows.
    m : int
        Window size, 1 <= m <= min(len(T1), len(T2)).
    normalize : bool, default True
        If True, z-normalized Euclidean distance; if False, raw Euclidean distance.
    client : distributed.Client, optional
        Cluster to run on. If None, a LocalCluster on the loopback interface is started for the
        call and closed afterwards.
    tile : int, optional
        Windows per block of T1 and per chunk of T2. By default sized so that every worker
        thread gets a few tiles.
    progress : bool, default False
        Show a progress bar over completed tiles.

    Returns
    -------
    numpy.ndarray
        The matrix profile, len(T1) - m + 1 distances.

    Examples
    --------
    >>> import numpy as np
    >>> from tavirel import distributed
    >>> rng = np.random.default_rng(0)
    >>> distributed.abjoin(rng.standard_normal(500), rng.standard_normal(800), 20).shape
    (481,)
    """
    m, (T1, T2) = _windows_checked(m, T1, T2)
    tile = _check_tile(tile)
    l1, l2 = T1.shape[0] - m + 1, T2.shape[0] - m + 1
    with _cluster(client) as dask_client:
        side1, side2 = (tile, tile) if tile else _abjoin_sides(l1, l2, _cores(dask_client))
        data1 = dask_client.scatter(T1, broadcast=True, hash=False)
        data2 = dask_client.scatter(T2, broadcast=True, hash=False)
        tasks = [
            (_ab_tile, (data1, data2, m, normalize, k0, k1, j0, j1), slice(k0, k1))
            for k0, k1 in _cut(0, l1, side1)
            for j0, j1 in _cut(0, l2, side2)
        ]
        return _run(dask_client, tasks, np.full(l1, np.inf), _minimum, progress)


@_checked_like(_tavirel.selfjoin_batch)
def selfjoin_batch(T, m, normalize=True, client=None, tile=None, progress=False):
    """Compute the matrix profiles of a batch of time series of the same length on a Dask cluster.

    Equal to ``_tavirel.selfjoin_batch(T, m, normalize)`` bit for bit.

    Parameters
    ----------
    T : array_like
        Two-dimensional, each row a time series.
    m : int
        Window size, 1 <= m <= T.shape[1].
    normalize : bool, default True
        If True, z-normalized Euclidean distance; if False, raw Euclidean distance.
    client : distributed.Client, optional
        Cluster to run on. If None, a LocalCluster on the loopback interface is started for the
        call and closed afterwards.
    tile : int, optional
        Series per task. By default sized so that every worker thread gets a few tasks.
    progress : bool, default False
        Show a progress bar over completed tasks.

    Returns
    -------
    numpy.ndarray
        Shape (T.shape[0], T.shape[1] - m + 1), row b the matrix profile of row b of T.

    Examples
    --------
    >>> import numpy as np
    >>> from tavirel import distributed
    >>> T = np.random.default_rng(0).standard_normal((6, 200))
    >>> distributed.selfjoin_batch(T, 20).shape
    (6, 181)
    """
    m, (T,) = _windows_checked(m, T)
    tile = _check_tile(tile)
    batch, l = T.shape[0], T.shape[1] - m + 1
    out = np.empty((batch, l))
    if batch == 0:
        return out
    with _cluster(client) as dask_client:
        side = tile or _batch_side(batch, l, _cores(dask_client))
        data = dask_client.scatter(T, broadcast=True, hash=False)
        tasks = [
            (_batch_chunk, (data, m, normalize, r0, r1), slice(r0, r1))
            for r0, r1 in _cut(0, batch, side)
        ]
        return _run(dask_client, tasks, out, _place, progress)
