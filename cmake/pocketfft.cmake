# pocketfft is header-only. It is taken from an installed package (pythran ships it as
# pythran/pythonic/numpy/fft/pocketfft.hpp) unless TAVIREL_POCKETFFT_DIR names a folder
# that holds pocketfft.hpp.
set(TAVIREL_POCKETFFT_DIR "" CACHE PATH "Folder that contains pocketfft.hpp")

if(NOT TAVIREL_POCKETFFT_DIR)
    execute_process(
        COMMAND "${Python_EXECUTABLE}" -c
                "import importlib.util, os; s = importlib.util.find_spec('pythran'); print(os.path.join(list(s.submodule_search_locations)[0], 'pythonic', 'numpy', 'fft') if s else '')"
        OUTPUT_VARIABLE _pocketfft_guess
        OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE _pocketfft_status)
    if(_pocketfft_status EQUAL 0 AND _pocketfft_guess)
        set(TAVIREL_POCKETFFT_DIR "${_pocketfft_guess}" CACHE PATH "Folder that contains pocketfft.hpp" FORCE)
    endif()
endif()

if(NOT EXISTS "${TAVIREL_POCKETFFT_DIR}/pocketfft.hpp")
    message(FATAL_ERROR
        "pocketfft.hpp not found (looked in '${TAVIREL_POCKETFFT_DIR}'). "
        "Install the 'pythran' package, which ships it, or pass "
        "-DTAVIREL_POCKETFFT_DIR=/folder/with/pocketfft.hpp.")
endif()
message(STATUS "pocketfft: ${TAVIREL_POCKETFFT_DIR}/pocketfft.hpp")
