"""The engines at run time: kernels chosen per processor, Ctrl-C, fork."""

import os
import pathlib
import subprocess
import sys

import pytest
from conftest import ISAS, not_on_a_forced_path, run_python

HERE = pathlib.Path(__file__).parent

# ---------------------------------------------------------------------------------------
# Instruction sets
# ---------------------------------------------------------------------------------------


# Every engine on awkward input, with a digest of the result bytes.
DIGESTS = """
    import hashlib, numpy as np, _tavirel as tv
    tv.initialize()
    rng = np.random.default_rng(3)
    T = np.cumsum(rng.standard_normal(1500))
    T[300:340] = 2.5                        # constant stretch
    U = T.copy(); U[700] = np.nan; U[900] = np.inf
    B = np.vstack([T[:400], U[600:1000], -T[100:500]])
    h = hashlib.sha256()
    for normalize in (True, False):
        for m in (3, 8, 37, 100):
            for x in (tv.selfjoin(T, m, normalize), tv.selfjoin(U, m, normalize),
                      tv.abjoin(T, U[::-1].copy(), m, normalize), tv.abjoin(U[:200], T, m, normalize),
                      tv.selfjoin_batch(B, m, normalize)):
                h.update(x.tobytes())
    print(h.hexdigest())
"""


@pytest.mark.parametrize("threads", ["1", "3"])
def test_every_instruction_set_gives_the_same_bits(threads):
    digests = {
        isa: run_python(
            DIGESTS, env=dict(os.environ, TAVIREL_ISA=isa, OMP_NUM_THREADS=threads)
        ).stdout.strip()
        for isa in ISAS
    }
    assert len(set(digests.values())) == 1, digests


@not_on_a_forced_path
@pytest.mark.parametrize("isa", [i for i in ISAS if i != ISAS[-1]])
def test_engine_tests_pass_on_other_paths(isa):
    """The engine tests once more on each path this processor has besides its best one."""
    env = dict(os.environ, TAVIREL_ISA=isa, TAVIREL_ENGINE_PATH=isa)
    files = [
        str(HERE / f)
        for f in ("test_selfjoin.py", "test_abjoin.py", "test_stats.py", "test_profile.py")
    ]
    proc = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *files],
        capture_output=True,
        text=True,
        env=env,
        timeout=600,
        check=False,
    )
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]


def test_module_loads_and_computes_without_vector_kernels():
    """On a processor without AVX2 the scalar kernels run: forced here, same results."""
    code = """
        import numpy as np, _tavirel as tv
        tv.initialize()
        T = np.cumsum(np.random.default_rng(0).standard_normal(500))
        print(tv.selfjoin(T, 20).tobytes().hex())
    """
    scalar = run_python(code, env=dict(os.environ, TAVIREL_ISA="scalar")).stdout
    best = run_python(code).stdout
    assert scalar == best


# ---------------------------------------------------------------------------------------
# Ctrl-C
# ---------------------------------------------------------------------------------------

INTERRUPT = """
    import os, signal, threading, time
    import numpy as np, _tavirel as tv, tavirel
    # The suite may run with SIGINT ignored (as under nohup): Ctrl-C is heard here regardless.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    tv.initialize()
    T = np.cumsum(np.random.default_rng(0).standard_normal({n}))
    sent = []
    def ctrl_c():
        time.sleep(1.0)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=ctrl_c, daemon=True).start()
    start = time.monotonic()
    try:
        {call}
        print("finished", time.monotonic() - start)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic() - sent[0])
    small = np.tile([0.0, 1, 2, 3], 10)
    print(tv.selfjoin(small, 4, False).tolist() == [0.0] * 37,
          tavirel.matrix_profile(small, 4, normalize=False).distance.tolist() == [0.0] * 37)
"""

