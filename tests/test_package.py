"""The tavirel package: conversions, start-up, refusals in its own words, type information."""

import doctest
import importlib
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import numpy.testing as npt
import pytest
from conftest import run_python

import tavirel
from tavirel import _output

MODULES = [
    "tavirel",
    "tavirel._api",
    "tavirel._inputs",
    "tavirel._search",
    "tavirel._motifs",
    "tavirel._multi",
    "tavirel._regimes",
    "tavirel._plot",
    "tavirel._demo",
]


@pytest.mark.parametrize("module", MODULES)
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


def test_a_one_column_frame_is_one_series(rng):
    pd = pytest.importorskip("pandas")
    T = rng.standard_normal(300)
    frame = pd.DataFrame({"level": T})
    npt.assert_array_equal(
        tavirel.matrix_profile(frame, 20).index, tavirel.matrix_profile(T, 20).index
    )
    npt.assert_array_equal(tavirel.selfjoin(frame, 20), tavirel.selfjoin(T, 20))
    rows = pd.DataFrame({"a": T[:100], "b": T[100:200], "c": T[200:]})  # a row of each is a series
    assert tavirel.matrix_profile(rows, 2, normalize=False).distance.shape == (100, 2)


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


def _frame(rows, columns):
    pd = pytest.importorskip("pandas")
    return pd.DataFrame(np.random.default_rng(0).standard_normal((rows, columns)))


