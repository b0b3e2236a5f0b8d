"""Builds the C++ kernel test programs and runs each one."""

import os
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


@pytest.mark.parametrize("isa", ["avx512", "avx2", "scalar"])
@pytest.mark.parametrize("program", PROGRAMS)
def test_kernel_program(build_dir, program, isa):
    """Every program once per instruction set the processor has, forced by TAVIREL_ISA."""
    env = dict(os.environ, TAVIREL_ISA=isa)
    proc = subprocess.run(
        [str(build_dir / program)], capture_output=True, text=True, timeout=600, env=env, check=False
    )
    if f"isa: {isa}\n" not in proc.stdout and proc.stdout.startswith("isa: "):
        pytest.skip(f"this processor has no {isa}")
    assert proc.returncode == 0, proc.stdout + proc.stderr


@pytest.mark.skipif(shutil.which("objdump") is None, reason="objdump is not installed")
def test_only_kernel_code_uses_vector_registers(build_dir):
    """The engines' code outside the kernels is plain x86-64: no AVX register in any other
    function of any object file. So the module loads on any processor, and no inline function
    that two units share (the linker keeps one copy) was compiled for a kernel's instruction
    set."""
    objects = sorted(build_dir.glob("CMakeFiles/tavirel_engines.dir/**/*.o"))
    assert objects
    offenders = set()
    for obj in objects:
        disassembly = subprocess.run(
            ["objdump", "-d", "--no-show-raw-insn", "-C", str(obj)],
            capture_output=True,
            text=True,
            check=True,
        ).stdout
        function = None
        for line in disassembly.splitlines():
            if line.endswith(">:"):
                function = line[line.index("<") + 1 : -2]
            elif (
                function
                and ("%ymm" in line or "%zmm" in line)
                and "lanes::avx2" not in function
                and "lanes::avx512" not in function
            ):
                offenders.add(f"{obj.name}: {function}")
    assert not offenders, sorted(offenders)[:20]
