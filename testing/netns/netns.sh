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
set -euo pipefail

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

[ $# -ge 1 ] || die "usage: netns.sh up|down|addr|exec|partition|cut|loss|heal ..."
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
  *) die "unknown command '$op'" ;;
esac
