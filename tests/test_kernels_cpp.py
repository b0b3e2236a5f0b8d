"""Builds the C++ kernel test programs and runs each one."""

import pathlib
import shutil
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).parent / "cpp"
PROGRAMS = ["test_selfjoin_kernels", "test_abjoin_kernels", "test_stats"]


@pytest.fixture(scope="module")
def build_dir(tmp_path_factory):
    if shutil.which("cmake") is None:
        pytest.skip("cmake is not installed")
    build = tmp_path_factory.mktemp("cpp-build")
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    # this interpreter's packages hold the pocketfft header
    python = f"-DPython_EXECUTABLE={sys.executable}"
    for step in (["cmake", "-S", str(HERE), "-B", str(build), *generator, python],
                 ["cmake", "--build", str(build), "-j", "2"]):
        proc = subprocess.run(step, capture_output=True, text=True)
        assert proc.returncode == 0, proc.stdout + proc.stderr
    return build


@pytest.mark.parametrize("program", PROGRAMS)
def test_kernel_program(build_dir, program):
    proc = subprocess.run([str(build_dir / program)], capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stdout + proc.stderr
