#!/usr/bin/env python3
"""How throughput grows with cores: the service on completion rings, the service on readiness
(rings refused through the tests' without_rings launcher) and nginx answering the same 35-byte
body from memory, each confined to k CPUs, under the same wrk loads, taken in turns so
that whatever else the machine does falls on all of them alike.

For each k (--cpus, default 1,2,4,8) the server runs on the first k usable CPUs from
--first-cpu on (default the lowest usable; the service makes one event loop per CPU it may use;
nginx gets k workers, one pinned to each of those CPUs) and wrk on --client-cpus (default: the
usable CPUs the server does not get), one thread per CPU up to 8, with max(256, 64*k)
connections rounded up to a multiple of the threads. A k is skipped when fewer than k CPUs
are left for the server, or none for wrk. Every run starts a fresh server process.

Per run it prints requests/s, requests per server CPU-second (user + system time of the
server's processes over the run), wrk's median and 99th-percentile latency, how many CPUs the
server kept busy, and how busy wrk's own threads were; a run where wrk used 95% or more of its
threads' time is marked client-bound, since then the figure says more about wrk than about the
server.
The POST /addierer load runs on the service only; after each such run one more addition of 0
reads the total back over a plain socket and checks it against the 201s wrk counted. Then the
medians of the runs: per load, k and server, req/s and req/CPU-s with their factor over the
same server's k=1 median, p99, the services' ratio to nginx per CPU-second, and for
POST /addierer its req/CPU-s against GET /teiler/12 keep-alive's at the same k (what an
addition costs beside a divisor look-up). Absolute figures move between runs and machines;
quote the medians' factors and ratios.

usage: bench/scaling.py [--seconds S] [--runs N] [--only TEXT] [--cpus 1,2,4,8]
                        [--first-cpu N] [--client-cpus LIST] [--before BINARY] [--strace]
                        [--json FILE]
--first-cpu and --client-cpus keep a run inside a share of a machine that others use too, e.g.
--first-cpu 3 --client-cpus 7,8 for servers on CPUs 3-6 and wrk on 7-8.
--only keeps the loads whose name holds TEXT (keep-alive, pipelined16, close, addierer).
--before adds an earlier build of the service on both paths, taken in the same turns, so an
old and a new build can be compared in one sitting. --strace adds, per server and k, one short
keep-alive run with strace attached to the running server and prints system calls per request
(strace slows the server a lot: only the calls per request mean anything there). --json
writes the medians to FILE as well, with the settings and the commit, for bench/plot.py.
SERVICE (default build/release/service) and WITHOUT_RINGS (default build/release/without_rings;
make test-release builds both) name the binaries. Needs wrk, nginx and taskset (and strace for
--strace). Ports 8080 and 8081 must be free: run it in a network namespace of its own, e.g.
  ip netns add bench && ip netns exec bench ip link set lo up
  ip netns exec bench bench/scaling.sh
"""
import argparse
import json
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wrk_compare import ticks, to_ms  # noqa: E402  (the same CPU count and latency units)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVICE = os.environ.get("SERVICE", os.path.join(ROOT, "build/release/service"))
WITHOUT_RINGS = os.environ.get("WITHOUT_RINGS", os.path.join(ROOT, "build/release/without_rings"))
BODY = b'{"Wert":12,"Teiler":[1,2,3,4,6,12]}'
HZ = os.sysconf("SC_CLK_TCK")
CLIENT_BOUND = 0.95
MAX_WRK_THREADS = 8
STRACE_SECONDS = 2
MEDIAN_HEAD = "%-6s %-4s %-12s %-18s %10s %6s %10s %6s %7s %6s %8s %6s %5s  %s"
MEDIAN_LINE = "%-6s %-4s %-12s %-18s %10.0f %6s %10.0f %6s %7s %6.2f %8.2f %6.2f %5.2f  %s"

