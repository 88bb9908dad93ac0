# Sourced by build-armhf.sh and test-armhf.sh: the Debian 13 (trixie) build root they share and the way
# into it. Debian 13 built every armhf library with a 64-bit time_t, so the programs built there keep time
# past 2038; Debian 12's armhf libraries keep a 32-bit one (see docs/board.md).
# The root is a folder of this checkout (build/armhf-root, or GW_ARMHF_ROOT) made by debootstrap, so the
# machine's own packages stay as they are; only debootstrap itself is installed on the machine.

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
root=${GW_ARMHF_ROOT:-$top/build/armhf-root}
jobs=${GW_JOBS:-$(nproc)}
suite=trixie

# The mirror the machine's apt already reaches (its first Debian source), unless GW_DEBIAN_MIRROR says.
debian_mirror() {
  if [ -n "${GW_DEBIAN_MIRROR:-}" ]; then
    echo "$GW_DEBIAN_MIRROR"
    return
  fi
  local uri
  uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
    sed -nE 's#^(deb[[:space:]]+(\[[^]]*\][[:space:]]+)?|URIs:[[:space:]]+)(https?://[^[:space:]]+/debian)/?([[:space:]].*)?$#\3#p' |
    head -n 1)
  echo "${uri:-http://deb.debian.org/debian}"
}

# Runs a command as root inside the build root, once root_mounts_up has mounted /proc, /dev/pts and the
# sources (read-only, at /src) there.
in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}

# The mounts live in a mount namespace of the script's own: they vanish when it ends, however it ends, and
# two runs at once (a build and a test run) never take each other's away.
root_mounts_up() {
  mkdir -p "$root/src"
  # The root a mount of its own, as / is: the namespace tests' "ip netns add" makes / a slave mount.
  mount --bind "$root" "$root"
  mount -t proc proc "$root/proc"
  # Read-only: the local run's hmi-agent reads the machine's network interfaces there.
  mount -t sysfs -o ro sysfs "$root/sys"
  mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
  mount --bind "$root/dev/pts/ptmx" "$root/dev/ptmx"
  mount --bind -o ro "$top" "$root/src"
}

# Seconds since the script started, for the closing summary.
elapsed() { echo "$((SECONDS / 60)) min $((SECONDS % 60)) s"; }

# Checks for root and starts the script again in a mount namespace of its own.
enter_own_mounts() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "$(basename "$0"): run as root (sudo): debootstrap, mount and chroot need it" >&2
    exit 1
  fi
  if [ -z "${GW_ARMHF_OWN_MOUNTS:-}" ]; then
    GW_ARMHF_OWN_MOUNTS=1 exec unshare --mount "$0" "$@"
  fi
}

# Creates the root once (debootstrap, then the armhf architecture, the cross compiler and the armhf -dev
# packages); a later run finds it made and only brings its packages up to date. qemu-user (static
# binaries in Debian 13) runs the tests; not qemu-user-binfmt, whose set-up would register the emulator
# with the machine's kernel. clang makes the 32-bit scan of scripts/lint.sh.
make_root() {
  local mirror
  mirror=$(debian_mirror)
  if ! command -v debootstrap >/dev/null 2>&1; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
  fi
  if [ -e "$root/.gw-bootstrapped" ] && [ "$(cat "$root/.gw-bootstrapped")" != "$suite" ]; then
    echo "armhf: $root is a root of another Debian release; remove it (rm -rf) for a $suite one" >&2
    exit 1
  fi
  if [ ! -e "$root/.gw-bootstrapped" ]; then
    echo "armhf: debootstrap $suite from $mirror into $root"
    mkdir -p "$root"
    debootstrap --variant=minbase "$suite" "$root" "$mirror"
    echo "$suite" >"$root/.gw-bootstrapped"
  fi
  rm -f "$root/etc/apt/sources.list.d/debian.sources"
  cat >"$root/etc/apt/sources.list" <<SOURCES
deb $mirror $suite main
deb $mirror $suite-updates main
deb ${GW_DEBIAN_SECURITY_MIRROR:-$mirror-security} $suite-security main
SOURCES
  in_root dpkg --add-architecture armhf
  local arm=(
    libsqlite3-dev libsqlitecpp-dev libmosquitto-dev libprotobuf-dev libgrpc++-dev libboost1.83-dev
    libfmt-dev libssl-dev libargon2-dev libarchive-dev libsystemd-dev libmodbus-dev libgpiod-dev
    libubootenv-dev zlib1g-dev libgtest-dev libgmock-dev
  )
  local native=(
    crossbuild-essential-armhf cmake make ninja-build pkg-config file
    protobuf-compiler protobuf-compiler-grpc nlohmann-json3-dev libcpp-jwt-dev
    qemu-user tzdata python3 sqlite3 tshark iproute2 clang mosquitto mosquitto-clients socat argon2 curl
  )
  echo "armhf: installing the cross compiler and the armhf -dev packages"
  in_root apt-get update -qq
  in_root apt-get install -y -qq --no-install-recommends "${native[@]}" "${arm[@]/%/:armhf}"
}

