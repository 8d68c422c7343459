#!/usr/bin/env python3
"""Whether hard factorisations on some connections hold up a light client on another, against
a server already running on port 8080 with several loops, for example

    taskset -c 0-7 build/release/service &
    bench/hard_neighbours.py [CONNECTIONS] [SECONDS]

CONNECTIONS (default 4) processes each keep one connection busy with GET /teiler/SEMIPRIME
(a product of two 32-bit primes, among the slowest numbers to factor), 64 requests in flight,
read as fast as they come, for SECONDS (default 10); meanwhile this process asks for
/teiler/12 on one more connection every 5 ms and prints the p50, p99 and worst of its waits,
and how many hard replies came back. Connections that arrive together go to different loops,
so the light client should wait no longer than on an idle server. Timing figures move with
whatever else the machine runs; compare builds in one sitting."""
import multiprocessing
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import faults  # noqa: E402  (its client helpers)

IN_FLIGHT = 64


def hammer(seconds, started, counted):
    s = faults.connect(timeout=30)
    started.wait()
    end = time.monotonic() + seconds
    replies = 0
    marker = b"HTTP/1.1 200 OK\r\n"
    s.sendall(faults.GET_SEMIPRIME * IN_FLIGHT)
    buffered = b""
    while time.monotonic() < end:
        piece = s.recv(1 << 16)
        if not piece:
            break
        buffered += piece
        n = buffered.count(marker)
        if n:
            replies += n
            buffered = buffered[buffered.rfind(marker) + len(marker):]
            s.sendall(faults.GET_SEMIPRIME * n)  # keep IN_FLIGHT on their way
    counted.put(replies)
    faults.reset(s)


def main():
    connections = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    if not faults.port_in_use():
        raise SystemExit("nothing listens on 127.0.0.1:8080: start the server first")
    started = multiprocessing.Event()
    counted = multiprocessing.Queue()
    workers = [multiprocessing.Process(target=hammer, args=(seconds, started, counted))
               for _ in range(connections)]
    for w in workers:
        w.start()
    time.sleep(0.5)  # every hard connection open before the light one
    probe = faults.connect()
    started.set()
    time.sleep(0.2)
    waits = []
    end = time.monotonic() + seconds - 0.5
    while time.monotonic() < end:
        t0 = time.monotonic()
        faults.ask_12(probe)
        waits.append(time.monotonic() - t0)
        time.sleep(0.005)
    probe.close()
    hard = sum(counted.get() for _ in workers)
    for w in workers:
        w.join()
    waits.sort()
    print("%d connections of hard factorisations (%d replies in %.0f s) beside GET /teiler/12 "
          "every 5 ms: %d waits, p50 %.2f ms, p99 %.2f ms, worst %.2f ms" % (
              connections, hard, seconds, len(waits), faults.percentile(waits, 0.5) * 1e3,
              faults.percentile(waits, 0.99) * 1e3, waits[-1] * 1e3))


if __name__ == "__main__":
    main()
