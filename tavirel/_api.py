"""The computations of the extension module for any array-like input, backend started on demand."""

from __future__ import annotations

import operator
import threading

import _tavirel
import numpy as np
from numpy.typing import ArrayLike, NDArray

_start_lock = threading.Lock()


def _start() -> None:
    """Initialize the backend of the extension module unless it already is.

    Probing with a cheap call, rather than remembering that we initialized once, also covers a
    caller who finalized the backend in between.
    """
    try:
        _tavirel.get_device_count()
    except RuntimeError:
        with _start_lock:
            try:
                _tavirel.initialize()
            except RuntimeError:
                pass  # another thread or another library started it first


def _series(T: ArrayLike, name: str = "T") -> NDArray[np.float64]:
    if T is None:  # NumPy would make it a NaN
        raise TypeError(f"{name} must be a series of numbers, got None.")
    a = np.asarray(T, dtype=np.float64)
    if a.ndim != 1:  # ascontiguousarray would make a 0-d array a series of one value
        raise ValueError(f"{name} must be one-dimensional, got shape {a.shape}.")
    return np.ascontiguousarray(a)


def _window(m: int) -> int:
    m = operator.index(m)
    if m < 1:  # the extension refuses a negative m with a TypeError; say what is wrong instead
        raise ValueError("Window size m must satisfy 1 <= m <= len(T).")
    return m