# The build folder inside the root; the tests are built into the same one as the programs (the libraries
# are built once).
build_dir() { echo /build/armhf; }

# configure_and_build <build folder inside the root> <cmake options...> -- <targets...>
# Always the 64-bit-time build: Debian 13's armhf libraries all have a 64-bit time_t. A warning fails the
# build, as in the host's checked build (its compiler, GCC 14, warns of things GCC 12 does not).
configure_and_build() {
  local dir=$1
  shift
  local opts=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do opts+=("$1"); shift; done
  shift || true
  in_root cmake -S /src -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=/src/cmake/armhf-toolchain.cmake \
    -DCMAKE_BUILD_TYPE=Release -DGW_BUILD_BENCH=OFF -DGW_TIME64=ON -DGW_WERROR=ON "${opts[@]}"
  in_root cmake --build "$dir" -j "$jobs" ${1:+--target "$@"}
}

# The emulator with the board's clock moved to GW_FAKETIME (a date; default 2040-07-01 12:00 UTC, running
# on from there): the machine's own qemu-arm, a dynamic one (Debian 12's qemu-user; Debian 13 ships static
# ones only), with libfaketime loaded into it, copied with the libraries it needs into the root
# (/opt/qemu-faked/qemu-arm-faked). Every program sees the same clock: libfaketime reads its offset from
# the real clock in /opt/qemu-faked/faketime (again about every 10 s), so that a check can move the clock
# on while the programs run (scripts/local/check-2040.sh). libfaketime answers qemu's clock calls, not
# the guest's: the guest sees what a board past 2038 sees (glibc's 32-bit time calls fail with EOVERFLOW
# there, the 64-bit ones give the date). The monotonic clock stays the real one.
faked_qemu_up() {
  local faketime=/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1
  if [ ! -e "$faketime" ] || ! file -L /usr/bin/qemu-arm 2>/dev/null | grep -q 'dynamically linked'; then
    echo "armhf: installing qemu-user and libfaketime on this machine for the start in 2040"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends qemu-user libfaketime
  fi
  local dir=$root/opt/qemu-faked
  rm -rf "$dir" && mkdir -p "$dir"
  cp -L /usr/bin/qemu-arm "$faketime" "$dir/"
  local lib
  for lib in $(ldd /usr/bin/qemu-arm | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\/.*ld-linux/ { print $1 }'); do
    cp -L "$lib" "$dir/"
  done
  # An offset in seconds from the real clock, libfaketime's "+N".
  local start=${GW_FAKETIME:-2040-07-01 12:00:00}
  start=$(date -u -d "${start#@}" +%s) || { echo "armhf: GW_FAKETIME \"$GW_FAKETIME\" is not a date" >&2; exit 1; }
  echo "+$((start - $(date +%s)))" >"$dir/faketime"
  cat >"$dir/qemu-arm-faked" <<'WRAPPER'
#!/bin/sh
d=/opt/qemu-faked
exec env FAKETIME_TIMESTAMP_FILE="$d/faketime" FAKETIME_DONT_FAKE_MONOTONIC=1 \
  "$d/ld-linux-x86-64.so.2" --library-path "$d" --preload "$d/libfaketimeMT.so.1" "$d/qemu-arm" \
  -U FAKETIME_TIMESTAMP_FILE -U FAKETIME_DONT_FAKE_MONOTONIC "$@"
WRAPPER
  chmod +x "$dir/qemu-arm-faked"
}
