"""The package's rules for its inputs, each in one place: series, queries and windows as given by a
caller, the checked inputs of a join, the exclusion zones, counts and distance limits, pair
counts and thread counts."""

from __future__ import annotations

import numbers
import operator
import os
from collections.abc import Sized
from dataclasses import dataclass, field, replace
from typing import Any, TypeVar

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tavirel._tables import window_times

# z-normalizing a window of one or two values leaves no shape to compare.
SHORTEST_Z_WINDOW = 3


def as_series(T: ArrayLike, name: str = "T", ndim: int = 1) -> NDArray[np.float64]:
    """A caller's series as a C-contiguous float64 array of `ndim` dimensions.

    Takes anything array-like and real: lists, NumPy arrays of any real or boolean type, pandas
    Series and DataFrames (missing values, NA included, become NaN). Refuses anything else with
    a TypeError, the wrong number of dimensions and empty input with a ValueError.
    """
    if T is None:
        raise TypeError(f"{name} must be an array of numbers, got None")
    if ndim == 1 and _is_frame(T) and T.shape[1] != 1:
        raise ValueError(
            f"{name} is a DataFrame of {T.shape[1]} columns; pass one of them "
            f"({name}[column]), or {name}.T to matrix_profile or selfjoin_batch for the "
            "profile of each column"
        )
    if ndim == 1 and _one_column_frame(T):
        T = T.iloc[:, 0]
    if hasattr(T, "to_numpy") and not isinstance(T, np.ndarray):  # pandas, and the like
        try:
            T = T.to_numpy(dtype=np.float64, na_value=np.nan)
        except (TypeError, ValueError) as e:
            raise TypeError(f"{name} must hold real numbers: {e}") from None
    a = np.asarray(T)
    if a.dtype.kind not in "biuf":
        if a.dtype.kind == "O":
            try:
                a = a.astype(np.float64)
            except (TypeError, ValueError):
                raise TypeError(f"{name} must hold real numbers, got Python objects") from None
        else:
            raise TypeError(f"{name} must hold real numbers, got {_kind_name(a.dtype)}")
    if a.ndim != ndim:
        what = "one-dimensional" if ndim == 1 else "two-dimensional (one series per row)"
        raise ValueError(f"{name} must be {what}, got shape {a.shape}")
    if a.size == 0:
        raise ValueError(f"{name} is empty")
    return np.ascontiguousarray(a, dtype=np.float64)


def _is_frame(T: Any) -> bool:
    return hasattr(T, "columns") and hasattr(T, "iloc") and np.ndim(T) == 2


def missing(T: NDArray[np.float64]) -> NDArray[np.bool_]:
    """Where T holds a missing value: NaN, or an infinity, which the engine treats alike (no
    window that holds one has a distance)."""
    return ~np.isfinite(T)


def series_dimensions(T: ArrayLike) -> int:
    """1 when T is one series, 2 when it is one series per row: a 2-D array or DataFrame,
    except a DataFrame of one column, which is one series (a column of pandas is one)."""
    return 2 if np.ndim(T) == 2 and not _one_column_frame(T) else 1


def _one_column_frame(T: Any) -> bool:
    return hasattr(T, "columns") and hasattr(T, "iloc") and np.ndim(T) == 2 and T.shape[1] == 1


def _kind_name(dtype: np.dtype) -> str:
    names = {"c": "complex numbers", "U": "text", "S": "bytes", "M": "dates", "m": "time spans"}
    return names.get(dtype.kind, f"values of type {dtype}")


class WindowError(ValueError):
    """A window size that does not fit its series.

    ``problem`` says which rule it breaks: ``"below 1"``, ``"longer than the series"`` or
    ``"too short for z"`` (z-normalized windows need at least `SHORTEST_Z_WINDOW` values), and
    ``name`` which series (the parameter's name), so that the command line can say it in its own
    words.
    """

    def __init__(self, message: str, problem: str, m: int, n: int, name: str) -> None:
        super().__init__(message)
        self.problem, self.m, self.n, self.name = problem, m, n, name


