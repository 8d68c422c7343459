#!/usr/bin/env python3
"""The service on completion rings, the service on readiness (rings refused through the tests'
without_rings launcher) and nginx answering the same 35-byte body from memory (`return 200`;
--nginx-file serves it as a static file instead, which costs nginx some four more system calls
a request), under the same wrk loads, taken in turns so that whatever else the machine does
falls on all three alike.

Each server is pinned to CPU 0 and wrk to CPU 1, so a server's CPU time is its own. Per load
and server it prints requests/s, requests per server CPU-second (user + system time of the
server's processes over the run) and wrk's 99th-percentile latency, for every run and as the
median of the runs, with the services' ratios to nginx; then each service's memory per idle
keep-alive connection. Absolute figures move between runs and machines; quote the medians'
ratios.

usage: bench/wrk_compare.py [--seconds S] [--runs N] [--only TEXT] [--nginx-deferred]
                            [--nginx-file] [--before BINARY] [--cpus SERVER,CLIENT]
                            [--services-only]
--nginx-deferred gives nginx's listener the same deferred accept as the service's (off by
default, as nginx ships). --before adds an earlier build of the service on both paths, taken
in the same turns, to measure a change. --cpus pins the servers and wrk to other CPUs than
0 and 1 (on a shared machine); --services-only leaves the reference server out, and the
ratios are then to the first service's medians.
Needs build/release/service and build/release/without_rings (make test-release builds both),
wrk and nginx. Port 8080 must be free: run it in a network namespace of its own, e.g.
  ip netns add bench && ip netns exec bench ip link set lo up
  ip netns exec bench bench/wrk_compare.sh
"""
import argparse
import os
import re
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVICE = os.environ.get("SERVICE", os.path.join(ROOT, "build/release/service"))
WITHOUT_RINGS = os.path.join(ROOT, "build/release/without_rings")
BODY = b'{"Wert":12,"Teiler":[1,2,3,4,6,12]}'
HZ = os.sysconf("SC_CLK_TCK")
SERVER_CPU, CLIENT_CPU = "0", "1"

LOADS = [
    ("keep-alive, 64 conns", ["-c64"]),
    ("16 pipelined, 64 conns", ["-c64", "-s", os.path.join(ROOT, "bench/pipeline.lua")]),
    ("new connection per request", ["-c64", "-H", "Connection: close"]),
    ("keep-alive, 1000 conns", ["-c1000"]),
]

NGINX_CONF = """worker_processes 1;
worker_cpu_affinity 01;
worker_rlimit_nofile 16384;
daemon off;
pid {work}/nginx.pid;
error_log {work}/error.log;
events {{ worker_connections 16384; }}
http {{
    access_log off;
    keepalive_requests 100000000;
    default_type application/json;
    client_body_temp_path {work};
    server {{
        listen 127.0.0.1:8081 backlog=65535{listen_options};
        root {work}/html;
        {answer}
    }}
}}
"""


def times(pid):
    """User and system clock ticks of a process and its children so far (nginx: master and
    worker)."""
    user = system = 0
    pids = [pid]
    try:
        pids += [int(p) for p in subprocess.run(["pgrep", "-P", str(pid)], capture_output=True,
                                                 text=True).stdout.split()]
    except ValueError:
        pass
    for p in pids:
        try:
            with open("/proc/%d/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            user += int(fields[11])
            system += int(fields[12])
        except OSError:
            pass
    return user, system


def ticks(pid):
    """User + system clock ticks of a process and its children so far."""
    return sum(times(pid))


class Server:
    def __init__(self, name, command, port, cpu=None):
        """cpu: where it runs, SERVER_CPU unless given."""
        self.name, self.command, self.port, self.cpu = name, command, port, cpu
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["taskset", "-c", self.cpu or SERVER_CPU] + self.command,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
        if self.proc.poll() is not None:
            sys.exit("%s ended at start (port taken?)" % self.name)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM if self.name == "nginx" else signal.SIGKILL)
        self.proc.wait()
        time.sleep(0.2)


def wrk(server, options, seconds):
    before = ticks(server.proc.pid)
    out = subprocess.run(["taskset", "-c", CLIENT_CPU, "wrk", "-t1", "-d%ds" % seconds, "--latency"]
                         + options + ["http://127.0.0.1:%d/teiler/12" % server.port],
                         capture_output=True, text=True).stdout
    cpu = (ticks(server.proc.pid) - before) / HZ
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = re.search(r"^\s+99%\s+(\S+)", out, re.M)
    errors = re.findall(r"(Non-2xx.*|Socket errors.*)", out)
    return {"rps": rps, "per_cpu": requests / cpu if cpu > 0 else 0.0,
            "p99_ms": to_ms(p99.group(1)) if p99 else float("nan"), "errors": errors}


