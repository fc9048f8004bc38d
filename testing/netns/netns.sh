#!/usr/bin/env bash
# Network namespaces for fault campaigns between real processes (root only).
#
# A bridge lives in a namespace of its own; each node gets a namespace with one veth
# whose other end sits on that bridge, an address from 198.18.0.0/15 and static ARP
# entries for every other node.  Nothing is ever attached to the host's interfaces:
# the veth pairs are created directly inside the namespaces.  Faults are nftables rules
# in the node namespaces (table "inet orvfault").
#
#   netns.sh up PREFIX N             bridge namespace PREFIX-br, nodes PREFIX-n1..N
#   netns.sh down PREFIX             removes every namespace named PREFIX-*, also what a
#                                    killed run left
#   netns.sh addr I                  the address of node I
#   netns.sh exec PREFIX I CMD...    runs CMD in node I's namespace
#   netns.sh partition PREFIX I J    drops traffic between nodes I and J, both ways
#   netns.sh cut PREFIX I J          drops traffic from I to J only
#   netns.sh loss PREFIX I PCT       drops PCT % of node I's incoming and outgoing packets
#   netns.sh heal PREFIX [I]         removes the fault rules (of node I, or of every node)
#   netns.sh delay PREFIX I MS[+J]   delays node I's link by MS milliseconds (J of jitter)
#                                    each way, through vde_switch and wirefilter
#   netns.sh undelay PREFIX I        takes node I's link back to the plain bridge
set -euo pipefail

# Sockets, process ids and logs of the delay switches.
run_dir=/run/orvnetns

die() { echo "netns.sh: $*" >&2; exit 2; }

check_prefix() {
  # Only names of our own shape: a prefix can never reach another namespace.
  [[ "$1" =~ ^[a-z][a-z0-9]{0,9}$ ]] || die "prefix '$1' is not 1-10 lowercase letters or digits"
}
check_index() {
  [[ "$1" =~ ^[0-9]{1,3}$ ]] && [ "$1" -ge 1 ] && [ "$1" -le 250 ] || die "node '$1' is not 1..250"
}

# Node I: 198.18.0.I/24 (inside 198.18.0.0/15, the range kept for network tests).
addr() { echo "198.18.0.$1"; }
mac() { printf '02:6f:76:00:00:%02x' "$1"; }
node_ns() { echo "$1-n$2"; }
in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

cmd_up() {
  local p=$1 n=$2 i j
  check_prefix "$p"
  check_index "$n"
  ip netns add "$p-br"
  in_ns "$p-br" ip link set lo up
  in_ns "$p-br" ip link add br0 type bridge
  in_ns "$p-br" ip link set br0 up
  for ((i = 1; i <= n; i++)); do
    local ns; ns=$(node_ns "$p" "$i")
    ip netns add "$ns"
    in_ns "$ns" ip link set lo up
    ip link add eth0 netns "$ns" address "$(mac "$i")" type veth peer name "v$i" netns "$p-br"
    in_ns "$p-br" ip link set "v$i" master br0
    in_ns "$p-br" ip link set "v$i" up
    in_ns "$ns" ip addr add "$(addr "$i")/24" dev eth0
    in_ns "$ns" ip link set eth0 up
  done
  for ((i = 1; i <= n; i++)); do
    for ((j = 1; j <= n; j++)); do
      [ "$i" = "$j" ] && continue
      in_ns "$(node_ns "$p" "$i")" ip neigh replace "$(addr "$j")" lladdr "$(mac "$j")" \
        dev eth0 nud permanent
    done
  done
}

cmd_down() {
  local p=$1 ns
  check_prefix "$p"
  # Delay switches first (they run in the bridge namespace); then the namespaces.
  local d
  for d in "$run_dir/$p"/n*; do
    [ -d "$d" ] && stop_delay_procs "$d"
  done
  rm -rf "${run_dir:?}/$p"
  # Every namespace of this prefix, also those of a run that was killed half-way.
  for ns in $(ip netns list | awk '{print $1}' | grep -E "^$p-(br|n[0-9]+)$" || true); do
    ip netns pids "$ns" 2>/dev/null | while read -r pid; do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
}

fault_table() { # fault_table NS: creates the table and its chains when missing
  in_ns "$1" nft -f - <<'NFT'
table inet orvfault {
  chain input { type filter hook input priority 0; policy accept; }
  chain output { type filter hook output priority 0; policy accept; }
}
NFT
}

cmd_cut() {
  local p=$1 i=$2 j=$3
  check_prefix "$p"; check_index "$i"; check_index "$j"
  local ns; ns=$(node_ns "$p" "$i")
  fault_table "$ns"
  in_ns "$ns" nft add rule inet orvfault output ip daddr "$(addr "$j")" drop
}

cmd_partition() {
  cmd_cut "$1" "$2" "$3"
  cmd_cut "$1" "$3" "$2"
}

cmd_loss() {
  local p=$1 i=$2 pct=$3
  check_prefix "$p"; check_index "$i"
  [[ "$pct" =~ ^[0-9]{1,2}$|^100$ ]] || die "loss '$pct' is not 0..100"
  local ns; ns=$(node_ns "$p" "$i")
  fault_table "$ns"
  local match=(numgen random mod 100 lt "$pct")
  [ "$pct" = 100 ] && match=()
  [ "$pct" = 0 ] && return 0
  in_ns "$ns" nft add rule inet orvfault input iifname eth0 "${match[@]}" drop
  in_ns "$ns" nft add rule inet orvfault output oifname eth0 "${match[@]}" drop
}

