#!/usr/bin/env bash
# Installs what is missing, builds everything with ASan+UBSan and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# The compiler cache keys must not depend on the folder of this clone: CI
# builds a fresh clone elsewhere, and with debug information every key would
# otherwise carry the absolute paths and miss.
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1

build_dir=${SKERRY_BUILD_DIR:-build/asan}
jobs=$(nproc)
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKERRY_SANITIZE=ON
cmake --build "$build_dir" -j "$jobs"
cd "$build_dir"
ctest --output-on-failure -j "$jobs"
