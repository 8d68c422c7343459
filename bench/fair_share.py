#!/usr/bin/env python3
"""Fair share against a server already running on port 8080, started by hand, for example
pinned to one CPU:

    taskset -c 0 build/release/service &
    bench/fair_share.py [N] [SECONDS]

One connection pipelines N (default 8000) GET /teiler/9134879820522389347 and reads the replies
4 KiB every 10 ms, while a second connection asks for /teiler/12 every 20 ms; prints the p99
and the worst wait of the second connection (the measurement of the "fair share" fault in
tools/faults.py). Then, where wrk is installed, the pipelined throughput a change to the
scheduling must not cost: wrk on CPU 1, 64 connections, 16 requests per round trip
(bench/pipeline.lua), SECONDS (default 10) long. Timing figures move with whatever else the
machine runs; compare builds in one sitting."""
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import faults  # noqa: E402  (the same measurement as the fault campaign's)


def main():
    total = int(sys.argv[1]) if len(sys.argv) > 1 else 8000
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    if not faults.port_in_use():
        raise SystemExit("nothing listens on 127.0.0.1:8080: start the server first")
    right, wrong, end, waits, took = faults.measure_fair_share(total)
    print("fair share: %d GET /teiler/%d pipelined, read 4 KiB every 10 ms: %d of %d correct "
          "(%s) in %.1f s; GET /teiler/12 every 20 ms beside it: %d waits, p99 %.1f ms, "
          "worst %.1f ms" % (
              total, faults.SEMIPRIME, right, total, end, took, len(waits),
              faults.percentile(waits, 0.99) * 1e3, max(waits, default=float("nan")) * 1e3))
    if not shutil.which("wrk"):
        print("no wrk here: pipelined throughput skipped")
        return 1 if wrong or right != total else 0
    command = ["wrk", "-t1", "-c64", "-d%ds" % seconds, "--latency",
               "-s", os.path.join(HERE, "pipeline.lua"), "http://127.0.0.1:8080/teiler/12"]
    if shutil.which("taskset") and len(os.sched_getaffinity(0)) > 1:
        command = ["taskset", "-c", "1"] + command
    out = subprocess.run(command, stdout=subprocess.PIPE, universal_newlines=True,
                         check=True).stdout
    figures = {}
    for line in out.splitlines():
        words = line.split()
        if line.startswith("Requests/sec:"):
            figures["rps"] = words[1]
        elif words[:1] == ["99%"]:
            figures["p99"] = words[1]
        elif "Non-2xx" in line or "Socket errors" in line:
            figures.setdefault("errors", []).append(line.strip())
    print("pipelined throughput (%s): %s req/s, p99 %s%s" % (
        " ".join(command), figures.get("rps", "?"), figures.get("p99", "?"),
        "; " + "; ".join(figures["errors"]) if "errors" in figures else ""))
    return 1 if wrong or right != total else 0


if __name__ == "__main__":
    sys.exit(main())
