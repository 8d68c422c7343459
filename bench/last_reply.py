#!/usr/bin/env python3
"""How long the last reply before a close takes, beside the same reply kept alive, while the
service's one loop is kept busy by other connections.

    bench/last_reply.py [--busy N] [--hard K] [--trials T] [--cpu C] [--readiness]
                        [--binary PATH]

Starts the service on one CPU (one loop), opens N connections that pipeline a hard number
without pause, and then, alternating, asks `GET /teiler/12` on a warm connection kept alive
and the same with `Connection: close` (after K hard requests pipelined before it, with
--hard): the time from sending the request to the reply's last byte, median and quartiles of each. A reply followed by a close should arrive as soon as the
one kept alive: the close is the service's business, not the client's wait. --readiness runs
the service under the launcher that refuses rings (build/release/without_rings). Run it in a
private network namespace: it uses port 8080."""
import argparse
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "support"))
import faults  # noqa: E402  (the service's start and its semiprime)
import raw_http  # noqa: E402  (where a reply ends)

SEMIPRIME_GET = b"GET /teiler/%d HTTP/1.1\r\nHost: b\r\n\r\n" % faults.SEMIPRIME


def busy(stop, pipeline=64):
    """One connection that keeps the loop busy: a batch of hard requests, all replies read,
    again."""
    s = socket.create_connection(("127.0.0.1", 8080))
    batch = SEMIPRIME_GET * pipeline
    try:
        while not stop.is_set():
            s.sendall(batch)
            seen = 0
            while seen < pipeline:
                data = s.recv(1 << 16)
                if not data:
                    return
                seen += data.count(b"HTTP/1.1 ")
    except OSError:
        pass
    finally:
        s.close()


def one_reply(s, close, hard=0, target=b"/teiler/12"):
    """Seconds from the requests (`hard` hard ones, then /teiler/12, the last one closing
    if close) to the last reply's last byte."""
    extra = b"Connection: close\r\n" if close else b""
    started = time.monotonic()
    s.sendall(SEMIPRIME_GET * hard + b"GET " + target + b" HTTP/1.1\r\nHost: v\r\n" + extra + b"\r\n")
    got = b""
    replies = 0
    while True:
        used = raw_http.reply_length(got)
        if used is not None:
            replies += 1
            got = got[used:]
            if replies == hard + 1:
                return time.monotonic() - started
            continue
        data = s.recv(1 << 16)
        if not data:
            raise RuntimeError("closed before the whole reply")
        got += data


def warm_connection():
    s = socket.create_connection(("127.0.0.1", 8080))
    one_reply(s, close=False)  # accepted, handed to its loop, first request served
    return s


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--busy", type=int, default=50)
    ap.add_argument("--trials", type=int, default=20)
    ap.add_argument("--cpu", type=int, default=2)
    ap.add_argument("--hard", type=int, default=0,
                    help="hard requests pipelined before the measured one")
    ap.add_argument("--target", default="/teiler/12", help="the measured request's target")
    ap.add_argument("--readiness", action="store_true")
    ap.add_argument("--binary", default="build/release/service")
    args = ap.parse_args()

    command = ["taskset", "-c", str(args.cpu)]
    if args.readiness:
        command.append(os.path.join(os.path.dirname(args.binary), "without_rings"))
    command.append(args.binary)
    service = subprocess.Popen(command, stdout=subprocess.PIPE)
    try:
        assert service.stdout.readline().strip() == b"Server gestartet"
        stop = threading.Event()
        threads = [threading.Thread(target=busy, args=(stop,)) for _ in range(args.busy)]
        for t in threads:
            t.start()
        time.sleep(1.0)
        times = {False: [], True: []}
        for _ in range(args.trials):
            for close in (False, True):
                s = warm_connection()
                times[close].append(one_reply(s, close, args.hard, args.target.encode()))
                s.close()
        stop.set()
        for t in threads:
            t.join()
    finally:
        service.send_signal(2)
        service.wait()
    for close in (False, True):
        q = statistics.quantiles(times[close], n=4)
        print("%-18s median %6.1f ms  quartiles %6.1f / %6.1f ms" %
              ("Connection: close" if close else "kept alive", 1000 * statistics.median(times[close]),
               1000 * q[0], 1000 * q[2]))
    print("ratio of medians: %.2f" % (statistics.median(times[True]) /
                                      statistics.median(times[False])))


if __name__ == "__main__":
    main()
