#!/usr/bin/env bash
# Group benchmarks between processes on 127.0.0.1, read side by side with the peer
# systems' scripts (../shared/peers: corosync-cpg.sh, etcd-put.sh):
#   - ordered delivery through the group service: 3 orvane-order-probe processes, all
#     sending at 1 KiB and 16 KiB (window 0; 16 KiB again with the bulk settings below,
#     the line ending in "with" and the settings), then 1 sender with window 1 (idle
#     latency); msgs/s and MB/s delivered per node (mean), self-delivery latency (worst
#     sender), and whether the order digest is the same on every node; then 3 senders at
#     1 KiB through the replicate call as servers send (64 threads each waiting for the
#     order); the loopback TCP ceiling (6 streams) beside it;
#   - replicated commits: 3 stand-in servers, data on tmpfs, 8-byte keys from a space
#     of 100000 (each client its own share: no conflicts), 256-byte values, clients
#     spread over the nodes each waiting for its commit, at 1, 64 and 256 clients:
#     commits/s (all nodes), latency p50/p99 (worst node).  As etcd-put.sh's put loops
#     but that a client is a connection inside its server (no network hop between).
#   - kill -9 of one of three servers to the next primary view of the other two, and
#     its restart by IST with write sets of 1 KiB missing (10k; 100k with --long):
#     the time from start to SYNCED.
#
#   scripts/bench_group.sh [--seconds S] [--bin DIR] [--only order|commits]
#                          ours only (CI: 2 s a point); --only: one half (commits:
#                          the servers, with the transfer and fail-over figures)
#   scripts/bench_group.sh --long [--rounds R] [--peers DIR]
#                          peers and ours, 10 s a point, R rounds (3), each ratio
#                          printed beside its goal
# Needs no root for ours; the peers' scripts need root for their packages and
# namespaces.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

seconds=2
rounds=1
long=0
only=
bin=
peers=$root/../shared/peers
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=${2:?}; shift 2 ;;
    --rounds) rounds=${2:?}; shift 2 ;;
    --long) long=1; seconds=10; rounds=3; shift ;;
    --bin) bin=$(cd "${2:?}" && pwd); shift 2 ;;
    --only) only=${2:?}; shift 2 ;;
    --peers) peers=${2:?}; shift 2 ;;
    -h|--help) sed -n '2,27p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench_group.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
done

if [ -z "$bin" ]; then
  bin=$root/build/release
  if [ ! -x "$bin/bench/orvane-order-probe" ] || [ ! -x "$bin/server/orvane-server" ]; then
    "$root/scripts/install-deps.sh"
    [ -f "$bin/build.ninja" ] ||
      cmake -S "$root" -B "$bin" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORV_TESTS=OFF -DORV_BENCH=ON
    cmake --build "$bin" --parallel "$(nproc)" --target orvane_provider orvane-server velkd orvane-order-probe
  fi
fi
probe=$bin/bench/orvane-order-probe

# Everything on tmpfs, as the peers run.
shm=/dev/shm
[ -d "$shm" ] && [ -w "$shm" ] || shm=${TMPDIR:-/tmp}
work=$(mktemp -d "$shm/orvane-bench.XXXXXX")
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
[ -n "${ORV_BENCH_KEEP:-}" ] || trap cleanup EXIT

base=$((30000 + ($$ % 1000) * 10))

# ---- ordered delivery ------------------------------------------------------------------

# Settings a group tuned for bulk throughput runs with: EVS drains its 1 MiB output queue
# up to 512 messages past the last safe one instead of 4.  A sender that finds the queue
# full waits out the service core's 10 ms retry; with the default window the queue then
# empties only as its first messages turn safe, with the wider one at once.  The direct
# window (evs.user_send_window) stays at its default: a larger one sends 1 KiB messages
# one by one instead of packing them.
bulk_opts="evs.send_window=512"

