#!/usr/bin/env bash
# Installs what the library, its tests, benchmarks and fuzzers need.
# Idempotent: packages already present are not touched; apt-get update runs
# only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache git
  clang libclang-rt-14-dev clang-format
  libcurl4-openssl-dev
  nlohmann-json3-dev
  libmosquitto-dev mosquitto
  libasio-dev
  libavahi-client-dev
  # The DNS-SD browser's tests run an avahi daemon of their own, in namespaces
  # of their own (unshare, ip), never the system's.
  avahi-daemon iproute2 util-linux
  libsqlite3-dev
  libpugixml-dev
  libssl-dev openssl
  libhowardhinnant-date-dev tzdata
  libgtest-dev libgmock-dev googletest
  libcpp-httplib-dev
  libbenchmark-dev
  libsdbus-c++-dev dbus-daemon
  ca-certificates
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
