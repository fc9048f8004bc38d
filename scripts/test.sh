#!/usr/bin/env bash
# Builds and runs every test: a normal build, an AddressSanitizer+UBSan build, bounded
# fuzzing runs (when clang is installed) and a short smoke run of every benchmark.
# ORV_FUZZ_SECONDS sets the length of each fuzzing run (default 20); ORV_SKIP_SANITIZE=1
# skips the sanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
fuzz_seconds=${ORV_FUZZ_SECONDS:-20}

echo "== normal build"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/test --parallel "$jobs"
ctest --test-dir build/test --output-on-failure --parallel "$jobs" --timeout 300

if [ "${ORV_SKIP_SANITIZE:-0}" != 1 ]; then
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
  cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORV_SANITIZE=ON -DORV_BENCH=OFF
  cmake --build build/asan --parallel "$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build/asan --output-on-failure --parallel "$jobs" --timeout 600
fi

# Tests of concurrent code, run once more under ThreadSanitizer.  An entry may carry a
# gtest filter after "=": the lock tests that misuse mutexes on purpose (unlock by a
# stranger, destroy while locked) are what ThreadSanitizer rightly reports, so they
# stay out of this run.
tsan_targets=(
  "orvaneutils_lock_test=-PlainLock.FailedLockThrows:PlainLockDeathTest.*:PlainMutex.*:RecursiveMutex.*"
  orvaneutils_sim_clock_test orvaneutils_alloc_test
  orvaneutils_fifo_test orvaneutils_to_test orvaneutils_lock_step_test
  orvane_write_set_ng_test orvane_wsdb_test orvane_trx_handle_test orvane_service_thd_test
  orvane_certification_test orvane_certification_purge_test trovel_seqno_test
  trovel_trovel_test orvane_vexa_dummy_test vexa_backend_test
  orvaneutils_asio_ssl_test orvane_ist_proto_test orvane_ist_test orvane_monitor_test
  orvane_saved_state_test
  orvane_ist_fault_test
  "orvane_replicator_test=-ReplicatorStateMachineDeathTest.*"
  "orvane_replicator_recv_test=-ReplicatorConfChange.Fatal*"
  "orvane_replicator_joiner_test=-JoinerFatal.*" orvane_replicator_donor_test
  vexa_sm_test vexa_params_test
  vexa_core_test vexa_conn_test vexa_fc_test vexa_bus_test vexa_tessel_backend_test vexa_tessel_conn_test
  tessel_asio_protonet_test "tessel_asio_tcp_test=-AsioTcpDeathTest.*" tessel_asio_udp_test
  tessel_plenk_loopback_test
  "tessel_pc_param_test=PcParam.SyncParam*"
  server_orvane_server_test server_standin_test "orvane_replicator_trx_test=-ReplicatorApplyDeathTest.*")
if [ "${ORV_SKIP_SANITIZE:-0}" != 1 ]; then
  echo "== ThreadSanitizer build of the concurrency tests"
  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_TSAN=ON -DORV_BENCH=OFF
  names=()
  for entry in "${tsan_targets[@]}"; do names+=("${entry%%=*}"); done
  cmake --build build/tsan --parallel "$jobs" --target "${names[@]}"
  for entry in "${tsan_targets[@]}"; do
    t=${entry%%=*}
    filter=
    [ "$entry" != "$t" ] && filter=${entry#*=}
    echo "-- $t"
    TSAN_OPTIONS=halt_on_error=1 "build/tsan/$t" --gtest_brief=1 ${filter:+--gtest_filter="$filter"}
  done
fi

if command -v clang++ >/dev/null 2>&1 && [ -n "$(ls fuzz/*_fuzz.cpp 2>/dev/null)" ]; then
  echo "== fuzzing, ${fuzz_seconds}s per target"
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORV_FUZZ=ON -DORV_TESTS=OFF -DORV_BENCH=OFF
  cmake --build build/fuzz --parallel "$jobs"
  # The targets run side by side, one per core, each for the whole budget; the reports
  # follow in target order once all have ended.
  mkdir -p build/fuzz/artifacts
  fuzz_one() {
    local target=$1 name corpus seeds
    name=$(basename "$target")
    corpus=build/fuzz/corpus/$name
    mkdir -p "$corpus"
    seeds=fuzz/corpus/$name
    [ -d "$seeds" ] || seeds=
    # A fixed seed makes a run replayable; the long campaigns are run by hand.
    if "$target" -seed=1 -max_total_time="$fuzz_seconds" -print_final_stats=1 \
        -artifact_prefix=build/fuzz/artifacts/"$name"- "$corpus" $seeds \
        >"build/fuzz/$name.log" 2>&1; then
      echo 0 >"build/fuzz/$name.status"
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
  echo "== benchmark smoke run (numbers are printed, never asserted)"
  for b in build/test/bench/*_bench; do
    echo "-- $(basename "$b")"
    "$b" --benchmark_min_time=0.01
  done
fi
echo "== all tests passed"
