#!/usr/bin/env bash
# Starts a group of N stand-in database servers (orvane-server) as processes on
# 127.0.0.1, each with its own ports and temporary data directory; the first
# bootstraps, the others join it.  Prints one line per node each second (state,
# commits/s, position), and at the end each node's position and commit-order digest.
# Exit status: 0 when every node ended well, no unexpected FATAL line was logged and
# the nodes' commit logs agree; 1 otherwise, naming the first sequence number at which
# two nodes' commit logs differ.  Ctrl-C stops the nodes (by their process ids) and
# ends the same way.
#
#   scripts/group.sh [-n N] [--duration SEC] [--bin DIR] [--keep] [--scenario NAME]
#                    [--provider-options STR] [--node-clients "N1 N2 ..."]
#                    [--missing N] [--workload NAME] [--co-mode N] [--sst none|socket]
#                    [--blob-max BYTES]
#                    [-- server options]
#   scripts/group.sh --compare DIR...      compares the commit logs of data directories
#                                          (and checks them against the DIR.acked
#                                          and DIR.out files beside them)
#   scripts/group.sh --scenarios           lists the scenarios
#   scripts/group.sh --scenario campaign [--random SEC] [--seed N] [--cases "A B"]
#
# --workload blind|bank|counter|mix runs that workload on every node (mix also reads
# each node's causal writes back on the next node); --co-mode N sets the provider's
# commit-order mode (repl.commit_order); --sst the snapshot method nodes ask for;
# --blob-max the largest blind write of mix.  The
# checks then add the workload's: its invariants on every node, counters no lower
# than their acknowledged increments (equal when no node restarted), every causal
# read seeing its write, and certification conflicts in a bank run of three or more.
#
# One node alone runs over the loop-back group backend ("dummy://"); a group of more
# runs over the framework backend ("tessel://127.0.0.1:PORT,..." listing every member).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

nodes=1
nodes_given=0
duration=10
bin=
keep=0
compare=0
scenario=
popts=
random_secs=0
cases_given=
missing=100000
seed=$(( $(date +%s) % 100000 ))
node_clients=()
extra=()
workload=   # the servers' --workload ("" leaves their own default)
co_mode=    # repl.commit_order ("" leaves the provider's default)
sst_method= # the snapshot method the nodes ask for ("" is socket)
blob_max=   # mix's largest blind write ("" leaves the server's default)
while [ $# -gt 0 ]; do
  case "$1" in
    -n) nodes=${2:?-n needs a number}; nodes_given=1; shift 2 ;;
    --duration) duration=${2:?--duration needs seconds}; shift 2 ;;
    --bin) bin=${2:?--bin needs a directory}; shift 2 ;;
    --keep) keep=1; shift ;;
    --scenario) scenario=${2:?--scenario needs a name}; shift 2 ;;
    --provider-options) popts=${2?--provider-options needs a string}; shift 2 ;;
    --node-clients) node_clients=(${2:?--node-clients needs counts}); shift 2 ;;
    --scenarios) compare=2; shift ;;
    --random) random_secs=${2:?--random needs seconds}; shift 2 ;;
    --missing) missing=${2:?--missing needs a number}; shift 2 ;;
    --seed) seed=${2:?--seed needs a number}; shift 2 ;;
    --cases) cases_given=${2:?--cases needs case names}; shift 2 ;;
    --workload) workload=${2:?--workload needs a name}; shift 2 ;;
    --co-mode) co_mode=${2:?--co-mode needs a number}; shift 2 ;;
    --sst) sst_method=${2:?--sst needs a method}; shift 2 ;;
    --blob-max) blob_max=${2:?--blob-max needs bytes}; shift 2 ;;
    --compare) compare=1; shift; break ;;
    --) shift; extra=("$@"); break ;;
    -h|--help) sed -n '2,31p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "group.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done

say() { echo "group: $*"; }
failed=0
keep_logs=0 # a history check failed: the run's logs stay for a look afterwards
fail() { say "FAILED: $*"; failed=1; }
check() { # check WHAT CMD...
  local what=$1; shift
  if "$@"; then say "ok: $what"; else fail "$what"; fi
}

# ---- comparing commit logs ---------------------------------------------------------

