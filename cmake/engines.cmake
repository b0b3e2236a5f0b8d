# The engines as object files (every one linked, so every exported function stays): window
# statistics, sliding dot product, the instruction-set choice, the kernel units, the drivers of
# both engines (the module's in stomp/, the package's in robust/), the backend. Included by the
# module build and by the C++ test programs.
#
# The arithmetic is fixed operation by operation: no contraction, no fast-math. Only the
# kernel units get instruction-set flags, each its own, so the rest (and the module) runs on
# any x86-64 processor and the kernels are chosen at run time.
set(_engines_root ${CMAKE_CURRENT_LIST_DIR}/..)

add_library(tavirel_engines OBJECT
    ${_engines_root}/base/interrupt.cpp
    ${_engines_root}/base/tasks.cpp
    ${_engines_root}/walk/isa.cpp
    ${_engines_root}/kernels/scalar.cpp
    ${_engines_root}/kernels/avx2.cpp
    ${_engines_root}/kernels/avx512.cpp
    ${_engines_root}/stats/window_stats.cpp
    ${_engines_root}/stats/sliding_dot.cpp
    ${_engines_root}/stomp/window_terms.cpp
    ${_engines_root}/stomp/reduce.cpp
    ${_engines_root}/stomp/selfjoin.cpp
    ${_engines_root}/stomp/selfjoin_rows.cpp
    ${_engines_root}/stomp/abjoin.cpp
    ${_engines_root}/stomp/abjoin_rows.cpp
    ${_engines_root}/backend/backend.cpp
    ${_engines_root}/backend/selfjoin_batch.cpp
    ${_engines_root}/robust/terms.cpp
    ${_engines_root}/robust/walks.cpp
    ${_engines_root}/robust/finish.cpp
    ${_engines_root}/robust/joins.cpp
    ${_engines_root}/robust/polish.cpp
    ${_engines_root}/robust/tiles.cpp
    ${_engines_root}/robust/quick_pass.cpp
    ${_engines_root}/robust/refinement.cpp
    ${_engines_root}/robust/stream.cpp
    ${_engines_root}/robust/left_search.cpp
    ${_engines_root}/robust/left_discords.cpp
    ${_engines_root}/robust/left_watch.cpp
    ${_engines_root}/robust/multi.cpp
)
set_source_files_properties(${_engines_root}/kernels/avx2.cpp
    PROPERTIES COMPILE_OPTIONS "-mavx2;-mfma")
set_source_files_properties(${_engines_root}/kernels/avx512.cpp
    PROPERTIES COMPILE_OPTIONS "-mavx512f;-mavx512dq;-mavx512vl;-mavx2;-mfma")

set_target_properties(tavirel_engines PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(tavirel_engines PUBLIC ${_engines_root})
target_include_directories(tavirel_engines SYSTEM PRIVATE ${TAVIREL_POCKETFFT_DIR})
target_compile_options(tavirel_engines PRIVATE -O3 -ffp-contract=off)
target_link_libraries(tavirel_engines PUBLIC OpenMP::OpenMP_CXX)

if(TAVIREL_DEVELOPER)
    target_compile_options(tavirel_engines PRIVATE -Wall -Wextra -Wconversion -Werror)
endif()
# Undefined behaviour stops the process instead of printing and going on, so a test run cannot
# pass over it.
set(TAVIREL_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=undefined)
if(TAVIREL_SANITIZE)
    target_compile_options(tavirel_engines PRIVATE ${TAVIREL_SANITIZERS} -fno-omit-frame-pointer -g)
endif()
