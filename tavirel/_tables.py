"""Results as tables: plain NumPy arrays, and pandas DataFrames with one row per window, indexed
by where the window starts (its position, or its time when the series came with one)."""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray


def window_times(T: ArrayLike) -> Any:
    """The labels of a pandas Series' values (the times at which its windows start), or None:
    for any other input, and for a Series labelled 0, 1, 2, ... whose labels are the positions
    already."""
    index = getattr(T, "index", None)
    one_column = np.shape(T)[1:] in ((), (1,))  # a Series, or a DataFrame of one column
    if index is None or not one_column or not hasattr(T, "to_numpy") or _is_positions(index):
        return None
    return index


def _is_positions(index: Any) -> bool:
    step = getattr(index, "step", None)  # a RangeIndex
    return step == 1 and getattr(index, "start", None) == 0


def frame(columns: dict[str, ArrayLike], windows: ArrayLike, times: Any = None) -> Any:
    """A DataFrame of `columns`, one row per window of `windows` (their starts), indexed by
    the starts (``window``), or by their times with the starts in a ``window`` column."""
    import pandas as pd

    windows = np.asarray(windows, dtype=np.int64)
    if times is None:
        return pd.DataFrame(columns, index=pd.Index(windows, name="window"))
    index = times[windows]
    if index.name is None:
        index = index.rename("time")
    return pd.DataFrame({"window": windows, **columns}, index=index)


def columns_array(columns: list[ArrayLike]) -> NDArray[np.float64]:
    """The columns side by side in a float64 array of shape (rows, len(columns)); indices are
    exact as floats up to 2^53."""
    if not columns:
        return np.empty((0, 0))
    return np.stack([np.asarray(c, dtype=np.float64) for c in columns], axis=-1)


__all__ = ["columns_array", "frame", "window_times"]
