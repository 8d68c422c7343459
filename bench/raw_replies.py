#!/usr/bin/env python3
"""Whether two builds of the service answer a handful of raw requests with the same bytes, on
a completion ring and on readiness: each request on a connection of its own (the client then
shuts its sending side, except after the oversized head), everything read until the close or
3 s of silence, the Date field blanked. Prints, per request and way, "same" or "DIFF" with a
hash and the length of both answers.

usage: bench/raw_replies.py OLD_BINARY NEW_BINARY
Port 8080 must be free: run it in a network namespace of its own, e.g.
  ip netns add bench && ip netns exec bench ip link set lo up
  ip netns exec bench bench/raw_replies.py /tmp/old/service build/release/service
"""
import hashlib
import os
import re
import socket
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WR = os.path.join(ROOT, "build/release/without_rings")
REQS = [
    b"GET /teiler/12 HTTP/1.1\r\nHost: a\r\n\r\n",
    b"HEAD /teiler/12 HTTP/1.1\r\nHost: a\r\n\r\n",
    b"GET /teiler/12 HTTP/1.0\r\n\r\n",
    b"GET /teiler/360 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
    b"GET /teiler/12 HTTP/1.1\r\nHost: a\r\n\r\nGET /teiler/13 HTTP/1.1\r\nHost: a\r\n\r\nGET /nix HTTP/1.1\r\nHost: a\r\n\r\n",
    b"POST /addierer HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\n{\"Wert\":5}\n",
    b"POST /addierer HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nb\r\n{\"Wert\":7}\n\r\n0\r\n\r\n",
    b"GET /teiler/abc HTTP/1.1\r\nHost: a\r\n\r\n",
    b"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n",
    b"GET /teiler/9200527969062830400 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
    b"GET / HTTP/1.1\r\nX: " + b"a" * (1048576 + 4096) + b"\r\n\r\n",
    b"GET /teiler/12 HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nab",
]
def run(cmd):
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        try: socket.create_connection(("127.0.0.1", 8080)).close(); break
        except OSError: time.sleep(0.05)
    out = []
    for r in REQS:
        s = socket.create_connection(("127.0.0.1", 8080)); s.sendall(r)
        s.shutdown(socket.SHUT_WR) if len(r) < 100000 else None
        s.settimeout(3); got = b""
        try:
            while True:
                c = s.recv(1 << 16)
                if not c: break
                got += c
        except (socket.timeout, ConnectionResetError): pass
        s.close()
        got = re.sub(rb"Date: [^\r]*", b"Date: X", got)
        out.append(hashlib.sha256(got).hexdigest()[:16] + " %d" % len(got))
    p.kill(); p.wait(); time.sleep(0.2)
    return out
old, new = sys.argv[1], sys.argv[2]
for name, pre in (("ring", []), ("readiness", [WR])):
    a, b = run(pre + [old]), run(pre + [new])
    for i, (x, y) in enumerate(zip(a, b)):
        print(name, i, "same" if x == y else "DIFF", x, y)
