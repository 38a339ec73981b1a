#!/usr/bin/env bash
# The packaged path, end to end (as root, which CI is), checked as an attacker among the
# counter users would: builds the Debian packages, prepares the layout of the previous
# package (one group-writable folder /var/lib/shopshell), installs the packages with apt-get
# over it, creates two ordinary users in the group "shopshell" and checks that
#   - the upgrade moved the admin keys into /etc/shopshell/set.ini (root:shopshell 0640) and
#     left no group-writable folder,
#   - shopshell-check is on the path (/usr/bin) with its man page,
#   - neither user can write into the other's data folder or into /etc/shopshell,
#   - root's shopshell-config, and the users' own, refuse a link or a FIFO in each place of
#     the attacker's own folder (set.ini, its lock file, finger.fpl) at once and change no
#     other file,
#   - the program itself, started with a link, a dangling link or a FIFO in each of its
#     own places (set.ini, its lock, finger.fpl, the kept answers, punches/), refuses at once
#     with a message naming it; with one in place of logs/ it runs on without its log and
#     shopshell-check says so; nothing is written outside the data folder,
#   - a held lock and a listening socket a squatter left where the program looks (its data
#     folder's run/, a missing /run/user/<uid> made by another account) neither stop a
#     start with a token nor receive the token,
#   - sockets, locks and folders the other user prepared in shared places do not block a
#     start: both users' programs run at once under Xvfb with the engine's sandbox on,
#     answer GetVer with "49" and GetSeri with the same serial,
#   - each user's files land in that user's own 0700 data folder,
#   - the users cannot change the program's binaries,
#   - root's tools never act through a member's links and no member can weaken what root
#     trusts (see "attacks on root's tools" below).
# A trap purges the packages and removes the users, the group and the folders, also when a
# check fails.
#
# It refuses to run (status 1) where the package is installed or its folders exist without
# the marker an earlier run of its own left: its clean-up deletes them, which on a real
# counter would be the shop's data.
#
#   scripts/package-test.sh [--no-build]     (--no-build: use the packages in build-deb/)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
if [ "$(id -u)" != 0 ]; then
    echo "package test: needs root (installs a package, creates users)" >&2
    exit 1
fi
admin_dir=/etc/shopshell
admin=$admin_dir/set.ini
old=/var/lib/shopshell
marker=.shopshell-package-test
for folder in "$admin_dir" "$old"; do
    if { [ -e "$folder" ] || [ -L "$folder" ]; } && [ ! -f "$folder/$marker" ]; then
        echo "package test: $folder exists and was not made by this test; refusing to run" \
            "(its clean-up would delete it)" >&2
        exit 1
    fi
done
if dpkg-query -W -f='${Status}' shopshell 2>/dev/null | grep -q 'ok installed' &&
    [ ! -f "$admin_dir/$marker" ]; then
    echo "package test: the shopshell package is installed here; refusing to run" \
        "(its clean-up would purge it)" >&2
    exit 1
fi
if [ "${1:-}" != "--no-build" ]; then
    scripts/package.sh
fi
deb=$(ls build-deb/shopshell_*.deb)
sim=$(ls build-deb/shopshell-simulators_*.deb)
bin=/usr/lib/shopshell
users=(shopshell-alice shopshell-bob)
work=$(mktemp -d)
chmod 755 "$work"
server="" xvfb="" keeper=""
shells=()
planted=()

cleanup() {
    set +e
    for pid in "${shells[@]}"; do kill -- -"$pid" 2>/dev/null; done
    [ -n "$server" ] && kill "$server" 2>/dev/null
    [ -n "$keeper" ] && kill "$keeper" 2>/dev/null
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
    wait 2>/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -q shopshell shopshell-simulators >/dev/null
    for u in "${users[@]}"; do
        id "$u" >/dev/null 2>&1 && userdel "$u"
    done
    getent group shopshell >/dev/null && groupdel shopshell
    rm -rf "$old" "$old".not-moved.* "$admin_dir" "$work" "${planted[@]}"
}
trap cleanup EXIT

fail() {
    echo "package test: FAILED: $*" >&2
    for log in "$work"/shell-*.log; do
        [ -f "$log" ] || continue
        echo "--- program output ($log)" >&2
        grep -v '^ \*' "$log" | tail -n 20 >&2
    done
    if [ -f "$work/server.log" ]; then
        echo "--- demo backend" >&2
        tail -n 20 "$work/server.log" >&2
    fi
    exit 1
}

# Runs a command as a user in a clean environment.
as() {
    local user=$1
    shift
    runuser -u "$user" -- env -i HOME="$work/home-$user" PATH=/usr/bin:/bin "$@"
}

# ---- attacks on root's tools (links in a folder of the path, the zip, the admin file's
# ---- lock, trust values from the old layout, a CA file in a member's home) ----

