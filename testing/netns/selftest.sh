#!/usr/bin/env bash
# Self-test of the namespace harness: two node namespaces on a bridge of their own, a
# ping across, a partition that stops it, a one-way cut, healing, and removal of
# everything (also of what a run killed half-way left).  Needs root, ip and nft;
# without them it says why and exits 77 (skipped).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
h=$here/netns.sh

skip() { echo "netns self-test skipped: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root"
command -v ip >/dev/null || skip "no ip command (iproute2)"
command -v nft >/dev/null || skip "no nft command (nftables; scripts/install-deps.sh adds it)"
p="ovst$(( $$ % 100000 ))"
ip netns add "$p-probe" 2>/dev/null || skip "cannot create network namespaces here"
ip netns del "$p-probe"

failures=0
check() { # check WHAT CMD...: CMD must succeed
  local what=$1; shift
  if "$@" >/dev/null 2>&1; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
check_not() {
  local what=$1; shift
  if "$@" >/dev/null 2>&1; then echo "FAILED: $what"; failures=$((failures + 1)); else echo "ok: $what"; fi
}
trap '"$h" down "$p" >/dev/null 2>&1' EXIT
ping1() { "$h" exec "$p" "$1" ping -c 1 -W 1 "$("$h" addr "$2")"; }
ping_some() { local k; for k in 1 2 3 4 5; do ping1 "$1" "$2" && return 0; done; return 1; }
# A ping needs both ways; a one-way cut is seen with datagrams.
udp_reaches() { # udp_reaches FROM TO: a datagram from FROM arrives at TO
  local port=$((40000 + RANDOM % 20000)) out
  out=$(mktemp)
  "$h" exec "$p" "$2" timeout 3 bash -c "python3 -c '
import socket,sys
s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.bind((\"0.0.0.0\",$port)); s.settimeout(2)
try: print(s.recv(100).decode())
except Exception: pass'" > "$out" &
  local listener=$!
  local k
  for k in 1 2 3 4 5 6 7 8 9 10; do
    "$h" exec "$p" "$1" bash -c "echo hello > /dev/udp/$("$h" addr "$2")/$port" 2>/dev/null || true
    [ -s "$out" ] && break
    sleep 0.1
  done
  wait "$listener" 2>/dev/null
  grep -q hello "$out"; local rc=$?
  rm -f "$out"
  return $rc
}

check "two nodes up" "$h" up "$p" 2
check "namespaces exist" bash -c "ip netns list | grep -q '^$p-n2'"
check "no interface of ours in the host" bash -c "! ip link show | grep -q ' v[0-9]*@\| eth0@'"
check "node 1 pings node 2" ping1 1 2
check "node 2 pings node 1" ping1 2 1
check "partition 1|2" "$h" partition "$p" 1 2
check_not "no ping 1 -> 2 across the partition" ping1 1 2
check_not "no ping 2 -> 1 across the partition" ping1 2 1
check "heal" "$h" heal "$p"
check "ping again after healing" ping1 1 2
if command -v python3 >/dev/null; then
  check "cut 1 -> 2" "$h" cut "$p" 1 2
  check_not "datagrams 1 -> 2 stop" udp_reaches 1 2
  check "datagrams 2 -> 1 still arrive" udp_reaches 2 1
  check "heal node 1" "$h" heal "$p" 1
else
  echo "one-way cut not checked: no python3"
fi
check "5 % loss on node 1 accepted" "$h" loss "$p" 1 5
check "pings get through 5 % loss" ping_some 1 2
check "heal" "$h" heal "$p"
check "100 % loss on node 2" "$h" loss "$p" 2 100
check_not "no ping under full loss" ping1 1 2
check "heal" "$h" heal "$p"
if command -v vde_switch >/dev/null && command -v wirefilter >/dev/null; then
  # The round trip of one ping in whole milliseconds.
  rtt() { "$h" exec "$p" "$1" ping -c 1 -W 3 "$("$h" addr "$2")" | sed -n 's/.*time=\([0-9]*\).*/\1/p'; }
  rtt_at_least() { local r; r=$(rtt "$1" "$2"); [ -n "$r" ] && [ "$r" -ge "$3" ]; }
  rtt_below() { local r; r=$(rtt "$1" "$2"); [ -n "$r" ] && [ "$r" -lt "$3" ]; }
  check "delay of 40 ms on node 1" "$h" delay "$p" 1 40
  check "the round trip takes both ways' delay" rtt_at_least 2 1 75
  check "delay of 40+5 ms replaces it" "$h" delay "$p" 1 40+5
  check "still delayed" rtt_at_least 1 2 65
  check "undelay" "$h" undelay "$p" 1
  check "the round trip is short again" rtt_below 1 2 20
  check "delay again, left for down" "$h" delay "$p" 2 10
  check_not "bad delay refused" "$h" delay "$p" 1 "10; reboot"
else
  echo "delay not checked: no vde_switch or wirefilter (scripts/install-deps.sh adds them)"
fi
check_not "bad prefix refused" "$h" up "bad-prefix" 2
check_not "bad loss refused" "$h" loss "$p" 1 "5; reboot"

# A run killed half-way leaves its namespaces: down removes them all.
check "down" "$h" down "$p"
check "half a run again" "$h" up "$p" 2
check "down after a killed run" "$h" down "$p"
check_not "nothing left" bash -c "ip netns list | grep -q '^$p-'"
check_not "no delay switch left" bash -c "ps -eo args | grep -E '^(vde_switch|wirefilter) .*/run/orvnetns/$p/' | grep -qv grep"

trap - EXIT
[ "$failures" = 0 ] && echo "netns self-test passed" || { echo "netns self-test: $failures failure(s)"; exit 1; }
