"""Generated inputs: any shape, element type, layout, value and window size the caller may pass.

Whatever comes in, a call returns a result of the right shape or raises the documented
exception, never crashes and never writes its inputs; where the values are finite and every
window varies, the result agrees with the brute-force reference.
"""

import math

import _tavirel
import numpy as np
import pytest
import reference
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

WINDOW_ERROR = r"^Window size m must satisfy 1 <= m <= len\(T\)\.$"

SETTINGS = settings(
    max_examples=60, deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow]
)


@pytest.fixture(scope="module", autouse=True)
def tv():
    try:
        _tavirel.initialize()
    except RuntimeError:
        pass  # already initialized by an earlier test
    return _tavirel


# ---------------------------------------------------------------------------------------
# Values
# ---------------------------------------------------------------------------------------

# Finite values of ordinary size. Values below 1e-6 become 0, so that no square underflows.
moderate = st.floats(-1e3, 1e3, allow_nan=False, allow_infinity=False).map(
    lambda x: 0.0 if abs(x) < 1e-6 else x
)

# Anything a float64 can hold, edges first.
EDGES = [
    0.0,
    -0.0,
    1.0,
    -1.0,
    1e308,
    -1e308,
    np.finfo(float).max,
    -np.finfo(float).max,
    5e-324,
    -5e-324,
    np.finfo(float).tiny,
    1e-300,
    math.inf,
    -math.inf,
    math.nan,
]
hostile = st.one_of(st.sampled_from(EDGES), st.floats(allow_nan=True, allow_infinity=True))


@st.composite
def series(draw, elements, min_size=1, max_size=48):
    """A series of runs: single values and constant stretches."""
    runs = draw(st.lists(st.tuples(elements, st.integers(1, 9)), min_size=1, max_size=max_size))
    T = np.repeat([v for v, _ in runs], [k for _, k in runs]).astype(np.float64)[:max_size]
    if len(T) < min_size:
        T = np.resize(T, min_size)
    return T


# Multiples of 1/8 of limited range: windows of different values never vary too little.
grid = st.integers(-1000, 1000).map(lambda k: k / 8)


def moderate_series(min_size=1, max_size=48):
    """Values of ordinary size: all different, or in runs with repeats."""
    sizes = st.integers(min_size, max_size)
    return st.one_of(
        sizes.flatmap(lambda n: hnp.arrays(np.float64, n, elements=moderate, unique=True)),
        sizes.flatmap(lambda n: hnp.arrays(np.float64, n, elements=grid, unique=True)),
        series(moderate, min_size, max_size),
    )


@st.composite
def series_and_window(draw, values, min_size=1):
    T = draw(values)
    return T, draw(st.integers(1, len(T)))


# ---------------------------------------------------------------------------------------
# Agreement with the reference
# ---------------------------------------------------------------------------------------


def varied(T, m):
    """Every window varies by more than rounding can blur: the z-normalized distances are
    well conditioned."""
    scale = np.abs(T).max()
    return m > 1 and scale > 0 and reference.mean_std(T, m)[1].min() >= 1e-3 * scale


def assert_squared_close(P, expected, atol):
    """Distances compared as squares. Rounding past an exact match gives NaN (the argument
    of the square root is never clamped): only where the true distance is about 0."""
    assert P.shape == expected.shape
    nan = np.isnan(P)
    assert np.all(expected[nan] ** 2 <= atol), (P, expected)
    inf = np.isinf(expected)
    assert np.array_equal(np.isinf(P), inf), (P, expected)
    keep = ~nan & ~inf
    np.testing.assert_allclose(P[keep] ** 2, expected[keep] ** 2, rtol=0, atol=atol)


def z_tolerance(m):
    return 1e-6 * m


def raw_tolerance(T, m):
    return 1e-9 * len(T) * m * max(np.abs(T).max(), 1.0) ** 2


@SETTINGS
@given(st.data())
def test_selfjoin_agrees_with_reference(tv, data):
    T, m = data.draw(series_and_window(moderate_series(2)))
    normalize = data.draw(st.booleans())
    P = tv.selfjoin(T, m, normalize)
    batch = tv.selfjoin_batch(np.vstack([T, T[::-1]]), m, normalize)
    assert P.shape == (len(T) - m + 1,) and batch.shape == (2, len(T) - m + 1)
    if normalize and not varied(T, m):
        event("z-normalized, some window (nearly) constant: not compared")
        return
    event(f"compared, {'z-normalized' if normalize else 'raw'}")
    atol = z_tolerance(m) if normalize else raw_tolerance(T, m)
    expected = reference.selfjoin(T, m, normalize)
    assert_squared_close(P, expected, atol)
    assert_squared_close(batch[0], expected, atol)
    assert_squared_close(batch[1], reference.selfjoin(T[::-1], m, normalize), atol)


