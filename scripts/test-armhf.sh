#!/usr/bin/env bash
# Runs the unit tests of the armhf build under qemu-user, in the build root of build-armhf.sh (made here
# when missing), then the start in 2040: the programs under qemu-arm with the clock at 2040-07-01 on a
# local run's root (scripts/run-local.sh with scripts/local/check-2040.sh). Run as root. The tests'
# helper programs are armhf too: each is wrapped in a script that starts it through qemu, since a test
# starts them directly. Extra arguments go to ctest (an -E or -LE among them joins the script's own).
# GW_JOBS: build jobs and tests at once (default nproc); GW_ARMHF_2040=0 leaves the start in 2040 out.
set -euo pipefail
source "$(dirname "$0")/armhf-root.sh"

# GW_ARMHF_TESTS: the test programs to build and run, separated by spaces (default: these, the front
# door's among them (panel_shell_unit_tests: the HTTP connection loop, its request reader and gate), and
# gw_fuzzers, the replays of the fuzz targets over their corpora: the parsers of outside input with a
# 32-bit size_t; a list without gw_fuzzers leaves the label fuzz out). The others are named at the start.
read -r -a tests <<<"${GW_ARMHF_TESTS:-foundation_core_tests foundation_util_tests foundation_thread_tests \
foundation_db_tests foundation_conf_tests bridge_model_tests bridge_db_tests modbus_gate_tests bacnet_stack_tests \
qim_archive_tests panel_shell_unit_tests gw_fuzzers}"
helpers=(
  foundation/foundation_console_test_child
  foundation/db/foundation_db_test_helper foundation/conf/foundation_conf_test_helper
  bridge/db/bridge_db_test_writer
)
# What the start in 2040 runs: the gateway's programs and the local run's tools.
programs=(core-gate panel-server modbus-gate bacnet-gate hmi-agent chirpstack-standin gw-local-setup)
# Tests that qemu-user cannot run as the board would: a death test of the "threadsafe" style starts the
# test program again, which without binfmt_misc (never registered from here: it would be the machine's)
# fails with "Exec format error"; and qemu-user 10 refuses the socket option SO_RXQ_OVFL ("Protocol not
# available"), so no count of the datagrams a full receive buffer dropped reaches a program there.
declare -A skip_reason=(
  [ConsoleWriterTest.AProgramThatExitsWritesEveryQueuedLine]="it starts the test program again, which qemu-user cannot without binfmt_misc"
  [BacnetBipDatalinkBuffers.DatagramsAFullBufferDroppedAreCountedAndTold]="qemu-user refuses SO_RXQ_OVFL, so no drop count reaches the program"
)
skipped=("${!skip_reason[@]}")

enter_own_mounts "$@"
make_root
root_mounts_up
dir=$(build_dir)
targets=("${tests[@]}")
[ "${GW_ARMHF_2040:-1}" = 0 ] || targets+=("${programs[@]}")
configure_and_build "$dir" -DGW_BUILD_TESTS=ON -- "${targets[@]}"
echo "armhf: tests built after $(elapsed)"

for h in "${helpers[@]}"; do
  file=$root$dir/$h
  [ -f "$file" ] || continue
  if [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ]; then
    mv "$file" "$file.arm"
    printf '#!/bin/sh\nexec qemu-arm %s.arm "$@"\n' "$dir/$h" >"$file"
    chmod +x "$file"
  fi
done

# The test programs of the tree left out here (ctest lists each as <program>_NOT_BUILT), by name, so that
# what the board's run covers is plain.
unbuilt=$(in_root ctest --test-dir "$dir" -N -R '_NOT_BUILT$' | sed -nE 's/^ *Test +#[0-9]+: (.*)_NOT_BUILT$/\1/p' |
  sort | tr '\n' ' ')
if [ -n "$unbuilt" ]; then
  echo "armhf: $(wc -w <<<"$unbuilt") test programs not built here (not in GW_ARMHF_TESTS; the host's build runs" \
    "them: the programs' own tests with their brokers, clients and stand-ins, and the services' units): $unbuilt"
fi
for t in "${skipped[@]}"; do
  echo "armhf: skipping $t: ${skip_reason[$t]}"
done
# Not unit tests: the peer tests (npm client, tshark, namespaces) and test programs not built here.
labels_out=('^peer$')
names_out=('_NOT_BUILT$' "${skipped[@]//./\\.}")
if ! printf '%s\n' "${tests[@]}" | grep -qx gw_fuzzers; then
  echo "armhf: leaving out the fuzz replays (label fuzz): gw_fuzzers is not among the programs built (GW_ARMHF_TESTS)"
  labels_out+=('^fuzz$')
fi
# ctest keeps only the last -E, and leaves a test out by -LE only when every -LE given matches one of its
# labels: those of the arguments join the script's own, each an alternative of one expression.
ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    -E | --exclude-regex) names_out+=("${2:?"$1 needs an expression"}") && shift 2 ;;
    -LE | --label-exclude) labels_out+=("${2:?"$1 needs an expression"}") && shift 2 ;;
    *) ctest_args+=("$1") && shift ;;
  esac
done
ctest_args+=(-LE "$(IFS='|'; echo "${labels_out[*]}")" -E "$(IFS='|'; echo "${names_out[*]}")")
# Every selected test's program must be built: one that is not would only fail as "not found" (or, through
# the emulator, "No such file") among the others. A ctest argument (-E NAME, -LE LABEL) leaves one out.
missing=$(in_root ctest --test-dir "$dir" --show-only=json-v1 "${ctest_args[@]}" | python3 -c '
import json, os, sys
root = sys.argv[1]
for test in json.load(sys.stdin).get("tests", []):
    command = test.get("command") or [""]
    # A program of the build runs through the emulator (CMAKE_CROSSCOMPILING_EMULATOR): it is its argument.
    if len(command) > 1 and os.path.basename(command[0]).startswith("qemu-"):
        command = command[1:]
    if not command[0] or (os.path.isabs(command[0]) and not os.path.exists(root + command[0])):
        print("  " + test["name"] + (" (" + command[0] + ")" if command[0] else ""))
' "$root")
if [ -n "$missing" ]; then
  echo "armhf: these tests are selected but their programs were not built (GW_ARMHF_TESTS names what is built):" >&2
  echo "$missing" >&2
  exit 1
fi
status=0
in_root ctest --test-dir "$dir" -j "$jobs" --output-on-failure "${ctest_args[@]}" || status=$?
echo "armhf: unit tests done after $(elapsed); ${#skipped[@]} skipped under qemu (named at the start)"

if [ "${GW_ARMHF_2040:-1}" != 0 ]; then
  echo "armhf: the start in 2040: core-gate, panel-server, modbus-gate and bacnet-gate under qemu-arm at 2040-07-01"
  faked_qemu_up
  started=$SECONDS
  result=passed
  in_root env GW_LOCAL_PREBUILT=1 GW_BUILD_DIR="$dir" GW_LOCAL_LAUNCHER=/opt/qemu-faked/qemu-arm-faked \
    GW_LOCAL_CHECK=/src/scripts/local/check-2040.sh bash /src/scripts/run-local.sh --uplink-interval 5 </dev/null ||
    { status=1; result=FAILED; }
  echo "armhf: the start in 2040 $result in $((SECONDS - started)) s"
fi
echo "armhf: done in $(elapsed)"
exit $status