# name, wrk options, path, whether nginx can serve it (it has no adder)
LOADS = [
    ("keep-alive", [], "/teiler/12", True),
    ("pipelined16", ["-s", os.path.join(ROOT, "bench/pipeline.lua")], "/teiler/12", True),
    ("close", ["-H", "Connection: close"], "/teiler/12", True),
    ("addierer", ["-s", "{work}/addierer.lua"], "/addierer", False),
]

# Every request adds 1, so the total after a run counts the additions the service made.
ADDIERER_LUA = """wrk.method = "POST"
wrk.body = '{"Wert":1}'
wrk.headers["Content-Type"] = "application/json"
"""

NGINX_CONF = """worker_processes {workers};
worker_cpu_affinity {affinity};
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
        listen 127.0.0.1:8081 backlog=65535;
        # The same bytes from memory, as the service answers: no file to open per request.
        location = /teiler/12 {{ return 200 '{body}'; }}
    }}
}}
"""


def children(pid):
    try:
        return [int(p) for p in subprocess.run(["pgrep", "-P", str(pid)], capture_output=True,
                                                text=True).stdout.split()]
    except ValueError:
        return []


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        return True
    except OSError:
        return False


def parse_cpus(text):
    """7,8 or 7-8 or 3,7-8 as a sorted list of CPU numbers."""
    cpus = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        cpus.update(range(int(low), int(high or low) + 1))
    return sorted(cpus)


def cpu_list(cpus):
    return ",".join(str(c) for c in cpus)


class Server:
    def __init__(self, name, command, port, nginx=False):
        self.name, self.command, self.port, self.nginx = name, command, port, nginx
        self.proc = None

    def start(self, cpus):
        self.proc = subprocess.Popen(["taskset", "-c", cpu_list(cpus)] + self.command,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while not listening(self.port):
            if self.proc.poll() is not None or time.time() > deadline:
                self.stop()
                sys.exit("%s did not come up on port %d" % (self.name, self.port))
            time.sleep(0.05)
        # nginx binds before it forks its workers; let them all exist before ticks are read.
        while self.nginx and len(children(self.proc.pid)) < len(cpus):
            if time.time() > deadline:
                self.stop()
                sys.exit("nginx did not start %d workers" % len(cpus))
            time.sleep(0.05)
        time.sleep(0.2)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM if self.nginx else signal.SIGKILL)
        self.proc.wait()
        time.sleep(0.2)


def run_wrk(server, options, path, seconds, client_cpus, threads, connections):
    command = (["taskset", "-c", cpu_list(client_cpus), "wrk", "-t%d" % threads,
                "-c%d" % connections, "-d%ds" % seconds, "--latency"] + options
               + ["http://127.0.0.1:%d%s" % (server.port, path)])
    before = ticks(server.proc.pid)
    started = time.time()
    wrk = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    out = wrk.stdout.read()
    # wait4 rather than wait: it gives wrk's own CPU time, to tell when wrk was the limit.
    _, status, usage = os.wait4(wrk.pid, 0)
    wrk.returncode = os.waitstatus_to_exitcode(status)
    elapsed = time.time() - started
    cpu = (ticks(server.proc.pid) - before) / HZ
    done = re.search(r"(\d+) requests in", out)
    if wrk.returncode != 0 or not done:
        sys.exit("wrk failed against %s:\n%s" % (server.name, out))
    requests = int(done.group(1))
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = re.search(r"^\s+50%\s+(\S+)", out, re.M)
    p99 = re.search(r"^\s+99%\s+(\S+)", out, re.M)
    # wrk now and then prints a 99th percentile of 0 (most often under pipelining, where its
    # histogram walk comes up short): no figure rather than a zero in the medians.
    p99_ms = to_ms(p99.group(1)) if p99 else 0.0
    p99_ms = p99_ms if p99_ms > 0 else float("nan")
    p50_ms = to_ms(p50.group(1)) if p50 else float("nan")
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.findall(r"(Non-2xx.*|Socket errors.*)", out)
    return {"requests": requests, "rps": rps,
            "per_cpu": requests / cpu if cpu > 0 else 0.0,
            "p50_ms": p50_ms, "p99_ms": p99_ms,
            "server_cpus": cpu / elapsed,
            "wrk_busy": (usage.ru_utime + usage.ru_stime) / (threads * elapsed),
            "non2xx": int(non2xx.group(1)) if non2xx else 0, "errors": errors}


