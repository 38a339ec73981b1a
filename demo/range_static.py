#!/usr/bin/env python3
"""Static files with HEAD and byte ranges, for the demo's download server.

Python's http.server answers neither Range nor HEAD the way the shell's ranged transfer
needs (HEAD with the length, then "Range: bytes=start-end" / "bytes=start-" chunks over one
kept-alive connection). The demo server hooks this in for its "/download/" paths:

    from range_static import serve_file

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"          # keep-alive: every chunk on one connection
        def do_GET(self):
            if self.path.startswith("/download/"):
                return serve_file(self, os.path.join(DOWNLOAD_DIR, self.path[10:]))
            ...
        do_HEAD = do_GET

serve_file answers 200 with everything (no Range), 206 with Content-Range for one range,
416 for a range past the end, 404 for a missing file or a name outside the folder; HEAD
gets the same headers without a body; Content-Length is always declared.

Run alone it serves a folder: `python3 demo/range_static.py FOLDER [PORT]` (port 0 or
missing: a free port, printed as the first line).
"""

import os
import re
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote, urlsplit

_RANGE = re.compile(r"^bytes=(\d*)-(\d*)$")
_BLOCK = 64 * 1024


def end_headers_with(handler, body):
    """Ends the handler's headers and sends them with `body` in one write: an answer in two
    pieces meets Nagle's algorithm and delayed acknowledgements on a slow link."""
    handler._headers_buffer.append(b"\r\n")
    data = b"".join(handler._headers_buffer) + body
    handler._headers_buffer = []
    handler.wfile.write(data)


def _answer(handler, status, length, headers=(), body=b""):
    """Status, headers and the first part of the body (if any), in one write."""
    handler.send_response(status)
    for name, value in headers:
        handler.send_header(name, value)
    handler.send_header("Content-Length", str(length))
    end_headers_with(handler, body)


def serve_file(handler, path):
    """Answers the handler's GET or HEAD for the file at `path`, honouring one byte range."""
    name = os.path.basename(path)
    if not name or name.startswith(".") or not os.path.isfile(path):
        body = b"not found"
        _answer(handler, 404, len(body), [("Content-Type", "text/plain")],
                body if handler.command != "HEAD" else b"")
        return
    size = os.path.getsize(path)
    start, end, status = 0, size - 1, 200
    headers = [("Accept-Ranges", "bytes"), ("Content-Type", "application/octet-stream")]
    wanted = handler.headers.get("Range")
    match = _RANGE.match(wanted.strip()) if wanted else None
    if match and (match.group(1) or match.group(2)):
        first, last = match.group(1), match.group(2)
        if first:
            start = int(first)
            end = min(int(last), size - 1) if last else size - 1
        else:  # "bytes=-N": the last N bytes
            start = max(0, size - int(last))
        if start >= size or end < start:
            _answer(handler, 416, 0, [("Content-Range", "bytes */%d" % size)])
            return
        status = 206
        headers.append(("Content-Range", "bytes %d-%d/%d" % (start, end, size)))
    length = max(0, end - start + 1)
    if handler.command == "HEAD" or length == 0:
        _answer(handler, status, length, headers)
        return
    with open(path, "rb") as source:
        source.seek(start)
        # The headers leave with the first block (a whole 20,240-byte range in one write).
        first = source.read(min(_BLOCK, length))
        _answer(handler, status, length, headers, first)
        left = length - len(first)
        while left > 0 and first:
            block = source.read(min(_BLOCK, left))
            if not block:
                break
            handler.wfile.write(block)
            left -= len(block)


def _folder_handler(folder):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, format, *args):
            pass

        def do_GET(self):
            relative = unquote(urlsplit(self.path).path).lstrip("/")
            parts = [p for p in relative.split("/") if p]
            if any(p in (".", "..") for p in parts):
                return serve_file(self, "")
            return serve_file(self, os.path.join(folder, *parts) if parts else "")

        do_HEAD = do_GET

    return Handler


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "."
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    server = ThreadingHTTPServer(("127.0.0.1", port), _folder_handler(os.path.abspath(folder)))
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
