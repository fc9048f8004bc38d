#!/usr/bin/env bash
# Builds and runs every test: a normal build and its tests, the group scenarios among
# them running beside the builds that follow; the unit tests once more shuffled and
# repeated, a clang build with the thread-safety analysis, an AddressSanitizer + UBSan
# build, every test binary under ThreadSanitizer (but a named exclusion list), bounded
# fuzzing runs and a short smoke run of every benchmark.  A tool that is missing stops
# the run with its name instead of skipping a step.
# Knobs: ORV_FUZZ_SECONDS sets the length of each fuzzing run (default 20); ORV_FUZZ_SEED
# the fuzzers' seed (default: drawn anew for every run and printed, so that a failure
# replays with it);
# ORV_SHUFFLE_REPEAT how often the shuffled step repeats each binary (default 2);
# ORV_SKIP_SANITIZE=1 skips the sanitizer builds (for a quick local run only).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
fuzz_seconds=${ORV_FUZZ_SECONDS:-20}
shuffle_repeat=${ORV_SHUFFLE_REPEAT:-2}

# Every step's tools, checked before anything is built.
missing=()
for tool in cmake ninja g++ clang clang++; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if command -v clang++ >/dev/null 2>&1; then
  rt_dir=$(clang++ --print-runtime-dir 2>/dev/null || true)
  ls "$rt_dir"/libclang_rt.fuzzer*.a >/dev/null 2>&1 || missing+=("clang's fuzzing runtime")
fi
for lib in libasan.so libtsan.so libubsan.so; do
  [ -e "$(g++ -print-file-name="$lib" 2>/dev/null)" ] || missing+=("g++'s $lib")
