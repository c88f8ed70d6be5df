#!/usr/bin/env bash
# Builds the programs for use (Release, no sanitizers, no tests) and gathers them in build/release/bin.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

# The compiler cache keys must not depend on the folder of this clone: CI
# builds a fresh clone elsewhere, and with debug information every key would
# otherwise carry the absolute paths and miss.
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1

build_dir=${SKERRY_RELEASE_DIR:-build/release}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSKERRY_SANITIZE=OFF \
  -DSKERRY_BUILD_TESTS=OFF
cmake --build "$build_dir" -j "$(nproc)"

# skerry loads updater.so from its own folder, so both go into one folder.
mkdir -p "$build_dir/bin"
cp "$build_dir/skerry/app/skerry" "$build_dir/bin/skerry"
updater=$(find "$build_dir" -name updater.so -not -path "*/tests/*" -not -path "$build_dir/bin/*" | head -n 1)
if [[ -n "$updater" ]]; then
  cp "$updater" "$build_dir/bin/updater.so"
else
  echo "Note: updater.so is not built yet; skerry's module mirror needs it beside the program."
fi
echo "Built: $build_dir/bin/skerry"
