# The fuzz targets (the game link's, and those of tests/fuzz/), built as a project of their own
# with clang, libc++ and Debian's libFuzzer when they are there (scripts/setup-deps installs
# them), and run by CTest for a bounded time each: the game link's for BRIVANE_FUZZ_SECONDS
# (default 20), the readers' for BRIVANE_FUZZ_READER_SECONDS (default 12), side by side as
# CTest's jobs allow. The top-level CMakeLists.txt includes it first. A sanitizer build of the
# project leaves them out by default: the targets carry their own sanitizers.
option(BRIVANE_FUZZ "Build and run the fuzz targets when clang and libFuzzer are there" ${BRIVANE_UNLESS_SANITIZED})
# Its own build takes as many jobs as the CPUs this process may use: started first, beside the
# main build, it would otherwise be the main build's tail.
execute_process(COMMAND nproc OUTPUT_VARIABLE _fuzz_cpus OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT _fuzz_cpus MATCHES "^[0-9]+$")
  set(_fuzz_cpus 2)
endif()
set(BRIVANE_FUZZ_JOBS ${_fuzz_cpus} CACHE STRING "Parallel jobs of the fuzz targets' own build")
set(BRIVANE_FUZZ_SECONDS 20 CACHE STRING "Seconds CTest runs the game link fuzz target for")
set(BRIVANE_FUZZ_READER_SECONDS 12 CACHE STRING "Seconds CTest runs each reader's fuzz target for")
find_program(BRIVANE_FUZZ_CXX NAMES clang++-16)
find_program(BRIVANE_FUZZ_CC NAMES clang-16)
find_file(BRIVANE_FUZZ_LIBSTDCXX libstdc++.so.6 PATHS /usr/lib/x86_64-linux-gnu /usr/lib64 /usr/lib)

set(_fuzz_ok FALSE)
if(BRIVANE_FUZZ AND BRIVANE_FUZZ_CXX AND BRIVANE_FUZZ_CC AND BRIVANE_FUZZ_LIBSTDCXX)
  # The toolchain must take C++23 with std::expected (libc++) and link a libFuzzer target.
  set(_probe ${CMAKE_BINARY_DIR}/fuzz-probe)
  file(WRITE ${_probe}.cpp
    "#include <cstddef>\n#include <cstdint>\n#include <expected>\n"
    "extern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t n) { std::expected<int,int> e = int(n); return *e * 0; }\n")
  execute_process(
    COMMAND ${BRIVANE_FUZZ_CXX} -std=c++2b -stdlib=libc++ -fsanitize=fuzzer,address ${_probe}.cpp ${BRIVANE_FUZZ_LIBSTDCXX} -o ${_probe}
    RESULT_VARIABLE _probe_rc OUTPUT_QUIET ERROR_QUIET)
  if(_probe_rc EQUAL 0)
    set(_fuzz_ok TRUE)
  endif()
endif()

if(_fuzz_ok)
  include(ExternalProject)
  set(_fuzz_bin ${CMAKE_BINARY_DIR}/gamelink-fuzz)
  ExternalProject_Add(gamelink_fuzz
    SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}
    BINARY_DIR ${_fuzz_bin}
    CMAKE_ARGS -DCMAKE_C_COMPILER=${BRIVANE_FUZZ_CC} -DCMAKE_CXX_COMPILER=${BRIVANE_FUZZ_CXX}
               -DCMAKE_ASM_COMPILER=${BRIVANE_FUZZ_CC} -DBRIVANE_ROOT=${CMAKE_SOURCE_DIR}
    BUILD_COMMAND ${CMAKE_COMMAND} --build ${_fuzz_bin} -j ${BRIVANE_FUZZ_JOBS}
    BUILD_ALWAYS ON
    INSTALL_COMMAND "")
  add_test(NAME fuzz_gamelink
           COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/run_fuzz.py ${_fuzz_bin}/gamelink_fuzz ${BRIVANE_FUZZ_SECONDS})
  math(EXPR _fuzz_cost "${BRIVANE_FUZZ_SECONDS} + 10")
  set_tests_properties(fuzz_gamelink PROPERTIES TIMEOUT 600 COST ${_fuzz_cost})
  # Each reader's target, with the inputs tests/fuzz/seeds.py gives it.
  math(EXPR _fuzz_cost "${BRIVANE_FUZZ_READER_SECONDS} + 10")
  foreach(_target manifest game_archive update_archive hash_cache)
    add_test(NAME fuzz_${_target}
             COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/run_fuzz.py ${_fuzz_bin}/${_target}_fuzz
                     ${BRIVANE_FUZZ_READER_SECONDS} ${_target})
    set_tests_properties(fuzz_${_target} PROPERTIES TIMEOUT 600 COST ${_fuzz_cost})
  endforeach()
else()
  message(STATUS "fuzz targets: not built (need clang-16, libc++-16 and libFuzzer)")
endif()
