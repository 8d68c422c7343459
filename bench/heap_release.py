#!/usr/bin/env python3
"""How the service gives memory back, on completion rings and on readiness alike: two loads
against a build of the service it starts itself, on each way of waiting in turn.

vanishing readers: C clients at once each ask for the longest reply, read its first 4 KiB and
  reset the connection; printed: the server's peak resident memory (VmHWM) and what it holds
  two seconds later, in KiB.
trims: one keep-alive connection asks N times for TARGET and reads each reply whole; printed:
  the heap trims the server made meanwhile (counted by an LD_PRELOAD shim around malloc_trim,
  bench/trim_count.c), the busy seconds, and trims per busy second.

usage: bench/heap_release.py [--binary PATH] [--clients C] [--requests N] [--target T]
                             [--runs R] [--server-cpus LIST] [--client-cpus LIST]
                             [--only vanishing|trims]
Port 8080 must be free: run it in a network namespace of its own, e.g.
  ip netns add bench && ip netns exec bench ip link set lo up
  ip netns exec bench bench/heap_release.py --binary build/release/service
"""
import argparse
import os
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WITHOUT_RINGS = os.path.join(ROOT, "build/release/without_rings")
LONGEST = "/teiler/9200527969062830400"


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def start(command, cpus, env=None):
    proc = subprocess.Popen(["taskset", "-c", cpus] + command, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", 8080), timeout=1).close()
            return proc
        except OSError:
            time.sleep(0.05)
    proc.kill()
    sys.exit("the service did not start (port 8080 taken?)")


def stop(proc):
    proc.kill()
    proc.wait()
    time.sleep(0.2)


def request(target):
    return ("GET %s HTTP/1.1\r\nHost: bench\r\n\r\n" % target).encode()


def vanishing_readers(pid, clients):
    socks = []
    for _ in range(clients):
        s = socket.create_connection(("127.0.0.1", 8080))
        s.sendall(request(LONGEST))
        socks.append(s)
    for s in socks:
        got = 0
        while got < 4096:
            chunk = s.recv(4096 - got)
            if not chunk:
                break
            got += len(chunk)
    for s in socks:
        # A reset, not a FIN: the reader vanishes with the reply unread.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    time.sleep(2)
    return status_kib(pid, "VmHWM"), status_kib(pid, "VmRSS")


def read_reply(s, buf):
    """Reads one reply (Content-Length or chunked) off s; returns what follows it."""
    while b"\r\n\r\n" not in buf:
        buf += s.recv(65536)
    head, rest = buf.split(b"\r\n\r\n", 1)
    fields = head.decode("latin-1").lower()
    if "content-length:" in fields:
        length = int(fields.split("content-length:")[1].split("\r\n")[0])
        while len(rest) < length:
            rest += s.recv(65536)
        return rest[length:]
    while b"\r\n0\r\n\r\n" not in rest and not rest.startswith(b"0\r\n\r\n"):
        rest += s.recv(65536)
    end = rest.find(b"0\r\n\r\n") if rest.startswith(b"0\r\n\r\n") else \
        rest.find(b"\r\n0\r\n\r\n") + 2
    return rest[end + 5:]


def trims(requests, target, log):
    open(log, "w").close()
    s = socket.create_connection(("127.0.0.1", 8080))
    started = time.monotonic()
    buf = b""
    for _ in range(requests):
        s.sendall(request(target))
        buf = read_reply(s, buf)
    busy = time.monotonic() - started
    s.close()
    with open(log) as f:
        count = len(f.readlines())
    return count, busy


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", default=os.path.join(ROOT, "build/release/service"))
    parser.add_argument("--clients", type=int, default=1000)
    parser.add_argument("--requests", type=int, default=1500)
    parser.add_argument("--target", default="/teiler/12")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--server-cpus", default="13")
    parser.add_argument("--client-cpus", default="14")
    parser.add_argument("--only", choices=("vanishing", "trims"), help="one of the two loads")
    args = parser.parse_args()
    os.sched_setaffinity(0, [int(c) for c in args.client_cpus.split(",")])
    work = tempfile.mkdtemp()
    shim = os.path.join(work, "trim_count.so")
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", shim,
                    os.path.join(ROOT, "bench/trim_count.c"), "-ldl"], check=True)
    log = os.path.join(work, "trims.log")
    env = dict(os.environ, LD_PRELOAD=shim, TRIM_LOG=log)
    ways = [("ring", [args.binary]), ("readiness", [WITHOUT_RINGS, args.binary])]
    peaks, rates = {}, {}
    print("== %s; server on CPUs %s, clients on %s" % (args.binary, args.server_cpus,
                                                      args.client_cpus))
    for run in range(args.runs):
        for name, command in ways:
            if args.only != "trims":
                proc = start(command, args.server_cpus)
                try:
                    hwm, rss = vanishing_readers(proc.pid, args.clients)
                finally:
                    stop(proc)
                peaks.setdefault(name, []).append(hwm)
                print("vanishing readers  %-10s peak %7d KiB  after %7d KiB" % (name, hwm, rss),
                      flush=True)
            if args.only == "vanishing":
                continue
            proc = start(command, args.server_cpus, env)
            try:
                count, busy = trims(args.requests, args.target, log)
            finally:
                stop(proc)
            rates.setdefault(name, []).append(count / busy)
            print("trims %-12s %-10s %3d trims in %5.2f s  %5.2f per s" % (
                args.target, name, count, busy, count / busy), flush=True)
    print("== medians")
    for name, _ in ways:
        if name in peaks:
            print("%-10s peak %7d KiB" % (name, statistics.median(peaks[name])))
        if name in rates:
            print("%-10s trims per busy second %5.2f" % (name, statistics.median(rates[name])))
    if peaks:
        print("peak ring / readiness: %.2f" % (statistics.median(peaks["ring"]) /
                                              statistics.median(peaks["readiness"])))


if __name__ == "__main__":
    main()