def window(m: Any, n: int, normalize: bool = True, name: str = "T") -> int:
    """m as a window size for a series of n values: an integer with 1 <= m <= n, and at least
    3 for z-normalized profiles. Raises TypeError for a non-integer, WindowError otherwise."""
    if not is_integer(m):
        raise TypeError(f"window size m must be an integer, got {m!r}")
    m = operator.index(m)
    if m < 1:
        raise WindowError(f"window size m must be at least 1, got {m}", "below 1", m, n, name)
    if m > n:
        raise WindowError(
            f"window size m = {m} is longer than {name} ({n} values)",
            "longer than the series",
            m,
            n,
            name,
        )
    if normalize and m < SHORTEST_Z_WINDOW:
        raise WindowError(
            f"z-normalized profiles need m >= {SHORTEST_Z_WINDOW} (a window of {m} value"
            f"{'s' if m > 1 else ''} has no shape); use normalize=False for shorter windows",
            "too short for z",
            m,
            n,
            name,
        )
    return m


def ab_window(m: Any, a: Sized, b: Sized, normalize: bool, names: tuple[str, str]) -> int:
    """m as a window size for an AB-join of series a and b: checked against the shorter one,
    named in the message by its parameter in `names`."""
    shorter = names[0] if len(a) <= len(b) else names[1]
    return window(m, min(len(a), len(b)), normalize, shorter)


@dataclass(frozen=True)
class SelfJoin:
    """The checked inputs of a self-join: T (one series, or one per row), a window m that fits
    it, the kind of distance and the exclusion zone; made by `selfjoin_inputs`."""

    T: NDArray[np.float64]
    m: int
    normalize: bool
    exclusion: int
    times: Any = field(default=None, compare=False)  # the labels of a pandas Series' values
    flat: NDArray[np.uint8] | None = None  # the windows the caller counts as constant
    k: int = 1  # neighbours per window

    @property
    def windows(self) -> int:
        """Windows of one row."""
        return self.T.shape[-1] - self.m + 1

    @property
    def pairs(self) -> int:
        """Window pairs compared, over all rows."""
        rows = self.T.shape[0] if self.T.ndim == 2 else 1
        return rows * selfjoin_pairs(self.T.shape[-1], self.m, self.exclusion)


@dataclass(frozen=True)
class ABJoin:
    """The checked inputs of an AB-join: the windows of T1 looked up among those of T2, a
    window m that fits both and the kind of distance; made by `abjoin_inputs`."""

    T1: NDArray[np.float64]
    T2: NDArray[np.float64]
    m: int
    normalize: bool
    times: Any = field(default=None, compare=False)  # the labels of a pandas Series T1's values
    exclusion: int | None = None  # the zone around the same position, when T2 is T1's copy
    flat1: NDArray[np.uint8] | None = None  # the windows of T1 the caller counts as constant
    flat2: NDArray[np.uint8] | None = None  # the same for T2
    k: int = 1  # neighbours per window

    @property
    def windows(self) -> int:
        """Windows of T1."""
        return len(self.T1) - self.m + 1

    @property
    def pairs(self) -> int:
        """Window pairs compared."""
        return abjoin_pairs(len(self.T1), len(self.T2), self.m)


def selfjoin_inputs(
    T: ArrayLike,
    m: Any,
    normalize: Any = True,
    exclusion: Any = None,
    ndim: int = 1,
    constant: Any = None,
) -> SelfJoin:
    """A caller's self-join, checked: T as a series of `ndim` dimensions (see `as_series`), m
    (see `window`), the exclusion zone (see `exclusion_of`) and the constant windows (see
    `constant_flags`)."""
    return _selfjoin(as_series(T, ndim=ndim), m, normalize, exclusion, T, constant)


def abjoin_inputs(
    T1: ArrayLike,
    T2: ArrayLike,
    m: Any,
    normalize: Any = True,
    names: tuple[str, str] = ("T1", "T2"),
    exclusion: Any = None,
    constant: Any = None,
) -> ABJoin:
    """A caller's AB-join, checked: both series (see `as_series`), m (see `ab_window`), the
    zone around the same position (see `ab_exclusion`) and the constant windows (see
    `constant_flags`), each series named in messages by its parameter in `names`."""
    a, b = as_series(T1, names[0]), as_series(T2, names[1])
    return _abjoin(a, b, m, normalize, names, T1, exclusion, constant)


