#!/usr/bin/env python3
"""Stands in for the cash drawer's receipt printer on a loopback port.

Each connection's bytes are appended to the log as one line of hex (a drawer pulse is
1b70003cff). Prints "PORT <n>" once it listens.

    python3 demo/drawer_listener.py --log build/demo-run/drawer.log [--port 0]
"""
import argparse
import socketserver
import sys

MOST_BYTES = 64 * 1024
IDLE_SECONDS = 30


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            self.request.settimeout(IDLE_SECONDS)
            data = b""
            try:
                while len(data) < MOST_BYTES:
                    chunk = self.request.recv(4096)
                    if not chunk:
                        break
                    data += chunk
            except OSError:
                pass
            with open(args.log, "a", encoding="ascii") as log:
                log.write(data.hex() + "\n")

    socketserver.ThreadingTCPServer.allow_reuse_address = True
    with socketserver.ThreadingTCPServer(("127.0.0.1", args.port), Handler) as server:
        server.daemon_threads = True
        print("PORT %d" % server.server_address[1], flush=True)
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
