"""HTTP/1.1 over a plain socket, for the scripts that check the service from outside (the
fault campaign, the interoperability run, the emulated run): they send bytes that no client
library would, or read a reply exactly as it came on the wire.

A script outside tests/support puts this folder on sys.path before importing it."""

import re
import socket
import time

HOST = "127.0.0.1"


def wait_until_accepting(port, proc=None, timeout=30.0, host=HOST):
    """Returns once port accepts connections; raises RuntimeError when proc (a Popen) ends
    first or nothing accepts within timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"{proc.args[-1]} ended with status {proc.returncode}")
        with socket.socket() as s:
            s.settimeout(1)
            if s.connect_ex((host, port)) == 0:
                return
        if time.monotonic() > deadline:
            raise RuntimeError(f"nothing accepts connections on port {port}")
        time.sleep(0.05)


def recv_until(sock, done, got=b"", piece=1 << 16):
    """Reads from sock, after what got already holds, until done(bytes so far) or the peer
    closes; returns the bytes."""
    while not done(got):
        data = sock.recv(piece)
        if not data:
            break
        got += data
    return got


def reply_length(got):
    """How many of got's bytes its first reply takes, or None while it is not whole: the head
    and then Content-Length bytes, or for a chunked reply everything up to the last chunk.
    JSON text holds no line break, so the last chunk cannot appear earlier in a reply of this
    service."""
    head, sep, body = got.partition(b"\r\n\r\n")
    if not sep:
        return None
    used = len(head) + len(sep)
    m = re.search(rb"\r\nContent-Length: (\d+)", head, re.I)
    if m:
        length = int(m.group(1))
        return used + length if len(body) >= length else None
    if b"chunked" not in head:
        return None
    end = body.find(b"\r\n0\r\n\r\n")
    return None if end < 0 else used + end + 7


def reply_complete(got):
    """Whether got holds a whole reply (see reply_length)."""
    return reply_length(got) is not None


def fetch(request, port, timeout=30.0, host=HOST):
    """Sends request on a fresh connection; returns (head, body) with the head's empty line
    kept and the body as it came on the wire (chunked framing included), read until the reply
    ends or the server closes."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(request)
        got = recv_until(s, reply_complete, piece=1 << 20)
    head, _, body = got.partition(b"\r\n\r\n")
    return head + b"\r\n\r\n", body
