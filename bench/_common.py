"""What the benchmark scripts share: their input series, how a call is timed in a process of
its own, and how they report rates and the machine. The scripts import it as a sibling
(``python bench/x.py`` puts bench/ on the path)."""

import importlib.metadata
import json
import platform
import subprocess
import textwrap

import numpy as np

# The start of a timing script (see timing_script) for the core module's engines on random
# walks, run with the arguments call, n, m, repeat; bench_paths.py and bench_builds.py time them.
MODULE_CALLS = """
    import json, sys, time
    import numpy as np, _tavirel as tv
    tv.initialize()
    call, n, m, repeat = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    rng = np.random.default_rng(0)
    T = np.cumsum(rng.standard_normal(n))
    U = np.cumsum(rng.standard_normal(n))
    B = np.cumsum(rng.standard_normal((n // 64, 2000)), axis=1)
    calls = {
        "selfjoin z": lambda: tv.selfjoin(T, m),
        "selfjoin raw": lambda: tv.selfjoin(T, m, False),
        "abjoin z": lambda: tv.abjoin(T[: n // 2], U[: n // 2], m),
        "abjoin raw": lambda: tv.abjoin(T[: n // 2], U[: n // 2], m, False),
        "batch z": lambda: tv.selfjoin_batch(B, 50),
    }
"""

_TIME_CALL = """
calls[call]()  # warm: pages touched, threads started
times = []
for _ in range(repeat):
    start = time.perf_counter()
    calls[call]()
    times.append(time.perf_counter() - start)
print(json.dumps(min(times)))
"""


def timing_script(setup):
    """A script that runs `setup` (which imports json, time, and sets `calls`, functions by
    name, `call`, the name of the one to time, and `repeat`), then runs that call once to warm
    up and prints the best of `repeat` further runs, in seconds."""
    return textwrap.dedent(setup) + _TIME_CALL


def time_in_process(python, script, args, **run):
    """The seconds a timing script prints, run by interpreter `python` in a process of its own
    with the given arguments; `run` goes to subprocess.run (env, cwd)."""
    argv = [python, "-c", script, *map(str, args)]
    out = subprocess.run(argv, capture_output=True, text=True, check=True, **run).stdout
    return json.loads(out)


def random_walk(n, seed=0):
    return np.cumsum(np.random.default_rng(seed).standard_normal(n))


def rate(x):
    """x in three significant digits and a plain exponent: 1.23e9."""
    mantissa, exponent = f"{x:.2e}".split("e")
    return f"{mantissa}e{int(exponent)}"


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def installed_version(distribution):
    """The installed version of a distribution, from its metadata: a module's own __version__
    can be wrong (one STUMPY install reports an instruction to reinstall it). None when it is
    not installed."""
    try:
        return importlib.metadata.version(distribution)
    except importlib.metadata.PackageNotFoundError:
        return None