# compare_logs SERVER DIR...: every log is compared with the first one.  Each record
# carries the commit-order digest of everything up to it, so it is enough that every
# seqno both logs hold has the same digest in both and that both end at the same seqno:
# a commit one of them lacks changes every digest after it.  A node that joined by
# snapshot starts at the snapshot's position, whose record carries the donor's digest.
# Equal when all holds; else the first differing seqno is named (past the end of the
# shorter log: the first seqno the longer one holds beyond it), explain_logs says how
# the logs differ and the run's logs are kept (keep_logs).
# With --prefix first, of logs that are still growing: each is cut at the lowest last
# seqno among them, what every node has logged by now.  As the digest chains, logs
# whose last records up to that bound agree in seqno and digest agree in everything
# before: only what follows the last such agreement (prefix_agreed) is read, and the
# whole logs only when they differ.
# Under a commit-order mode that lets write sets commit out of their order (0 to 2),
# nodes commit the same write sets in different orders: the digests, which chain the
# order of commits, are not compared then, but each seqno's write set (its rows'
# checksum) in seqno order; a loaded snapshot's record, which holds no write set, is
# passed over.
prefix_agreed=
out_of_order() { case "$co_mode" in 0|1|2) return 0 ;; esac; return 1; }
compare_logs() {
  local prefix=0 bound= j
  [ "$1" = --prefix ] && { prefix=1; shift; }
  local server=$1; shift
  local tmp; tmp=$(mktemp -d)
  local i=0 d names=() from=
  [ "$prefix" = 1 ] && from=${prefix_agreed%% *}
  out_of_order && from=
  for d in "$@"; do
    "$server" --print-log "$d" $from > "$tmp/$i" || { rm -rf "$tmp"; return 2; }
    if out_of_order; then
      awk '$3 != "snapshot" { print $1, $3 }' "$tmp/$i" | sort -n -k1,1 > "$tmp/$i.s" &&
        mv "$tmp/$i.s" "$tmp/$i"
    fi
    names+=("$(basename "${d%/}")")
    i=$((i + 1))
  done
  if [ "$prefix" = 1 ]; then
    local last ends
    for ((j = 0; j < i; j++)); do
      last=$(tail -1 "$tmp/$j" | cut -d' ' -f1)
      if [ -z "$bound" ] || [ "${last:--1}" -lt "$bound" ]; then bound=${last:--1}; fi
    done
    ends=$(for ((j = 0; j < i; j++)); do
             awk -v b="$bound" '$1 + 0 <= b { e = $1 " " $2 } END { print e }' "$tmp/$j"
           done | sort -u)
    if [ "$(printf '%s\n' "$ends" | wc -l)" = 1 ] && [ -n "$ends" ] && ! out_of_order; then
      rm -rf "$tmp"
      prefix_agreed=$ends
      say "commit logs equal up to seqno $bound"
      return 0
    fi
    for ((j = 0; j < i; j++)); do
      d=${*:j+1:1}
      "$server" --print-log "$d" | awk -v b="$bound" '$1 + 0 <= b' > "$tmp/$j" ||
        { rm -rf "$tmp"; return 2; }
      if out_of_order; then
        awk '$3 != "snapshot" { print $1, $3 }' "$tmp/$j" | sort -n -k1,1 > "$tmp/$j.s" &&
          mv "$tmp/$j.s" "$tmp/$j"
      fi
    done
  fi
  local first=
  for ((j = 1; j < i; j++)); do
    local at
    at=$(awk 'FILENAME == ARGV[1] { a[$1] = $2; oa[++na] = $1; next }
              { b[$1] = $2; ob[++nb] = $1 }
              END {
                for (k = 1; k <= na; k++) {
                  s = oa[k]
                  if ((s in b) && a[s] != b[s]) { print s; exit }
                }
                la = na ? oa[na] : -1; lb = nb ? ob[nb] : -1
                if (la == lb) exit
                if (la < lb) { for (k = 1; k <= nb; k++) if (ob[k] > la) { print ob[k]; exit } }
                else { for (k = 1; k <= na; k++) if (oa[k] > lb) { print oa[k]; exit } }
              }' "$tmp/0" "$tmp/$j")
    if [ -n "$at" ] && { [ -z "$first" ] || [ "$at" -lt "$first" ]; }; then first=$at; fi
  done
  if [ -n "$first" ]; then
    say "commit logs differ: first differing seqno $first"
    explain_logs "$tmp" "$first" "${names[@]}"
    keep_logs=1
  fi
  rm -rf "$tmp"
  [ -z "$first" ] || return 1
  say "commit logs equal${bound:+ up to seqno $bound}"
  return 0
}

# explain_logs TMP FIRST NAME...: how the logs TMP/0.. (of the named nodes, as
# --print-log writes them) differ, the first differing seqno being FIRST.  A log alone
# is at fault when it names a seqno twice or out of order, or when a record's digest
# does not follow from the one before it anywhere but at a loaded snapshot (the first
# record).  Between the logs: over the seqnos every log covers (past each one's first
# record and up to the lowest last one), the seqnos some logs hold and others lack,
# with their write sets; where a log holds such a write set at another seqno; and each
# log's records around the first such seqno (or around FIRST when there is none).
explain_logs() {
  local tmp=$1 firstdiff=$2; shift 2
  local names=("$@") n=$#
  awk -v nn="$n" '
    { f = FILENAME; sub(/.*\//, "", f); f++ }
    {
      s = $1 + 0
      if (++idx[f] == 1) { start[f] = $3 == "snapshot" ? s : s - 1 }
      else {
        if ((s in on) && index(on[s], " " f " ")) {
          if (++nself[f] <= 5)
            printf "S %d seqno %d logged again (record %d, after seqno %d)\n", f, s, idx[f], last[f]
        } else if (s <= last[f]) {
          if (++nself[f] <= 5)
            printf "S %d seqno %d logged after seqno %d (record %d): out of order\n", f, s, last[f], idx[f]
        }
        if ($3 == "snapshot" && ++nself[f] <= 5)
          printf "S %d record %d (seqno %d) does not follow the digest of the record before it\n", f, idx[f], s
      }
      last[f] = s
      if (!(s in on)) { on[s] = " "; sum[s] = $3 }
      if (!index(on[s], " " f " ")) { on[s] = on[s] f " "; cnt[s]++ }
    }
    END {
      lo = ""; hi = ""
      for (k = 1; k <= nn; k++) {
        if (!(k in idx)) { printf "S %d holds no record\n", k; continue }
        if (lo == "" || start[k] > lo) lo = start[k]
        if (hi == "" || last[k] < hi) hi = last[k]
      }
      printf "R %s %s\n", lo, hi
      for (s in on) {
        if (s + 0 <= lo || s + 0 > hi || cnt[s] == nn) continue
        lack = ""
        for (k = 1; k <= nn; k++) if ((k in idx) && !index(on[s], " " k " ")) lack = lack k ","
        printf "M %d %s %s %s\n", s, lack, on[s], sum[s]
      }
    }' "$tmp"/[0-9]* > "$tmp/explain" 2>&1 || true
  local line k
  while read -r line; do
    set -- $line
    k=$2; shift 2
    say "  ${names[$k - 1]}'s own log: $*"
  done < <(grep '^S ' "$tmp/explain")
  local lo hi
  read -r _ lo hi < <(grep '^R ' "$tmp/explain" || echo "R ? ?")
  grep '^M ' "$tmp/explain" | sort -k2,2n > "$tmp/missing" || true
  local total; total=$(wc -l < "$tmp/missing")
  say "  seqnos held by some logs and not by others, over $lo..$hi (each log's range past its first record): $total"
  local around=$firstdiff s lack sumc
  [ "$total" -gt 0 ] && around=$(head -1 "$tmp/missing" | cut -d' ' -f2)
  local -A shown=()
  while read -r _ s lack sumc; do
    for k in ${lack//,/ }; do
      shown[$k]=$(( ${shown[$k]:-0} + 1 ))
      [ "${shown[$k]}" -le 5 ] || continue
      local elsewhere=
      [ "$sumc" != snapshot ] &&
        elsewhere=$(awk -v c="$sumc" -v s="$s" '$3 == c && $1 != s { printf " %s", $1 }' "$tmp/$((k - 1))" | cut -c1-80)
      say "  seqno $s (write set $sumc) is not in ${names[$k - 1]}'s log${elsewhere:+; it holds that write set at seqno(s)$elsewhere}"
    done
  done < <(awk '{ print $1, $2, $3, $NF }' "$tmp/missing")
  for k in "${!shown[@]}"; do
    say "  ${names[$k - 1]} lacks ${shown[$k]} seqno(s) that another log holds"
  done
  local digests=
  for ((k = 0; k < n; k++)); do
    digests+="${digests:+, }${names[$k]} $(awk -v s="$firstdiff" '$1 == s { d = $2 } END { print (d == "" ? "(none)" : d) }' "$tmp/$k")"
  done
  say "  digests at seqno $firstdiff: $digests"
  for ((k = 0; k < n; k++)); do
    say "  ${names[$k]}'s records around seqno $around: $(awk -v s="$around" '
      { r = $1 (($3 == "snapshot") ? "(snapshot)" : "") }
      $1 + 0 < s { b1 = b2; b2 = b3; b3 = r; next }
      { a = a " " r; if (++na >= 3) exit }
      END { print b1 " " b2 " " b3 " |" a }' "$tmp/$k")"
  done
}

# ---- checking histories ------------------------------------------------------------

# check_history FINAL_DIR...: over the commit logs of every node that ran (the data
# directories in history_dirs; each record keeps the commit's seqno, its rows and the
# commit-order digest after it; a loaded snapshot is one record holding the whole
# table) and the commits its clients got acknowledged (DIR.acked beside each, lines
# "<seqno> <checksum>"):
#  - no seqno holds different write sets on two nodes: the checksum of each record's
#    rows is compared across every log, also those of nodes killed or stopped before
#    the end (a node's log holds only what it committed, so a prefix must agree too);
#  - every acknowledged commit is in the log of every node that ran to the end (the
#    FINAL_DIRs) at its seqno with its checksum; a node that joined by snapshot holds
#    what came before the snapshot in its table only, so that part is not looked for;
#  - each log's digests follow one another but at a loaded snapshot, its first record.
# A failure keeps the run's logs (keep_logs).
check_history() {
  local tmp; tmp=$(mktemp -d)
  local d f n fin
  for d in "${history_dirs[@]}"; do
    [ -d "$d" ] || continue
    d=${d%/}; n=$(basename "$d"); fin=0
    for f in "$@"; do [ "$f" = "$d" ] && fin=1; done
    if ! "$server" --print-log "$d" > "$tmp/$n.log"; then
      fail "cannot read the commit log of $n"; rm -rf "$tmp"; return 1
    fi
    sed "s/^/L $n $fin /" "$tmp/$n.log" >> "$tmp/all"
  done
  for d in "${history_dirs[@]}"; do
    d=${d%/}; f=$d.acked
    [ -f "$f" ] && sed "s/^/A $(basename "$d") /" "$f" >> "$tmp/all"
  done
  local res
  touch "$tmp/all"
  res=$(awk '
    $1 == "L" && NF == 6 {
      n = $2; s = $4 + 0; sum = $6
      # A loaded snapshot is the first record of its log; a record further on whose
      # digest does not follow from the one before it shows a log that lost a commit
      # (or holds one twice, or out of order): not a snapshot to look past.
      if (sum == "snapshot" && ++rec[n] > 1) {
        if (++nbreak <= 3) printf "%s: the commit-order digest of seqno %d does not follow from the record before it\n", n, s
        next
      }
      if (sum == "snapshot") { snap[n] = s; next }
      rec[n]++
      if ((s in ws) && ws[s] != sum && !(s in bad)) {
        bad[s] = 1
        if (++nbad <= 3) printf "seqno %d: write set %s on %s, %s on %s\n", s, ws[s], who[s], sum, n
      }
      if (!(s in ws)) { ws[s] = sum; who[s] = n; nws++ }
      if ($3 == 1) { fin[n] = 1; has[n, s] = sum }
      next
    }
    $1 == "A" && NF == 4 { na++; as[na] = $3 + 0; asum[na] = $4; aby[na] = $2 }
    END {
      for (k = 1; k <= na; k++)
        for (n in fin) {
          if ((n in snap) && as[k] <= snap[n]) continue
          if (!((n, as[k]) in has)) why = "missing on " n
          else if (has[n, as[k]] != asum[k]) why = "another write set (" has[n, as[k]] ") on " n
          else continue
          if (++nmiss <= 3) printf "acknowledged commit %d (%s, a client of %s): %s\n", as[k], asum[k], aby[k], why
        }
      printf "RESULT %d %d %d %d %d\n", nbad, nmiss, na, nws, nbreak
    }' "$tmp/all" 2>&1)
  rm -rf "$tmp"
  printf '%s\n' "$res" | { grep -v '^RESULT' || true; } | sed 's/^/group: /'
  local r; r=$(printf '%s\n' "$res" | grep '^RESULT') || { fail "the history check did not run"; return 1; }
  set -- $r
  check "no seqno with different write sets on two nodes ($5 seqnos)" [ "$2" = 0 ]
  check "every acknowledged commit on every node ($4 acknowledged)" [ "$3" = 0 ]
  check "every commit log's digests follow one another (a snapshot only first)" [ "$6" = 0 ]
  [ "$2$3$6" = 000 ] || keep_logs=1
}

# check_views DIR...: no node (its output in DIR.out) ever logged a primary view of at most half the members of its
# last primary view (a primary minority), but where the driver let the quorum shrink
# (allow_shrink).
check_views() {
  local d out bad=
  for d in "$@"; do
    out=${d%/}.out
    [ -f "$out" ] || continue
    local v
    # Each such line lets one shrink below a majority pass (the views it causes may come
    # after the next line, as when the nodes stop one after another); a view that grows
    # ends what was let pass.
    v=$(awk '/^---- quorum may shrink/ { allow++; next }
             /view: primary, [0-9]+ member/ {
               for (k = 1; k < NF; k++) if ($k == "primary,") m = $(k + 1) + 0
               if (2 * m <= last) {
                 if (allow == 0) { printf "a primary view of %d after one of %d", m, last; exit }
                 allow--
               } else if (m > last) allow = 0
               last = m
             }' "$out")
    [ -n "$v" ] && bad+="${bad:+; }$(basename "$out" .out): $v"
  done
  check "never a primary minority${bad:+ ($bad)}" [ -z "$bad" ]
}

find_bin() {
  if [ -n "$bin" ]; then bin=$(cd "$bin" && pwd); return; fi
  bin=$root/build/release
  if [ ! -x "$bin/server/orvane-server" ] || [ ! -f "$bin/liborvane_provider.so" ] ||
     [ ! -x "$bin/velkd" ]; then
    "$root/scripts/install-deps.sh"
    if [ ! -f "$bin/build.ninja" ]; then
      cmake -S "$root" -B "$bin" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORV_TESTS=OFF -DORV_BENCH=OFF
    fi
    cmake --build "$bin" --parallel "$(nproc)" --target orvane_provider orvane-server velkd
  fi
}

server_of() {
  if [ -x "$bin/server/orvane-server" ]; then echo "$bin/server/orvane-server"
  else echo "$bin/orvane-server"; fi
}

scenario_list="kill9 join transfer recover arbitrator tls order0 none cutlog campaign measure"
if [ "$compare" = 2 ]; then
  cat <<'EOF'
kill9       kill -9 one of three under load: two stay primary and commit; the restarted
            node rejoins by incremental transfer (IST)
join        a fourth node from a cleanly stopped member's table and saved state joins by
            IST alone; an empty node joins by snapshot
transfer    small caches: a node stopped further behind than any donor's cache falls
            back to a snapshot; a snapshot damaged on the way leaves its joiner without a
            state and its saved state unsafe, asking again at the next primary view
recover     all three killed at once and restarted: the group re-forms primary from its
            saved view without bootstrap; pc.weight and pc.bootstrap set at run time
arbitrator  two servers and velkd: kill -9 of one server leaves the other primary
tls         links and IST over TLS with a CA and node certificates made at run time; a
            node with a foreign certificate is refused
order0      commit-order mode 0 (repl.commit_order=0) in a group of two: a node joins
            a group past seqno 65535 and both commit
none        the snapshot method "none": a node restarted far behind the group and an
            empty node each take the group's state and become full members
cutlog      a cleanly stopped node whose commit log lost its tail restarts from its
            server's lower position and gets back what it lost
campaign    (root only) three nodes in network namespaces of their own: 2|1 partition
            and heal (a weight change and a clean stop during it), 2|2 of four and
            heal, a one-way cut, 5 % loss everywhere, 30 % on one node, 50+-10 ms on one
            link, a stall past the suspect timeout, a flapping link, installs refused
            while the membership changes, kill -9 during IST, velkd cut away and back
            (two nodes and velkd); --cases "A B" runs only those, also stcut (a
            joiner cut off again while its state request is in flight and the two
            commit; a campaign that may run it runs over TLS); with --random SEC
            [--seed N] seeded random cases for SEC seconds instead, stcut among them
measure     (a benchmark) kill -9 of one of three: the time to the next primary view;
            then, --missing N (100000) write sets later, its restart: the time from
            start to SYNCED by IST; "figure:" lines
EOF
  exit 0
fi

if [ "$compare" = 1 ]; then
  [ $# -ge 1 ] || { echo "group.sh: --compare needs data directories" >&2; exit 2; }
  find_bin
  server=$(server_of)
  compare_logs "$server" "$@" || failed=1
  history_dirs=("$@")
  check_history "$@"
  check_views "$@"
  exit "$failed"
fi

case "$nodes" in ''|*[!0-9]*) echo "group.sh: -n: '$nodes' is not a number" >&2; exit 2 ;; esac
[ "$nodes" -ge 1 ] && [ "$nodes" -le 50 ] || { echo "group.sh: -n must be 1..50" >&2; exit 2; }
if [ -n "$scenario" ]; then
  case " $scenario_list " in *" $scenario "*) ;; *)
    echo "group.sh: unknown scenario '$scenario' (see --scenarios)" >&2; exit 2 ;; esac
  [ "$nodes_given" = 1 ] || nodes=3
  [ "$nodes" -ge 2 ] || { echo "group.sh: a scenario needs a group of at least 2" >&2; exit 2; }
fi
find_bin
server=$(server_of)
provider=$bin/liborvane_provider.so

# ---- the nodes ---------------------------------------------------------------------

work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-group.XXXXXX")
# Ports: a block of 10 per node from a base drawn from this run's process id, so that
# runs side by side rarely meet; group port = base, IST port = base + 1; snapshots pick
# their own.  Node 0 is the arbitrator's slot, and two more slots are kept for nodes a
# scenario adds.  The blocks stay below the kernel's range of outgoing ports, and a
# block with a port already in use is passed over.
span=$((10 * (nodes + 3)))
base=$((10000 + ($$ % 2000) * 10))
if command -v ss >/dev/null 2>&1; then
  for _ in $(seq 200); do
    [ -z "$(ss -Htan "( sport >= :$base and sport < :$((base + span)) )" 2>/dev/null)" ] && break
    base=$((10000 + (base - 10000 + span) % 20000))
  done
fi
node_port() { echo $((base + 10 * $1)); }
declare -A pids      # node -> process id of the running process
declare -A last_commits last_time_ms last_rate # of the node's last status line
declare -A fatal_ok  # node -> a FATAL line is expected of it (kill during IST, ...)
members=$nodes       # the slots the group address lists
tls=0
durations=$duration
together=0           # nodes start their workloads at one signal (SIGUSR2)

# Where node I listens: 127.0.0.1, or its address in its own network namespace.
netns=
# The arbitrator (slot 0) has the namespace after the nodes' slots.
ns_of() { if [ "$1" = 0 ]; then echo $((members + 1)); else echo "$1"; fi; }
host_of() { if [ -n "$netns" ]; then echo "198.18.0.$(ns_of "$1")"; else echo 127.0.0.1; fi; }

# The group address: one node alone uses the loop-back backend; a group lists every
# member's group port (the arbitrator's too when there is one).
arb=0
group_url() {
  if [ "$members" = 1 ] && [ "$arb" = 0 ]; then echo "dummy://"; return; fi
  local list= k
  for ((k = 1 - arb; k <= members; k++)); do
    list+="${list:+,}$(host_of "$k"):$(node_port "$k")"
  done
  echo "tessel://$list"
}

tls_options() { # tls_options NAME [CA]: the TLS keys for a member with certificate NAME
  local ca=${2:-ca}
  echo "socket.ssl=yes; socket.ssl_ca=$work/tls/$ca.pem; socket.ssl_cert=$work/tls/$1.pem; socket.ssl_key=$work/tls/$1.key"
}

# provider_options I: node I's own listen and IST addresses and the run's options.
provider_options() {
  local i=$1 port; port=$(node_port "$1")
  local h; h=$(host_of "$i")
  local o="plenk.listen_addr=tcp://$h:$port"
  o+="; ist.recv_addr=$([ "$tls" = 1 ] && echo ssl || echo tcp)://$h:$((port + 1))"
  [ "$tls" = 1 ] && o+="; $(tls_options "node$i")"
  [ -n "$co_mode" ] && o+="; repl.commit_order=$co_mode"
  [ -n "$popts" ] && o+="; $popts"
  echo "$o"
}

# workload_args I: node I's workload options, in the array wargs.  The causal writes of
# mix go to node I's causal log, read back by the next node of the group.
workload_args() {
  wargs=()
  [ -n "$workload" ] || return 0
  wargs=(--workload "$workload")
  [ -n "${blob_max:-}" ] && wargs+=(--blob-max "$blob_max")
  [ "$workload" = mix ] || return 0
  local peer=$(( $1 % nodes + 1 ))
  [ "$nodes" -ge 2 ] && [ "$peer" != "$1" ] || return 0
  wargs+=(--causal-log "$work/node$1.causal" --causal-peer "$work/node$peer.causal")
}

# start_node I [--bootstrap] [server options...]: starts node I on its data directory
# (kept across restarts), its output appended to node<I>.out.
start_node() {
  local i=$1; shift
  local args=(--provider "$provider" --name "node$i" --data-dir "$work/node$i"
              --status-file "$work/node$i.status" --control "$work/node$i.control"
              --cluster-url "$(group_url)" --duration "$durations" --hold --interval 1
              --seed "$i" --acked-log "$work/node$i.acked")
  if [ "$(group_url)" != "dummy://" ]; then
    local port; port=$(node_port "$i")
    args+=(--address "$(host_of "$i"):$port" --incoming "$(host_of "$i"):$((port + 1))"
           --options "$(provider_options "$i")" --sst-method "${sst_method:-socket}")
  fi
  workload_args "$i"
  args+=("${wargs[@]}")
  [ -n "${node_clients[$((i - 1))]:-}" ] && args+=(--clients "${node_clients[$((i - 1))]}")
  [ "$together" = 1 ] && args+=(--wait-start)
  rm -f "$work/node$i.status"
  echo "---- start $(date +%T)" >> "$work/node$i.out"
  local in_ns=()
  [ -n "$netns" ] && in_ns=(ip netns exec "$netns-n$i")
  "${in_ns[@]}" "$server" "${args[@]}" "$@" "${extra[@]}" >> "$work/node$i.out" 2>&1 &
  pids[$i]=$!
  say "node$i: pid $!, data $work/node$i, port $(node_port "$i")"
}

# start_arbitrator: velkd in slot 0, in the foreground of a background job.
start_arbitrator() {
  local port; port=$(node_port 0)
  local o="plenk.listen_addr=tcp://$(host_of 0):$port"
  [ "$tls" = 1 ] && o+="; $(tls_options velkd)"
  mkdir -p "$work/velkd"
  local in_ns=()
  [ -n "$netns" ] && in_ns=(ip netns exec "$netns-n$(ns_of 0)")
  (cd "$work/velkd" && exec "${in_ns[@]}" "$bin/velkd" --group orvane --address "$(group_url)" \
     --name velkd --options "$o") >> "$work/velkd.out" 2>&1 &
  pids[0]=$!
  say "velkd: pid $!, port $port"
}

status_of() { cat "$work/node$1.status" 2>/dev/null || true; }
field() { # field NAME LINE
  local v=${2##* $1=}; [ "$v" = "$2" ] && v=${2#$1=}; echo "${v%% *}"
}
seqno_of() { local s; s=$(field seqno "$(status_of "$1")"); echo "${s:--1}"; }
state_of() { field state "$(status_of "$1")"; }
# running I: node I's process is alive (one that has exited but is not yet waited for
# is not).
running() {
  local p=${pids[$1]:-} st
  [ -n "$p" ] && kill -0 "$p" 2>/dev/null || return 1
  st=$(cat "/proc/$p/stat" 2>/dev/null) || return 1
  st=${st##*) }
  [ "${st%% *}" != Z ]
}

report() { # one line per node; the rate between the node's last two status lines
  local i
  for i in $(printf '%s\n' "${!pids[@]}" | sort -n); do
    [ "$i" = 0 ] && continue
    if ! running "$i"; then continue; fi
    local line; line=$(status_of "$i")
    [ -n "$line" ] || { say "node$i: starting"; continue; }
    # time: the node's clock when it wrote the line, in ms (a line without it counts
    # as a second after the last).
    local c t prev dt; c=$(field commits "$line"); t=$(field time "$line")
    t=${t//[!0-9]/}
    prev=${last_commits[$i]:-0}
    dt=$((${t:-0} - ${last_time_ms[$i]:-0}))
    if [ -z "${last_time_ms[$i]:-}" ] || [ -z "$t" ] || [ "$dt" -lt 0 ]; then dt=1000; fi
    [ "$c" -lt "$prev" ] && prev=0
    # The same line as last time: its rate stands.
    if [ "$dt" -gt 0 ]; then last_rate[$i]=$(((c - prev) * 1000 / dt)); fi
    last_commits[$i]=$c
    last_time_ms[$i]=${t:-}
    say "node$i: state $(field state "$line"), ${last_rate[$i]:-0} commits/s, position $(field seqno "$line")"
  done
}

# wait_for SECONDS WHAT CMD...: polls CMD until it holds, printing progress each second;
# 1 (and a line naming WHAT) when SECONDS pass first.
wait_for() {
  local limit=$1 what=$2; shift 2
  local start=$SECONDS next=$((SECONDS + 1))
  until "$@"; do
    if [ $((SECONDS - start)) -ge "$limit" ]; then
      say "timed out after ${limit} s waiting for $what"
      return 1
    fi
    if [ "$SECONDS" -ge "$next" ]; then report; next=$((SECONDS + 1)); fi
    sleep 0.2
  done
}

is_synced() { running "$1" && [ "$(state_of "$1")" = synced ]; }
waiting() { [ "$(field workload "$(status_of "$1")")" = waiting ]; }
# primary_of I N: node I is in a primary component of N members.
primary_of() {
  local line; line=$(status_of "$1")
  running "$1" && [ "$(field members "$line")" = "$2" ] &&
    case "$(field state "$line")" in synced|primary) true ;; *) false ;; esac
}
all_synced() { local i; for i in "$@"; do is_synced "$i" || return 1; done; }
passes() { [ "$(seqno_of "$1")" -ge "$2" ]; } # passes I SEQNO
all_pass() { local s=$1 i; shift; for i in "$@"; do passes "$i" "$s" || return 1; done; }

live_nodes() {
  local i
  for i in $(printf '%s\n' "${!pids[@]}" | sort -n); do
    [ "$i" != 0 ] && running "$i" && echo "$i"
  done
  return 0
}

# settled: every live node's workload is done and all stand at one position.
settled() {
  local i s= line
  for i in $(live_nodes); do
    line=$(status_of "$i")
    [ "$(field workload "$line")" = done ] || return 1
    [ -z "$s" ] && s=$(field seqno "$line")
    [ "$(field seqno "$line")" = "$s" ] || return 1
  done
}

end_workloads() { local i; for i in $(live_nodes); do kill -USR1 "${pids[$i]}" 2>/dev/null || true; done; }

kill_node() { # kill_node I SIGNAL: and waits for it when the signal ends it
  local i=$1 sig=$2
  say "node$i: kill -$sig"
  kill "-$sig" "${pids[$i]}" 2>/dev/null || true
  if [ "$sig" = 9 ] || [ "$sig" = KILL ]; then
    wait "${pids[$i]}" 2>/dev/null || true
    unset "pids[$i]"
  fi
}

# allow_shrink WHY: from here on a node's next primary view may be smaller than a
# majority of its last one (a member left cleanly, weights or a bootstrap set by hand);
# the check of the logged views starts over at this line in every node's output.
allow_shrink() {
  local out
  for out in "$work"/node*.out; do [ -f "$out" ] && echo "---- quorum may shrink: $1" >> "$out"; done
  return 0
}

# stop_node I: SIGTERM and its exit status, kept in rcs[I].
declare -A rcs
stop_node() {
  local i=$1 rc=0
  allow_shrink "$([ "$i" = 0 ] && echo velkd || echo "node$i") stopped"
  kill -TERM "${pids[$i]}" 2>/dev/null || true
  wait "${pids[$i]}" || rc=$?
  unset "pids[$i]"
  # Ctrl-C before a node was synced ends it with 1 and says so: not a failure.
  if [ "$rc" = 1 ] && [ "$interrupted" = 1 ] && [ "$i" != 0 ] &&
     since_start_has "$i" "interrupted before the node was synced"; then rc=0; fi
  rcs[$i]=$rc
  if [ "$rc" != 0 ]; then
    fail "$([ "$i" = 0 ] && echo velkd || echo "node$i") exited with $rc"
    tail -5 "$(out_of "$i")" | sed "s/^/group: node$i: /"
  fi
  return 0
}

set_option() { # set_option I "key=value": through the node's control file
  local i=$1
  case "$2" in pc.weight=*|pc.bootstrap=*) allow_shrink "'$2' on node$i" ;; esac
  printf '%s\n' "$2" > "$work/node$i.control.new"
  mv "$work/node$i.control.new" "$work/node$i.control"
  wait_for 10 "node$i to take '$2'" grep -qF "control: '$2': set" "$work/node$i.out"
}

not() { ! "$@"; }
# all_of CMD ARGS... -- NODES...: CMD NODE ARGS... holds for every node.
all_of() {
  local cmd=$1; shift
  local args=()
  while [ "$1" != -- ]; do args+=("$1"); shift; done
  shift
  local i
  for i in "$@"; do "$cmd" "$i" "${args[@]}" || return 1; done
}
output_has() { grep -qF -- "$2" "$(out_of "$1")"; }
out_of() { if [ "$1" = 0 ]; then echo "$work/velkd.out"; else echo "$work/node$1.out"; fi; }
# Lines of node I's output since its last start.
since_start() { awk '/^---- start/ { buf = "" } { buf = buf $0 "\n" } END { printf "%s", buf }' "$(out_of "$1")"; }
since_start_has() { since_start "$1" | grep -qF -- "$2"; }
any_since_start_has() { # any_since_start_has TEXT NODE...
  local text=$1 i; shift
  for i in "$@"; do since_start_has "$i" "$text" && return 0; done
  return 1
}

interrupted=0
stop_all() {
  local i
  for i in "${!pids[@]}"; do kill -TERM "${pids[$i]}" 2>/dev/null || true; done
}
trap 'interrupted=1; say "stopping the nodes"; stop_all' INT TERM
cleanup() {
  local i
  for i in "${!pids[@]}"; do kill -CONT "${pids[$i]}" 2>/dev/null || true; done
  for i in "${!pids[@]}"; do kill -KILL "${pids[$i]}" 2>/dev/null || true; done
  [ -n "$netns" ] && "$root/testing/netns/netns.sh" down "$netns" >/dev/null 2>&1
  if [ "$keep" = 1 ]; then
    say "kept $work"
    return
  fi
  # A failed run shows the end of every node's log.
  if [ "$failed" != 0 ]; then
    for i in "$work"/node*.out; do
      [ -f "$i" ] || continue
      say "last lines of $(basename "$i"):"
      tail -n 40 "$i" | cut -c1-300
    done
  fi
  if [ "$keep_logs" = 1 ]; then
    # The histories disagree: the commit logs, outputs and saved states stay, without
    # the write-set caches.
    rm -f "$work"/node*/orvane.cache* "$work"/node*/trovel.page.*
    say "the histories disagree: kept the run's logs in $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT


# finish: ends the workloads, waits for the live nodes to settle at one position,
# stops them and compares them (nodes killed or stopped before are not compared); the
# exit status of the run.
finish() {
  report
  local i
  # A node that ended by itself, unless a scenario expects it to stop.
  for i in $(printf '%s\n' "${!pids[@]}" | sort -n); do
    if ! running "$i" && [ -z "${fatal_ok[$i]:-}" ] && [ "$interrupted" = 0 ]; then
      fail "$([ "$i" = 0 ] && echo velkd || echo "node$i") died without being killed"
      tail -5 "$(out_of "$i")" | sed "s/^/group: /"
    fi
  done
  end_workloads
  if [ "$interrupted" = 0 ]; then
    wait_for 60 "the nodes to settle at one position" settled || failed=1
    local not_synced=
    for i in $(live_nodes); do is_synced "$i" || not_synced+=" node$i($(state_of "$i"))"; done
    check "every live node SYNCED at the end${not_synced:+, not:$not_synced}" [ -z "$not_synced" ]
  fi
  local dirs=() tables=() live
  # Every node not killed or stopped before: also those a Ctrl-C has ended meanwhile.
  live=$(printf '%s\n' "${!pids[@]}" | sort -n | grep -vx 0 || true)
  for i in $live; do stop_node "$i"; done
  [ -n "${pids[0]:-}" ] && stop_node 0
  for i in $live; do
    local out=$work/node$i.out pos dig tab
    pos=$(grep -o 'final position [^ ]*' "$out" | tail -1 | cut -d' ' -f3)
    dig=$(grep -o 'commit-order digest [0-9a-f]*' "$out" | tail -1 | cut -d' ' -f3)
    tab=$(grep -o 'table digest [0-9a-f]*' "$out" | tail -1 | cut -d' ' -f3)
    say "node$i: exit ${rcs[$i]}, position ${pos:-?}, digest ${dig:-?}, table ${tab:-?}"
    dirs+=("$work/node$i"); tables+=("${tab:-?}")
  done
  for out in "$work"/node*.out "$work"/velkd.out; do
    [ -f "$out" ] || continue
    i=$(basename "$out" .out); i=${i#node}
    if [ -z "${fatal_ok[$i]:-}" ] && grep -q 'FATAL' "$out"; then
      fail "$(basename "$out" .out) logged a FATAL line"
      grep -m 3 'FATAL' "$out" | sed "s/^/group: /"
    fi
  done
  if [ "${#dirs[@]}" -gt 0 ]; then
    compare_logs "$server" "${dirs[@]}" || failed=1
    history_dirs=("$work"/node*/)
    check_history "${dirs[@]}"
    if [ "$(printf '%s\n' "${tables[@]}" | sort -u | wc -l)" != 1 ]; then
      fail "the tables differ: ${tables[*]}"
    fi
    local groups
    groups=$(for d in "${dirs[@]}"; do
               grep -o 'final position [^ ]*' "${d}.out" | tail -1 | cut -d' ' -f3 | cut -d: -f1
             done | sort -u | wc -l)
    [ "$groups" = 1 ] || fail "the nodes ended in different groups"
  fi
  check_views "$work"/node*/
  check_workload "${dirs[@]}"
  if [ "$failed" = 0 ]; then say "PASSED${scenario:+: $scenario}"; else say "FAILED${scenario:+: $scenario}"; fi
  return "$failed"
}

# check_workload FINAL_DIR...: the workload's own lines in every node's output (each
# run of a node prints them at its end; a killed run prints none): its counts summed
# over all runs, the invariants on every node, causal reads, and the counters of the
# nodes that ran to the end against the increments acknowledged anywhere.
check_workload() {
  local w=${workload:-blind} out f
  local -a finals=("$@")
  local -a outs=()
  for out in "$work"/node*.out; do [ -f "$out" ] && outs+=("$out"); done
  [ "${#outs[@]}" -gt 0 ] || return 0
  local sums
  sums=$(cat "${outs[@]}" | awk -v w="$w" '
    index($0, "orvane-server: workload " w ": ") == 1 {
      n++
      for (i = 1; i <= NF; i++) {
        if ($(i + 1) == "certification") cf += $i
        if ($(i + 1) == "abort(s)") ab += $i
        if ($(i + 1) == "replay(s),") rp += $i
        if ($(i + 1) == "causal" && $(i + 2) == "read(s)") cr += $i
        if ($(i + 1) == "isolated") iso += $i
        if ($(i + 1) == "preordered") po += $i
        if ($(i + 1) == "missed,") { v = $i; sub(/^\(/, "", v); cm += v }
      }
    }
    /invariants BROKEN/ { bad++ }
    END { printf "%d %d %d %d %d %d %d %d %d\n", n, cf, ab, rp, cr, cm, iso, po, bad }')
  set -- $sums
  say "workload $w: $2 certification failure(s), $3 abort(s) asked by appliers, $4 replay(s), $7 isolated statement(s), $8 preordered write set(s), $5 causal read(s) ($6 missed) over $1 run(s)"
  check "the invariants held after every commit on every node" [ "$9" = 0 ]
  check "every causal read saw the write it followed" [ "$6" = 0 ]
  if [ "$w" = bank ] && [ "$nodes" -ge 3 ] && [ "$1" -gt 0 ]; then
    check "certification resolved conflicts of the bank's clients ($2)" [ "$2" -gt 0 ]
  fi
  case "$w" in counter|mix) ;; *) return 0 ;; esac
  # Counters: every increment a client got acknowledged is in the value (more only
  # when a node was killed between its commit and the acknowledgement).
  local restarts=0 o
  for o in "${outs[@]}"; do [ "$(grep -c '^---- start' "$o")" -le 1 ] || restarts=1; done
  local d line
  for d in "${finals[@]}"; do
    line=$(grep -a 'counters (value/acknowledged here):' "$d.out" | tail -1)
    [ -n "$line" ] || continue
    local res
    res=$(cat "$work"/node*.acked.counters 2>/dev/null | awk -v line="$line" -v exact="$restarts" '
      { acked[$1]++ }
      END {
        n = split(line, f, " ")
        for (i = 1; i <= n; i++) {
          if (f[i] !~ /^ctr[0-9]+=/) continue
          split(f[i], kv, "="); split(kv[2], va, "/")
          k = kv[1]; v = va[1] + 0; a = acked[k] + 0
          if (v < a || (exact == 0 && v != a)) printf "%s=%d with %d acknowledged ", k, v, a
        }
      }')
    check "$(basename "$d")'s counters hold every acknowledged increment${res:+: $res}" [ -z "$res" ]
  done
}

# start_group: node 1 bootstraps, the others join one after another (a donor serves
# one snapshot at a time).
start_group() {
  start_node 1 --bootstrap
  wait_for 60 "node1 to be synced" is_synced 1 || return 1
  local i
  for ((i = 2; i <= nodes; i++)); do
    start_node "$i"
    wait_for 60 "node$i to be synced" is_synced "$i" || return 1
  done
}

# ---- scenarios -----------------------------------------------------------------------

under_load() { # under_load N NODES...: waits for N more commits on every one of NODES
  local n=$1; shift
  local s=-1 i
  for i in "$@"; do [ "$(seqno_of "$i")" -gt "$s" ] && s=$(seqno_of "$i"); done
  wait_for 60 "$n more commits on nodes $*" all_pass $((s + n)) "$@"
}

scenario_kill9() {
  durations=0
  # Rows of 1 KiB: the gap of write sets that the donor is killed streaming is then far
  # more than the sockets between donor and joiner can hold.
  extra=(--ws-size 1024 "${extra[@]}")
  # The load goes on while a restarted node joins: on a busy machine that takes seconds,
  # and the gap grows with them.  Caches that hold it keep both rejoins incremental.
  popts="trovel.size=512M${popts:+; $popts}"
  start_group || return 1
  under_load 300 1 2 3 || return 1
  kill_node 3 9
  check "the other two form the next primary view" \
    wait_for 60 "a primary view of two" all_of primary_of 2 -- 1 2
  check "and keep committing" under_load 300 1 2
  start_node 3
  check "the restarted node is synced again" wait_for 60 "node3 to be synced" is_synced 3
  check "it rejoined by IST, without a snapshot" since_start_has 3 "no snapshot needed"
  check "all three commit again" under_load 200 1 2 3
  donor_killed_during_ist
}

# exited I: node I's process has ended (a zombie not yet waited for counts).
exited() {
  [ -n "${pids[$1]:-}" ] || return 0
  local st; st=$(ps -o stat= -p "${pids[$1]}" 2>/dev/null || true)
  [ -z "$st" ] || [ "${st#Z}" != "$st" ]
}
# reap I: waits for node I, which has ended, and forgets it; its status in rcs[I].
reap() {
  local rc=0
  wait "${pids[$1]}" 2>/dev/null || rc=$?
  rcs[$1]=$rc
  unset "pids[$1]"
}
log_size() { stat -c %s "$work/node$1/commits.log" 2>/dev/null || echo 0; }

# Kill -9 of the donor while node 3 receives an incremental transfer: node 3 stops, its
# saved state marked corrupt, and comes back by snapshot.  Node 1 weighs 3, more than
# the two others together, so that it stays primary alone once the donor is gone and
# the joiner has stopped.
donor_killed_during_ist() {
  check "pc.weight=3 set on node1" set_option 1 "pc.weight=3"
  stop_node 3
  # A gap of write sets (some 40 MiB) far more than the sockets between donor and
  # joiner hold, so that the donor is still sending when it is killed.
  under_load 40000 1 2 || return 1
  local size; size=$(log_size 3)
  fatal_ok[3]=1
  start_node 3 --donor "node2,"
  # The first write set applied shows the transfer under way.
  local k=0
  until [ "$(log_size 3)" -gt "$size" ] || exited 3 || [ $k -ge 6000 ]; do
    sleep 0.01; k=$((k + 1))
  done
  allow_shrink "node1 weighs 3, more than the two others together"
  kill_node 2 9
  check "node3 stops" wait_for 60 "node3 to stop" exited 3
  # Still running, it would share its data directory with the restart below.
  if exited 3; then reap 3; else kill_node 3 9; fi
  check "node3 stopped on the broken transfer" \
    output_has 3 "receiving IST failed, node restart required"
  check "node3 logged no other FATAL line" \
    test "$(grep FATAL "$work/node3.out" | grep -vc "receiving IST failed")" = 0
  check "node3's saved state is marked corrupt (no position)" no_saved_position 3
  check "node1 stays primary alone" wait_for 60 "node1 primary alone" primary_of 1 1
  start_node 2
  check "node2 rejoins" wait_for 60 "node2 synced" is_synced 2
  start_node 3
  check "node3 comes back" wait_for 60 "node3 synced" is_synced 3
  check "node3 came back by snapshot" since_start_has 3 "loaded a snapshot"
  check "all three commit again" under_load 200 1 2 3
}

scenario_join() {
  durations=0
  members=$((nodes + 3))
  start_group || return 1
  under_load 300 1 2 3 || return 1
  # A fourth node from node 3's table and saved state, without its view file.
  stop_node 3
  nodes=$((nodes + 1)); local n4=$nodes
  cp -a "$work/node3" "$work/node$n4"
  rm -f "$work/node$n4/orvview.dat"
  start_node "$n4"
  check "node$n4 from a stopped member's state is synced" wait_for 60 "node$n4 synced" is_synced "$n4"
  check "node$n4 joined by IST, without a snapshot" since_start_has "$n4" "no snapshot needed"
  # An empty node.
  nodes=$((nodes + 1)); local n5=$nodes
  start_node "$n5"
  check "the empty node$n5 is synced" wait_for 60 "node$n5 synced" is_synced "$n5"
  check "node$n5 joined by snapshot" output_has "$n5" "loaded a snapshot"
  check "all commit again" under_load 200 1 2 "$n4" "$n5"
}

scenario_recover() {
  durations=0
  # The provider's own lines say why a donor gave a snapshot.
  extra+=(--verbose)
  # Caches that survive the kill, so that laggards catch up by IST.
  popts="trovel.recover=yes${popts:+; $popts}"
  start_group || return 1
  under_load 300 1 2 3 || return 1
  say "kill -9 of all three"
  kill_node 1 9; kill_node 2 9; kill_node 3 9
  local i
  for i in 1 2 3; do start_node "$i"; done
  check "the group re-forms primary from its saved view, without bootstrap" \
    wait_for 90 "every node synced" all_synced 1 2 3
  check "it commits again" under_load 200 1 2 3
  # A node killed under load may hold a write set ordered but not yet stamped in its
  # cache; its cache then recovers only the run above that hole, and a laggard whose next
  # write set lies below it gets a snapshot instead, as the donor says.
  for i in 1 2 3; do
    if since_start_has "$i" "loaded a snapshot"; then
      check "node$i got a snapshot only because the donor's cache lacked its next write set" \
        any_since_start_has "not found from cache, falling back" 1 2 3
    else
      say "ok: node$i caught up without a snapshot"
    fi
  done
  # Weights at run time: node 1 outweighs the two others together; after they are
  # killed it is a minority by count but not by weight.
  check "pc.weight=3 set on node1" set_option 1 "pc.weight=3"
  under_load 50 1 2 3 || return 1
  kill_node 2 9; kill_node 3 9
  check "node1 stays primary on its weight, alone" wait_for 60 "node1 primary alone" primary_of 1 1
  check "and commits" under_load 100 1
  # Then with weight 1 beside node 2 it is half the group: node 2 killed, no quorum is
  # left, until pc.bootstrap makes node 1 primary by hand.
  check "pc.weight=1 set on node1" set_option 1 "pc.weight=1"
  start_node 2
  wait_for 60 "node2 synced" is_synced 2 || return 1
  wait_for 30 "node1 beside node2" primary_of 1 2 || return 1
  # A bootstrap by hand keeps every commit only when made on a node that holds them all.
  # Under load node 2 may commit write sets in its last moments that node 1 receives
  # only in the transitional view of node 2's loss, where a node left without quorum
  # orders nothing, and node 1 would then give their seqnos to other write sets.  So
  # the writes end first and both settle at one position before node 2 is killed.
  end_workloads
  wait_for 60 "nodes 1 and 2 to settle" settled || return 1
  kill_node 2 9
  check "node1 loses the primary component" wait_for 60 "node1 non-primary" not primary_of 1 2
  check "node1 is not primary alone" not primary_of 1 1
  check "pc.bootstrap=1 set on node1" set_option 1 "pc.bootstrap=1"
  check "node1 is primary again" wait_for 30 "node1 primary alone" primary_of 1 1
  start_node 2; start_node 3
  check "the others rejoin" wait_for 60 "every node synced" all_synced 1 2 3
  check "all commit again" under_load 100 1 2 3
}

scenario_arbitrator() {
  durations=0
  nodes=2; members=2; arb=1
  start_arbitrator
  start_node 1 --bootstrap
  wait_for 60 "node1 synced" is_synced 1 || return 1
  start_node 2
  wait_for 60 "both synced" all_synced 1 2 || return 1
  under_load 300 1 2 || return 1
  check "node1 sees the arbitrator" primary_of 1 3
  kill_node 2 9
  check "node1 stays primary with the arbitrator" wait_for 60 "node1 primary with velkd" primary_of 1 2
  check "and commits" under_load 300 1
  start_node 2
  check "node2 rejoins" wait_for 60 "node2 synced" is_synced 2
  check "both commit again" under_load 100 1 2
  check "velkd is still running" running 0
}

saved_of() { # saved_of I uuid|seqno: that line of node I's saved-state file
  sed -n "s/^$2: *//p" "$work/node$1/orvstate.dat" 2>/dev/null || true
}
no_saved_position() {
  [ "$(saved_of "$1" uuid)" = 00000000-0000-0000-0000-000000000000 ] &&
    [ "$(saved_of "$1" seqno)" = -1 ]
}
# The number of lines of node I's output since its last start that hold TEXT.
since_start_count() { since_start "$1" | grep -cF -- "$2" || true; }

scenario_transfer() {
  durations=0
  # Caches of 1 MiB: a few seconds of load wrap them, so that a node stopped meanwhile
  # is further behind than any donor's cache.
  popts="trovel.size=1M; trovel.page_size=1M${popts:+; $popts}"
  start_group || return 1
  under_load 300 1 2 3 || return 1
  # Nodes 3 and 2 stop cleanly, each keeping its position in its saved state; node 1
  # commits on alone, well past what its cache holds.
  stop_node 3
  wait_for 30 "node1 beside node2" all_of primary_of 2 -- 1 2 || return 1
  stop_node 2
  local p3 p2; p3=$(saved_of 3 seqno); p2=$(saved_of 2 seqno)
  check "nodes 3 and 2 saved their positions ($p3, $p2)" test "${p3:--1}" -ge 0 -a "${p2:--1}" -ge 0
  check "node1 stays primary alone" wait_for 30 "node1 primary alone" primary_of 1 1
  under_load 20000 1 || return 1
  # Node 3 asks with its position (a request that could be served by IST), but the
  # donor's cache no longer reaches back to it: a snapshot instead.
  start_node 3 --donor "node1," --damage-snapshots 1
  check "node3, far behind, is synced" wait_for 60 "node3 synced" is_synced 3
  check "node3 fell back to a snapshot" since_start_has 3 "loaded a snapshot"
  # Node 2, also far behind, asks node 3, whose snapshot is damaged on the way.
  start_node 2 --donor "node3,"
  check "node2's snapshot fails" wait_for 60 "node2's snapshot to fail" \
    since_start_has 2 "snapshot failed: snapshot stream does not read"
  check "node3 sent it as damaged" output_has 3 "donated a damaged snapshot"
  check "node2's saved state is unsafe (no position)" no_saved_position 2
  # It holds no state and waits for the next primary view: neither synced nor stopped.
  sleep 2
  check "node2 is still running" running 2
  check "node2 is not synced" not is_synced 2
  check "node2's saved state is still unsafe" no_saved_position 2
  # Node 3 leaves: at the next primary view node 2 asks again, and node 1 serves it.
  stop_node 3
  check "node2 asks again and is synced" wait_for 60 "node2 synced" is_synced 2
  check "node2 asked twice" test "$(since_start_count 2 "asking for a snapshot")" -ge 2
  check "node2 loaded a snapshot" since_start_has 2 "loaded a snapshot"
  start_node 3
  check "node3 is back" wait_for 60 "node3 synced" is_synced 3
  check "all commit again" under_load 200 1 2 3
}

# Commit-order mode 0: the servers order their own commits and the provider's commit
# order is never used, neither for a node's own transactions nor for what it applies.
# The second node joins a group past seqno 65535, more than one window of the order.
scenario_order0() {
  durations=0
  nodes=2; members=2
  popts="repl.commit_order=0${popts:+; $popts}"
  # The stand-in server takes its commit order from the provider: without it two of a
  # node's clients writing one row could commit out of order.  One client each.
  extra=(--clients 1 "${extra[@]}")
  start_node 1 --bootstrap
  wait_for 60 "node1 synced" is_synced 1 || return 1
  under_load 66000 1 || return 1
  start_node 2
  check "node2 joins a group past seqno 65535" wait_for 60 "node2 synced" is_synced 2
  check "both commit" under_load 3000 1 2
  # Commits in any order: the commit logs' digests, which chain the order of commits,
  # may differ between the nodes; the tables and the write set at each seqno may not.
  end_workloads
  wait_for 60 "the nodes to settle at one position" settled || return 1
  stop_node 2
  stop_node 1
  local t1 t2
  t1=$(grep -o 'table digest [0-9a-f]*' "$work/node1.out" | tail -1 | cut -d' ' -f3)
  t2=$(grep -o 'table digest [0-9a-f]*' "$work/node2.out" | tail -1 | cut -d' ' -f3)
  check "the tables agree (${t1:-?}, ${t2:-?})" test -n "$t1" -a "$t1" = "$t2"
  history_dirs=("$work/node1" "$work/node2")
  check_history "$work/node1" "$work/node2"
}

# The snapshot method "none": the server needs no data and takes the group's state as
# it is.  A node that stopped cleanly restarts far behind the group (more than one
# window of the monitors), then an empty node joins; each becomes a full member that
# commits at the group's pace.  Their tables lack what they skipped, so they stop
# before the comparison.
scenario_none() {
  durations=0
  nodes=3; members=3
  start_node 1 --bootstrap
  wait_for 60 "node1 synced" is_synced 1 || return 1
  start_node 2
  wait_for 60 "node2 synced" is_synced 2 || return 1
  under_load 300 1 2 || return 1
  stop_node 2
  local p2; p2=$(saved_of 2 seqno)
  check "node2 saved its position ($p2)" test "${p2:--1}" -ge 0
  under_load 70000 1 || return 1
  start_node 2 --sst-method none
  check "node2, restarted far behind with \"none\", is synced" \
    wait_for 60 "node2 synced" is_synced 2
  start_node 3 --sst-method none
  check "the empty node3 with \"none\" is synced" wait_for 60 "node3 synced" is_synced 3
  check "all three commit" under_load 3000 1 2 3
  stop_node 3
  stop_node 2
  check "node1 commits on" under_load 300 1
}

# flip_byte FILE OFFSET: the byte at OFFSET of FILE replaced by its complement.
flip_byte() {
  local b; b=$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')
  printf "\\$(printf %03o $((255 - b)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

# A node stops cleanly, its position saved; then its commit log loses its tail (a byte
# flipped in its middle: the log ends before it).  Restarted, its server names its true
# position, below the saved one: the transfer starts from there, and the node ends with
# every commit the others have.
scenario_cutlog() {
  durations=0
  nodes=2; members=2
  popts="trovel.size=256M${popts:+; $popts}"
  start_group || return 1
  under_load 3000 1 2 || return 1
  stop_node 2
  local size; size=$(log_size 2)
  flip_byte "$work/node2/commits.log" $((size / 2))
  under_load 300 1 || return 1
  # The server says where its log is damaged and starts only from its sound part when
  # told to; the provider then takes that lower position over its saved one.
  start_node 2 --log-damage sound
  check "node2 is synced" wait_for 60 "node2 synced" is_synced 2
  check "node2 started from its server's position, below the saved one" \
    since_start_has 2 "is behind the saved state"
  check "both commit" under_load 300 1 2
  # The whole log gone: the server holds nothing, and the node needs all of it back.
  stop_node 2
  rm -f "$work/node2/commits.log"
  under_load 300 1 || return 1
  start_node 2 --log-damage sound
  check "node2 without its commit log is synced" wait_for 60 "node2 synced" is_synced 2
  check "node2 took no position from its saved state" since_start_has 2 "The server holds no state"
  check "both commit again" under_load 300 1 2
}

# now: seconds since the epoch, to the nanosecond.
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
# until_within SECONDS CMD...: polls CMD every 10 ms; 1 when SECONDS pass first.
until_within() {
  local limit=$1 t0=$SECONDS; shift
  until "$@"; do
    [ $((SECONDS - t0)) -lt "$limit" ] || return 1
    sleep 0.01
  done
}
in_view() { case "$(state_of "$1")" in primary|synced) true ;; *) false ;; esac; }
last_logged() { "$server" --print-log "$work/node$1" | tail -1 | cut -d' ' -f1; }

scenario_measure() {
  durations=0
  start_group || return 1
  under_load 300 1 2 3 || return 1
  local t0 t1
  t0=$(now)
  kill_node 3 9
  until_within 60 all_of primary_of 2 -- 1 2 || { fail "no primary view of two"; return 1; }
  t1=$(now)
  say "figure: kill -9 to the next primary view: $(elapsed "$t0" "$t1") s (3 nodes, 2 left)"
  # Node 3 misses N write sets, then comes back while nothing else is committed.
  local p3; p3=$(last_logged 3)
  wait_for 600 "$missing write sets past node3" all_pass $((p3 + missing)) 1 2 || return 1
  end_workloads
  wait_for 60 "nodes 1 and 2 to settle" settled || return 1
  local gap=$(( $(seqno_of 1) - p3 ))
  local tv
  t0=$(now)
  start_node 3
  until_within 600 in_view 3 || { fail "node3 never in a primary view"; return 1; }
  tv=$(now)
  until_within 600 is_synced 3 || { fail "node3 not synced"; return 1; }
  t1=$(now)
  local secs; secs=$(elapsed "$t0" "$t1")
  say "figure: IST join: $gap write sets missing, start to SYNCED $secs s" \
      "(from the primary view $(elapsed "$tv" "$t1") s," \
      "$(awk -v n="$gap" -v a="$tv" -v b="$t1" 'BEGIN { printf "%.0f", (b > a ? n / (b - a) : 0) }') write sets/s)"
  check "node3 joined by IST" since_start_has 3 "no snapshot needed"
}

make_certs() {
  mkdir -p "$work/tls"
  local d=$work/tls ca name
  for ca in ca other; do
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=orvane-test-$ca" \
      -keyout "$d/$ca.key" -out "$d/$ca.pem" 2>/dev/null
  done
  for name in node1 node2 node3 node4 velkd foreign; do
    ca=ca; [ "$name" = foreign ] && ca=other
    openssl req -newkey rsa:2048 -nodes -subj "/CN=$name" -keyout "$d/$name.key" \
      -out "$d/$name.csr" 2>/dev/null
    openssl x509 -req -in "$d/$name.csr" -CA "$d/$ca.pem" -CAkey "$d/$ca.key" \
      -CAcreateserial -days 2 -out "$d/$name.pem" 2>/dev/null
  done
  chmod 600 "$d"/*.key
}

scenario_tls() {
  durations=0
  tls=1
  members=$((nodes + 1))
  make_certs
  start_group || return 1
  under_load 300 1 2 3 || return 1
  kill_node 3 9
  under_load 200 1 2 || return 1
  # Restarted publishing a tcp:// IST address, it gets no stream in clear.
  local port3; port3=$(node_port 3)
  fatal_ok[3]=1 # a joiner whose IST fails stops with a FATAL line, as it must
  start_node 3 --options "$(provider_options 3); ist.recv_addr=tcp://127.0.0.1:$((port3 + 1))"
  check "a donor refuses to stream IST in clear" wait_for 60 "the donor's refusal" \
    grep -qs "but the joiner's address is not ssl://" "$work/node1.out" "$work/node2.out"
  check "the joiner with the tcp:// address is not synced" not is_synced 3
  running 3 && kill_node 3 9
  start_node 3
  check "node3 rejoins over TLS (IST included)" wait_for 60 "node3 synced" is_synced 3
  check "it rejoined by IST" since_start_has 3 "no snapshot needed"
  # A node whose certificate another CA signed is never let in.
  nodes=$((nodes + 1)); local f=$nodes
  local port; port=$(node_port "$f")
  start_node "$f" --options "plenk.listen_addr=tcp://127.0.0.1:$port; ist.recv_addr=ssl://127.0.0.1:$((port + 1)); $(tls_options foreign other)"
  local t0=$SECONDS
  until [ $((SECONDS - t0)) -ge 10 ] || ! running "$f"; do report; sleep 1; done
  check "the node with a foreign certificate is not synced" not output_has "$f" "state: synced"
  kill_node "$f" 9
  rm -rf "${work:?}/node$f"
  check "the group still commits" under_load 100 1 2 3
}

# The campaign: real processes in network namespaces, faults from the harness.  Three
# nodes serve; slot 4 is kept for the case of four and velkd has a namespace of its own
# for the case of two nodes and the arbitrator.
nsh() { "$root/testing/netns/netns.sh" "$@"; }

# whole N NODES...: the nodes are SYNCED in one primary view of N members.
whole() { local n=$1; shift; all_of primary_of "$n" -- "$@" && all_synced "$@"; }

# all_back CASE: every node of the three alive, synced in one primary view of all, and
# committing.
all_back() {
  local i
  for i in 1 2 3; do
    running "$i" || { fail "$1: node$i died without being killed"; return 1; }
  done
  check "$1: all synced in one primary view again" \
    wait_for 90 "the group to be whole" whole 3 1 2 3
  check "$1: all commit again" under_load 100 1 2 3
}

# stop_within I: a clean stop (SIGTERM) that must end the process with 0 within 30 s.
stop_within() {
  local i=$1 name rc=0
  name=$([ "$i" = 0 ] && echo velkd || echo "node$i")
  allow_shrink "$name stopped"
  kill -TERM "${pids[$i]}" 2>/dev/null || true
  if ! wait_for 30 "$name to exit after SIGTERM" not running "$i"; then
    fail "$name did not exit within 30 s of SIGTERM"
    kill -KILL "${pids[$i]}" 2>/dev/null || true
  fi
  wait "${pids[$i]}" || rc=$?
  unset "pids[$i]"
  rcs[$i]=$rc
  check "$name stopped by SIGTERM exits 0 (exit $rc)" [ "$rc" = 0 ]
}

# answers I "key=value": the control file's line comes back with an outcome (set or
# refused) within 10 s: the call into the provider returned.
answers() {
  local i=$1 n
  n=$(answer_count "$i" "$2")
  printf '%s\n' "$2" > "$work/node$i.control.new"
  mv "$work/node$i.control.new" "$work/node$i.control"
  wait_for 10 "node$i to answer '$2'" answered_more "$i" "$2" "$n" &&
    say "node$i: $(grep -F "control: '$2': " "$work/node$i.out" | tail -1 | sed 's/^orvane-server: //')"
}

answer_count() { grep -cF "control: '$2': " "$work/node$1.out" || true; }
answered_more() { [ "$(answer_count "$1" "$2")" -gt "$3" ]; }
nonprim() { # nonprim I: node I runs outside a primary component
  running "$1" && case "$(state_of "$1")" in synced|primary) false ;; *) true ;; esac
}

# still I... : none of the nodes commits for 3 s.
still() {
  local before= after= i
  for i in "$@"; do before+=" $(seqno_of "$i")"; done
  sleep 3
  for i in "$@"; do after+=" $(seqno_of "$i")"; done
  [ "$before" = "$after" ]
}

split_from() { # split_from I J...: partitions I from each of J...
  local i=$1 j; shift
  for j in "$@"; do nsh partition "$netns" "$i" "$j"; done
}

install_refusals() { # lines of the nodes' logs where the install could not be sent
  cat "$work"/node*.out 2>/dev/null | grep -c "sending install message failed" || true
}

campaign_case() { # campaign_case NAME: one fault, held, healed, checked
  local c=$1 i k t0=$SECONDS
  say "case $c"
  case "$c" in
    partition)
      split_from 3 1 2
      check "2|1: the two stay primary" wait_for 60 "a primary view of two" all_of primary_of 2 -- 1 2
      check "2|1: the one is not primary" wait_for 30 "node3 non-primary" nonprim 3
      check "2|1: the majority commits" under_load 100 1 2
      # A weight change returns on either side (the minority refuses it, not primary).
      check "2|1: a weight change on the majority returns" answers 1 "pc.weight=1"
      check "2|1: a weight change on the minority returns" answers 3 "pc.weight=1"
      # The cut-off node stopped cleanly ends at once with 0, lingering only as long
      # as its leave may take.
      stop_within 3
      nsh heal "$netns"
      start_node 3
      check "2|1: the stopped node is back" wait_for 60 "node3 synced" is_synced 3 ;;
    quad)
      # 2|2 of four: the fourth node joins, then neither half may be primary.
      start_node 4
      check "2|2: a fourth node joins" wait_for 60 "a primary view of four" whole 4 1 2 3 4
      under_load 100 1 2 3 4 || { fail "2|2: four nodes commit"; return; }
      split_from 1 3 4; split_from 2 3 4
      check "2|2: no half is primary" wait_for 60 "every node non-primary" all_of nonprim -- 1 2 3 4
      check "2|2: nothing commits" still 1 2 3 4
      nsh heal "$netns"
      check "2|2: healed, the four are one primary component" \
        wait_for 90 "a primary view of four" whole 4 1 2 3 4
      check "2|2: and commit" under_load 100 1 2 3 4
      stop_within 4 ;;
    oneway)
      nsh cut "$netns" 1 3
      check "one-way cut: a primary component commits" under_load 100 1
      nsh heal "$netns" ;;
    loss5)
      for i in 1 2 3; do nsh loss "$netns" "$i" 5; done
      check "5 % loss: still committing" under_load 200 1 2 3
      nsh heal "$netns" ;;
    loss30)
      nsh loss "$netns" 2 30
      check "30 % loss on node2: a primary component commits" under_load 100 1
      nsh heal "$netns" ;;
    delay)
      nsh delay "$netns" 2 50+10
      check "50+-10 ms on node2: still committing" under_load 100 1 2 3
      nsh undelay "$netns" 2 ;;
    stall)
      kill -STOP "${pids[3]}"
      check "stall: the other two go on without it" wait_for 60 "a primary view of two" all_of primary_of 2 -- 1 2
      check "stall: and commit" under_load 100 1 2
      kill -CONT "${pids[3]}" ;;
    flap)
      for k in 1 2 3 4 5; do
        nsh partition "$netns" 1 2; sleep 1; nsh heal "$netns"; sleep 1 # the link flaps
      done ;;
    install)
      # Sends fail while the membership changes: with node2's link slow, a state
      # exchange takes seconds; node3 cut off and let back a (seeded) moment after the
      # others have noticed, so that its return can begin a new membership round while
      # the one before is still being installed: an install that could not be sent
      # must be sent again, or the members stay in it.
      local before; before=$(install_refusals)
      nsh delay "$netns" 2 ${install_delay:-600}
      for k in 1 2; do
        split_from 3 1 2
        sleep "$((5 + RANDOM % 4)).$((RANDOM % 10))"
        nsh heal "$netns"
        check "install: whole again (round $k)" \
          wait_for 120 "the group to be whole" whole 3 1 2 3
      done
      nsh undelay "$netns" 2
      say "install: $(( $(install_refusals) - before )) install send(s) refused meanwhile" ;;
    stcut)
      # As the install case, but each round cuts node3 off again as soon as it is back
      # in a primary view, while it still asks for the state it missed: a request that
      # reached the group although its send reported the connection lost, and the one
      # sent again once back, meet; the two go on committing during the cut, so the
      # request made again is served at a later position than the first.  Over TLS (the
      # campaign turns it on for this case) a donor's handshake with the cut-off joiner
      # waits across the cut, in the sender's thread.
      nsh delay "$netns" 2 600
      for k in 1 2; do
        split_from 3 1 2
        check "stcut: the two commit during the cut (round $k)" under_load 50 1 2
        sleep "$((3 + RANDOM % 4)).$((RANDOM % 10))"
        nsh heal "$netns"
        wait_for 120 "a primary view of three" all_of primary_of 3 -- 1 2 3 || break
      done
      check "stcut: whole again" wait_for 120 "the group to be whole" whole 3 1 2 3
      nsh undelay "$netns" 2 ;;
    istkill)
      # kill -9 of a node while it catches up by IST: it comes back by IST again or by
      # a snapshot.
      kill_node 3 9
      under_load "$istkill_gap" 1 2 || { fail "istkill: the two commit"; return; }
      start_node 3
      wait_for 60 "node3 to start its transfer" since_start_has 3 "no snapshot needed" ||
        { fail "istkill: node3 never started its transfer"; return; }
      kill_node 3 9
      local at top
      at=$("$server" --print-log "$work/node3" | tail -1 | cut -d' ' -f1)
      top=$(seqno_of 1)
      check "istkill: killed before it had caught up (at ${at:-?} of $top)" [ "${at:--1}" -lt "$top" ]
      start_node 3
      check "istkill: restarted, it is synced" wait_for 90 "node3 synced" is_synced 3
      if since_start_has 3 "loaded a snapshot"; then say "istkill: node3 came back by snapshot"
      else say "istkill: node3 came back by IST"; fi ;;
    velkd)
      # Two nodes and the arbitrator: velkd cut away and back, then a node cut away.
      stop_within 3
      check "velkd: two nodes stay primary" wait_for 30 "a primary view of two" all_of primary_of 2 -- 1 2
      start_arbitrator
      check "velkd: the arbitrator joins" wait_for 60 "a primary view of three" all_of primary_of 3 -- 1 2
      local a; a=$(ns_of 0)
      split_from "$a" 1 2
      check "velkd cut away: the two stay primary" wait_for 60 "a primary view of two" all_of primary_of 2 -- 1 2
      check "velkd cut away: and commit" under_load 100 1 2
      nsh heal "$netns"
      check "velkd back" wait_for 60 "a primary view of three" all_of primary_of 3 -- 1 2
      split_from 2 1 "$a"
      check "node2 cut away: node1 stays primary with velkd" wait_for 60 "node1 beside velkd" primary_of 1 2
      check "node2 cut away: node2 is not primary" wait_for 30 "node2 non-primary" nonprim 2
      check "node2 cut away: node1 commits" under_load 100 1
      nsh heal "$netns"
      check "node2 back" wait_for 60 "a primary view of three" all_of primary_of 3 -- 1 2
      check "velkd is still running" running 0
      stop_within 0
      start_node 3 ;;
  esac
  all_back "$c"
  # The histories so far, while the nodes go on: a difference is named with the case
  # that made it.
  local live=()
  for i in 1 2 3; do running "$i" && live+=("$work/node$i"); done
  [ "${#live[@]}" -lt 2 ] || compare_logs --prefix "$server" "${live[@]}" ||
    fail "$c: the commit logs of nodes ${live[*]##*/node} differ after it"
  say "case $c: $((SECONDS - t0)) s"
}

campaign_cases=(partition quad oneway loss5 loss30 delay stall flap install istkill velkd)
# Cases that random campaigns and names add to the fixed list.  stcut can still meet a
# failed JOIN of an earlier attempt that the group takes for the transfer in progress.
more_cases=(stcut)
if [ -n "$cases_given" ]; then
  for c in $cases_given; do
    case " ${campaign_cases[*]} ${more_cases[*]} " in *" $c "*) ;; *)
      echo "group.sh: unknown campaign case '$c' (${campaign_cases[*]} ${more_cases[*]})" >&2; exit 2 ;; esac
  done
  campaign_cases=($cases_given)
fi

# campaign_draw: what a random campaign's seed draws besides its cases (each only when
# not given): the workload and its sizes and the commit-order mode; printed with the
# seed, which replays them.  The snapshot method stays "socket" unless given: with
# "none" the stand-in server answers for a state it lacks (an empty joiner, a node back
# from a gap the campaign made), and every check after that fails by design.
campaign_draw() {
  local kinds=(blind bank counter mix)
  [ -n "$workload" ] || workload=${kinds[$((RANDOM % 4))]}
  case "$workload" in
    blind) extra=(--ws-size $((64 << (RANDOM % 13))) "${extra[@]}") ;; # 64 B .. 256 KiB
    mix) [ -n "$blob_max" ] || blob_max=$((128 << (10 + RANDOM % 6))) ;; # 128 KiB .. 4 MiB
  esac
  [ -n "$co_mode" ] || co_mode=$((RANDOM % 4))
  : $((RANDOM)) # the draw the method once had: seeds printed before replay the same cases
  [ -n "$sst_method" ] || sst_method=socket
  say "campaign draws: workload $workload${blob_max:+ (blind writes up to $blob_max bytes)}$(
      printf '%s' " ${extra[*]}"), commit-order mode $co_mode, snapshot method $sst_method"
}

