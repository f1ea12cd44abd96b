#!/usr/bin/env python3
"""Loopback HTTPS server for the update tests and benchmarks.

https_server.py CERT KEY DIR: serves on 127.0.0.1:443 and, for every request,
reads DIR/mode.json to decide the answer. A mode is one of:
  {"mode": "body", "body": FILE}          200 with Content-Length
  {"mode": "chunked", "body": FILE}       200, chunked, no announced length
  {"mode": "status", "status": N}         status N (with a Location for 3xx)
  {"mode": "announce", "length": N}       200 announcing N bytes, then sends them
  {"mode": "stall"}                       200 announcing 1000 bytes, sends 10, waits
  {"mode": "oversize", "body": FILE, "extra": N, "length": "sent"|"none"}
        200, sends FILE and then N more bytes (default 65536); announces the
        whole length sent ("sent", the default) or none and ends by closing
  {"mode": "slow", "body": FILE, "rate": BYTES_PER_SECOND, "chunk": N}
        200 with Content-Length, FILE sent N bytes (default 4096) at a time
        at about the given rate (default 65536)
  {"mode": "redirect", "location": URL, "status": N}
        status N (default 302) to URL with a short body
  {"mode": "routes", "routes": {PATH: MODE, ...}, "default": MODE}
        the mode of the route whose PATH equals the request's path (query
        left out), else "default", else 404; routes may nest
"body", "chunked" and "slow" take an optional "type" (Content-Type, default
application/json); "body" takes an optional "length" to announce instead of
the file's size (it then sends the file and closes). Bodies are streamed from
their file, never read whole, so large archives cost the server little.
Each request line is appended to DIR/requests.log; DIR/ready appears once the
socket listens. While another server holds the port, binding is retried for up
to two minutes, so runs that overlap take turns instead of failing.
"""
import errno
import json
import os
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

cert, key, folder = sys.argv[1:4]

BLOCK = 1 << 20


def send_file(out, path, limit=None):
    """Writes the file (or its first `limit` bytes) to `out` in blocks."""
    left = os.path.getsize(path) if limit is None else limit
    with open(path, "rb", buffering=0) as f:
        while left > 0:
            block = f.read(min(BLOCK, left))
            if not block:
                break
            out.write(block)
            left -= len(block)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(os.path.join(folder, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        with open(os.path.join(folder, "mode.json")) as f:
            mode = json.load(f)
        self.answer(mode)
        self.close_connection = True

    def answer(self, mode):
        kind = mode["mode"]
        if kind == "routes":
            path = self.path.split("?", 1)[0]
            chosen = mode.get("routes", {}).get(path, mode.get("default"))
            if chosen is None:
                chosen = {"mode": "status", "status": 404}
            self.answer(chosen)
        elif kind in ("body", "chunked"):
            body = mode["body"]
            size = os.path.getsize(body)
            self.send_response(200)
            self.send_header("Content-Type", mode.get("type", "application/json"))
            if kind == "body":
                self.send_header("Content-Length", str(mode.get("length", size)))
                self.end_headers()
                send_file(self.wfile, body)
            else:
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                with open(body, "rb") as f:
                    while chunk := f.read(4096):
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                        self.wfile.flush()
                self.wfile.write(b"0\r\n\r\n")
        elif kind == "status":
            status = mode["status"]
            body = b"not here\n" * 100
            self.send_response(status)
            if 300 <= status < 400:
                self.send_header("Location", "https://127.0.0.1/moved/stable.json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif kind == "redirect":
            body = b"moved\n"
            self.send_response(mode.get("status", 302))
            self.send_header("Location", mode["location"])
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif kind == "announce":
            self.send_response(200)
            self.send_header("Content-Length", str(mode["length"]))
            self.end_headers()
            self.wfile.write(b" " * mode["length"])
        elif kind == "stall":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"{" * 10)
            self.wfile.flush()
            time.sleep(60)
        elif kind == "oversize":
            body = mode["body"]
            extra = mode.get("extra", 65536)
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if mode.get("length", "sent") == "sent":
                self.send_header("Content-Length", str(os.path.getsize(body) + extra))
            self.end_headers()
            send_file(self.wfile, body)
            left = extra
            while left > 0:
                n = min(left, BLOCK)
                self.wfile.write(b"\0" * n)
                left -= n
        elif kind == "slow":
            body = mode["body"]
            rate = mode.get("rate", 65536)
            chunk = mode.get("chunk", 4096)
            self.send_response(200)
            self.send_header("Content-Type", mode.get("type", "application/json"))
            self.send_header("Content-Length", str(os.path.getsize(body)))
            self.end_headers()
            with open(body, "rb") as f:
                while block := f.read(chunk):
                    self.wfile.write(block)
                    self.wfile.flush()
                    time.sleep(len(block) / rate)
        else:
            self.send_response(500)
            self.send_header("Content-Length", "0")
            self.end_headers()


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that give up early are what several tests are about


deadline = time.monotonic() + 120
while True:
    try:
        server = Server(("127.0.0.1", 443), Handler)
        break
    except OSError as e:
        if e.errno != errno.EADDRINUSE or time.monotonic() > deadline:
            raise
        time.sleep(0.2)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
open(os.path.join(folder, "ready"), "w").close()
server.serve_forever()
