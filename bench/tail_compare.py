#!/usr/bin/env python3
"""Tail latency at a fixed offered load: the service on rings, on readiness and nginx (one
worker, `return 200` with the same 35 bytes) in turns, each pinned to CPU 0, under
build/bench/open_loop (64 keep-alive connections, 2 threads) pinned to CPUs 1-3. The rates are
fractions of nginx's keep-alive rate under wrk, measured first in the same sitting
(wrk -t1 -c64 on CPU 1, as bench/wrk_compare.py does) unless --nginx-rate gives it. Prints
p50 / p99 / p99.9 in microseconds for every round, then the medians of the rounds.

usage: bench/tail_compare.py [--percent 25,50,80] [--rounds 3] [--seconds 3]
                             [--nginx-rate R] [--before BINARY] [--client-cpus 1-3]
Needs build/release/service, build/release/without_rings, build/bench/open_loop (preset
bench), wrk and nginx. Port 8080 must be free: run it in a network namespace of its own.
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

OPEN_LOOP = os.path.join(wc.ROOT, "build/bench/open_loop")


CLIENT_CPUS = "1-3"


def open_loop(server, rate, seconds):
    out = subprocess.run(["taskset", "-c", CLIENT_CPUS, OPEN_LOOP, "--rate", str(rate),
                          "--connections", "64", "--threads", "2", "--seconds", str(seconds),
                          "--port", str(server.port)], capture_output=True, text=True).stdout
    m = re.search(r"answered ([\d.]+) req/s; latency us: p50 ([\d.]+) p90 [\d.]+ p99 ([\d.]+) "
                  r"p99\.9 ([\d.]+)", out)
    if not m:
        return None
    return {"answered": float(m.group(1)), "p50": float(m.group(2)), "p99": float(m.group(3)),
            "p999": float(m.group(4))}


def main():
    global CLIENT_CPUS
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--percent", default="25,50,80")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=3)
    parser.add_argument("--nginx-rate", type=float)
    parser.add_argument("--before", help="an earlier build of the service, in the same turns")
    parser.add_argument("--client-cpus", default="1-3",
                        help="where open_loop runs (a taskset list; wrk takes the first)")
    args = parser.parse_args()
    CLIENT_CPUS = args.client_cpus
    wc.CLIENT_CPU = CLIENT_CPUS.replace("-", ",").split(",")[0]
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    for tool in ("wrk", "nginx", "taskset", OPEN_LOOP):
        if not shutil.which(tool):
            sys.exit("needs %s" % tool)
    work = tempfile.mkdtemp()
    with open(os.path.join(work, "nginx.conf"), "w") as f:
        f.write(wc.NGINX_CONF.format(
            work=work, listen_options="",
            answer="location = /teiler/12 { return 200 '%s'; }" % wc.BODY.decode()))
    nginx = wc.Server("nginx", ["nginx", "-c", os.path.join(work, "nginx.conf")], 8081)
    servers = [wc.Server("service (ring)", [wc.SERVICE], 8080),
               wc.Server("service (readiness)", [wc.WITHOUT_RINGS, wc.SERVICE], 8080)]
    if args.before:
        servers.append(wc.Server("before (ring)", [args.before], 8080))
    servers.append(nginx)
    rate = args.nginx_rate
    if rate is None:
        nginx.start()
        try:
            rate = wc.wrk(nginx, ["-c64"], 5)["rps"]
        finally:
            nginx.stop()
    print("== nginx's keep-alive rate %.0f req/s; open_loop 64 connections, %d s a round, "
          "%d rounds; servers on CPU 0, clients on CPUs %s" % (rate, args.seconds, args.rounds,
                                                             CLIENT_CPUS))
    results = {}
    percents = [int(p) for p in args.percent.split(",")]
    for percent in percents:
        offered = int(rate * percent / 100)
        for round_ in range(args.rounds):
            for server in servers:
                server.start()
                try:
                    r = open_loop(server, offered, args.seconds)
                finally:
                    server.stop()
                if r is None:
                    print("%3d%% %-20s no result" % (percent, server.name))
                    continue
                results.setdefault((percent, server.name), []).append(r)
                print("%3d%% %7d req/s round %d %-20s answered %8.0f  p50 %8.1f  p99 %9.1f  "
                      "p99.9 %9.1f" % (percent, offered, round_ + 1, server.name, r["answered"],
                                       r["p50"], r["p99"], r["p999"]), flush=True)
    print("== medians of the rounds, p50 / p99 / p99.9 in us")
    for percent in percents:
        for server in servers:
            rs = results.get((percent, server.name), [])
            if rs:
                print("%3d%% %7d req/s %-20s %8.0f / %8.0f / %8.0f" % (
                    percent, int(rate * percent / 100), server.name,
                    statistics.median(r["p50"] for r in rs),
                    statistics.median(r["p99"] for r in rs),
                    statistics.median(r["p999"] for r in rs)))
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
