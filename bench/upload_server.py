#!/usr/bin/env python3
"""Loopback peer for bench/upload: answers the hub's Build with an upload
token and takes uploads at /up, reading each body to its end and discarding
it. Usage: upload_server.py PORT_FILE (writes the chosen port there)."""
import base64
import http.server
import json
import sys

SCOPE = base64.urlsafe_b64encode(b'{"scope":"bench:src.tar"}').decode()
TOKEN = "ak:sign:" + SCOPE


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path.endswith("/new"):
            self.reply(200, {"token": TOKEN})
        else:
            self.reply(404, {"error": "not found"})

    def do_POST(self):
        left = int(self.headers.get("Content-Length", "0"))
        while left > 0:
            chunk = self.rfile.read(min(left, 1 << 20))
            if not chunk:
                break
            left -= len(chunk)
        self.reply(200, {})


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(sys.argv[1], "w") as f:
    f.write(str(server.server_address[1]))
server.serve_forever()