# order_run SIZE SENDERS WINDOW [--replicate] [OPTIONS]: one line in the shape of
# corosync-cpg.sh's; OPTIONS, provider options of every probe, end the line.
order_run() {
  local size=$1 senders=$2 window=$3 repl=${4:-} opts=${5:-} n=3 i
  local list= d=$work/order.$size.$senders.$window${repl:+.repl}${opts:+.tuned}
  mkdir -p "$d"
  for ((i = 0; i < n; i++)); do list+="${list:+,}127.0.0.1:$((base + i))"; done
  local url="tessel://$list"
  local uuid; uuid=$(cat /proc/sys/kernel/random/uuid)
  pids=()
  for ((i = 0; i < n; i++)); do
    mkdir -p "$d/p$i"
    local args=(--url "$url" --index "$i" --members "$n" --senders "$senders" --size "$size"
                --seconds "$seconds" --window "$window" --name "p$i" --dir "$d/p$i" --uuid "$uuid"
                --options "plenk.listen_addr=tcp://127.0.0.1:$((base + i))${opts:+;$opts}")
    [ "$i" = 0 ] && args+=(--bootstrap)
    [ -n "$repl" ] && args+=(--replicate)
    "$probe" "${args[@]}" > "$d/p$i.out" 2>&1 &
    pids+=($!)
    # One at a time into the group.
    local t0=$SECONDS
    until grep -qs "connected" "$d/p$i.out" || [ $((SECONDS - t0)) -ge 30 ]; do sleep 0.1; done
  done
  local rc=0 p
  for p in "${pids[@]}"; do wait "$p" || rc=1; done
  pids=()
  local lines; lines=$(grep -ho "probe p[0-9]*: delivered.*" "$d"/p*.out || true)
  if [ "$rc" != 0 ] || [ "$(echo "$lines" | grep -c delivered)" != "$n" ]; then
    echo "order size $size B senders $senders window $window: FAILED"
    for p in "$d"/p*.out; do tail -n 3 "$p"; done
    return 1
  fi
  echo "$lines" | awk -v size="$size" -v n="$n" -v s="$senders" -v w="$window" -v opts="$opts" -v mode="$([ -n "$repl" ] && echo repl || { [ "$window" = 0 ] && echo load || echo idle; })" '
    { for (i = 1; i <= NF; i++) {
        if ($i == "msgs/s") r += $(i - 1)
        if ($i == "MB/s") mb += $(i - 1)
        if ($i == "p50" && $(i - 1) == "latency") { if ($(i + 1) > p50) p50 = $(i + 1) }
        if ($i == "p99") { if ($(i + 1) > p99) p99 = $(i + 1) }
        if ($i == "order") d[$(i + 1)] = 1
      } }
    END {
      k = 0; for (x in d) k++
      printf "ours %s size %6d B  nodes %d  senders %d  window %d: %8.0f msgs/s %8.2f MB/s  latency p50 %6d us  p99 %6d us  %s%s\n",
        mode, size, n, s, w, r / n, mb / n, p50, p99, (k == 1 ? "order identical on all nodes" : "ORDER DIFFERS"),
        (opts != "" ? "  with " opts : "")
    }'
}

# ---- replicated commits ----------------------------------------------------------------

