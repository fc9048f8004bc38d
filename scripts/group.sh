#!/usr/bin/env bash
# Starts a group of N stand-in database servers (orvane-server) as processes on
# 127.0.0.1, each with its own ports and temporary data directory; the first
# bootstraps, the others join it.  Prints one line per node each second (state,
# commits/s, position), and at the end each node's position and commit-order digest.
# Exit status: 0 when every node ended well and all digests are equal; 1 otherwise,
# naming the first sequence number at which two nodes' commit logs differ.  Ctrl-C
# stops the nodes (by their process ids) and ends the same way.
#
#   scripts/group.sh [-n N] [--duration SEC] [--bin DIR] [--keep] [-- server options]
#   scripts/group.sh --compare DIR...      compares the commit logs of data directories
#
# One node runs over the loop-back group backend ("dummy://"); more than one need the
# framework backend ("tessel://").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

nodes=1
duration=10
bin=
keep=0
compare=0
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    -n) nodes=${2:?-n needs a number}; shift 2 ;;
    --duration) duration=${2:?--duration needs seconds}; shift 2 ;;
    --bin) bin=${2:?--bin needs a directory}; shift 2 ;;
    --keep) keep=1; shift ;;
    --compare) compare=1; shift; break ;;
    --) shift; extra=("$@"); break ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "group.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done

say() { echo "group: $*"; }

# ---- comparing commit logs ---------------------------------------------------------

