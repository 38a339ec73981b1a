#!/usr/bin/env python3
"""Serves the fixture pages of the bridge tests on one loopback address.

Usage: fixture_server.py ADDRESS FOLDER. Listens on a free port and prints it on the first
line of its output; serves until it is stopped. ADDRESS may be IPv6 ("::1").
"""
import functools
import http.server
import socket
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
    server_class = http.server.ThreadingHTTPServer
    if ":" in address:
        class Server6(http.server.ThreadingHTTPServer):
            address_family = socket.AF_INET6
        server_class = Server6
    server = server_class((address, 0), handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
