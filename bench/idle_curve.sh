#!/usr/bin/env bash
# Memory per idle keep-alive connection against the number of connections, on completion
# rings and on readiness (rings refused through the tests' without_rings launcher): a fresh
# server per count and engine, pinned with taskset, bench/idle_connections.py against it, one
# JSON line a run into FILE, which bench/plot.py draws.
#
# usage: bench/idle_curve.sh FILE [COUNTS] [CPUS]
#   COUNTS default 1000,2000,5000,10000,15000 (the client needs a descriptor per connection);
#   CPUS default 0 (one loop). Port 8080 must be free: run it in a network namespace of its own,
#   ip netns add bench && ip netns exec bench ip link set lo up
#   ip netns exec bench bench/idle_curve.sh docs/measurements/idle_connections.jsonl
set -euo pipefail
out=$1
counts=${2:-1000,2000,5000,10000,15000}
cpus=${3:-0}
root=$(cd "$(dirname "$0")/.." && pwd)
service=${SERVICE:-$root/build/release/service}
without_rings=${WITHOUT_RINGS:-$root/build/release/without_rings}
ulimit -n "$(ulimit -Hn)"
: >"$out"
for n in ${counts//,/ }; do
    for engine in ring readiness; do
        if [ "$engine" = ring ]; then command=("$service"); else command=("$without_rings" "$service"); fi
        taskset -c "$cpus" "${command[@]}" >/dev/null &
        pid=$!
        for _ in $(seq 100); do
            (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null && break
            sleep 0.05
        done
        python3 "$root/bench/idle_connections.py" "$pid" "$n" --json "$out" --label "$engine"
        kill "$pid"
        wait "$pid" 2>/dev/null || true
    done
done
