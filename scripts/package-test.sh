#!/usr/bin/env bash
# The packaged path, end to end (as root, which CI is): builds the Debian packages, installs
# them with apt-get, creates an ordinary user in the group "shopshell", runs the installed
# program as that user under Xvfb with the engine's sandbox on against the demo backend,
# and checks that
#   - the first page loads and a page function answers (GetVer gives "49"),
#   - the render processes run sandboxed (a user namespace of their own),
#   - the files the program writes land in the data folder, owned by the user and the
#     group, with the modes the README states,
#   - the user cannot change the program's binaries.
# A trap purges the packages and removes the user, the group and the data folder, also
# when a check fails.
#
#   scripts/package-test.sh [--no-build]     (--no-build: use the packages in build-deb/)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
if [ "$(id -u)" != 0 ]; then
    echo "package test: needs root (installs a package, creates a user)" >&2
    exit 1
fi
if [ "${1:-}" != "--no-build" ]; then
    scripts/package.sh
fi
deb=$(ls build-deb/shopshell_*.deb)
sim=$(ls build-deb/shopshell-simulators_*.deb)
data=/var/lib/shopshell
bin=/usr/lib/shopshell
user=shopshell-check
work=$(mktemp -d)
chmod 755 "$work"
server="" xvfb="" shell=""

cleanup() {
    set +e
    [ -n "$shell" ] && kill -- -"$shell" 2>/dev/null
    [ -n "$server" ] && kill "$server" 2>/dev/null
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
    wait 2>/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -q shopshell shopshell-simulators >/dev/null
    id "$user" >/dev/null 2>&1 && userdel "$user"
    getent group shopshell >/dev/null && groupdel shopshell
    rm -rf "$data" "$work"
}
trap cleanup EXIT

fail() {
    echo "package test: FAILED: $*" >&2
    if [ -f "$work/shell.log" ]; then
        echo "--- program output" >&2
        grep -v '^ \*' "$work/shell.log" | tail -n 20 >&2
    fi
    if [ -f "$work/server.log" ]; then
        echo "--- demo backend" >&2
        tail -n 20 "$work/server.log" >&2
    fi
    exit 1
}

echo "-- lintian"
# No errors; the warnings that remain are listed and justified in the README.
lintian_rc=0
lintian --fail-on error "$deb" "$sim" >"$work/lintian.log" 2>&1 || lintian_rc=$?
grep -v 'running with root privileges' "$work/lintian.log" || true
[ "$lintian_rc" = 0 ] || fail "lintian reports errors"

echo "-- install"
# The program's package and the simulated card readers (the program loads the readers'
# libraries at start; the demo backend has no real readers).
DEBIAN_FRONTEND=noninteractive apt-get install -y -q "./$deb" "./$sim" >/dev/null

echo "-- layout"
[ "$(stat -c '%U:%G %a' "$data")" = "root:shopshell 2770" ] ||
    fail "data folder is $(stat -c '%U:%G %a' "$data")"
[ "$(stat -c '%U:%G %a' "$bin")" = "root:root 755" ] || fail "program folder is $(stat -c '%U:%G %a' "$bin")"
[ "$(readlink -f /usr/bin/shopshell)" = "$bin/shopshell" ] || fail "launcher"
command -v shopshell-config >/dev/null || fail "shopshell-config is not on the path"
if dpkg -L shopshell | grep -E '(^/opt|set\.ini$)'; then fail "a file under /opt or a set.ini"; fi
if dpkg -L shopshell | grep -E 'libmw|fingersim|testpattern'; then
    fail "a simulator in the production package"
fi
[ ! -e "$data/set.ini" ] || fail "set.ini came with the package"

echo "-- user"
useradd -M -d "$work/home" -s /bin/sh -G shopshell "$user"
install -d -o "$user" -m 700 "$work/home"

echo "-- demo backend"
python3 -u demo/server.py --verbose --stdin >"$work/server.log" 2>&1 < <(sleep infinity) &
server=$!
for _ in $(seq 1 100); do
    grep -q '^PORTS ' "$work/server.log" && break
    kill -0 "$server" 2>/dev/null || fail "the demo backend ended"
    sleep 0.1
done
read -r _ web1 web2 backend _ < <(grep '^PORTS ' "$work/server.log" | sed 's/[a-z0-9_]*=//g')

