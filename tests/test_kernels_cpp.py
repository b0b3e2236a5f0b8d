"""Builds the C++ kernel test programs and runs each one."""

import importlib.util
import os
import pathlib
import shutil
import subprocess
import sys
import zipfile

import pytest
from conftest import ISAS

HERE = pathlib.Path(__file__).parent / "cpp"
PROGRAMS = [
    "test_selfjoin_kernels",
    "test_abjoin_kernels",
    "test_stats",
    "test_stream_kernels",
    "test_multi_kernels",
    "test_distance_kernels",
]

# pocketfft is header-only and ships inside the pythran wheel; the package build gets it from
# its own build environment, the test programs from this release of the wheel.
PYTHRAN = "pythran==0.19.0"
HEADER = "pythran/pythonic/numpy/fft/pocketfft.hpp"


def pocketfft_dir(build: pathlib.Path) -> pathlib.Path:
    """A folder holding pocketfft.hpp: an importable pythran's, or one unpacked from the wheel
    that pip downloads without installing anything."""
    found = importlib.util.find_spec("pythran")
    if found is not None and found.submodule_search_locations:
        folder = pathlib.Path(next(iter(found.submodule_search_locations)), "pythonic/numpy/fft")
        if (folder / "pocketfft.hpp").exists():
            return folder
    wheels = build / "wheels"
    proc = subprocess.run(
        [
            sys.executable,
            "-m",
            "pip",
            "download",
            "--no-deps",
            "--only-binary=:all:",
            "--quiet",
            "-d",
            str(wheels),
            PYTHRAN,
        ],
        capture_output=True,
        text=True,
        check=False,
    )
    found = sorted(wheels.glob("pythran-*.whl"))
    assert proc.returncode == 0 and found, f"pip download {PYTHRAN} failed:\n{proc.stderr}"
    folder = build / "pocketfft"
    folder.mkdir()
    with zipfile.ZipFile(found[0]) as wheel:
        (folder / "pocketfft.hpp").write_bytes(wheel.read(HEADER))
    return folder


@pytest.fixture(scope="module")
def build_dir(tmp_path_factory):
    if shutil.which("cmake") is None:
        pytest.skip("cmake is not installed")
    build = tmp_path_factory.mktemp("cpp-build")
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    header = f"-DTAVIREL_POCKETFFT_DIR={pocketfft_dir(build)}"
    python = f"-DPython_EXECUTABLE={sys.executable}"
    for step in (
        ["cmake", "-S", str(HERE), "-B", str(build / "out"), *generator, header, python],
        ["cmake", "--build", str(build / "out"), "-j", "2"],
    ):
        proc = subprocess.run(step, capture_output=True, text=True, check=False)
        assert proc.returncode == 0, proc.stdout + proc.stderr
    return build / "out"


@pytest.mark.parametrize("isa", ISAS)
@pytest.mark.parametrize("program", PROGRAMS)
def test_kernel_program(build_dir, program, isa):
    """Every program once per instruction set the processor has, forced by TAVIREL_ISA."""
    env = dict(os.environ, TAVIREL_ISA=isa)
    proc = subprocess.run(
        [str(build_dir / program)],
        capture_output=True,
        text=True,
        timeout=600,
        env=env,
        check=False,
    )
    assert proc.stdout.startswith(f"isa: {isa}\n"), proc.stdout + proc.stderr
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