# Calls that take well over a second on any machine this runs on, in every shape a long call
# takes: many rows, one long row (a query against a series), one column per row, long windows.
LONG_CALLS = {
    "selfjoin": (400_000, "tv.selfjoin(T, 100)"),
    "selfjoin-raw": (400_000, "tv.selfjoin(T, 100, False)"),
    "abjoin": (400_000, "tv.abjoin(T, T[::-1].copy(), 100)"),
    "abjoin-one-row": (1_000_000, "tv.abjoin(T, T[:50_000].copy(), 50_000)"),
    "batch": (2_000_000, "tv.selfjoin_batch(T.reshape(40, -1), 100)"),
    "sliding-dot": (4_000_037, "tv.sliding_dot_product(T, T[:1000])"),
    "package-selfjoin": (400_000, "tavirel.selfjoin(T, 100)"),
    "matrix_profile": (400_000, "tavirel.matrix_profile(T, 100)"),
    "matrix_profile-one-row": (1_000_000, "tavirel.matrix_profile(T, 50_000, T[:50_000])"),
    "package-abjoin-one-column": (1_000_000, "tavirel.abjoin(T[:50_000], T, 50_000)"),
    "selfjoin_batch": (2_000_000, "tavirel.selfjoin_batch(T.reshape(40, -1), 100)"),
    "match": (1_000_000, "tavirel.match(T[:50_000], T)"),
    "distance_profile": (1_000_000, "tavirel.distance_profile(T, 0, 50_000)"),
    "sliding_dot_product": (1_000_000, "tavirel.sliding_dot_product(T, T[:50_000])"),
    "compute_mean_std": (1_000_000, "tavirel.compute_mean_std(T, 50_000)"),
    "motifs": (400_000, "tavirel.motifs(T, 100)"),
    "discords": (400_000, "tavirel.discords(T, 100)"),
    "regimes": (400_000, "tavirel.regimes(T, 100)"),
    "Stream": (400_000, "tavirel.Stream(T, 100)"),
    "left_discords": (400_000, "tavirel.left_discords(T, 50_000, start=100_000, progress=False)"),
    "multi_profile": (400_000, "tavirel.multi_profile(T.reshape(4, -1), 100)"),
}


@pytest.mark.parametrize("name", LONG_CALLS)
def test_ctrl_c_stops_a_long_call(name):
    n, call = LONG_CALLS[name]
    out = run_python(INTERRUPT.format(n=n, call=call), signalled=True).stdout.split()
    assert out[0] == "interrupted", out
    assert float(out[1]) < 1.0, out
    assert out[2:] == ["True", "True"]  # both modules go on working


def test_ctrl_c_leaves_other_threads_calls_alone():
    """Only the main thread hears signals: a call on another thread finishes."""
    code = """
        import os, signal, threading, time
        import numpy as np, _tavirel as tv
        signal.signal(signal.SIGINT, signal.default_int_handler)
        tv.initialize()
        T = np.cumsum(np.random.default_rng(0).standard_normal(60_000))
        expected = tv.selfjoin(T, 50)
        got = []
        worker = threading.Thread(target=lambda: got.append(tv.selfjoin(T, 50)))
        worker.start()
        time.sleep(0.05)
        try:
            os.kill(os.getpid(), signal.SIGINT)
            worker.join()
        except KeyboardInterrupt:
            worker.join()
        print(np.array_equal(got[0], expected))
    """
    assert run_python(code, signalled=True).stdout.split() == ["True"]


# ---------------------------------------------------------------------------------------
# fork
# ---------------------------------------------------------------------------------------

FORK = """
    import hashlib, multiprocessing, os, sys
    import numpy as np, _tavirel as tv
    tv.initialize()
    T = np.cumsum(np.random.default_rng(5).standard_normal(20_000))

    def results(_=None):
        h = hashlib.sha256()
        for x in (tv.selfjoin(T, 50), tv.selfjoin(T, 50, False), tv.abjoin(T, T[::-1].copy(), 50),
                  tv.selfjoin_batch(T.reshape(4, -1), 50)):
            h.update(x.tobytes())
        return h.hexdigest()

    if sys.argv[1] == "reference":
        print(results())
        sys.exit()
    results()  # the runtime's threads now exist in this process
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.write(write, results().encode())
        os._exit(0)
    os.close(write)
    child = os.read(read, 100).decode()
    os.waitpid(pid, 0)
    with multiprocessing.get_context("fork").Pool(2) as pool:
        pooled = pool.map(results, range(2))
    print(child, *pooled)
"""


def test_forked_children_compute_as_one_thread():
    def run(mode, threads):
        env = dict(os.environ, OMP_NUM_THREADS=threads)
        return run_python(FORK, env=env, args=(mode,)).stdout.split()

    one_thread = run("reference", "1")[0]
    assert run("reference", "2")[0] != one_thread  # the thread count shows in the last bits
    assert run("fork", "2") == [one_thread] * 3
