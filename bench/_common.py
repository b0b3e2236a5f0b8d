"""What the benchmark scripts share: their input series and how they report rates and the
machine. The scripts import it as a sibling (``python bench/x.py`` puts bench/ on the path)."""

import platform

import numpy as np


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
