#!/usr/bin/env bash
# Many-seed campaign of the EVS fault scenarios and of the primary-component scenarios
# over EVS (not run by CI).
#
#   scripts/evs_many_seeds.sh [first_seed] [count] [build_dir] [evs|pc|all]
#
# Runs every scenario family (EVS: crash, leave, partition, one-way, stall, restart,
# mixed; primary component: joins, crash, leave, partitions, weights, restarts, refused
# installs, crash and rejoin; not the lists of seeds kept from earlier campaigns, which
# run the same families) for seeds first..first+count-1, one process per core and suite, each on its own slice
# of the seeds, with every checker.  Prints a summary per family and one replay line per
# failing seed.  EVS_SEED_JOBS=<n> caps the number of processes (default: one per core).
set -euo pipefail
first=${1:-1}
count=${2:-1000}
build=${3:-build/test}
suite=${4:-all}
jobs=()
[[ "$suite" == pc ]] || jobs+=("tessel_evs_membership_test EvsFaults.*-EvsFaults.regressions*")
[[ "$suite" == evs ]] || jobs+=("tessel_pc_simnet_test PcSimNet.*-PcSimNet.evs_findings*")
for job in "${jobs[@]}"; do
  t=${job%% *}
  [[ -x "$build/$t" ]] || { echo "build $build/$t first (cmake --build $build --target $t)" >&2; exit 2; }
done
cores=$(nproc)
# Every slice runs one process per suite: the cap is on all of them together.
if [[ -n "${EVS_SEED_JOBS:-}" ]]; then
  cores=$(( EVS_SEED_JOBS / ${#jobs[@]} ))
  (( cores < 1 )) && cores=1
fi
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
  for job in "${jobs[@]}"; do
    EVS_SIM_SEEDS="$start:$n" "$build/${job%% *}" --gtest_filter="${job#* }" >"$out/$k.${job%% *}.log" 2>&1 &
    pids+=($!)
  done
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
echo "seeds $first..$(( first + count - 1 )) on $cores processes"
cat "$out"/*.log | awk '/^family /{split($0,a," "); fam=a[2]; sub(":","",fam); seeds[fam]+=a[3]; failed[fam]+=a[5]}
  END {for (f in seeds) printf "  %-10s %6d seeds, %d failed\n", f, seeds[f], failed[f]}' | sort
grep -h "^seed=" "$out"/*.log | sed 's/ (replay.*//' | cut -c1-200 || true
grep -h "^replay: " "$out"/*.log | sort -u || true
exit $status