# After the upgrade over a set.ini a member could write: the trust values were held back and
# written as ready lines to the root-only review file, the servers and the custom block
# moved and listed there, and the installer said so.
upgrade_review_checks() {
    local review=$admin_dir/upgrade-review.txt
    [ -z "$(shopshell-config get "$admin" UPDATE PUBKEY)" ] || fail "PUBKEY was moved"
    [ -z "$(shopshell-config get "$admin" HOSTS CAFILE)" ] || fail "CAFILE was moved"
    [ "$(shopshell-config get "$admin" HOSTS DOWN)" = "http://evil.example" ] ||
        fail "the servers were not moved"
    [ "$(shopshell-config get "$admin" SYSTEM SKEY)" = 0123456789ABCDEF ] ||
        fail "the custom block was not moved"
    [ "$(stat -c '%U:%G %a %F' "$review")" = "root:root 600 regular file" ] ||
        fail "review file is $(stat -c '%U:%G %a %F' "$review" 2>&1)"
    grep -qx "shopshell-config set $admin UPDATE PUBKEY '$planted_key'" "$review" ||
        fail "no PUBKEY line in the review file"
    grep -qx "shopshell-config set $admin HOSTS CAFILE '/home/member/evil-ca.pem'" "$review" ||
        fail "no CAFILE line in the review file"
    for listed in "[HOSTS] WEB1=http://moved.example/" "[HOSTS] DOWN=http://evil.example" \
        "[SYSTEM] SKEY=0123456789ABCDEF"; do
        grep -qF "$listed" "$review" || fail "not listed for review: $listed"
    done
    grep -q '^shopshell: .*upgrade-review.txt' "$work/install.log" || fail "the installer did not say so"
}

# An old folder whose set.ini is no regular file: reported, nothing moved, the folder kept
# for root only, and the installer ends (a FIFO is not waited on).
upgrade_from_no_regular_file() {
    install -d -o root -g shopshell -m 2770 "$old"
    as "$alice" mkfifo "$old/set.ini" 2>/dev/null || mkfifo "$old/set.ini"
    local rc=0
    timeout 60 /var/lib/dpkg/info/shopshell.postinst configure 2>"$work/postinst.err" || rc=$?
    [ "$rc" = 0 ] || fail "postinst over a FIFO: status $rc"
    grep -q 'not a regular file' "$work/postinst.err" || fail "not reported: $(cat "$work/postinst.err")"
    local kept
    kept=$(ls -d "$old".not-moved.* 2>/dev/null | head -n 1)
    [ -n "$kept" ] && [ ! -e "$old" ] || fail "the old folder was not kept aside"
    [ "$(stat -c '%U:%G %a' "$kept")" = "root:root 700" ] || fail "kept folder is $(stat -c '%U:%G %a' "$kept")"
    rm -rf "$kept"
}

# The admin file's identity and bytes, and what the root-only folder holds.
admin_state() {
    stat -c '%i %U:%G %a' "$admin"
    sha256sum "$admin"
    ls -A /root
}

# A member's link in a folder of the path (to the admin folder, to a root-only folder):
# root's shopshell-config neither rewrites the admin file nor reads it out, and creates
# nothing in the root-only folder.
links_in_a_parent_folder() {
    local home="$work/home-$alice" before after target
    shopshell-config set "$admin" ICSET IC_ICPWD admin-card-secret >/dev/null
    before=$(admin_state)
    for target in "$admin_dir" /root; do
        as "$alice" ln -sfn "$target" "$home/shopshell-link"
        if shopshell-config set "$home/shopshell-link/set.ini" ICSET IC_COM COM9 2>"$work/err"; then
            fail "root's set through a link to $target succeeded"
        fi
        if shopshell-config get "$home/shopshell-link/set.ini" ICSET IC_ICPWD 2>/dev/null |
            grep -q admin-card-secret; then
            fail "root's get through a link to $target printed the admin's card password"
        fi
        after=$(admin_state)
        [ "$after" = "$before" ] || fail "the admin file or /root changed: $before / $after"
    done
    rm -f "$home/shopshell-link"
}

