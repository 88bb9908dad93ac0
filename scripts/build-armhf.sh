#!/usr/bin/env bash
# Cross-builds the six programs for the board (armhf, Debian 13) on a Debian 12 amd64 machine, in a build
# root of its own (scripts/armhf-root.sh), and prints the stripped sizes of the programs and of the shared
# libraries the board's image must carry for them. Run as root. The programs land in
# build/armhf-root/build/armhf/apps/<program>/, built with a 64-bit time_t (GW_TIME64=ON), as Debian 13's
# armhf libraries are. GW_JOBS: build jobs (default nproc).
set -euo pipefail
source "$(dirname "$0")/armhf-root.sh"

programs=(bacnet-gate calib-tool core-gate hmi-agent modbus-gate panel-server)

enter_own_mounts "$@"
make_root
root_mounts_up
echo "armhf: root ready after $(elapsed)"
dir=$(build_dir)
configure_and_build "$dir" -DGW_BUILD_TESTS=OFF -- "${programs[@]}"
echo "armhf: programs built after $(elapsed)"

# Strips copies of the programs, then follows their DT_NEEDED entries through the armhf library folders.
out=$root/build/armhf-stripped
rm -rf "$out" && mkdir -p "$out"
mib() { awk -v b="$1" 'BEGIN { printf "%.1f MiB", b / 1048576 }'; }
total=0
echo "armhf: stripped programs"
for p in "${programs[@]}"; do
  in_root arm-linux-gnueabihf-strip -o "/build/armhf-stripped/$p" "$dir/apps/$p/$p"
  size=$(stat -c %s "$out/$p")
  total=$((total + size))
  printf '  %-14s %9d bytes\n' "$p" "$size"
done
echo "  total          $(mib $total)"

needed() { in_root arm-linux-gnueabihf-readelf -d "$1" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p'; }
declare -A seen=()
queue=()
for p in "${programs[@]}"; do queue+=("/build/armhf-stripped/$p"); done
while [ ${#queue[@]} -gt 0 ]; do
  file=${queue[0]}
  queue=("${queue[@]:1}")
  for lib in $(needed "$file"); do
    [ -z "${seen[$lib]:-}" ] || continue
    path=
    for d in /lib/arm-linux-gnueabihf /usr/lib/arm-linux-gnueabihf /lib /usr/lib; do
      if [ -e "$root$d/$lib" ]; then path=$d/$lib; break; fi
    done
    if [ -z "$path" ]; then
      echo "armhf: $lib (needed by $file) not found" >&2
      exit 1
    fi
    seen[$lib]=$path
    queue+=("$path")
  done
done
libtotal=0
lines=()
for lib in "${!seen[@]}"; do
  size=$(stat -L -c %s "$root${seen[$lib]}")
  libtotal=$((libtotal + size))
  lines+=("$(printf '%9d %s' "$size" "$lib")")
done
echo "armhf: shared libraries the image carries (${#seen[@]}, largest first)"
printf '%s\n' "${lines[@]}" | sort -rn | awk '{ printf "  %-34s %9d bytes\n", $2, $1 }'
echo "  total          $(mib $libtotal) in ${#seen[@]} libraries; with the programs $(mib $((total + libtotal)))"
echo "armhf: done in $(elapsed)"
