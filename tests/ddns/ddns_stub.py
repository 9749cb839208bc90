#!/usr/bin/env python3
"""A hosted dynamic-DNS service stand-in for the tests, over HTTPS (or plain HTTP without a
certificate). It keeps the names registered with it; its replies come from a control file read
again for every request.

    ddns_stub.py --port-file FILE --control FILE --log FILE [--cert C --key K]

Every call is a POST to /zqDNS/ with a JSON object as body and content-type application/json
(400 otherwise, 404 for another path). A body with "action" "DELETE" deletes the name, any other
registers it (or refreshes it). The answer is {"ACTION": {"RESULT": 0, "ERRORCODE": "",
"ERRORSTRING": "NONE"}} with status 200 unless the control file says otherwise.

Control file (JSON, every key optional), each key also under "names": {"<customDomainName>":
{...}} for one name only and under "actions": {"DELETE" | "register": {...}} for one kind of
call only; a name's keys win over the top level, an action's over both:
  "status": the HTTP status to answer; "action": the "ACTION" object to answer instead;
  "body": a text answered as it is instead of JSON (a reply that is not JSON);
  "delay": seconds to wait before answering.
Each answered request appends one JSON line to the log file: method, path, content type, body
(parsed, or the text when it is not JSON), the status answered and "registered": the number of
registrations of that name so far. FILE gets "port=<port>" once bound. Ends on SIGTERM or when
its parent ends.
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

LOCK = threading.Lock()
NAMES = {}
COUNTS = {}


def read_control(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def settings_for(control, name, action):
    out = {k: v for k, v in control.items() if k not in ("names", "actions")}
    out.update(control.get("names", {}).get(name, {}))
    out.update(control.get("actions", {}).get(action, {}))
    return out


def handler(args):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def do_POST(self):
            control = read_control(args.control)
            length = int(self.headers.get("content-length") or 0)
            raw = self.rfile.read(length).decode(errors="replace") if length else ""
            content_type = self.headers.get("content-type", "")
            try:
                body = json.loads(raw)
            except ValueError:
                body = None
            name = body.get("customDomainName", "") if isinstance(body, dict) else ""
            deletion = isinstance(body, dict) and body.get("action") == "DELETE"
            settings = settings_for(control, name, "DELETE" if deletion else "register")
            reply = {"ACTION": {"RESULT": 0, "ERRORCODE": "", "ERRORSTRING": "NONE"}}
            registered = 0
            if self.path != "/zqDNS/":
                status, reply = 404, {"detail": "Not found."}
            elif not isinstance(body, dict) or content_type != "application/json":
                status, reply = 400, {"detail": "a JSON body is required"}
            else:
                status = 200
                with LOCK:
                    if deletion:
                        NAMES.pop(name, None)
                    else:
                        NAMES[name] = body
                        COUNTS[name] = COUNTS.get(name, 0) + 1
                    registered = COUNTS.get(name, 0)
            status = settings.get("status", status)
            if "action" in settings:
                reply = {"ACTION": settings["action"]}
            text = settings["body"].encode() if "body" in settings else json.dumps(reply).encode()
            delay = settings.get("delay", 0)
            if delay:
                time.sleep(delay)
            entry = {"method": self.command, "path": self.path, "content_type": content_type,
                     "body": body if body is not None else raw, "status": status,
                     "registered": registered}
            with LOCK:
                with open(args.log, "a") as f:
                    f.write(json.dumps(entry) + "\n")
            try:
                self.send_response(status)
                self.send_header("content-type", "application/json")
                self.send_header("content-length", str(len(text)))
                self.end_headers()
                self.wfile.write(text)
            except OSError:
                pass  # the client gave up waiting

        def do_GET(self):
            self.send_response(405)
            self.send_header("content-length", "0")
            self.end_headers()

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
