#!/usr/bin/env bash
# Throughput side by side on this machine: the service (already built in build/release) and
# nginx serving the same 35-byte body as a static file, each under the same wrk load on
# loopback. Then the latency of GET /teiler/12 while other clients keep asking for the number
# with the most divisors. Prints wrk's own summaries; quote ratios from one run.
#
# usage: bench/wrk_compare.sh [seconds] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
conns=${2:-64}
threads=2
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

./build/release/service >/dev/null &
mkdir -p "$work/html/teiler"
printf '{"Wert":12,"Teiler":[1,2,3,4,6,12]}' > "$work/html/teiler/12"
cat > "$work/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    keepalive_requests 1000000;
    default_type application/json;
    client_body_temp_path $work;
    server { listen 127.0.0.1:8081; root $work/html; }
}
CONF
nginx -c "$work/nginx.conf" &
sleep 1

echo "== service: GET /teiler/12, $conns connections, ${secs}s"
wrk -t$threads -c"$conns" -d"${secs}s" --latency http://127.0.0.1:8080/teiler/12
echo "== nginx static file, same body, same load"
wrk -t$threads -c"$conns" -d"${secs}s" --latency http://127.0.0.1:8081/teiler/12

echo "== service: POST /addierer"
cat > "$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"Wert":1}'
LUA
wrk -t$threads -c"$conns" -d"${secs}s" -s "$work/post.lua" http://127.0.0.1:8080/addierer

echo "== service: GET /teiler/12 while 2 clients loop on 9200527969062830400"
wrk -t1 -c2 -d"$((secs + 2))s" http://127.0.0.1:8080/teiler/9200527969062830400 > "$work/heavy.txt" &
heavy=$!
sleep 1
wrk -t1 -c4 -d"${secs}s" --latency http://127.0.0.1:8080/teiler/12
wait "$heavy" || true
echo "-- the heavy clients meanwhile:"
cat "$work/heavy.txt"
