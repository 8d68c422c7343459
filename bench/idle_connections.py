#!/usr/bin/env python3
"""Opens N keep-alive connections to a running server, sends one request on each so every
connection has been served once, leaves them idle and reports the server's resident memory
before and after. Loopback only; stops by itself.

usage: bench/idle_connections.py PID [N] [PORT]"""
import resource
import socket
import sys
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    pid = int(sys.argv[1])
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    port = int(sys.argv[3]) if len(sys.argv) > 3 else 8080
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, n + 100), hard))
    before = rss_kib(pid)
    conns = []
    request = b"GET /teiler/12 HTTP/1.1\r\nHost: x\r\n\r\n"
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
    after = rss_kib(pid)
    print(f"{n} idle connections: RSS {before} KiB -> {after} KiB, "
          f"{(after - before) * 1024 / n:.0f} bytes per connection")
    for s in conns:
        s.close()


if __name__ == "__main__":
    main()
