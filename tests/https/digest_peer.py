"""A download service for tests: serves the files of a folder over HTTPS on 127.0.0.1 behind
HTTP digest authentication (MD5, qop "auth"), one account.

Writes the port it listens on into the ready file once it accepts connections, and appends one
line per request to the request log: "<method> <path> <status> <authorization scheme or ->".
"""
import argparse
import hashlib
import http.server
import os
import re
import secrets
import ssl
import sys

REALM = "downloads"


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def parse_authorization(value):
    scheme, _, rest = value.partition(" ")
    fields = dict(
        (m.group(1), m.group(2) if m.group(2) is not None else m.group(3))
        for m in re.finditer(r'(\w+)=(?:"([^"]*)"|([^\s,]+))', rest)
    )
    return scheme, fields


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--ready", required=True)
    parser.add_argument("--requests", required=True)
    args = parser.parse_args()
    nonces = set()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def record(self, status, scheme):
            with open(args.requests, "a") as log:
                log.write(f"{self.command} {self.path} {status} {scheme}\n")

        def answer(self, status, body=b"", headers=()):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def authorized(self):
            value = self.headers.get("Authorization")
            if not value:
                return False, "-"
            scheme, f = parse_authorization(value)
            if scheme != "Digest":
                return False, scheme
            if f.get("username") != args.user or f.get("realm") != REALM:
                return False, scheme
            if f.get("nonce") not in nonces or f.get("uri") != self.path:
                return False, scheme
            ha1 = md5(f"{args.user}:{REALM}:{args.password}")
            ha2 = md5(f"{self.command}:{f['uri']}")
            want = md5(
                f"{ha1}:{f['nonce']}:{f.get('nc')}:{f.get('cnonce')}:{f.get('qop')}:{ha2}"
            )
            return f.get("response") == want and f.get("qop") == "auth", scheme

        def do_GET(self):
            ok, scheme = self.authorized()
            if not ok:
                nonce = secrets.token_hex(16)
                nonces.add(nonce)
                challenge = f'Digest realm="{REALM}", qop="auth", nonce="{nonce}", algorithm=MD5'
                self.record(401, scheme)
                return self.answer(401, b"authentication required\n",
                                   [("WWW-Authenticate", challenge)])
            name = os.path.basename(self.path.split("?")[0])
            path = os.path.join(args.root, name)
            if not name or not os.path.isfile(path):
                self.record(404, scheme)
                return self.answer(404, b"not found\n")
            with open(path, "rb") as f:
                body = f.read()
            self.record(200, scheme)
            self.answer(200, body, [("Content-Type", "application/octet-stream")])

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(args.ready + ".tmp", "w") as ready:
        ready.write(str(server.server_address[1]))
    os.replace(args.ready + ".tmp", args.ready)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
