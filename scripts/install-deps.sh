#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libboost-program-options-dev libboost-filesystem-dev libboost-system-dev
  libboost-thread-dev libboost-chrono-dev libboost-regex-dev libboost-locale-dev
  libspdlog-dev libfmt-dev libpoco-dev nlohmann-json3-dev libjsoncpp-dev
  zlib1g-dev libssl-dev openssl gnupg locales
  # The download and road benchmarks serve their files with nginx, compare
  # with curl and measure peak memory with time(1).
  nginx curl time
  # The whole-program tests trace a run's calls with strace, to show which
  # paths it never names.
  strace
  # Tests that need a disk of its own make one in an image file (mkfs.ext4)
  # and mount it from a loop device (losetup), again from another to come
  # back under a new device number as after a reboot.
  e2fsprogs mount
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "Installing missing packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
