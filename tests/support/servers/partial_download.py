#!/usr/bin/env python3
"""Download server on 127.0.0.1 for the shell's download tests.

Binds port 0 and prints the port as the first line on stdout.

Paths (every answer is a file download: application/octet-stream, attachment):
  /hold/DECLARED/SENT   declares DECLARED bytes, sends SENT of them, then holds the
                        connection open without sending more (until the client goes)
  /drop/DECLARED/SENT   declares DECLARED bytes, sends SENT of them, then closes the
                        connection (a transfer that fails half-way)
  /file/N               N bytes, complete
The file name offered is the query parameter "name" (default "data.bin").
"""

import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # quiet
        pass

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        parts = [p for p in url.path.split("/") if p]
        name = urllib.parse.parse_qs(url.query).get("name", ["data.bin"])[0]
        try:
            kind = parts[0]
            declared = int(parts[1])
            sent = int(parts[2]) if kind in ("hold", "drop") else declared
        except (IndexError, ValueError):
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Disposition", 'attachment; filename="%s"' % name)
        self.send_header("Content-Length", str(declared))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(b"x" * sent)
        self.wfile.flush()
        if kind == "hold":
            # Wait until the client closes its end (or the server is stopped).
            self.connection.settimeout(None)
            while True:
                try:
                    if not self.connection.recv(1024):
                        break
                except OSError:
                    break
        self.close_connection = True


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
