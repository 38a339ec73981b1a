#!/usr/bin/env python3
"""Demo backend for ShopShell: every remote party on loopback.

One process, four listening ports:
  web1, web2   the web application's two servers (distinct origins), pages from demo/web/
  backend      the backend API, the image server and the download server (/download/)
  backend_tls  the same backend over https (the attendance shift list is served only
               here), with a certificate for 127.0.0.1 and localhost signed by a demo-only
               certificate authority made with openssl in --tls-dir (ca.pem there is the CA
               the shell is told to trust; demo keys, never for real use)

Usage: server.py [--web1 PORT] [--web2 PORT] [--backend PORT] [--backend-tls PORT]
                 [--tls-dir DIR] [--finger-store FILE] [--host 127.0.0.1]
A port of 0 (the default) picks a free one. Without --tls-dir the certificates go to a
temporary folder removed at exit. --finger-store names the demo fingerprint library's file
(default: shopshell-demo-fingers.json in the system's temporary folder). Once listening, the server prints one line
  PORTS web1=<p> web2=<p> backend=<p> backend_tls=<p>
and serves until it is stopped (SIGINT/SIGTERM or end of its standard input with --stdin).

Adding an endpoint: register a handler in ROUTES (method, path prefix) -> function. The
function gets the request handler object and returns (status, content_type, body_bytes).
"""

import argparse
import json
import mimetypes
import os
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

import attendance_api
import finger_api
import range_static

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
# The longest matching prefix wins. Roles: "web" (both web servers), "backend" (the backend
# on both of its listeners), "backend_tls" (its https listener only).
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

def _exact(route_path, handler):
    """Answers only its own path, not the longer paths it is a prefix of."""
    def exact(request, path):
        return handler(request, path) if path == route_path else not_found()
    return exact


for _path, (_method, _fn) in attendance_api.ROUTES.items():
    _role = "backend_tls" if _path == "/bg/api/attendance/clockininit" else "backend"
    ROUTES[(_role, _method, _path)] = _exact(_path, _plain(_fn))


def roles_of(server_role):
    """The route roles a listener serves: the https backend serves the backend's too."""
    return ("backend", "backend_tls") if server_role == "backend_tls" else (server_role,)


def find_route(role, method, path):
    best = None
    roles = roles_of(role)
    for (r, m, prefix), fn in ROUTES.items():
        if r in roles and m == method and path.startswith(prefix):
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
        if self.server.role.startswith("backend"):
            # The demo pages on the web servers call the demo-only endpoints directly.
            self.send_header("Access-Control-Allow-Origin", "*")
        range_static.end_headers_with(self, body if send_body else b"")

    def serve_download(self):
        """Download-server files with HEAD and byte ranges, on a kept-alive connection."""
        path = urlsplit(self.path).path
        if self.server.role != "backend" or not path.startswith("/download/"):
            return False
        full = os.path.realpath(os.path.join(DOWNLOAD_DIR, path[len("/download/"):]))
        if not full.startswith(os.path.realpath(DOWNLOAD_DIR) + os.sep):
            full = os.path.join(DOWNLOAD_DIR, ".missing")
        range_static.serve_file(self, full)
        return True

    def do_GET(self):
        if not self.serve_download():
            self.dispatch("GET")

    def do_HEAD(self):
        if self.serve_download():
            return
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


class TlsServer(ThreadingHTTPServer):
    """HTTPS: each connection's handshake runs in that connection's own thread, so a client
    that stalls or refuses the certificate holds up nobody else."""

    context = None

    def finish_request(self, request, client_address):
        request.settimeout(30)
        try:
            request = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            if self.verbose:
                sys.stderr.write("%s handshake failed: %s\n" % (self.role_name, e))
            return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        if self.verbose:
            super().handle_error(request, client_address)


def make_server(host, port, role, name, verbose, tls_context=None):
    server = (TlsServer if tls_context else ThreadingHTTPServer)((host, port), Handler)
    server.daemon_threads = True
    server.role = role
    server.role_name = name
    server.verbose = verbose
    if tls_context:
        server.context = tls_context
    return server


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def demo_tls_context(folder):
    """A server context for 127.0.0.1 and localhost. The demo CA (ca.pem, ca.key) is made in
    `folder` when missing or about to expire; the server certificate is made at each start.
    Demo-only keys: they protect nothing but the loopback demo."""
    os.makedirs(folder, exist_ok=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    ca = os.path.join(folder, "ca.pem")
    fresh = os.path.exists(ca) and os.path.exists(os.path.join(folder, "ca.key")) and \
        subprocess.run(["openssl", "x509", "-checkend", "86400", "-noout", "-in", ca],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    if not fresh:
        _openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "3650",
                 "-subj", "/CN=ShopShell Demo CA (demo only)",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    with open(os.path.join(folder, "server.ext"), "w") as ext:
        ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                  "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    _openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr",
             "-subj", "/CN=ShopShell demo backend", cwd=folder)
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", "server.pem", "-days", "825",
             "-extfile", "server.ext", cwd=folder)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "server.pem"),
                            os.path.join(folder, "server.key"))
    return context


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--web1", type=int, default=0)
    parser.add_argument("--web2", type=int, default=0)
    parser.add_argument("--backend", type=int, default=0)
    parser.add_argument("--backend-tls", type=int, default=0)
    parser.add_argument("--tls-dir", help="folder of the demo CA and certificate "
                        "(default: a temporary folder)")
    parser.add_argument("--finger-store", help="file of the demo fingerprint library")
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("--stdin", action="store_true",
                        help="stop when standard input closes (for tests)")
    args = parser.parse_args()
    if args.finger_store:
        finger_api.configure(os.path.abspath(args.finger_store))
    tls_temp = None
    tls_dir = args.tls_dir
    if not tls_dir:
        tls_temp = tempfile.TemporaryDirectory(prefix="shopshell-demo-tls-")
        tls_dir = tls_temp.name
    servers = [
        make_server(args.host, args.web1, "web", "web1", args.verbose),
        make_server(args.host, args.web2, "web", "web2", args.verbose),
        make_server(args.host, args.backend, "backend", "backend", args.verbose),
        make_server(args.host, args.backend_tls, "backend_tls", "backend_tls", args.verbose,
                    demo_tls_context(tls_dir)),
    ]
    backend_origin = "http://%s:%d" % (args.host, servers[2].server_address[1])
    for s in servers:
        s.backend_origin = backend_origin
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print("PORTS web1=%d web2=%d backend=%d backend_tls=%d"
          % tuple(s.server_address[1] for s in servers), flush=True)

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
    if tls_temp:
        tls_temp.cleanup()


if __name__ == "__main__":
    main()