@SETTINGS
@given(st.data())
def test_abjoin_agrees_with_reference(tv, data):
    T1 = data.draw(moderate_series(1, 40))
    T2 = data.draw(moderate_series(1, 40))
    m = data.draw(st.integers(1, min(len(T1), len(T2))))
    normalize = data.draw(st.booleans())
    P = tv.abjoin(T1, T2, m, normalize)
    assert P.shape == (len(T1) - m + 1,)
    if normalize and not (varied(T1, m) and varied(T2, m)):
        event("z-normalized, some window (nearly) constant: not compared")
        return
    event(f"compared, {'z-normalized' if normalize else 'raw'}")
    both = np.concatenate([T1, T2])
    atol = z_tolerance(m) if normalize else raw_tolerance(both, m)
    assert_squared_close(P, reference.abjoin(T1, T2, m, normalize), atol)


@SETTINGS
@given(series_and_window(moderate_series()))
def test_building_blocks_agree_with_reference(tv, T_m):
    T, m = T_m
    scale = max(np.abs(T).max(), 1.0)
    Q = T[:m][::-1] * 0.5 + 1.0
    out = tv.sliding_dot_product(T, Q)
    assert out.shape == (len(T) - m + 1,)
    np.testing.assert_allclose(
        out, reference.sliding_dot(T, Q), rtol=0, atol=1e-12 * len(T) * scale * np.abs(Q).sum()
    )
    mu, sigma = tv.compute_mean_std(T, m)
    ref_mu, ref_sigma = reference.mean_std(T, m)
    np.testing.assert_allclose(mu, ref_mu, rtol=0, atol=1e-13 * len(T) * scale)
    # The deviation from running sums: a variance that rounds below 0 gives NaN.
    atol = 1e-13 * len(T) * scale**2
    nan = np.isnan(sigma)
    assert np.all(ref_sigma[nan] ** 2 <= atol)
    np.testing.assert_allclose(sigma[~nan] ** 2, ref_sigma[~nan] ** 2, rtol=0, atol=atol)


# ---------------------------------------------------------------------------------------
# Hostile values: no crash, right shapes, inputs untouched
# ---------------------------------------------------------------------------------------


def all_calls(tv, T, U, m):
    """Every array function on series T (and U), window m <= min(len(T), len(U))."""
    return {
        "selfjoin": tv.selfjoin(T, m),
        "selfjoin raw": tv.selfjoin(T, m, False),
        "selfjoin_batch": tv.selfjoin_batch(np.vstack([T, T[::-1]]), m),
        "selfjoin_batch raw": tv.selfjoin_batch(T[None], m, False),
        "abjoin": tv.abjoin(T, U, m),
        "abjoin raw": tv.abjoin(U, T, m, False),
        "sliding_dot_product": tv.sliding_dot_product(T, U[:m]),
        "mean": tv.compute_mean_std(T, m)[0],
        "deviation": tv.compute_mean_std(T, m)[1],
    }


@settings(max_examples=150, deadline=None, database=None)
@given(st.data())
def test_hostile_values_never_crash(tv, data):
    T = data.draw(series(hostile))
    U = data.draw(series(hostile, min_size=1))
    m = data.draw(st.integers(1, min(len(T), len(U))))
    before = (T.tobytes(), U.tobytes())
    out = all_calls(tv, T, U, m)
    assert (T.tobytes(), U.tobytes()) == before
    lengths = {"abjoin raw": len(U) - m + 1}
    for name, P in out.items():
        assert P.dtype == np.float64, name
        assert P.shape[-1] == lengths.get(name, len(T) - m + 1), name
        if name not in ("sliding_dot_product", "mean"):
            # square roots: never negative, possibly NaN or +inf
            assert not np.any(P < 0), name


# ---------------------------------------------------------------------------------------
# Window sizes
# ---------------------------------------------------------------------------------------

window_sizes = st.one_of(
    st.integers(-3, 70),
    st.sampled_from([2**63 - 1, 2**63, 2**64 - 1, 2**64, 2**64 + 1, -(2**63), -(2**64)]),
)


@SETTINGS
@given(n=st.integers(0, 40), m=window_sizes, normalize=st.booleans())
def test_window_size_rule(tv, n, m, normalize):
    T = np.linspace(-1.0, 2.0, n) ** 2
    calls = [
        lambda: tv.selfjoin(T, m, normalize),
        lambda: tv.selfjoin_batch(np.vstack([T, T]), m, normalize),
        lambda: tv.abjoin(T, T[::-1], m, normalize),
        lambda: tv.compute_mean_std(T, m),
    ]
    for call in calls:
        if m < 0 or m >= 2**64:  # not an unsigned 64-bit count
            with pytest.raises(TypeError):
                call()
        elif not 1 <= m <= n:
            with pytest.raises(ValueError, match=WINDOW_ERROR):
                call()
        else:
            out = call()
            out = out[0] if isinstance(out, tuple) else out
            assert out.shape[-1] == n - m + 1


@SETTINGS
@given(n=st.integers(0, 30), k=st.integers(0, 35))
def test_query_length_rule(tv, n, k):
    T, Q = np.arange(float(n)), np.ones(k)
    if 1 <= k <= n:
        assert tv.sliding_dot_product(T, Q).shape == (n - k + 1,)
    else:
        with pytest.raises(ValueError, match=WINDOW_ERROR):
            tv.sliding_dot_product(T, Q)


