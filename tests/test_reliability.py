"""Hostile conditions: exhausted memory, concurrent callers, read-only inputs, long runs."""

import json
import os
import pathlib
import threading
import time

import numpy as np
import pytest
from conftest import plain_allocator, run_python, walk

NOT_INITIALIZED = "tavirel not initialized. Call initialize() first."


def same(a, b):
    """Bit-for-bit equal results, tuples element by element."""
    if isinstance(a, tuple):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a.shape == b.shape and np.array_equal(a, b, equal_nan=True)


# ---------------------------------------------------------------------------------------
# Allocation failures
#
# Every array a call makes is given a size that is a whole number of units of 2^22 doubles
# (32 MiB), so that the address space a call needs grows by whole units, one array after
# the other. A huge window leaves the self-joins a few rows and the AB-join's second series
# two rows: the arrays are long but the work is cheap. With the address space capped at
# (k + 1/2) units above the warmed-up process, the first k units of arrays fit and the
# array that covers unit k fails. The sweep raises the cap unit by unit over every array of
# the call and one step further, where the call succeeds; after every failure the module
# still works, is still initialized and holds none of the failed call's memory.
#
# One malloc arena and a fixed mmap threshold make glibc map every large array on its own
# and unmap it on release, so the address space the process holds is exactly its arrays.
# ---------------------------------------------------------------------------------------

SWEEP = """
    import json, resource, numpy as np, _tavirel as tv

    tv.initialize()
    L = 2**22
    rng = np.random.default_rng(1)
    S = np.cumsum(rng.standard_normal(100))

    def follow_up():
        return [tv.selfjoin(S, 4), tv.selfjoin(S, 4, False), tv.selfjoin_batch(S.reshape(2, 50), 4),
                tv.abjoin(S, S[::-1].copy(), 4, False), tv.sliding_dot_product(S, S[:5]),
                *tv.compute_mean_std(S, 4)]

    def vm_size():
        with open("/proc/self/status") as f:
            return next(int(s.split()[1]) * 1024 for s in f if s.startswith("VmSize:"))

    {setup}
    expected = follow_up()  # also starts the worker threads before any limit
    vm0 = vm_size()
    outcomes = []
    for room in {rooms}:
        resource.setrlimit(resource.RLIMIT_AS, (vm0 + int(room * 8 * L), resource.RLIM_INFINITY))
        try:
            call()
            outcome = "ok"
        except MemoryError:
            outcome = "MemoryError"
        except Exception as e:
            outcome = f"{{type(e).__name__}}: {{e}}"
        works = all(np.array_equal(a, b, equal_nan=True) for a, b in zip(follow_up(), expected))
        try:
            tv.initialize()
            state = "initialize() passed"
        except RuntimeError as e:
            state = str(e)
        state += f", {{tv.get_device_count()}} device"
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        outcomes.append([room, outcome, works, state, (vm_size() - vm0) / (8 * L)])
    print(json.dumps(outcomes))
"""

# Setups: T, m, call. n = m + L - 1 puts L windows in a series of m + L - 1 zeros (never
# touched, so cheap); the self-joins' window m = 4 (L - 5) leaves four rows, so both tasks
# of two threads run rows. A task's scratch spans the columns its rows reach, a few here, so
# the self-joins' scratch stays below a unit (the AB-join with a long T1 fails in its tasks).
SELFJOIN = "m = 4 * (L - 5); T = np.zeros(m + L - 1); call = lambda: tv.selfjoin(T, m, {norm})"
BATCH = (
    "m = 4 * (L - 5); T = np.zeros((1, m + L - 1)); call = lambda: tv.selfjoin_batch(T, m, {norm})"
)
LONG_T1 = "m = 4; T1 = np.zeros(L + 3); T2 = S[:5]; call = lambda: tv.abjoin(T1, T2, m, {norm})"
LONG_T2 = "m = 4; T1 = S[:7]; T2 = np.zeros(L + 3); call = lambda: tv.abjoin(T1, T2, m, {norm})"
MEAN_STD = "T = np.zeros(L + 3); call = lambda: tv.compute_mean_std(T, 4)"
# The same values one byte off alignment: the input is copied first.
MEAN_STD_MISALIGNED = (
    "T = np.frombuffer(np.zeros(8 * (L + 3) + 1, np.uint8).data, np.float64, L + 3, 1); "
    "call = lambda: tv.compute_mean_std(T, 4)"
)
SLIDING = "T = np.zeros(L); Q = np.ones(1); call = lambda: tv.sliding_dot_product(T, Q)"

