"""What the benchmark scripts share: their input series and how they report rates and the
machine. The scripts import it as a sibling (``python bench/x.py`` puts bench/ on the path)."""

import importlib.metadata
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


def installed_version(distribution):
    """The installed version of a distribution, from its metadata: a module's own __version__
    can be wrong (one STUMPY install reports an instruction to reinstall it). None when it is
    not installed."""
    try:
        return importlib.metadata.version(distribution)
    except importlib.metadata.PackageNotFoundError:
        return None
