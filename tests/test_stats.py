"""Window statistics and the sliding dot product, through the module functions."""

import json

import numpy as np
import numpy.testing as npt
import pytest
import reference
from conftest import plain_allocator, run_python

WINDOW_ERROR = "Window size m must satisfy 1 <= m <= len(T)."
NOT_INITIALIZED = "tavirel not initialized. Call initialize() first."


# Series of ones: the mean is exactly 1; the deviation keeps the rounding of 1.0 / m, which is
# exact for powers of two, leaves a variance of +2**-54 for m = 5 and 10 and of -2**-54 otherwise.
ONES = [
    (1, 0.0),
    (2, 0.0),
    (4, 0.0),
    (8, 0.0),
    (5, 2.0**-27),
    (10, 2.0**-27),
    (3, np.nan),
    (6, np.nan),
    (7, np.nan),
    (9, np.nan),
]


@pytest.mark.parametrize("m, sigma", ONES)
def test_mean_std_of_ones(tv, m, sigma):
    mu, sd = tv.compute_mean_std(np.ones(23), m)
    npt.assert_array_equal(mu, np.ones(24 - m))
    npt.assert_array_equal(sd, np.full(24 - m, sigma))


def test_mean_std_one_window(tv, rng):
    T = rng.uniform(-10, 10, 37)
    mu, sd = tv.compute_mean_std(T, 37)
    s = 0.0
    for x in T:
        s += x
    assert mu.shape == sd.shape == (1,)
    assert mu[0] == s * (1.0 / 37)
    npt.assert_allclose(sd[0], T.std(), rtol=1e-12)


def test_mean_std_window_of_one_on_integers(tv, rng):
    T = rng.integers(-1000, 1000, 50).astype(np.float64)
    mu, sd = tv.compute_mean_std(T, 1)
    npt.assert_array_equal(mu, T)
    npt.assert_array_equal(sd, np.zeros(50))


@pytest.mark.parametrize("m", [1, 3, 8])
def test_mean_std_leading_zeros(tv, rng, m):
    mu, sd = tv.compute_mean_std(np.r_[np.zeros(m), rng.uniform(1, 2, 10)], m)
    assert mu[0] == 0.0 and sd[0] == 0.0
    assert not np.signbit(mu[0]) and not np.signbit(sd[0])


@pytest.mark.parametrize("n, m", [(200, 2), (200, 3), (200, 16), (500, 100), (64, 64)])
def test_mean_std_matches_numpy(tv, rng, n, m):
    T = rng.uniform(-100, 100, n)
    mu, sd = tv.compute_mean_std(T, m)
    ref_mu, ref_sd = reference.mean_std(T, m)
    npt.assert_allclose(mu, ref_mu, rtol=1e-10, atol=1e-10)
    npt.assert_allclose(sd, ref_sd, rtol=1e-8, atol=1e-8)


@pytest.mark.parametrize("value", [np.inf, -np.inf, np.nan], ids=["inf", "-inf", "nan"])
def test_mean_std_non_finite(tv, value):
    # position 8 with m = 4: windows 0-4 before it, 5-8 contain it, 9-16 after it
    T = np.arange(1.0, 21.0)
    clean_mu, clean_sd = tv.compute_mean_std(T, 4)
    T[8] = value
    mu, sd = tv.compute_mean_std(T, 4)
    npt.assert_array_equal(mu[:5], clean_mu[:5])
    npt.assert_array_equal(sd[:5], clean_sd[:5])
    npt.assert_array_equal(mu[5:9], np.full(4, value))
    assert np.isnan(sd[5:]).all()
    # once an infinity has left the window, the difference of two infinite sums is NaN
    assert np.isnan(mu[9:]).all()


