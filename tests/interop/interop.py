#!/usr/bin/env python3
"""The built service among the programs that people put in front of it and talk to it with.

    interop.py proxies SERVICE     nginx (HTTP/1.0 and keep-alive HTTP/1.1 upstream), haproxy
    interop.py clients SERVICE     curl, wget, Python's urllib, Node's fetch, ab
    interop.py openapi SERVICE     docs/openapi.yaml: valid, and its examples are real replies

Each command starts its own service on port 8080 (so its running total starts at 0), starts
the proxies it needs on free ports of 127.0.0.1, and stops everything it started. Every wait
is bounded; a failed check is printed with its case name and the command exits with status 1.
Python's standard library only; the proxies and clients are Debian's, the OpenAPI tools come
from build/node (see the Makefile).
"""
import asyncio
import http.client
import json
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import raw_http  # noqa: E402  (the other outside checks' raw-socket client)

SOURCE = Path(__file__).resolve().parents[2]
NODE_MODULES = SOURCE / "build" / "node" / "node_modules"
PORT = 8080
BIG = "9200527969062830400"  # 161 280 divisors: the longest reply, 1.77 MB of JSON
REPLY_12 = b'{"Wert":12,"Teiler":[1,2,3,4,6,12]}'
NOT_FOUND = b"404 page not found\n"
JSON_TYPE = "application/json"
TIMEOUT = 60

failures = []


def check(ok, name, detail=""):
    if not ok:
        failures.append(name)
        print(f"FAIL {name}: {detail}", flush=True)
    return ok


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def established_on_service_port():
    """Open connections that the service has accepted (its side of each, in /proc)."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                local, state = line.split()[1], line.split()[3]
                count += local.endswith(f":{PORT:04X}") and state == "01"
    return count


class Service:
    """The binary under test on port 8080; interrupted at the end, when it must exit with 2."""

    def __init__(self, binary):
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("0.0.0.0", PORT))
            except OSError:
                raise RuntimeError("another program holds port 8080")
        self.proc = subprocess.Popen([binary], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        raw_http.wait_until_accepting(PORT, self.proc)

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            status = self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        out, err = self.proc.stdout.read(), self.proc.stderr.read()
        check(status == 2 and out == b"Server gestartet\n" and err == b"",
              "service ends cleanly on Ctrl+C", f"status {status}, stdout {out!r}, stderr {err!r}")


class Background:
    """A proxy in the foreground of its own process, ended by SIGTERM (both stop at once)."""

    def __init__(self, args, port, log):
        self.log = open(log, "wb")
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT)
        raw_http.wait_until_accepting(port, self.proc)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def request(port, method, path, body=None):
    """One HTTP/1.1 request on a new connection: (status, lower-cased headers, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
    conn.request(method, path, body=body)
    reply = conn.getresponse()
    data = reply.read()
    conn.close()
    return reply.status, {k.lower(): v for k, v in reply.getheaders()}, data


def add(port, wert):
    status, _, body = request(port, "POST", "/addierer", json.dumps({"Wert": wert}).encode())
    return status, json.loads(body) if status == 201 else body


def total():
    """The running total, read by adding 0 directly at the service."""
    return add(PORT, 0)[1]["Addierer"]


# Replies that do not depend on the running total, the same whatever stands in front.
FIXED_CASES = [
    # name, method, path, body, status, headers that must be there, body
    ("divisors of 12", "GET", "/teiler/12", None, 200, {"content-type": JSON_TYPE}, REPLY_12),
    ("number refused", "GET", "/teiler/12abc", None, 400, {"content-type": JSON_TYPE}, b""),
    ("unclean path redirected", "GET", "//teiler/12", None, 301, {"location": "/teiler/12"}, b""),
    ("redirect keeps the query", "GET", "/teiler/./12?x=1", None, 301,
     {"location": "/teiler/12?x=1"}, b""),
    ("no route", "GET", "/teiler/12/", None, 404,
     {"content-type": "text/plain; charset=utf-8", "x-content-type-options": "nosniff"}, NOT_FOUND),
    ("wrong method on the divisors", "DELETE", "/teiler/12", None, 405, {}, b""),
    ("wrong method on the adder", "GET", "/addierer", None, 405, {}, b""),
    ("adder body refused", "POST", "/addierer", b'{"Wert":"5"}', 400, {"content-type": JSON_TYPE},
     b""),
]


def check_fixed_cases(label, port, big_reply):
    cases = FIXED_CASES + [("largest reply whole and exact", "GET", f"/teiler/{BIG}", None, 200,
                            {"content-type": JSON_TYPE}, big_reply)]
    for name, method, path, body, want_status, want_headers, want_body in cases:
        name = f"{label}: {name}"
        status, headers, data = request(port, method, path, body)
        check(status == want_status, name, f"status {status}")
        for field, value in want_headers.items():
            check(headers.get(field) == value, name, f"{field}: {headers.get(field)!r}")
        check(data == want_body, name, f"body of {len(data)} bytes: {data[:80]!r}")


def check_adder(label, port):
    before = total()
    status, reply = add(port, 5.9)
    check(status == 201 and reply == {"Hinzu": 5, "Addierer": before + 5},
          f"{label}: addition", f"{status} {reply}")


def check_expect_continue(label, port):
    """The interim 100 reply must arrive before the body is sent; then the addition happens."""
    name = f"{label}: POST with Expect: 100-continue"
    before = total()
    body = b'{"Wert":7}'
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        s.sendall(b"POST /addierer HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                  b"Content-Type: application/json\r\nContent-Length: %d\r\n"
                  b"Expect: 100-continue\r\n\r\n" % len(body))
        interim = raw_http.recv_until(s, lambda got: b"\r\n\r\n" in got, piece=4096)
        if not check(interim.startswith(b"HTTP/1.1 100 Continue\r\n"), name,
                     f"before the body: {interim!r}"):
            return
        s.sendall(body)
        # The request asked for the connection to close: read until it does.
        final = raw_http.recv_until(s, lambda got: False, got=interim.split(b"\r\n\r\n", 1)[1],
                                    piece=4096)
    head, _, data = final.partition(b"\r\n\r\n")
    want = json.dumps({"Hinzu": 7, "Addierer": before + 7}, separators=(",", ":")).encode()
    check(head.startswith(b"HTTP/1.1 201 Created\r\n") and data == want, name, repr(final))


def check_concurrent_additions(label, port, n=1000):
    """n additions of 1 at the same time on n connections: each new total exactly once."""
    name = f"{label}: {n} concurrent additions"
    before = total()

    async def one():
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(b"POST /addierer HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                     b"Content-Length: 10\r\n\r\n{\"Wert\":1}")
        await writer.drain()
        data = await reader.read()
        writer.close()
        head, _, body = data.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 201 "):
            return head
        return json.loads(body)["Addierer"]

    async def all_at_once():
        return await asyncio.wait_for(
            asyncio.gather(*(one() for _ in range(n)), return_exceptions=True), 300)

    totals = asyncio.run(all_at_once())
    failed = [t for t in totals if not isinstance(t, int)]
    check(sorted(t for t in totals if isinstance(t, int)) == list(range(before + 1, before + n + 1)),
          name, f"{len(failed)} failed, e.g. {failed[:3]}")
    check(total() == before + n, f"{name}: total afterwards")


def check_upstream_reuse(label, port, reused):
    """Ten requests one after another, each on a new client connection: a keep-alive upstream
    keeps a connection or two to the service and uses them again; an HTTP/1.0 upstream closes
    each one. Counted on the service's side; earlier proxies may still hold idle ones."""
    before = established_on_service_port()
    for _ in range(10):
        request(port, "GET", "/teiler/12")
    time.sleep(0.2)
    after = established_on_service_port()
    if reused:
        check(after >= 1 and after - before <= 2, f"{label}: upstream connection kept and reused",
              f"{before} open before, {after} after")
    else:
        check(after == before, f"{label}: upstream connection closed after each request",
              f"{before} open before, {after} after")


NGINX_CONF = """
worker_processes 1;
{user}
pid {work}/nginx.pid;
error_log {work}/nginx-error.log warn;
worker_rlimit_nofile 8192;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    client_body_temp_path {work}/client_body;
    proxy_temp_path {work}/proxy;
    fastcgi_temp_path {work}/fastcgi;
    uwsgi_temp_path {work}/uwsgi;
    scgi_temp_path {work}/scgi;
    upstream service_keepalive {{
        server 127.0.0.1:8080;
        keepalive 16;
    }}
    # nginx's default: HTTP/1.0 to the upstream, a new connection per request.
    server {{
        listen 127.0.0.1:{http10};
        location / {{ proxy_pass http://127.0.0.1:8080; }}
    }}
    # Keep-alive to the upstream: HTTP/1.1 and no "Connection: close" passed on.
    server {{
        listen 127.0.0.1:{http11};
        location / {{
            proxy_pass http://service_keepalive;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
        }}
    }}
}}
"""

# One thread: haproxy starts a thread per CPU by default, each with idle upstream connections
# of its own, and the reuse check counts them.
HAPROXY_CONF = """
global
    maxconn 4096
    nbthread 1
defaults
    mode http
    timeout connect 10s
    timeout client 60s
    timeout server 60s
frontend front
    bind 127.0.0.1:{port}
    default_backend service
backend service
    server service 127.0.0.1:8080
"""


def proxies(binary):
    work = Path(tempfile.mkdtemp(prefix="interop-proxies-"))
    http10, http11, haproxy_port = free_port(), free_port(), free_port()
    (work / "nginx.conf").write_text(NGINX_CONF.format(
        work=work, http10=http10, http11=http11,
        # Started as root, nginx's workers would become "nobody" and could not write to the
        # scratch temp directories that a large reply is buffered in.
        user="user root;" if os.geteuid() == 0 else ""))
    (work / "haproxy.cfg").write_text(HAPROXY_CONF.format(port=haproxy_port))
    service = Service(binary)
    started = []
    try:
        started.append(Background(["nginx", "-p", str(work), "-e", str(work / "nginx-error.log"),
                                   "-c", str(work / "nginx.conf"), "-g", "daemon off;"],
                                  http10, work / "nginx.out"))
        started.append(Background(["haproxy", "-db", "-f", str(work / "haproxy.cfg")],
                                  haproxy_port, work / "haproxy.out"))
        big_reply = request(PORT, "GET", f"/teiler/{BIG}")[2]
        divisors = json.loads(big_reply)["Teiler"]
        check(len(divisors) == 161_280 and divisors[-1] == int(BIG), "direct: largest reply",
              f"{len(big_reply)} bytes, {len(divisors)} divisors")
        for label, port, reused in [("nginx, HTTP/1.0 upstream", http10, False),
                                    ("nginx, keep-alive upstream", http11, True),
                                    ("haproxy", haproxy_port, True)]:
            check_fixed_cases(label, port, big_reply)
            check_adder(label, port)
            check_expect_continue(label, port)
            check_upstream_reuse(label, port, reused)
            check_concurrent_additions(label, port)
    finally:
        for p in started:
            p.stop()
        service.stop()
    if failures:
        for log in sorted(work.glob("*.log")) + sorted(work.glob("*.out")):
            print(f"--- {log.name}\n{log.read_text(errors='replace')[-3000:]}")
    shutil.rmtree(work, ignore_errors=True)


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, timeout=TIMEOUT * 5, **kwargs)


def curl_checks(url, work, big_reply):
    # HTTP/1.0: the version echoed, the length given, the connection closed without a field.
    out = run(["curl", "-s", "-0", "-i", f"{url}/teiler/12"]).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    check(head.startswith(b"HTTP/1.0 200 OK\r\n") and b"\r\nContent-Length: 35" in head
          and b"Connection" not in head and body == REPLY_12, "curl HTTP/1.0", repr(out))
    out = run(["curl", "-s", "-0", f"{url}/teiler/{BIG}"]).stdout
    check(out == big_reply, "curl HTTP/1.0: largest reply, sent until close", f"{len(out)} bytes")

    # HTTP/1.1, several URLs in one run: one connection, also across the chunked reply and the
    # replies without a body.
    paths = ["/teiler/12", f"/teiler/{BIG}", "//teiler/12", "/teiler/12/", "/teiler/abc",
             "/teiler/7"]
    args = ["curl", "-s", "-w", "%{http_code} %{num_connects} %{size_download}\\n"]
    for path in paths:
        args += ["-o", "/dev/null", url + path]
    got = run(args).stdout.decode().split("\n")[:-1]
    want = ["200 1 35", f"200 0 {len(big_reply)}", "301 0 0", "404 0 19", "400 0 0", "200 0 25"]
    check(got == want, "curl HTTP/1.1: several URLs on one connection", f"{got}")

    before = total()
    out = run(["curl", "-s", "--data", '{"Wert":5}', f"{url}/addierer"]).stdout
    check(json.loads(out or b"null") == {"Hinzu": 5, "Addierer": before + 5}, "curl --data",
          repr(out))
    # Bodies from a file around the adder's 1 MiB bound: the larger one is refused (curl asks
    # for 100 Continue first, past 1 MiB) and leaves the total alone.
    for size, want_code, want_body in [(1 << 20, "201", {"Hinzu": 3, "Addierer": before + 8}),
                                       ((1 << 20) + 1, "400", None)]:
        name = f"curl --data-binary @file of {size} bytes"
        body = work / f"body-{size}.json"
        body.write_bytes(b'{"Wert":3}'.ljust(size, b" "))
        out = run(["curl", "-s", "-w", "\\n%{http_code}", "--data-binary", f"@{body}",
                   "-H", "Content-Type: application/json", f"{url}/addierer"]).stdout.decode()
        text, _, code = out.rpartition("\n")
        check(code == want_code and (json.loads(text) if text else None) == want_body, name, out)
    check(total() == before + 8, "curl: total after the refused body")


def wget_checks(url):
    # Two URLs in one run, the first redirected: the redirect is followed on the same
    # connection, and so is the second URL.
    result = run(["wget", "-S", "-O", "-", f"{url}//teiler/12", f"{url}/teiler/7"])
    log = result.stderr.decode()
    check(result.returncode == 0 and result.stdout == REPLY_12 + b'{"Wert":7,"Teiler":[1,7]}',
          "wget: redirect followed, two URLs", result.stdout[:100])
    check("HTTP/1.1 301 Moved Permanently" in log and "Location: /teiler/12 [following]" in log
          and log.count("Reusing existing connection") == 2, "wget: connection reused", log)
    before = total()
    result = run(["wget", "-q", "-O", "-", "--post-data", '{"Wert":-4}', f"{url}/addierer"])
    check(json.loads(result.stdout or b"null") == {"Hinzu": -4, "Addierer": before - 4},
          "wget --post-data", result.stdout)
    result = run(["wget", "-q", "-O", "-", "--content-on-error", f"{url}/teiler/12/"])
    check(result.returncode == 8 and result.stdout == NOT_FOUND, "wget: 404 with its body",
          f"{result.returncode} {result.stdout!r}")


def urllib_checks(url, big_reply):
    # urllib asks for each connection to be closed after its reply; the reply agrees.
    with urllib.request.urlopen(f"{url}/teiler/12", timeout=TIMEOUT) as reply:
        check(reply.status == 200 and reply.headers["Content-Type"] == JSON_TYPE
              and reply.headers["Content-Length"] == "35" and reply.headers["Connection"] == "close"
              and reply.read() == REPLY_12, "urllib GET", reply.headers)
    with urllib.request.urlopen(f"{url}/teiler/{BIG}", timeout=TIMEOUT) as reply:
        check(reply.headers["Transfer-Encoding"] == "chunked" and reply.read() == big_reply,
              "urllib: largest reply, chunked")
    with urllib.request.urlopen(f"{url}//teiler/12", timeout=TIMEOUT) as reply:
        check(reply.url == f"{url}/teiler/12" and reply.read() == REPLY_12,
              "urllib: redirect followed", reply.url)
    before = total()
    post = urllib.request.Request(f"{url}/addierer", data=b'{"Wert":1e3}',
                                  headers={"Content-Type": JSON_TYPE})
    with urllib.request.urlopen(post, timeout=TIMEOUT) as reply:
        check(reply.status == 201 and json.loads(reply.read()) == {"Hinzu": 1000,
                                                                   "Addierer": before + 1000},
              "urllib POST", reply.status)
    for name, req, status, body in [
        ("404", urllib.request.Request(f"{url}/teiler/12/"), 404, NOT_FOUND),
        ("405", urllib.request.Request(f"{url}/teiler/12", method="PUT", data=b"x"), 405, b""),
        ("400", urllib.request.Request(f"{url}/teiler/0x10"), 400, b""),
    ]:
        try:
            urllib.request.urlopen(req, timeout=TIMEOUT)
            check(False, f"urllib {name}", "no error raised")
        except urllib.error.HTTPError as e:
            check(e.code == status and e.read() == body, f"urllib {name}", e.code)


def ab_checks(url, work, big_reply):
    def ab(*args):
        out = run(["ab", "-q", *args]).stdout.decode()
        return {k.strip(): v.strip() for k, _, v in
                (line.partition(":") for line in out.splitlines()) if v}

    # -k asks for HTTP/1.0 keep-alive; every request is then served on a kept connection.
    stats = ab("-n", "400", "-c", "8", "-k", f"{url}/teiler/12")
    check(stats.get("Complete requests") == "400" and stats.get("Failed requests") == "0"
          and stats.get("Keep-Alive requests") == "400" and "Non-2xx responses" not in stats
          and stats.get("Document Length") == "35 bytes", "ab -k", stats)
    # Without -k each reply ends with the connection, the largest one too.
    stats = ab("-n", "10", "-c", "2", f"{url}/teiler/{BIG}")
    check(stats.get("Failed requests") == "0" and stats.get("Keep-Alive requests", "0") == "0"
          and stats.get("Document Length") == f"{len(big_reply)} bytes", "ab, largest reply",
          stats)
    # The adder's replies grow as the total gains digits; -l stops ab counting that as failure.
    before = total()
    body = work / "wert.json"
    body.write_bytes(b'{"Wert":7}')
    stats = ab("-n", "300", "-c", "6", "-k", "-l", "-p", str(body), "-T", JSON_TYPE,
               f"{url}/addierer")
    check(stats.get("Complete requests") == "300" and stats.get("Failed requests") == "0"
          and "Non-2xx responses" not in stats, "ab POST", stats)
    check(total() == before + 300 * 7, "ab POST: total afterwards")


def node_checks(url, big_reply):
    import hashlib
    result = run(["node", str(SOURCE / "tests" / "interop" / "fetch_client.mjs"), url,
                  hashlib.sha256(big_reply).hexdigest(), str(total())])
    check(result.returncode == 0, "node fetch", (result.stdout + result.stderr).decode())


def clients(binary):
    work = Path(tempfile.mkdtemp(prefix="interop-clients-"))
    url = f"http://127.0.0.1:{PORT}"
    service = Service(binary)
    try:
        big_reply = request(PORT, "GET", f"/teiler/{BIG}")[2]
        curl_checks(url, work, big_reply)
        wget_checks(url)
        urllib_checks(url, big_reply)
        node_checks(url, big_reply)
        ab_checks(url, work, big_reply)
    finally:
        service.stop()
        shutil.rmtree(work, ignore_errors=True)


def openapi(binary):
    if not (NODE_MODULES / "@seriousme" / "openapi-schema-validator").is_dir():
        check(False, "OpenAPI tools", f"{NODE_MODULES} lacks them; `make test` installs them")
        return
    service = Service(binary)
    try:
        result = run(["node", str(SOURCE / "tests" / "interop" / "check_openapi.mjs"),
                      str(SOURCE / "docs" / "openapi.yaml"), str(NODE_MODULES),
                      f"http://127.0.0.1:{PORT}"])
        print(result.stdout.decode(), end="")
        check(result.returncode == 0, "docs/openapi.yaml", result.stderr.decode())
    finally:
        service.stop()


def main():
    command, binary = sys.argv[1], sys.argv[2]
    # 1000 connections at once, and the proxies that inherit this limit twice as many.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 16384)), hard))
    {"proxies": proxies, "clients": clients, "openapi": openapi}[command](binary)
    if failures:
        print(f"{len(failures)} check(s) failed")
        sys.exit(1)
    print("all checks passed")


if __name__ == "__main__":
    main()
