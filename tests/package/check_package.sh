#!/usr/bin/env bash
# The Debian package and the install rules as an operator meets them: the package is built
# from this build tree, unpacked into a scratch root and inspected there; its unit is checked
# by systemd's own tools; its binary is started and answers. Arguments: the build tree; for a
# cross build also the native build tree, whose package must hold the same files and the same
# unit, and the emulator command that runs the target's programs here.
set -euo pipefail
build=$(realpath "$1")
native=${2:+$(realpath "$2")}
emulator=("${@:3}")
work=$(mktemp -d)
pid=
cleanup() {
    if [ -n "$pid" ]; then kill -9 "$pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; exit 1; }
deb=$(echo "$work"/out/*.deb)
unit=usr/lib/systemd/system/teiler-addierer.service

# Exactly these files and nothing else (build trees, headers or test programs must not leak in).
want_files="./$unit
./usr/bin/teiler-addierer
./usr/share/doc/teiler-addierer/README.md
./usr/share/doc/teiler-addierer/changelog.gz
./usr/share/doc/teiler-addierer/copyright
./usr/share/man/man1/teiler-addierer.1.gz"
got_files=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort)
[ "$got_files" = "$(sort <<<"$want_files")" ] || fail "package files:
$got_files"

# A cross-built package is the native one for another processor: the same files, the same unit.
if [ -n "$native" ]; then
    cpack --config "$native/CPackConfig.cmake" -B "$work/native" >"$work/cpack-native.log" 2>&1 ||
        { cat "$work/cpack-native.log"; exit 1; }
    native_deb=$(echo "$work"/native/*.deb)
    native_arch=$(dpkg-deb -f "$native_deb" Architecture)
    [ "$native_arch" != "$(dpkg-deb -f "$deb" Architecture)" ] ||
        fail "native and cross package both for $native_arch"
    native_files=$(dpkg-deb --fsys-tarfile "$native_deb" | tar -t | grep -v '/$' | sort)
    [ "$got_files" = "$native_files" ] || fail "files differ from the $native_arch package:
$(diff <(echo "$native_files") <(echo "$got_files"))"
    cmp -s <(dpkg-deb --fsys-tarfile "$deb" | tar -xO "./$unit") \
           <(dpkg-deb --fsys-tarfile "$native_deb" | tar -xO "./$unit") ||
        fail "the unit differs from the $native_arch package's"
fi

# The program links the C++ runtime and libc only, and says so with versions.
depends=$(dpkg-deb -f "$deb" Depends)
[[ "$depends" =~ ^libc6\ \(\>=\ [0-9.]+\),\ libgcc-s1\ \(\>=\ [0-9.]+\),\ libstdc\+\+6\ \(\>=\ [0-9.]+\)$ ]] ||
    fail "Depends: $depends"

root="$work/root"
dpkg -x "$deb" "$root"
readelf -S "$root/usr/bin/teiler-addierer" | grep -q '\.symtab' && fail "binary not stripped"
readelf -S "$root/usr/bin/teiler-addierer" | grep -q '\.debug' && fail "binary has debug info"
# The binary is built for the processor the package names.
arch=$(dpkg-deb -f "$deb" Architecture)
machine=$(readelf -h "$root/usr/bin/teiler-addierer" | sed -n 's/^ *Machine: *//p')
case "$arch:$machine" in
    amd64:"Advanced Micro Devices X86-64" | arm64:AArch64) ;;
    *) fail "Architecture $arch holds a binary for $machine" ;;
esac
cmp -s "$root/usr/share/doc/teiler-addierer/README.md" "$(dirname "$0")/../../README.md" ||
    fail "README differs from the source tree's"
exec_start=$(sed -n 's/^ExecStart=//p' "$root/$unit")
[ "$exec_start" = /usr/bin/teiler-addierer ] || fail "ExecStart=$exec_start"

# systemd judges the unit inside the scratch root; it needs the host's own units (targets)
# beside ours. verify reports problems as warnings with status 0, so any output is a failure.
cp -rn /usr/lib/systemd/system/. "$root/usr/lib/systemd/system/"
verify=$(systemd-analyze verify --root="$root" "/$unit" 2>&1) || fail "systemd-analyze verify failed"
[ -z "$verify" ] || fail "systemd-analyze verify: $verify"
# A lost sandboxing line shows as a higher exposure; 2.0 leaves room only for what serving
# on the network needs.
systemd-analyze security --offline=true --root="$root" --threshold=20 "/$unit" >"$work/security" 2>&1 ||
    fail "systemd-analyze security: $(tail -1 "$work/security")"
tail -1 "$work/security"

# Errors fail; warnings and notes are shown (a newer lintian may bring new ones).
lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1 || fail "lintian reports errors"
grep -v 'running with root privileges' "$work/lintian" || true

# The packaged, stripped binary is the service: start line, a reply, Ctrl+C gives status 2.
"${emulator[@]}" "$root/usr/bin/teiler-addierer" >"$work/stdout" 2>"$work/stderr" &
pid=$!
reply=
for _ in $(seq 100); do
    reply=$(curl -s --max-time 5 http://127.0.0.1:8080/teiler/12) && break
    sleep 0.1
done
[ "$reply" = '{"Wert":12,"Teiler":[1,2,3,4,6,12]}' ] || fail "packaged binary replied: $reply"
kill -INT "$pid"
status=0
wait "$pid" || status=$?
pid=
[ "$status" = 2 ] || fail "exit status after SIGINT: $status"
[ "$(cat "$work/stdout")" = "Server gestartet" ] || fail "stdout: $(cat "$work/stdout")"

# A plain `cmake --install` to another prefix: the unit names the binary where it went.
cmake --install "$build" --prefix "$work/local" --strip >/dev/null
exec_start=$(sed -n 's/^ExecStart=//p' "$work/local/lib/systemd/system/teiler-addierer.service")
[ "$exec_start" = "$work/local/bin/teiler-addierer" ] || fail "installed ExecStart=$exec_start"
[ -x "$exec_start" ] || fail "$exec_start is not an executable"

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "package $(basename "$deb") checked"
