#!/usr/bin/env python3
"""Fault campaign: starts the release binary on port 8080 and attacks it over loopback.

Each fault prints one line: PASS or FAIL, its name, the figures measured and the target.
The full campaign (`make faults`) takes a few minutes; `--quick` runs the cheap faults, a few
seconds each, and is part of `make test`. Only 127.0.0.1 is ever contacted, every wait has a
deadline, and the server is killed at the end whatever happened.

In quick mode a fault listed in REPORTED_ONLY is run and printed but does not decide the exit
status: those are targets the connection engine does not meet yet. Take a name out of the
list once its line says PASS.
"""

import argparse
import math
import os
import re
import resource
import selectors
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "support"))
import raw_http  # noqa: E402  (the other outside checks' raw-socket client)

HOST = "127.0.0.1"
PORT = 8080
BIG = 9200527969062830400  # 161 280 divisors: the longest reply, 1 771 206 bytes of body
BIG_BODY_BYTES = 1771206
MIB = 1 << 20
REPLY_12 = b'{"Wert":12,"Teiler":[1,2,3,4,6,12]}'
GET_12 = b"GET /teiler/12 HTTP/1.1\r\nHost: a\r\n\r\n"
GET_BIG = b"GET /teiler/%d HTTP/1.1\r\nHost: a\r\n\r\n" % BIG
# A product of two 32-bit primes: among the slowest numbers to factor, about 0.3-0.5 ms each.
SEMIPRIME = 9134879820522389347
GET_SEMIPRIME = b"GET /teiler/%d HTTP/1.1\r\nHost: a\r\n\r\n" % SEMIPRIME

# A fault goes here while the server is known not to meet its target.
REPORTED_ONLY = set()

RESET = struct.pack("ii", 1, 0)  # SO_LINGER on with 0 s: close() sends RST
TCP_CLOSE_WAIT = 8  # tcpi_state of a connection whose peer has sent its FIN (linux/tcp_states.h)


def mb(n_bytes):
    return "%.1f MB" % (n_bytes / 1e6)


