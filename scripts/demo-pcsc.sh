#!/usr/bin/env bash
# A private smart-card stack for the demo: a pcscd of its own with the virtual reader of
# vsmartcard-vpcd and two virtual cards (tests/support/vicc_card.py): a MIFARE Classic 1K
# card on "Virtual PCD 00 00" and an SLE4442 card on "Virtual PCD 00 01", their contents in
# DIR/m1.json and DIR/sle4442.json (delete a file for a blank card).
#
#   scripts/demo-pcsc.sh start DIR   prints the line "PCSCLITE_CSOCK_NAME=<socket>"
#   scripts/demo-pcsc.sh stop DIR
#
# Debian's pcscd always makes its socket /run/pcscd/pcscd.comm. So that the demo's pcscd
# never meets one the machine runs (for real readers), it runs in a mount namespace of its
# own with DIR/run mounted over /run; programs reach it by PCSCLITE_CSOCK_NAME, which the
# pcsc-lite client library reads.
set -euo pipefail
cd "$(dirname "$0")/.."
action=${1:?start or stop}
dir=${2:?folder}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

stop() {
    for f in "$dir"/card0.pid "$dir"/card1.pid "$dir"/pcscd.pid; do
        if [ -f "$f" ]; then
            kill "$(cat "$f")" 2>/dev/null || true
            rm -f "$f"
        fi
    done
}

if [ "$action" = stop ]; then
    stop
    exit 0
fi
stop
rm -rf "$dir/run" "$dir/conf"
mkdir -p "$dir/run" "$dir/conf"
# A free port whose successor is free too (the driver's second slot).
port=$(python3 -c '
import socket
while True:
    s = socket.socket(); s.bind(("", 0)); p = s.getsockname()[1]; s.close()
    try:
        t = socket.socket(); t.bind(("", p + 1)); t.close(); print(p); break
    except OSError:
        pass')
cat >"$dir/conf/vpcd" <<EOF
FRIENDLYNAME "Virtual PCD"
DEVICENAME   /dev/null:$port
LIBPATH      /usr/lib/pcsc/drivers/serial/libifdvpcd.so
CHANNELID    $port
EOF
userns=()
if [ "$(id -u)" != 0 ]; then userns=(--map-root-user); fi
socket="$dir/run/pcscd/pcscd.comm"
if unshare "${userns[@]}" --mount --propagation private true 2>/dev/null; then
    unshare "${userns[@]}" --mount --propagation private \
        sh -c 'mount --bind "$1" /run && exec pcscd -f -c "$2"' sh "$dir/run" "$dir/conf" \
        >"$dir/pcscd.log" 2>&1 &
elif [ "$(id -u)" = 0 ] && [ ! -e /run/pcscd/pcscd.comm ]; then
    # No mount namespaces here (a container): the machine's socket, while no pcscd has it.
    socket=/run/pcscd/pcscd.comm
    pcscd -f -c "$dir/conf" >"$dir/pcscd.log" 2>&1 &
else
    echo "demo-pcsc: no mount namespace for a private pcscd, and /run/pcscd is taken" >&2
    exit 1
fi
echo $! >"$dir/pcscd.pid"
for _ in $(seq 1 100); do
    [ -S "$socket" ] && break
    sleep 0.1
done
if [ ! -S "$socket" ]; then
    echo "demo-pcsc: pcscd did not start (see $dir/pcscd.log)" >&2
    stop
    exit 1
fi
python3 tests/support/vicc_card.py --port "$port" --kind m1 --state "$dir/m1.json" >/dev/null &
echo $! >"$dir/card0.pid"
python3 tests/support/vicc_card.py --port $((port + 1)) --kind sle4442 --state "$dir/sle4442.json" >/dev/null &
echo $! >"$dir/card1.pid"
echo "PCSCLITE_CSOCK_NAME=$socket"
