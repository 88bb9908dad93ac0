#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run locally.
# Idempotent and non-interactive; run as root (or through sudo).
set -euo pipefail

PACKAGES=(
  cmake make g++ clang pkg-config git
  libsqlite3-dev libsqlitecpp-dev sqlite3
  libmosquitto-dev mosquitto mosquitto-clients
  libprotobuf-dev protobuf-compiler libgrpc++-dev protobuf-compiler-grpc
  nlohmann-json3-dev libboost1.81-dev libfmt-dev libcpp-jwt-dev libssl-dev
  libargon2-dev libarchive-dev libsystemd-dev libmodbus-dev libgpiod-dev libubootenv-dev zlib1g-dev util-linux
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pymodbus python3-serial-asyncio mbpoll socat iproute2 tshark
  curl python3-jwt argon2 wrk
  python3-websocket
  clang-format clang-tidy
  clang-14 libclang-rt-14-dev
)
# The machine image brings Node.js with npm (the BACnet interoperability client comes from npm);
# Debian's own nodejs conflicts with that build, so it is installed only where none is present.
command -v npm >/dev/null 2>&1 || PACKAGES+=(nodejs npm)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
echo "setup: installing ${missing[*]}"
# tshark asks whether non-root users may capture; answer no without a prompt.
echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