# id, setup, the arrays in the order the call makes them: (what, units). A size given as
# (low, high) may be anything in that range.
ALLOCATIONS = [
    (
        "selfjoin-znorm",
        SELFJOIN.format(norm=True),
        [
            ("output buffer", 1),
            ("means", 1),
            ("inverse deviations", 1),
            ("private profiles", 2),
        ],
    ),
    (
        "selfjoin-raw",
        SELFJOIN.format(norm=False),
        [
            ("output buffer", 1),
            ("sums of squares", 1),
            ("private profiles", 2),
        ],
    ),
    (
        "batch-znorm",
        BATCH.format(norm=True),
        [("output buffer", 1), ("thread's means", 1), ("thread's inverse deviations", 1)],
    ),
    (
        "batch-raw",
        BATCH.format(norm=False),
        [("output buffer", 1), ("thread's sums of squares", 1)],
    ),
    (
        "abjoin-znorm-long-T1",
        LONG_T1.format(norm=True),
        [
            ("output buffer", 1),
            ("means of T1", 1),
            ("inverse deviations of T1", 1),
            ("private profiles", 2),
            ("scratch of both tasks", (2, 4)),
        ],
    ),
    (
        "abjoin-raw-long-T1",
        LONG_T1.format(norm=False),
        [
            ("output buffer", 1),
            ("sums of squares of T1", 1),
            ("private profiles", 2),
            ("scratch of both tasks", (2, 4)),
        ],
    ),
    # The tasks' scratch may hold a value per row, up to a unit for both tasks here.
    (
        "abjoin-znorm-long-T2",
        LONG_T2.format(norm=True),
        [("means of T2", 1), ("inverse deviations of T2", 1), ("scratch of both tasks", (0, 1))],
    ),
    (
        "abjoin-raw-long-T2",
        LONG_T2.format(norm=False),
        [("sums of squares of T2", 1), ("scratch of both tasks", (0, 1))],
    ),
    (
        "mean-std",
        MEAN_STD,
        [("mean buffer", 1), ("deviation buffer", 1), ("deviation result", 1), ("mean result", 1)],
    ),
    (
        "mean-std-misaligned",
        MEAN_STD_MISALIGNED,
        [
            ("mean buffer", 1),
            ("deviation buffer", 1),
            ("aligned copy of the input", 1),
            ("deviation result", 1),
            ("mean result", 1),
        ],
    ),
    # A transform of length 2n = 2^23: its plan's factors take about 2n doubles, and the
    # transform copies its input into a buffer and works in a second one.
    (
        "sliding-dot",
        SLIDING,
        [
            ("output buffer", 1),
            ("series", 2),
            ("reversed query", 2),
            ("series spectrum", 2),
            ("query spectrum", 2),
            ("plan", 2),
            ("transform buffer", 2),
            ("transform work", 2),
        ],
    ),
]


@plain_allocator
@pytest.mark.parametrize(
    "setup, arrays", [a[1:] for a in ALLOCATIONS], ids=[a[0] for a in ALLOCATIONS]
)
def test_every_allocation_failure_is_a_memory_error(setup, arrays):
    # Expected outcome of each cap, (k + 1/2) units: MemoryError while the arrays made so far
    # cover more than k units for certain, "ok" once they all fit, either in between.
    expected, made = [], 0
    for _, size in arrays:
        low, high = size if isinstance(size, tuple) else (size, size)
        expected += ["MemoryError"] * low + ["either"] * (high - low)
        made += high
    expected.append("ok")
    rooms = [k + 0.5 for k in range(made + 1)]
    env = dict(
        os.environ, OMP_NUM_THREADS="2", MALLOC_ARENA_MAX="1", MALLOC_MMAP_THRESHOLD_="65536"
    )
    script = SWEEP.format(setup=setup, rooms=rooms)
    outcomes = json.loads(run_python(script, env=env).stdout)
    got = [outcome for _, outcome, _, _, _ in outcomes]
    for room, want, outcome in zip(rooms, expected, got):
        assert outcome == want or (want == "either" and outcome in ("ok", "MemoryError")), (
            room,
            got,
        )
    assert got == sorted(got, key=lambda o: o == "ok"), got  # once it fits, it always fits
    for room, _, works, state, grown in outcomes:
        assert works, f"wrong follow-up results after the failure at {room} units"
        assert state == "tavirel already initialized. Call finalize() first., 1 device"
        assert grown < 0.25, f"{grown} units still held after the failure at {room} units"