cmd_heal() {
  local p=$1 ns
  check_prefix "$p"
  if [ $# -ge 2 ]; then check_index "$2"; set -- "$p" "$(node_ns "$p" "$2")"; shift
  else set -- $(ip netns list | awk '{print $1}' | grep -E "^$p-n[0-9]+$" || true); fi
  for ns in "$@"; do in_ns "$ns" nft delete table inet orvfault 2>/dev/null || true; done
}

# Delay on node I's link: its veth end leaves the shared bridge for a bridge of its
# own with tap A; vde_switch (a hub on A) and wirefilter (between that switch and tap
# B, which sits on the shared bridge) carry every frame, held for the delay both ways.
stop_delay_procs() { # stop_delay_procs DIR: the wirefilter session and the switch
  local d=$1 pid
  if [ -f "$d/wf.pid" ]; then
    pid=$(cat "$d/wf.pid")
    [[ "$pid" =~ ^[0-9]+$ ]] && kill -TERM -- "-$pid" 2>/dev/null || true
  fi
  if [ -f "$d/sw.pid" ]; then
    pid=$(cat "$d/sw.pid")
    [[ "$pid" =~ ^[0-9]+$ ]] && kill -TERM "$pid" 2>/dev/null || true
  fi
  rm -f "$d/wf.pid" "$d/sw.pid"
}

cmd_undelay() {
  local p=$1 i=$2
  check_prefix "$p"; check_index "$i"
  local d=$run_dir/$p/n$i br=$p-br
  stop_delay_procs "$d"
  if in_ns "$br" ip link show "bd$i" >/dev/null 2>&1; then
    in_ns "$br" ip link set "v$i" nomaster
    in_ns "$br" ip link set "v$i" master br0
    in_ns "$br" ip link del "bd$i"
  fi
  in_ns "$br" ip link del "ta$i" 2>/dev/null || true
  in_ns "$br" ip link del "tb$i" 2>/dev/null || true
  rm -rf "$d"
}

cmd_delay() {
  local p=$1 i=$2 delay=$3
  check_prefix "$p"; check_index "$i"
  [[ "$delay" =~ ^[0-9]{1,4}(\+[0-9]{1,4})?$ ]] || die "delay '$delay' is not MS or MS+JITTER"
  command -v vde_switch >/dev/null && command -v wirefilter >/dev/null ||
    die "delay needs vde_switch and wirefilter (scripts/install-deps.sh adds them)"
  cmd_undelay "$p" "$i"
  local d=$run_dir/$p/n$i br=$p-br
  mkdir -p "$d"
  in_ns "$br" ip tuntap add dev "ta$i" mode tap
  in_ns "$br" ip tuntap add dev "tb$i" mode tap
  in_ns "$br" ip link add "bd$i" type bridge
  in_ns "$br" ip link set "v$i" nomaster
  in_ns "$br" ip link set "v$i" master "bd$i"
  in_ns "$br" ip link set "ta$i" master "bd$i"
  in_ns "$br" ip link set "tb$i" master br0
  local l
  for l in "bd$i" "ta$i" "tb$i"; do in_ns "$br" ip link set "$l" up; done
  in_ns "$br" vde_switch --daemon --hub --tap "ta$i" --sock "$d/sw" --pidfile "$d/sw.pid" \
    </dev/null >"$d/sw.log" 2>&1
  local k
  for ((k = 0; k < 50; k++)); do [ -S "$d/sw/ctl" ] && break; sleep 0.1; done
  [ -S "$d/sw/ctl" ] || die "vde_switch for node $i did not start (see $d/sw.log)"
  # Its own session, so that one signal to the group ends the pipe and wirefilter.
  in_ns "$br" setsid -f sh -c 'echo $$ > "$1/wf.pid"; sleep infinity | wirefilter -v "$1/sw:tap://$2" -d "$3"' \
    sh "$d" "tb$i" "$delay" </dev/null >"$d/wf.log" 2>&1
  for ((k = 0; k < 50; k++)); do [ -s "$d/wf.pid" ] && break; sleep 0.1; done
  [ -s "$d/wf.pid" ] || die "wirefilter for node $i did not start (see $d/wf.log)"
}

[ $# -ge 1 ] || die "usage: netns.sh up|down|addr|exec|partition|cut|loss|heal|delay|undelay ..."
[ "$(id -u)" = 0 ] || [ "$1" = addr ] || die "needs root"
op=$1; shift
case "$op" in
  up) [ $# = 2 ] || die "up PREFIX N"; cmd_up "$@" ;;
  down) [ $# = 1 ] || die "down PREFIX"; cmd_down "$@" ;;
  addr) [ $# = 1 ] || die "addr I"; check_index "$1"; addr "$1" ;;
  exec) [ $# -ge 3 ] || die "exec PREFIX I CMD..."; check_prefix "$1"; check_index "$2"
        ns=$(node_ns "$1" "$2"); shift 2; in_ns "$ns" "$@" ;;
  partition) [ $# = 3 ] || die "partition PREFIX I J"; cmd_partition "$@" ;;
  cut) [ $# = 3 ] || die "cut PREFIX I J"; cmd_cut "$@" ;;
  loss) [ $# = 3 ] || die "loss PREFIX I PCT"; cmd_loss "$@" ;;
  heal) [ $# -ge 1 ] && [ $# -le 2 ] || die "heal PREFIX [I]"; cmd_heal "$@" ;;
  delay) [ $# = 3 ] || die "delay PREFIX I MS[+JITTER]"; cmd_delay "$@" ;;
  undelay) [ $# = 2 ] || die "undelay PREFIX I"; cmd_undelay "$@" ;;
  *) die "unknown command '$op'" ;;
esac