def addierer_total(port):
    """Adds 0 over a plain socket and returns the service's running total (or None)."""
    body = b'{"Wert":0}'
    request = (b"POST /addierer HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               b"Content-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(body), body))
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(request)
        reply = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    m = re.search(rb'^HTTP/1\.[01] 201 .*"Addierer":(\d+)', reply, re.S)
    return int(m.group(1)) if m else None


def check_sum(server, r, connections):
    """wrk stops at the deadline with up to one request per connection still unanswered; the
    service may have made those additions, so the total lies between the 201s wrk counted and
    that plus the connections."""
    time.sleep(0.2)  # let additions still in flight on other loops land first
    total = addierer_total(server.port)
    created = r["requests"] - r["non2xx"]
    if total is None:
        return False, "sum: no 201 with a total"
    extra = total - created
    ok = 0 <= extra <= connections
    return ok, "sum %s: total %d = %d 201s %+d in flight" % ("ok" if ok else "WRONG", total,
                                                              created, extra)


def strace_run(server, client_cpus, threads, connections, work):
    """System calls per request of a short keep-alive run, strace attached to every thread of
    the running server and of its worker processes."""
    out_file = os.path.join(work, "strace.out")
    pids = [server.proc.pid] + children(server.proc.pid)
    command = ["strace", "-f", "-c", "-o", out_file]
    for p in pids:
        command += ["-p", str(p)]
    tracer = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    r = run_wrk(server, [], "/teiler/12", STRACE_SECONDS, client_cpus, threads, connections)
    tracer.send_signal(signal.SIGINT)
    tracer.wait()
    calls = {}
    with open(out_file) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and re.match(r"[\d.]+$", fields[0]) and fields[-1] != "total":
                calls[fields[-1]] = int(fields[3])
    total = sum(calls.values())
    n = max(r["requests"], 1)
    top = sorted(calls.items(), key=lambda kv: -kv[1])[:4]
    return "%6.2f syscalls/req  (%s)  %d req" % (
        total / n, ", ".join("%s %.2f" % (name, c / n) for name, c in top), r["requests"])


def run_line(tag, load, k, server, r, extra=""):
    notes = []
    if r["wrk_busy"] >= CLIENT_BOUND:
        notes.append("client-bound")
    notes += r["errors"]
    if extra:
        notes.append(extra)
    return "%-6s k=%d %-12s %-18s %10.0f req/s %10.0f req/CPU-s  p50 %6.2f p99 %8.2f ms  server" \
           " %5.2f CPUs  wrk %4.2f busy%s" % (tag, k, load, server, r["rps"], r["per_cpu"],
                                              r["p50_ms"], r["p99_ms"],
                                   r["server_cpus"], r["wrk_busy"],
                                   "  " + "; ".join(notes) if notes else "")