# ---------------------------------------------------------------------------------------
# Concurrent callers
# ---------------------------------------------------------------------------------------


def jobs_for(tv, shared, own):
    """The calls one thread makes: on inputs every thread shares and on its own inputs."""
    return [
        ("selfjoin", lambda: tv.selfjoin(shared["T"], 30)),
        ("selfjoin raw", lambda: tv.selfjoin(own["T"], 20, False)),
        ("selfjoin_batch", lambda: tv.selfjoin_batch(shared["B"], 16)),
        ("selfjoin_batch raw", lambda: tv.selfjoin_batch(own["B"], 12, False)),
        ("abjoin", lambda: tv.abjoin(shared["T"], own["T"], 25)),
        ("abjoin raw", lambda: tv.abjoin(own["T"], shared["T"], 25, False)),
        ("sliding_dot_product", lambda: tv.sliding_dot_product(shared["T"], own["T"][:40])),
        ("compute_mean_std", lambda: tv.compute_mean_std(own["T"], 33)),
    ]


@pytest.mark.parametrize("threads", [4, 8])
def test_concurrent_callers_get_serial_results(tv, rng, threads):
    shared = {"T": walk(rng, 1200), "B": walk(rng, 6 * 300).reshape(6, 300)}
    owns = [
        {"T": walk(rng, 900 + 37 * i), "B": walk(rng, 5 * 200).reshape(5, 200)}
        for i in range(threads)
    ]
    serial = [[(name, job()) for name, job in jobs_for(tv, shared, own)] for own in owns]

    start = threading.Barrier(threads)
    mismatches, errors = [], []

    def caller(i):
        try:
            jobs = list(enumerate(jobs_for(tv, shared, owns[i])))
            start.wait()
            for rnd in range(3):
                shift = (i + rnd) % len(jobs)  # threads run different calls at the same time
                for k, (name, job) in jobs[shift:] + jobs[:shift]:
                    if not same(job(), serial[i][k][1]):
                        mismatches.append((i, rnd, name))
        except Exception as e:  # noqa: BLE001 - a thread's failure is reported below
            errors.append((i, repr(e)))

    pool = [threading.Thread(target=caller, args=(i,)) for i in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    assert errors == []
    assert mismatches == []


def test_interpreter_lock_released_during_selfjoin(tv, rng):
    T = walk(rng, 40000)
    small = walk(rng, 300)
    small_expected = tv.selfjoin(small, 10)
    ticks, small_calls, bad = [0], [0], []
    running = threading.Event()
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            time.sleep(0.001)
            if running.is_set():
                ticks[0] += 1

    def other_caller():
        while not stop.is_set():
            if running.is_set():
                if not same(tv.selfjoin(small, 10), small_expected):
                    bad.append("wrong")
                small_calls[0] += 1
            else:
                time.sleep(0.001)

    helpers = [threading.Thread(target=ticker), threading.Thread(target=other_caller)]
    for t in helpers:
        t.start()
    try:
        running.set()
        before_ticks, before_calls = ticks[0], small_calls[0]
        tv.selfjoin(T, 64)
        during_ticks, during_calls = ticks[0] - before_ticks, small_calls[0] - before_calls
        running.clear()
    finally:
        stop.set()
        for t in helpers:
            t.join()
    # Holding the lock for the whole self-join would leave a tick or two at most.
    assert during_ticks >= 20
    assert during_calls >= 1 and bad == []


FINALIZE_DURING_CALL = """
    import threading, time, numpy as np, _tavirel as tv

    rng = np.random.default_rng(7)
    T = np.cumsum(rng.standard_normal(40000))
    B = np.cumsum(rng.standard_normal(2 * 30000)).reshape(2, 30000)
    U = np.cumsum(rng.standard_normal(30000))
    long_calls = {
        "selfjoin": lambda: tv.selfjoin(T, 64),
        "selfjoin_batch": lambda: tv.selfjoin_batch(B, 64),
        "abjoin": lambda: tv.abjoin(T, U, 64),
    }
    tv.initialize()
    expected, took = {}, {}
    for name, call in long_calls.items():
        start = time.perf_counter()
        expected[name] = call()
        took[name] = time.perf_counter() - start
    for name, call in long_calls.items():
        result, entered = {}, threading.Event()

        def work():
            entered.set()
            result["P"] = call()

        worker = threading.Thread(target=work)
        worker.start()
        entered.wait()
        time.sleep(took[name] / 4)  # the worker is in the computation, the lock released
        tv.finalize()
        still_running = worker.is_alive()
        try:
            tv.selfjoin(T[:100], 8)
            later = "no error"
        except RuntimeError as e:
            later = str(e)
        worker.join()
        print(name, still_running, np.array_equal(result["P"], expected[name], equal_nan=True), later)
        tv.initialize()
"""


def test_finalize_while_a_computation_runs():
    proc = run_python(FINALIZE_DURING_CALL)
    assert proc.stdout.splitlines() == [
        f"{name} True True {NOT_INITIALIZED}" for name in ("selfjoin", "selfjoin_batch", "abjoin")
    ]


# ---------------------------------------------------------------------------------------
# Inputs are read only
# ---------------------------------------------------------------------------------------

ARRAY_CALLS = {  # name: call on (T1, T2, batch)
    "selfjoin": lambda tv, a, b, B: tv.selfjoin(a, 9),
    "selfjoin raw": lambda tv, a, b, B: tv.selfjoin(a, 9, False),
    "selfjoin_batch": lambda tv, a, b, B: tv.selfjoin_batch(B, 9),
    "selfjoin_batch raw": lambda tv, a, b, B: tv.selfjoin_batch(B, 9, False),
    "abjoin": lambda tv, a, b, B: tv.abjoin(a, b, 9),
    "abjoin raw": lambda tv, a, b, B: tv.abjoin(a, b, 9, False),
    "sliding_dot_product": lambda tv, a, b, B: tv.sliding_dot_product(a, b[:9]),
    "compute_mean_std": lambda tv, a, b, B: tv.compute_mean_std(a, 9),
}


def misaligned(tmp_path, values):
    """The values one byte off the alignment of a double, as in a packed binary record."""
    raw = np.zeros(values.nbytes + 1, np.uint8)
    out = np.frombuffer(raw.data, np.float64, values.size, 1).reshape(values.shape)
    out[...] = values
    return out


def memmapped(tmp_path, values):
    path = tmp_path / f"input-{len(list(tmp_path.iterdir()))}.f8"
    values.tofile(path)
    return np.memmap(path, dtype=values.dtype, mode="r", shape=values.shape)


INPUT_KINDS = {  # name: make(tmp_path, values) -> the array the caller passes
    "writable": lambda tmp, v: v.copy(),
    "read-only": lambda tmp, v: v.copy(),  # made read only below
    "memmap": memmapped,
    "misaligned": misaligned,
    "float32": lambda tmp, v: v.astype(np.float32),
    "strided": lambda tmp, v: np.repeat(v, 2, axis=-1)[..., ::2],
    "reversed": lambda tmp, v: v[..., ::-1],
    "fortran": lambda tmp, v: np.asfortranarray(v),
}


@pytest.mark.parametrize("kind", INPUT_KINDS)
def test_inputs_are_never_written(tv, rng, tmp_path, kind):
    values = [walk(rng, 300), walk(rng, 250), walk(rng, 4 * 120).reshape(4, 120)]
    inputs = [INPUT_KINDS[kind](tmp_path, v) for v in values]
    if kind == "read-only":
        for a in inputs:
            a.flags.writeable = False
    snapshots = [a.tobytes(order="A") for a in inputs]
    for name, call in ARRAY_CALLS.items():
        result = call(tv, *inputs)
        for a, snapshot in zip(inputs, snapshots):
            assert a.tobytes(order="A") == snapshot, name
        for r in result if isinstance(result, tuple) else (result,):
            assert r.flags.writeable and r.flags.owndata, name
            assert not any(np.shares_memory(r, a) for a in inputs), name
    if kind == "memmap":
        for a, v in zip(inputs, values):
            assert pathlib.Path(a.filename).read_bytes() == v.tobytes()


# ---------------------------------------------------------------------------------------
# Memory over time
# ---------------------------------------------------------------------------------------

MANY_CALLS = """
    import gc, json, numpy as np, psutil, _tavirel as tv

    tv.initialize()
    rng = np.random.default_rng(3)
    T = np.cumsum(rng.standard_normal(64))
    U = np.cumsum(rng.standard_normal(48))
    B = np.cumsum(rng.standard_normal(3 * 64)).reshape(3, 64)
    F = T.astype(np.float32)

    def failing():
        for call in (lambda: tv.selfjoin(T, 65), lambda: tv.abjoin(T, U, 0),
                     lambda: tv.sliding_dot_product(U, T), lambda: tv.selfjoin("T", 3),
                     lambda: tv.compute_mean_std(T, -1)):
            try:
                call()
            except (ValueError, TypeError):
                pass

    def lifecycle():
        tv.finalize()
        try:
            tv.selfjoin(T, 8)
        except RuntimeError:
            pass
        tv.initialize()
        tv.use_device(0)
        tv.get_device_count(), tv.get_current_device()

    calls = {{
        "selfjoin": lambda: tv.selfjoin(T, 8),
        "selfjoin raw": lambda: tv.selfjoin(T, 8, False),
        "selfjoin_batch": lambda: tv.selfjoin_batch(B, 8),
        "abjoin": lambda: tv.abjoin(T, U, 8),
        "abjoin raw": lambda: tv.abjoin(T, U, 8, False),
        "sliding_dot_product": lambda: tv.sliding_dot_product(T, U[:8]),
        "compute_mean_std": lambda: tv.compute_mean_std(T, 8),
        "converted input": lambda: tv.selfjoin(F[::2], 4),
        "failing calls": failing,
        "lifecycle": lifecycle,
    }}
    process = psutil.Process()
    growth = {{}}
    for name, call in calls.items():
        for _ in range(1000):
            call()
        gc.collect()
        before = process.memory_info().rss
        for _ in range({count}):
            call()
        gc.collect()
        growth[name] = process.memory_info().rss - before
    print(json.dumps(growth))
"""


@plain_allocator
def test_many_small_calls_keep_memory_flat():
    # Waiting threads sleep instead of spinning, so that thousands of tiny parallel regions
    # stay quick on a busy machine.
    env = dict(os.environ, OMP_NUM_THREADS="2", OMP_WAIT_POLICY="passive")
    growth = json.loads(run_python(MANY_CALLS.format(count=10_000), env=env).stdout)
    assert len(growth) == 10
    # One leaked buffer of the smallest result (57 doubles) per call would be 4.5 MB.
    assert {k: v for k, v in growth.items() if v > 1 << 20} == {}


LONG_CALLS = """
    import json, threading, numpy as np, psutil, _tavirel as tv

    tv.initialize()
    L = 2**22  # arrays of more than 32 MiB: glibc maps each on its own and unmaps it on release
    m = 4 * (L - 5)
    T = np.ones(m + L - 1) + np.arange(m + L - 1) % 3  # touched: resident before the calls
    T1 = T[:L + 3].copy()
    process = psutil.Process()
    calls = {{  # name: call, working memory in units of L doubles
        "selfjoin": (lambda: tv.selfjoin(T, m), 7),
        "selfjoin raw": (lambda: tv.selfjoin(T, m, False), 6),
        "selfjoin_batch": (lambda: tv.selfjoin_batch(T[None], m), 4),
        "abjoin": (lambda: tv.abjoin(T1, T1[:5], 4), 7),
        "sliding_dot_product": (lambda: tv.sliding_dot_product(T1[:L], T1[:1]), 15),
    }}
    tv.selfjoin(T[:1000], 10)
    out = {{}}
    for name, (call, units) in calls.items():
        peak, done = [0], threading.Event()

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], process.memory_info().rss)
                done.wait(0.002)

        before = process.memory_info().rss
        sampler = threading.Thread(target=sample)
        sampler.start()
        call()
        done.set()
        sampler.join()
        after = process.memory_info().rss
        out[name] = [(peak[0] - before) / (8 * L * units), (after - before) / 2**20]
    print(json.dumps(out))
"""


@plain_allocator
def test_long_calls_release_their_working_memory():
    out = json.loads(
        run_python(LONG_CALLS.format(), env=dict(os.environ, OMP_NUM_THREADS="2")).stdout
    )
    for name, (peak_share, kept_mib) in out.items():
        assert peak_share > 0.5, f"{name}: working memory never seen ({peak_share})"
        assert kept_mib < 8, f"{name}: {kept_mib} MiB still resident after the call"
