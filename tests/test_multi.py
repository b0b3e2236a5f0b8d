"""Multidimensional matrix profiles: the profile against a brute force from the definition and
against a peer, how missing values, constant windows and included dimensions count, and the
checks on the input."""

import random

import numpy as np
import numpy.testing as npt
import pandas as pd
import pytest
import reference
from conftest import digests_on_every_path, not_on_a_forced_path, plain_allocator, run_python, walk

import tavirel
from tavirel import _engine


def _series(kind, rng):
    """(T, m) of d dimensions with the traits the name says."""
    if kind == "d2":
        return np.stack([walk(rng, 120), walk(rng, 120)]), 10
    if kind == "d3":
        return np.stack([walk(rng, 150) for _ in range(3)]), 12
    if kind == "d5":
        return rng.standard_normal((5, 90)), 8
    if kind == "d8":  # most pairs improve nothing; every sensor flat twice, far apart: pairs
        T = np.stack([walk(rng, 500) for _ in range(8)])  # at 0, ties across the whole join
        T[:, 60:100] = T[:, 400:440] = 1e3  # above everything: every edge of a stretch alike
        return T, 16
    if kind == "d10":  # more dimensions than the ranking has unrolled
        return rng.standard_normal((10, 70)), 6
    if kind == "nan-in-one":  # a gap in one sensor, and a lone missing value in another
        T = np.stack([walk(rng, 140) for _ in range(3)])
        T[1, 40:55] = np.nan
        T[2, 100] = np.inf
        return T, 10
    if kind == "constant-dimension":  # one sensor flat, another with flat stretches
        T = np.stack([walk(rng, 130), np.full(130, 3.5), walk(rng, 130)])
        T[2, 20:40] = 1.0
        T[2, 80:100] = -2.0
        return T, 9
    if kind == "spike":  # a spike in one sensor: the windows after it are much smaller
        T = np.stack([walk(rng, 160) for _ in range(2)])
        T[0, 70] = 1e7
        return T, 6
    raise ValueError(kind)


KINDS = ["d2", "d3", "d5", "d8", "d10", "nan-in-one", "constant-dimension", "spike"]
OPTIONS = [  # include, discords
    (None, False),
    (None, True),
    ([1], False),
    ([2, 0], False),
    ([1], True),
]


@pytest.mark.parametrize("normalize", [True, False], ids=["z", "raw"])
@pytest.mark.parametrize("include, discords", OPTIONS, ids=lambda v: str(v))
@pytest.mark.parametrize("kind", KINDS)
def test_matches_brute_force(kind, include, discords, normalize, rng):
    T, m = _series(kind, rng)
    if include and max(include) >= len(T):
        pytest.skip("include names a dimension the series does not have")
    mp = tavirel.multi_profile(T, m, include=include, discords=discords, normalize=normalize)
    distance, index = reference.multi_profile(T, m, include, discords, normalize)
    npt.assert_allclose(mp.distance, distance, rtol=1e-9, atol=1e-9)
    # ties between neighbours (copies, constant windows) may resolve either way within the
    # tolerance; wherever the best is clear, the index must be the brute force's
    sure = np.isclose(mp.distance, distance, rtol=0, atol=0)
    npt.assert_array_equal(np.where(sure, mp.index, index), index)
    assert mp.distance.shape == mp.index.shape == (len(T), T.shape[1] - m + 1)


def test_matches_the_peer(rng):
    stumpy = pytest.importorskip("stumpy")
    T = np.stack([walk(rng, 300) for _ in range(4)])
    for include, discords in OPTIONS:
        P, I = stumpy.mstump(T, 16, include=include, discords=discords)
        mp = tavirel.multi_profile(T, 16, include=include, discords=discords)
        npt.assert_allclose(mp.distance, P, rtol=1e-8, atol=1e-8)
        npt.assert_array_equal(mp.index, I)


def test_no_pairs_outside_the_exclusion_zone(rng):
    mp = tavirel.multi_profile(rng.standard_normal((3, 40)), 10, exclusion=31)
    assert np.isinf(mp.distance).all() and (mp.index == -1).all()


def test_missing_dimension_ranks_last(rng):
    """A window with a gap in one sensor keeps its profile in the sensors it has; only the row
    that needs every sensor loses it."""
    T, m = _series("nan-in-one", rng)
    for discords in (False, True):
        mp = tavirel.multi_profile(T, m, discords=discords)
        gap = slice(40 - m + 1, 55)  # the windows that hold a value of the gap in dimension 1
        assert np.isfinite(mp.distance[:2, gap]).all()
        assert np.isinf(mp.distance[2, gap]).all() and (mp.index[2, gap] == -1).all()


DIGEST = """
    import hashlib, numpy as np, tavirel
    rng = np.random.default_rng(5)
    T = np.cumsum(rng.standard_normal((5, 3000)), axis=1)
    T[2, 500:520] = np.nan; T[3, 1000:1100] = 1.0; T[1, 2000] += 1e9
    T[:, 2500:2550] = T[:, 100:150]
    h = hashlib.sha256()
    for kw in ({}, {"discords": True}, {"include": [3, 1]}, {"normalize": False}):
        mp = tavirel.multi_profile(T, 50, **kw)
        h.update(mp.distance.tobytes() + mp.index.tobytes())
    mp = tavirel.multi_profile(np.tile(T, (2, 1))[:9], 50)  # more dimensions than unrolled
    h.update(mp.distance.tobytes() + mp.index.tobytes())
    print(h.hexdigest(), tavirel._engine.isa())
"""


