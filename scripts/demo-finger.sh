#!/usr/bin/env bash
# Plays the person at libfprint's virtual fingerprint reader while the demo runs with
# `scripts/run-demo.sh --libfprint`: each argument is one command for the reader.
#
#   scripts/demo-finger.sh "SCAN carol" "SCAN carol" ...   one press of finger "carol" each
#   scripts/demo-finger.sh "RETRY 0"                        a press the reader asks to repeat
#   scripts/demo-finger.sh "ERROR 0"                        the reader fails the operation
#
# The reader listens on build/demo-run/fpreader.sock while a fingerprint window has it
# open, and reads one command per connection; the script waits for each to be taken.
# FPREADER_SOCKET names another socket (the script's own setting).
set -euo pipefail
cd "$(dirname "$0")/.."
sock="${FPREADER_SOCKET:-build/demo-run/fpreader.sock}"
for cmd in "$@"; do
    python3 - "$sock" "$cmd" <<'PY'
import socket, sys, time
path, cmd = sys.argv[1], sys.argv[2]
deadline = time.time() + 30
while True:
    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(path)
        break
    except OSError:
        s.close()
        if time.time() > deadline:
            sys.exit("the reader is not open (start GetFinger, VFinger or VKQ first)")
        time.sleep(0.2)
s.sendall(cmd.encode())
s.settimeout(30)
s.recv(1)  # the reader hangs up once it has read the command
s.close()
print("reader took:", cmd)
PY
done