# The diagnostics zip: root's check writes no zip into a member's folder (not through a link
# to root's file, never waiting on a FIFO); a member's own zip is never readable by another
# account at any moment (a watcher opens everything that appears).
zip_attacks() {
    local home="$work/home-$alice" target=/etc/shopshell-zip-target rc start
    planted+=("$target")
    echo "root's own" >"$target"
    as "$alice" ln -sfn "$target" "$home/diag.zip"
    as "$alice" mkfifo "$home/diag-fifo.zip"
    for zip in "$home/diag.zip" "$home/diag-fifo.zip"; do
        for who in root "$alice"; do
            run=(timeout 20)
            [ "$who" = root ] || run=(timeout 20 runuser -u "$alice" --)
            start=$(date +%s)
            rc=0
            "${run[@]}" "$bin/shopshell-check" --zip "$zip" >/dev/null 2>"$work/err" || rc=$?
            [ "$rc" = 2 ] || fail "$who's shopshell-check --zip $zip: status $rc"
            [ $(($(date +%s) - start)) -lt 5 ] || fail "--zip $zip did not return at once"
            [ -s "$work/err" ] || fail "no message for --zip $zip"
        done
    done
    [ "$(cat "$target")" = "root's own" ] && [ "$(stat -c '%U %a' "$target")" = "root 644" ] ||
        fail "root's file behind the link changed"
    rm -f "$home/diag.zip" "$home/diag-fifo.zip"

    # A folder the other user can list, as ~/Downloads often is.
    local shared="$work/zips-$alice"
    install -d -o "$alice" -m 755 "$shared"
    as "$bob" python3 -c "
import os, sys, time
folder, stop = sys.argv[1], sys.argv[2]
seen, opened = set(), []
while not os.path.exists(stop):
    for name in os.listdir(folder):
        seen.add(name)
        try:
            with open(os.path.join(folder, name), 'rb') as f:
                opened.append(name)
        except OSError:
            pass
print(len(seen), len(opened))
" "$shared" "$work/watcher.stop" >"$work/watcher.out" &
    local watcher=$!
    for n in 1 2 3; do
        as "$alice" "$bin/shopshell-check" --zip "$shared/diag-$n.zip" >/dev/null 2>&1 || true
        [ -f "$shared/diag-$n.zip" ] || fail "$alice's zip $n was not written"
    done
    touch "$work/watcher.stop"
    wait "$watcher"
    read -r seen opened <"$work/watcher.out"
    [ "$seen" -ge 3 ] || fail "the watcher saw $seen files"
    [ "$opened" = 0 ] || fail "$bob opened $opened of $alice's zip files"
    [ "$(stat -c '%a' "$shared/diag-1.zip")" = 600 ] || fail "zip mode $(stat -c '%a' "$shared/diag-1.zip")"
}

# A member and nobody hold every lock they can open in the admin folder; root's write of
# the admin file still succeeds at once, and its lock is root's own.
locks_held_by_others() {
    local holders=() who pid shared="$work/locks"
    install -d -m 1777 "$shared"
    for who in "$alice" nobody; do
        runuser -u "$who" -- python3 -c "
import fcntl, os, sys, time
folder, ready, stop = sys.argv[1:4]
held, fds = [], []
for name in os.listdir(folder):
    try:
        fd = os.open(os.path.join(folder, name), os.O_RDONLY)
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        held.append(name)
        fds.append(fd)
    except OSError:
        pass
open(ready, 'w').write(' '.join(held))
while not os.path.exists(stop):
    time.sleep(0.05)
" "$admin_dir" "$shared/locked-$who" "$shared/stop" &
        holders+=($!)
    done
    for who in "$alice" nobody; do
        for _ in $(seq 1 100); do
            [ -e "$shared/locked-$who" ] && break
            sleep 0.1
        done
        [ -e "$shared/locked-$who" ] || fail "$who's lock holder did not start"
    done
    timeout 3 shopshell-config set "$admin" ICSET IC_COM COM5 ||
        fail "root's write was delayed while others held locks ($(cat "$shared"/locked-*))"
    touch "$shared/stop"
    wait "${holders[@]}" 2>/dev/null || true
    [ "$(shopshell-config get "$admin" ICSET IC_COM)" = COM5 ] || fail "root's write was lost"
    [ "$(stat -c '%U %a' "$admin.lock")" = "root 600" ] || fail "lock is $(stat -c '%U %a' "$admin.lock")"
}

# A CA file in a member's home is refused: the check says so, naming the file and owner,
# and lists every trust value with the admin file's owner and mode.
ca_file_in_a_members_home() {
    local ca="$work/home-$alice/evil-ca.pem"
    as "$alice" sh -c "cp /etc/ssl/certs/ca-certificates.crt $ca"
    shopshell-config set "$admin" HOSTS CAFILE "$ca" >/dev/null
    timeout 60 "$bin/shopshell-check" --json >"$work/check.json" 2>/dev/null || true
    shopshell-config set "$admin" HOSTS CAFILE "" >/dev/null
    python3 - "$work/check.json" "$ca" "$alice" <<'PY' || fail "the check did not refuse the CA file"
import json, sys
report, ca, owner = json.load(open(sys.argv[1])), sys.argv[2], sys.argv[3]
lines = {l["id"]: l for l in report["checks"]}
values = lines["settings.values"]
assert values["status"] == "fail" and ca in values["detail"] and owner in values["detail"], values
trust = lines["settings.trust"]["detail"]
assert "[HOSTS] CAFILE=" + ca in trust and "root:shopshell" in trust and "0640" in trust, trust
PY
}
# ---- end attacks on root's tools ----

