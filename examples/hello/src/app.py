"""A minimal vorn app: answers every request with a greeting.

The cloud tells the app the port to listen on in PORT, and its own name and
instance number in VORN_APP and VORN_INSTANCE. GREETING, an environment
variable of the app (`vornadm env hello -s -v GREETING=...`), changes the
greeting at the instance's next start.
"""
import os
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

GREETING = os.environ.get("GREETING", "hello")
APP = os.environ.get("VORN_APP", "hello")
INSTANCE = os.environ.get("VORN_INSTANCE", "1")


class Hello(BaseHTTPRequestHandler):
    # Kept-alive connections, which the cloud's apps address reuses; the
    # head and the body go out in two writes, which must not wait for each
    # other's acknowledgement.
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def do_GET(self):
        body = f"{GREETING} from {APP}, instance {INSTANCE}\n".encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args):
        # One line per request on standard output: the cloud's run log.
        print(f"{self.address_string()} {format % args}", flush=True)


if __name__ == "__main__":
    port = int(os.environ.get("PORT", "8080"))
    server = ThreadingHTTPServer(("127.0.0.1", port), Hello)
    print(f"{APP} instance {INSTANCE} listening on port {port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        sys.exit(0)
