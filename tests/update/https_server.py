#!/usr/bin/env python3
"""Loopback HTTPS server for the update check tests.

https_server.py CERT KEY DIR: serves on 127.0.0.1:443 and, for every request,
reads DIR/mode.json to decide the answer:
  {"mode": "body", "body": FILE}          200 with Content-Length
  {"mode": "chunked", "body": FILE}       200, chunked, no announced length
  {"mode": "status", "status": N}         status N (with a Location for 3xx)
  {"mode": "announce", "length": N}       200 announcing N bytes, then sends them
  {"mode": "stall"}                       200 announcing 1000 bytes, sends 10, waits
Each request line is appended to DIR/requests.log; DIR/ready appears once the
socket listens.
"""
import json
import os
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

cert, key, folder = sys.argv[1:4]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(os.path.join(folder, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        with open(os.path.join(folder, "mode.json")) as f:
            mode = json.load(f)
        kind = mode["mode"]
        if kind in ("body", "chunked"):
            with open(mode["body"], "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            if kind == "body":
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            else:
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for i in range(0, len(body), 4096):
                    chunk = body[i:i + 4096]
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
        self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that give up early are what several tests are about


server = Server(("127.0.0.1", 443), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
open(os.path.join(folder, "ready"), "w").close()
server.serve_forever()
