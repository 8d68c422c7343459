#!/usr/bin/env python3
"""A cross-built service binary end to end, run under its emulator, beside the native binary.

    service_e2e.py --reference NATIVE_SERVICE -- EMULATOR... SERVICE

Starts the native binary on port 8080 and takes its longest reply, stops it, then starts the
given command (the emulator and the cross-built binary) and checks both endpoints, the
redirect of an unclean path, the longest reply byte for byte against the native one and
against divisors computed here, and 1000 additions sent at once on 1000 connections (every
total from 1 to 1000 exactly once). Every wait is bounded; a failed check is printed and the
script exits with status 1. Python's standard library only.
"""
import argparse
import asyncio
import http.client
import itertools
import json
import resource
import signal
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import raw_http  # noqa: E402  (the other outside checks' raw-socket client)

PORT = 8080
BIG = 9200527969062830400  # 161 280 divisors: the longest reply, 1 772 198 bytes as sent
BIG_PRIMES = {2: 6, 3: 4, 5: 2, 7: 2, 11: 1, 13: 1, 17: 1, 19: 1, 23: 1, 29: 1, 31: 1, 37: 1,
              41: 1}
ADDITIONS = 1000
# Emulation makes start-up and every request several times slower than native.
TIMEOUT = 120

failures = []


def check(ok, what, detail=""):
    print(("PASS " if ok else "FAIL ") + what + ("" if ok else f": {detail}"), flush=True)
    if not ok:
        failures.append(what)


def expected_big_body():
    """The reply text for BIG, from its known primes and nothing of the service's code."""
    divisors = [1]
    for prime, exponent in BIG_PRIMES.items():
        divisors = [d * prime**k for d in divisors for k in range(exponent + 1)]
    divisors.sort()
    assert divisors[-1] == BIG
    return b'{"Wert":%d,"Teiler":[%s]}' % (BIG, ",".join(map(str, divisors)).encode())


def elf_machine(path):
    with open(path, "rb") as binary:
        header = binary.read(20)
    return int.from_bytes(header[18:20], "little") if header[:4] == b"\x7fELF" else None


class Service:
    """One copy of the service on port 8080, started by the given command."""

    def __init__(self, command):
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            raw_http.wait_until_accepting(PORT, self.proc, timeout=TIMEOUT)
        except RuntimeError as error:
            self.proc.kill()
            out, err = self.proc.communicate()
            sys.exit(f"{command[-1]} does not serve ({error}): {out!r} {err!r}")

    def request(self, method, target, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=TIMEOUT)
        try:
            conn.request(method, target, body=body)
            reply = conn.getresponse()
            return reply.status, reply.getheader("Location"), reply.read()
        finally:
            conn.close()

    def raw_get(self, target):
        """A chunked reply as sent on a kept connection, up to its last chunk, without its
        Date line (JSON text holds no line break, so the last chunk cannot appear earlier)."""
        head, body = raw_http.fetch(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % target.encode(), PORT,
                                    timeout=TIMEOUT)
        lines = [line for line in head.split(b"\r\n") if not line.startswith(b"Date: ")]
        return b"\r\n".join(lines) + body

    def stop(self, name):
        self.proc.send_signal(signal.SIGINT)
        try:
            status = self.proc.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = "killed"
        out, err = self.proc.communicate()
        check(status == 2 and out == b"Server gestartet\n" and err == b"",
              f"{name}: start line only, status 2 on Ctrl+C",
              f"status {status}, stdout {out!r}, stderr {err!r}")


