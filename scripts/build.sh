#!/usr/bin/env bash
# Builds the provider library (build/liborvane_provider.so) in release mode.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORV_TESTS=OFF -DORV_BENCH=OFF
cmake --build build/release --parallel "$(nproc)"
echo "Built: $(ls build/release/liborvane_provider.so 2>/dev/null || echo 'no provider library yet')"
