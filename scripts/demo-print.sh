#!/usr/bin/env bash
# The demo's printers: a private CUPS scheduler (files, logs and its socket under
# RUN/cups) with two queues, leaving the machine's own CUPS alone.
#
#   scripts/demo-print.sh start RUN    (RUN: build/demo-run; writes [PRINT] SERVER to RUN/set.ini)
#   scripts/demo-print.sh stop RUN
#
# "Receipt-PDF" (cups-pdf) writes each receipt as a PDF into RUN/receipts; "Cash-Drawer"
# (raw, the default printer) sends its jobs to demo/drawer_listener.py, which appends
# the hex of what it got to RUN/drawer.log. Needs root (cupsd); otherwise it does nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
action=${1:-}
run=$(realpath -m "${2:-$root/build/demo-run}")
cups="$run/cups"
pdf_queue=Receipt-PDF
pdf_conf="/etc/cups/cups-pdf-$pdf_queue.conf"

stop() {
    if [ -f "$cups/pids" ]; then
        while read -r pid; do
            kill "$pid" 2>/dev/null || true
        done <"$cups/pids"
        rm -f "$cups/pids"
    fi
    # Only the file this script wrote (it names our folder).
    if [ -f "$pdf_conf" ] && grep -qF "Out $run/receipts" "$pdf_conf"; then
        rm -f "$pdf_conf"
    fi
}

case "$action" in
stop)
    stop
    exit 0
    ;;
start) ;;
*)
    echo "usage: $0 start|stop [RUN]" >&2
    exit 2
    ;;
esac

if [ "$(id -u)" != 0 ]; then
    echo "demo printers: not root, so no private print server; the machine's CUPS is used"
    exit 0
fi
if [ ! -x /usr/sbin/cupsd ] || [ ! -x /usr/lib/cups/backend/cups-pdf ]; then
    echo "demo printers: cupsd or cups-pdf is missing (scripts/setup-deps.sh); skipped"
    exit 0
fi
stop
trap 'stop' ERR

rm -rf "$cups"
mkdir -p "$cups"/{conf,spool,cache,state,tmp,log,cups-pdf-spool} "$run/receipts"
chmod 0755 "$cups" "$cups/conf" "$run/receipts"
chgrp lp "$cups/tmp"
chmod 01770 "$cups/tmp"
socket="$cups/cups.sock"

cat >"$cups/conf/cups-files.conf" <<CONF
ServerRoot $cups/conf
RequestRoot $cups/spool
CacheDir $cups/cache
StateDir $cups/state
TempDir $cups/tmp
AccessLog $cups/log/access_log
ErrorLog $cups/log/error_log
PageLog $cups/log/page_log
Printcap $cups/printcap
Sandboxing Relaxed
SystemGroup root
PeerCred on
FileDevice No
CONF
cat >"$cups/conf/cupsd.conf" <<CONF
LogLevel info
Listen $socket
Browsing No
WebInterface No
DefaultAuthType None
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF

/usr/sbin/cupsd -f -c "$cups/conf/cupsd.conf" -s "$cups/conf/cups-files.conf" \
    >"$cups/log/cupsd.out" 2>&1 &
echo $! >>"$cups/pids"
python3 -u demo/drawer_listener.py --log "$run/drawer.log" >"$cups/log/drawer.out" 2>&1 &
echo $! >>"$cups/pids"

for _ in $(seq 1 100); do
    [ -S "$socket" ] && grep -q '^PORT ' "$cups/log/drawer.out" && break
    sleep 0.1
done
if [ ! -S "$socket" ] || ! grep -q '^PORT ' "$cups/log/drawer.out"; then
    echo "demo printers: the print server or the drawer listener did not start (see $cups/log)" >&2
    stop
    exit 1
fi
drawer_port=$(sed -n 's/^PORT //p' "$cups/log/drawer.out")

# cups-pdf reads /etc/cups/cups-pdf-NAME.conf for device cups-pdf:/NAME; removed on stop.
printf 'Out %s\nSpool %s\nLog %s\n' "$run/receipts" "$cups/cups-pdf-spool" "$cups/log" >"$pdf_conf"
# pdftocairo keeps the receipt's text (Chinese included) through the driver's PostScript step.
lpadmin -h "$socket" -p "$pdf_queue" -E -v "cups-pdf:/$pdf_queue" \
    -P /usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd -o pdftops-renderer-default=pdftocairo
lpadmin -h "$socket" -p Cash-Drawer -E -v "socket://127.0.0.1:$drawer_port"
lpadmin -h "$socket" -d Cash-Drawer

"$root/build/bin/shopshell-config" set "$run/set.ini" PRINT SERVER "$socket" >/dev/null
echo "demo printers: $pdf_queue -> $run/receipts, Cash-Drawer (default) -> $run/drawer.log"