# commit_run CLIENTS: the clients spread over three servers.
commit_run() {
  local clients=$1 i c
  local per=$((clients / 3)) extra=$((clients % 3))
  local out=$work/commits.$clients.log
  local cl=()
  for ((i = 1; i <= 3; i++)); do
    c=$per; [ "$i" -le "$extra" ] && c=$((c + 1)); cl+=("$c")
  done
  TMPDIR=$work "$root/scripts/group.sh" --bin "$bin" -n 3 --duration "$seconds" --keep \
    --node-clients "${cl[*]}" -- --ws-size 256 --key-bytes 8 --keys $((100000 / clients)) \
    --disjoint --latency \
    > "$out" 2>&1 || { echo "commits clients $clients: FAILED"; tail -5 "$out"; return 1; }
  local dir; dir=$(sed -n 's/^group: kept //p' "$out")
  awk -v clients="$clients" '
    /commits in .* s \(/ { for (i = 1; i <= NF; i++) {
        if ($i == "commits" && $(i + 1) == "in") { n += $(i - 1); t = $(i + 2) + 0; if (t > secs) secs = t }
        if ($i == "certification" && $(i + 1) == "conflicts,") conflicts += $(i - 1) } }
    /commit latency over/ { for (i = 1; i <= NF; i++) {
        if ($i == "p50") { v = $(i + 1) + 0; if (v > p50) p50 = v }
        if ($i == "p99") { v = $(i + 1) + 0; if (v > p99) p99 = v } } }
    END { printf "ours commits: clients %3d val 256 B: %8.0f commits/s  latency ms p50 %.2f p99 %.2f%s\n",
            clients, (secs > 0 ? n / secs : 0), p50 / 1000, p99 / 1000,
            (conflicts > 0 ? sprintf("  CONFLICTS %d", conflicts) : "") }' "$dir"/node*.out
  rm -rf "$dir"
}

# ---- state transfer and fail-over ------------------------------------------------------

# transfer_run MISSING: three stand-in servers, rows of 1 KiB; kill -9 of one, the time
# to the next primary view of the other two; then, MISSING write sets later, its
# restart: the time from start to SYNCED by IST.
transfer_run() {
  local missing=$1
  local out=$work/transfer.$missing.log
  TMPDIR=$work "$root/scripts/group.sh" --bin "$bin" --scenario measure --missing "$missing" \
    --provider-options "trovel.size=512M" -- --ws-size 1024 \
    > "$out" 2>&1 || { echo "transfer missing $missing: FAILED"; tail -5 "$out"; return 1; }
  sed -n 's/^group: figure: /ours /p' "$out"
}

ours() {
  if [ "$only" != commits ]; then
    order_run 1024 3 0 || true
    order_run 16384 3 0 || true
    order_run 16384 3 0 "" "$bulk_opts" || true
    order_run 1024 1 1 || true
    order_run 1024 3 64 --replicate || true
    "$probe" --tcp-ceiling "$seconds" | sed 's/^/ours /'
  fi
  [ "$only" != order ] || return 0
  commit_run 1 || true
  commit_run 64 || true
  commit_run 256 || true
  transfer_run "$([ "$long" = 1 ] && echo 100000 || echo 10000)" || true
}

if [ "$long" = 0 ]; then
  ours
  exit 0
fi

# ---- the long command: peers and ours, each ratio beside its goal ---------------------
[ -d "$peers" ] || { echo "bench_group.sh: no peer scripts in $peers (see --peers)" >&2; exit 2; }
for ((r = 1; r <= rounds; r++)); do
  echo "== round $r"
  bash "$peers/corosync-cpg.sh" -t "$seconds" -s 1024,16384 > "$work/cpg.$r" 2>&1 || true
  bash "$peers/corosync-cpg.sh" -t "$seconds" -s 1024 -k 1 -w 1 -I >> "$work/cpg.$r" 2>&1 || true
  bash "$peers/etcd-put.sh" -d "$seconds" > "$work/etcd.$r" 2>&1 || true
  ours > "$work/ours.$r" 2>&1 || true
  cat "$work/cpg.$r" "$work/etcd.$r" | grep -E "^cpg|^etcd" || true
  cat "$work/ours.$r"
  awk '
    FNR == 1 { f++ }
    /^cpg load size +1024 B/ { for (i = 1; i <= NF; i++) if ($i == "msgs/s") cpg1k = $(i - 1) }
    /^cpg load size +16384 B/ { for (i = 1; i <= NF; i++) if ($i == "MB/s") cpg16k = $(i - 1) }
    /^cpg idle/ { for (i = 1; i <= NF; i++) if ($i == "p50") cpgidle = $(i + 1) }
    /^etcd .*clients +1 / { for (i = 1; i <= NF; i++) if ($i == "writes/s;") e1 = $(i - 1) }
    /^etcd .*clients +64 / { for (i = 1; i <= NF; i++) if ($i == "writes/s;") e64 = $(i - 1) }
    /^etcd .*clients +256 / { for (i = 1; i <= NF; i++) if ($i == "writes/s;") e256 = $(i - 1) }
    /^ours load size +1024 B/ { for (i = 1; i <= NF; i++) if ($i == "msgs/s") o1k = $(i - 1) }
    /^ours load size +16384 B/ && !/ with / { for (i = 1; i <= NF; i++) if ($i == "MB/s") o16k = $(i - 1) }
    /^ours load size +16384 B/ && / with / { for (i = 1; i <= NF; i++) if ($i == "MB/s") o16kt = $(i - 1) }
    /^ours idle/ { for (i = 1; i <= NF; i++) if ($i == "p50") oidle = $(i + 1) }
    /^ours commits: clients +1 / { for (i = 1; i <= NF; i++) if ($i == "commits/s") c1 = $(i - 1) }
    /^ours commits: clients +64 / { for (i = 1; i <= NF; i++) if ($i == "commits/s") c64 = $(i - 1) }
    /^ours commits: clients +256 / { for (i = 1; i <= NF; i++) if ($i == "commits/s") c256 = $(i - 1) }
    function ratio(a, b) { return b > 0 ? a / b : 0 }
    END {
      printf "ratio ordered 1 KiB msgs/s    ours/corosync %.2f  (goal >= 2)\n", ratio(o1k, cpg1k)
      printf "ratio ordered 16 KiB MB/s     ours/corosync %.2f  (goal >= 2)\n", ratio(o16k, cpg16k)
      printf "ratio ordered 16 KiB MB/s     ours/corosync %.2f  (goal >= 2), with %s\n", ratio(o16kt, cpg16k), bulk
      printf "ratio idle latency p50        ours/corosync %.2f  (goal <= 0.2)\n", ratio(oidle, cpgidle)
      printf "ratio commits 1 client        ours/etcd     %.2f  (goal >= 4)\n", ratio(c1, e1)
      printf "ratio commits 64 clients      ours/etcd     %.2f  (goal >= 4)\n", ratio(c64, e64)
      printf "ratio commits 256 clients     ours/etcd     %.2f  (goal >= 4)\n", ratio(c256, e256)
    }' bulk="$bulk_opts" "$work/cpg.$r" "$work/etcd.$r" "$work/ours.$r"
done