def profile_inputs(
    T: ArrayLike,
    m: Any,
    T2: ArrayLike | None,
    normalize: Any,
    exclusion: Any,
    k: Any = 1,
    constant: Any = None,
) -> SelfJoin | ABJoin:
    """The inputs of ``matrix_profile``, checked: the self-join of a 1-D or 2-D T, or the
    AB-join of a 1-D T against T2, with k neighbours per window (see `with_neighbours`)."""
    k = count(k, "k")
    a = as_series(T, ndim=series_dimensions(T))
    if T2 is None:
        return with_neighbours(_selfjoin(a, m, normalize, exclusion, T, constant), k)
    if a.ndim != 1:
        raise ValueError(f"an AB-join takes one series in T, got shape {a.shape}")
    b = as_series(T2, "T2")
    join = _abjoin(a, b, m, normalize, ("T", "T2"), T, exclusion, constant)
    if join.exclusion is not None and count(k, "k") > 1:
        raise ValueError("an AB-join with an exclusion zone keeps one neighbour per window (k=1)")
    return with_neighbours(join, k)


def with_neighbours(join: J, k: Any) -> J:
    """A checked join that keeps k neighbours per window: k an integer >= 1 (see `count`), and
    the memory it needs there (see `check_memory`)."""
    k = count(k, "k")
    if k > 1:
        rows = join.T.shape[0] if isinstance(join, SelfJoin) and join.T.ndim == 2 else 1
        check_memory(neighbour_bytes(join.windows, k, rows), f"k = {k} neighbours")
    return replace(join, k=k)


J = TypeVar("J", SelfJoin, ABJoin)


def neighbour_bytes(l: int, k: int, rows: int = 1) -> int:
    """Memory a join keeping k neighbours of each of l windows (in each of `rows` series) needs
    at most: its results, and per thread the lists it gathers (room for k entries of 16 bytes
    per window and side up to k = 16, 2k beyond) and their settled k best."""
    room = k if k <= 16 else 2 * k
    gathered, settled = 2 * l * (room * 16 + 16), 2 * l * k * 16
    results = rows * l * k * 16
    if rows > 1:  # each thread joins one series at a time
        return results + min(thread_count(), rows) * (gathered + settled)
    return results + thread_count() * gathered + settled


def available_memory() -> int | None:
    """Bytes this process can still take: the memory the system has available, within the
    address-space limit; None when neither is known."""
    room = None
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    room = int(line.split()[1]) * 1024
    except (OSError, ValueError):
        pass
    try:
        import resource

        limit = resource.getrlimit(resource.RLIMIT_AS)[0]
        if limit != resource.RLIM_INFINITY:
            with open("/proc/self/statm") as f:
                used = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
            left = max(limit - used, 0)
            room = left if room is None else min(room, left)
    except (OSError, ValueError, ImportError):
        pass
    return room


def check_memory(need: int, what: str) -> None:
    """Raises MemoryError, naming `what` and both sizes, when `need` bytes are more than this
    process can take (see `available_memory`)."""
    room = available_memory()
    if room is not None and need > room:
        raise MemoryError(f"{what} need about {_size(need)} of memory; {_size(room)} are available")


def _size(b: int) -> str:
    if b < 1 << 20:
        return f"{b} bytes"
    return f"{b / (1 << 30):.2f} GiB" if b >= 1 << 30 else f"{b / (1 << 20):.1f} MiB"


def _selfjoin(
    a: NDArray[np.float64],
    m: Any,
    normalize: Any,
    exclusion: Any,
    source: Any = None,
    constant: Any = None,
) -> SelfJoin:
    try:
        m = window(m, a.shape[-1], normalize)
    except WindowError as e:
        if a.ndim != 2 or not _is_frame(source):
            raise
        raise WindowError(
            f"{e}: a DataFrame holds one series per row here ({a.shape[0]} rows of "
            f"{a.shape[1]} values); for one series per column pass T.T",
            e.problem,
            e.m,
            e.n,
            e.name,
        ) from None
    excl = exclusion_of(exclusion, m)
    flat = constant_flags(constant, a, m, normalize)
    return SelfJoin(a, m, bool(normalize), excl, window_times(source), flat)


def _abjoin(
    a: NDArray[np.float64],
    b: NDArray[np.float64],
    m: Any,
    normalize: Any,
    names: tuple[str, str],
    source: Any = None,
    exclusion: Any = None,
    constant: Any = None,
) -> ABJoin:
    m = ab_window(m, a, b, normalize, names)
    excl = ab_exclusion(exclusion, a, b, names)
    if isinstance(constant, tuple):  # one rule per series
        if len(constant) != 2:
            raise ValueError(f"constant as a tuple needs one entry per series, got {len(constant)}")
        first, second = constant
    else:
        first, second = constant, constant if _is_tolerance(constant) else None
    flat1 = constant_flags(first, a, m, normalize, names[0])
    flat2 = constant_flags(second, b, m, normalize, names[1])
    return ABJoin(a, b, m, bool(normalize), window_times(source), excl, flat1, flat2)


