# Project-wide helpers: one warnings target, and one way to declare libraries, tests and benchmarks.

add_library(gw_warnings INTERFACE)
target_compile_options(gw_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
  $<$<BOOL:${GW_WERROR}>:-Werror>)

# gw_library(<name> [SOURCES ...] [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A static library whose includes are spelled from the repository root.
function(gw_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE gw_warnings ${A_PRIVATE_LIBS})
endfunction()

# gw_test(<name> SOURCES ... [LIBS ...])
# A GoogleTest executable whose cases CTest discovers one by one, each bounded in time: ten minutes,
# far beyond what a loaded machine makes a passing case take (its waits on peers are a minute each),
# so that the bound only ever stops a case that hangs.
function(gw_test name)
  if(NOT GW_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE gw_warnings ${A_LIBS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 600 PROPERTIES TIMEOUT 600)
endfunction()

# gw_bench(<name> SOURCES ... [LIBS ...])
function(gw_bench name)
  if(NOT GW_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE gw_warnings ${A_LIBS} benchmark::benchmark)
endfunction()

# gw_fuzz(<name> ONE ... RUN ... LIBFUZZER ... [LIBS ...] [MAX_LEN n])
# One fuzz target: the sources of its one-input function (ONE), a bounded deterministic mutation run of
# it as a normal test under the sanitizers (<name>_fuzz_run, from RUN), and with clang the same function
# for libFuzzer (<name>_fuzzer, from LIBFUZZER), which CTest runs for a bounded number of inputs.
function(gw_fuzz name)
  if(NOT GW_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "MAX_LEN" "ONE;RUN;LIBFUZZER;LIBS" ${ARGN})
  gw_test(${name}_fuzz_run SOURCES ${A_RUN} ${A_ONE} LIBS ${A_LIBS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_executable(${name}_fuzzer ${A_LIBFUZZER} ${A_ONE})
    target_compile_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
    target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name}_fuzzer PRIVATE gw_warnings ${A_LIBS})
    add_test(NAME ${name}_libfuzzer COMMAND ${name}_fuzzer -runs=200000 -max_len=${A_MAX_LEN} -seed=1)
    set_tests_properties(${name}_libfuzzer PROPERTIES TIMEOUT 300)
  endif()
endfunction()
