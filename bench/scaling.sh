#!/usr/bin/env bash
# Throughput against the number of server CPUs: the service on completion rings, on readiness
# and nginx, each on CPUs 0..k-1 with wrk on the rest, in turns: see bench/scaling.py.
#
# usage: bench/scaling.sh [--seconds S] [--runs N] [--only TEXT] [--cpus 1,2,4,8]
#                         [--before BINARY] [--strace]
# To keep clear of anything else on ports 8080 and 8081, run it in a network namespace of its own:
#   ip netns add bench && ip netns exec bench ip link set lo up
#   ip netns exec bench bench/scaling.sh
set -euo pipefail
ulimit -n "$(ulimit -Hn)"
exec python3 "$(dirname "$0")/scaling.py" "$@"
