"""Multidimensional matrix profiles: several series recorded together (one per sensor), and for
every window the distance to its nearest neighbour in the best 1, 2, ..., d dimensions.

Per pair of windows, each dimension has its own distance (its own z-normalization). Sorted
from the smallest, the mean of the first ``j + 1`` is the pair's distance in ``j + 1``
dimensions; row ``j`` of the profile is, for each window, the least such value over its
neighbours (the multidimensional matrix profile of Yeh, Kavantzas and Keogh, ICDM 2017).
"""

from __future__ import annotations

import warnings
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tavirel import _engine
from tavirel._inputs import (
    WindowError,
    as_series,
    check_memory,
    exclusion_of,
    is_integer,
    thread_count,
    window,
)


@dataclass(frozen=True, eq=False)
class MultiProfile:
    """The multidimensional matrix profile of d series recorded together.

    Attributes
    ----------
    distance : numpy.ndarray of float64, shape ``(d, l)``
        Row ``j``: for each window, the least over its neighbours of the mean of its ``j + 1``
        smallest per-dimension distances (largest with ``discords=True``); ``inf`` where no
        neighbour has ``j + 1`` dimensions without a missing value.
    index : numpy.ndarray of int64, shape ``(d, l)``
        Start of that neighbour, ``-1`` where there is none; among equals the lowest index.
    m : int
        Window size.
    exclusion : int
        Windows ``i`` and ``k`` are compared only when ``abs(i - k) > exclusion``.
    normalize : bool
        Whether each dimension's distances are z-normalized.
    names : tuple of str
        The dimensions' names: a DataFrame's columns, else ``"0"``, ``"1"``, ...
    series : numpy.ndarray of float64, shape ``(d, n)``
        The series, one dimension per row.
    include : tuple of int or None
        The dimensions in every subspace, in the order given.
    discords : bool
        Whether each pair's largest per-dimension distances were taken.
    """

    distance: NDArray[np.float64]
    index: NDArray[np.int64]
    m: int
    exclusion: int
    normalize: bool
    names: tuple[str, ...]
    series: NDArray[np.float64]
    include: tuple[int, ...] | None
    discords: bool

    def __len__(self) -> int:
        return self.distance.shape[1]

    def __repr__(self) -> str:
        kind = "z-normalized" if self.normalize else "raw"
        extra = f", include={list(self.include)}" if self.include else ""
        extra += ", discords" if self.discords else ""
        return (
            f"MultiProfile(shape={self.distance.shape}, m={self.m}, {kind}, "
            f"exclusion {self.exclusion}{extra})"
        )


def multi_series(T: ArrayLike, name: str = "T") -> tuple[NDArray[np.float64], tuple[str, ...]]:
    """A caller's multidimensional series as a C-contiguous float64 array of shape ``(d, n)``
    with ``d >= 2``, and the dimensions' names.

    A 2-D array or a list of equally long lists holds one dimension per row; a pandas DataFrame
    one per column (its column names become the names). A DataFrame with more columns than rows
    is still read one dimension per column, with a warning that says so (``T.T`` passes the
    other reading). Raises TypeError for values that are not real numbers (naming the columns
    of a DataFrame that are not), ValueError for ragged rows and for fewer than 2 dimensions.
    """
    if _is_frame(T):
        return _frame_series(T, name)
    if isinstance(T, Sequence) and not isinstance(T, (str, bytes)):
        lengths = [len(row) if isinstance(row, Sequence) else None for row in T]
        if len(set(lengths)) > 1:
            raise ValueError(
                f"{name} has ragged rows (lengths {_listing(lengths)}): every dimension needs "
                "the same number of values, one row per dimension"
            )
    if np.ndim(T) != 2:
        _few_dimensions(name, np.shape(T))
    a = as_series(T, name, ndim=2)
    if a.shape[0] < 2:
        _few_dimensions(name, a.shape)
    return a, tuple(str(j) for j in range(a.shape[0]))


def _is_frame(T: Any) -> bool:
    return hasattr(T, "columns") and hasattr(T, "iloc") and np.ndim(T) == 2


