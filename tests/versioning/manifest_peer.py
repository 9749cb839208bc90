#!/usr/bin/env python3
"""A published-manifest host for tests, over HTTPS only.

    manifest_peer.py --port-file FILE --cert C --key K --dir D

"/manifest" answers 200 with the file D/manifest.txt, "/gone" answers 404 and "/silent" takes
the request and never answers. Once bound, FILE gets one line "https=<port>". Ends on SIGTERM.
"""
import argparse
import http.server
import os
import signal
import ssl
import sys
import threading
import time


def handler(folder):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path == "/silent":
                time.sleep(3600)
                return
            if self.path != "/manifest":
                self.send_error(404)
                return
            with open(os.path.join(folder, "manifest.txt"), "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("content-type", "text/plain")
            self.send_header("content-length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    return Handler


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port-file", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--dir", required=True)
    a = p.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler(a.dir))
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    tmp = a.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("https=%d\n" % server.server_address[1])
    os.rename(tmp, a.port_file)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    while True:
        time.sleep(1)


if __name__ == "__main__":
    main()