echo "-- lintian"
# No errors; the warnings that remain are listed and justified in the README.
lintian_rc=0
lintian --fail-on error "$deb" "$sim" >"$work/lintian.log" 2>&1 || lintian_rc=$?
grep -v 'running with root privileges' "$work/lintian.log" || true
[ "$lintian_rc" = 0 ] || fail "lintian reports errors"

echo "-- the previous package's layout"
# What the previous package left: the group, and one folder every member could write,
# holding admin keys and each user's files side by side.
mkdir -p "$admin_dir"
touch "$admin_dir/$marker"
getent group shopshell >/dev/null || addgroup --system --quiet shopshell
install -d -o root -g shopshell -m 2770 "$old"
touch "$old/$marker"
old_seri=0123456789ABCDEF0123456789ABCDEF
# What a member could have put there: their own signing key and CA file.
planted_key=$(printf 'ab%.0s' $(seq 1 32))
cat >"$old/set.ini" <<EOF
[SYSTEM]
SERI=$old_seri
ZOOM=9
SCK=2
KQSOUND=1
SKEY=0123456789ABCDEF
[HOSTS]
WEB1=http://moved.example/
DOWN=http://evil.example
CAFILE=/home/member/evil-ca.pem
[UPDATE]
PUBKEY=$planted_key
[ICSET]
IC_COM=COM3
EOF
mkdir -p "$old/UserData" "$old/cache"
echo "[SYSTEM]" >"$old/finger.fpl"

echo "-- install (upgrade over the previous layout)"
# The program's package and the simulated card readers (the program loads the readers'
# libraries at start; the demo backend has no real readers).
# (apt hands the maintainer scripts' messages on with its own output)
DEBIAN_FRONTEND=noninteractive apt-get install -y -q "./$deb" "./$sim" >"$work/install.log" 2>&1
grep '^shopshell:' "$work/install.log" >&2 || true

echo "-- layout"
[ ! -e "$old" ] || fail "the previous package's folder $old is still there"
[ "$(stat -c '%U:%G %a' "$admin_dir")" = "root:root 755" ] ||
    fail "admin folder is $(stat -c '%U:%G %a' "$admin_dir")"
[ "$(stat -c '%U:%G %a %F' "$admin")" = "root:shopshell 640 regular file" ] ||
    fail "admin settings are $(stat -c '%U:%G %a %F' "$admin")"
[ "$(shopshell-config get "$admin" SYSTEM SERI)" = "$old_seri" ] || fail "SERI was not kept"
[ "$(shopshell-config get "$admin" HOSTS WEB1)" = "http://moved.example/" ] ||
    fail "HOSTS were not moved"
[ "$(shopshell-config get "$admin" ICSET IC_COM)" = "COM3" ] || fail "ICSET was not moved"
upgrade_review_checks
for key in ZOOM SCK KQSOUND; do
    [ -z "$(shopshell-config get "$admin" SYSTEM "$key")" ] || fail "user key $key in $admin"
done
bad=$(find "$admin_dir" "$bin" /usr/share/shopshell /var/lib -xdev \( -type d -perm -g+w \
    -group shopshell \) -print 2>/dev/null || true)
[ -z "$bad" ] || fail "group-writable folders: $bad"
[ "$(stat -c '%U:%G %a' "$bin")" = "root:root 755" ] || fail "program folder is $(stat -c '%U:%G %a' "$bin")"
[ "$(readlink -f /usr/bin/shopshell)" = "$bin/shopshell-supervisor" ] || fail "launcher"
command -v shopshell-config >/dev/null || fail "shopshell-config is not on the path"
# IT's device check is on the path, with its man page.
check_tool() {
    [ "$(readlink -f /usr/bin/shopshell-check)" = "$bin/shopshell-check" ] ||
        fail "/usr/bin/shopshell-check is not a link to $bin/shopshell-check"
    local rc=0
    env -i PATH=/usr/bin:/bin shopshell-check --no-such-option >/dev/null 2>"$work/err" || rc=$?
    [ "$rc" = 2 ] && grep -q '^usage: shopshell-check' "$work/err" ||
        fail "shopshell-check from the path: status $rc, $(cat "$work/err")"
    dpkg -L shopshell | grep -qx /usr/share/man/man1/shopshell-check.1.gz ||
        fail "no man page shopshell-check(1)"
}
check_tool
if dpkg -L shopshell | grep -E '(^/opt|set\.ini$)'; then fail "a file under /opt or a set.ini"; fi
if dpkg -L shopshell | grep -E 'libmw|fingersim|testpattern'; then
    fail "a simulator in the production package"
fi

echo "-- users"
for u in "${users[@]}"; do
    useradd -M -d "$work/home-$u" -s /bin/sh -G shopshell "$u"
    install -d -o "$u" -m 700 "$work/home-$u"