def _frame_series(T: Any, name: str) -> tuple[NDArray[np.float64], tuple[str, ...]]:
    rows, columns = T.shape
    wrong = [
        str(c)
        for c, dtype in T.dtypes.items()
        if getattr(dtype, "kind", "O") not in "biuf" and not _numeric_objects(T[c])
    ]
    if wrong:
        raise TypeError(
            f"{name} has columns that are not numbers: {_listing(wrong)}; a multidimensional "
            "series takes one numeric column per sensor"
        )
    if columns < 2:
        _few_dimensions(name, (columns, rows))
    if columns > rows:
        warnings.warn(
            f"{name} is a DataFrame of {rows} rows and {columns} columns: its {columns} columns "
            f"were taken as the dimensions, each a series of {rows} values; pass {name}.T for "
            "one dimension per row",
            UserWarning,
            stacklevel=3,
        )
    a = as_series(T.T, name, ndim=2)
    return a, tuple(str(c) for c in T.columns)


def _numeric_objects(column: Any) -> bool:
    """Whether a column of Python objects holds numbers and missing values only."""
    try:
        column.to_numpy(dtype=np.float64, na_value=np.nan)
    except (TypeError, ValueError):
        return False
    return True


def _few_dimensions(name: str, shape: tuple[int, ...]) -> None:
    raise ValueError(
        f"{name} needs at least 2 dimensions (one series per row, or a DataFrame with one column "
        f"per sensor), got shape {shape}; for the matrix profile of one series use "
        "matrix_profile"
    )


def _listing(items: Sequence[Any]) -> str:
    shown = ", ".join(str(x) for x in items[:8])
    return shown + (f", ... ({len(items)} in all)" if len(items) > 8 else "")


def included(include: Any, d: int) -> tuple[int, ...] | None:
    """The dimensions a caller forces into every subspace: None (or none at all) for None,
    else distinct integers ``0 <= j < d`` in the order given."""
    if include is None:
        return None
    if is_integer(include):
        include = [include]
    values = list(np.asarray(include).ravel()) if not isinstance(include, Sequence) else include
    if not all(is_integer(j) for j in values):
        raise TypeError(f"include must hold dimension numbers (integers), got {include!r}")
    out = tuple(int(j) for j in values)
    bad = [j for j in out if not 0 <= j < d]
    if bad:
        raise ValueError(f"include names dimensions {_listing(bad)}, but T has {d} (0 to {d - 1})")
    repeated = sorted({j for j in out if out.count(j) > 1})
    if repeated:
        raise ValueError(f"include repeats dimensions {_listing(repeated)}")
    return out or None


@dataclass(frozen=True)
class MultiJoin:
    """The checked inputs of a multidimensional self-join; made by `multi_inputs`."""

    T: NDArray[np.float64]
    m: int
    normalize: bool
    exclusion: int
    names: tuple[str, ...]
    include: tuple[int, ...] | None
    discords: bool

    @property
    def windows(self) -> int:
        return self.T.shape[1] - self.m + 1


def multi_inputs(
    T: ArrayLike,
    m: Any,
    include: Any = None,
    discords: Any = False,
    normalize: Any = True,
    exclusion: Any = None,
) -> MultiJoin:
    """A caller's multidimensional self-join, checked: T (see `multi_series`), m (see
    `window`; said against the axis taken for a DataFrame), include (see `included`) and
    the exclusion zone (see `exclusion_of`), and the memory the results need."""
    a, names = multi_series(T)
    try:
        m = window(m, a.shape[1], normalize)
    except WindowError as e:
        if not _is_frame(T):
            raise
        raise WindowError(
            f"{e}: a DataFrame holds one dimension per column here ({a.shape[0]} columns of "
            f"{a.shape[1]} values); for one dimension per row pass T.T",
            e.problem,
            e.m,
            e.n,
            e.name,
        ) from None
    if not isinstance(discords, (bool, np.bool_)):
        raise TypeError(f"discords must be True or False, got {discords!r}")
    join = MultiJoin(
        a,
        m,
        bool(normalize),
        exclusion_of(exclusion, m),
        names,
        included(include, a.shape[0]),
        bool(discords),
    )
    check_memory(multi_bytes(a.shape[0], a.shape[1], join.windows), "the multidimensional profile")
    return join


