#!/usr/bin/env bash
# The main command: builds what is missing (the provider library and the stand-in
# database server orvane-server) and runs one node over the group service's one-node
# "dummy://" backend with a default workload: 4 client threads for 10 seconds,
# 100-byte write sets.
# Arguments are passed to orvane-server and override the defaults (see --help).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=build/release
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORV_TESTS=OFF -DORV_BENCH=OFF
fi
cmake --build "$build" --parallel "$(nproc)" --target orvane_provider orvane-server
# A fresh data directory per run: one node alone starts its own history.
data=build/run/node1
rm -rf "$data"
mkdir -p "$(dirname "$data")"
exec "$build/server/orvane-server" --provider "$build/liborvane_provider.so" \
  --data-dir "$data" --status-file build/run/node1.status \
  --clients 4 --duration 10 --ws-size 100 "$@"
