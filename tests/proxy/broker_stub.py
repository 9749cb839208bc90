#!/usr/bin/env python3
"""An outside proxy broker stand-in for the proxy service's tests, over HTTPS (or plain HTTP
without a certificate). It keeps registrations and the denylist itself; connections, health
values, ports and delays come from a control file read again for every request.

    broker_stub.py --port-file FILE --control FILE --log FILE [--cert C --key K]

Control file (JSON, every key optional): {"connections": [entries, returned as they are],
"ports": {"client_port", "server_port", "http_port"}, "uptime": n, "health_extra": {...},
"delay": seconds before every answer, "status": {"<METHOD> <path>": code}}.
Every request must carry a JSON body with content-type application/json, GET and DELETE
included (400 otherwise). Each answered request appends one JSON line to the log file: method,
path, query (decoded), content type, body (parsed) and the status answered. FILE gets
"port=<port>" once bound. Ends on SIGTERM or when its parent ends.
"""
import argparse
import http.server
import json
import os
import signal
import ssl
import sys
import threading
import time
import urllib.parse

LOCK = threading.Lock()
REGISTRATIONS = {}
DENYLIST = {}


def read_control(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def ports(control):
    out = {"client_port": 22609, "server_port": 35111, "http_port": 80}
    out.update(control.get("ports", {}))
    return out


def registration_reply(control, entry):
    reply = {"result": [entry], "uptime": control.get("uptime", 12)}
    reply.update(ports(control))
    return reply


def answer(method, path, query, body, control):
    """(status, reply object) for one request."""
    parts = [p for p in path.split("/") if p]
    if not parts:
        return 404, {"detail": "Not found."}
    head = parts[0]
    with LOCK:
        if head == "register":
            if method == "POST" and len(parts) == 1:
                site = body.get("ktr_id")
                if not site:
                    return 400, {"detail": "ktr_id required"}
                entry = {"ktr_id": site, "max_connections": body.get("max_connections", 0),
                         "disable_live_streams": body.get("disable_live_streams", 1),
                         "only_show_config": body.get("only_show_config", 1)}
                REGISTRATIONS[site] = entry
                return 200, registration_reply(control, entry)
            if len(parts) == 2 and parts[1] in REGISTRATIONS:
                if method == "GET":
                    return 200, registration_reply(control, REGISTRATIONS[parts[1]])
                if method == "DELETE":
                    del REGISTRATIONS[parts[1]]
                    return 200, {}
            return 404, {"detail": "Not found."}
        if head == "connections" and method == "GET" and len(parts) == 1:
            return 200, {"result": control.get("connections", [])}
        if head == "proxy" and method == "GET" and len(parts) == 1:
            reply = {"uptime": control.get("uptime", 12)}
            reply.update(ports(control))
            reply.update(control.get("health_extra", {}))
            return 200, reply
        if head in ("denylist", "blacklist"):
            if len(parts) == 1 and method == "GET":
                return 200, {"result": list(DENYLIST.values())}
            if len(parts) == 1 and method == "POST":
                guid = body.get("ktr_guid")
                if not guid:
                    return 400, {"detail": "ktr_guid required"}
                DENYLIST[guid] = {"ktr_guid": guid, "ktr_id": query.get("ktr_id", "")}
                return 200, {}
            if len(parts) == 2 and method == "DELETE" and parts[1] in DENYLIST:
                del DENYLIST[parts[1]]
                return 200, {}
        return 404, {"detail": "Not found."}


def handler(args):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def handle_one(self):
            control = read_control(args.control)
            length = int(self.headers.get("content-length") or 0)
            raw = self.rfile.read(length).decode(errors="replace") if length else ""
            url = urllib.parse.urlsplit(self.path)
            query = {k: v[-1] for k, v in urllib.parse.parse_qs(url.query).items()}
            content_type = self.headers.get("content-type", "")
            try:
                body = json.loads(raw)
            except ValueError:
                body = None
            if not isinstance(body, dict) or content_type != "application/json":
                status, reply = 400, {"detail": "a JSON body is required"}
            else:
                status, reply = answer(self.command, url.path, query, body, control)
            status = control.get("status", {}).get(self.command + " " + url.path, status)
            delay = control.get("delay", 0)
            if delay:
                time.sleep(delay)
            entry = {"method": self.command, "path": url.path, "query": query,
                     "content_type": content_type, "body": body if body is not None else raw,
                     "status": status}
            with LOCK:
                with open(args.log, "a") as f:
                    f.write(json.dumps(entry) + "\n")
            text = json.dumps(reply).encode()
            try:
                self.send_response(status)
                self.send_header("content-type", "application/json")
                self.send_header("content-length", str(len(text)))
                self.end_headers()
                self.wfile.write(text)
            except OSError:
                pass  # the client gave up waiting

        do_GET = do_POST = do_DELETE = do_PUT = handle_one

        def log_message(self, *a):
            pass

    return Handler


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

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
    server = Server(("127.0.0.1", 0), handler(a))
    if a.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(a.cert, a.key)
        server.socket = tls.wrap_socket(server.socket, server_side=True)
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
