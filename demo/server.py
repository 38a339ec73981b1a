#!/usr/bin/env python3
"""Demo backend for ShopShell: every remote party on loopback.

One process, three listening ports:
  web1, web2  the web application's two servers (distinct origins), pages from demo/web/
  backend     the backend API, the image server and the download server (/download/)

Usage: server.py [--web1 PORT] [--web2 PORT] [--backend PORT] [--host 127.0.0.1]
                 [--finger-store FILE]
A port of 0 (the default) picks a free one. Once listening, the server prints one line
  PORTS web1=<p> web2=<p> backend=<p>
and serves until it is stopped (SIGINT/SIGTERM or end of its standard input with --stdin).

Adding an endpoint: register a handler in ROUTES (method, path prefix) -> function. The
function gets the request handler object and returns (status, content_type, body_bytes).
"""

import argparse
import json
import mimetypes
import os
import signal
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

import finger_api

HERE = os.path.dirname(os.path.abspath(__file__))
WEB_DIR = os.path.join(HERE, "web")
DOWNLOAD_DIR = os.path.join(HERE, "download")


def json_answer(payload, status=200):
    return status, "application/json; charset=utf-8", json.dumps(payload, ensure_ascii=False).encode("utf-8")


def static_file(folder, relative):
    """A file below `folder`; None when the path leaves it or does not exist."""
    relative = relative.lstrip("/")
    full = os.path.realpath(os.path.join(folder, relative))
    root = os.path.realpath(folder)
    if not full.startswith(root + os.sep) or not os.path.isfile(full):
        return None
    with open(full, "rb") as f:
        body = f.read()
    ctype = mimetypes.guess_type(full)[0] or "application/octet-stream"
    if ctype.startswith("text/") or ctype in ("application/javascript", "application/json"):
        ctype += "; charset=utf-8"
    return 200, ctype, body


def not_found():
    return 404, "text/plain; charset=utf-8", b"not found\n"


# ---- web application servers ---------------------------------------------------------

def serve_page(handler, path):
    if path in ("", "/"):
        path = "/login.html"
    answer = static_file(WEB_DIR, path)
    return answer or not_found()


def serve_config(handler, path):
    """Tells the demo pages where the backend is (they call its demo-only endpoints)."""
    script = "window.DEMO_BACKEND = %s;\n" % json.dumps(handler.server.backend_origin)
    return 200, "application/javascript; charset=utf-8", script.encode("utf-8")


def page_loaded(handler, path):
    handler.body()  # the beacon's body, if any, is not used
    return 204, "text/plain", b""


# ---- backend roles -------------------------------------------------------------------

def serve_download(handler, path):
    answer = static_file(DOWNLOAD_DIR, path[len("/download/"):])
    return answer or not_found()


def serve_ping(handler, path):
    return json_answer({"code": "1", "msg": "ok", "data": ""})


# (role, method, path prefix) -> handler(request, path) -> (status, content type, body).
# The longest matching prefix wins. Roles: "web" (both web servers), "backend".
ROUTES = {
    ("web", "GET", "/"): serve_page,
    ("web", "GET", "/config.js"): serve_config,
    ("web", "POST", "/loaded"): page_loaded,
    ("backend", "GET", "/download/"): serve_download,
    ("backend", "GET", "/ping"): serve_ping,
}


def _plain(fn):
    """Adapts a handler of (path, query, body) to the request-handler form above."""
    def handler(request, path):
        body = request.body() if request.command == "POST" else b""
        return fn(path, urlsplit(request.path).query, body)
    return handler


for _path, _fn in finger_api.ROUTES.items():
    ROUTES[("backend", "GET" if _path == "/api/finger/read" else "POST", _path)] = _plain(_fn)


def find_route(role, method, path):
    best = None
    for (r, m, prefix), fn in ROUTES.items():
        if r == role and m == method and path.startswith(prefix):
            if best is None or len(prefix) > len(best[0]):
                best = (prefix, fn)
    return best[1] if best else None


class Handler(BaseHTTPRequestHandler):
    server_version = "ShopShellDemo/1"
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("%s %s\n" % (self.server.role_name, fmt % args))

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def dispatch(self, method, send_body=True):
        path = urlsplit(self.path).path
        fn = find_route(self.server.role, method, path)
        if fn is None:
            status, ctype, body = not_found()
        else:
            try:
                status, ctype, body = fn(self, path)
            except Exception as e:  # the demo keeps serving
                status, ctype, body = 500, "text/plain; charset=utf-8", str(e).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        if self.server.role == "backend":
            # The demo pages on the web servers call the demo-only endpoints directly.
            self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()
        if send_body:
            self.wfile.write(body)

    def do_GET(self):
        self.dispatch("GET")

    def do_HEAD(self):
        fn = find_route(self.server.role, "HEAD", urlsplit(self.path).path)
        if fn is not None:
            self.dispatch("HEAD", send_body=False)
        else:
            self.dispatch("GET", send_body=False)

    def do_POST(self):
        self.dispatch("POST")

    def do_OPTIONS(self):
        self.send_response(204)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Access-Control-Allow-Methods", "GET, POST")
        self.send_header("Access-Control-Allow-Headers", "Content-Type")
        self.send_header("Content-Length", "0")
        self.end_headers()


def make_server(host, port, role, name, verbose):
    server = ThreadingHTTPServer((host, port), Handler)
    server.daemon_threads = True
    server.role = role
    server.role_name = name
    server.verbose = verbose
    return server


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--web1", type=int, default=0)
    parser.add_argument("--web2", type=int, default=0)
    parser.add_argument("--backend", type=int, default=0)
    parser.add_argument("--finger-store", metavar="FILE",
                        help="the demo fingerprint library (default: in the temporary folder)")
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("--stdin", action="store_true",
                        help="stop when standard input closes (for tests)")
    args = parser.parse_args()
    if args.finger_store:
        finger_api.configure(os.path.abspath(args.finger_store))

    servers = [
        make_server(args.host, args.web1, "web", "web1", args.verbose),
        make_server(args.host, args.web2, "web", "web2", args.verbose),
        make_server(args.host, args.backend, "backend", "backend", args.verbose),
    ]
    backend_origin = "http://%s:%d" % (args.host, servers[2].server_address[1])
    for s in servers:
        s.backend_origin = backend_origin
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print("PORTS web1=%d web2=%d backend=%d" % tuple(s.server_address[1] for s in servers),
          flush=True)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    if args.stdin:
        def watch():
            sys.stdin.read()
            stop.set()
        threading.Thread(target=watch, daemon=True).start()
    stop.wait()
    for s in servers:
        s.shutdown()


if __name__ == "__main__":
    main()
