#!/usr/bin/env python3
"""HTTP/1.1 test server on 127.0.0.1 for the HTTP client tests.

Binds port 0 and prints the port as the first line on stdout. Keeps connections alive.
Every answer carries X-Client-Port (the client's source port), so a test can tell whether
requests shared one connection.

Paths:
  /echo...           JSON: method, path, headers (object), header_names (in order), body,
                     client_port
  /redirect?to=P     302 to P (also /redirect/N?to=P: N hops, then P)
  /file/N            N bytes (byte i is i % 251); honours "Range: bytes=a-b" / "bytes=a-"
                     with 206, HEAD declares Content-Length
  /norange/N         like /file/N but ignores Range (always 200 with everything)
  /emptybody/N       HEAD declares N bytes; every GET answers 206 with an empty body
  /breakat/N/K       like /file/N, but a range starting at K or later gets 500
  /version/V/...     ".../xver.txt": V, only when the request carries the version check's
                     five headers (else 400); ".../update-xhz.zip": 30000 bytes like /file,
                     only when it carries none of them (else 400); with
                     /version/V/SIGHEX/..., ".../xver.txt.sig" gives the bytes of SIGHEX
  /chunked           body sent chunked, no Content-Length (HEAD too)
  /status/C          status C with a short body
  /trickle/N         ten bytes spread over N milliseconds
  /stall             reads the request and never answers
  /drop              reads the request and closes the connection without an answer
  /stallbody         sends headers and half the declared body, then nothing
  /hold/S[/NAME]     answers "held" after S seconds; counted under NAME as it arrives
  /held/NAME/N       answers, as text, how many /hold/S/NAME requests have arrived, once N
                     have (or after 30 s)
  /delay/MS/ID       answers ID after MS milliseconds
  /oversize/N        any range answered 206 with N bytes, Content-Range naming the range's
                     start and N bytes
  /endless           200 without a length, bytes until the client goes
  /drip/N            declares N bytes and sends one byte per second
  /redirect307?to=P  307 to P (a POST would be repeated as a POST)
  /shuffled/N        like /file/N, each 20,240-byte piece delayed so they end out of order
  /onceempty/N/K     like /file/N, but the first request for the range starting at K gets
                     an empty 206
  /holdafter/N/K     like /file/N, but a range starting at K or later is held 60 s
  /wholelater/N      like /file/N, but a range not starting at 0 gets 200 with everything
  /wrongrange/N      like /file/N, but a 206 names a range one byte further on
  /short/N/K         like /file/N, but a 206 brings at most K bytes (its Content-Range
                     naming just those): a short but valid answer
  /whole/N/M         HEAD declares N bytes; a GET, whatever its Range, answers 200 with M
                     bytes like /file (M -1: without end), streamed in blocks with no
                     declared length, the connection closed at the end
  /pkg/V/MODE/...    ".../xver.txt": V; anything else: 50000 bytes like /file whose ranges
                     after the first are, by MODE, "breakoff": never answered (the
                     connection closes), "hold": held 60 s; with /pkg/V/MODE/SIGHEX/...,
                     ".../xver.txt.sig" gives the bytes of SIGHEX

With --tls-dir DIR the server speaks HTTPS with a certificate for --tls-names (default
"DNS:localhost,IP:127.0.0.1") signed by a throwaway CA DIR/ca.pem, made with openssl on
first use and shared by later servers given the same DIR.
"""

import argparse
import json
import os
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


EMPTY_SEEN = set()
EMPTY_LOCK = threading.Lock()
HELD = {}
HELD_CHANGED = threading.Condition()


def requested_range(header, size):
    """The first and last byte a "bytes=first-[last]" Range header asks for, the last
    clamped to the data's end."""
    first, _, last = header[len("bytes="):].partition("-")
    return int(first), min(int(last) if last else size - 1, size - 1)


