#!/usr/bin/env bash
# Many-seed campaign of the EVS fault scenarios (not run by CI).
#
#   scripts/evs_many_seeds.sh [first_seed] [count] [build_dir]
#
# Runs every scenario family (crash, leave, partition, one-way, stall, restart, mixed)
# for seeds first..first+count-1, one process per core, each on its own slice of the
# seeds, with every checker.  Prints a summary per family and one replay line per
# failing seed.
set -euo pipefail
first=${1:-1}
count=${2:-1000}
build=${3:-build/test}
bin="$build/tessel_evs_membership_test"
[[ -x "$bin" ]] || { echo "build $bin first (cmake --build $build --target tessel_evs_membership_test)" >&2; exit 2; }
cores=$(nproc)
(( cores > count )) && cores=$count
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
per=$(( (count + cores - 1) / cores ))
pids=()
for (( k = 0; k < cores; ++k )); do
  start=$(( first + k * per ))
  n=$(( per ))
  (( start + n > first + count )) && n=$(( first + count - start ))
  (( n <= 0 )) && continue
  EVS_SIM_SEEDS="$start:$n" "$bin" --gtest_filter='EvsFaults.*' >"$out/$k.log" 2>&1 &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
echo "seeds $first..$(( first + count - 1 )) on $cores processes"
cat "$out"/*.log | awk '/^family /{split($0,a," "); fam=a[2]; sub(":","",fam); seeds[fam]+=a[3]; failed[fam]+=a[5]}
  END {for (f in seeds) printf "  %-10s %6d seeds, %d failed\n", f, seeds[f], failed[f]}' | sort
grep -h "^seed=" "$out"/*.log | sed 's/ (replay.*//' | cut -c1-200 || true
grep -h "^replay: " "$out"/*.log | sort -u || true
exit $status
