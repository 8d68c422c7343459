#!/usr/bin/env python3
"""User-space instructions per pipelined request: the service under callgrind, on readiness
(valgrind has no completion rings, so it runs through the tests' without_rings launcher),
sent 16 copies of GET /teiler/12 at once per round trip on one connection. Two runs, of
ROUNDS and 3 x ROUNDS round trips; the difference over the requests between them is the
per-request count, with start-up and shutdown taken out. A count, not a time: it does not
move with whatever else the machine does, so one run of each build compares them.

usage: bench/pipeline_instructions.py [--rounds N] [--keep DIR] BINARY...
--keep writes the callgrind profiles (callgrind_annotate reads them) into DIR.
Needs valgrind and build/release/without_rings. Port 8080 must be free: run it in a network
namespace of its own (see bench/pipeline_ceiling.py).
"""
import argparse
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WITHOUT_RINGS = os.path.join(ROOT, "build/release/without_rings")
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from raw_http import wait_until_accepting  # noqa: E402

BURST = b"GET /teiler/12 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n" * 16
BODY = b'{"Wert":12,"Teiler":[1,2,3,4,6,12]}'


def instructions(binary, rounds, out_file):
    """The instructions callgrind counted over a whole run of binary serving rounds bursts."""
    proc = subprocess.Popen([WITHOUT_RINGS, "/usr/bin/valgrind", "--tool=callgrind",
                             "--callgrind-out-file=" + out_file, binary],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_until_accepting(8080, proc, timeout=120)
        with socket.create_connection(("127.0.0.1", 8080), timeout=60) as s:
            for _ in range(rounds):
                s.sendall(BURST)
                got = b""
                while got.count(BODY) < 16:
                    data = s.recv(1 << 16)
                    if not data:
                        sys.exit("%s closed the connection" % binary)
                    got += data
    finally:
        proc.send_signal(signal.SIGINT)
        proc.wait()
        time.sleep(0.2)
    with open(out_file) as f:
        total = re.search(r"^(?:summary|totals):\s+(\d+)", f.read(), re.M)
    return int(total.group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=500)
    parser.add_argument("--keep", help="a folder for the callgrind profiles")
    parser.add_argument("binaries", nargs="+")
    args = parser.parse_args()
    folder = args.keep or tempfile.mkdtemp()
    os.makedirs(folder, exist_ok=True)
    for i, binary in enumerate(args.binaries):
        few = instructions(binary, args.rounds, os.path.join(folder, "callgrind.%d.few" % i))
        many = instructions(binary, 3 * args.rounds,
                            os.path.join(folder, "callgrind.%d.many" % i))
        print("%-40s %6.0f user instructions a request" %
              (binary, (many - few) / (2 * args.rounds * 16)), flush=True)


if __name__ == "__main__":
    main()
