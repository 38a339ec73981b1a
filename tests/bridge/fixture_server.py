#!/usr/bin/env python3
"""Serves the fixture pages of the bridge tests on one loopback address.

Usage: fixture_server.py ADDRESS FOLDER. Listens on a free port and prints it on the first
line of its output; serves until it is stopped.
"""
import functools
import http.server
import sys


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()


def main():
    address, folder = sys.argv[1], sys.argv[2]
    handler = functools.partial(QuietHandler, directory=folder)
    server = http.server.ThreadingHTTPServer((address, 0), handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