def multi_bytes(d: int, n: int, l: int) -> int:
    """Memory a multidimensional self-join of d series of n values (l windows each) needs at
    most: the entries its walk keeps (a value and an index per window, dimension and side), a
    private copy of one side per further thread, the results, and every dimension's terms."""
    kept, private, results = 32 * d * l, 16 * d * l * (thread_count() - 1), 16 * d * l
    return kept + private + results + 96 * d * n


def multi_profile(
    T: ArrayLike,
    m: int,
    *,
    include: ArrayLike | None = None,
    discords: bool = False,
    normalize: bool = True,
    exclusion: int | None = None,
) -> MultiProfile:
    """Multidimensional matrix profile of d series recorded together.

    For every window and every ``j``, the nearest neighbour when only the ``j + 1`` dimensions
    in which the two windows are most alike count: per pair of windows, each dimension's
    distance (z-normalized per dimension), sorted from the smallest; the mean of the first
    ``j + 1`` is the pair's distance in ``j + 1`` dimensions, and row ``j`` of the profile holds
    each window's least such distance over its neighbours outside the exclusion zone.

    Parameters
    ----------
    T : array_like, shape ``(d, n)``, or pandas DataFrame
        One series per row (``d >= 2`` dimensions of ``n`` values), or a DataFrame with one
        column per sensor. Missing values as NaN or NA.
    m : int
        Window size: at least 3 when z-normalized, at least 1 otherwise, at most ``n``.
    include : sequence of int, optional
        Dimensions that every subspace contains, in this order: row ``j < len(include)`` is the
        mean over the first ``j + 1`` of them, the rows after add the best of the others.
    discords : bool, default False
        Take each pair's largest per-dimension distances instead of its smallest (for
        discords: windows unlike any other in many dimensions).
    normalize : bool, default True
        z-normalized Euclidean distances per dimension; False for raw Euclidean distances.
    exclusion : int, optional
        Windows ``i`` and ``k`` are compared only when ``abs(i - k) > exclusion``; default
        `exclusion_zone` (ceil(m / 4)).

    Returns
    -------
    MultiProfile
        ``distance`` and ``index`` of shape ``(d, n - m + 1)``.

    Notes
    -----
    A window with a missing value (NaN or infinity) in one dimension has no distance in that
    dimension; the other dimensions are unaffected. Such a dimension ranks after all the
    measured ones, whether the smallest or the largest distances are taken: a pair with ``p``
    measured dimensions has a distance in 1 to ``p`` dimensions and ``inf`` beyond (an included
    dimension that is missing makes its row and all later ones ``inf``). z-normalized, two
    constant windows of a dimension are at distance 0 there and a constant and a non-constant
    one at ``sqrt(m)``. Ties go to the lowest index.

    Examples
    --------
    >>> import numpy as np
    >>> rng = np.random.default_rng(0)
    >>> T = rng.standard_normal((3, 600))
    >>> T[0, 400:450] = T[0, 100:150]                  # a shape repeated in dimension 0 only
    >>> mp = multi_profile(T, 50)
    >>> mp.distance.shape
    (3, 551)
    >>> int(mp.index[0, 100]), float(mp.distance[0, 100])
    (400, 0.0)
    """
    join = multi_inputs(T, m, include, discords, normalize, exclusion)
    return multi_result(
        join,
        *_engine.multi_selfjoin(join.T, join.m, join.normalize, join.exclusion, *ranking(join)),
    )


def multi_result(
    join: MultiJoin, distance: NDArray[np.float64], index: NDArray[np.int64]
) -> MultiProfile:
    """The MultiProfile of a checked join from the engine's arrays."""
    return MultiProfile(
        distance,
        index,
        join.m,
        join.exclusion,
        join.normalize,
        join.names,
        join.T,
        join.include,
        join.discords,
    )


def ranking(join: MultiJoin) -> tuple[NDArray[np.int64], int, bool]:
    """The engine's order of the dimensions (the included ones first), how many of them are
    fixed, and whether the largest distances are taken."""
    first = list(join.include or ())
    order = first + [t for t in range(join.T.shape[0]) if t not in first]
    return np.array(order, dtype=np.int64), len(first), join.discords


__all__ = [
    "MultiJoin",
    "MultiProfile",
    "included",
    "multi_bytes",
    "multi_inputs",
    "multi_profile",
    "multi_result",
    "multi_series",
    "ranking",
]
