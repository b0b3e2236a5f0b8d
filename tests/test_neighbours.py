"""The k nearest neighbours of every window: against a brute force, one neighbour's bits, bad k."""

import numpy as np
import numpy.testing as npt
import pytest
import reference
from conftest import SIDES, digests_on_every_path, not_on_a_forced_path, walk

import tavirel


def assert_neighbours(distance, index, T, m, k, T2=None, normalize=True, exclusion=None):
    """Distances within tolerance (inf exactly where expected), indices equal except between
    windows equally near up to rounding."""
    want_d, want_i = reference.neighbours(T, m, k, T2, normalize, exclusion)
    D = reference.profile(T, m, T2, normalize, exclusion)["matrix"]
    assert distance.shape == index.shape == want_d.shape
    assert np.array_equal(np.isinf(distance), np.isinf(want_d))
    fin = np.isfinite(want_d)
    npt.assert_allclose(distance[fin], want_d[fin], rtol=1e-9, atol=1e-9)
    npt.assert_array_equal(index < 0, want_i < 0)
    for i, p in np.argwhere(index != want_i):
        assert abs(D[i, index[i, p]] - D[i, want_i[i, p]]) <= 1e-9, (i, p)
    for i in range(len(index)):  # distinct windows, each admissible
        row = index[i][index[i] >= 0]
        assert len(set(row.tolist())) == len(row)
        assert np.isfinite(D[i, row]).all()


def _series(kind, rng):
    T = rng.standard_normal(240)
    if kind == "nan-runs":
        T[[0, 77]] = np.nan
        T[150:156] = np.inf
    elif kind == "constant-runs":
        T[40:80] = 2.0
        T[170:200] = -1.0
    elif kind == "copies-and-ties":
        T[100:120] = T[10:30]
        T[150:170] = T[10:30]
        T[200:220] = 3.0 * T[10:30] + 1.0  # the same shape z-normalized
    elif kind == "offset":
        T = walk(rng, 240) + 1e6
    return T


KINDS = ["noise", "nan-runs", "constant-runs", "copies-and-ties", "offset"]


@pytest.mark.parametrize("normalize", [True, False], ids=["z", "raw"])
@pytest.mark.parametrize("k", [2, 7, 300])  # 300: more than the windows
@pytest.mark.parametrize("kind", KINDS)
def test_selfjoin_matches_brute_force(kind, k, normalize, rng):
    T, m = _series(kind, rng), 8
    mp = tavirel.matrix_profile(T, m, normalize=normalize, k=k)
    assert mp.k == k
    assert_neighbours(mp.distance, mp.index, T, m, k, normalize=normalize, exclusion=mp.exclusion)


@pytest.mark.parametrize("normalize", [True, False], ids=["z", "raw"])
@pytest.mark.parametrize("kind", KINDS)
def test_abjoin_matches_brute_force(kind, normalize, rng):
    T, m = _series(kind, rng), 8
    U = rng.standard_normal(150)
    U[30:50] = T[100:120]  # copies in the other series
    U[90:110] = 5.0
    for k in (2, 7, 200):
        mp = tavirel.matrix_profile(T, m, U, normalize=normalize, k=k)
        assert_neighbours(mp.distance, mp.index, T, m, k, U, normalize)


def test_batch_rows_are_their_own_selfjoins(rng):
    B = np.stack([_series(kind, rng) for kind in KINDS])
    mp = tavirel.matrix_profile(B, 10, k=4, exclusion=3)
    assert mp.distance.shape == mp.index.shape == (len(KINDS), 231, 4)
    for b in range(len(B)):
        one = tavirel.matrix_profile(B[b], 10, k=4, exclusion=3)
        for side in SIDES:
            npt.assert_array_equal(getattr(mp, side)[b], getattr(one, side))


@pytest.mark.parametrize("normalize", [True, False], ids=["z", "raw"])
def test_nearest_neighbour_has_the_bits_of_one_neighbour(normalize, rng):
    """The first column, left and right sides are exactly what k=1 gives."""
    T = walk(rng, 5000)
    T[1000:1200] = 3.0
    T[3000:3100] = T[100:200]
    T[4000] = np.nan
    one = tavirel.matrix_profile(T, 32, normalize=normalize)
    many = tavirel.matrix_profile(T, 32, normalize=normalize, k=6)
    near = many.nearest()
    assert near.k == 1
    for side in SIDES:
        npt.assert_array_equal(getattr(near, side), getattr(one, side), err_msg=side)
    before, after = many.distance[:, :-1], many.distance[:, 1:]
    assert (after[np.isfinite(after)] >= before[np.isfinite(after)]).all()  # nearest first


@pytest.mark.parametrize(
    "k, error",
    [(0, ValueError), (-2, ValueError), (2.0, TypeError), (True, TypeError), ("3", TypeError)],
)
def test_bad_k_is_refused_naming_it(k, error):
    with pytest.raises(error, match="k must"):
        tavirel.matrix_profile(np.arange(50.0), 5, k=k)


def test_memory_for_the_lists_is_checked_before_the_work():
    T = np.zeros(1_000_000)  # 16 TB of neighbours: refused at once, nothing allocated
    with pytest.raises(MemoryError, match=r"k = 100000 neighbours need about .* GiB"):
        tavirel.matrix_profile(T, 50, k=100_000)


DIGEST = """
    import hashlib, numpy as np, tavirel
    rng = np.random.default_rng(5)
    T = np.cumsum(rng.standard_normal(5000)) + 1e4
    T[1000:1300] = 4.0; T[3000] = np.nan; T[4500:4600] = T[200:300]
    h = hashlib.sha256()
    for normalize in (True, False):
        for k in (3, 40):
            mp = tavirel.matrix_profile(T, 50, normalize=normalize, k=k)
            for side in ("distance", "index", "left_index", "right_index"):
                h.update(getattr(mp, side).tobytes())
            ab = tavirel.matrix_profile(T[:2000], 50, T[1500:], normalize=normalize, k=k)
            h.update(ab.distance.tobytes() + ab.index.tobytes())
    print(h.hexdigest(), tavirel._engine.isa())
"""


@not_on_a_forced_path
def test_results_do_not_depend_on_threads_or_instruction_set():
    assert len(digests_on_every_path(DIGEST, ("1", "2", "5"))) == 1
