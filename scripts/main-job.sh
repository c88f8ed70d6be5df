#!/usr/bin/env bash
# Runs skerry's main job for real without the maker's servers: builds the
# programs, makes a throwaway signing key and a local installer repository with
# the test kit, serves it on 127.0.0.1 and builds an offline repository from it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/build.sh
release_dir=${SKERRY_RELEASE_DIR:-build/release}

# The kit's tools (repository writer, folder server) come from the test tree.
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
kit_dir=build/kit
cmake -S . -B "$kit_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSKERRY_SANITIZE=OFF \
  -DSKERRY_BUILD_TESTS=ON >/dev/null
cmake --build "$kit_dir" -j "$(nproc)" --target http_test_server repository_tree_writer

work=$(realpath -m "${SKERRY_MAIN_JOB_DIR:-build/main-job}")
rm -rf "$work/kit" "$work/port"
mkdir -p "$work"

# A fresh key every time: the certifier key is only good for this tree.
"$kit_dir/tests/support/repository_tree_writer" --out "$work/kit" >/dev/null
certifier="$work/kit/keys/certifier.pgp"

"$kit_dir/tests/support/http_test_server" --root "$work/kit/tree" --port-file "$work/port" >/dev/null &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  [[ -s "$work/port" ]] && break
  sleep 0.1
done
port=$(cat "$work/port")

SKERRY_PGP_CERTIFIER_KEY="$certifier" "$release_dir/bin/skerry" \
  --repositoryServer "http://127.0.0.1:$port/v1/" \
  --intermediateRepositoryDirectory "$work/repository-work" \
  --outputRepositoryDirectory "$work/repository"

echo "Offline repository: $work/repository (built from $work/kit/tree, served on 127.0.0.1:$port)"
echo "Module mirror: not run, as the updater library does not offer its mirror export yet."