scenario_campaign() {
  if [ "$(id -u)" != 0 ]; then
    say "campaign skipped: network namespaces need root"
    exit 77
  fi
  command -v nft >/dev/null || { say "campaign skipped: no nft (scripts/install-deps.sh adds it)"; exit 77; }
  [ "$nodes" = 3 ] || { echo "group.sh: the campaign runs three nodes (no -n)" >&2; exit 2; }
  local replay="scripts/group.sh --scenario campaign --seed $seed"
  [ "$random_secs" -gt 0 ] && replay+=" --random $random_secs"
  [ -n "$cases_given" ] && replay+=" --cases '$cases_given'"
  [ -n "$workload" ] && replay+=" --workload $workload"
  [ -n "$co_mode" ] && replay+=" --co-mode $co_mode"
  [ -n "$sst_method" ] && replay+=" --sst $sst_method"
  [ -n "$blob_max" ] && replay+=" --blob-max $blob_max"
  say "campaign seed $seed (replay: $replay)"
  RANDOM=$seed
  # stcut looks at the donor's TLS handshake with a joiner that is cut off: whenever it
  # may run, the group and its transfers run over TLS.
  local may=" ${campaign_cases[*]} "
  [ "$random_secs" -gt 0 ] && [ -z "$cases_given" ] && may+="${more_cases[*]} "
  case "$may" in *" stcut "*) tls=1; make_certs ;; esac
  [ "$random_secs" -gt 0 ] && campaign_draw
  netns="ovc$(( $$ % 10000 ))"
  members=4; arb=1
  nsh down "$netns" >/dev/null 2>&1 || true
  nsh up "$netns" $((members + 1))
  durations=0
  # A load whose write sets missed during a fault fit in the donors' caches: a node
  # comes back by IST.
  [ "${#node_clients[@]}" -gt 0 ] || node_clients=(2 2 2 2)
  popts="trovel.size=256M${popts:+; $popts}"
  # The gap a node killed during IST leaves: mix commits fewer, larger write sets.
  istkill_gap=20000
  [ "$workload" = mix ] && istkill_gap=1000
  # The nodes start from one cleanly stopped member's state, so that none needs a
  # snapshot to join.
  start_node 1 --bootstrap --clients 0
  wait_for 60 "node1 to be synced" is_synced 1 || return 1
  stop_node 1
  local i
  for i in 2 3 4; do
    cp -a "$work/node1" "$work/node$i"
    rm -f "$work/node$i/orvview.dat" "$work/node$i/orvane.cache"
  done
  # Nothing is committed until all have joined: they all stand where node 1 stopped.
  together=1
  start_group || return 1
  wait_for 30 "every node ready to start" all_of waiting -- 1 2 3 || return 1
  for i in 1 2 3; do kill -USR2 "${pids[$i]}"; done
  together=0
  under_load 200 1 2 3 || return 1
  local c
  if [ "$random_secs" -gt 0 ]; then
    say "random campaign for $random_secs s"
    local t0=$SECONDS pool=("${campaign_cases[@]}")
    [ -n "$cases_given" ] || pool+=("${more_cases[@]}")
    while [ $((SECONDS - t0)) -lt "$random_secs" ] && [ "$failed" = 0 ] && [ "$interrupted" = 0 ]; do
      campaign_case "${pool[$((RANDOM % ${#pool[@]}))]}"
    done
  else
    for c in "${campaign_cases[@]}"; do
      campaign_case "$c"
      [ "$failed" = 0 ] && [ "$interrupted" = 0 ] || break
    done
  fi
  [ "$failed" = 0 ] || say "campaign failed; replay: $replay"
}

# ---- the run -------------------------------------------------------------------------

if [ -n "$scenario" ]; then
  say "scenario $scenario in $work"
  "scenario_$scenario" || failed=1
  finish
  exit $?
fi

# Every node's workload starts at once, when the whole group is synced.
together=1
if [ "$nodes" = 1 ]; then members=1; start_node 1 --bootstrap
else start_group || failed=1; fi
if [ "$failed" = 0 ] && [ "$interrupted" = 0 ] &&
   wait_for 60 "every node ready to start" all_of waiting -- $(live_nodes); then
  for i in $(live_nodes); do kill -USR2 "${pids[$i]}" 2>/dev/null || true; done
  say "workload started on every node"
fi
# The workload ends by itself (--duration); a line per node each second meanwhile.
all_done() {
  local i
  [ "$interrupted" = 0 ] || return 0
  for i in $(live_nodes); do [ "$(field workload "$(status_of "$i")")" = done ] || return 1; done
  [ -n "$(live_nodes)" ] || return 0
  return 0
}
if [ "$interrupted" = 0 ]; then
  wait_for $((${duration%.*} + 120)) "the workload to end" all_done || failed=1
fi
finish