def raise_nofile(want):
    """Raises this process's descriptor limit towards want and returns the limit now in force:
    the hard limit too where the process may (root with CAP_SYS_RESOURCE), else up to it."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= want:
        return soft
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, max(hard, want)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def port_in_use():
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex((HOST, PORT)) == 0


# What the binary is started through, if anything (--wrapper).
WRAPPER = []


class Server:
    """The service binary as a child process, with its RSS and its standard error lines."""

    def __init__(self, binary, nofile, cpus=None):
        self.binary = binary
        self.nofile = nofile
        self.cpus = cpus  # e.g. "0": run it under taskset on those CPUs, where taskset exists
        self.stderr_lines = []  # (monotonic time, line)
        self.proc = None

    def start(self):
        nofile = self.nofile

        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        self.stderr_lines = []
        command = WRAPPER + [self.binary]  # the wrapper execs too: same pid
        if self.cpus is not None and shutil.which("taskset"):
            command = ["taskset", "-c", self.cpus] + command  # taskset execs: same pid
        self.proc = subprocess.Popen(
            command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=limit
        )
        first = self.proc.stdout.readline()
        if first != b"Server gestartet\n":
            rest = self.proc.stdout.read() if self.proc.poll() is not None else b""
            self.stop()
            raise RuntimeError("server did not start: %r" % (first + rest))
        threading.Thread(target=self._read_stderr, daemon=True).start()
        try:
            raw_http.wait_until_accepting(PORT, self.proc, timeout=10, host=HOST)
        except RuntimeError as error:
            out = self.proc.stdout.read() if self.proc.poll() is not None else b""
            raise RuntimeError("server at start: %s: %r" % (error, out))

    def _read_stderr(self):
        for line in self.proc.stderr:
            self.stderr_lines.append((time.monotonic(), line.decode(errors="replace").rstrip()))

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def death(self):
        code = self.proc.poll()
        if code is None:
            return ""
        return "killed by signal %d" % -code if code < 0 else "exited with status %d" % code

    def rss(self):
        """Resident set size in bytes, or 0 when the process is gone."""
        try:
            with open("/proc/%d/status" % self.proc.pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1]) * 1024
        except OSError:
            pass
        return 0

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class PeakSampler:
    """Samples RSS every 10 ms in the background and keeps the highest value."""

    def __init__(self, server):
        self.server = server
        self.peak = server.rss()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(0.01):
            self.peak = max(self.peak, self.server.rss())

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.peak


def connect(rcvbuf=None, timeout=10.0):
    s = socket.socket()
    if rcvbuf is not None:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(timeout)
    s.connect((HOST, PORT))
    return s


def reset(s):
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET)
    except OSError:
        pass
    s.close()


def ask_12(s):
    """Sends GET /teiler/12 on s and returns the reply's bytes; raises ConnectionError when
    the server closes the connection before the reply is complete."""
    s.sendall(GET_12)
    got = b""
    while not got.endswith(REPLY_12):
        piece = s.recv(4096)
        if not piece:
            raise ConnectionError("server closed a keep-alive connection")
        got += piece
    return got


def serves_12(timeout=5.0):
    """True when a fresh connection gets the reply to GET /teiler/12 within timeout."""
    try:
        with connect(timeout=timeout) as s:
            return ask_12(s).startswith(b"HTTP/1.1 200 OK\r\n")
    except OSError:
        return False


def exchange(request_head, body_pieces, deadline_s=60.0):
    """Sends a head and then the body pieces (an iterator of bytes) while reading whatever the
    server answers, until the server closes or the body is sent and a reply has arrived.
    Returns (reply bytes, bytes of the request sent, closed by the server)."""
    s = connect()
    s.setblocking(False)
    sel = selectors.DefaultSelector()
    sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
    pending = memoryview(request_head)
    pieces = iter(body_pieces)
    sent = 0
    reply = bytearray()
    closed = False
    writing = True
    deadline = time.monotonic() + deadline_s
    try:
        while time.monotonic() < deadline and not closed:
            for _, events in sel.select(timeout=0.5):
                if events & selectors.EVENT_READ:
                    try:
                        data = s.recv(65536)
                    except (ConnectionResetError, BrokenPipeError):
                        data = b""
                    if not data:
                        closed = True
                        break
                    reply += data
                if events & selectors.EVENT_WRITE and writing:
                    if not pending:
                        nxt = next(pieces, None)
                        if nxt is None:
                            writing = False
                            sel.modify(s, selectors.EVENT_READ)
                            continue
                        pending = memoryview(nxt)
                    try:
                        n = s.send(pending)
                    except (ConnectionResetError, BrokenPipeError):
                        writing = False
                        sel.modify(s, selectors.EVENT_READ)
                        continue
                    except BlockingIOError:
                        continue
                    pending = pending[n:]
                    sent += n
            if not writing and reply and b"\r\n\r\n" in reply and not closed:
                # Everything is sent and a reply is here: give the server a moment to close.
                sel.select(timeout=1.0)
                try:
                    data = s.recv(65536)
                    closed = not data
                    reply += data
                except BlockingIOError:
                    pass
                except OSError:
                    closed = True
                break
    finally:
        sel.close()
        reset(s)
    return bytes(reply), sent, closed


def count_replies(request, marker, total, deadline_s=90.0):
    """Pipelines `total` copies of request on one connection, reading replies all along, and
    returns how many replies carrying marker arrived before the server closed or time ran out."""
    s = connect()
    s.setblocking(False)
    sel = selectors.DefaultSelector()
    sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
    batch = request * 1000
    to_send = total
    pending = memoryview(b"")
    seen = 0
    tail = b""
    deadline = time.monotonic() + deadline_s
    try:
        while seen < total and time.monotonic() < deadline:
            events_seen = sel.select(timeout=1.0)
            for _, events in events_seen:
                if events & selectors.EVENT_READ:
                    try:
                        data = s.recv(1 << 20)
                    except ConnectionResetError:
                        data = b""
                    if not data:
                        return seen
                    chunk = tail + data
                    seen += chunk.count(marker)
                    # Keep what could be the start of a marker cut by this read.
                    cut = max(chunk.rfind(marker) + len(marker), len(chunk) - len(marker) + 1)
                    tail = chunk[cut:]
                if events & selectors.EVENT_WRITE:
                    if not pending and to_send:
                        k = min(to_send, 1000)
                        pending = memoryview(batch if k == 1000 else request * k)
                        to_send -= k
                    if pending:
                        try:
                            pending = pending[s.send(pending):]
                        except BlockingIOError:
                            pass
                        except (ConnectionResetError, BrokenPipeError):
                            return seen
                    if not pending and not to_send:
                        sel.modify(s, selectors.EVENT_READ)
        return seen
    finally:
        sel.close()
        reset(s)


# Each fault returns (passed, figures, target).


def loop_count(server):
    """The server's event loops: one thread each, all of them running once a request has been
    answered (the loop that accepts starts last)."""
    with connect() as s:
        ask_12(s)
    try:
        with open("/proc/%d/status" % server.proc.pid) as f:
            for line in f:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 1


def warm_up(server, requests=150):
    """Has every event loop serve before a memory baseline is taken, so that what each loop
    keeps for itself (its heap, its receive pool and buffers, touched as it serves) is in the
    baseline and not counted against the connections measured after it: with many loops and
    few connections each, it would be most of the figure. Two connections per loop, open at
    once (the server spreads connections that arrive together evenly), each asking for
    /teiler/12 `requests` times one after another (enough receives to go round a loop's pool)
    and once for the longest reply, read after a pause through a small window, so that the
    loop's output buffer fills as a stalled reader's does. The loops keep these buffers for
    some seconds of rest."""
    socks = [connect(rcvbuf=4096) for _ in range(2 * loop_count(server))]

    def serve(s):
        try:
            for _ in range(requests):
                ask_12(s)
            s.sendall(GET_BIG)
            time.sleep(0.3)
            got = b""
            while not got.endswith(b"\r\n0\r\n\r\n"):
                piece = s.recv(1 << 16)
                if not piece:
                    break
                got = (got + piece)[-16:]
        except OSError:
            pass

    threads = [threading.Thread(target=serve, args=(s,)) for s in socks]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for s in socks:
        s.close()
    time.sleep(0.3)


def fault_burst(server, rounds, clients, at_once=250):
    warm_up(server)
    start = server.rss()
    sampler = PeakSampler(server)
    after_rounds = []
    failures = [0]

    def worker(share):
        for _ in range(share):
            try:
                s = connect()
                s.sendall(GET_BIG)
                got = 0
                while got < 4096:
                    piece = s.recv(4096 - got)
                    if not piece:
                        break
                    got += len(piece)
                reset(s)
            except OSError:
                failures[0] += 1

    for _ in range(rounds):
        threads = [
            threading.Thread(target=worker, args=(clients // at_once,)) for _ in range(at_once)
        ]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        time.sleep(1)
        after_rounds.append(server.rss())
    time.sleep(5)
    end = server.rss()
    peak = sampler.stop()
    passed = end - start <= 16e6 and failures[0] == 0
    figures = "%d x %d clients read 4 KiB of the longest reply and reset; RSS %s, peak %s, after each round %s, 5 s after %s%s" % (
        rounds, clients, mb(start), mb(peak), " / ".join(mb(r) for r in after_rounds), mb(end),
        "; %d connections failed" % failures[0] if failures[0] else "")
    return passed, figures, "5 s after within 16 MB of the start"


def fault_half_sent(server, clients, bytes_sent, interval):
    line = b"GET /teiler/12 HTTP/1.1\r\n"
    warm_up(server)
    start = server.rss()
    socks = []
    try:
        for _ in range(clients):
            socks.append(connect())
        time.sleep(1)
        idle = server.rss()
        for k in range(bytes_sent):
            for s in socks:
                s.send(line[k:k + 1])
            time.sleep(interval)
        partial = server.rss()
    finally:
        for s in socks:
            reset(s)
    time.sleep(5)
    end = server.rss()
    per_idle = (idle - start) / clients
    per_partial = (partial - start) / clients
    passed = per_partial <= 1024 and end - start <= 16e6
    figures = ("%d clients sent %d bytes of a request line, one every %g s: RSS %s -> %s "
               "(%.0f B each; %.0f B each while idle), 5 s after they closed %s") % (
        clients, bytes_sent, interval, mb(start), mb(partial), per_partial, per_idle, mb(end))
    return passed, figures, "<= 1024 B per connection; after within 16 MB of the start"


def private_loopback(mtu):
    """Moves this process into a network namespace of its own whose loopback has the given MTU,
    so that the kernel buffers of a connection are as small as over a real network. False
    where that is not allowed."""
    import ctypes
    import fcntl

    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x40000000) != 0:  # CLONE_NEWNET
        return False
    siocsifmtu, siocgifflags, siocsifflags, iff_up = 0x8922, 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        fcntl.ioctl(s, siocsifmtu, struct.pack("16si20x", b"lo", mtu))
        flags = struct.unpack("16sH22x", fcntl.ioctl(s, siocgifflags, struct.pack("16s24x", b"lo")))[1]
        fcntl.ioctl(s, siocsifflags, struct.pack("16sH22x", b"lo", flags | iff_up))
    return True


def measure_stalled_readers(server, clients, where):
    warm_up(server)
    start = server.rss()
    socks = []
    got = 0
    try:
        for _ in range(clients):
            # A small receive window, so the reply waits in the server rather than in the
            # client's kernel buffers.
            s = connect(rcvbuf=4096)
            s.sendall(GET_BIG)
            socks.append(s)
        time.sleep(2)
        held = server.rss()
        # A stalled reply must still arrive whole once its reader comes back.
        s = socks.pop()
        s.settimeout(30)
        tail = b""
        while True:
            piece = s.recv(1 << 16)
            if not piece:
                break
            got += len(piece)
            tail = (tail + piece)[-16:]
            if got > BIG_BODY_BYTES and tail.endswith(b"\r\n0\r\n\r\n"):
                break
        s.close()
    finally:
        for s in socks:
            reset(s)
    time.sleep(2)
    end = server.rss()
    per_client = (held - start) / clients
    passed = per_client <= 160 * 1024 and got > BIG_BODY_BYTES
    figures = ("%d clients stop reading the longest reply (%s): RSS %s -> %s (%.1f KB each), "
               "%s after they reset; a resumed reader got all %d bytes") % (
        clients, where, mb(start), mb(held), per_client / 1000, mb(end), got)
    return passed, figures


def fault_stalled_readers(server, binary, clients):
    # Over loopback (MTU 64 KiB) the kernel takes the whole 1.77 MB reply into its buffers
    # at once and the server holds nothing; a namespace whose loopback has a real network's
    # MTU shows what the server itself keeps for a reader that has stopped.
    # The body source (55 KB for this reply) and the engine's output buffer (up to 64 KiB
    # waiting plus a 16 KiB slice) with room to spare; the whole divisor list is 1.3 MB.
    target = "<= 160 KiB per stalled reader, reply complete when reading resumes"
    return in_private_network(server, binary, "stalled-readers", clients) + (target,)


def read_all(socks, until, piece=1 << 16, deadline_s=120.0):
    """Reads every socket in socks (a dict socket -> bytes received so far) until it has
    `until` bytes or the server closes it; returns how many fell short by the deadline."""
    sel = selectors.DefaultSelector()
    for s, got in socks.items():
        if got < until:
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ)
    deadline = time.monotonic() + deadline_s
    try:
        while sel.get_map() and time.monotonic() < deadline:
            for key, _ in sel.select(timeout=1.0):
                s = key.fileobj
                try:
                    data = s.recv(min(piece, until - socks[s]))
                except BlockingIOError:
                    continue
                except ConnectionResetError:
                    data = b""
                socks[s] += len(data)
                if not data or socks[s] >= until:
                    sel.unregister(s)
        return len(sel.get_map())
    finally:
        sel.close()
        for s in socks:
            s.setblocking(True)


def idle_after_stall_limit(clients):
    # The full run's 1000 connections measure to a few bytes each. The quick run's 400, on a
    # machine that may be busy, move by some hundreds of bytes each from run to run (a few
    # pages of the process more or less), so it decides by 1 KiB: still a hundredth of the
    # output buffer an idle connection kept when the fault was there.
    return 400 if clients >= 1000 else 1024


def measure_idle_after_stall(server, clients, where):
    # What an idle keep-alive connection costs must not depend on what it did before: once a
    # stalled reply has been sent out, the connection should be back to a fresh one's size.
    whole = sum(map(len, fetch(GET_BIG)))  # head and chunked body, as a prompt reader gets it
    warm_up(server)
    start = server.rss()
    fresh = []
    stalled = {}
    short = 0
    try:
        for _ in range(clients):
            s = connect()
            ask_12(s)
            fresh.append(s)
        time.sleep(1.5)
        idle_fresh = server.rss()
        for _ in range(clients):
            s = connect(rcvbuf=4096)  # a small window: the reply backs up into the server
            s.sendall(GET_BIG)
            stalled[s] = 0
        short += read_all(stalled, 256 * 1024)
        time.sleep(1.5)  # long enough for the server to fill every socket buffer and its own
        held = server.rss()
        short += read_all(stalled, whole)
        time.sleep(1.5)
        idle_after = server.rss()
    finally:
        for s in fresh + list(stalled):
            reset(s)
    per_fresh = (idle_fresh - start) / clients
    per_after = (idle_after - idle_fresh) / clients
    extra = per_after - per_fresh
    passed = extra <= idle_after_stall_limit(clients) and short == 0
    figures = ("%d idle connections that fetched /teiler/12, then %d that stalled 256 KiB into "
               "the longest reply and then read all %d bytes (%s): RSS %s -> %s -> %s "
               "(stalled) -> %s, i.e. %.0f B per fresh idle connection, %.0f B per idle one "
               "after a stall, %+.0f B more%s") % (
        clients, clients, whole, where, mb(start), mb(idle_fresh), mb(held), mb(idle_after),
        per_fresh, per_after, extra, "; %d replies incomplete" % short if short else "")
    return passed, figures


def in_private_network(server, binary, name, clients):
    """Runs the measurement ALONE[name] in a child process that has a network namespace (and a
    server) of its own, see private_loopback; where no namespace may be made, runs it on the
    shared server over ordinary loopback and says so. Returns (passed, figures)."""
    run = subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--binary", binary,
         "--alone", name, str(clients)] + (["--wrapper"] + WRAPPER if WRAPPER else []),
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
    for line in run.stdout.decode(errors="replace").splitlines():
        if line.startswith("RESULT "):
            verdict, figures = line[len("RESULT "):].split(" ", 1)
            return verdict == "PASS", figures
    if b"no private network" not in run.stdout:
        return False, "the measurement failed: %s" % run.stdout.decode(errors="replace")[-300:]
    return ALONE[name](server, clients, "loopback, kernel buffers large")


def alone(binary, name, clients):
    """One measurement of ALONE on a server of its own in a private network namespace."""
    if not private_loopback(1500):
        print("no private network namespace here")
        return 0
    server = Server(binary, raise_nofile(4 * clients + 1000))
    server.start()
    try:
        passed, figures = ALONE[name](server, clients, "private network, MTU 1500")
    finally:
        server.stop()
    print("RESULT %s %s" % ("PASS" if passed else "FAIL", figures))
    return 0


# The measurements that need a network whose kernel buffers are as small as a real one's.
ALONE = {
    "stalled-readers": measure_stalled_readers,
    "idle-after-stall": measure_idle_after_stall,
}


def fetch(request, timeout=30.0):
    """One request on a fresh connection; returns (head, body) with the body as it came on the
    wire (chunked framing included), read until the reply ends or the server closes."""
    return raw_http.fetch(request, PORT, timeout=timeout, host=HOST)


def percentile(values, fraction):
    """The smallest value that at least `fraction` of the values do not exceed."""
    ordered = sorted(values)
    return ordered[max(0, math.ceil(len(ordered) * fraction) - 1)] if ordered else float("nan")


def semiprime_body():
    """The reply body for SEMIPRIME, fetched once and checked: [1, p, q, n] with p * q == n."""
    head, body = fetch(GET_SEMIPRIME)
    m = re.fullmatch(rb'\{"Wert":(\d+),"Teiler":\[1,(\d+),(\d+),(\d+)\]\}', body)
    if not head.startswith(b"HTTP/1.1 200 OK\r\n") or not m:
        raise RuntimeError("unexpected reply for %d: %r" % (SEMIPRIME, head + body))
    n, p, q, last = (int(g) for g in m.groups())
    if not (n == last == SEMIPRIME and 1 < p < q and p * q == n):
        raise RuntimeError("wrong divisors of %d: %r" % (SEMIPRIME, body))
    return body


def off_cpu0():
    """Keeps the calling thread (and the threads it starts) off CPU 0, where the server under
    test is pinned, when there is another CPU; returns the previous set to restore."""
    previous = os.sched_getaffinity(0)
    others = previous - {0}
    if others and others != previous:
        os.sched_setaffinity(0, others)
    return previous


def measure_fair_share(total, read_step=4096, read_every=0.01, probe_every=0.02,
                       deadline_s=120.0):
    """One connection pipelines `total` GET /teiler/SEMIPRIME and reads the replies slowly
    (read_step bytes every read_every seconds); meanwhile a second connection asks for
    /teiler/12 every probe_every seconds, one request at a time. Returns (replies correct,
    replies wrong, how the pipeline ended, waits of the second connection in seconds,
    seconds the pipeline took)."""
    expected = semiprime_body()
    previous = off_cpu0()
    result = {"right": 0, "wrong": 0, "end": "complete"}
    done = threading.Event()

    def pipeline():
        s = connect()
        s.setblocking(False)
        pending = memoryview(GET_SEMIPRIME * total)
        buffered = b""
        next_read = time.monotonic()
        deadline = next_read + deadline_s
        try:
            while result["right"] + result["wrong"] < total:
                now = time.monotonic()
                if now > deadline:
                    result["end"] = "time ran out"
                    return
                wait = max(0.0, next_read - now)
                writable = select_writable(s, wait) if pending else time.sleep(wait)
                if writable:
                    try:
                        pending = pending[s.send(pending):]
                    except BlockingIOError:
                        pass
                if time.monotonic() < next_read:
                    continue
                next_read = max(next_read + read_every, time.monotonic())
                try:
                    data = s.recv(read_step)
                except BlockingIOError:
                    continue
                except ConnectionResetError:
                    data = b""
                if not data:
                    result["end"] = "server closed"
                    return
                buffered += data
                while True:
                    head, sep, rest = buffered.partition(b"\r\n\r\n")
                    m = re.search(rb"\r\nContent-Length: (\d+)\r\n", head + b"\r\n")
                    if not sep or not m or len(rest) < int(m.group(1)):
                        if sep and not m:  # no length: nothing after it can be framed
                            result["wrong"] = total - result["right"]
                            result["end"] = "reply without Content-Length"
                            return
                        break
                    length = int(m.group(1))
                    good = head.startswith(b"HTTP/1.1 200 OK\r\n") and rest[:length] == expected
                    result["right" if good else "wrong"] += 1
                    buffered = rest[length:]
        except OSError as e:
            result["end"] = "%s" % type(e).__name__
        finally:
            reset(s)
            done.set()

    waits = []
    started = time.monotonic()
    try:
        probe = connect()
        thread = threading.Thread(target=pipeline, daemon=True)
        thread.start()
        try:
            next_probe = time.monotonic() + probe_every
            while not done.is_set():
                time.sleep(max(0.0, next_probe - time.monotonic()))
                if done.is_set():
                    break
                t0 = time.monotonic()
                ask_12(probe)
                waits.append(time.monotonic() - t0)
                next_probe = max(next_probe + probe_every, time.monotonic())
        finally:
            probe.close()
            thread.join()
    finally:
        os.sched_setaffinity(0, previous)
    return result["right"], result["wrong"], result["end"], waits, time.monotonic() - started


def select_writable(s, timeout):
    with selectors.DefaultSelector() as sel:
        sel.register(s, selectors.EVENT_WRITE)
        return bool(sel.select(timeout))


def fault_fair_share(binary, nofile, total, limit_s):
    # One event loop on one CPU: a long pipeline of slow requests must not keep the loop from
    # other connections for longer than a handful of requests take. The quick run, on machines
    # shared with other work, decides by a bound ten times looser than the target: wide
    # enough for a neighbour's burst on the CPU, still far below the half second a wake-up
    # counted in bytes took there. A share ten times too long stays within that bound; the
    # socket test ServerTestOneLoop.NeighbourOfAHardPipelineWaitsAboutOneShare catches it,
    # counting the busy connection's turns a neighbour waits for in the loop thread's
    # processor time, which a loaded machine does not stretch.
    server = Server(binary, nofile, cpus="0")
    server.start()
    try:
        right, wrong, end, waits, took = measure_fair_share(total)
        time.sleep(0.1)
        alive = server.alive()
    finally:
        server.stop()
    worst = max(waits) if waits else float("nan")
    passed = right == total and alive and bool(waits) and worst <= limit_s
    figures = ("server on CPU 0%s; %d GET /teiler/%d pipelined, replies read 4 KiB every 10 ms: "
               "%d of %d correct (%s) in %.1f s; GET /teiler/12 every 20 ms on a second "
               "connection: %d waits, p99 %.1f ms, worst %.1f ms%s") % (
        "" if shutil.which("taskset") else " (no taskset here: all CPUs)", total, SEMIPRIME,
        right, total, end, took, len(waits), percentile(waits, 0.99) * 1e3, worst * 1e3,
        "" if alive else "; server " + server.death())
    return passed, figures, "every pipelined reply correct; worst wait <= %d ms" % round(
        limit_s * 1e3)


def fault_descriptors(binary, quick, clients=400, limit=256):
    server = Server(binary, limit)
    server.start()
    socks = []
    try:
        try:
            for _ in range(clients):
                socks.append(connect(timeout=5))
        except OSError:
            pass
        time.sleep(2.5)
        for s in socks:
            reset(s)
        left = time.monotonic()
        recovered = serves_12(timeout=10)
        recovery = time.monotonic() - left
        time.sleep(0.1)
        alive = server.alive()
        lines = [line for _, line in server.stderr_lines]
    finally:
        for s in socks:
            reset(s)
        server.stop()
    pattern = re.compile(
        r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: .+; retrying in (\d+(?:ms|s))$")
    delays = []
    odd = 0
    for line in lines:
        m = pattern.match(line)
        if m:
            delays.append(m.group(1))
        else:
            odd += 1
    seen = []
    for d in delays:
        if d not in seen:
            seen.append(d)
    # The quick run, part of the test suite, judges no durations: only that serving resumes.
    passed = (recovered and alive and odd == 0 and seen[:1] == ["5ms"] and "1s" in seen
              and (quick or recovery <= 2.0))
    figures = "nofile %d, %d clients: %d accept-error lines (delays %s)%s; served again %.2f s after they left%s" % (
        limit, len(socks), len(delays), ", ".join(seen) or "none",
        ", %d other lines" % odd if odd else "", recovery,
        "" if alive else "; server " + server.death())
    return passed, figures, "error lines from 5ms up to 1s, served again%s" % (
        "" if quick else " within 2 s")


def current_total():
    body = b'{"Wert":0}'
    with connect() as s:
        s.sendall(b"POST /addierer HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n%s" % (
            len(body), body))
        got = raw_http.recv_until(s, lambda got: b"}" in got, piece=4096)
    return int(re.search(rb'"Addierer":(-?\d+)', got).group(1))


def fault_additions(total, connections, window=64):
    base = current_total()
    request = b'POST /addierer HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n{"Wert":1}'
    per_conn = total // connections
    seen = bytearray(total + 1)
    duplicates = 0
    strays = 0
    sel = selectors.DefaultSelector()
    state = {}
    for _ in range(connections):
        s = connect()
        s.setblocking(False)
        state[s] = {"to_send": per_conn, "outstanding": 0, "pending": b"", "tail": b""}
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
    total_re = re.compile(rb'"Addierer":(-?\d+)\}')
    done = 0
    deadline = time.monotonic() + 180
    started = time.monotonic()
    try:
        while done < connections and time.monotonic() < deadline:
            for key, events in sel.select(timeout=1.0):
                s = key.fileobj
                st = state[s]
                if events & selectors.EVENT_READ:
                    data = s.recv(1 << 18)
                    if not data:
                        raise RuntimeError("server closed an adding connection")
                    chunk = st["tail"] + data
                    last = 0
                    for m in total_re.finditer(chunk):
                        value = int(m.group(1)) - base
                        if 1 <= value <= total:
                            if seen[value]:
                                duplicates += 1
                            seen[value] = 1
                        else:
                            strays += 1
                        st["outstanding"] -= 1
                        last = m.end()
                    st["tail"] = chunk[last:]
                    if st["to_send"] == 0 and st["outstanding"] == 0:
                        sel.unregister(s)
                        s.close()
                        done += 1
                        continue
                if events & selectors.EVENT_WRITE or st["pending"]:
                    if not st["pending"] and st["to_send"] and st["outstanding"] < window // 2:
                        k = min(window - st["outstanding"], st["to_send"])
                        st["pending"] = request * k
                        st["to_send"] -= k
                        st["outstanding"] += k
                    if st["pending"]:
                        try:
                            n = s.send(st["pending"])
                            st["pending"] = st["pending"][n:]
                        except BlockingIOError:
                            pass
                    want = selectors.EVENT_READ
                    if st["pending"] or st["to_send"]:
                        want |= selectors.EVENT_WRITE
                    sel.modify(s, want)
    finally:
        for key in list(sel.get_map().values()):
            reset(key.fileobj)
        sel.close()
    elapsed = time.monotonic() - started
    missing = total - sum(seen[1:])
    passed = missing == 0 and duplicates == 0 and strays == 0
    figures = "%d additions of 1 on %d connections in %.1f s: %d totals missing, %d twice, %d out of range" % (
        total, connections, elapsed, missing, duplicates, strays)
    return passed, figures, "every total from 1 to %d seen exactly once" % total


def fault_big_body(chunked, size=100 * MIB):
    piece = b"7" * 65536
    if chunked:
        head = b"POST /addierer HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
        framed = b"10000\r\n" + piece + b"\r\n"
        body = (framed for _ in range(size // len(piece)))
    else:
        head = b"POST /addierer HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n" % size
        body = (piece for _ in range(size // len(piece)))
    reply, sent, closed = exchange(head, body)
    status = reply.split(b"\r\n", 1)[0].decode(errors="replace")
    fine = serves_12()
    passed = status == "HTTP/1.1 400 Bad Request" and closed and fine
    figures = "%s body of 100 MiB: '%s' after %s sent, connection %s, server %s" % (
        "chunked" if chunked else "Content-Length", status, mb(sent),
        "closed" if closed else "left open", "serving" if fine else "NOT serving")
    return passed, figures, "400, connection closed, server still serving"


def fault_big_head(size=64 * MIB):
    head = b"GET /teiler/12 HTTP/1.1\r\nHost: a\r\nX-Fill: "
    piece = b"a" * 65536
    reply, sent, closed = exchange(head, (piece for _ in range(size // len(piece))))
    status = reply.split(b"\r\n", 1)[0].decode(errors="replace")
    fine = serves_12()
    passed = status == "HTTP/1.1 431 Request Header Fields Too Large" and closed and fine
    figures = "64 MiB head: '%s' after %s sent, connection %s, server %s" % (
        status, mb(sent), "closed" if closed else "left open",
        "serving" if fine else "NOT serving")
    return passed, figures, "431, connection closed, server still serving"


def fault_deep_json(depth=1000000):
    body = b"[" * depth
    head = b"POST /addierer HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n" % len(body)
    with connect(timeout=30) as s:
        s.sendall(head + body)
        got = raw_http.recv_until(s, lambda got: b"\r\n\r\n" in got, piece=4096)
        status = got.split(b"\r\n", 1)[0].decode(errors="replace")
        # The connection stays usable for the next request.
        s.sendall(GET_12)
        got = raw_http.recv_until(s, lambda got: got.endswith(REPLY_12), got=got, piece=4096)
        reused = got.endswith(REPLY_12)
    passed = status == "HTTP/1.1 400 Bad Request" and reused
    figures = "JSON nested %d deep: '%s', next request on the connection %s" % (
        depth, status, "answered" if reused else "NOT answered")
    return passed, figures, "400, connection kept"


def fault_close_without_loss(body_size=10 * 1000 * 1000, step=16 * 1024, every=0.002,
                             deadline_s=60.0):
    # A server that gives up on a long unread body and closes must still deliver the reply it
    # has written: closing with unread bytes makes the kernel send a reset, and a reset throws
    # away whatever the client has not read yet.
    head, body = fetch(GET_BIG)
    s = connect()
    s.sendall(b"GET /teiler/%d HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n" % (
        BIG, body_size))
    s.setblocking(False)
    stop = threading.Event()
    sent = [0]
    sender_end = ["stopped by the reader"]

    def send_body():
        piece = b"7" * 65536
        with selectors.DefaultSelector() as sel:
            sel.register(s, selectors.EVENT_WRITE)
            while sent[0] < body_size and not stop.is_set():
                if not sel.select(timeout=0.1):
                    continue
                try:
                    sent[0] += s.send(piece[:body_size - sent[0]])
                except BlockingIOError:
                    pass
                except OSError as e:
                    sender_end[0] = "ended by %s" % type(e).__name__
                    return
            if sent[0] == body_size:
                sender_end[0] = "complete"

    sender = threading.Thread(target=send_body, daemon=True)
    sender.start()
    reply = bytearray()
    end = "still open after %.0f s" % deadline_s
    deadline = time.monotonic() + deadline_s
    try:
        with selectors.DefaultSelector() as sel:
            sel.register(s, selectors.EVENT_READ)
            next_read = time.monotonic()
            while time.monotonic() < deadline:
                time.sleep(max(0.0, next_read - time.monotonic()))
                next_read += every
                if not sel.select(timeout=0.5):
                    continue
                try:
                    data = s.recv(step)
                except BlockingIOError:
                    continue
                except ConnectionResetError:
                    end = "reset"
                    break
                if not data:
                    # The sender may have taken the reset's error first, and after a reset a
                    # read gives what had arrived and then an end like a FIN's; the kernel's
                    # state tells the two apart: CLOSE_WAIT after a FIN, CLOSE after a reset.
                    state = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0]
                    end = "orderly close (FIN)" if state == TCP_CLOSE_WAIT else "reset"
                    break
                reply += data
    finally:
        stop.set()
        sender.join()
        reset(s)
    got_head, sep, got_body = bytes(reply).partition(b"\r\n\r\n")
    closing = b"\r\nconnection: close" in got_head.lower() + b"\r\n"
    expected = (len(got_head) + 4 if sep else len(head)) + len(body)
    whole = sep and got_body == body
    fine = serves_12()
    passed = whole and end.startswith("orderly") and fine
    figures = ("GET of the longest reply with a %s body sent meanwhile, reply read 16 KiB every "
               "2 ms: %d of %d bytes arrived%s, head %s Connection: close, then %s; %s of "
               "the body sent (%s); server %s") % (
        mb(body_size), len(reply), expected,
        "" if whole or len(reply) < expected else " (NOT the reply expected)",
        "with" if closing else "without", end, mb(sent[0]), sender_end[0],
        "serving" if fine else "NOT serving")
    return passed, figures, "the whole reply, then an orderly close"


def fault_pipeline(server, request, marker, total):
    started = time.monotonic()
    seen = count_replies(request, marker, total)
    elapsed = time.monotonic() - started
    time.sleep(0.2)
    alive = server.alive()
    passed = seen == total and alive
    figures = "%d pipelined on one connection: %d replies in %.1f s%s" % (
        total, seen, elapsed, "" if alive else "; server " + server.death())
    return passed, figures, "every reply arrives, server alive"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="only the cheap faults")
    parser.add_argument("--binary", default="build/release/service")
    parser.add_argument("--only", metavar="TEXT", help="only the faults whose name holds TEXT")
    parser.add_argument("--alone", nargs=2, metavar=("NAME", "N"), help=argparse.SUPPRESS)
    parser.add_argument("--wrapper", metavar="PROGRAM",
                        help="start the binary through this program, which execs it "
                             "(without_rings: the server on readiness, rings refused)")
    args = parser.parse_args()
    if args.wrapper:
        WRAPPER.append(os.path.abspath(args.wrapper))
    if args.alone:
        return alone(args.binary, args.alone[0], int(args.alone[1]))

    if not os.access(args.binary, os.X_OK):
        print("no service binary at %s (build it with the release preset)" % args.binary)
        return 2
    if port_in_use():
        print("port 8080 is taken by another program: stop it and run again")
        return 2
    # The server inherits at most what this process may have; the slow clients need one
    # descriptor each on both sides.
    nofile = raise_nofile(65536)
    quick = args.quick
    slow_clients = 2000 if quick else min(15000, nofile - 1000)
    chunked_post = (b"POST /addierer HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                    b'a\r\n{"Wert":0}\r\n0\r\n\r\n')

    # (name, server, function) in the order they run. The server is "own" when the fault
    # starts one itself, "fresh" when it needs one that nothing else has used (its memory
    # figures would otherwise include what earlier faults left), else "shared". Faults that
    # may crash today's engine come last among those sharing a server.
    faults = [
        ("burst of vanishing readers", "fresh",
         lambda srv: fault_burst(srv, 1, 1000) if quick else fault_burst(srv, 3, 10000)),
        ("half-sent request lines", "fresh",
         lambda srv: fault_half_sent(srv, 5000, 2, 1.0) if quick
         else fault_half_sent(srv, slow_clients, 5, 2.0)),
        ("stalled readers", "shared",
         lambda srv: fault_stalled_readers(srv, args.binary, 100 if quick else 200)),
        ("idle after stall", "shared",
         lambda srv: in_private_network(srv, args.binary, "idle-after-stall",
                                        400 if quick else 1000)
         + ("per idle connection after a stall <= %d B more than a fresh idle one"
            % idle_after_stall_limit(400 if quick else 1000),)),
        ("additions", "shared",
         lambda srv: fault_additions(50000, 100) if quick else fault_additions(1000000, 1000)),
        ("100 MiB chunked body", "shared", lambda srv: fault_big_body(True)),
        ("100 MiB counted body", "shared", lambda srv: fault_big_body(False)),
        ("64 MiB head", "shared", lambda srv: fault_big_head()),
        ("JSON a million deep", "shared", lambda srv: fault_deep_json()),
        ("close without loss", "shared", lambda srv: fault_close_without_loss()),
        ("pipeline GET /teiler/12", "shared",
         lambda srv: fault_pipeline(srv, GET_12, REPLY_12, 100000)),
        ("pipeline OPTIONS *", "shared",
         lambda srv: fault_pipeline(srv, b"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n",
                                    b"HTTP/1.1 200 OK\r\n", 100000)),
        ("pipeline chunked POST", "shared",
         lambda srv: fault_pipeline(srv, chunked_post, b"HTTP/1.1 201 Created\r\n",
                                    20000 if quick else 100000)),
        ("descriptors exhausted", "own", lambda srv: fault_descriptors(args.binary, quick)),
        ("fair share", "own",
         lambda srv: fault_fair_share(args.binary, nofile, 1000 if quick else 8000,
                                      0.100 if quick else 0.010)),
    ]
    if args.only:
        faults = [f for f in faults if args.only in f[0]]

    print("fault campaign (%s) against %s" % ("quick" if quick else "full", args.binary))
    server = Server(args.binary, nofile)
    failed_gated = 0
    passed_count = 0
    failed_count = 0
    started = time.monotonic()
    used = True  # whether the running server (if any) has served a fault yet
    try:
        for name, kind, run in faults:
            if kind == "own" or (kind == "fresh" and used):
                server.stop()
            if kind != "own" and not server.alive():
                server.start()
                used = False
            t0 = time.monotonic()
            try:
                passed, figures, target = run(server)
            except Exception as e:  # one broken fault must not hide the others
                passed, figures, target = False, "error: %s: %s" % (type(e).__name__, e), "-"
            used = True
            if kind != "own" and not server.alive():
                passed = False
                if "server " + server.death() not in figures:
                    figures += "; server " + server.death()
            gated = not (quick and name in REPORTED_ONLY)
            print("%s  %-27s %s [target: %s; %.1f s]%s" % (
                "PASS" if passed else "FAIL", name, figures, target, time.monotonic() - t0,
                "" if gated else " (reported only)"), flush=True)
            passed_count += passed
            failed_count += not passed
            failed_gated += gated and not passed
    finally:
        server.stop()
    print("campaign took %.0f s" % (time.monotonic() - started))
    print("%d passed, %d failed" % (passed_count, failed_count))
    return 1 if failed_gated else 0


if __name__ == "__main__":
    sys.exit(main())
