#!/usr/bin/env python3
"""Loopback backend for the punch clock tests.

Two listeners on 127.0.0.1 share one state: plain http (punch ways, punches, the fingerprint
change list and templates) and https (the shift list) with a certificate for localhost and
127.0.0.1 signed by a throwaway CA made with openssl in --tls-dir. Prints one line
  PORTS http=<p> https=<p> ca=<path of the CA certificate>
once both listen, and stops when its standard input closes.

Control (on either listener):
  POST /control/set   {"ways_raw": text, "shifts_raw": text, "clockin_raw": text|null,
                       "clockin_drop": bool, "changes": [...], "templates": {...}}
      ways_raw, shifts_raw   the exact body of those answers ("" for an empty body)
      clockin_raw            the exact body of every punch answer; null: an accepting
                             answer made from the punch ("员工<id>", "YG<id>", status "0")
      clockin_drop           close the connection without any answer to a punch
      changes, templates     the fingerprint change list (elements above the request's
                             i_maxversion) and the templates by file name
      hold                   {path: seconds}: requests to that path are recorded, then
                             answered only after that long
      gate                   [path, ...]: requests to those paths are recorded, then held
                             until POST /control/release (at most a minute)
  GET  /control/requests  [{"scheme","method","path","query","body"}] so far, with
                          "answered": true once the answer to one is being sent
  POST /control/clear     forgets the requests
  POST /control/release   lets the requests held by "gate" go on
  POST /control/reset     back to the defaults, no requests, the gate closed
Members left out of a /control/set keep their defaults.
"""
import argparse
import json
import os
import re
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support",
                                "servers"))
from http_server import make_certificate  # noqa: E402

LOCK = threading.Lock()
DEFAULTS = {
    "ways_raw": json.dumps({"code": "1", "msg": "", "kq_ways": ["1", "2"]}),
    "shifts_raw": json.dumps({"code": "1", "msg": "", "data": {
        "time": "2024-03-15 08:59:58",
        "attendances": [
            {"name": "早班", "btime": "09:00", "etime": "18:00", "id": 11, "lb": 1, "rest": 0},
            {"name": "午休", "btime": "", "etime": "", "id": 12, "lb": 2, "rest": 60},
        ]}}, ensure_ascii=False),
    "clockin_raw": None,
    "clockin_drop": False,
    "changes": [],
    "templates": {},
    "hold": {},
    "gate": [],
}
STATE = dict(DEFAULTS)
REQUESTS = []
GATE = threading.Event()


def quoted_members(body):
    """The change-list body: {'k':'v',...} with backslash escapes."""
    out = {}
    for m in re.finditer(r"'((?:[^'\\]|\\.)*)'\s*:\s*'((?:[^'\\]|\\.)*)'", body):
        out[re.sub(r"\\(.)", r"\1", m.group(1))] = re.sub(r"\\(.)", r"\1", m.group(2))
    return out


def as_number(text):
    try:
        return int(str(text).strip())
    except ValueError:
        return 0


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def answer(self, body, ctype="application/json; charset=utf-8"):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        if getattr(self, "recorded", None) is not None:
            with LOCK:
                self.recorded["answered"] = True
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        self.recorded = None
        url = urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        body = raw.decode("utf-8", "replace")
        path = url.path

        if path == "/control/set":
            with LOCK:
                STATE.update(json.loads(body or "{}"))
            return self.answer("{}")
        if path == "/control/reset":
            with LOCK:
                STATE.clear()
                STATE.update(DEFAULTS)
                REQUESTS.clear()
                GATE.clear()
            return self.answer("{}")
        if path == "/control/release":
            GATE.set()
            return self.answer("{}")
        if path == "/control/requests":
            with LOCK:
                return self.answer(json.dumps(REQUESTS, ensure_ascii=False))
        if path == "/control/clear":
            with LOCK:
                REQUESTS.clear()
            return self.answer("{}")

        with LOCK:
            self.recorded = {"scheme": self.server.scheme, "method": self.command, "path": path,
                             "query": url.query, "body": body}
            REQUESTS.append(self.recorded)
            state = dict(STATE)
        hold = state["hold"].get(path)
        if hold:
            time.sleep(float(hold))
        if path in state["gate"]:
            GATE.wait(60)

        if path == "/bg/api/systemset/init":
            return self.answer(state["ways_raw"])
        if path == "/bg/api/attendance/clockininit":
            return self.answer(state["shifts_raw"])
        if path == "/bg/api/attendance/clockin":
            if state["clockin_drop"]:
                self.close_connection = True
                self.connection.shutdown(2)
                return None
            if state["clockin_raw"] is not None:
                return self.answer(state["clockin_raw"])
            try:
                punch = json.loads(body)
            except ValueError:
                return self.answer(json.dumps({"code": "0", "msg": "请求格式错误"},
                                              ensure_ascii=False))
            who = punch.get("i_ygid") or punch.get("v_kqno") or ""
            return self.answer(json.dumps({"code": "1", "msg": "", "data": {
                "ygname": "员工" + who, "ygbm": "YG" + who, "kqname": "早班",
                "time": punch.get("d_time", ""), "status": "0", "msg": "打卡成功"}},
                ensure_ascii=False))
        if path == "/bg/api/membership/getnewfingers":
            since = as_number(quoted_members(body).get("i_maxversion", "0"))
            data = [c for c in state["changes"] if as_number(c.get("version")) > since]
            return self.answer(json.dumps({"code": "1", "data": data}))
        if path == "/api/finger/read":
            name = parse_qs(url.query, keep_blank_values=True).get("uri", [""])[0]
            template = state["templates"].get(name)
            if template is None:
                return self.answer(b"")
            return self.answer(json.dumps({"code": "1", "data": template}))
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()
        return None

    do_GET = do_POST = handle_any


class TlsServer(ThreadingHTTPServer):
    """Wraps each connection in its own thread, so a slow handshake holds up nobody."""
    daemon_threads = True

    def finish_request(self, request, client_address):
        request.settimeout(10)
        try:
            request = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return  # a client that refused the certificate
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls-dir", required=True)
    options = parser.parse_args()

    plain = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    plain.daemon_threads = True
    plain.scheme = "http"
    secure = TlsServer(("127.0.0.1", 0), Handler)
    secure.scheme = "https"
    cert, key = make_certificate(options.tls_dir, "DNS:localhost,IP:127.0.0.1")
    secure.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    secure.context.load_cert_chain(cert, key)
    for s in (plain, secure):
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print("PORTS http=%d https=%d ca=%s" % (plain.server_address[1], secure.server_address[1],
                                           os.path.join(options.tls_dir, "ca.pem")), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
