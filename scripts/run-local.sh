#!/usr/bin/env bash
# Runs the gateway locally on a temporary root: builds the programs and starts what exists so far.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${GW_BUILD_DIR:-$top/build/local}

"$top/scripts/setup.sh"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGW_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
echo "run-local: built in $build; no program of the gateway exists yet, so there is nothing to start."
