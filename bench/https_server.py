#!/usr/bin/env python3
"""Loopback TLS peer for bench/https: answers every hub request with a small
JSON reply, head and body in one write, on TCP_NODELAY sockets, keeping
connections alive. Usage: https_server.py CERT KEY PORT_FILE."""
import json
import socket
import socketserver
import ssl
import sys

LIST = json.dumps(["alpha"]).encode()
INFO = json.dumps({"vorn": "alpha", "version": 1,
                   "duplication": 1}).encode()
STATE = json.dumps([{"vapp": "alpha", "index": 1, "version": 1,
                     "state": "Running", "flavor": "M0C1",
                     "started_at": 1700000000}]).encode()


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while True:
            line = self.rfile.readline()
            if not line:
                return
            path = line.split(b" ")[1] if b" " in line else b"/"
            length = 0
            while True:
                h = self.rfile.readline()
                if h in (b"\r\n", b"\n", b""):
                    break
                name, _, value = h.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            if length:
                self.rfile.read(length)
            route = path.split(b"?")[0]
            if route.endswith(b"/vorns"):
                body = LIST
            elif route.endswith(b"/vorns/alpha"):
                body = INFO
            else:
                body = STATE
            head = ("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                    "Content-Length: %d\r\n\r\n" % len(body)).encode()
            self.wfile.write(head + body)
            self.wfile.flush()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, cert, key):
        super().__init__(("127.0.0.1", 0), Handler)
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls.load_cert_chain(cert, key)

    def get_request(self):
        sock, addr = self.socket.accept()
        return self.tls.wrap_socket(sock, server_side=True), addr


def main():
    cert, key, port_file = sys.argv[1:4]
    server = Server(cert, key)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    import os
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
