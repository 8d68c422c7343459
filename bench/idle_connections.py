#!/usr/bin/env python3
"""Opens N keep-alive connections to a running server, sends one request on each so every
connection has been served once, leaves them idle and reports the server's resident memory
before and after. Loopback only; stops by itself.

The "before" figure is taken after every event loop has served (two connections per loop,
150 requests each, then closed): what a loop keeps for itself while it serves (its receive
pool, its buffers, the first pages of its heap) is then in both figures, and the difference
is what the connections cost. Without that, with many loops and few connections each, the
loops' own memory would be counted as the connections'.

usage: bench/idle_connections.py PID [N] [PORT] [--json FILE --label TEXT]
--json appends the figures as one JSON line to FILE, tagged with --label (say "ring" or
"readiness"), for bench/plot.py."""
import argparse
import json
import resource
import socket
import sys
import time


def status_value(pid, field):
    """A number from /proc/PID/status: VmRSS in KiB, Threads (one per event loop)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def warm_up(pid, port, request, requests=150):
    def ask(s):
        s.sendall(request)
        got = b""
        while not got.endswith(b"]}"):
            chunk = s.recv(4096)
            if not chunk:
                raise SystemExit("server closed a connection")
            got += chunk

    first = socket.create_connection(("127.0.0.1", port))
    ask(first)  # every loop runs once a request is answered
    first.close()
    # Open at once, so the server spreads them evenly over its loops.
    loops = status_value(pid, "Threads")
    socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(2 * loops)]
    for _ in range(requests):
        for s in socks:
            ask(s)
    for s in socks:
        s.close()
    time.sleep(0.5)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("pid", type=int)
    parser.add_argument("n", type=int, nargs="?", default=10000)
    parser.add_argument("port", type=int, nargs="?", default=8080)
    parser.add_argument("--json", help="append the figures as a JSON line to this file")
    parser.add_argument("--label", default="", help="what the server was, in the JSON line")
    args = parser.parse_args()
    pid, n, port = args.pid, args.n, args.port
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, n + 100), hard))
    request = b"GET /teiler/12 HTTP/1.1\r\nHost: x\r\n\r\n"
    warm_up(pid, port, request)
    before = status_value(pid, "VmRSS")
    conns = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        s.settimeout(10)
        s.sendall(request)
        conns.append(s)
    for s in conns:
        got = b""
        while not got.endswith(b"]}"):
            chunk = s.recv(4096)
            if not chunk:
                raise SystemExit("server closed a connection")
            got += chunk
    time.sleep(1)
    after = status_value(pid, "VmRSS")
    print(f"{n} idle connections: RSS {before} KiB -> {after} KiB, "
          f"{(after - before) * 1024 / n:.0f} bytes per connection")
    if args.json:
        with open(args.json, "a") as f:
            f.write(json.dumps({"label": args.label, "connections": n,
                                "loops": status_value(pid, "Threads"), "rss_before_kib": before,
                                "rss_after_kib": after,
                                "bytes_per_connection": (after - before) * 1024 / n}) + "\n")
    for s in conns:
        s.close()


if __name__ == "__main__":
    main()