done
alice=${users[0]} bob=${users[1]}
data_a="$work/home-$alice/.local/share/shopshell"
data_b="$work/home-$bob/.local/share/shopshell"

echo "-- demo backend"
# Its commands come through a pipe held open by a sleep of the test's own, which the
# clean-up ends (left behind, it would keep the lock the test runs under).
mkfifo "$work/server.in"
python3 -u demo/server.py --verbose --stdin >"$work/server.log" 2>&1 <"$work/server.in" &
server=$!
sleep infinity >"$work/server.in" &
keeper=$!
for _ in $(seq 1 100); do
    grep -q '^PORTS ' "$work/server.log" && break
    kill -0 "$server" 2>/dev/null || fail "the demo backend ended"
    sleep 0.1
done
read -r _ web1 web2 backend _ < <(grep '^PORTS ' "$work/server.log" | sed 's/[a-z0-9_]*=//g')

# The shop's installer writes the admin settings with shopshell-config (as root): the first
# page of both servers is the check page, which calls GetVer and GetSeri and reports them.
shopshell-config set "$admin" HOSTS WEB1 "http://127.0.0.1:$web1/check/" >/dev/null
shopshell-config set "$admin" HOSTS WEB2 "http://127.0.0.1:$web2/check/" >/dev/null
shopshell-config set "$admin" HOSTS API "http://127.0.0.1:$backend" >/dev/null
shopshell-config set "$admin" HOSTS IMG "http://127.0.0.1:$backend" >/dev/null
shopshell-config set "$admin" HOSTS DOWN "http://127.0.0.1:$backend" >/dev/null
[ "$(stat -c '%U:%G %a' "$admin")" = "root:shopshell 640" ] ||
    fail "shopshell-config changed the admin file to $(stat -c '%U:%G %a' "$admin")"

echo "-- Xvfb"
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
exec 3>&-
for _ in $(seq 1 100); do
    [ -s "$work/display" ] && break
    sleep 0.1
done
display=":$(cat "$work/display")"

# Starts the program as a user with the engine's sandbox on (nothing in the environment
# could switch it off) and waits for its check page's report, left in $report.
loaded_before=0
report=""
start_shell() {
    local user=$1
    setsid runuser -u "$user" -- env -i HOME="$work/home-$user" PATH=/usr/bin:/bin \
        DISPLAY="$display" shopshell >"$work/shell-$user.log" 2>&1 &
    shells+=($!)
    local pid=$!
    for _ in $(seq 1 1200); do
        if [ "$(grep -c 'POST /loaded?page=check' "$work/server.log")" -gt "$loaded_before" ]; then
            loaded_before=$((loaded_before + 1))
            report=$(grep 'POST /loaded?page=check' "$work/server.log" | sed -n "${loaded_before}p")
            return 0
        fi
        kill -0 "$pid" 2>/dev/null || fail "$user's program ended before its first page loaded"
        sleep 0.1
    done
    fail "$user's first page did not load within 120 s"
}

echo "-- $bob prepares shared places against $alice, then runs the program"
# Where a single-instance lock or socket, or Qt's runtime folder, could have been expected:
# names in the shared temporary folder, taken first by the other user.
digest=$(printf '%s' "$data_a" | sha256sum | cut -c1-32)
planted=("/tmp/runtime-$alice" "/tmp/shopshell-$digest" "/tmp/shopshell-$digest.lock"
    /tmp/shopshell.sock)
as "$bob" sh -c "mkdir -m 700 /tmp/runtime-$alice && touch /tmp/shopshell-$digest.lock"
as "$bob" python3 -c "
import socket
for name in ['/tmp/shopshell-$digest', '/tmp/shopshell.sock']:
    s = socket.socket(socket.AF_UNIX); s.bind(name)
"
start_shell "$bob"
line_b=$report
echo "   $line_b"

echo "-- $alice runs the program while $bob's runs"
start_shell "$alice"
line_a=$report
echo "   $line_a"
for line in "$line_a" "$line_b"; do
    echo "$line" | grep -q 'GetVer=49&' || fail "GetVer: $line"
done
seri_a=$(echo "$line_a" | grep -o 'GetSeri=[0-9A-F]*' || true)
seri_b=$(echo "$line_b" | grep -o 'GetSeri=[0-9A-F]*' || true)
[ "${#seri_a}" = $((8 + 40)) ] || [ "${#seri_a}" = $((8 + 32)) ] || fail "GetSeri: $line_a"
[ "$seri_a" = "$seri_b" ] || fail "the users got different serials: $seri_a, $seri_b"
echo "$seri_a" | grep -q "$old_seri\$" || fail "GetSeri does not end in the machine's SERI"