async def add_one(index, connected, everyone_connected):
    reader, writer = await asyncio.open_connection("127.0.0.1", PORT)
    connected[0] += 1
    if connected[0] == ADDITIONS:
        everyone_connected.set()
    # Every connection is open before the first request goes out, so the additions meet in
    # the server rather than one after another.
    await everyone_connected.wait()
    body = b'{"Wert":1}'
    writer.write(b"POST /addierer HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                 b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                 % (len(body), body))
    await writer.drain()
    reply = await reader.read()
    writer.close()
    head, _, text = reply.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 201 "):
        return index, None, reply[:200]
    answer = json.loads(text)
    return index, answer.get("Addierer") if answer.get("Hinzu") == 1 else None, text


async def concurrent_additions():
    connected = [0]
    everyone_connected = asyncio.Event()
    tasks = [add_one(i, connected, everyone_connected) for i in range(ADDITIONS)]
    return await asyncio.wait_for(asyncio.gather(*tasks), TIMEOUT)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--reference", required=True, help="the native service binary")
    parser.add_argument("command", nargs="+", help="emulator and cross-built service")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 4 * ADDITIONS:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4 * ADDITIONS), hard))

    # A native binary given by mistake would pass every check below; the ELF header says which
    # processor each is built for.
    machines = [elf_machine(args.reference), elf_machine(args.command[-1])]
    check(machines[0] != machines[1], "the emulated binary is built for another processor",
          f"both for ELF machine {machines[0]}")
    expected = expected_big_body()
    native = Service([args.reference])
    native_raw = native.raw_get(f"/teiler/{BIG}")
    status, _, native_big = native.request("GET", f"/teiler/{BIG}")
    native.stop("native")
    check(status == 200 and native_big == expected, "native: longest reply as computed here",
          f"status {status}, {len(native_big)} bytes")

    emulated = Service(args.command)
    status, _, body = emulated.request("GET", "/teiler/12")
    check((status, body) == (200, b'{"Wert":12,"Teiler":[1,2,3,4,6,12]}'), "GET /teiler/12",
          f"{status} {body!r}")
    raw = emulated.raw_get(f"/teiler/{BIG}")
    date_line = len(b"Date: Tue, 15 Dec 2026 06:50:22 GMT\r\n")
    check(len(raw) + date_line == 1772198 and raw == native_raw,
          "the longest reply: 1 772 198 bytes as sent, the same as the native binary's",
          f"{len(raw) + date_line} bytes, head {raw[:120]!r}")
    status, _, body = emulated.request("GET", f"/teiler/{BIG}")
    check(status == 200, "GET of the longest reply", f"status {status}")
    if body != native_big:
        first = next((i for i, (a, b) in enumerate(zip(body, native_big)) if a != b),
                     min(len(body), len(native_big)))
        check(False, "longest reply equals the native binary's",
              f"first difference at byte {first}: {body[first:first + 40]!r} against "
              f"{native_big[first:first + 40]!r}")
    else:
        check(True, "longest reply equals the native binary's")
    status, location, body = emulated.request("GET", "//teiler/12")
    check((status, location, body) == (301, "/teiler/12", b""),
          "GET //teiler/12 redirects to /teiler/12", f"{status} {location!r} {body!r}")
    status, _, body = emulated.request("GET", "/teiler/12x")
    check((status, body) == (400, b""), "GET of a bad number is 400", f"{status} {body!r}")

    results = asyncio.run(concurrent_additions())
    bad = [(i, text) for i, total, text in results if total is None]
    check(not bad, f"{ADDITIONS} concurrent additions all answered 201 with Hinzu 1",
          f"{len(bad)} not, the first: {bad[:1]!r}")
    totals = sorted(total for _, total, _ in results if total is not None)
    missing = sorted(set(range(1, ADDITIONS + 1)) - set(totals))
    repeated = [t for t, group in itertools.groupby(totals) if len(list(group)) > 1]
    check(totals == list(range(1, ADDITIONS + 1)), "every total from 1 to 1000 seen once",
          f"missing {missing[:10]}, repeated {repeated[:10]}")
    status, _, body = emulated.request("POST", "/addierer", b'{"Wert":0}')
    check((status, body) == (201, b'{"Hinzu":0,"Addierer":1000}'), "the total is exactly 1000",
          f"{status} {body!r}")
    emulated.stop("emulated")

    if failures:
        print(f"{len(failures)} check(s) failed", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
