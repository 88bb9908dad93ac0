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

# gw_test_unoptimised(<target>)
# In the checked build the test programs' own units are compiled without optimisation: their code
# generation under the sanitizers was two thirds of the build, and -O0 takes less than half the time of
# -O1 there. The code under test, in the libraries, keeps the build's -O1. With GW_UNITY_TESTS the
# target's units are compiled a few at a time as one (each header parsed once per batch).
function(gw_test_unoptimised target)
  if(GW_SANITIZE OR GW_TSAN)
    target_compile_options(${target} PRIVATE -O0)
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${GW_UNITY_TESTS} UNITY_BUILD_BATCH_SIZE 4)
  if(GW_UNITY_TESTS AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # A fixture in a unit's anonymous namespace is that unit's own in a batch too; gcc takes the included
    # units for headers and would warn.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# gw_test_library(<name> SOURCES ... [LIBS ...])
# Test code several test programs share (fixtures, clients), compiled once.
function(gw_test_library name)
  if(NOT GW_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_LIBS} GTest::gmock GTest::gtest PRIVATE gw_warnings)
  gw_test_unoptimised(${name})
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
  gw_test_unoptimised(${name})
  target_link_libraries(${name} PRIVATE gw_warnings ${A_LIBS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 600 PROPERTIES TIMEOUT 600)
endfunction()

# gw_bench(<name> SOURCES ... [LIBS ...])
# Benchmarks measure the code under test in the libraries; their own units are built like the tests'.
function(gw_bench name)
  if(NOT GW_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  gw_test_unoptimised(${name})
  target_link_libraries(${name} PRIVATE gw_warnings ${A_LIBS} benchmark::benchmark)
endfunction()

# gw_time64_sources(<source>...)
# Sources that read the wall clock or the zone rules from the C library, built with a 64-bit time_t on a
# 32-bit platform too (glibc 2.34 and later have the 64-bit functions there). No time_t may leave them:
# the rest of the program may keep the platform's 32-bit one.
function(gw_time64_sources)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_DEFINITIONS _TIME_BITS=64)
  endif()
endfunction()

# gw_time_bits_like(<source> <library file>...)
# Builds a source that hands a time_t (or a struct holding one) to an outside library with that library's
# time_t. On a 64-bit platform both are 64-bit. On a 32-bit one a library built with a 64-bit time_t calls
# glibc's 64-bit-time functions (__time64, __clock_gettime64, __stat64_time64, ...); one without them has
# the 32-bit time_t, whatever GW_TIME64 says for our own code.
function(gw_time_bits_like source)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    return()
  endif()
  foreach(library IN LISTS ARGN)
    if(NOT library MATCHES "\\.so")
      continue()
    endif()
    execute_process(COMMAND ${CMAKE_NM} -D --undefined-only ${library}
      OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "cannot list the symbols of ${library} (${CMAKE_NM})")
    endif()
    set(bits 32)
    if(symbols MATCHES "__(time64|clock_gettime64|gettimeofday64|localtime64_r|gmtime64_r|mktime64|[a-z]*stat64_time64)")
      set(bits 64)
    endif()
    message(STATUS "${library}: ${bits}-bit time_t; ${source} is built with it")
    if(bits EQUAL 64)
      set_property(SOURCE ${source} APPEND PROPERTY COMPILE_OPTIONS -U_TIME_BITS -D_TIME_BITS=64)
    else()
      set_property(SOURCE ${source} APPEND PROPERTY COMPILE_OPTIONS -U_TIME_BITS)
    endif()
    return()
  endforeach()
endfunction()
