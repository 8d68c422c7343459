#!/usr/bin/env python3
"""Sends the same table of raw requests to two builds of the service and compares what came
back, byte for byte, with only the Date values masked: pipelined bursts, HEAD, HTTP/1.0 with
and without keep-alive, Connection: close, bodies, refusals, redirects, the long chunked
replies. Each build runs fresh, so the running total of the adder starts alike.

usage: tools/compare_replies.py OLD_BINARY NEW_BINARY
Port 8080 must be free: run it in a network namespace of its own."""
import os
import re
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "support"))
from raw_http import wait_until_accepting  # noqa: E402

PORT = 8080


def get(target, version="1.1", extra=""):
    host = "Host: a\r\n" if version == "1.1" else ""
    return ("GET %s HTTP/%s\r\n%s%s\r\n" % (target, version, host, extra)).encode()


CASES = [
    ("one request", get("/teiler/12")),
    ("16 pipelined", get("/teiler/12") * 16),
    ("pipelined mix", b"".join(get("/teiler/%s" % z) for z in
                               ["1", "0", "-12", "+7", "97", "360", "720720", "65536",
                                "9223372036854775807", "-9223372036854775808", "4294967291",
                                "18446744073709551616", "12x", "", "%31%32", "12?x=1"])),
    ("wrk's head", b"GET /teiler/12 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n" * 4),
    ("HEAD", b"HEAD /teiler/12 HTTP/1.1\r\nHost: a\r\n\r\n" * 2 + get("/teiler/6")),
    ("HEAD of a long reply", b"HEAD /teiler/735134400 HTTP/1.1\r\nHost: a\r\n\r\n"),
    ("1.0", get("/teiler/12", "1.0")),
    ("1.0 keep-alive", get("/teiler/12", "1.0", "Connection: keep-alive\r\n") * 3),
    ("1.0 long reply", get("/teiler/735134400", "1.0")),
    ("close", get("/teiler/12") + get("/teiler/30", extra="Connection: close\r\n") +
     get("/teiler/5")),
    ("long chunked", get("/teiler/735134400") + get("/teiler/9200527969062830400") +
     get("/teiler/12")),
    ("redirects", get("/teiler//12") + get("/teiler/./12") + get("/x/../teiler/12") +
     get("/teiler/12/")),
    ("not found", get("/") + get("/teiler") + get("/teiler/12/13") + get("/addierer")),
    ("method not allowed", b"POST /teiler/12 HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n"
     + b"PUT /addierer HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n"),
    ("adder", b"POST /addierer HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n{\"Wert\":5}"
     b"POST /addierer HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"b\r\n{\"Wert\":-2}\r\n0\r\n\r\n"
     b"POST /addierer HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nxyz"),
    ("expect", b"POST /addierer HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
     b"Content-Length: 10\r\n\r\n{\"Wert\":1}" +
     b"GET /teiler/12 HTTP/1.1\r\nHost: a\r\nExpect: nope\r\n\r\n"),
    ("options", b"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n" + get("/teiler/4")),
    ("unread body", b"GET /teiler/12 HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello" +
     get("/teiler/8")),
    ("missing host", b"GET /teiler/12 HTTP/1.1\r\n\r\n"),
    ("two hosts", b"GET /teiler/12 HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"),
    ("bad host", b"GET /teiler/12 HTTP/1.1\r\nHost: a b\r\n\r\n"),
    ("bad name", b"GET /teiler/12 HTTP/1.1\r\nHost: a\r\nX Y: z\r\n\r\n"),
    ("bad value", b"GET /teiler/12 HTTP/1.1\r\nHost: a\r\nX: \x01\r\n\r\n"),
    ("version 2", b"GET /teiler/12 HTTP/2.0\r\nHost: a\r\n\r\n"),
    ("bad request line", b"GET /teiler/12\r\n\r\n"),
    ("bad target", b"GET /teiler/%zz HTTP/1.1\r\nHost: a\r\n\r\n"),
    ("coding", b"POST /addierer HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n"),
    ("after an error", get("/teiler/12") + b"BAD\r\n\r\n" + get("/teiler/12")),
    ("head too large", b"GET /teiler/12 HTTP/1.1\r\nHost: a\r\nX: " + b"a" * (1048576 + 4096)),
    ("absolute form", get("http://a/teiler/12") + get("http://a")),
    ("connect", b"CONNECT a:80 HTTP/1.1\r\n\r\n"),
    ("ended mid-head", get("/teiler/12") + b"GET /teiler/1"),
]


def exchange(request):
    """The raw bytes that came back until the service closed or went quiet for a while."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s:
        s.sendall(request)
        if request.endswith(b"GET /teiler/1"):
            s.shutdown(socket.SHUT_WR)
        s.settimeout(0.5)
        got = b""
        while True:
            try:
                data = s.recv(1 << 20)
            except (socket.timeout, ConnectionResetError):
                break
            if not data:
                break
            got += data
        return got


def replies(binary):
    proc = subprocess.Popen([binary], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_until_accepting(PORT, proc)
        return [re.sub(rb"\r\nDate: [^\r]*\r\n", b"\r\nDate: -\r\n", exchange(c[1]))
                for c in CASES]
    finally:
        proc.kill()
        proc.wait()
        time.sleep(0.2)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    old, new = replies(sys.argv[1]), replies(sys.argv[2])
    differ = 0
    for (name, _), a, b in zip(CASES, old, new):
        same = a == b
        differ += not same
        print("%-22s %8d bytes  %s" % (name, len(a), "same" if same else "DIFFER (%d bytes)" %
                                       len(b)))
    print("%d of %d cases differ" % (differ, len(CASES)))
    sys.exit(1 if differ else 0)


if __name__ == "__main__":
    main()
