#!/usr/bin/env bash
# The test command: installs the packages, configures one AddressSanitizer + UndefinedBehaviorSanitizer
# build, builds everything (the fuzz targets of fuzz/ too, each with a replay main in place of libFuzzer),
# runs the source checks (scripts/lint.sh: formatting and clang-tidy; GW_LINT=0 skips them) and runs the
# whole suite with CTest, the fuzz targets' replays of their seeds and saved findings among it (label
# "fuzz"; campaigns: scripts/fuzz.sh). Extra arguments go to ctest. GW_JOBS: build jobs (default nproc);
# GW_TEST_JOBS: tests run at once (default twice GW_JOBS).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${GW_BUILD_DIR:-$top/build/ci}
jobs=${GW_JOBS:-$(nproc)}

"$top/scripts/setup.sh"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGW_SANITIZE=ON -DGW_WERROR=ON
cmake --build "$build" -j "$jobs"
GW_JOBS=$jobs "$top/scripts/lint.sh" "$build"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Most tests wait on sockets and child programs, so twice as many run as there are build jobs.
ctest --test-dir "$build" --output-on-failure -j "${GW_TEST_JOBS:-$((jobs * 2))}" "$@"
