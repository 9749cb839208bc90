#!/usr/bin/env python3
"""A web-service gateway stand-in for tests: serves the ".web" info page over plain HTTP and,
with --cert/--key, over HTTPS on a second port.

    gateway_stub.py --port-file FILE [--cert C --key K] [--info TEXT] [--http-only]

--info is the body of "/service.web/info" (default {"name": "Test gateway"}); "/version.web"
answers the gateway's version text; any other path answers 404. Once both listeners are bound, FILE gets one line "http=<port> https=<port>"
(https=0 without a certificate). Ends on SIGTERM or when its parent ends.
"""
import argparse
import http.server
import os
import signal
import ssl
import sys
import threading


def handler(info):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path == "/version.web":
                body, kind = b"1.0.0", "text/plain"
            elif self.path == "/service.web/info":
                body, kind = info.encode(), "application/json"
            else:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("content-type", kind)
            self.send_header("content-length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    return Handler


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port-file", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--info", default='{"name": "Test gateway"}')
    a = p.parse_args()
    servers = []
    plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler(a.info))
    servers.append(plain)
    https_port = 0
    if a.cert:
        secure = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler(a.info))
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        secure.socket = ctx.wrap_socket(secure.socket, server_side=True)
        servers.append(secure)
        https_port = secure.server_address[1]
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    tmp = a.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("http=%d https=%d\n" % (plain.server_address[1], https_port))
    os.replace(tmp, a.port_file)
    parent = os.getppid()
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    while not stop.wait(0.5):
        if os.getppid() != parent:
            break
    for s in servers:
        s.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
