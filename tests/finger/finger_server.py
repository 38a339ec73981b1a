#!/usr/bin/env python3
"""Loopback backend for the fingerprint library tests and benchmark.

Plays the backend API ("/bg/api/membership/getnewfingers") and the image server
("/api/finger/read"). A test scripts the answers through /control/* and reads back the
requests that arrived. Prints "PORT <n>" on its first line once it listens.

Control:
  POST /control/set       {"changes_raw": text | null, "changes": [...], "templates": {...},
                           "templates_raw": {name: text}}
      changes_raw    the exact body of every change-list answer (text; "" for empty)
      changes        elements; the answer then holds those with a version above the
                     request's i_maxversion (compared as numbers, non-numbers as 0)
      templates      name -> template text, answered as {"code":"1","data":text}
      templates_raw  name -> exact answer body (a missing name gets an empty body)
      delays         name -> seconds: that template is answered only after so long
      drop           names whose requests are met by closing the connection unanswered
      hold           path -> seconds: every request to that path waits so long
  POST /control/generate  {"count": n, "size": bytes, "first_user": id, "first_version": v}
                           n new templates of that size, one per user, versions counting up
  GET  /control/requests  the requests so far: [{"method","path","query","body"}], with
                          "answered": true once the answer to one is being sent
  POST /control/clear     forgets the requests
"""
import hashlib
import base64
import json
import os
import re
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit, parse_qs

LOCK = threading.Lock()
STATE = {"changes_raw": None, "changes": [], "templates": {}, "templates_raw": {},
         "delays": {}, "drop": [], "hold": {}}
REQUESTS = []


def quoted_members(body):
    """Reads the single-quoted object the shell sends: {'k':'v',...}, backslash escapes."""
    out = {}
    for m in re.finditer(r"'((?:[^'\\]|\\.)*)'\s*:\s*'((?:[^'\\]|\\.)*)'", body):
        out[re.sub(r"\\(.)", r"\1", m.group(1))] = re.sub(r"\\(.)", r"\1", m.group(2))
    return out


def as_number(text):
    try:
        return int(str(text).strip())
    except ValueError:
        return 0


def template_text(user, size):
    seed = hashlib.sha256(str(user).encode()).digest()
    raw = b""
    block = 0
    while len(raw) * 4 // 3 < size:
        raw += hashlib.sha256(seed + block.to_bytes(4, "big")).digest()
        block += 1
    return base64.b64encode(raw).decode()[:size]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def reply(self, status, body, ctype="application/json; charset=utf-8"):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        # Headers and body in one write: an answer in two pieces meets Nagle's algorithm
        # and delayed acknowledgements on a slow link.
        self._headers_buffer.append(b"\r\n")
        data = b"".join(self._headers_buffer) + body
        self._headers_buffer = []
        if getattr(self, "recorded", None) is not None:
            with LOCK:
                self.recorded["answered"] = True
        self.wfile.write(data)

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def record(self, body):
        parts = urlsplit(self.path)
        with LOCK:
            self.recorded = {"method": self.command, "path": parts.path,
                             "query": parts.query, "body": body.decode("utf-8", "replace")}
            REQUESTS.append(self.recorded)

    def do_GET(self):
        self.recorded = None
        parts = urlsplit(self.path)
        if parts.path == "/control/requests":
            with LOCK:
                self.reply(200, json.dumps(REQUESTS, ensure_ascii=False))
            return
        if parts.path == "/api/finger/read":
            self.record(b"")
            names = parse_qs(parts.query, keep_blank_values=True).get("uri", [""])
            name = names[0]
            with LOCK:
                raw = STATE["templates_raw"].get(name)
                text = STATE["templates"].get(name)
                delay = STATE["delays"].get(name) or STATE["hold"].get(parts.path)
                drop = name in STATE["drop"]
            if delay:
                time.sleep(float(delay))
            if drop:
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            if raw is not None:
                self.reply(200, raw)
            elif text is not None:
                self.reply(200, json.dumps({"code": "1", "msg": "", "data": text}))
            else:
                self.reply(200, b"")
            return
        self.reply(404, b"")

    def do_POST(self):
        self.recorded = None
        parts = urlsplit(self.path)
        body = self.read_body()
        if parts.path == "/control/set":
            data = json.loads(body or b"{}")
            with LOCK:
                STATE["changes_raw"] = data.get("changes_raw")
                STATE["changes"] = data.get("changes", [])
                STATE["templates"] = data.get("templates", {})
                STATE["templates_raw"] = data.get("templates_raw", {})
                STATE["delays"] = data.get("delays", {})
                STATE["drop"] = data.get("drop", [])
                STATE["hold"] = data.get("hold", {})
            self.reply(200, b"{}")
            return
        if parts.path == "/control/generate":
            data = json.loads(body)
            count, size = data["count"], data["size"]
            user, version = data.get("first_user", 1), data.get("first_version", 1)
            changes, templates = [], {}
            for i in range(count):
                name = "finger/%d/%d.tpl" % (user + i, version + i)
                changes.append({"userid": str(user + i), "userlb": "1",
                                "fingername": name, "version": version + i})
                templates[name] = template_text(user + i, size)
            with LOCK:
                STATE["changes_raw"] = None
                STATE["changes"] = changes
                STATE["templates"] = templates
                STATE["templates_raw"] = {}
                STATE["delays"] = {}
                STATE["drop"] = []
                STATE["hold"] = {}
            self.reply(200, b"{}")
            return
        if parts.path == "/control/clear":
            with LOCK:
                REQUESTS.clear()
            self.reply(200, b"{}")
            return
        if parts.path == "/bg/api/membership/getnewfingers":
            self.record(body)
            with LOCK:
                raw = STATE["changes_raw"]
                changes = list(STATE["changes"])
                hold = STATE["hold"].get(parts.path)
            if hold:
                time.sleep(float(hold))
            if raw is not None:
                self.reply(200, raw)
                return
            since = as_number(quoted_members(body.decode("utf-8", "replace"))
                              .get("i_maxversion", "0"))
            data = [c for c in changes if as_number(c.get("version", 0)) > since]
            self.reply(200, json.dumps({"code": "1", "msg": "", "data": data},
                                       ensure_ascii=False))
            return
        self.reply(404, b"")


def exit_with_parent():
    """Ends the server when the test that started it is gone (its stdin closes)."""
    sys.stdin.read()
    os._exit(0)


def main():
    threading.Thread(target=exit_with_parent, daemon=True).start()
    # A listen queue that takes a burst of parallel connections (the default of 5 drops
    # SYNs, which the client only retries a second later).
    ThreadingHTTPServer.request_queue_size = 128
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
