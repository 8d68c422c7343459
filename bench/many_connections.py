#!/usr/bin/env python3
"""Many keep-alive connections on one core: whether any request waits past wrk's timeout.

The service (on completion rings unless --readiness) and nginx answering the same 35 bytes
from memory (`return 200`, one worker) take turns, each pinned to CPU 0, under
`wrk -tT -cC --timeout 2s` pinned to CPUs 1-3, for every pair of connection count and wrk
thread count given. A request unanswered for two seconds counts as a wrk timeout: a
connection that got no turn while the others were served. Per run it prints requests/s, p99,
p99.9 and the timeouts; then per setting the worst timeouts and how many runs had any, the
median p99 of each server, and in how many runs the service's p99 was at most nginx's.

usage: bench/many_connections.py [--connections 1000,10000] [--threads 2,3] [--runs 10]
                                 [--seconds 5] [--readiness] [--before BINARY] [--no-nginx]
--before adds an earlier build, taken in the same turns, to measure a change.
Needs build/release/service (and build/release/without_rings for --readiness), wrk and nginx.
Port 8080 must be free: run it in a network namespace of its own, e.g.
  ip netns add bench && ip netns exec bench ip link set lo up
  ip netns exec bench bench/many_connections.py
"""
import argparse
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wrk_compare as wc  # noqa: E402  (the same servers and nginx as the side-by-side runs)

WRK_CPUS = "1-3"


def run_wrk(server, connections, threads, seconds):
    out = subprocess.run(["taskset", "-c", WRK_CPUS, "wrk", "-t%d" % threads,
                          "-c%d" % connections, "-d%ds" % seconds, "--timeout", "2s",
                          "--latency", "-s", os.path.join(wc.ROOT, "bench/tail.lua"),
                          "http://127.0.0.1:%d/teiler/12" % server.port],
                         capture_output=True, text=True).stdout
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    p99 = re.search(r"^\s+99%\s+(\S+)", out, re.M)
    p999 = re.search(r"^p99\.9\s+(\d+)", out, re.M)
    timeouts = re.search(r"timeout (\d+)", out)
    connect = re.search(r"connect (\d+)", out)
    return {"rps": float(rps.group(1)) if rps else 0.0,
            "p99_ms": wc.to_ms(p99.group(1)) if p99 else float("nan"),
            "p999_ms": int(p999.group(1)) / 1000.0 if p999 else float("nan"),
            "timeouts": int(timeouts.group(1)) if timeouts else 0,
            "connect_errors": int(connect.group(1)) if connect else 0}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--connections", default="1000,10000")
    parser.add_argument("--threads", default="2,3")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--readiness", action="store_true",
                        help="the service with rings refused, instead of on rings")
    parser.add_argument("--before", help="an earlier build of the service, in the same turns")
    parser.add_argument("--no-nginx", action="store_true")
    args = parser.parse_args()
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    for tool in ("wrk", "taskset") + (() if args.no_nginx else ("nginx",)):
        if not shutil.which(tool):
            sys.exit("needs %s" % tool)
    work = tempfile.mkdtemp()
    with open(os.path.join(work, "nginx.conf"), "w") as f:
        f.write(wc.NGINX_CONF.format(
            work=work, listen_options="",
            answer="location = /teiler/12 { return 200 '%s'; }" % wc.BODY.decode()))
    wrap = [wc.WITHOUT_RINGS] if args.readiness else []
    kind = "readiness" if args.readiness else "ring"
    servers = [wc.Server("service (%s)" % kind, wrap + [wc.SERVICE], 8080)]
    if args.before:
        servers.append(wc.Server("before (%s)" % kind, wrap + [args.before], 8080))
    if not args.no_nginx:
        servers.append(wc.Server("nginx", ["nginx", "-c", os.path.join(work, "nginx.conf")],
                                 8081))
    settings = [(int(c), int(t)) for c in args.connections.split(",")
                for t in args.threads.split(",")]
    print("== %d s per run, %d runs in turns; servers on CPU 0, wrk on CPUs %s, timeout 2 s" %
          (args.seconds, args.runs, WRK_CPUS))
    results = {}
    for connections, threads in settings:
        for run in range(args.runs):
            for server in servers:
                server.start()
                try:
                    r = run_wrk(server, connections, threads, args.seconds)
                finally:
                    server.stop()
                results.setdefault((connections, threads, server.name), []).append(r)
                print("c%-6d t%d run %-2d %-18s %9.0f req/s  p99 %8.2f ms  p99.9 %8.2f ms  "
                      "timeouts %d%s" % (connections, threads, run + 1, server.name, r["rps"],
                                         r["p99_ms"], r["p999_ms"], r["timeouts"],
                                         "  connect errors %d" % r["connect_errors"]
                                         if r["connect_errors"] else ""), flush=True)
    print("== per setting: runs with timeouts (most in one run), median req/s, p99, p99.9;"
          " runs whose p99 was at most nginx's")
    for connections, threads in settings:
        base = results.get((connections, threads, "nginx"))
        for server in servers:
            rs = results[(connections, threads, server.name)]
            with_timeouts = [r["timeouts"] for r in rs if r["timeouts"] > 0]
            line = "c%-6d t%d %-18s timeouts in %2d of %d runs (most %d)  %9.0f req/s  " \
                   "p99 %8.2f ms  p99.9 %8.2f ms" % (
                       connections, threads, server.name, len(with_timeouts), len(rs),
                       max(with_timeouts, default=0), statistics.median(r["rps"] for r in rs),
                       statistics.median(r["p99_ms"] for r in rs),
                       statistics.median(r["p999_ms"] for r in rs))
            if base and server.name != "nginx":
                at_most = sum(1 for r, b in zip(rs, base) if r["p99_ms"] <= b["p99_ms"])
                line += "  p99 <= nginx's in %d of %d" % (at_most, len(rs))
            print(line)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
