#!/usr/bin/env python3
"""Opens N keep-alive connections to a running server, sends one request on each so every
connection has been served once, leaves them idle and reports the server's resident memory
before and after. Loopback only; stops by itself.

The "before" figure is taken after every event loop has served (two connections per loop,
150 requests each, then closed): what a loop keeps for itself while it serves (its receive
pool, its buffers, the first pages of its heap) is then in both figures, and the difference
is what the connections cost. Without that, with many loops and few connections each, the
loops' own memory would be counted as the connections'.

usage: bench/idle_connections.py PID [N] [PORT]"""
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
    pid = int(sys.argv[1])
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    port = int(sys.argv[3]) if len(sys.argv) > 3 else 8080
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
    for s in conns:
        s.close()


if __name__ == "__main__":
    main()
