#!/usr/bin/env bash
# Campaigns of the fuzz targets of fuzz/ (libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer,
# clang 14), in a build folder of their own. The test command replays the same targets in the checked build
# without libFuzzer (ctest -L fuzz there).
#   scripts/fuzz.sh build                 configures and builds every target for campaigns in build/fuzz
#                                         (-O1, every library they reach instrumented for coverage)
#   scripts/fuzz.sh configure             configures build/fuzz only (with CMake's code model, from which
#                                         scripts/lint.sh reads what the targets compile)
#   scripts/fuzz.sh run SECONDS [NAME...] a campaign: each target (all by default) in turn for SECONDS, its
#                                         new inputs kept in build/fuzz/campaign/NAME/corpus, a fault's
#                                         input in build/fuzz/campaign/NAME/findings
#   scripts/fuzz.sh regress               runs each target of build/fuzz over its seed corpus and saved
#                                         findings (ctest -L fuzz)
#   scripts/fuzz.sh list                  the targets' names
# GW_JOBS: build jobs (default nproc); GW_FUZZ_JOBS: fuzzing processes per target at once (default 2, the
# most a campaign should take of a shared machine); GW_FUZZ_BUILD_DIR: the build folder in place of
# build/fuzz.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${GW_JOBS:-$(nproc)}
fuzz_jobs=${GW_FUZZ_JOBS:-2}

cc=$(command -v clang-14 || command -v clang || true)
cxx=$(command -v clang++-14 || command -v clang++ || true)

targets() {
  for dir in "$top"/fuzz/*/corpus; do
    basename "$(dirname "$dir")"
  done
}

# Most inputs of a datagram, a line or a body stay below these; a target not named takes 4096.
max_len() {
  case "$1" in
    bacnet_ip_* | bacnet_stack) echo 1500 ;;
    mstp_line) echo 2048 ;;
    modbus_*) echo 600 ;;
    profile_bundle) echo 20000 ;;
    *) echo 4096 ;;
  esac
}

# configure <folder>
configure() {
  if [ -z "$cc" ] || [ -z "$cxx" ]; then
    echo "fuzz: no clang (scripts/setup.sh installs clang-14)" >&2
    exit 1
  fi
  local flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link
    -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link)
  # The code model (each target's units and the targets it needs) in .cmake/api/v1/reply.
  mkdir -p "$1/.cmake/api/v1/query"
  touch "$1/.cmake/api/v1/query/codemodel-v2"
  # The benchmarks are left out; the targets link libFuzzer themselves.
  cmake -S "$top" -B "$1" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DGW_SANITIZE=ON -DGW_FUZZ=ON \
    -DGW_BUILD_BENCH=OFF "${flags[@]}"
}

# build_all <folder>
build_all() {
  configure "$1"
  cmake --build "$1" -j "$jobs" --target gw_fuzzers
}

regress() {
  ctest --test-dir "$1" -L fuzz --output-on-failure -j "${GW_TEST_JOBS:-$jobs}"
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

case "${1:-}" in
  build)
    build_all "${GW_FUZZ_BUILD_DIR:-$top/build/fuzz}"
    ;;
  configure)
    configure "${GW_FUZZ_BUILD_DIR:-$top/build/fuzz}"
    ;;
  regress)
    regress "${GW_FUZZ_BUILD_DIR:-$top/build/fuzz}"
    ;;
  run)
    build=${GW_FUZZ_BUILD_DIR:-$top/build/fuzz}
    seconds=${2:?"usage: scripts/fuzz.sh run SECONDS [NAME...]"}
    shift 2
    names=("$@")
    [ ${#names[@]} -gt 0 ] || mapfile -t names < <(targets)
    status=0
    for name in "${names[@]}"; do
      program="$build/fuzz/${name}_fuzzer"
      [ -x "$program" ] || { echo "fuzz: $program is not built (scripts/fuzz.sh build)" >&2; exit 1; }
      work="$build/campaign/$name"
      mkdir -p "$work/corpus" "$work/findings"
      echo "fuzz: $name for ${seconds}s, $fuzz_jobs processes"
      # New inputs go to the first folder; the seeds and findings are read, never written.
      inputs=("$work/corpus" "$top/fuzz/$name/corpus")
      [ -d "$top/fuzz/$name/findings" ] && inputs+=("$top/fuzz/$name/findings")
      (cd "$work" && "$program" -max_total_time="$seconds" -max_len="$(max_len "$name")" -timeout=25 \
        -rss_limit_mb=2048 -jobs="$fuzz_jobs" -workers="$fuzz_jobs" -print_final_stats=1 \
        -artifact_prefix="$work/findings/" "${inputs[@]}" >"$work/log" 2>&1) || status=1
      # With -jobs each process writes its own log: the figures of each, and any fault.
      grep -h "stat::number_of_executed_units\|stat::peak_rss_mb" "$work"/fuzz-*.log 2>/dev/null |
        awk -v n="$name" '{s[$1]+=$2} END {for (k in s) printf "fuzz: %s %s %d\n", n, k, s[k]}'
      grep -h "ERROR: \|SUMMARY: " "$work"/fuzz-*.log 2>/dev/null | sort -u || true
      ls "$work/findings" | sed "s|^|fuzz: $name finding: $work/findings/|"
    done
    exit $status
    ;;
  list)
    targets
    ;;
  *)
    sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
