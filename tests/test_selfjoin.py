import math
import os

import numpy as np
import numpy.testing as npt
import pytest
import reference
from conftest import plain_allocator, run_python

SHAPES = [  # n, m
    (10, 4),
    (40, 4),
    (100, 7),
    (257, 13),
    (1000, 50),
    (12, 8),  # some windows have no neighbour
    (64, 3),
    (513, 100),
]


@pytest.fixture
def walk(rng):
    return lambda n: np.cumsum(rng.standard_normal(n))


@pytest.mark.parametrize("normalize", [True, False], ids=["znorm", "raw"])
@pytest.mark.parametrize("n, m", SHAPES)
def test_selfjoin_matches_brute_force(tv, walk, n, m, normalize):
    T = walk(n)
    expected = reference.selfjoin(T, m, normalize)
    npt.assert_allclose(tv.selfjoin(T, m, normalize), expected, rtol=1e-8, atol=1e-8)
    batch = tv.selfjoin_batch(np.vstack([T, -3 * T + 1, T[::-1]]), m, normalize)
    npt.assert_allclose(batch[0], expected, rtol=1e-8, atol=1e-8)
    npt.assert_allclose(batch[2], reference.selfjoin(T[::-1], m, normalize), rtol=1e-8, atol=1e-8)


def test_default_is_znormalized(tv, walk):
    T = walk(200)
    npt.assert_array_equal(tv.selfjoin(T, 10), tv.selfjoin(T, 10, normalize=True))
    npt.assert_array_equal(tv.selfjoin_batch(T[None], 10), tv.selfjoin_batch(T[None], 10, True))


SQRT = math.sqrt
EXACT = [  # id, T, m, normalize, expected
    ("n=m znorm", np.arange(4.0) ** 2, 4, True, [SQRT(8)]),
    ("n=m raw", np.arange(4.0) ** 2, 4, False, [math.inf]),
    ("no rows znorm", np.arange(10.0) ** 2, 8, True, [4.0] * 3),
    ("no rows raw", np.arange(10.0) ** 2, 8, False, [math.inf] * 3),
    ("ones m=5", np.ones(30), 5, True, [SQRT(10)] * 26),
    ("repeats raw", np.tile([0.0, 1, 2, 3], 10), 4, False, [0.0] * 37),
    ("zeros raw", np.zeros(20), 3, False, [0.0] * 18),
    # Window 0 only meets anti-correlated windows: its true distance, not sqrt(2m).
    (
        "anti-correlated first window",
        np.array([0.0, 1, 2, 1, 0, -1]),
        3,
        True,
        [SQRT(12), SQRT(6), SQRT(12), SQRT(6)],
    ),
    # Windows 0 and 2 meet only windows with an inf, so every candidate is NaN: +inf, although
    # they are among the first ceil(m/4) + 1.
    ("only NaN candidates", np.array([-1.0, 0, 1, np.inf, 1, 0, -1]), 3, True, [math.inf] * 5),
    # Window 1 of three has no admissible partner at all; windows 0 and 2 meet each other.
    (
        "middle window without partner",
        np.array([0.0, 1, 3, 2, 5]),
        3,
        True,
        [
            SQRT(6 - 6 * np.corrcoef([0, 1, 3], [3, 2, 5])[0, 1]),
            SQRT(6),
            SQRT(6 - 6 * np.corrcoef([0, 1, 3], [3, 2, 5])[0, 1]),
        ],
    ),
]


@pytest.mark.parametrize("name, T, m, normalize, expected", EXACT, ids=[c[0] for c in EXACT])
def test_exact_values(tv, name, T, m, normalize, expected):
    npt.assert_allclose(tv.selfjoin(T, m, normalize), expected, rtol=1e-12)
    npt.assert_allclose(tv.selfjoin_batch(np.vstack([T, T]), m, normalize)[1], expected, rtol=1e-12)


def test_window_without_neighbour(tv, walk):
    # n = 12, m = 8: l = 5, exclusion zone 2, window 2 has no admissible neighbour.
    T = walk(12)
    z, raw = tv.selfjoin(T, 8), tv.selfjoin(T, 8, False)
    assert z[2] == SQRT(16) and raw[2] == math.inf
    assert np.all(np.isfinite(np.delete(raw, 2)))
    npt.assert_allclose(raw, reference.selfjoin(T, 8, False), rtol=1e-10)


def test_exact_copies_give_tiny_distances(tv):
    P = tv.selfjoin(np.tile([0.0, 1, 2, 3], 10), 4)
    assert np.all((P > 0) & (P < 1e-7))


@pytest.mark.parametrize("normalize", [True, False], ids=["znorm", "raw"])
def test_nan_spoils_only_the_windows_that_meet_it(tv, walk, normalize):
    T = walk(400)
    T[250] = np.nan
    m = 20
    P = tv.selfjoin(T, m, normalize)
    # Windows that end before the NaN see exactly the windows of the clean prefix ...
    npt.assert_allclose(P[: 250 - m + 1], reference.selfjoin(T[:250], m, normalize), rtol=1e-8)
    # ... and every later window has no comparable candidate.
    assert np.all(P[250 - m + 1 :] == np.inf)
    npt.assert_array_equal(tv.selfjoin_batch(T[None], m, normalize)[0][250 - m + 1 :], np.inf)


