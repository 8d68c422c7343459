#!/usr/bin/env python3
"""Pipelined requests (16 a round trip, 64 connections) against the service on both paths,
the fixed-reply ceiling (bench/fixed_reply.c: an epoll server that answers every head with
the same bytes and parses nothing) and nginx answering the same body from memory, taken in
turns so that whatever else the machine does falls on all of them alike.

The servers share one CPU and wrk (two threads) gets two others, so a server's CPU time is
its own. Per server it prints requests/s, requests per server CPU-second and the share of
that CPU time spent in user space, for every run and as medians, with the ratios to the
ceiling and to nginx.

usage: bench/pipeline_ceiling.py [--seconds S] [--runs N] [--server-cpu C] [--wrk-cpus A-B]
                                 [--before BINARY] [--no-nginx]
--before adds an earlier build of the service on both paths, taken in the same turns.
Needs build/release/service and build/release/without_rings (make test-release), and
build/bench/fixed_reply (preset bench), wrk, and nginx unless --no-nginx. Port 8080 must be
free: run it in a network namespace of its own, e.g.
  ip netns add bench && ip netns exec bench ip link set lo up
  ip netns exec bench bench/pipeline_ceiling.py
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wrk_compare import Server, times  # noqa: E402  (the same start, stop and CPU ticks)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVICE = os.environ.get("SERVICE", os.path.join(ROOT, "build/release/service"))
WITHOUT_RINGS = os.path.join(ROOT, "build/release/without_rings")
FIXED_REPLY = os.path.join(ROOT, "build/bench/fixed_reply")
BODY = '{"Wert":12,"Teiler":[1,2,3,4,6,12]}'
HZ = os.sysconf("SC_CLK_TCK")

NGINX_CONF = """worker_processes 1;
daemon off;
pid {work}/nginx.pid;
error_log {work}/error.log;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    keepalive_requests 100000000;
    default_type application/json;
    client_body_temp_path {work};
    server {{
        listen 127.0.0.1:8081 backlog=65535;
        location = /teiler/12 {{ return 200 '{body}'; }}
    }}
}}
"""


def run_wrk(server, wrk_cpus, seconds):
    user0, sys0 = times(server.proc.pid)
    out = subprocess.run(["taskset", "-c", wrk_cpus, "wrk", "-t2", "-c64", "-d%ds" % seconds,
                          "-s", os.path.join(ROOT, "bench/pipeline.lua"),
                          "http://127.0.0.1:%d/teiler/12" % server.port],
                         capture_output=True, text=True).stdout
    user1, sys1 = times(server.proc.pid)
    cpu = (user1 - user0 + sys1 - sys0) / HZ
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    errors = re.findall(r"(Non-2xx.*|Socket errors.*)", out)
    return {"rps": rps, "per_cpu": requests / cpu if cpu > 0 else 0.0,
            "user": (user1 - user0) / HZ / cpu if cpu > 0 else 0.0, "errors": errors}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--server-cpu", default="4")
    parser.add_argument("--wrk-cpus", default="5-6")
    parser.add_argument("--before", help="an earlier build of the service, run in the same turns")
    parser.add_argument("--no-nginx", action="store_true")
    args = parser.parse_args()
    tools = ["wrk", "taskset"] + ([] if args.no_nginx else ["nginx"])
    for tool in tools:
        if not shutil.which(tool):
            sys.exit("needs %s" % tool)
    if not os.path.exists(FIXED_REPLY):
        sys.exit("needs %s (cmake --preset bench && cmake --build --preset bench)" % FIXED_REPLY)
    cpu = args.server_cpu
    servers = [Server("ceiling", [FIXED_REPLY, "8082"], 8082, cpu),
               Server("service (ring)", [SERVICE], 8080, cpu),
               Server("service (readiness)", [WITHOUT_RINGS, SERVICE], 8080, cpu)]
    if args.before:
        servers += [Server("before (ring)", [args.before], 8080, cpu),
                    Server("before (readiness)", [WITHOUT_RINGS, args.before], 8080, cpu)]
    work = tempfile.mkdtemp()
    if not args.no_nginx:
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(work=work, body=BODY))
        servers.append(Server("nginx", ["nginx", "-c", conf], 8081, cpu))
    print("== %d s per run, %d runs in turns; servers on CPU %s, wrk -t2 on CPUs %s" %
          (args.seconds, args.runs, cpu, args.wrk_cpus))
    results = {}
    for _ in range(args.runs):
        for server in servers:
            server.start()
            try:
                r = run_wrk(server, args.wrk_cpus, args.seconds)
            finally:
                server.stop()
            results.setdefault(server.name, []).append(r)
            print("%-20s %10.0f req/s %10.0f req/CPU-s  user %3.0f %%%s" % (
                server.name, r["rps"], r["per_cpu"], 100 * r["user"],
                " " + "; ".join(r["errors"]) if r["errors"] else ""), flush=True)
    print("== medians; ratios to the ceiling%s" % ("" if args.no_nginx else " and to nginx"))
    med = {name: {k: statistics.median(r[k] for r in rs) for k in ("rps", "per_cpu", "user")}
           for name, rs in results.items()}
    for server in servers:
        m = med[server.name]
        line = "%-20s %10.0f req/s (%4.2fx ceiling" % (
            server.name, m["rps"], m["rps"] / med["ceiling"]["rps"])
        if not args.no_nginx:
            line += ", %5.2fx nginx" % (m["rps"] / med["nginx"]["rps"])
        line += ") %10.0f req/CPU-s  user %3.0f %%" % (m["per_cpu"], 100 * m["user"])
        print(line)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