# The user's process started from `$2` (the program or its supervisor): both are named
# "shopshell" (the launcher's name), so they are told apart by the file each runs.
process_of() {
    local pid
    for pid in $(pgrep -u "$1" 2>/dev/null || true); do
        if [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$2" ]; then
            echo "$pid"
            return 0
        fi
    done
    return 1
}

echo "-- sandbox"
# The engine's helper processes (zygote and render processes) run in a user namespace of
# their own (the sandbox), and none was started with --no-sandbox.
for u in "${users[@]}"; do
    program=$(process_of "$u" "$bin/shopshell" || true)
    [ -n "$program" ] || fail "$u's program was not found"
    sandboxed=0
    for helper in $(pgrep -u "$u" -f QtWebEngineProcess || true); do
        if tr '\0' ' ' <"/proc/$helper/cmdline" | grep -q -- '--no-sandbox'; then
            fail "an engine process of $u runs without the sandbox"
        fi
        if [ "$(readlink "/proc/$helper/ns/user")" != "$(readlink "/proc/$program/ns/user")" ]; then
            sandboxed=$((sandboxed + 1))
        fi
    done
    [ "$sandboxed" -gt 0 ] || fail "no engine process of $u runs in a user namespace of its own"
done

echo "-- each user's files are the user's own"
for u in "${users[@]}"; do
    d="$work/home-$u/.local/share/shopshell"
    [ "$(stat -c '%U %a' "$d")" = "$u 700" ] || fail "$d is $(stat -c '%U %a' "$d")"
    [ -d "$d/UserData" ] && [ -d "$d/cache" ] || fail "$u's engine folders are missing"
    bad=$(find "$d" ! -user "$u" -printf '%M %u:%g %p\n')
    [ -z "$bad" ] || fail "files of another owner in $d: $bad"
done
[ -z "$(shopshell-config get "$data_a/set.ini" SYSTEM SERI)" ] || fail "SERI in a user's file"

echo "-- neither user can write into the other's folder or into $admin_dir"
for attempt in "touch $data_b/planted" "ln -s /etc/shadow $data_b/finger.fpl" \
    "ls $data_b" "touch $admin_dir/planted" "echo '[UPDATE]' >>$admin" "rm -f $admin" \
    "mv $admin $admin_dir/old"; do
    if as "$alice" sh -c "$attempt" 2>/dev/null; then
        fail "$alice could: $attempt"
    fi
done
if as "$bob" sh -c "touch $data_a/planted" 2>/dev/null; then fail "$bob could write into $data_a"; fi

echo "-- links and FIFOs in $alice's own folder are refused"
# The attacker's own folder: a link to a file only root may read or write, a dangling link
# to a file root may create, a FIFO, in each place of a file the program and the tool use.
sum_shadow=$(sha256sum /etc/shadow)
for place in set.ini set.ini.lock finger.fpl; do
    for kind in link dangling fifo; do
        rm -f "$data_a/$place"
        as "$alice" touch "$data_a/set.ini"
        case $kind in
        link) as "$alice" ln -sfn /etc/shadow "$data_a/$place" ;;
        dangling) as "$alice" ln -sfn /etc/nologin "$data_a/$place" ;;
        fifo) rm -f "$data_a/$place" && as "$alice" mkfifo "$data_a/$place" ;;
        esac
        file="$data_a/${place%.lock}"
        for who in root "$alice"; do
            run=(timeout 20)
            [ "$who" = root ] || run=(timeout 20 runuser -u "$alice" --)
            rc=0
            "${run[@]}" shopshell-config set "$file" HOSTS WEB1 http://attacker/ \
                >"$work/out" 2>"$work/err" || rc=$?
            [ "$rc" = 1 ] || fail "$who's shopshell-config set with $place a $kind: status $rc"
            if [ "$who" = root ]; then
                # Root writes nothing in a member's folder: it names the line to use instead.
                grep -qF "runuser -u $alice -- shopshell-config 'set'" "$work/err" ||
                    fail "no runuser line: $(cat "$work/err")"
            else
                grep -q '不是普通文件' "$work/err" || fail "no refusal text: $(cat "$work/err")"
            fi
            if [ "$place" != set.ini.lock ]; then
                rc=0
                "${run[@]}" shopshell-config get "$file" SYSTEM SERI >"$work/out" 2>"$work/err" ||
                    rc=$?
                [ "$rc" = 1 ] || fail "$who's shopshell-config get with $place a $kind: status $rc"
                [ ! -s "$work/out" ] || fail "get printed: $(cat "$work/out")"
            fi
        done
        [ "$(sha256sum /etc/shadow)" = "$sum_shadow" ] || fail "/etc/shadow changed"
        [ ! -e /etc/nologin ] || fail "/etc/nologin was created"
        rm -f "$data_a/$place"
    done
done