def test_mean_std_result_arrays(tv, rng):
    T = rng.uniform(size=30)
    before = T.copy()
    result = tv.compute_mean_std(T, 5)
    again = tv.compute_mean_std(T, 5)
    assert type(result) is tuple and len(result) == 2
    for a in result:
        assert type(a) is np.ndarray and a.dtype == np.float64 and a.shape == (26,)
        assert a.flags.c_contiguous and a.flags.writeable and a.flags.owndata
        assert not np.shares_memory(a, T)
    mu, sd = result
    assert mu is not again[0] and sd is not again[1] and not np.shares_memory(mu, sd)
    kept = (again[0].copy(), again[1].copy())
    mu[:] = -1.0
    npt.assert_array_equal(sd, kept[1])
    sd[:] = -1.0
    npt.assert_array_equal(T, before)
    npt.assert_array_equal(again[0], kept[0])
    npt.assert_array_equal(again[1], kept[1])


# n, m: m = 0 wraps around in the unsigned check, as does m = 2**64 - 1 (the largest it takes)
WINDOW_ERRORS = [(0, 0), (0, 1), (0, 3), (5, 0), (5, 6), (5, 2**64 - 1)]


@pytest.mark.parametrize("n, m", WINDOW_ERRORS)
def test_mean_std_window_check(tv, n, m):
    with pytest.raises(ValueError) as e:
        tv.compute_mean_std(np.ones(n), m)
    assert str(e.value) == WINDOW_ERROR


@pytest.mark.parametrize("n, m", WINDOW_ERRORS[:5])
def test_sliding_dot_window_check(tv, n, m):
    with pytest.raises(ValueError) as e:
        tv.sliding_dot_product(np.ones(n), np.ones(m))
    assert str(e.value) == WINDOW_ERROR


@pytest.mark.parametrize("m", [-1, 3.0, None, 2**64, "3"])
def test_mean_std_window_type(tv, m):
    with pytest.raises(TypeError):
        tv.compute_mean_std(np.ones(10), m)


def test_mean_std_integer_index_window(tv, rng):
    T = rng.uniform(size=20)
    for a, b in zip(tv.compute_mean_std(T, np.int64(4)), tv.compute_mean_std(T, 4)):
        npt.assert_array_equal(a, b)


@pytest.mark.parametrize(
    "args",
    [
        (None, np.ones(3)),
        (np.ones(3), None),
        (np.ones((2, 5)), np.ones(3)),
        ("abc", np.ones(2)),
    ],
    ids=["T None", "Q None", "T 2-D", "T str"],
)
def test_sliding_dot_argument_types(tv, args):
    with pytest.raises(TypeError):
        tv.sliding_dot_product(*args)


def test_mean_std_argument_types(tv):
    for T in (None, np.ones((2, 5)), "abc"):
        with pytest.raises(TypeError):
            tv.compute_mean_std(T, 2)


# Arrays that only match by conversion: the result is that of their float64 C-contiguous copy.
CONVERTED = {
    "float32": lambda a: a.astype(np.float32),
    "int64": lambda a: np.rint(a * 100).astype(np.int64),
    "strided": lambda a: np.repeat(a, 2)[::2],
    "reversed": lambda a: a[::-1],
}


@pytest.mark.parametrize("convert", CONVERTED.values(), ids=CONVERTED.keys())
def test_converted_inputs(tv, rng, convert):
    T = convert(rng.uniform(-5, 5, 40))
    Q = convert(rng.uniform(-5, 5, 6))
    T64, Q64 = np.ascontiguousarray(T, dtype=np.float64), np.ascontiguousarray(Q, np.float64)
    for a, b in zip(tv.compute_mean_std(T, 6), tv.compute_mean_std(T64, 6)):
        npt.assert_array_equal(a, b)
    npt.assert_array_equal(tv.sliding_dot_product(T, Q), tv.sliding_dot_product(T64, Q64))


# The not-initialized error comes after the conversion of the arguments and before the
# window check.
UNINITIALIZED = """
import json
import numpy as np
import _tavirel as tv
calls = {
    "mean_std m=0": lambda: tv.compute_mean_std(np.ones(5), 0),
    "mean_std n=0": lambda: tv.compute_mean_std(np.ones(0), 3),
    "mean_std str": lambda: tv.compute_mean_std("abc", 3),
    "mean_std m=-1": lambda: tv.compute_mean_std(np.ones(5), -1),
    "sliding_dot empty Q": lambda: tv.sliding_dot_product(np.ones(5), np.ones(0)),
    "sliding_dot str": lambda: tv.sliding_dot_product("abc", np.ones(2)),
}
outcomes = {}
for label, call in calls.items():
    try:
        call()
        outcomes[label] = ["ok", ""]
    except Exception as e:
        outcomes[label] = [type(e).__name__, str(e)]
print(json.dumps(outcomes))
"""


