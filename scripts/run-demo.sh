#!/usr/bin/env bash
# Runs ShopShell against the demo backend on loopback.
#
#   scripts/run-demo.sh [--pcsc] [--libfprint] [TOKEN]
#
# The card readers are the simulated vendor libraries ([DEVICES] CARDS=vendor, cards in
# build/demo-run/cardsim.json). With --pcsc they are PC/SC readers instead (CARDS=pcsc): a
# pcscd of the demo's own with a virtual M1 card and a virtual contact card
# (scripts/demo-pcsc.sh, cards in build/demo-run/pcsc/*.json).
# --libfprint: the fingerprint windows use libfprint's virtual reader with storage instead
# of the simulated reader (press fingers with scripts/demo-finger.sh).
#
# Installs the packages when the build tools are missing, builds, prepares build/demo-run
# (a link to the program and its set.ini), starts demo/server.py and then the shell. With
# no display the shell runs under Xvfb; once the first page has loaded a screenshot is
# saved to build/demo-run/screenshot.png and the demo ends.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
cards=vendor
finger=sim
while [ $# -gt 0 ]; do
    case "$1" in
    --pcsc) cards=pcsc ;;
    --libfprint) finger=libfprint ;;
    *) break ;;
    esac
    shift
done

if ! command -v cmake >/dev/null || ! dpkg -s qt6-webengine-dev >/dev/null 2>&1; then
    scripts/setup-deps.sh
fi
scripts/build.sh

run="$root/build/demo-run"
mkdir -p "$run"
rm -f "$run/shopshell"
ln "$root/build/bin/shopshell" "$run/shopshell" 2>/dev/null || cp "$root/build/bin/shopshell" "$run/shopshell"
# The simulated card readers stand beside the program under the readers' library names;
# each reader holds a blank card to start with (edit cardsim.json to swap cards).
for lib in libmwic_32.so libmwrf32.so; do
    rm -f "$run/$lib"
    cp "$root/build/bin/$lib" "$run/$lib"
done
# The updater stand-in records that it ran (demo-runs.log in its working folder, the data folder here).
cp demo/QUpdate.exe "$run/QUpdate.exe"
cp demo/QUpdate.exe.sig "$run/QUpdate.exe.sig"
chmod +x "$run/QUpdate.exe"
# The punch clock's announcement and the program's icon stand beside the program.
cp "$root/build/bin/kq.wav" "$run/kq.wav"
cp "$root/src/resources/icons/logo.ico" "$run/logo.ico"
if [ ! -f "$run/cardsim.json" ]; then
    printf '{"contact": {"reader": true, "card": "blank"}, "m1": {"reader": true, "card": "blank"}}\n' >"$run/cardsim.json"
fi

log="$run/server.log"
# The https listener's demo-only certificate authority is kept in $run/tls (ca.pem).
python3 -u demo/server.py --verbose --tls-dir "$run/tls" >"$log" 2>&1 &
server=$!
shell_pid=""
cleanup() {
    if [ -n "$shell_pid" ]; then kill "$shell_pid" 2>/dev/null || true; fi
    kill "$server" 2>/dev/null || true
    scripts/demo-print.sh stop "$run" || true
    if [ "$cards" = pcsc ]; then scripts/demo-pcsc.sh stop "$run/pcsc" || true; fi
}
trap cleanup EXIT
for _ in $(seq 1 50); do
    grep -q '^PORTS ' "$log" && break
    sleep 0.1
done
read -r _ web1 web2 backend backend_tls < <(grep '^PORTS ' "$log" | sed 's/[a-z0-9_]*=//g')
echo "demo backend: web1 :$web1  web2 :$web2  backend :$backend  backend (https) :$backend_tls"

config="$root/build/bin/shopshell-config"
ini="$run/set.ini"
set_value() {
    if [ -x "$config" ]; then
        "$config" set "$ini" "$1" "$2" "$3" >/dev/null
    else
        printf '[%s]\r\n%s=%s\r\n' "$1" "$2" "$3" >>"$ini"
    fi
}
rm -f "$ini"
set_value HOSTS WEB1 "http://127.0.0.1:$web1/"
set_value HOSTS WEB2 "http://127.0.0.1:$web2/"
set_value HOSTS API "http://127.0.0.1:$backend"
set_value HOSTS API_TLS "https://127.0.0.1:$backend_tls"
set_value HOSTS CAFILE "$run/tls/ca.pem"
set_value HOSTS IMG "http://127.0.0.1:$backend"
set_value HOSTS DOWN "http://127.0.0.1:$backend"
set_value DEVICES CAMERA testpattern
set_value DEVICES FINGER "$finger"
set_value DEVICES CARDS "$cards"
if [ "$cards" = pcsc ]; then
    # The program's pcsc-lite client finds the demo's pcscd through this variable.
    export "$(scripts/demo-pcsc.sh start "$run/pcsc" | grep '^PCSCLITE_CSOCK_NAME=')"
    echo "PC/SC: virtual M1 card on \"Virtual PCD 00 00\", contact card on \"Virtual PCD 00 01\""
fi
if [ "$finger" = libfprint ]; then
    # libfprint's own switch for its virtual reader with storage (the program reads no
    # variable; libfprint does): the reader listens on this socket while a window has it open.
    rm -f "$run/fpreader.sock"
    export FP_VIRTUAL_DEVICE_STORAGE="$run/fpreader.sock"
    echo "fingerprint reader: libfprint's virtual reader, press with scripts/demo-finger.sh"
fi
# Modules and update packages from the demo download server are signed with the demo key.
set_value UPDATE PUBKEY "$(tr -d '[:space:]' <demo/keys/demo-public.hex)"
# The demo's printers on a print server of their own (root only): [PRINT] SERVER.
scripts/demo-print.sh start "$run" || echo "demo printers: not available (see above)"

# Chromium refuses to run its sandbox as root; the engine reads this variable itself.
if [ "$(id -u)" = 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi

if [ -n "${DISPLAY:-}" ]; then
    "$run/shopshell" "$@"
    exit 0
fi

shot="$run/screenshot.png"
rm -f "$shot"
export DEMO_RUN="$run" DEMO_LOG="$log"
xvfb-run -a -s '-screen 0 1920x1080x24' bash -c '
    "$DEMO_RUN/shopshell" "$@" &
    shell=$!
    # The first page has loaded once its load beacon reaches the server; give it time to
    # paint.
    for _ in $(seq 1 300); do
        grep -q "POST /loaded" "$DEMO_LOG" && break
        sleep 0.1
    done
    sleep 3
    import -window root "$DEMO_RUN/screenshot.png"
    kill $shell
    wait $shell 2>/dev/null || true
' demo "$@"
echo "screenshot: $shot"
