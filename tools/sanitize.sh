#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer in a virtual
# environment of its own and runs the tests of the module under them, leak checking on.
#
#   tools/sanitize.sh                     the module's test files
#   tools/sanitize.sh tests/test_x.py -x  these pytest arguments in their place
#
# The build and its environment go to build/sanitize and build/sanitize-venv, or under
# $TAVIREL_SANITIZE_DIR when that is set.
#
# Any sanitizer report fails the run: undefined behaviour and memory errors stop the process
# at once, and a leak of the module's own memory makes the process exit non-zero at its end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${TAVIREL_SANITIZE_DIR:-build}
venv=$out/sanitize-venv

python3 -m venv "$venv"
"$venv/bin/python" -m pip install --quiet --upgrade pip
# The sanitized module cannot be imported at build time, so no stubs; the module must be
# built by the compiler whose runtime is preloaded below.
"$venv/bin/python" -m pip install --quiet ".[test]" -Cbuild-dir="$out/sanitize" \
    -Ccmake.define.TAVIREL_SANITIZE=ON -Ccmake.define.TAVIREL_STUBS=OFF

# The interpreter itself is not instrumented: the ASan runtime has to be loaded before it,
# and the C++ runtime with it, or ASan finds no __cxa_throw to forward the module's
# exceptions to.
asan=$("${CXX:-g++}" -print-file-name=libasan.so)
cxx=$("${CXX:-g++}" -print-file-name=libstdc++.so)
[[ -f $asan && -f $cxx ]] || { echo "sanitize.sh: no ASan or C++ runtime found" >&2; exit 1; }

# Two frames per allocation keep the suppressions to the code that called the allocator.
export ASAN_OPTIONS=detect_leaks=1:malloc_context_size=2
export LSAN_OPTIONS=suppressions=$root/tools/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1
# Tests that need the plain allocator (address-space limits, resident memory) skip.
export TAVIREL_SANITIZED=1

# The C++ kernel programs and the cluster tests start compilers and workers of their own;
# the files below run every path of both engines. Under ASan an exhausted allocator aborts
# instead of throwing, so the tests that cap the address space skip themselves.
tests=(tests/test_module.py tests/test_stats.py tests/test_selfjoin.py tests/test_abjoin.py
       tests/test_reliability.py tests/test_properties.py tests/test_runtime.py
       tests/test_profile.py tests/test_stream.py tests/test_extremes.py
       tests/test_neighbours.py tests/test_left_discords.py tests/test_refinement.py)
if [[ $# -gt 0 ]]; then tests=("$@"); fi
# Reports go straight to the terminal (--capture=sys): one that stops the process would be
# lost in pytest's capture of file descriptor 2.
LD_PRELOAD="$asan $cxx" "$venv/bin/python" -m pytest -q -p no:cacheprovider --capture=sys \
    "${tests[@]}"