def ab_exclusion(
    value: Any, a: Sized, b: Sized, names: tuple[str, str] = ("T1", "T2")
) -> int | None:
    """The zone an AB-join keeps around the same position (None for none, else an integer >= 0):
    window i of the first series and window k of the second meet only when
    ``abs(i - k) > exclusion``, which is the trivial match when the second series is the first
    one again, or a copy of it that starts at the same time. The two must then have the same
    length, or the positions would not stand for the same times."""
    if value is None:
        return None
    value = _zone(value)
    if len(a) != len(b):
        raise ValueError(
            f"exclusion in an AB-join leaves out the windows at the same position in both "
            f"series, which needs {names[0]} and {names[1]} of the same length, aligned in time; "
            f"got {len(a)} and {len(b)} values"
        )
    return value


def _is_tolerance(value: Any) -> bool:
    return isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_))


def constant_flags(
    constant: Any, a: NDArray[np.float64], m: int, normalize: Any, name: str = "T"
) -> NDArray[np.uint8] | None:
    """The windows of series `a` (a batch: of each row) that a caller counts as constant, as one
    uint8 flag per window, or None for the engine's own rule (the windows of equal values).

    `constant` is None, a tolerance (a number >= 0: windows whose standard deviation is at most
    that are constant, as a sensor's noise around a level), or a boolean mask with one entry
    per window (a row per series for a batch). A window of equal values is constant whatever
    the mask says; a window with a missing value never is. Only z-normalized distances have
    constant windows.
    """
    if constant is None:
        return None
    if not normalize:
        raise ValueError("constant applies to z-normalized distances only (normalize=True)")
    windows = a.shape[:-1] + (a.shape[-1] - m + 1,)
    if _is_tolerance(constant):
        tolerance = float(constant)
        if not tolerance >= 0:  # NaN included
            raise ValueError(f"a constant tolerance must be 0 or more, got {constant!r}")
        from tavirel import _engine

        rows = a.reshape(-1, a.shape[-1])
        std = np.stack([_engine.mean_std(np.ascontiguousarray(row), m)[1] for row in rows])
        return np.ascontiguousarray((std <= tolerance).reshape(windows), dtype=np.uint8)
    mask = np.asarray(constant)
    if mask.dtype != np.bool_:
        raise TypeError(
            "constant must be a tolerance (a number >= 0) or a boolean mask, one entry per "
            f"window; got {_kind_name(mask.dtype) if mask.dtype.kind != 'O' else 'objects'}"
        )
    if mask.shape != windows:
        raise ValueError(
            f"constant mask for {name} needs one entry per window, shape {windows}; "
            f"got shape {mask.shape}"
        )
    return np.ascontiguousarray(mask, dtype=np.uint8)


def query(Q: ArrayLike, n: int, normalize: bool = True, m: Any = None) -> NDArray[np.float64]:
    """A caller's query for a series of n values: a series (see `as_series`) whose length is the
    window size (see `window`), without missing values (it would be at distance inf from every
    window); `m`, when given, must be its length."""
    q = as_series(Q, "Q")
    if m is not None and (not is_integer(m) or operator.index(m) != len(q)):
        raise ValueError(
            f"m = {m!r} but the query Q has {len(q)} values; with a query, leave m out"
        )
    window(len(q), n, normalize)
    if missing(q).any():
        raise ValueError("the query Q holds a missing value (NaN or infinity)")
    return q


def is_integer(value: Any) -> bool:
    """Whether `value` is an integer, a NumPy one or any with ``__index__``; a bool is not."""
    if isinstance(value, (bool, np.bool_)):
        return False
    try:
        operator.index(value)
    except TypeError:
        return False
    return True