# compare_logs SERVER DIR...: equal when every log holds the same "<seqno> <digest>"
# lines; else names the first seqno where one differs from the first node's or is
# missing on one of them (a node behind the others differs at its first missing one).
compare_logs() {
  local server=$1; shift
  local tmp; tmp=$(mktemp -d)
  local i=0 d
  for d in "$@"; do
    "$server" --print-log "$d" > "$tmp/$i" || { rm -rf "$tmp"; return 2; }
    i=$((i + 1))
  done
  local first= j
  for ((j = 1; j < i; j++)); do
    local at
    at=$(awk 'FILENAME == ARGV[1] { a[FNR] = $0; n = FNR; next }
              { if (!(FNR in a) || a[FNR] != $0) { print $1; found = 1; exit } m = FNR }
              END { if (!found && n > m) { split(a[m + 1], f, " "); print f[1] } }' \
             "$tmp/0" "$tmp/$j")
    if [ -n "$at" ] && { [ -z "$first" ] || [ "$at" -lt "$first" ]; }; then first=$at; fi
  done
  rm -rf "$tmp"
  if [ -n "$first" ]; then
    say "commit logs differ: first differing seqno $first"
    return 1
  fi
  say "commit logs equal"
  return 0
}

find_bin() {
  if [ -n "$bin" ]; then return; fi
  bin=$root/build/release
  if [ ! -x "$bin/server/orvane-server" ] || [ ! -f "$bin/liborvane_provider.so" ]; then
    "$root/scripts/install-deps.sh"
    if [ ! -f "$bin/build.ninja" ]; then
      cmake -S "$root" -B "$bin" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORV_TESTS=OFF -DORV_BENCH=OFF
    fi
    cmake --build "$bin" --parallel "$(nproc)" --target orvane_provider orvane-server
  fi
}

server_of() {
  if [ -x "$bin/server/orvane-server" ]; then echo "$bin/server/orvane-server"
  else echo "$bin/orvane-server"; fi
}

if [ "$compare" = 1 ]; then
  [ $# -ge 1 ] || { echo "group.sh: --compare needs data directories" >&2; exit 2; }
  find_bin
  compare_logs "$(server_of)" "$@"
  exit $?
fi

case "$nodes" in ''|*[!0-9]*) echo "group.sh: -n: '$nodes' is not a number" >&2; exit 2 ;; esac
[ "$nodes" -ge 1 ] || { echo "group.sh: -n must be at least 1" >&2; exit 2; }
find_bin
server=$(server_of)
provider=$bin/liborvane_provider.so

# ---- the nodes ---------------------------------------------------------------------

work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-group.XXXXXX")
# Ports: a block of 10 per node from a base drawn from this run's process id, so that
# runs side by side rarely meet; group port = base, snapshot/IST ports above it.
base=$((20000 + ($$ % 2000) * 20))
pids=()
node_port() { echo $((base + 10 * ($1 - 1))); }

# The group address of node i: one node alone uses the loop-back backend; a group
# lists every member's group port and the first node bootstraps it.
group_url() {
  if [ "$nodes" = 1 ]; then echo "dummy://"; return; fi
  local list= k
  for ((k = 1; k <= nodes; k++)); do
    list+="${list:+,}127.0.0.1:$(node_port "$k")"
  done
  echo "tessel://$list"
}

node_args() {
  local i=$1 port; port=$(node_port "$i")
  local args=(--provider "$provider" --name "node$i" --data-dir "$work/node$i"
              --status-file "$work/node$i.status" --cluster-url "$(group_url)"
              --duration "$duration" --interval 1 --seed "$i")
  if [ "$nodes" -gt 1 ]; then
    # Group links on the node's port, IST on the next; snapshots pick their own port.
    args+=(--address "127.0.0.1:$port" --incoming "127.0.0.1:$((port + 1))"
           --options "plenk.listen_addr=tcp://127.0.0.1:$port; ist.recv_addr=tcp://127.0.0.1:$((port + 1))"
           --sst-method socket)
  fi
  [ "$i" = 1 ] && args+=(--bootstrap)
  printf '%s\n' "${args[@]}"
}

stop_nodes() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
}
interrupted=0
trap 'interrupted=1; say "stopping the nodes"; stop_nodes' INT TERM
cleanup() {
  if [ "$keep" = 1 ]; then say "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

for ((i = 1; i <= nodes; i++)); do
  mapfile -t args < <(node_args "$i")
  "$server" "${args[@]}" "${extra[@]}" > "$work/node$i.out" 2>&1 &
  pids+=($!)
  say "node$i: pid $!, data $work/node$i, port $(node_port "$i")"
done

field() { # field NAME LINE
  local v=${2##* $1=}; [ "$v" = "$2" ] && v=${2#$1=}; echo "${v%% *}"
}

declare -A last_commits
alive() { local p; for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && return 0; done; return 1; }
while alive; do
  # One second between lines; Ctrl-C ends the wait at once (wait returns on a signal).
  sleep 1 & sleeper=$!
  wait "$sleeper" 2>/dev/null || true
  kill "$sleeper" 2>/dev/null || true
  for ((i = 1; i <= nodes; i++)); do
    line=$(cat "$work/node$i.status" 2>/dev/null || true)
    [ -n "$line" ] || { say "node$i: starting"; continue; }
    c=$(field commits "$line")
    prev=${last_commits[$i]:-0}
    last_commits[$i]=$c
    say "node$i: state $(field state "$line"), $((c - prev)) commits/s, position $(field seqno "$line")"
  done
done

failed=0
uuids=()
for ((i = 1; i <= nodes; i++)); do
  rc=0
  wait "${pids[$((i - 1))]}" || rc=$?
  pos=$(grep -o 'final position [^ ]*' "$work/node$i.out" | tail -1 | cut -d' ' -f3)
  dig=$(grep -o 'commit-order digest [0-9a-f]*' "$work/node$i.out" | tail -1 | cut -d' ' -f3)
  say "node$i: exit $rc, position ${pos:-?}, digest ${dig:-?}"
  uuids+=("${pos%%:*}")
  if [ "$rc" != 0 ] && ! { [ "$interrupted" = 1 ] && [ "$rc" = 1 ] && grep -q interrupted "$work/node$i.out"; }; then
    failed=1
    tail -5 "$work/node$i.out" | sed "s/^/group: node$i: /"
  fi
done

dirs=()
for ((i = 1; i <= nodes; i++)); do dirs+=("$work/node$i"); done
rc=0
# Equal logs mean one history only within one group.
if [ "$(printf '%s\n' "${uuids[@]}" | sort -u | wc -l)" != 1 ]; then
  say "the nodes ended in different groups: ${uuids[*]}"
  rc=1
fi
compare_logs "$server" "${dirs[@]}" || rc=1
[ "$failed" = 0 ] || rc=1
exit $rc