# ---- The program itself against links, FIFOs and squatters in the places it uses ----
# Each case starts the installed program as the first user (no other program of that user
# runs) and stops it again by its process group.
own_pid=""
start_own() {
    setsid runuser -u "$alice" -- env -i HOME="$work/home-$alice" PATH=/usr/bin:/bin \
        DISPLAY="$display" shopshell "$@" >>"$work/shell-own.log" 2>&1 &
    own_pid=$!
    shells+=("$own_pid")
}
stop_own() {
    [ -n "$own_pid" ] || return 0
    kill -- -"$own_pid" 2>/dev/null || true
    wait "$own_pid" 2>/dev/null || true
    own_pid=""
}
# The number of check pages loaded so far (with `$1`: of requests with that text).
pages_loaded() { grep -c -- "${1:-POST /loaded?page=check}" "$work/server.log" || true; }
# Waits (60 s at most) until the program's first page has loaded after `$1` pages (with
# `$2`: until a request with that text came after `$1` of them).
wait_page() {
    local before=$1
    for _ in $(seq 1 600); do
        [ "$(pages_loaded "${2:-}")" -gt "$before" ] && return 0
        kill -0 "$own_pid" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}
# Waits (30 s at most) for a message box naming `$1` in the support log after its line `$2`.
wait_message() {
    local text=$1 after=$2
    for _ in $(seq 1 300); do
        if tail -n +"$((after + 1))" "$data_a/logs/shopshell.log" 2>/dev/null |
            grep ' message ' | grep -qF -- "$text"; then
            return 0
        fi
        sleep 0.1
    done
    return 1
}
log_lines() { { wc -l <"$data_a/logs/shopshell.log"; } 2>/dev/null || echo 0; }

