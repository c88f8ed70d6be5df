#!/usr/bin/env bash
# Runs skerry's main jobs for real without the maker's servers: builds the
# programs, makes throwaway signing keys, a local installer repository and a
# local update tree with the test kit, serves each on 127.0.0.1 and builds an
# offline repository and a module mirror from them.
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
cmake --build "$kit_dir" -j "$(nproc)" --target http_test_server repository_tree_writer update_tree_writer

work=$(realpath -m "${SKERRY_MAIN_JOB_DIR:-build/main-job}")
# The mirror starts afresh too: its Kups are signed with the key of one run.
rm -rf "$work/kit" "$work/port" "$work/update-kit" "$work/update-www" "$work/update-port" \
  "$work/mirror" "$work/mirror-work"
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

kill "$server" 2>/dev/null || true
wait "$server" 2>/dev/null || true

# The module mirror: a fresh update tree (its own throwaway key) served as the
# product path vorn_upd/rk6 of a local update host.
"$kit_dir/tests/support/update_tree_writer" --out "$work/update-kit" >/dev/null
mkdir -p "$work/update-www/vorn_upd"
mv "$work/update-kit/tree" "$work/update-www/vorn_upd/rk6"
update_certifier="$work/update-kit/keys/certifier.pgp"

"$kit_dir/tests/support/http_test_server" --root "$work/update-www" --port-file "$work/update-port" >/dev/null &
server=$!
for _ in $(seq 1 100); do
  [[ -s "$work/update-port" ]] && break
  sleep 0.1
done
update_port=$(cat "$work/update-port")

SKERRY_PGP_CERTIFIER_KEY="$update_certifier" "$release_dir/bin/skerry" \
  --mirrorType regular \
  --intermediateUpdateDirectory "$work/mirror-work" \
  --outputDirectory "$work/mirror" \
  --updateServer "http://127.0.0.1:$update_port/vorn_upd/rk6/"

echo "Offline repository: $work/repository (built from $work/kit/tree, served on 127.0.0.1:$port)"
echo "Module mirror: $work/mirror (built from $work/update-www/vorn_upd/rk6, served on 127.0.0.1:$update_port)"