def test_uninitialized_order_of_checks():
    got = json.loads(run_python(UNINITIALIZED).stdout)
    assert {k: v[0] for k, v in got.items()} == {
        "mean_std m=0": "RuntimeError",
        "mean_std n=0": "RuntimeError",
        "mean_std str": "TypeError",
        "mean_std m=-1": "TypeError",
        "sliding_dot empty Q": "RuntimeError",
        "sliding_dot str": "TypeError",
    }
    assert all(v[1] == NOT_INITIALIZED for v in got.values() if v[0] == "RuntimeError")


# n, m; lengths whose transform sizes 2n have large prime factors included
SLIDING = [(1, 1), (2, 1), (2, 2), (7, 3), (64, 64), (97, 5), (1000, 1), (1000, 37), (1031, 512)]


@pytest.mark.parametrize("n, m", SLIDING)
def test_sliding_dot_matches_direct_sums(tv, rng, n, m):
    T, Q = rng.uniform(-10, 10, n), rng.uniform(-10, 10, m)
    out = tv.sliding_dot_product(T, Q)
    assert out.shape == (n - m + 1,)
    scale = np.abs(T).max() * np.abs(Q).sum()
    npt.assert_allclose(out, reference.sliding_dot(T, Q), rtol=0, atol=1e-12 * scale)


def test_sliding_dot_query_is_not_reversed(tv):
    out = tv.sliding_dot_product(np.array([1.0, 2.0, 3.0, 4.0]), np.array([1.0, 0.0]))
    npt.assert_allclose(out, [1.0, 2.0, 3.0], rtol=0, atol=1e-14)


def test_sliding_dot_edge_lengths(tv):
    out = tv.sliding_dot_product(np.array([2.5]), np.array([-3.0]))
    npt.assert_allclose(out, [-7.5], rtol=1e-15)
    T = np.array([1.0, -2.0, 3.0, 0.5])
    out = tv.sliding_dot_product(T, T)
    assert out.shape == (1,)
    npt.assert_allclose(out, [14.25], rtol=1e-14)
    npt.assert_allclose(tv.sliding_dot_product(T, np.array([2.0])), 2 * T, rtol=1e-14)


def test_sliding_dot_result_array(tv, rng):
    T, Q = rng.uniform(size=50), rng.uniform(size=5)
    before = (T.copy(), Q.copy())
    a, b = tv.sliding_dot_product(T, Q), tv.sliding_dot_product(T, Q)
    assert a is not b and not np.shares_memory(a, b)
    assert type(a) is np.ndarray and a.dtype == np.float64
    assert a.flags.c_contiguous and a.flags.writeable and a.flags.owndata
    a[:] = 0.0
    assert (b != 0.0).all()
    npt.assert_array_equal(T, before[0])
    npt.assert_array_equal(Q, before[1])


# With the address space capped below the transform buffers of a large series, the call fails
# with MemoryError, and the module goes on working.
OUT_OF_MEMORY = """
import resource
import numpy as np
import _tavirel as tv

tv.initialize()
n = 1 << 24
T = np.ones(n)

def address_space():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

# room for the output buffer (8n bytes) and some slack, not for the 2n-double transform buffers
limit = address_space() + 12 * n
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    tv.sliding_dot_product(T, np.ones(3))
    print("no error")
except MemoryError:
    print("MemoryError")
print(tv.get_device_count())
try:
    tv.initialize()
except RuntimeError as e:
    print(e)
print(tv.sliding_dot_product(np.array([1.0, 2.0, 3.0, 4.0]), np.array([1.0, 0.0])).round(9))
"""


@plain_allocator
def test_sliding_dot_out_of_memory():
    proc = run_python(OUT_OF_MEMORY)
    assert proc.stdout.splitlines() == [
        "MemoryError",
        "1",
        "tavirel already initialized. Call finalize() first.",
        "[1. 2. 3.]",
    ]