@pytest.mark.parametrize("normalize", [True, False])
def test_batch_shapes(tv, normalize):
    T = np.arange(30.0).reshape(3, 10) % 7
    assert tv.selfjoin_batch(T, 4, normalize).shape == (3, 7)
    assert tv.selfjoin_batch(np.empty((0, 10)), 4, normalize).shape == (0, 7)
    with pytest.raises(ValueError, match=r"^Window size m must satisfy 1 <= m <= len\(T\)\.$"):
        tv.selfjoin_batch(np.empty((3, 0)), 4, normalize)
    with pytest.raises(TypeError):
        tv.selfjoin_batch(np.arange(10.0), 4, normalize)


@pytest.mark.parametrize("call", ["selfjoin", "selfjoin_batch"])
def test_argument_errors(tv, call):
    f = getattr(tv, call)
    T = np.arange(10.0) if call == "selfjoin" else np.arange(20.0).reshape(2, 10)
    for m in (0, 11):
        with pytest.raises(ValueError, match=r"^Window size m must satisfy 1 <= m <= len\(T\)\.$"):
            f(T, m)
    assert f(T, 10).shape[-1] == 1
    for bad in [
        dict(m=-1),
        dict(m=3.0),
        dict(m=None),
        dict(m=3, normalize=1),
        dict(m=3, normalize=None),
    ]:
        with pytest.raises(TypeError):
            f(T, **bad)


def test_converted_inputs_give_the_same_result(tv, walk):
    T = walk(300)
    P = tv.selfjoin(T.astype(np.float32).astype(np.float64), 16)
    npt.assert_array_equal(tv.selfjoin(T.astype(np.float32), 16), P)
    wide = np.vstack([T, T]).T  # every row of the transpose is a strided view
    npt.assert_array_equal(tv.selfjoin(wide[:, 1], 16), tv.selfjoin(T, 16))


def test_not_initialized_checked_before_window():
    proc = run_python("""
        import numpy as np, _tavirel
        for call in (lambda: _tavirel.selfjoin(np.ones(5), 0),
                     lambda: _tavirel.selfjoin_batch(np.ones((2, 5)), 0)):
            try:
                call()
            except RuntimeError as e:
                print(e)
        try:
            _tavirel.selfjoin("abc", 3)
        except TypeError:
            print("TypeError")
    """)
    assert proc.stdout.splitlines() == [
        "tavirel not initialized. Call initialize() first.",
        "tavirel not initialized. Call initialize() first.",
        "TypeError",
    ]


THREADS_SCRIPT = """
    import sys, numpy as np, _tavirel
    _tavirel.initialize()
    T = np.cumsum(np.random.default_rng(5).standard_normal(3000))
    out = [_tavirel.selfjoin(T, 50, norm) for norm in (True, False)]
    out += [_tavirel.selfjoin_batch(np.vstack([T, T[::-1]]), 50, norm)[0] for norm in (True, False)]
    np.save("{path}", np.array(out))
"""


def test_thread_counts_agree_and_one_thread_matches_batch(tmp_path):
    results = {}
    for threads in (1, 2, 3, 4):
        path = tmp_path / f"t{threads}.npy"
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        run_python(THREADS_SCRIPT.format(path=path), env=env)
        results[threads] = np.load(path)
    for threads in (2, 3, 4):
        npt.assert_allclose(results[threads], results[1], rtol=1e-9, atol=1e-9)
    # The batch never splits a series, so it does not depend on the thread count ...
    for threads in (2, 3, 4):
        npt.assert_array_equal(results[threads][2:], results[1][2:])
    # ... and with one thread the single self-join walks the same rows in the same order.
    npt.assert_array_equal(results[1][:2], results[1][2:])


MEMORY_SCRIPT = """
    import resource, numpy as np, _tavirel
    _tavirel.initialize()
    l = 2**24
    m = 4 * (l - 3)  # a huge window leaves two rows: cheap work, large arrays
    T = np.random.default_rng(0).standard_normal(m + l - 1)
    _tavirel.selfjoin(T[:1000], 10)  # start the worker threads before the limit
    vm = next(int(s.split()[1]) * 1024 for s in open("/proc/self/status") if s.startswith("VmSize"))
    # Room for every array made before the parallel region, not for the rows' scratch.
    before_region = {before}
    resource.setrlimit(resource.RLIMIT_AS, (vm + int((before_region + 0.5) * 8 * l), resource.RLIM_INFINITY))
    try:
        {call}
        print("no error")
    except MemoryError:
        print("MemoryError")
    print(_tavirel.get_device_count(), _tavirel.selfjoin(np.tile([0.0, 1, 2, 3], 10), 4, False)[0])
"""


# The single self-join allocates only its tasks' scratch inside the region, sized by the
# columns a task's rows reach: never large when the work is cheap. The batch makes each
# series' statistics inside the region.
@plain_allocator
@pytest.mark.parametrize(
    "call, before",
    [
        ("_tavirel.selfjoin_batch(T[None], m)", 1),  # P; the statistics are made per series
        ("_tavirel.selfjoin_batch(T[None], m, False)", 1),
    ],
    ids=["batch-znorm", "batch-raw"],
)
def test_allocation_failure_in_parallel_region(call, before):
    env = dict(os.environ, OMP_NUM_THREADS="2")
    proc = run_python(MEMORY_SCRIPT.format(call=call, before=before), env=env)
    assert proc.stdout.splitlines() == ["MemoryError", "1 0.0"]
