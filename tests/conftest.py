import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _tavirel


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


def run_python(code, env=None, check=True):
    """Runs code in a fresh interpreter; returns the finished process."""
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=env,
        timeout=600,
    )
    if check and proc.returncode != 0:
        raise AssertionError(f"subprocess failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc
