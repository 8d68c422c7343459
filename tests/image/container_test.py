#!/usr/bin/env python3
"""The container image and the Kubernetes deployment, run here with podman.

    container_test.py WORK run    --reference SERVICE amd64=STATIC_BINARY
    container_test.py WORK kube   amd64=STATIC_BINARY
    container_test.py WORK arm64  --reference SERVICE amd64=STATIC_BINARY arm64=STATIC_BINARY

Each builds the images with tools/build-image into a podman storage of its own under WORK
(made anew), so the user's images and containers are never touched, and checks the manifest
list archive: every architecture's image holds one file, a static, stripped binary for that
processor, and the image's settings (user, port, stop signal, labels, size). Then:
  run    the image of this machine with a published port answers as the host binary does, its
         log is the start line, and `podman stop` ends it quickly with status 2;
  kube   deploy/kubernetes.yaml under `podman kube play`: the probes' route answers, a request
         is served, under the security settings asked for; `podman kube down` removes it;
  arm64  the arm64 image under qemu's emulator (binfmt, or the static emulator given as its
         entry point), where the emulator is installed, answers as the host binary does.
The reference binary listens on port 8080. Exits 77 (skipped) where podman cannot run a
container at all. Python's standard library only.
"""
import io
import json
import os
import pathlib
import re
import resource
import shutil
import socket
import subprocess
import sys
import tarfile
import time

TOP = pathlib.Path(__file__).resolve().parents[2]
NAME, VERSION = "teiler-addierer", "1.0.0"
SKIP = 77
ELF_MACHINES = {"amd64": 62, "arm64": 183}
# Generous: what matters is whether the stop signal is the one the service ends on (under a
# second) or one it ignores (the whole stop timeout, then SIGKILL).
STOP_SECONDS = 2.0
MAX_IMAGE_BYTES = 5_000_000
# A few requests of each kind the service answers, sent on one connection each.
REQUESTS = [
    ("GET /teiler/12", b"GET /teiler/12 HTTP/1.1\r\nHost: x\r\n\r\n"),
    ("POST /addierer", b"POST /addierer HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                       b"Content-Length: 12\r\n\r\n{\"Wert\":5.9}"),
    ("POST /addierer again", b"POST /addierer HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n"
                             b"{\"Wert\":-8}"),
    ("GET //teiler/12 (redirect)", b"GET //teiler/12 HTTP/1.1\r\nHost: x\r\n\r\n"),
    ("GET /teiler/12x (bad number)", b"GET /teiler/12x HTTP/1.1\r\nHost: x\r\n\r\n"),
    ("GET / (unknown path)", b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
    ("GET of a chunked reply", b"GET /teiler/9200527969062830400 HTTP/1.1\r\nHost: x\r\n\r\n"),
]

failures = []


def check(ok, what, detail=""):
    print(("PASS " if ok else "FAIL ") + what + ("" if ok else f": {detail}"), flush=True)
    if not ok:
        failures.append(what)


def skip(why):
    print(f"SKIPPED: {why}", flush=True)
    sys.exit(SKIP)


def wait_for_port(port, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


def exchange(port, request, timeout=30):
    """One request on a connection of its own, the whole reply as sent, without the Date line."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as conn:
        conn.sendall(request.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n", 1))
        reply = b""
        while piece := conn.recv(1 << 16):
            reply += piece
    return re.sub(rb"\r\nDate: [^\r\n]*", b"", reply, count=1)


def replies(port):
    return [exchange(port, request) for _, request in REQUESTS]


def reference_replies(binary):
    proc = subprocess.Popen([binary], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not wait_for_port(8080, 10):
            sys.exit(f"{binary} did not open port 8080")
        return replies(8080)
    finally:
        proc.send_signal(2)
        proc.wait(10)


def compare_replies(label, port, expected):
    got = replies(port)
    for (what, _), want, have in zip(REQUESTS, expected, got):
        check(have == want, f"{label}: {what} as the host binary answers",
              f"{have[:200]!r} instead of {want[:200]!r}")


def elf_facts(data):
    """(machine, static, stripped) of a 64-bit little-endian ELF file's bytes."""
    if data[:6] != b"\x7fELF\x02\x01":
        return None
    machine = int.from_bytes(data[18:20], "little")
    phoff, shoff = int.from_bytes(data[32:40], "little"), int.from_bytes(data[40:48], "little")
    phentsize, phnum = int.from_bytes(data[54:56], "little"), int.from_bytes(data[56:58], "little")
    shentsize, shnum = int.from_bytes(data[58:60], "little"), int.from_bytes(data[60:62], "little")
    types = [int.from_bytes(data[phoff + i * phentsize:][:4], "little") for i in range(phnum)]
    sections = [int.from_bytes(data[shoff + i * shentsize + 4:][:4], "little")
                for i in range(shnum)]
    PT_INTERP, PT_DYNAMIC, SHT_SYMTAB = 3, 2, 2
    return machine, PT_INTERP not in types and PT_DYNAMIC not in types, SHT_SYMTAB not in sections


class Podman:
    """podman on a storage, a runtime set-up and temporary files of its own under WORK."""

    def __init__(self, work):
        self.work = pathlib.Path(work).resolve()
        if self.work.exists():
            subprocess.run(["umount", "-R", "-l", str(self.work / "storage/overlay")],
                           stderr=subprocess.DEVNULL, check=False)
            shutil.rmtree(self.work)
        self.work.mkdir(parents=True)
        # runc: crun refuses hosts whose cgroups are mixed v1 and v2. The limits: podman asks
        # for more descriptors and processes than a process may set on many machines, and the
        # container then fails to start; these stay within this process's own hard limits
        # (and podman keeps its process limit within the kernel's pid_max).
        nofile = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        nproc = resource.getrlimit(resource.RLIMIT_NPROC)[1]
        pid_max = int(pathlib.Path("/proc/sys/kernel/pid_max").read_text())
        nproc = pid_max if nproc == resource.RLIM_INFINITY else min(nproc, pid_max)
        nofile = 1 << 20 if nofile == resource.RLIM_INFINITY else nofile
        (self.work / "containers.conf").write_text(
            f'[containers]\ndefault_ulimits = ["nofile={nofile}:{nofile}", '
            f'"nproc={nproc}:{nproc}"]\n'
            f'[engine]\nruntime = "runc"\ntmp_dir = "{self.work}/tmp"\n'
            f'static_dir = "{self.work}/storage/libpod"\nvolume_path = "{self.work}/volumes"\n')
        (self.work / "storage.conf").write_text(
            f'[storage]\ndriver = "overlay"\ngraphroot = "{self.work}/storage"\n'
            f'runroot = "{self.work}/run"\n')
        self.env = dict(os.environ, CONTAINERS_CONF=str(self.work / "containers.conf"),
                        CONTAINERS_STORAGE_CONF=str(self.work / "storage.conf"))

    def __call__(self, *args, check_status=True, timeout=60):
        done = subprocess.run(["podman", *args], env=self.env, capture_output=True, text=True,
                              timeout=timeout)
        if check_status and done.returncode != 0:
            sys.exit(f"podman {' '.join(args)} failed ({done.returncode}): {done.stderr}")
        return done

    def build(self, binaries):
        archive = self.work / "image.tar"
        done = subprocess.run([str(TOP / "tools/build-image"), str(archive), *binaries],
                              env=self.env, capture_output=True, text=True, timeout=120)
        print(done.stdout, end="")
        if done.returncode != 0:
            sys.exit(f"tools/build-image failed: {done.stderr}")
        return archive

    def can_run_containers(self):
        """Whether the runtime can set up a container here at all: created and initialised
        (namespaces, cgroups, limits, mounts), never started, so the image's own faults show
        up later as failures instead of a skip."""
        self("create", "--name", "probe", f"{NAME}:{VERSION}")
        done = self("init", "probe", check_status=False)
        self("rm", "-f", "probe", check_status=False)
        return done.returncode == 0, done.stderr.strip()

    def cleanup(self):
        self("rm", "-a", "-f", "-t", "0", check_status=False)
        self("pod", "rm", "-a", "-f", check_status=False)


def check_archive(archive, binaries):
    """The manifest list and what every architecture's image holds and says."""
    with tarfile.open(archive) as tar:
        def blob(digest):
            return tar.extractfile("blobs/" + digest.replace(":", "/")).read()

        index = json.loads(tar.extractfile("index.json").read())
        lists = index["manifests"]
        check(len(lists) == 1 and lists[0]["mediaType"].endswith("image.index.v1+json")
              and lists[0]["annotations"]["org.opencontainers.image.ref.name"]
              == f"{NAME}:{VERSION}", f"the archive holds one manifest list, {NAME}:{VERSION}",
              json.dumps(lists))
        entries = json.loads(blob(lists[0]["digest"]))["manifests"]
        platforms = {e["platform"]["architecture"]: e for e in entries}
        wanted = sorted(pair.split("=", 1)[0] for pair in binaries)
        check(sorted(platforms) == wanted and all(e["platform"]["os"] == "linux" for e in entries),
              f"the list has one Linux image for each of {wanted}", json.dumps(entries))
        for arch, entry in sorted(platforms.items()):
            manifest = json.loads(blob(entry["digest"]))
            config = json.loads(blob(manifest["config"]["digest"]))
            layers = manifest["layers"]
            size = sum(layer["size"] for layer in layers) + manifest["config"]["size"]
            check(config["architecture"] == arch, f"{arch}: the image says its architecture",
                  config["architecture"])
            files = {}
            for layer in layers:
                with tarfile.open(fileobj=io.BytesIO(blob(layer["digest"]))) as fs:
                    for member in fs.getmembers():
                        files[member.name.lstrip("./")] = (
                            member, fs.extractfile(member).read() if member.isfile() else None)
            names = sorted(n for n in files if n)
            check(names == ["teiler-addierer"], f"{arch}: the image holds the binary alone",
                  names)
            member, data = files.get("teiler-addierer", (None, b""))
            facts = elf_facts(data or b"")
            check(facts == (ELF_MACHINES[arch], True, True),
                  f"{arch}: its binary is a static, stripped ELF for {arch}",
                  f"(machine, static, stripped) = {facts}")
            check(member is not None and member.mode & 0o111 and not member.mode & 0o222,
                  f"{arch}: the binary is executable and read-only",
                  oct(member.mode) if member else "missing")
            settings = config.get("config", {})
            labels = settings.get("Labels", {})
            user = settings.get("User", "")
            check(re.fullmatch(r"[1-9][0-9]*(:[0-9]+)?", user) is not None,
                  f"{arch}: runs as a numeric user other than root", repr(user))
            check(settings.get("ExposedPorts") == {"8080/tcp": {}}, f"{arch}: exposes 8080",
                  settings.get("ExposedPorts"))
            check(settings.get("StopSignal") == "SIGINT", f"{arch}: stops with SIGINT",
                  settings.get("StopSignal"))
            check(settings.get("Entrypoint") == ["/teiler-addierer"],
                  f"{arch}: starts the binary", settings.get("Entrypoint"))
            check(labels.get("org.opencontainers.image.version") == VERSION
                  and labels.get("org.opencontainers.image.licenses") == "MIT"
                  and labels.get("org.opencontainers.image.source", "").startswith("http"),
                  f"{arch}: version, licence and source labels", labels)
            check(size <= MAX_IMAGE_BYTES, f"{arch}: at most 5 MB as shipped ({size} bytes)",
                  size)
            check(len(data or b"") <= MAX_IMAGE_BYTES,
                  f"{arch}: at most 5 MB unpacked ({len(data or b'')} bytes)", len(data or b""))


def stop_and_check(podman, name, label):
    started = time.monotonic()
    podman("stop", "-t", "10", name, timeout=30)
    took = time.monotonic() - started
    status = podman("inspect", "--format", "{{.State.ExitCode}}", name).stdout.strip()
    check(took < STOP_SECONDS and status == "2",
          f"{label}: podman stop ends it within {STOP_SECONDS:g} s with status 2",
          f"{took:.2f} s, status {status}")
    logs = podman("logs", name)
    check(logs.stdout == "Server gestartet\n" and logs.stderr == "",
          f"{label}: the container's log is the start line",
          f"stdout {logs.stdout!r}, stderr {logs.stderr!r}")


def run_container(podman, label, port, expected, *options):
    name = label.replace(" ", "-")
    podman("run", "-d", "--name", name, "-p", f"127.0.0.1:{port}:8080", *options)
    if not wait_for_port(port, 120):
        check(False, f"{label}: answers on the published port", podman("logs", name).stderr)
        return
    compare_replies(label, port, expected)
    stop_and_check(podman, name, label)


def test_run(podman, reference, binaries):
    expected = reference_replies(reference)
    run_container(podman, "amd64 image", 18080, expected, f"{NAME}:{VERSION}")


def test_arm64(podman, reference, binaries):
    image = f"{NAME}:{VERSION}-arm64"
    binfmt = pathlib.Path("/proc/sys/fs/binfmt_misc/qemu-aarch64")
    emulator = shutil.which("qemu-aarch64-static")
    if binfmt.exists() and binfmt.read_text().startswith("enabled"):
        how, options = "binfmt", ["--arch", "arm64", image]
    elif emulator:
        how, options = "qemu-aarch64-static as entry point", [
            "-v", f"{emulator}:/qemu-aarch64-static:ro", "--entrypoint", "/qemu-aarch64-static",
            image, "/teiler-addierer"]
    else:
        print("SKIPPED part: the arm64 image is not run: no qemu-user-static here", flush=True)
        return
    print(f"running the arm64 image under emulation ({how})", flush=True)
    expected = reference_replies(reference)
    run_container(podman, "arm64 image", 18082, expected, *options)


def test_kube(podman, reference, binaries):
    manifest = TOP / "deploy/kubernetes.yaml"
    text = manifest.read_text()
    # podman publishes each containerPort on the same host port, so the Service's port is
    # reached at 8080.
    play = podman("kube", "play", str(manifest), check_status=False, timeout=120)
    try:
        check(play.returncode == 0, "podman kube play starts the deployment", play.stderr)
        container = "teiler-addierer-pod-0-teiler-addierer"
        check(wait_for_port(8080, 60), "the pod answers on port 8080")
        probe = re.findall(r"(readiness|liveness)Probe:\s+httpGet:\s+path: (\S+)", text)
        check(sorted(probe) == [("liveness", "/teiler/1"), ("readiness", "/teiler/1")],
              "both probes ask GET /teiler/1", probe)
        check(exchange(8080, b"GET /teiler/1 HTTP/1.1\r\nHost: x\r\n\r\n")
              .startswith(b"HTTP/1.1 200 OK\r\n"), "the probes' route answers 200")
        reply = exchange(8080, REQUESTS[1][1])
        check(reply.startswith(b"HTTP/1.1 201 Created\r\n")
              and reply.endswith(b'{"Hinzu":5,"Addierer":5}'), "a request is served", reply)
        facts = podman("inspect", "--format", "{{.State.Pid}} {{.HostConfig.ReadonlyRootfs}}",
                       container).stdout.split()
        status = pathlib.Path(f"/proc/{facts[0]}/status").read_text() if facts else ""
        def field(key):
            found = re.search(rf"^{key}:\s*(.*)$", status, re.M)
            return found.group(1) if found else ""

        check(facts[1:] == ["true"] and field("Uid").split()[0] == "65532"
              and field("CapEff") == "0000000000000000" and field("NoNewPrivs") == "1"
              and field("Seccomp") == "2",
              "read-only root, user 65532, no capabilities, no new privileges, seccomp filter",
              f"{facts} {status}")
    finally:
        down = podman("kube", "down", str(manifest), check_status=False, timeout=60)
    check(down.returncode == 0, "podman kube down removes it", down.stderr)
    left = podman("ps", "-a", "--format", "{{.Names}}").stdout.split()
    check(not left, "no container is left", left)


def main():
    work, part, *rest = sys.argv[1:]
    reference = None
    if rest and rest[0] == "--reference":
        reference, rest = rest[1], rest[2:]
    if shutil.which("podman") is None:
        skip("podman is not installed")
    podman = Podman(work)
    archive = podman.build(rest)
    check_archive(archive, rest)
    able, why = podman.can_run_containers()
    if not able:
        skip(f"podman cannot run containers here: {why}")
    try:
        {"run": test_run, "arm64": test_arm64, "kube": test_kube}[part](podman, reference, rest)
    finally:
        podman.cleanup()
    if failures:
        print(f"{len(failures)} check(s) failed", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