def to_ms(text):
    value, unit = re.match(r"([\d.]+)(\w+)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def idle_memory(server):
    out = subprocess.run([sys.executable, os.path.join(ROOT, "bench/idle_connections.py"),
                          str(server.proc.pid), "10000", str(server.port)],
                         capture_output=True, text=True).stdout.strip()
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--only", help="only the loads whose name holds this text")
    parser.add_argument("--before", help="an earlier build of the service, run in the same turns")
    parser.add_argument("--nginx-deferred", action="store_true",
                        help="nginx's listener defers accepts until data arrives, as the service's")
    parser.add_argument("--nginx-file", action="store_true",
                        help="nginx serves the body as a static file, not from memory")
    parser.add_argument("--cpus", help="SERVER,CLIENT: the CPUs to pin to (default 0,1)")
    parser.add_argument("--services-only", action="store_true",
                        help="without the reference server; ratios to the first service")
    args = parser.parse_args()
    global SERVER_CPU, CLIENT_CPU
    if args.cpus:
        SERVER_CPU, CLIENT_CPU = args.cpus.split(",")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    for tool in ("wrk", "nginx", "taskset"):
        if not shutil.which(tool):
            sys.exit("needs %s" % tool)
    work = tempfile.mkdtemp()
    os.makedirs(os.path.join(work, "html/teiler"))
    with open(os.path.join(work, "html/teiler/12"), "wb") as f:
        f.write(BODY)
    with open(os.path.join(work, "nginx.conf"), "w") as f:
        f.write(NGINX_CONF.format(work=work,
                                  listen_options=" deferred" if args.nginx_deferred else "",
                                  answer="" if args.nginx_file else
                                  "location = /teiler/12 { return 200 '%s'; }" % BODY.decode()))
    servers = [Server("service (ring)", [SERVICE], 8080),
               Server("service (readiness)", [WITHOUT_RINGS, SERVICE], 8080),
               Server("nginx", ["nginx", "-c", os.path.join(work, "nginx.conf")], 8081)]
    if args.services_only:
        servers.pop()
    if args.before:
        servers[2:2] = [Server("before (ring)", [args.before], 8080),
                        Server("before (readiness)", [WITHOUT_RINGS, args.before], 8080)]
    loads = [l for l in LOADS if not args.only or args.only in l[0]]
    print("== %d s per run, %d runs in turns; server on CPU %s, wrk on CPU %s" %
          (args.seconds, args.runs, SERVER_CPU, CLIENT_CPU))
    results = {}
    for load, options in loads:
        for run in range(args.runs):
            for server in servers:
                server.start()
                try:
                    r = wrk(server, options, args.seconds)
                finally:
                    server.stop()
                results.setdefault((load, server.name), []).append(r)
                print("%-28s %-20s %10.0f req/s %10.0f req/CPU-s  p99 %7.2f ms%s" % (
                    load, server.name, r["rps"], r["per_cpu"], r["p99_ms"],
                    " " + "; ".join(r["errors"]) if r["errors"] else ""), flush=True)
    print("== medians, and ratios to %s's medians" % (servers[0].name if args.services_only
                                                       else servers[-1].name))
    for load, _ in loads:
        med = {}
        for server in servers:
            rs = results[(load, server.name)]
            med[server.name] = {k: statistics.median(r[k] for r in rs)
                                for k in ("rps", "per_cpu", "p99_ms")}
        # The reference server is the last one; without it, the first service.
        base = med[servers[0].name] if args.services_only else med[servers[-1].name]
        for server in servers:
            m = med[server.name]
            print("%-28s %-20s %10.0f req/s (%4.2fx) %10.0f req/CPU-s (%4.2fx)  p99 %7.2f ms" % (
                load, server.name, m["rps"], m["rps"] / base["rps"], m["per_cpu"],
                m["per_cpu"] / base["per_cpu"], m["p99_ms"]))
    if not args.only:
        print("== memory per idle keep-alive connection")
        for server in [s for s in servers if s.name != "nginx"]:
            server.start()
            try:
                print("%-20s %s" % (server.name, idle_memory(server)))
            finally:
                server.stop()
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
