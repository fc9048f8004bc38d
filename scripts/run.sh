#!/usr/bin/env bash
# The main command: builds what is missing (the provider library, the stand-in database
# server orvane-server and the arbitrator) and runs a group of three stand-in servers on
# 127.0.0.1 with the default workload on every node (4 client threads for 10 seconds,
# 100-byte write sets): a line per node each second, then each node's position and
# commit-order digest; exit 0 when the nodes' histories are equal, else 1 naming the
# first differing seqno.  Ctrl-C stops the nodes.
# Arguments go to scripts/group.sh (see its --help): "-n 1" runs one node alone over the
# loop-back backend; options after "--" go to every orvane-server.
set -euo pipefail
cd "$(dirname "$0")/.."
exec scripts/group.sh -n 3 --duration 10 "$@"
