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

import numpy as np
import pytest

import _tavirel


# Under the sanitizers the allocator aborts on exhaustion instead of throwing, keeps freed blocks
# in quarantine and pads every block, so address-space limits and resident-memory bounds say
# nothing there (tools/sanitize.sh sets TAVIREL_SANITIZED).
plain_allocator = pytest.mark.skipif(
    bool(os.environ.get("TAVIREL_SANITIZED")),
    reason="memory accounting needs the plain allocator",
)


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
        cwd=Path(__file__).parent,  # not the source folder, which would shadow the package
    )
    if check and proc.returncode != 0:
        raise AssertionError(f"subprocess failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc
