"""The package's rules for its inputs, each in one place: series and windows as given by a caller,
the exclusion zone, pair counts and thread counts."""

from __future__ import annotations

import operator
import os
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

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


def _kind_name(dtype: np.dtype) -> str:
    names = {"c": "complex numbers", "U": "text", "S": "bytes", "M": "dates", "m": "time spans"}
    return names.get(dtype.kind, f"values of type {dtype}")


def window(m: Any, n: int, normalize: bool = True, name: str = "T") -> int:
    """m as a window size for a series of n values: an integer with 1 <= m <= n, and at least
    3 for z-normalized profiles."""
    if isinstance(m, bool) or not _is_integer(m):
        raise TypeError(f"window size m must be an integer, got {m!r}")
    m = operator.index(m)
    if m < 1:
        raise ValueError(f"window size m must be at least 1, got {m}")
    if m > n:
        raise ValueError(f"window size m = {m} is longer than {name} ({n} values)")
    if normalize and m < SHORTEST_Z_WINDOW:
        raise ValueError(
            f"z-normalized profiles need m >= {SHORTEST_Z_WINDOW} (a window of {m} value"
            f"{'s' if m > 1 else ''} has no shape); use normalize=False for shorter windows"
        )
    return m


def _is_integer(m: Any) -> bool:
    try:
        operator.index(m)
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


def exclusion(value: Any, m: int) -> int:
    """The exclusion zone a caller asked for: ``None`` for the default, else an integer >= 0."""
    if value is None:
        return exclusion_zone(m)
    if isinstance(value, bool) or not _is_integer(value):
        raise TypeError(f"exclusion must be an integer or None, got {value!r}")
    value = operator.index(value)
    if value < 0:
        raise ValueError(f"exclusion must be 0 or more, got {value}")
    return value


def selfjoin_pairs(n: int, m: int, excl: int | None = None) -> int:
    """Window pairs a self-join of n values compares: all pairs outside the exclusion zone."""
    excl = exclusion_zone(m) if excl is None else excl
    rows = n - m + 1 - 1 - excl
    return rows * (rows + 1) // 2 if rows > 0 else 0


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
    "abjoin_pairs",
    "as_series",
    "exclusion",
    "exclusion_zone",
    "seconds_for",
    "selfjoin_pairs",
    "thread_count",
    "window",
]
