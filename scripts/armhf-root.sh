# Sourced by build-armhf.sh and test-armhf.sh: the Debian 12 build root they share and the way into it.
# The root is a folder of this checkout (build/armhf-root, or GW_ARMHF_ROOT) made by debootstrap, so the
# machine's own packages stay as they are; only debootstrap itself is installed on the machine.

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
root=${GW_ARMHF_ROOT:-$top/build/armhf-root}
jobs=${GW_JOBS:-$(nproc)}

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
# packages); a later run finds it made and only brings its packages up to date.
make_root() {
  local mirror
  mirror=$(debian_mirror)
  if ! command -v debootstrap >/dev/null 2>&1; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
  fi
  if [ ! -e "$root/.gw-bootstrapped" ]; then
    echo "armhf: debootstrap bookworm from $mirror into $root"
    mkdir -p "$root"
    debootstrap --variant=minbase bookworm "$root" "$mirror"
    touch "$root/.gw-bootstrapped"
  fi
  cat >"$root/etc/apt/sources.list" <<SOURCES
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb ${GW_DEBIAN_SECURITY_MIRROR:-$mirror-security} bookworm-security main
SOURCES
  in_root dpkg --add-architecture armhf
  local arm=(
    libsqlite3-dev libsqlitecpp-dev libmosquitto-dev libprotobuf-dev libgrpc++-dev librestinio-dev
    libfmt-dev libssl-dev libargon2-dev libarchive-dev libsystemd-dev libmodbus-dev libgpiod-dev
    libubootenv-dev zlib1g-dev libgtest-dev libgmock-dev
  )
  local native=(
    crossbuild-essential-armhf cmake make ninja-build pkg-config file
    protobuf-compiler protobuf-compiler-grpc nlohmann-json3-dev libasio-dev libcpp-jwt-dev
    qemu-user-static tzdata python3 sqlite3 tshark iproute2
  )
  echo "armhf: installing the cross compiler and the armhf -dev packages"
  in_root apt-get update -qq
  in_root apt-get install -y -qq --no-install-recommends "${native[@]}" "${arm[@]/%/:armhf}"
}

# The build folder inside the root, one per time_t width; the tests are built into the same one as the
# programs (the libraries are built once).
build_dir() {
  if [ "${GW_TIME64:-OFF}" = ON ]; then echo /build/armhf-time64; else echo /build/armhf; fi
}

# configure_and_build <build folder inside the root> <cmake options...> -- <targets...>
configure_and_build() {
  local dir=$1
  shift
  local opts=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do opts+=("$1"); shift; done
  shift || true
  in_root cmake -S /src -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=/src/cmake/armhf-toolchain.cmake \
    -DCMAKE_BUILD_TYPE=Release -DGW_BUILD_BENCH=OFF -DGW_TIME64="${GW_TIME64:-OFF}" "${opts[@]}"
  in_root cmake --build "$dir" -j "$jobs" ${1:+--target "$@"}
}
