"""Results as tables: arrays users can slice, and DataFrames indexed by window or by time."""

import numpy as np
import numpy.testing as npt
import pytest

import tavirel

pd = pytest.importorskip("pandas")


@pytest.fixture
def hourly(rng):
    """A noisy sine sampled every hour, with a glitch, as a pandas Series with dates."""
    T = np.sin(np.arange(2000) * 2 * np.pi / 48) + 0.1 * rng.standard_normal(2000)
    T[1300:1310] += 2.0
    return pd.Series(T, index=pd.date_range("2024-01-01", periods=2000, freq="h", name="when"))


def test_profile_array_has_the_columns_in_order(hourly):
    mp = tavirel.matrix_profile(hourly, 48)
    a = mp.to_numpy()
    assert a.shape == (len(mp), 4) and a.dtype == np.float64
    for column, values in enumerate([mp.distance, mp.index, mp.left_index, mp.right_index]):
        npt.assert_array_equal(a[:, column], values)
    ab = tavirel.matrix_profile(hourly[:500], 48, hourly[700:]).to_numpy()
    npt.assert_array_equal(ab[:, 2:], -1.0)  # an AB-join has no sides


@pytest.mark.parametrize("dated", [True, False], ids=["dates", "positions"])
def test_profile_frame_survives_a_csv_round_trip(tmp_path, hourly, dated):
    T = hourly if dated else hourly.reset_index(drop=True)
    mp = tavirel.matrix_profile(T, 48)
    df = mp.to_pandas()
    assert list(df.columns[-6:]) == [
        "distance",
        "index",
        "left_distance",
        "left_index",
        "right_distance",
        "right_index",
    ]
    npt.assert_array_equal(df["distance"], mp.distance)
    if dated:
        assert df.index.name == "when" and df.index[5] == hourly.index[5]
        npt.assert_array_equal(df["window"], np.arange(len(mp)))
    else:
        assert df.index.name == "window" and df.columns[0] == "distance"
    df.to_csv(tmp_path / "mp.csv")
    back = pd.read_csv(tmp_path / "mp.csv", index_col=0, parse_dates=dated)
    pd.testing.assert_frame_equal(back, df, check_freq=False)


def test_neighbour_lists_give_a_column_each(hourly):
    mp = tavirel.matrix_profile(hourly, 48, k=3)
    a = mp.to_numpy()
    assert a.shape == (len(mp), 8)  # 3 distances, 3 indices, left, right
    npt.assert_array_equal(a[:, 3:6], mp.index)
    df = mp.to_pandas()
    npt.assert_array_equal(df["index_2"], mp.index[:, 1])
    assert df.index[0] == hourly.index[0]
    batch = tavirel.matrix_profile(np.vstack([hourly, hourly]), 48, k=2)
    assert batch.to_numpy().shape == (2, len(mp), 6) and len(batch.to_pandas()) == 2 * len(mp)


def test_batch_frame_has_a_row_per_series_and_window(rng):
    T = rng.standard_normal((3, 100))
    mp = tavirel.matrix_profile(T, 10)
    df = mp.to_pandas()
    assert df.index.names == ["series", "window"] and len(df) == 3 * 91
    npt.assert_array_equal(df.loc[2, "index"], mp.index[2])
    assert mp.to_numpy().shape == (3, 91, 4)


def test_found_windows_export_with_their_times(hourly):
    m = 48
    mp = tavirel.matrix_profile(hourly, m)
    found = {
        "motifs": tavirel.motifs(hourly, m, k=2, profile=mp),
        "discords": tavirel.discords(hourly, m, k=2, profile=mp),
        "match": tavirel.match(hourly[100:148], hourly, max_matches=3),
    }
    for name, result in found.items():
        df = result.to_pandas()
        windows = df["window"].to_numpy()
        assert (df.index == hourly.index[windows]).all(), name
        a = result.to_numpy()
        npt.assert_array_equal(a[:, -2], windows)  # index, distance last
        npt.assert_array_equal(a[:, -1], df["distance"])
    assert found["discords"].to_pandas().index[0] in hourly.index[1300 - m : 1310]
    occurrences = [x.index for motif in found["motifs"] for x in motif.occurrences]
    assert found["motifs"].to_pandas()["window"].tolist() == occurrences
    regimes = tavirel.regimes(hourly, m, profile=mp).to_pandas()
    assert regimes.index[0] == hourly.index[0] and list(regimes.columns) == [
        "window",
        "curve",
        "arcs",
        "regime",
    ]
    assert found["discords"] == list(found["discords"])  # still a plain list of records