# The shop's installer writes set.ini with shopshell-config (as root): the first page of
# both servers is the check page, which calls GetVer and GetSeri and reports the answers.
ini="$data/set.ini"
shopshell-config set "$ini" HOSTS WEB1 "http://127.0.0.1:$web1/check/" >/dev/null
shopshell-config set "$ini" HOSTS WEB2 "http://127.0.0.1:$web2/check/" >/dev/null
shopshell-config set "$ini" HOSTS API "http://127.0.0.1:$backend" >/dev/null
shopshell-config set "$ini" HOSTS IMG "http://127.0.0.1:$backend" >/dev/null
shopshell-config set "$ini" HOSTS DOWN "http://127.0.0.1:$backend" >/dev/null

echo "-- run as $user, sandbox on"
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
exec 3>&-
for _ in $(seq 1 100); do
    [ -s "$work/display" ] && break
    sleep 0.1
done
display=":$(cat "$work/display")"
# A clean environment: nothing that could switch the engine's sandbox off reaches it.
setsid runuser -u "$user" -- env -i HOME="$work/home" PATH=/usr/bin:/bin DISPLAY="$display" \
    shopshell >"$work/shell.log" 2>&1 &
shell=$!
answered=""
for _ in $(seq 1 1200); do
    if grep -q 'GET /check/login.html' "$work/server.log" &&
        grep -q 'POST /loaded?page=check' "$work/server.log"; then
        answered=1
        break
    fi
    kill -0 "$shell" 2>/dev/null || fail "the program ended before its first page loaded"
    sleep 0.1
done
[ -n "$answered" ] || fail "the first page did not load within 120 s"
grep -q 'POST /loaded?page=check&GetVer=49&' "$work/server.log" ||
    fail "GetVer: $(grep -o 'GetVer=[^& ]*' "$work/server.log" | head -n 1)"

# The engine's helper processes (zygote and render processes) run in a user namespace of
# their own (the sandbox), and none was started with --no-sandbox.
program=$(pgrep -u "$user" -x shopshell | head -n 1 || true)
[ -n "$program" ] || fail "the program's process was not found"
sandboxed=0
for helper in $(pgrep -u "$user" -f QtWebEngineProcess || true); do
    if tr '\0' ' ' <"/proc/$helper/cmdline" | grep -q -- '--no-sandbox'; then
        fail "an engine process runs without the sandbox"
    fi
    if [ "$(readlink "/proc/$helper/ns/user")" != "$(readlink "/proc/$program/ns/user")" ]; then
        sandboxed=$((sandboxed + 1))
    fi
done
[ "$sandboxed" -gt 0 ] || fail "no engine process runs in a user namespace of its own (no sandbox)"

echo "-- files in the data folder"
find "$data" -maxdepth 1 -printf '   %M %u:%g %p\n'
# GetSeri wrote the machine serial: set.ini is now the user's file.
[ -n "$(shopshell-config get "$ini" SYSTEM SERI)" ] || fail "no machine serial in set.ini"
[ "$(stat -c '%U:%G %a' "$ini")" = "$user:shopshell 660" ] ||
    fail "set.ini is $(stat -c '%U:%G %a' "$ini")"
[ -d "$data/UserData" ] && [ -d "$data/cache" ] || fail "the engine's folders are missing"
# The settings' lock file was made by root's shopshell-config: the group shares it.
[ "$(stat -c '%G %a' "$ini.lock")" = "shopshell 660" ] ||
    fail "set.ini.lock is $(stat -c '%U:%G %a' "$ini.lock")"
# Everything else below the data folder belongs to the group and the program's files to the
# user; folders keep the setgid bit; nothing is open to others.
bad=$(find "$data" -mindepth 1 ! -path "$ini.lock" \( ! -group shopshell -o ! -user "$user" \
    -o -perm /o=rwx -o \( -type d ! -perm -2000 \) \) -printf '%M %u:%g %p\n')
[ -z "$bad" ] || fail "files with the wrong owner or mode:
$bad"
# Nothing was written beside the binaries.
[ "$(find "$bin" -mindepth 1 -newer "$deb" | wc -l)" = 0 ] || fail "files changed in $bin"

echo "-- binaries are root's"
for attempt in "echo x >>$bin/shopshell" "touch $bin/new-file" "mv $bin/kq.wav $bin/kq.old" \
    "rm -f $bin/libmwic_32.so" "echo x >>/usr/bin/shopshell-config"; do
    if runuser -u "$user" -- sh -c "$attempt" 2>/dev/null; then
        fail "the user could: $attempt"
    fi
done

# The start-up benchmark of the installed program, one short round (it needs the package
# installed and the benchmarks of the main build).
if [ -x build/bin/bench_installed ]; then
    echo "-- benchmark (short)"
    kill -- -"$shell" 2>/dev/null || true
    shell=""
    build/bin/bench_installed --short || fail "bench_installed --short did not run"
fi

echo "package test: passed"