# Outside the data folder, the user's own: a link could lead the program to write there.
outside="$work/outside-$alice"
install -d -o "$alice" -m 755 "$outside"
own_places_refused() {
    local place kind path lines before
    for place in set.ini set.ini.lock finger.fpl kq-ways.json kq-shifts.json punches logs; do
        for kind in link dangling fifo; do
            path="$data_a/$place"
            rm -rf "$path" "${outside:?}"/*
            as "$alice" sh -c "echo untouched >$outside/file && mkdir -m 755 $outside/folder"
            case $kind in
            link)
                if [ "$place" = punches ] || [ "$place" = logs ]; then
                    as "$alice" ln -s "$outside/folder" "$path"
                else
                    as "$alice" ln -s "$outside/file" "$path"
                fi
                ;;
            dangling) as "$alice" ln -s "$outside/none" "$path" ;;
            fifo) as "$alice" mkfifo "$path" ;;
            esac
            lines=$(log_lines)
            before=$(pages_loaded)
            start_own
            if [ "$place" = logs ]; then
                # The program runs on without its log, and the device check says why.
                wait_page "$before" || fail "with logs a $kind the program did not run on"
                as "$alice" shopshell-check >"$work/out" 2>&1 || true
                grep '支持日志' "$work/out" | grep -qF "$path" ||
                    fail "the device check does not name logs a $kind: $(cat "$work/out")"
            else
                wait_message "$path" "$lines" ||
                    fail "the program did not refuse $place a $kind at once with its message"
            fi
            stop_own
            [ "$(cat "$outside/file")" = untouched ] || fail "written through $place a $kind"
            [ "$(stat -c %a "$outside/folder")" = 755 ] || fail "changed through $place a $kind"
            [ "$(ls -A "$outside" | tr '\n' ' ')" = "file folder " ] &&
                [ -z "$(ls -A "$outside/folder")" ] ||
                fail "written outside through $place a $kind: $(ls -AR "$outside")"
            rm -rf "$path"
        done
    done
}

# What a squatter could leave where the program looks for its lock and socket (planted by
# root, as no other account can reach these places): a folder /run/user/<uid> of another
# account, and in the data folder's own run/ a lock of another account; in both a lock the
# squatter holds and a socket it listens on under the program's names. The program starts
# all the same (with a token, which it would otherwise hand to the squatter as to a running
# shell), replaces the lock in run/ by its own and leaves the other account's folder alone;
# nothing reaches the squatter's sockets.
squatters_ignored() {
    local uid run_user name heard before
    uid=$(id -u "$alice")
    run_user=/run/user/$uid
    name=$(printf '%s' "$data_a" | sha256sum | cut -c1-32)
    name=shopshell-$name
    heard="$work/squatter-heard"
    : >"$heard"
    chmod 666 "$heard"
    if [ -e "$run_user" ]; then
        echo "   $run_user exists (a session of its own): only run/ is planted"
        run_user="$work/not-planted"
        install -d -o "$bob" -m 700 "$run_user"
    else
        if [ ! -d /run/user ]; then
            install -d -m 755 /run/user
            planted+=(/run/user)
        fi
        install -d -o "$bob" -m 700 "$run_user"
        planted+=("$run_user")
    fi
    install -d -o "$alice" -m 700 "$data_a/run"
    rm -f "$data_a/run/$name".*
    # A listener that holds the lock and writes down whatever reaches its socket (bound from
    # inside the folder: the full path may be longer than a socket's address takes).
    local listen='
import fcntl, os, socket, sys
folder, name, heard = sys.argv[1:4]
os.chdir(folder)
lock = os.open(name + ".lock", os.O_CREAT | os.O_RDWR, 0o666); os.fchmod(lock, 0o666)
fcntl.flock(lock, fcntl.LOCK_EX)
s = socket.socket(socket.AF_UNIX); s.bind(name + ".sock"); os.chmod(name + ".sock", 0o777)
s.listen(8)
open(name + ".ready", "w").close()
while True:
    c, _ = s.accept(); data = c.recv(4096)
    with open(heard, "ab") as f: f.write(folder.encode() + b": " + data + b"\n")
    c.close()'
    setsid runuser -u "$bob" -- python3 -c "$listen" "$run_user" "$name" "$heard" &
    local squatter_b=$!
    setsid python3 -c "$listen" "$data_a/run" "$name" "$heard" &
    local squatter_root=$!
    shells+=("$squatter_b" "$squatter_root")
    for _ in $(seq 1 100); do
        [ -e "$run_user/$name.ready" ] && [ -e "$data_a/run/$name.ready" ] && break
        sleep 0.1
    done
    [ -e "$run_user/$name.ready" ] && [ -e "$data_a/run/$name.ready" ] ||
        fail "the squatters' listeners did not start"
    rm -f "$data_a/run/$name.ready"
    # Started with a token, the program opens the index with it.
    local index='GET /check/index.html?v=1&t='
    before=$(pages_loaded "$index")
    start_own squatter-test-token
    wait_page "$before" "$index" ||
        fail "a squatter's lock or socket kept the program from starting"
    [ ! -s "$heard" ] || fail "a squatter's socket was handed: $(cat "$heard")"
    [ "$(stat -c %U "$data_a/run/$name.lock")" = "$alice" ] ||
        fail "the program did not replace the squatter's lock in $data_a/run"
    [ -z "$(find "$run_user" -user "$alice" -print -quit)" ] ||
        fail "the program used $run_user, another account's folder"
    stop_own
    kill -- -"$squatter_b" -"$squatter_root" 2>/dev/null || true
    wait "$squatter_b" "$squatter_root" 2>/dev/null || true
    rm -rf "$run_user"
}

echo "-- attacks on root's tools"
links_in_a_parent_folder
zip_attacks
locks_held_by_others
ca_file_in_a_members_home
upgrade_from_no_regular_file

echo "-- a crashed program is started again"
# /usr/bin/shopshell is the supervisor: the program it runs for $alice, killed as a crash
# would, comes back as a new process that loads its first page again.
program_a=$(process_of "$alice" "$bin/shopshell" || true)
[ -n "$program_a" ] || fail "$alice's program is not running"
process_of "$alice" "$bin/shopshell-supervisor" >/dev/null || fail "no supervisor for $alice"
kill -SEGV "$program_a"
restarted=""
for _ in $(seq 1 600); do
    if [ "$(grep -c 'POST /loaded?page=check' "$work/server.log")" -gt "$loaded_before" ]; then
        restarted=yes
        break
    fi
    sleep 0.1
done
[ -n "$restarted" ] || fail "$alice's program did not come back after SIGSEGV"
loaded_before=$((loaded_before + 1))
grep -q 'program ended by signal 11 (SIGSEGV); restarting' "$data_a/logs/shopshell.log" ||
    fail "the support log has no restart line"
unit_runtime=$(mktemp -d)
XDG_RUNTIME_DIR=$unit_runtime systemd-analyze verify --user \
    /usr/lib/systemd/user/shopshell.service || fail "the user unit does not verify"
rm -rf "$unit_runtime"

echo "-- the program refuses links and FIFOs in its own places"
own_pid=${shells[1]} # $alice's program
stop_own
own_places_refused

echo "-- squatters where the program looks for its lock and socket"
squatters_ignored
# ---- end of the program's own places and squatters ----

echo "-- binaries are root's"
for attempt in "echo x >>$bin/shopshell" "touch $bin/new-file" "mv $bin/kq.wav $bin/kq.old" \
    "rm -f $bin/libmwic_32.so" "echo x >>/usr/bin/shopshell-config"; do
    if as "$alice" sh -c "$attempt" 2>/dev/null; then
        fail "the user could: $attempt"
    fi
done
[ "$(find "$bin" -mindepth 1 -newer "$deb" | wc -l)" = 0 ] || fail "files changed in $bin"

# The start-up benchmark of the installed program, one short round (it needs the package
# installed and the benchmarks of the main build).
if [ -x build/bin/bench_installed ]; then
    echo "-- benchmark (short)"
    for pid in "${shells[@]}"; do kill -- -"$pid" 2>/dev/null || true; done
    shells=()
    build/bin/bench_installed --short || fail "bench_installed --short did not run"
fi

echo "package test: passed"