@not_on_a_forced_path
def test_results_do_not_depend_on_threads_or_instruction_set():
    assert len(digests_on_every_path(DIGEST, ("1", "2", "3"))) == 1


@pytest.mark.parametrize("rows_per_task", [1, 3])  # in seeding-grid rows
def test_row_blocks_merged_in_any_order_give_one_machines_profile(rows_per_task, rng):
    td = pytest.importorskip("tavirel.distributed")
    T = np.stack([walk(rng, 700) for _ in range(3)])
    T[1, 300:310] = np.nan
    for kw in ({}, {"include": [2], "discords": True}, {"normalize": False}):
        want = tavirel.multi_profile(T, 8, **kw)
        job = td._Multi(
            tavirel._multi.multi_inputs(T, 8, **kw), rows_per_task * _engine.seed_grid(8)
        )
        assert len(job.tasks) > 1
        tasks = list(job.tasks)
        random.Random(rows_per_task).shuffle(tasks)
        for task in tasks:
            job.merge(task, task.fn(*task.args, *(job.pieces[p] for p in task.pieces)))
        got = job.finish()
        npt.assert_array_equal(got.distance, want.distance)
        npt.assert_array_equal(got.index, want.index)


@plain_allocator
def test_memory_is_checked_before_the_work():
    code = """
        import resource, numpy as np, tavirel
        T = np.cumsum(np.random.default_rng(0).standard_normal((4, 2_000_000)), axis=1)
        vm = next(int(s.split()[1]) * 1024 for s in open("/proc/self/status")
                  if s.startswith("VmSize"))
        resource.setrlimit(resource.RLIMIT_AS, (vm + (300 << 20), resource.RLIM_INFINITY))
        try:
            tavirel.multi_profile(T, 100)
            print("no error")
        except MemoryError as e:
            print(str(e).startswith("the entries of the multidimensional profile need about"))
        print(tavirel.multi_profile(T[:, :300], 20).distance.shape)
    """
    assert run_python(code).stdout.split() == ["True", "(4,", "281)"]


def test_dataframe_columns_are_dimensions(rng):
    T = np.stack([walk(rng, 80) for _ in range(3)])
    frame = pd.DataFrame(T.T, columns=["x", "y", "z"])
    mp = tavirel.multi_profile(frame, 8)
    assert mp.names == ("x", "y", "z")
    npt.assert_array_equal(mp.series, T)
    npt.assert_array_equal(mp.distance, tavirel.multi_profile(T, 8).distance)


def test_wide_dataframe_says_which_axis_was_taken(rng):
    frame = pd.DataFrame(rng.standard_normal((4, 6)), columns=list("abcdef"))
    with pytest.warns(UserWarning, match="6 columns were taken as the dimensions"):
        mp = tavirel.multi_profile(frame, 3)
    assert mp.distance.shape == (6, 2)
    with pytest.raises(ValueError, match="one dimension per column here"):
        tavirel.multi_profile(pd.DataFrame(rng.standard_normal((4, 3))), 5)


BAD = [  # id, T, keywords, error, text in the message
    ("one-dimension", np.arange(20.0), {}, ValueError, "matrix_profile"),
    ("one-row", np.zeros((1, 20)), {}, ValueError, "at least 2 dimensions"),
    ("one-column", pd.DataFrame({"a": np.arange(20.0)}), {}, ValueError, "matrix_profile"),
    ("ragged", [[1.0] * 20, [2.0] * 19], {}, ValueError, "ragged"),
    ("ragged-arrays", [np.zeros(20), np.zeros(19), np.zeros(20)], {}, ValueError, "ragged"),
    ("text-column", pd.DataFrame({"a": np.arange(20.0), "b": ["x"] * 20}), {}, TypeError, "b"),
    ("include-out-of-range", np.zeros((3, 20)), {"include": [3]}, ValueError, "0 to 2"),
    ("include-negative", np.zeros((3, 20)), {"include": [-1]}, ValueError, "0 to 2"),
    ("include-repeated", np.zeros((3, 20)), {"include": [1, 1]}, ValueError, "repeats"),
    ("include-not-integers", np.zeros((3, 20)), {"include": [0.5]}, TypeError, "integers"),
    ("m-too-long", np.zeros((3, 20)), {"m": 21}, ValueError, "longer"),
    ("m-too-short", np.zeros((3, 20)), {"m": 2}, ValueError, "m >= 3"),
    ("bad-exclusion", np.zeros((3, 20)), {"exclusion": -1}, ValueError, "exclusion"),
]


@pytest.mark.parametrize("name, T, keywords, error, text", BAD, ids=[b[0] for b in BAD])
def test_bad_input_is_refused_before_the_work(name, T, keywords, error, text):
    keywords = {"m": 5} | keywords
    with pytest.raises(error, match=text):
        tavirel.multi_profile(T, **keywords)
