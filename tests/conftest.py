import os
import subprocess
import sys
import textwrap
from pathlib import Path

# The tests exercise the installed package: its compiled engine lives there, not in the source
# tree. `python -m pytest` puts the working folder first on the path, where the source folder
# `tavirel/` would shadow it.
_REPO = Path(__file__).resolve().parents[1]
sys.path[:] = [p for p in sys.path if Path(p or os.getcwd()).resolve() != _REPO]

import _tavirel
import numpy as np
import pytest

# Under the sanitizers the allocator aborts on exhaustion instead of throwing, keeps freed blocks
# in quarantine and pads every block, so address-space limits and resident-memory bounds say
# nothing there (tools/sanitize.sh sets TAVIREL_SANITIZED).
plain_allocator = pytest.mark.skipif(
    bool(os.environ.get("TAVIREL_SANITIZED")),
    reason="memory accounting needs the plain allocator",
)


def cpu_flags():
    with open("/proc/cpuinfo") as f:
        return set(next(line for line in f if line.startswith("flags")).split(":")[1].split())


def supported_isas():
    flags = cpu_flags()
    isas = ["scalar"]
    if {"avx2", "fma"} <= flags:
        isas.append("avx2")
    if {"avx2", "fma", "avx512f", "avx512dq", "avx512vl"} <= flags:
        isas.append("avx512")
    return isas


# The instruction sets this processor has, best last: each can be forced with TAVIREL_ISA.
ISAS = supported_isas()

# test_runtime reruns the engine test files with TAVIREL_ENGINE_PATH set and TAVIREL_ISA forced:
# a test that forces every path itself has nothing to add there.
not_on_a_forced_path = pytest.mark.skipif(
    bool(os.environ.get("TAVIREL_ENGINE_PATH")), reason="already running on a forced path"
)


# The arrays of a self-join's MatrixProfile.
SIDES = ["distance", "index", "left_distance", "left_index", "right_distance", "right_index"]


def walk(rng, n):
    """A random walk of n steps."""
    return np.cumsum(rng.standard_normal(n))


@pytest.fixture
def rng():
    return np.random.default_rng(20261215)


@pytest.fixture
def tv():
    """The module, initialized."""
    try:
        _tavirel.initialize()
    except RuntimeError:
        pass  # already initialized by an earlier test
    return _tavirel


# A child that a test signals starts with Ctrl-C, SIGTERM and SIGHUP handled as a program started
# from a terminal has them: the test run may have been started with some ignored (a background
# job of a non-interactive shell, nohup), and a child inherits what is ignored.
AS_FROM_A_TERMINAL = (
    "import signal as _signal; "
    "_signal.signal(_signal.SIGINT, _signal.default_int_handler); "
    "_signal.signal(_signal.SIGTERM, _signal.SIG_DFL); "
    "_signal.signal(_signal.SIGHUP, _signal.SIG_DFL)\n"
)


def run_python(code, env=None, check=True, args=(), signalled=False):
    """Runs code in a fresh interpreter, with args as its sys.argv[1:]; returns the finished
    process. `signalled`: the code signals itself, so it starts `AS_FROM_A_TERMINAL`."""
    code = textwrap.dedent(code)
    if signalled:
        code = AS_FROM_A_TERMINAL + code
    proc = subprocess.run(
        [sys.executable, "-c", code, *args],
        capture_output=True,
        text=True,
        env=env,
        timeout=600,
        cwd=Path(__file__).parent,  # not the source folder, which would shadow the package
        check=False,  # the failure is reported below, with the child's output
    )
    if check and proc.returncode != 0:
        raise AssertionError(
            f"subprocess failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}"
        )
    return proc


def digests_on_every_path(code, threads):
    """Runs code, which prints a digest and the instruction set it ran on, once per instruction
    set forced and thread count in threads; checks each ran on the set forced and returns the set
    of digests."""
    digests = set()
    for isa in ISAS:
        for n in threads:
            env = dict(os.environ, TAVIREL_ISA=isa, OMP_NUM_THREADS=n)
            digest, used = run_python(code, env=env).stdout.split()
            assert used == isa
            digests.add(digest)
    return digests