done
if [ ${#missing[@]} -ne 0 ]; then
  echo "test.sh: missing: ${missing[*]} (scripts/install-deps.sh installs them)" >&2
  exit 1
fi

# Runs the command lines read from stdin (a name for the log, then a program and its
# arguments, no quoting), $jobs at a time, each one's output in <dir>/<name>.log; shows
# the log of every one that failed and fails when any did.
run_parallel() {
  local dir=$1
  mkdir -p "$dir"
  rm -f "$dir"/*.log "$dir"/*.failed
  # Each run is bounded, so that a hung test fails the step instead of holding it.
  DIR="$dir" xargs -P "$jobs" -L 1 bash -c \
    'n=$0; timeout 1200 "$@" >"$DIR/$n.log" 2>&1 || touch "$DIR/$n.failed"'
  local failed=0
  for f in "$dir"/*.failed; do
    [ -e "$f" ] || continue
    local n
    n=$(basename "$f" .failed)
    echo "-- $n failed:"
    tail -n 80 "$dir/$n.log"
    failed=1
  done
  return $failed
}

# A step's heading, with the minutes and seconds since the run began.
step() { printf '== %s (at %dm%02ds)\n' "$1" $((SECONDS / 60)) $((SECONDS % 60)); }

step "normal build"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/test --parallel "$jobs"
ctest --test-dir build/test --output-on-failure --parallel "$jobs" --timeout 300 \
  --label-exclude '^group$'

# The group scenarios (label "group": servers, the arbitrator and the fault campaign as
# processes, one scenario at a time) spend their minutes mostly waiting on the group.
# They run now, in their own process group, while the remaining builds go on at the
# lowest priority, so that those builds take only the CPU the scenarios leave; every
# other test runs after them, at normal priority.
step "group scenarios, in the background beside the builds below"
group_log=build/test/group_scenarios.log
setsid ctest --test-dir build/test --output-on-failure --timeout 600 --label-regex '^group$' \
  >"$group_log" 2>&1 &
group_pid=$!
trap 'kill -- -"$group_pid" 2>/dev/null || true' EXIT
low() { nice -n 19 "$@"; }

step "clang build with the thread-safety analysis"
CC=clang CXX=clang++ cmake -S . -B build/clang -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
low cmake --build build/clang --parallel "$jobs"
if [ "${ORV_SKIP_SANITIZE:-0}" != 1 ]; then
  step "AddressSanitizer + UndefinedBehaviorSanitizer build"
  cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORV_SANITIZE=ON -DORV_BENCH=OFF
  low cmake --build build/asan --parallel "$jobs"
  step "ThreadSanitizer build"
  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_TSAN=ON -DORV_BENCH=OFF
  low cmake --build build/tsan --parallel "$jobs"
fi
have_fuzz=
if [ -n "$(ls fuzz/*_fuzz.cpp 2>/dev/null)" ]; then
  have_fuzz=1
  step "fuzzing build"
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORV_FUZZ=ON -DORV_TESTS=OFF -DORV_BENCH=OFF
  low cmake --build build/fuzz --parallel "$jobs"
fi

step "group scenarios"
if wait "$group_pid"; then
  trap - EXIT
  grep -E "Test +#|tests passed|Total Test time" "$group_log" || true
else
  trap - EXIT
  cat "$group_log"
  exit 1
fi

# Tests must not depend on their order or on running once: every binary again, its
# tests shuffled (the failing log shows the seed) and repeated.
step "unit tests shuffled, ${shuffle_repeat} rounds"
sed "s|^.*\$|& build/test/& --gtest_shuffle --gtest_repeat=${shuffle_repeat}|" \
  build/test/test_binaries.txt | run_parallel build/test/shuffled

step "clang tests"
ctest --test-dir build/clang --output-on-failure --parallel "$jobs" --timeout 300

if [ "${ORV_SKIP_SANITIZE:-0}" != 1 ]; then
  step "AddressSanitizer + UndefinedBehaviorSanitizer tests"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build/asan --output-on-failure --parallel "$jobs" --timeout 600
fi

# Every test binary runs once more under ThreadSanitizer, except these, each with its
# reason: "name" leaves a binary out, "name=filter" runs it with that gtest filter.
tsan_exclusions=(
  # Unlock by a stranger, relock, destroy while locked: mutex misuse on purpose, which
  # ThreadSanitizer rightly reports.
  "orvaneutils_lock_test=-PlainLock.FailedLockThrows:PlainLockDeathTest.*:PlainMutex.*:RecursiveMutex.*"
  # Death tests that stop the process on purpose (an illegal state change, a fatal
  # configuration change or apply failure, a fatal socket error) while other threads
  # still run and hold their mutexes.
  "orvane_replicator_test=-ReplicatorStateMachineDeathTest.*"
  "orvane_replicator_recv_test=-ReplicatorConfChange.Fatal*"
  "orvane_replicator_trx_test=-ReplicatorApplyDeathTest.*"
  "orvane_replicator_joiner_test=-JoinerFatal.*"
  "tessel_asio_tcp_test=-AsioTcpDeathTest.*"
)
# The slowest binaries under ThreadSanitizer (the simulated fault campaigns, the hostile
# clients on loopback) run in this many shards side by side, so that none holds the step
# alone at its end.
tsan_shards=(
  "tessel_evs_membership_test=8"
  "tessel_pc_simnet_test=4"
  "tessel_plenk_hostile_client_test=3"
)
if [ "${ORV_SKIP_SANITIZE:-0}" != 1 ]; then
  step "ThreadSanitizer, every test binary"
  while read -r t; do
    line="build/tsan/$t --gtest_brief=1"
    for entry in "${tsan_exclusions[@]}"; do
      if [ "$entry" = "$t" ]; then
        line=
      elif [ "${entry%%=*}" = "$t" ]; then
        line="$line --gtest_filter=${entry#*=}"
      fi
    done
    [ -n "$line" ] || continue
    shards=1
    for entry in "${tsan_shards[@]}"; do
      [ "${entry%%=*}" = "$t" ] && shards=${entry#*=}
    done
    if [ "$shards" = 1 ]; then
      echo "$t $line"
    else
      for ((i = 0; i < shards; i++)); do
        echo "$t.shard$i env GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i $line"
      done
    fi
  done <build/tsan/test_binaries.txt |
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_parallel build/tsan/runs
fi

if [ -n "$have_fuzz" ]; then
  # A new seed each run, so that runs do not repeat each other's inputs.
  fuzz_seed=${ORV_FUZZ_SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}
  step "fuzzing, ${fuzz_seconds}s per target, seed ${fuzz_seed} (ORV_FUZZ_SEED)"
  # The targets run side by side, one per core, each for the whole budget; the reports
  # follow in target order once all have ended.
  mkdir -p build/fuzz/artifacts
  corpus_cap_kb=1024
  fuzz_one() {
    local target=$1 name corpus seeds
    name=$(basename "$target")
    # The run's own finds start empty each time: they are kept only through the merge
    # below, so nothing under build/ grows from run to run.
    corpus=build/fuzz/corpus/$name
    rm -rf "$corpus"
    mkdir -p "$corpus"
    seeds=fuzz/corpus/$name
    [ -d "$seeds" ] || seeds=
    # The printed seed makes a run replayable; the long campaigns are run by hand.
    if "$target" -seed="$fuzz_seed" -max_total_time="$fuzz_seconds" -print_final_stats=1 \
        -artifact_prefix=build/fuzz/artifacts/"$name"- "$corpus" $seeds \
        >"build/fuzz/$name.log" 2>&1; then
      echo 0 >"build/fuzz/$name.status"
      # What this run found goes into the kept corpus, fuzz/corpus/<target>, which is
      # meant to be committed, so that every later run starts from it.  -merge=1 keeps
      # the kept inputs and adds only those of the run that reach coverage they do not,
      # so the set grows with the target's coverage, not with the number of runs; past
      # the cap a run adds nothing and says so (then minimize by hand: merge the kept
      # set into an empty directory and commit that instead).
      mkdir -p "fuzz/corpus/$name"
      if [ "$(du -sk "fuzz/corpus/$name" | cut -f1)" -lt "$corpus_cap_kb" ]; then
        "$target" -merge=1 "fuzz/corpus/$name" "$corpus" >>"build/fuzz/$name.log" 2>&1 || true
      else
        echo "kept corpus of $name is at ${corpus_cap_kb} KiB: nothing merged" >>"build/fuzz/$name.log"
      fi
    else
      echo 1 >"build/fuzz/$name.status"
    fi
  }
  targets=()
  for target in build/fuzz/fuzz/*_fuzz; do
    [ -x "$target" ] || continue
    targets+=("$target")
    rm -f "build/fuzz/$(basename "$target").status"
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    fuzz_one "$target" &
  done
  wait
  failed=0
  for target in "${targets[@]}"; do
    name=$(basename "$target")
    log=build/fuzz/$name.log
    echo "-- $name"
    if [ "$(cat "build/fuzz/$name.status" 2>/dev/null)" != 0 ]; then
      # Show the whole report and the input that caused it, so that a failure seen only
      # on another machine can be replayed here.
      tail -n 100 "$log"
      echo "replay: ORV_FUZZ_SEED=${fuzz_seed}, or $target <input>"
      for a in build/fuzz/artifacts/"$name"-*; do
        [ -f "$a" ] && { echo "input $a (base64):"; base64 "$a"; }
      done
      failed=1
      continue
    fi
    tail -n 5 "$log"
  done
  [ "$failed" = 0 ] || exit 1
fi

if [ -n "$(ls build/test/bench/*_bench 2>/dev/null)" ]; then
  step "benchmark smoke run (numbers are printed, never asserted)"
  for b in build/test/bench/*_bench; do
    echo "-- $(basename "$b")"
    "$b" --benchmark_min_time=0.01
  done
  # The group between processes: ordered delivery and replicated commits, 2 s a point.
  if [ -x build/test/bench/orvane-order-probe ]; then
    echo "-- group benchmarks (scripts/bench_group.sh)"
    scripts/bench_group.sh --bin build/test --seconds 2
  fi
fi
step "all tests passed"
