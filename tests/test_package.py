"""The tavirel package: conversions, start-up, motifs and discords, the plot, type information."""

import doctest
import importlib
import math
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import numpy.testing as npt
import pytest
from conftest import run_python

import tavirel
from tavirel import _io
from tavirel._demo import demo_series

REPO = Path(__file__).resolve().parents[1]


@pytest.mark.parametrize(
    "module", ["tavirel", "tavirel._api", "tavirel._search", "tavirel._plot", "tavirel._demo"]
)
def test_docstring_examples_run(module):
    if module == "tavirel._plot":
        pytest.importorskip("matplotlib")
    result = doctest.testmod(importlib.import_module(module), optionflags=doctest.ELLIPSIS)
    assert result.failed == 0


def _pandas_series(a):
    pd = pytest.importorskip("pandas")
    return pd.Series(a)


CONVERSIONS = [  # id, how the caller holds the series
    ("list", lambda a: a.tolist()),
    ("float32", lambda a: a.astype(np.float32)),
    ("int", lambda a: np.round(a * 100).astype(np.int64)),
    ("strided", lambda a: np.repeat(a, 2)[::2]),
    ("pandas", _pandas_series),
]


@pytest.mark.parametrize("convert", [c[1] for c in CONVERSIONS], ids=[c[0] for c in CONVERSIONS])
def test_array_likes_give_the_result_of_their_float64_copy(rng, convert):
    T = rng.standard_normal(300)
    held = convert(T)
    T64 = np.array(held, dtype=np.float64)
    m = 20
    results = [
        (tavirel.selfjoin(held, m), tavirel.selfjoin(T64, m)),
        (tavirel.selfjoin(held, m, normalize=False), tavirel.selfjoin(T64, m, normalize=False)),
        (tavirel.abjoin(held, held, m), tavirel.abjoin(T64, T64, m)),
        (tavirel.selfjoin_batch([held, held], m), tavirel.selfjoin_batch(np.array([T64, T64]), m)),
        (tavirel.sliding_dot_product(held, held[:m]), tavirel.sliding_dot_product(T64, T64[:m])),
        (np.array(tavirel.compute_mean_std(held, m)), np.array(tavirel.compute_mean_std(T64, m))),
        (tavirel.matrix_profile(held, m).index, tavirel.matrix_profile(T64, m).index),
    ]
    for got, expected in results:
        assert isinstance(got, np.ndarray) and got.dtype in (np.float64, np.int64)
        npt.assert_array_equal(got, expected)


def test_pandas_missing_values_are_nan():
    pd = pytest.importorskip("pandas")
    values = [1.0, 4.0, None, 2.0, 8.0, 5.0, 7.0, 3.0, 6.0, 9.0, 0.5, 2.5]
    held = pd.Series(values, dtype="Float64")  # pandas' own missing value, pd.NA
    mp = tavirel.matrix_profile(held, 3)
    expected = tavirel.matrix_profile(np.array(values, dtype=float), 3)
    npt.assert_array_equal(mp.distance, expected.distance)
    assert list(mp.index[:3]) == [-1, -1, -1]  # the windows holding the missing value


def test_the_package_leaves_the_core_module_alone():
    run_python(
        """
        import numpy as np
        import _tavirel, tavirel
        T = np.random.default_rng(1).standard_normal(200)
        tavirel.selfjoin(T, 10)
        try:
            _tavirel.selfjoin(T, 10)
        except RuntimeError as e:
            assert "not initialized" in str(e)
        else:
            raise AssertionError("the core module was initialized by the package")
        """
    )


BAD_CALLS = [  # id, call, exception, message
    ("m-zero", lambda: tavirel.selfjoin([1.0, 2, 3], 0), ValueError, "at least 1"),
    ("m-negative", lambda: tavirel.selfjoin([1.0, 2, 3], -2), ValueError, "at least 1"),
    ("m-float", lambda: tavirel.selfjoin([1.0, 2, 3], 2.0), TypeError, "must be an integer"),
    ("m-too-large", lambda: tavirel.abjoin([1.0, 2, 3, 4], [1.0, 2], 3), ValueError,
     "m = 3 is longer than T2 (2 values)"),
    ("m-short-z", lambda: tavirel.selfjoin([1.0, 2, 3, 4], 2), ValueError, "m >= 3"),
    ("2-D-selfjoin", lambda: tavirel.selfjoin(np.ones((2, 5)), 3), ValueError, "one-dimensional"),
    ("1-D-batch", lambda: tavirel.selfjoin_batch(np.ones(5), 3), ValueError, "two-dimensional"),
    ("0-D", lambda: tavirel.selfjoin(np.float64(3.0), 1, normalize=False), ValueError,
     "one-dimensional"),
    ("empty", lambda: tavirel.selfjoin([], 3), ValueError, "T is empty"),
    ("none", lambda: tavirel.selfjoin(None, 1), TypeError, "got None"),
    ("complex", lambda: tavirel.selfjoin(np.ones(5, complex), 3), TypeError, "complex numbers"),
    ("text", lambda: tavirel.selfjoin(["a", "b", "c"], 3), TypeError, "text"),
    ("objects", lambda: tavirel.selfjoin([1, "b", 3], 3), TypeError, "real numbers"),
    ("exclusion", lambda: tavirel.selfjoin(np.ones(9), 3, exclusion=-1), ValueError, "0 or more"),
    ("ab-2-D", lambda: tavirel.matrix_profile(np.ones((2, 5)), 3, np.ones(5)), ValueError,
     "one series"),
    ("profile-length", lambda: tavirel.motifs(np.arange(10.0), 3, profile=np.ones(7)), ValueError,
     "8 entries"),
]


