#!/usr/bin/env bash
# Runs the unit tests of the armhf build under qemu-user-static, in the build root of build-armhf.sh (made
# here when missing). Run as root. The tests' helper programs are armhf too: each is wrapped in a script
# that starts it through qemu, since a test starts them directly. Extra arguments go to ctest.
# GW_JOBS: build jobs and tests at once (default nproc); GW_TIME64=ON tests the 64-bit-time build.
set -euo pipefail
source "$(dirname "$0")/armhf-root.sh"

# GW_ARMHF_TESTS: the test programs to build and run, separated by spaces (default: these).
read -r -a tests <<<"${GW_ARMHF_TESTS:-foundation_util_tests foundation_thread_tests foundation_db_tests \
foundation_conf_tests bridge_model_tests bridge_db_tests modbus_gate_tests bacnet_stack_tests qim_archive_tests}"
helpers=(
  foundation/db/foundation_db_test_helper foundation/conf/foundation_conf_test_helper
  bridge/db/bridge_db_test_writer
)
# qemu 7.2 does not emulate the TCGETS2/TCSETS2 ioctls by which these set a pty's rate.
skipped=(
  SerialPort.SetsTheRateOnTheLine
  DlenvMstp.OpensTheLineWithTheSettingsOfTheEnvironment
  DlenvMstp.Rate76800GoesThroughTermios2
)

enter_own_mounts "$@"
make_root
root_mounts_up
dir=$(build_dir)
configure_and_build "$dir" -DGW_BUILD_TESTS=ON -- "${tests[@]}"
echo "armhf: tests built after $(elapsed)"

for h in "${helpers[@]}"; do
  file=$root$dir/$h
  [ -f "$file" ] || continue
  if [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ]; then
    mv "$file" "$file.arm"
    printf '#!/bin/sh\nexec qemu-arm-static %s.arm "$@"\n' "$dir/$h" >"$file"
    chmod +x "$file"
  fi
done

for t in "${skipped[@]}"; do
  echo "armhf: skipping $t: qemu 7.2 does not emulate TCGETS2, which sets the pty's rate"
done
# Not unit tests: the peer tests (npm client, tshark, namespaces) and test programs not built here.
exclude="_NOT_BUILT\$|$(IFS='|'; echo "${skipped[*]//./\\.}")"
status=0
in_root ctest --test-dir "$dir" -j "$jobs" --output-on-failure -LE peer -E "$exclude" "$@" || status=$?
echo "armhf: done in $(elapsed); ${#skipped[@]} tests skipped under qemu (TCGETS2)"
exit $status
