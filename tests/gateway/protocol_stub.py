#!/usr/bin/env python3
"""A web-service gateway stand-in for protocol tests: one port that answers plain HTTP and TLS
(told apart by the first byte of a connection), each switchable, with replies scripted by a
control file that is read again for every request.

    protocol_stub.py --port-file FILE --control FILE --log FILE [--cert C --key K]

The control file is JSON: {"mode": "both" | "https" | "http" | "down",
"routes": {"<METHOD> <path>[ <action>]": {"status": 200, "body": "<text>", "headers": {...}}}};
a route naming the request's "action" (JSON or form body) is taken before one without.
A scheme that the mode does not serve has its connections closed unanswered; a route that is not
scripted answers 404. Every answered request appends one JSON line to the log file: scheme,
method, path, headers and body. FILE gets "port=<port>" once bound. Ends on SIGTERM or when its
parent ends.
"""
import argparse
import http.server
import json
import os
import signal
import socket
import ssl
import sys
import threading
import urllib.parse

LOCK = threading.Lock()


def read_control(path):
    with open(path) as f:
        return json.load(f)


def action_of(body):
    """The "action" of a JSON body or of a form-encoded one; empty when there is none."""
    try:
        value = json.loads(body)
        if isinstance(value, dict):
            return str(value.get("action", ""))
    except ValueError:
        pass
    fields = urllib.parse.parse_qs(body)
    return fields.get("action", [""])[0]


def handler(args, scheme_of):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def answer(self):
            length = int(self.headers.get("content-length") or 0)
            body = self.rfile.read(length).decode(errors="replace") if length else ""
            entry = {"scheme": scheme_of(self.connection), "method": self.command,
                     "path": self.path, "headers": dict(self.headers.items()), "body": body}
            with LOCK:
                with open(args.log, "a") as f:
                    f.write(json.dumps(entry) + "\n")
            routes = read_control(args.control).get("routes", {})
            key = self.command + " " + self.path
            route = routes.get(key + " " + action_of(body), routes.get(key))
            if route is None:
                self.send_error(404)
                return
            text = route.get("body", "").encode()
            self.send_response(route.get("status", 200))
            for k, v in route.get("headers", {}).items():
                self.send_header(k, v)
            self.send_header("content-length", str(len(text)))
            self.end_headers()
            self.wfile.write(text)

        do_GET = answer
        do_POST = answer

        def log_message(self, *a):
            pass

    return Handler


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, args):
        self.args = args
        self.tls = None
        if args.cert:
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.load_cert_chain(args.cert, args.key)
        super().__init__(("127.0.0.1", 0), handler(args, self.scheme_of))

    @staticmethod
    def scheme_of(conn):
        return "https" if isinstance(conn, ssl.SSLSocket) else "http"

    def get_request(self):
        conn, addr = self.socket.accept()
        mode = read_control(self.args.control).get("mode", "both")
        try:
            conn.settimeout(2)
            first = conn.recv(1, socket.MSG_PEEK)
            is_tls = first == b"\x16"
            allowed = mode == "both" or (mode == "https" and is_tls) or (
                mode == "http" and not is_tls)
            if not first or not allowed or (is_tls and self.tls is None):
                raise OSError("not served")
            if is_tls:
                conn = self.tls.wrap_socket(conn, server_side=True)
            conn.settimeout(None)
        except (OSError, ssl.SSLError):
            conn.close()
            raise OSError("connection not served")
        return conn, addr

    def handle_error(self, request, client_address):
        pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port-file", required=True)
    p.add_argument("--control", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    a = p.parse_args()
    server = Server(a)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    tmp = a.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("port=%d\n" % server.server_address[1])
    os.replace(tmp, a.port_file)
    parent = os.getppid()
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    while not stop.wait(0.5):
        if os.getppid() != parent:
            break
    server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