def write_json(args, usable, medians):
    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip()
    with open(args.json, "w") as f:
        json.dump({"benchmark": "bench/scaling.py", "commit": commit or None,
                   "date": time.strftime("%Y-%m-%d"), "seconds": args.seconds,
                   "runs": args.runs, "cpus_usable": usable, "medians": medians}, f, indent=1)
        f.write("\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--only", help="only the loads whose name holds this text")
    parser.add_argument("--cpus", default="1,2,4,8", help="the CPU counts to give the server")
    parser.add_argument("--first-cpu", type=int,
                        help="the server's lowest CPU (default the lowest usable one)")
    parser.add_argument("--client-cpus",
                        help="wrk's CPUs, e.g. 7,8 or 7-8 (default the usable ones the server "
                        "does not get)")
    parser.add_argument("--before", help="an earlier build of the service, run in the same turns")
    parser.add_argument("--strace", action="store_true",
                        help="also system calls per request, strace attached to the server")
    parser.add_argument("--json", help="also write the medians to this file (bench/plot.py)")
    args = parser.parse_args()
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    for tool in ("wrk", "nginx", "taskset", "pgrep") + (("strace",) if args.strace else ()):
        if not shutil.which(tool):
            sys.exit("needs %s" % tool)
    for binary in [SERVICE, WITHOUT_RINGS] + ([args.before] if args.before else []):
        if not os.access(binary, os.X_OK):
            sys.exit("needs %s (SERVICE, WITHOUT_RINGS)" % binary)
    for port in (8080, 8081):
        if listening(port):
            sys.exit("something already listens on port %d: run this in a network namespace of "
                     "its own (see bench/scaling.py)" % port)

    usable = sorted(os.sched_getaffinity(0))
    clients = parse_cpus(args.client_cpus) if args.client_cpus else None
    if clients and not set(clients) <= set(usable):
        sys.exit("--client-cpus %s: not all of them usable" % args.client_cpus)
    first = args.first_cpu if args.first_cpu is not None else usable[0]
    candidates = [c for c in usable if c >= first and (not clients or c not in clients)]
    ks = []
    for k in sorted({int(c) for c in args.cpus.split(",")}):
        spare = [c for c in usable if c not in candidates[:k]]
        if len(candidates) < k or not (clients or spare):
            print("== skipping k=%d: %d CPUs usable for the server from CPU %d, it needs %d, "
                  "and at least one more for wrk" % (k, len(candidates), first, k))
        else:
            ks.append(k)
    loads = [l for l in LOADS if not args.only or args.only in l[0]]
    if not ks or not loads:
        sys.exit("nothing to run")

    work = tempfile.mkdtemp()
    with open(os.path.join(work, "addierer.lua"), "w") as f:
        f.write(ADDIERER_LUA)
    nginx_conf = os.path.join(work, "nginx.conf")
    services = [Server("ring", [SERVICE], 8080),
                Server("readiness", [WITHOUT_RINGS, SERVICE], 8080)]
    if args.before:
        services += [Server("before-ring", [args.before], 8080),
                     Server("before-readiness", [WITHOUT_RINGS, args.before], 8080)]
    nginx = Server("nginx", ["nginx", "-c", nginx_conf], 8081, nginx=True)

    def layout(k):
        server_cpus = candidates[:k]
        client_cpus = clients or [c for c in usable if c not in server_cpus]
        threads = min(MAX_WRK_THREADS, len(client_cpus))
        connections = -(-max(256, 64 * k) // threads) * threads
        # One worker per server CPU, each pinned to its own (the mask's lowest bit is CPU 0).
        width = max(server_cpus) + 1
        with open(nginx_conf, "w") as f:
            f.write(NGINX_CONF.format(work=work, workers=k, body=BODY.decode(), affinity=" ".join(
                format(1 << c, "0%db" % width) for c in server_cpus)))
        return server_cpus, client_cpus, threads, connections

    print("== %d s per run, %d runs in turns, fresh server per run; %d CPUs usable" %
          (args.seconds, args.runs, len(usable)))
    for k in ks:
        server_cpus, client_cpus, threads, connections = layout(k)
        print("== k=%d: server on CPUs %s, wrk on CPUs %s with %d threads and %d connections" %
              (k, cpu_list(server_cpus), cpu_list(client_cpus), threads, connections))
    results = {}
    faults = []
    try:
        for load, options, path, with_nginx in loads:
            options = [o.format(work=work) for o in options]
            servers = services + ([nginx] if with_nginx else [])
            for k in ks:
                server_cpus, client_cpus, threads, connections = layout(k)
                for run in range(args.runs):
                    for server in servers:
                        server.start(server_cpus)
                        try:
                            r = run_wrk(server, options, path, args.seconds, client_cpus,
                                        threads, connections)
                            extra = ""
                            if load == "addierer":
                                ok, extra = check_sum(server, r, connections)
                                if not ok:
                                    faults.append("k=%d %s %s run %d: %s" % (k, load, server.name,
                                                                             run + 1, extra))
                            if server.proc.poll() is not None:
                                faults.append("k=%d %s %s run %d: server ended during the run" %
                                              (k, load, server.name, run + 1))
                        finally:
                            server.stop()
                        results.setdefault((load, k, server.name), []).append(r)
                        print(run_line("run%d" % (run + 1), load, k, server.name, r, extra),
                              flush=True)

        print("== medians of %d runs; (x) = factor over the same server's k=1 median; "
              "nginx = ratio to nginx's req/CPU-s; GET = req/CPU-s against keep-alive GET "
              "/teiler/12 at the same k" % args.runs)
        medians = []
        print(MEDIAN_HEAD % (
            "", "k", "load", "server", "req/s", "(x)", "req/CPU-s", "(x)", "nginx", "p50 ms",
            "p99 ms",
            "CPUs", "wrk", "notes"))
        for load, _, _, with_nginx in loads:
            servers = services + ([nginx] if with_nginx else [])
            med = {}
            for k in ks:
                for server in servers:
                    rs = results[(load, k, server.name)]
                    m = {key: statistics.median(r[key] for r in rs)
                         for key in ("rps", "per_cpu", "server_cpus", "wrk_busy")}
                    p99s = [r["p99_ms"] for r in rs if r["p99_ms"] == r["p99_ms"]]
                    m["p99_ms"] = statistics.median(p99s) if p99s else float("nan")
                    p50s = [r["p50_ms"] for r in rs if r["p50_ms"] == r["p50_ms"]]
                    m["p50_ms"] = statistics.median(p50s) if p50s else float("nan")
                    m["bound"] = sum(r["wrk_busy"] >= CLIENT_BOUND for r in rs)
                    med[(k, server.name)] = m
            for k in ks:
                for server in servers:
                    m = med[(k, server.name)]
                    one = med.get((1, server.name))
                    ng = med.get((k, "nginx"))
                    notes = []
                    if m["bound"]:
                        notes.append("client-bound %d/%d" % (m["bound"], args.runs))
                    get = results.get(("keep-alive", k, server.name))
                    if load == "addierer" and get:
                        notes.append("GET %.2f" % (m["per_cpu"] / statistics.median(
                            r["per_cpu"] for r in get)))
                    factor = lambda key: "%.2fx" % (m[key] / one[key]) if one else "-"
                    to_nginx = ("%.2fx" % (m["per_cpu"] / ng["per_cpu"])
                                if ng and server is not nginx else "-")
                    line = MEDIAN_LINE % (
                        "median", k, load, server.name, m["rps"], factor("rps"), m["per_cpu"],
                        factor("per_cpu"), to_nginx, m["p50_ms"], m["p99_ms"], m["server_cpus"],
                        m["wrk_busy"],
                        "; ".join(notes))
                    print(line.rstrip())
                    medians.append({"load": load, "k": k, "server": server.name,
                                    "rps": m["rps"], "per_cpu": m["per_cpu"],
                                    "p50_ms": m["p50_ms"] if m["p50_ms"] == m["p50_ms"] else None,
                                    "p99_ms": m["p99_ms"] if m["p99_ms"] == m["p99_ms"] else None,
                                    "server_cpus": m["server_cpus"], "wrk_busy": m["wrk_busy"],
                                    "client_bound": m["bound"]})
        if args.json:
            write_json(args, len(usable), medians)

        if args.strace:
            print("== system calls per request, keep-alive GET /teiler/12, %d s under strace" %
                  STRACE_SECONDS)
            for k in ks:
                server_cpus, client_cpus, threads, connections = layout(k)
                for server in services + [nginx]:
                    server.start(server_cpus)
                    try:
                        line = strace_run(server, client_cpus, threads, connections, work)
                    finally:
                        server.stop()
                    print("strace k=%d %-18s %s" % (k, server.name, line), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if faults:
        print("== faults")
        for fault in faults:
            print(fault)
        sys.exit(1)


if __name__ == "__main__":
    main()