@pytest.mark.parametrize(
    "call, error, message", [c[1:] for c in BAD_CALLS], ids=[c[0] for c in BAD_CALLS]
)
def test_bad_arguments_are_refused_in_our_words(call, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        call()


def _planted(rng):
    """Noise with an exact repeat at 300/1500, a third, noisy, copy at 2100 and a noisier pair
    at 800/1900 (m = 40)."""
    T = rng.standard_normal(2400)
    shape = np.sin(np.linspace(0, 3 * np.pi, 40)) * 4
    T[300:340] = T[1500:1540] = shape
    T[2100:2140] = shape + 0.03 * rng.standard_normal(40)
    T[800:840] = np.hanning(40) * 5 + 0.1 * rng.standard_normal(40)
    T[1900:1940] = np.hanning(40) * 5 + 0.1 * rng.standard_normal(40)
    return T


def test_motifs_find_planted_pairs_best_first(rng):
    T = _planted(rng)
    found = tavirel.motifs(T, 40, k=3)
    assert [sorted((f.index, f.partner)) for f in found[:2]] == [[300, 1500], [800, 1900]]
    assert found[0].distance < 1e-6 < found[1].distance <= found[2].distance
    used = [i for f in found for i in (f.index, f.partner)]
    # no window of a later motif lies in the exclusion zone of an earlier one
    excl = tavirel.exclusion_zone(40)
    assert all(abs(a - b) > excl for n, a in enumerate(used) for b in used[:n])
    from_distances = tavirel.motifs(T, 40, k=3, profile=tavirel.selfjoin(T, 40))
    assert [(f.index, f.partner) for f in from_distances] == [(f.index, f.partner) for f in found]
    npt.assert_allclose([f.distance for f in from_distances], [f.distance for f in found],
                        rtol=1e-12, atol=1e-12)


def test_motif_partner_of_raw_profile_is_the_raw_nearest_window(rng):
    T = rng.standard_normal(1000)
    T[600:630] = T[100:130] + 0.01
    T[400:430] = 3 * T[100:130]  # the same shape, but far in raw distance
    best = tavirel.motifs(T, 30, k=1, normalize=False)[0]
    assert sorted((best.index, best.partner)) == [100, 600]


NAN = math.nan
INF = math.inf
PICKS = [  # id, profile, m (zone half-width ceil(m/4)), top discord indices, best motif index
    ("zone-of-one", [1, 5, 4, 2, 6, 3, 0.5, 2.5, 1.5, 0.7], 4, [4, 1, 7], 6),
    ("zone-of-two", [9, 8, 7, 1, 2, 3, 4, 5, 6, 0], 8, [0, 8, 5], 9),
    ("runs-out-of-windows", [1, 3, 2, 5, 4], 8, [3, 0], 0),
]


@pytest.mark.parametrize(
    "P, m, top_discords, best_motif", [c[1:] for c in PICKS], ids=[c[0] for c in PICKS]
)
def test_picks_from_a_given_profile(rng, P, m, top_discords, best_motif):
    T = rng.standard_normal(len(P) + m - 1)
    found = tavirel.discords(T, m, k=3, profile=P)
    assert [d.index for d in found] == top_discords
    assert [d.distance for d in found] == [P[i] for i in top_discords]
    assert tavirel.motifs(T, m, k=1, profile=P)[0].index == best_motif


def test_discords_find_the_planted_glitch():
    d = demo_series(n=4000, m=100)
    top = tavirel.discords(d.T, d.m, k=2)
    assert top[0].index <= d.anomaly < top[0].index + d.m
    assert top[0].distance > top[1].distance
    assert abs(top[1].index - top[0].index) > tavirel.exclusion_zone(d.m)


@pytest.mark.parametrize("normalize", [True, False])
def test_windows_with_a_missing_value_are_skipped(rng, normalize):
    T = rng.standard_normal(400)
    T[100:120] = T[200:220] = np.hanning(20)
    T[300:320] = T[350:370] = 2 * np.hanning(20)  # after the NaN, and seen
    T[250] = np.nan
    mp = tavirel.matrix_profile(T, 20, normalize=normalize)
    found = tavirel.motifs(T, 20, k=3, profile=mp) + tavirel.discords(T, 20, k=3, profile=mp)
    assert len(found) == 6
    for f in found:
        assert np.isfinite(f.distance) and not 231 <= f.index <= 250
    pairs = [sorted((f.index, f.partner)) for f in found[:2]]
    assert pairs == [[100, 200], [300, 350]] if normalize else [[100, 200]] == pairs[:1]


def test_flat_stretches_pair_up_when_z_normalized():
    T = np.r_[np.zeros(50), np.sin(np.arange(300) / 3.0), np.zeros(50)]
    mp = tavirel.matrix_profile(T, 20)
    flat = [i for i in range(len(mp)) if np.ptp(T[i : i + 20]) == 0]
    assert np.all(mp.distance[flat] == 0.0)
    assert mp.index[0] == 6 and mp.index[380] == 0  # the lowest admissible flat window
    best = tavirel.motifs(T, 20, k=1, profile=mp)[0]
    assert best.distance == 0.0 and (best.index, best.partner) == (0, 6)


def test_found_windows_are_frozen():
    motif = tavirel.Motif(index=1, distance=0.5, partner=9)
    with pytest.raises(AttributeError):
        motif.index = 2


def test_plot_writes_a_picture_with_agg(tmp_path, rng):
    pytest.importorskip("matplotlib")
    png = tmp_path / "profile.png"
    T = _planted(rng)
    fig = tavirel.plot(T, 40, motifs=2, discords=1, path=png)
    discord = tavirel.discords(T, 40, k=1)[0].index
    D = tavirel.distance_profile(T, discord, 40)
    D[max(discord - 10, 0) : discord + 11] = np.inf
    nearest = int(np.argmin(D))
    assert png.stat().st_size > 20_000
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert type(fig.canvas).__name__ == "FigureCanvasAgg"
    # series, profile, and one close-up per motif and discord
    assert len(fig.axes) == 5 and len(fig.axes[0].get_legend().get_texts()) == 3
    assert [a.get_title() for a in fig.axes[2:]] == [
        "motif 1: 300 and 1500",
        "motif 2: 800 and 1900",
        f"discord 1: {discord}, nearest {nearest}",
    ]
    assert os.listdir(tmp_path) == ["profile.png"]


def test_plot_draws_into_given_axes(rng):
    pytest.importorskip("matplotlib")
    from matplotlib.figure import Figure

    fig = Figure()
    axes = fig.subplots(1, 2)
    T = _planted(rng)
    assert tavirel.plot(T, 40, ax=axes, motifs=[], discords=0) is fig
    assert len(axes[0].lines) == 1 and len(axes[1].lines) == 1


def test_plot_without_matplotlib_says_how_to_get_it():
    proc = run_python(
        """
        import sys
        sys.modules["matplotlib"] = None   # as if it were not installed
        import tavirel
        try:
            tavirel.plot([1.0, 2, 3, 4, 5, 6], 3)
        except ImportError as e:
            print(e)
        """
    )
    assert proc.stdout.strip() == "tavirel.plot needs matplotlib: pip install 'tavirel[plot]'"


def test_failed_write_keeps_the_old_file_and_leaves_no_temporary(tmp_path):
    out = tmp_path / "profile.png"
    out.write_bytes(b"old")
    with pytest.raises(OSError, match="No space left"), _io.atomic_output(out) as f:
        f.write(b"partial")
        raise OSError(28, "No space left on device")
    assert out.read_bytes() == b"old"
    assert os.listdir(tmp_path) == ["profile.png"]


def test_stubs_are_installed_beside_the_module():
    import _tavirel

    stub = Path(_tavirel.__file__).with_name("_tavirel.pyi")
    text = stub.read_text()
    assert "def selfjoin(T: Annotated[NDArray[numpy.float64]" in text
    assert "m: int, normalize: bool = True)" in text
    assert stub.with_name("_tavirel-stubs").joinpath("__init__.pyi").read_text() == text
    assert Path(tavirel.__file__).with_name("py.typed").exists()


def test_mypy_checks_calls_against_the_stubs(tmp_path):
    pytest.importorskip("mypy")
    example = tmp_path / "example.py"
    example.write_text(
        "import numpy as np\n"
        "import _tavirel\n"
        "import tavirel\n"
        "P = _tavirel.selfjoin(np.zeros(10), 3)\n"
        "reveal_type(P)\n"
        "reveal_type(tavirel.motifs([1.0, 2.0], 1))\n"
        "_tavirel.selfjoin(np.zeros(10), '3')\n"
        "tavirel.abjoin([1.0], [2.0], m=1, normalize=1.5)\n"
    )
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--no-error-summary", example.name],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )
    out = proc.stdout
    assert 'Revealed type is "numpy.ndarray[' in out and "numpy.float64" in out, out
    assert 'list[tavirel._search.Motif]"' in out, out
    assert 'Argument 2 to "selfjoin" has incompatible type "str"; expected "int"' in out, out
    assert 'Argument "normalize" to "abjoin" has incompatible type "float"' in out, out
    assert "import-not-found" not in out and "import-untyped" not in out, out