def test_abjoin_window_checked_against_both_lengths(tv):
    with pytest.raises(ValueError, match=WINDOW_ERROR):
        tv.abjoin(np.arange(10.0), np.arange(5.0), 6)
    assert tv.abjoin(np.arange(10.0), np.arange(5.0), 3).shape == (8,)


# ---------------------------------------------------------------------------------------
# Element types and layouts
# ---------------------------------------------------------------------------------------

# Element types nanobind converts into a float64 temporary, and those it refuses.
CONVERTS = ["float64", "float32", "float16", "int64", "int32", "int8", "uint64", "uint8", "bool"]
REFUSED = [
    "complex128",
    "complex64",
    "object",
    "longdouble",
    ">f8",
    "U8",
    "datetime64[s]",
    "timedelta64[s]",
]


def misaligned(a):
    """The same values at an odd byte offset: a float64 view nanobind passes on as it is."""
    if a.dtype == object:
        return a  # object arrays cannot be laid over raw bytes
    raw = np.zeros(a.nbytes + 1, np.uint8)
    out = np.frombuffer(raw.data, dtype=a.dtype, count=a.size, offset=1).reshape(a.shape)
    out[...] = a
    return out


LAYOUTS = {  # name: make(a) with the values of a, in a different memory layout
    "contiguous": lambda a: a,
    "every second": lambda a: np.repeat(a, 2, axis=-1)[..., ::2],
    "every third": lambda a: np.repeat(a, 3, axis=-1)[..., ::3],
    "reversed": lambda a: a[..., ::-1],
    "fortran": np.asfortranarray,
    "misaligned": misaligned,
    "read-only": lambda a: np.lib.stride_tricks.as_strided(a, writeable=False),
}


def as_dtype(a, dtype):
    if dtype in ("U8", "datetime64[s]", "timedelta64[s]"):
        return a.astype(np.int64).astype(dtype)
    return a.astype(dtype)


@SETTINGS
@given(
    values=st.integers(1, 30).flatmap(
        lambda n: hnp.arrays(np.int64, (2, n), elements=st.integers(-50, 50))
    ),
    dtype=st.sampled_from(CONVERTS + REFUSED),
    layout=st.sampled_from(list(LAYOUTS)),
    data=st.data(),
)
def test_element_types_and_layouts(tv, values, dtype, layout, data):
    B = LAYOUTS[layout](as_dtype(values, dtype))
    T = LAYOUTS[layout](as_dtype(values[0], dtype))
    m = data.draw(st.integers(1, values.shape[1]))
    calls = {
        "selfjoin": lambda A, A2: tv.selfjoin(A, m),
        "selfjoin_batch": lambda A, A2: tv.selfjoin_batch(A2, m, False),
        "abjoin": lambda A, A2: tv.abjoin(A, A2[1], m),
        "sliding_dot_product": lambda A, A2: tv.sliding_dot_product(A, A2[1][:m]),
        "compute_mean_std": lambda A, A2: tv.compute_mean_std(A, m)[1],
    }
    before = (T.tobytes(), B.tobytes())
    for name, call in calls.items():
        if dtype in REFUSED:
            with pytest.raises(TypeError):
                call(T, B)
            continue
        got = call(T, B)
        plain = np.ascontiguousarray(T, dtype=np.float64)
        expected = call(plain, np.ascontiguousarray(B, dtype=np.float64))
        assert np.array_equal(got, expected, equal_nan=True), name
    assert (T.tobytes(), B.tobytes()) == before


@pytest.mark.parametrize(
    "bad",
    [
        np.float64(3.0),
        np.array(3.0),
        [1.0, 2.0, 3.0],
        (1.0, 2.0),
        "abc",
        None,
        np.zeros((2, 2, 2)),
    ],
    ids=["scalar", "0-d", "list", "tuple", "str", "None", "3-d"],
)
def test_non_arrays_and_wrong_dimensions_raise_type_error(tv, bad):
    for call in (
        lambda: tv.selfjoin(bad, 1),
        lambda: tv.selfjoin_batch(bad, 1),
        lambda: tv.abjoin(bad, np.ones(3), 1),
        lambda: tv.abjoin(np.ones(3), bad, 1),
        lambda: tv.sliding_dot_product(bad, np.ones(1)),
        lambda: tv.compute_mean_std(bad, 1),
    ):
        with pytest.raises(TypeError):
            call()


def test_zero_length_inputs(tv):
    empty = np.zeros(0)
    for call in (
        lambda: tv.selfjoin(empty, 1),
        lambda: tv.abjoin(empty, np.ones(3), 1),
        lambda: tv.abjoin(np.ones(3), empty, 1),
        lambda: tv.compute_mean_std(empty, 1),
        lambda: tv.sliding_dot_product(empty, np.ones(1)),
        lambda: tv.sliding_dot_product(np.ones(3), empty),
        lambda: tv.selfjoin_batch(np.zeros((2, 0)), 1),
    ):
        with pytest.raises(ValueError, match=WINDOW_ERROR):
            call()
    for order in "CF":
        assert tv.selfjoin_batch(np.zeros((0, 9), order=order), 4).shape == (0, 6)