def exclusion_zone(m: int) -> int:
    """Half-width of the self-join exclusion zone for window size `m`.

    Windows ``i`` and ``k`` of a series are candidate neighbours only when
    ``abs(i - k) > exclusion_zone(m)``, so that a window is never matched with itself or
    with a slightly shifted copy of itself.

    Examples
    --------
    >>> exclusion_zone(100), exclusion_zone(5)
    (25, 2)
    """
    return -(-_window(m) // 4)


def sliding_dot_product(T: ArrayLike, Q: ArrayLike) -> NDArray[np.float64]:
    """Dot products of a query with every window of a series.

    Parameters
    ----------
    T : array_like, 1-D
        The series, of length ``n``.
    Q : array_like, 1-D
        The query, of length ``m`` with ``1 <= m <= n``.

    Returns
    -------
    numpy.ndarray of float64, length ``n - m + 1``
        Entry ``i`` is ``dot(T[i:i + m], Q)``.

    Raises
    ------
    ValueError
        If ``Q`` is empty or longer than ``T``.

    Examples
    --------
    >>> sliding_dot_product([1, 2, 3, 4], [1, 1])
    array([3., 5., 7.])
    """
    _start()
    return _tavirel.sliding_dot_product(_series(T), _series(Q, "Q"))


def compute_mean_std(T: ArrayLike, m: int) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """Mean and population standard deviation of every window of ``m`` values.

    Parameters
    ----------
    T : array_like, 1-D
        The series, of length ``n``.
    m : int
        Window size, ``1 <= m <= n``.

    Returns
    -------
    mean, std : numpy.ndarray of float64, length ``n - m + 1`` each

    Examples
    --------
    >>> mean, std = compute_mean_std([1, 2, 3, 4, 5], 3)
    >>> mean
    array([2., 3., 4.])
    >>> std.round(4)
    array([0.8165, 0.8165, 0.8165])
    """
    _start()
    return _tavirel.compute_mean_std(_series(T), _window(m))


def selfjoin(T: ArrayLike, m: int, normalize: bool = True) -> NDArray[np.float64]:
    """Matrix profile of a series against itself.

    Entry ``i`` is the distance from window ``T[i:i + m]`` to its nearest neighbour among the
    other windows of ``T``, leaving out those that overlap it by more than three quarters
    (see `exclusion_zone`). All CPU cores work on one call.

    Parameters
    ----------
    T : array_like, 1-D
        The series, of length ``n``: a list, NumPy array of any float or integer type,
        pandas Series, ...
    m : int
        Window size, ``1 <= m <= n``.
    normalize : bool, default True
        True for the z-normalized Euclidean distance (shape only: each window is shifted to
        mean 0 and scaled to standard deviation 1 first), False for the raw Euclidean distance.

    Returns
    -------
    numpy.ndarray of float64, length ``n - m + 1``
        The matrix profile. Rounding is not clamped: a window with an exact repeat (up to
        offset and scale, when z-normalized) may come out as NaN instead of 0. Windows of
        constant value have no z-normalized distance; their entries are meaningless.
        `motifs` and `discords` take care of both.

    Raises
    ------
    ValueError
        If ``m`` is not between 1 and ``len(T)``, or ``T`` is not one-dimensional.

    See Also
    --------
    selfjoin_batch : many series of the same length at once.
    motifs, discords : the most repeated and the most unusual windows of a profile.

    Examples
    --------
    A repeated shape has a near-zero distance at both of its copies:

    >>> import numpy as np
    >>> rng = np.random.default_rng(0)
    >>> T = rng.standard_normal(1000)
    >>> T[100:150] = np.sin(np.linspace(0, 6, 50))
    >>> T[700:750] = T[100:150] + 0.01 * rng.standard_normal(50)
    >>> P = selfjoin(T, 50)
    >>> P.shape
    (951,)
    >>> int(P.argmin()) in (100, 700), float(P.min()) < 0.5
    (True, True)
    """
    _start()
    return _tavirel.selfjoin(_series(T), _window(m), bool(normalize))


def selfjoin_batch(T: ArrayLike, m: int, normalize: bool = True) -> NDArray[np.float64]:
    """Matrix profiles of many series of the same length, one per row.

    Each row is joined with itself exactly as `selfjoin` does; the rows are spread over the
    CPU cores, which is faster than one `selfjoin` call per row when there are many rows.

    Parameters
    ----------
    T : array_like, 2-D, shape ``(batch, n)``
        One series per row.
    m : int
        Window size, ``1 <= m <= n``.
    normalize : bool, default True
        True for the z-normalized Euclidean distance, False for the raw Euclidean distance.

    Returns
    -------
    numpy.ndarray of float64, shape ``(batch, n - m + 1)``
        Row ``b`` is the matrix profile of row ``b`` of ``T``.

    Examples
    --------
    >>> import numpy as np
    >>> T = np.random.default_rng(0).standard_normal((4, 200))
    >>> P = selfjoin_batch(T, 20)
    >>> P.shape
    (4, 181)
    >>> bool(np.allclose(P[2], selfjoin(T[2], 20)))
    True
    """
    a = np.ascontiguousarray(T, dtype=np.float64)
    if a.ndim != 2:
        raise ValueError(f"T must be two-dimensional (one series per row), got shape {a.shape}.")
    _start()
    return _tavirel.selfjoin_batch(a, _window(m), bool(normalize))


def abjoin(T1: ArrayLike, T2: ArrayLike, m: int, normalize: bool = True) -> NDArray[np.float64]:
    """Matrix profile of one series against another.

    Entry ``i`` is the distance from window ``T1[i:i + m]`` to its nearest window of ``T2``.
    There is no exclusion zone: the two series are different.

    Parameters
    ----------
    T1 : array_like, 1-D
        The series whose windows are looked up, of length ``n1``.
    T2 : array_like, 1-D
        The series searched, of length ``n2``.
    m : int
        Window size, ``1 <= m <= min(n1, n2)``.
    normalize : bool, default True
        True for the z-normalized Euclidean distance, False for the raw Euclidean distance.

    Returns
    -------
    numpy.ndarray of float64, length ``n1 - m + 1``

    Examples
    --------
    >>> import numpy as np
    >>> rng = np.random.default_rng(1)
    >>> T1, T2 = rng.standard_normal(300), rng.standard_normal(500)
    >>> T2[400:430] = 2.0 * T1[50:80] + 7.0 + 0.01 * rng.standard_normal(30)
    >>> P = abjoin(T1, T2, 30)                     # the same shape, other scale and offset
    >>> P.shape, int(P.argmin()), float(P.min()) < 0.5
    ((271,), 50, True)
    """
    _start()
    return _tavirel.abjoin(_series(T1, "T1"), _series(T2, "T2"), _window(m), bool(normalize))