BAD_CALLS = [  # id, call, exception, message
    # a ported call with the join's flag in the fourth place fails loudly instead of reading it
    # as the distance kind
    (
        "flag-after-T2",
        lambda: tavirel.matrix_profile(np.ones(9), 3, np.ones(9), False),
        TypeError,
        "positional",
    ),
    ("flag-selfjoin", lambda: tavirel.selfjoin(np.ones(9), 3, False), TypeError, "positional"),
    (
        "flag-batch",
        lambda: tavirel.selfjoin_batch(np.ones((2, 9)), 3, False),
        TypeError,
        "positional",
    ),
    (
        "flag-abjoin",
        lambda: tavirel.abjoin(np.ones(9), np.ones(9), 3, False),
        TypeError,
        "positional",
    ),
    (
        "flag-distance-profile",
        lambda: tavirel.distance_profile(np.ones(9), 0, 3, False),
        TypeError,
        "positional",
    ),
    (
        "constant-raw",
        lambda: tavirel.selfjoin(np.arange(9.0), 3, normalize=False, constant=0.1),
        ValueError,
        "z-normalized distances only",
    ),
    (
        "constant-negative",
        lambda: tavirel.selfjoin(np.arange(9.0), 3, constant=-0.1),
        ValueError,
        "0 or more",
    ),
    (
        "constant-nan",
        lambda: tavirel.selfjoin(np.arange(9.0), 3, constant=np.nan),
        ValueError,
        "0 or more",
    ),
    (
        "constant-mask-length",
        lambda: tavirel.selfjoin(np.arange(9.0), 3, constant=np.ones(9, bool)),
        ValueError,
        "shape (7,); got shape (9,)",
    ),
    (
        "constant-mask-numbers",
        lambda: tavirel.selfjoin(np.arange(9.0), 3, constant=np.ones(7)),
        TypeError,
        "boolean mask",
    ),
    (
        "constant-pair",
        lambda: tavirel.abjoin(np.arange(9.0), np.arange(9.0), 3, constant=(None,)),
        ValueError,
        "one entry per series",
    ),
    (
        "ab-exclusion-lengths",
        lambda: tavirel.abjoin(np.arange(9.0), np.arange(12.0), 3, exclusion=1),
        ValueError,
        "of the same length, aligned in time; got 9 and 12",
    ),
    (
        "ab-exclusion-negative",
        lambda: tavirel.matrix_profile(np.arange(9.0), 3, np.arange(9.0), exclusion=-1),
        ValueError,
        "0 or more",
    ),
    (
        "frame-of-sensors",
        lambda: tavirel.selfjoin(_frame(50, 3), 10),
        ValueError,
        r"T[column]), or T.T",
    ),
    (
        "frame-as-batch",
        lambda: tavirel.matrix_profile(_frame(50, 3), 10),
        ValueError,
        "for one series per column pass T.T",
    ),
    ("m-zero", lambda: tavirel.selfjoin([1.0, 2, 3], 0), ValueError, "at least 1"),
    ("m-negative", lambda: tavirel.selfjoin([1.0, 2, 3], -2), ValueError, "at least 1"),
    ("m-float", lambda: tavirel.selfjoin([1.0, 2, 3], 2.0), TypeError, "must be an integer"),
    (
        "m-too-large",
        lambda: tavirel.abjoin([1.0, 2, 3, 4], [1.0, 2], 3),
        ValueError,
        "m = 3 is longer than T2 (2 values)",
    ),
    ("m-short-z", lambda: tavirel.selfjoin([1.0, 2, 3, 4], 2), ValueError, "m >= 3"),
    ("2-D-selfjoin", lambda: tavirel.selfjoin(np.ones((2, 5)), 3), ValueError, "one-dimensional"),
    ("1-D-batch", lambda: tavirel.selfjoin_batch(np.ones(5), 3), ValueError, "two-dimensional"),
    (
        "0-D",
        lambda: tavirel.selfjoin(np.float64(3.0), 1, normalize=False),
        ValueError,
        "one-dimensional",
    ),
    ("empty", lambda: tavirel.selfjoin([], 3), ValueError, "T is empty"),
    ("none", lambda: tavirel.selfjoin(None, 1), TypeError, "got None"),
    ("complex", lambda: tavirel.selfjoin(np.ones(5, complex), 3), TypeError, "complex numbers"),
    ("text", lambda: tavirel.selfjoin(["a", "b", "c"], 3), TypeError, "text"),
    ("objects", lambda: tavirel.selfjoin([1, "b", 3], 3), TypeError, "real numbers"),
    ("exclusion", lambda: tavirel.selfjoin(np.ones(9), 3, exclusion=-1), ValueError, "0 or more"),
    (
        "ab-2-D",
        lambda: tavirel.matrix_profile(np.ones((2, 5)), 3, np.ones(5)),
        ValueError,
        "one series",
    ),
    (
        "profile-length",
        lambda: tavirel.motifs(np.arange(10.0), 3, profile=np.ones(7)),
        ValueError,
        "8 entries",
    ),
    (
        "motifs-k-zero",
        lambda: tavirel.motifs(np.arange(10.0), 3, k=0),
        ValueError,
        "k must be at least 1, got 0",
    ),
    (
        "discords-k-negative",
        lambda: tavirel.discords(np.arange(10.0), 3, k=-2),
        ValueError,
        "k must be at least 1, got -2",
    ),
    (
        "discords-k-float",
        lambda: tavirel.discords(np.arange(10.0), 3, k=1.5),
        TypeError,
        "k must be an integer",
    ),
    (
        "max-matches-one",
        lambda: tavirel.motifs(np.arange(10.0), 3, max_matches=1),
        ValueError,
        "max_matches must be at least 2",
    ),
    (
        "max-distance",
        lambda: tavirel.motifs(np.arange(10.0), 3, max_distance=-0.5),
        ValueError,
        "max_distance must be 0 or more",
    ),
    (
        "pick-zone",
        lambda: tavirel.discords(np.arange(10.0), 3, exclusion=-1),
        ValueError,
        "exclusion must be 0 or more",
    ),
    (
        "motifs-of-ab-join",
        lambda: tavirel.motifs(
            np.arange(10.0), 3, profile=tavirel.matrix_profile(np.arange(10.0), 3, np.ones(5))
        ),
        ValueError,
        "AB-join",
    ),
    (
        "profile-kind",
        lambda: tavirel.discords(
            np.arange(10.0), 3, normalize=False, profile=tavirel.matrix_profile(np.arange(10.0), 3)
        ),
        ValueError,
        "profile is z-normalized but normalize=False",
    ),
    (
        "regimes-zero",
        lambda: tavirel.regimes(np.arange(10.0), 3, 0),
        ValueError,
        "n_regimes must be at least 1",
    ),
]


@pytest.mark.parametrize(
    "call, error, message", [c[1:] for c in BAD_CALLS], ids=[c[0] for c in BAD_CALLS]
)
def test_bad_arguments_are_refused_in_our_words(call, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call()


def test_a_source_tree_on_the_path_says_what_to_do(tmp_path):
    """Python started in a checkout finds its tavirel/ before the installed package."""
    package = Path(tavirel.__file__).parent
    if (package.parent / "pyproject.toml").exists():
        pytest.skip("an editable install: the source tree is the installed package")
    shutil.copytree(package, tmp_path / "tavirel", ignore=shutil.ignore_patterns("_engine*"))
    proc = subprocess.run(
        [sys.executable, "-c", "import tavirel"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        check=False,
    )
    last = proc.stderr.strip().splitlines()[-1]
    assert last.startswith(f"ImportError: tavirel is imported from the source tree in {tmp_path}")
    assert "Start Python in another folder" in last and "-e " in last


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
    with pytest.raises(OSError, match="No space left"), _output.atomic_output(out) as f:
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
    assert 'tavirel._motifs.Motifs"' in out, out
    assert 'Argument 2 to "selfjoin" has incompatible type "str"; expected "int"' in out, out
    assert 'Argument "normalize" to "abjoin" has incompatible type "float"' in out, out
    assert "import-not-found" not in out and "import-untyped" not in out, out