def pattern(size):
    return bytes(i % 251 for i in range(size))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # quiet
        pass

    def send(self, status, body=b"", headers=(), declared_length=None):
        self.send_response(status)
        self.send_header("X-Client-Port", str(self.client_address[1]))
        for name, value in headers:
            self.send_header(name, value)
        length = len(body) if declared_length is None else declared_length
        self.send_header("Content-Length", str(length))
        self.end_headers_with(body if self.command != "HEAD" else b"")

    def end_headers_with(self, body):
        """Ends the headers and sends them with `body` in one write: an answer in two
        pieces meets Nagle's algorithm and delayed acknowledgements on a slow link."""
        self._headers_buffer.append(b"\r\n")
        data = b"".join(self._headers_buffer) + body
        self._headers_buffer = []
        self.wfile.write(data)

    def send_ranged(self, data):
        rng = self.headers.get("Range")
        if rng and rng.startswith("bytes="):
            start, end = requested_range(rng, len(data))
            self.send(206, data[start:end + 1],
                      [("Content-Range", "bytes %d-%d/%d" % (start, end, len(data)))])
        else:
            self.send(200, data)

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        parts = [p for p in url.path.split("/") if p]
        body = self.read_body()
        name = parts[0] if parts else ""

        if name == "echo":
            answer = {
                "method": self.command,
                "path": self.path,
                "headers": dict(self.headers.items()),
                "header_names": list(self.headers.keys()),
                "body": body.decode("utf-8", "replace"),
                "client_port": self.client_address[1],
            }
            self.send(200, json.dumps(answer).encode(), [("Content-Type", "application/json")])
        elif name == "redirect":
            target = query.get("to", ["/echo"])[0]
            hops = int(parts[1]) if len(parts) > 1 else 1
            if hops > 1:
                target = "/redirect/%d?to=%s" % (hops - 1, urllib.parse.quote(target))
            self.send(302, b"moved", [("Location", target)])
        elif name == "version":
            check = {"Content-Type": "application/x-www-form-urlencoded",
                     "Accept-Language": "zh-CN,zh;q=0.8", "Cache-Control": "no-cache",
                     "Connection": "keep-alive", "Pragma": "no-cache"}
            if url.path.endswith("/xver.txt.sig") and len(parts) > 4:
                self.send(200, bytes.fromhex(parts[2]))
            elif url.path.endswith("/xver.txt"):
                if all(self.headers.get(k) == v for k, v in check.items()):
                    self.send(200, parts[1].encode())
                else:
                    self.send(400, b"version check headers missing")
            elif url.path.endswith("/update-xhz.zip"):
                if any(self.headers.get(k) is not None for k in check):
                    self.send(400, b"version check headers on a package request")
                else:
                    self.send_ranged(pattern(30000))
            else:
                self.send(404, b"not found")
        elif name == "pkg":
            if url.path.endswith("/xver.txt"):
                self.send(200, parts[1].encode())
                return
            if url.path.endswith("/xver.txt.sig"):
                if len(parts) > 5:
                    self.send(200, bytes.fromhex(parts[3]))
                else:
                    self.send(404, b"not found")
                return
            rng = self.headers.get("Range")
            if rng and not rng.startswith("bytes=0-"):
                if parts[2] == "breakoff":
                    self.close_connection = True
                    return  # no answer: the connection just ends
                time.sleep(60)
            self.send_ranged(pattern(50000))
        elif name == "emptybody":
            if self.command == "HEAD":
                self.send(200, b"", declared_length=int(parts[1]))
            else:
                self.send(206, b"")
        elif name in ("shuffled", "onceempty", "holdafter", "wholelater", "wrongrange"):
            data = pattern(int(parts[1]))
            rng = self.headers.get("Range")
            if not rng:
                self.send(200, data)
                return
            start, end = requested_range(rng, len(data))
            if name == "shuffled":
                time.sleep(((start // 20240) * 7 % 5) * 0.04)
            elif name == "onceempty" and start == int(parts[2]):
                with EMPTY_LOCK:
                    first_time = self.path not in EMPTY_SEEN
                    EMPTY_SEEN.add(self.path)
                if first_time:
                    self.send(206, b"")
                    return
            elif name == "holdafter" and start >= int(parts[2]):
                time.sleep(60)
            elif name == "wholelater" and start > 0:
                self.send(200, data)
                return
            shift = 1 if name == "wrongrange" else 0
            self.send(206, data[start:end + 1], [("Content-Range", "bytes %d-%d/%d" % (
                start + shift, end + shift, len(data)))])
        elif name == "short":
            data = pattern(int(parts[1]))
            most = int(parts[2])
            rng = self.headers.get("Range")
            if not rng:
                self.send(200, data)
                return
            start, end = requested_range(rng, len(data))
            end = min(end, start + most - 1)
            self.send(206, data[start:end + 1],
                      [("Content-Range", "bytes %d-%d/%d" % (start, end, len(data)))])
        elif name == "whole":
            declared, size = int(parts[1]), int(parts[2])
            if self.command == "HEAD":
                self.send(200, b"", declared_length=declared)
                return
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            # A block whose length is a multiple of 251 keeps byte i at i % 251.
            block = pattern(251 * 4096)
            left = size
            try:
                while left != 0:
                    piece = block if left < 0 or left >= len(block) else block[:left]
                    self.wfile.write(piece)
                    if left > 0:
                        left -= len(piece)
            except OSError:
                pass
            self.close_connection = True
        elif name in ("file", "norange", "breakat"):
            data = pattern(int(parts[1]))
            rng = self.headers.get("Range")
            if name == "breakat" and rng and int(rng[len("bytes="):].partition("-")[0]) >= int(parts[2]):
                self.send(500, b"broken")
                return
            if name in ("file", "breakat") and rng and rng.startswith("bytes="):
                start, end = requested_range(rng, len(data))
                if start >= len(data):
                    self.send(416, b"", [("Content-Range", "bytes */%d" % len(data))])
                    return
                self.send(206, data[start:end + 1],
                          [("Content-Range", "bytes %d-%d/%d" % (start, end, len(data)))])
            else:
                self.send(200, data)
        elif name == "chunked":
            self.send_response(200)
            self.send_header("X-Client-Port", str(self.client_address[1]))
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            if self.command != "HEAD":
                for piece in (b"hello ", b"chunked ", b"world"):
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.write(b"0\r\n\r\n")
        elif name == "status":
            code = int(parts[1])
            self.send(code, b"status %d" % code)
        elif name == "trickle":
            # Ten bytes spread over N milliseconds.
            total_ms = int(parts[1])
            self.send_response(200)
            self.send_header("Content-Length", "10")
            self.end_headers()
            for _ in range(10):
                self.wfile.write(b"t")
                self.wfile.flush()
                time.sleep(total_ms / 10000.0)
        elif name == "stall":
            time.sleep(3600)
        elif name == "drop":
            self.close_connection = True
            self.connection.shutdown(2)
        elif name == "hold":
            if len(parts) > 2:
                with HELD_CHANGED:
                    HELD[parts[2]] = HELD.get(parts[2], 0) + 1
                    HELD_CHANGED.notify_all()
            time.sleep(float(parts[1]))
            self.send(200, b"held")
        elif name == "held":
            with HELD_CHANGED:
                HELD_CHANGED.wait_for(lambda: HELD.get(parts[1], 0) >= int(parts[2]), 30)
                count = HELD.get(parts[1], 0)
            self.send(200, str(count).encode())
        elif name == "delay":
            time.sleep(int(parts[1]) / 1000.0)
            self.send(200, parts[2].encode())
        elif name == "oversize":
            size = int(parts[1])
            rng = self.headers.get("Range") or "bytes=0-"
            start = int(rng[len("bytes="):].partition("-")[0])
            self.send(206, pattern(size), [("Content-Range", "bytes %d-%d/%d" % (
                start, start + size - 1, start + size))])
        elif name in ("endless", "drip"):
            self.send_response(200)
            if name == "drip":
                self.send_header("Content-Length", parts[1])
            else:
                self.send_header("Connection", "close")
            self.end_headers()
            block = b"e" * 65536
            try:
                while True:
                    if name == "drip":
                        self.wfile.write(b"d")
                        self.wfile.flush()
                        time.sleep(1)
                    else:
                        self.wfile.write(block)
            except OSError:
                pass
            self.close_connection = True
        elif name == "redirect307":
            self.send(307, b"moved", [("Location", query.get("to", ["/echo"])[0])])
        elif name == "stallbody":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"x" * 500)
            self.wfile.flush()
            time.sleep(3600)
        else:
            self.send(404, b"not found")

    do_GET = do_POST = do_HEAD = do_PUT = handle_any


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificate(directory, names):
    """Returns (cert, key) for `names`, signed by the CA in `directory` (made if missing)."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    if not os.path.exists(os.path.join(directory, "ca.pem")):
        openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
                "-subj", "/CN=ShopShell Test CA",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
    stem = "server-%d" % os.getpid()
    with open(os.path.join(directory, stem + ".ext"), "w") as ext:
        ext.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n"
                  "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n" % names)
    openssl("req", *ec, "-keyout", stem + ".key", "-out", stem + ".csr",
            "-subj", "/CN=ShopShell test server", cwd=directory)
    openssl("x509", "-req", "-in", stem + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", stem + ".pem", "-days", "2",
            "-extfile", stem + ".ext", cwd=directory)
    return os.path.join(directory, stem + ".pem"), os.path.join(directory, stem + ".key")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls-dir")
    parser.add_argument("--tls-names", default="DNS:localhost,IP:127.0.0.1")
    options = parser.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if options.tls_dir:
        cert, key = make_certificate(options.tls_dir, options.tls_names)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