def exclusion_zone(m: int) -> int:
    """Half-width of the default self-join exclusion zone for window size `m`: ceil(m / 4).

    Windows ``i`` and ``k`` of a series are candidate neighbours only when
    ``abs(i - k) > exclusion_zone(m)``, so that a window is never matched with itself or with a
    slightly shifted copy of itself.

    Examples
    --------
    >>> exclusion_zone(100), exclusion_zone(5)
    (25, 2)
    """
    m = operator.index(m)
    if m < 1:
        raise ValueError(f"window size m must be at least 1, got {m}")
    return -(-m // 4)


def exclusion_of(value: Any, m: int) -> int:
    """The exclusion zone a caller asked for: ``None`` for the default, else an integer >= 0."""
    if value is None:
        return exclusion_zone(m)
    return _zone(value)


def pick_exclusion(value: Any, m: int) -> int:
    """The zone kept free around every window reported as found (a motif's occurrence, a
    discord, a match of a query): ``None`` for ``m``, so that no two reported windows overlap
    and the windows of one event are reported once; else an integer >= 0."""
    return m if value is None else _zone(value)


def _zone(value: Any) -> int:
    return count(value, "exclusion", 0, kind="an integer or None", bound="be 0 or more")


def count(
    value: Any, name: str, least: int = 1, *, kind: str = "an integer", bound: str | None = None
) -> int:
    """A number of things asked for (k, max_matches, n_regimes, values kept): an integer >=
    `least`; the messages name `kind`, what else the parameter takes, and `bound`, the least in
    the parameter's own words."""
    if not is_integer(value):
        raise TypeError(f"{name} must be {kind}, got {value!r}")
    value = operator.index(value)
    if value < least:
        raise ValueError(f"{name} must {bound or f'be at least {least}'}, got {value}")
    return value


def distance_limit(value: Any) -> float | None:
    """A distance limit asked for: None (a default chosen from the data), else a number >= 0."""
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"max_distance must be a number or None, got {value!r}")
    d = float(value)
    if not d >= 0:  # NaN included
        raise ValueError(f"max_distance must be 0 or more, got {value!r}")
    return d


def fraction_of(fraction: Any) -> float | None:
    """A caller's share of the pairs: None, or a number in (0, 1]."""
    if fraction is None:
        return None
    if isinstance(fraction, bool) or not isinstance(fraction, (int, float)):
        raise TypeError(f"fraction must be a number in (0, 1], got {fraction!r}")
    if not 0.0 < float(fraction) <= 1.0:
        raise ValueError(f"fraction must lie in (0, 1], got {fraction!r}")
    return float(fraction)


def seconds_of(seconds: Any) -> float | None:
    """A caller's time budget: None, or a number of seconds, 0 or more."""
    if seconds is None:
        return None
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
        raise TypeError(f"seconds must be a number >= 0, got {seconds!r}")
    if not float(seconds) >= 0.0:
        raise ValueError(f"seconds must be 0 or more, got {seconds!r}")
    return float(seconds)


def selfjoin_rows(l: int, excl: int) -> int:
    """Rows of a self-join's triangle of pairs over l windows: the windows with a later one
    outside their exclusion zone (row j holds the pairs (j, k), k > j + excl)."""
    return max(0, l - 1 - excl)


def selfjoin_pairs(n: int, m: int, excl: int | None = None) -> int:
    """Window pairs a self-join of n values compares: all pairs outside the exclusion zone."""
    excl = exclusion_zone(m) if excl is None else excl
    rows = selfjoin_rows(n - m + 1, excl)
    return rows * (rows + 1) // 2


def abjoin_pairs(n1: int, n2: int, m: int) -> int:
    """Window pairs an AB-join compares: every window of one series with every one of the other."""
    return max(n1 - m + 1, 0) * max(n2 - m + 1, 0)


def thread_count() -> int:
    """Threads a computation runs on: OMP_NUM_THREADS when set, else the usable cores."""
    try:
        n = int(os.environ.get("OMP_NUM_THREADS", "").split(",")[0])
    except ValueError:
        n = 0
    return n if n > 0 else len(os.sched_getaffinity(0))


def seconds_for(pairs: int, pairs_per_second_per_core: float = 1e9) -> float:
    """A rough duration for `pairs` window pairs on every core, to announce long runs."""
    return pairs / (pairs_per_second_per_core * thread_count()) if pairs else 0.0


__all__ = [
    "SHORTEST_Z_WINDOW",
    "ABJoin",
    "SelfJoin",
    "WindowError",
    "ab_exclusion",
    "ab_window",
    "abjoin_inputs",
    "abjoin_pairs",
    "as_series",
    "available_memory",
    "check_memory",
    "constant_flags",
    "count",
    "distance_limit",
    "exclusion_of",
    "exclusion_zone",
    "is_integer",
    "missing",
    "neighbour_bytes",
    "pick_exclusion",
    "profile_inputs",
    "query",
    "seconds_for",
    "selfjoin_inputs",
    "selfjoin_pairs",
    "selfjoin_rows",
    "series_dimensions",
    "thread_count",
    "window",
    "with_neighbours",
]
