import math
import os

import numpy as np
import numpy.testing as npt
import pytest
import reference
from conftest import plain_allocator, run_python

SHAPES = [  # n1, n2, m
    (10, 5, 3),
    (100, 200, 10),
    (257, 64, 13),
    (64, 257, 16),
    (7, 50, 7),  # n1 = m: one window of T1
    (60, 8, 8),  # n2 = m: one row
    (21, 1500, 20),  # T1 barely longer than the window, a long T2: column 0 dominates
    (1000, 700, 100),
]


@pytest.fixture
def walk(rng):
    return lambda n: np.cumsum(rng.standard_normal(n))


@pytest.mark.parametrize("normalize", [True, False], ids=["znorm", "raw"])
@pytest.mark.parametrize("n1, n2, m", SHAPES)
def test_abjoin_matches_brute_force(tv, walk, n1, n2, m, normalize):
    T1, T2 = walk(n1), walk(n2)
    P = tv.abjoin(T1, T2, m, normalize)
    assert P.shape == (n1 - m + 1,)
    npt.assert_allclose(P, reference.abjoin(T1, T2, m, normalize), rtol=1e-8, atol=1e-8)


@pytest.mark.parametrize("m", [1, 2])
def test_raw_short_windows(tv, walk, m):
    T1, T2 = walk(33), walk(70)
    npt.assert_allclose(
        tv.abjoin(T1, T2, m, False), reference.abjoin(T1, T2, m, False), rtol=1e-8, atol=1e-8
    )


def test_default_is_znormalized_and_raw_is_not(tv, walk):
    T1, T2 = walk(80), walk(120)
    npt.assert_array_equal(tv.abjoin(T1, T2, 8), tv.abjoin(T1, T2, 8, normalize=True))
    # Shifting a series leaves z-normalized distances alone but not raw ones.
    npt.assert_allclose(tv.abjoin(T1 + 5, T2, 8), tv.abjoin(T1, T2, 8), rtol=1e-7, atol=1e-7)
    assert np.all(tv.abjoin(T1 + 5, T2, 8, False) != tv.abjoin(T1, T2, 8, False))


@pytest.mark.parametrize("normalize", [True, False], ids=["znorm", "raw"])
def test_nan_in_T1_leaves_its_windows_unreached(tv, walk, normalize):
    T1, T2 = walk(50), walk(90)
    T1[20] = np.nan
    P = tv.abjoin(T1, T2, 8, normalize)
    # The running sums carry the NaN into every window that ends at or after it.
    assert np.all(P[13:] == math.inf)
    npt.assert_allclose(P[:13], reference.abjoin(T1[:20], T2, 8, normalize), rtol=1e-8, atol=1e-8)


@pytest.mark.parametrize("normalize", [True, False], ids=["znorm", "raw"])
def test_nan_in_T2_drops_its_rows(tv, walk, normalize):
    T1, T2 = walk(50), walk(90)
    T2[60] = np.nan
    npt.assert_allclose(
        tv.abjoin(T1, T2, 8, normalize), tv.abjoin(T1, T2[:60], 8, normalize), rtol=1e-9, atol=1e-9
    )


def test_window_checked_against_both_series(tv):
    message = r"^Window size m must satisfy 1 <= m <= len\(T\)\.$"
    T1, T2 = np.arange(10.0), np.arange(5.0)
    for a, b, m in [(T1, T2, 6), (T2, T1, 6), (T1, T2, 0), (T1, np.empty(0), 1)]:
        with pytest.raises(ValueError, match=message):
            tv.abjoin(a, b, m)
    assert tv.abjoin(T1, T2, 5).shape == (6,)
    with pytest.raises(TypeError):
        tv.abjoin(T1, T2, 3, normalize=None)


THREADS_SCRIPT = """
    import numpy as np, _tavirel
    _tavirel.initialize()
    rng = np.random.default_rng(11)
    T1, T2 = np.cumsum(rng.standard_normal(400)), np.cumsum(rng.standard_normal(900))
    shapes = [(T1, T2, 4), (T1, T2, 50), (T1[:50], T2, 50), (T1, T2[:50], 50), (T1, T2[:52], 50)]
    out = {{}}
    for i, (a, b, m) in enumerate(shapes):
        for norm in (True, False):
            out[f"{{i}}-{{norm}}"] = _tavirel.abjoin(a, b, m, norm)
    R = np.tile([0.0, 1, 2, 3], 10)
    out["exact-True"] = _tavirel.abjoin(R, R, 4)
    out["exact-False"] = _tavirel.abjoin(R, R, 4, False)
    np.savez("{path}", **out)
"""


def test_thread_counts_agree_within_rounding(tmp_path):
    results = {}
    for threads in (1, 2, 3, 4):
        path = tmp_path / f"t{threads}.npz"
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        run_python(THREADS_SCRIPT.format(path=path), env=env)
        results[threads] = dict(np.load(path))
    for threads in (1, 2, 3, 4):
        got = results[threads]
        # Sums of small integers are exact: identical windows give c = m up to the rounding
        # of the deviations in every task, and raw distances of exactly 0.
        npt.assert_array_equal(got.pop("exact-True"), np.full(37, 2.0**-25))
        npt.assert_array_equal(got.pop("exact-False"), np.zeros(37))
        for key, P in got.items():
            npt.assert_allclose(P, results[1][key], rtol=1e-9, atol=1e-9, err_msg=key)


MEMORY_SCRIPT = """
    import resource, numpy as np, _tavirel
    _tavirel.initialize()
    l1, m = 2**24, 4
    T1 = np.random.default_rng(0).standard_normal(l1 + m - 1)
    T2 = T1[:m + 1]  # two rows, one per task: cheap work beside long rows of scratch
    _tavirel.abjoin(T1[:1000], T2, m)  # start the worker threads before the limit
    vm = next(int(s.split()[1]) * 1024 for s in open("/proc/self/status") if s.startswith("VmSize"))
    # Room for the arrays made before the parallel region, not for a task's first row.
    limit = vm + int(({before} + 0.5) * 8 * l1)
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
    try:
        _tavirel.abjoin(T1, T2, m, {normalize})
        print("no error")
    except MemoryError:
        print("MemoryError")
    print(_tavirel.abjoin(np.tile([0.0, 1, 2, 3], 10), np.arange(8.0) % 4, 4, False)[:2])
"""


@plain_allocator
@pytest.mark.parametrize(
    "normalize, before",
    [
        (True, 5),  # P, mean and inverse deviation of T1, two private profiles
        (False, 4),  # P, sums of squares of T1, two private profiles
    ],
    ids=["znorm", "raw"],
)
def test_allocation_failure_in_parallel_region(normalize, before):
    env = dict(os.environ, OMP_NUM_THREADS="2")
    proc = run_python(MEMORY_SCRIPT.format(before=before, normalize=normalize), env=env)
    assert proc.stdout.splitlines() == ["MemoryError", "[0. 0.]"]
