#!/usr/bin/python3
"""An OpenID Connect provider for tests, on loopback HTTPS under a test CA made at start.

    oidc_provider.py --dir DIR --ready-file FILE [--port N]

It serves discovery, a key set of RSA and EC keys made at start (plus an encryption key and a
key without "alg"), authorize (consents at once and sends the browser back with a code),
token (authorization code with the PKCE check, refresh, client credentials), userinfo and
revoke. Clients: "confidential" with secret "s3cret-Of-the-client" (HTTP Basic or form
fields) and "public" (no secret).

Tests script it over /control/* on the same port (POST, the JSON in the form field "json"): the claims of the next tokens, failures per
endpoint, what discovery leaves out, and minting of arbitrary tokens; /control/stats answers
the counts per endpoint and grant. DIR/tls/ca.pem is what a client should trust. When
listening, it writes "<port>" to the ready file.
"""

import argparse
import base64
import hashlib
import hmac
import json
import os
import secrets
import signal
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

CLIENTS = {"confidential": "s3cret-Of-the-client", "public": None}


def b64u(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def uint(n):
    return b64u(n.to_bytes((n.bit_length() + 7) // 8, "big"))


def make_test_ca(folder):
    os.makedirs(folder, exist_ok=True)
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, cert = (os.path.join(folder, f) for f in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(folder, "server.ext")

    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    if not os.path.exists(ca):
        run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
            "-days", "2", "-subj", "/CN=Kestrane test CA")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj",
        "/CN=localhost")
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
        "-days", "2", "-extfile", ext)
    return cert, key


class Keys:
    """The signing keys, made fresh at every start."""

    def __init__(self):
        self.rsa = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self.rsa2 = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self.ec = ec.generate_private_key(ec.SECP256R1())
        self.enc = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self.by_kid = {"rsa1": self.rsa, "rsa-noalg": self.rsa2, "ec1": self.ec,
                       "enc1": self.enc}

    @staticmethod
    def rsa_jwk(key, kid, alg=None, use="sig"):
        n = key.public_key().public_numbers()
        j = {"kty": "RSA", "kid": kid, "use": use, "n": uint(n.n), "e": uint(n.e)}
        if alg:
            j["alg"] = alg
        return j

    def jwks(self):
        p = self.ec.public_key().public_numbers()
        ec_jwk = {"kty": "EC", "kid": "ec1", "use": "sig", "alg": "ES256", "crv": "P-256",
                  "x": b64u(p.x.to_bytes(32, "big")), "y": b64u(p.y.to_bytes(32, "big"))}
        return {"keys": [self.rsa_jwk(self.enc, "enc1", "RS256", use="enc"),
                         self.rsa_jwk(self.rsa, "rsa1", "RS256"),
                         ec_jwk,
                         self.rsa_jwk(self.rsa2, "rsa-noalg")]}

    def public_pem(self, kid):
        return self.by_kid[kid].public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)

    def sign(self, header, claims, kid, alg):
        header = dict({"alg": alg, "typ": "JWT", "kid": kid}, **header)
        if header.get("kid") is None:
            del header["kid"]
        signing_input = (b64u(json.dumps(header).encode()) + "." +
                         b64u(json.dumps(claims).encode())).encode()
        if alg == "none":
            return signing_input.decode() + "."
        if alg.startswith("HS"):
            # A token "signed" with the public key as HMAC secret: what a verifier that lets
            # the header choose the algorithm would accept.
            mac = hmac.new(self.public_pem(kid), signing_input, hashlib.sha256).digest()
            return signing_input.decode() + "." + b64u(mac)
        key = self.by_kid[kid]
        digest = {"256": hashes.SHA256(), "384": hashes.SHA384(), "512": hashes.SHA512()}[alg[2:]]
        if alg.startswith("RS"):
            sig = key.sign(signing_input, padding.PKCS1v15(), digest)
        elif alg.startswith("PS"):
            sig = key.sign(signing_input, padding.PSS(mgf=padding.MGF1(digest),
                                                      salt_length=digest.digest_size), digest)
        elif alg.startswith("ES"):
            r, s = decode_dss_signature(key.sign(signing_input, ec.ECDSA(digest)))
            size = (key.curve.key_size + 7) // 8
            sig = r.to_bytes(size, "big") + s.to_bytes(size, "big")
        else:
            raise ValueError("unknown algorithm " + alg)
        return signing_input.decode() + "." + b64u(sig)


class Provider:
    def __init__(self, keys):
        self.keys = keys
        self.lock = threading.Lock()
        self.issuer = ""
        self.reset()

    def reset(self):
        self.codes = {}
        self.refresh_tokens = {}
        self.stats = {}
        self.failures = {}  # endpoint -> {"status": N, "body": text} or "garbage"
        self.discovery_omit = []
        self.user = {"sub": "subject-1", "preferred_username": "alice",
                     "email": "alice@example.test", "given_name": "Alice",
                     "family_name": "Liddell", "groups": ["viewers"]}
        self.token_omit = []  # claims left out of access tokens (they stay in userinfo)
        self.userinfo_extra = {}
        self.expires_in = 3600
        self.sign_kid, self.sign_alg = "rsa1", "RS256"
        self.audience = None  # default: the client the token is issued to
        self.issue_refresh = True

    def count(self, name):
        self.stats[name] = self.stats.get(name, 0) + 1

    def access_token(self, client_id, user=None):
        now = int(time.time())
        claims = {"iss": self.issuer, "iat": now, "aud": self.audience or client_id,
                  "client_id": client_id, "jti": secrets.token_hex(8)}
        if self.expires_in is not None:
            claims["exp"] = now + self.expires_in
        if user:
            claims.update({k: v for k, v in user.items() if k not in self.token_omit})
        else:
            claims["sub"] = client_id
        return self.keys.sign({}, claims, self.sign_kid, self.sign_alg)

    def token_response(self, client_id, user, scope):
        body = {"access_token": self.access_token(client_id, user), "token_type": "Bearer"}
        if self.expires_in is not None:
            body["expires_in"] = self.expires_in
        if scope:
            body["scope"] = scope
        if user is not None and self.issue_refresh:
            rt = secrets.token_urlsafe(24)
            self.refresh_tokens[rt] = (client_id, dict(user))
            body["refresh_token"] = rt
        return body


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.address_string(), fmt % args))

    @property
    def p(self):
        return self.server.provider

    def reply(self, status, body, ctype="application/json", headers=None):
        data = body if isinstance(body, bytes) else (
            json.dumps(body).encode() if ctype == "application/json" else body.encode())
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def scripted_failure(self, endpoint):
        f = self.p.failures.get(endpoint)
        if f is None:
            return False
        if f == "garbage":
            self.reply(200, "<html>not json</html>", "text/html")
        else:
            self.reply(f.get("status", 500), f.get("body", {"error": "server_error"}))
        return True

    def form(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n).decode() if n else ""
        return raw, {k: v[0] for k, v in urllib.parse.parse_qs(raw, keep_blank_values=True).items()}

    def client(self, form):
        """The authenticated client id, or None."""
        auth = self.headers.get("Authorization", "")
        cid, secret = form.get("client_id"), form.get("client_secret")
        if auth.startswith("Basic "):
            try:
                pair = base64.b64decode(auth[6:]).decode()
            except ValueError:
                return None
            cid, _, secret = pair.partition(":")
            cid, secret = urllib.parse.unquote(cid), urllib.parse.unquote(secret)
        if cid not in CLIENTS:
            return None
        expected = CLIENTS[cid]
        if expected is not None and secret != expected:
            return None
        return cid

    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        q = {k: v[0] for k, v in urllib.parse.parse_qs(url.query).items()}
        p = self.p
        with p.lock:
            if url.path == "/control/stats":
                return self.reply(200, p.stats)
            if url.path == "/.well-known/openid-configuration":
                p.count("discovery")
                if self.scripted_failure("discovery"):
                    return
                doc = {"issuer": p.issuer,
                       "authorization_endpoint": p.issuer + "/authorize",
                       "token_endpoint": p.issuer + "/token",
                       "userinfo_endpoint": p.issuer + "/userinfo",
                       "revocation_endpoint": p.issuer + "/revoke",
                       "jwks_uri": p.issuer + "/jwks",
                       "response_types_supported": ["code"],
                       "code_challenge_methods_supported": ["S256"],
                       "id_token_signing_alg_values_supported": ["RS256", "ES256"]}
                for k in p.discovery_omit:
                    doc.pop(k, None)
                return self.reply(200, doc)
            if url.path == "/jwks":
                p.count("jwks")
                if self.scripted_failure("jwks"):
                    return
                return self.reply(200, p.keys.jwks())
            if url.path == "/authorize":
                p.count("authorize")
                redirect = q.get("redirect_uri", "")
                if q.get("response_type") != "code" or q.get("client_id") not in CLIENTS or \
                        not redirect:
                    return self.reply(400, {"error": "invalid_request"})
                sep = "&" if "?" in redirect else "?"
                if "authorize" in p.failures:
                    target = redirect + sep + urllib.parse.urlencode(
                        {"error": "access_denied", "state": q.get("state", "")})
                else:
                    code = secrets.token_urlsafe(16)
                    p.codes[code] = {"client_id": q["client_id"], "redirect_uri": redirect,
                                     "challenge": q.get("code_challenge"),
                                     "method": q.get("code_challenge_method"),
                                     "scope": q.get("scope", ""), "user": dict(p.user)}
                    target = redirect + sep + urllib.parse.urlencode(
                        {"code": code, "state": q.get("state", "")})
                return self.reply(302, "", "text/plain", {"Location": target})
            if url.path == "/userinfo":
                p.count("userinfo")
                if self.scripted_failure("userinfo"):
                    return
                auth = self.headers.get("Authorization", "")
                if not auth.startswith("Bearer ") or len(auth) < 10:
                    return self.reply(401, {"error": "invalid_token"})
                try:
                    claims = json.loads(base64.urlsafe_b64decode(
                        auth[7:].split(".")[1] + "=="))
                except (ValueError, IndexError):
                    return self.reply(401, {"error": "invalid_token"})
                info = {k: v for k, v in p.user.items()}
                info["sub"] = claims.get("sub", info["sub"])
                info.update(p.userinfo_extra)
                return self.reply(200, info)
        self.reply(404, {"error": "not_found"})

    def do_POST(self):
        url = urllib.parse.urlparse(self.path)
        raw, form = self.form()
        p = self.p
        with p.lock:
            if url.path.startswith("/control/"):
                return self.control(url.path[len("/control/"):], json.loads(form.get("json", "{}")))
            if url.path == "/token":
                return self.token(form)
            if url.path == "/revoke":
                p.count("revoke")
                if self.scripted_failure("revoke"):
                    return
                if self.client(form) is None:
                    return self.reply(401, {"error": "invalid_client"})
                p.refresh_tokens.pop(form.get("token", ""), None)
                return self.reply(200, "", "text/plain")
        self.reply(404, {"error": "not_found"})

    def token(self, form):
        p = self.p
        grant = form.get("grant_type", "")
        p.count("token")
        p.count("token:" + grant)
        if self.scripted_failure("token") or self.scripted_failure("token:" + grant):
            return
        cid = self.client(form)
        if cid is None:
            return self.reply(401, {"error": "invalid_client"})
        if grant == "authorization_code":
            entry = p.codes.pop(form.get("code", ""), None)
            if entry is None or entry["redirect_uri"] != form.get("redirect_uri"):
                return self.reply(400, {"error": "invalid_grant"})
            if entry["challenge"]:
                verifier = form.get("code_verifier", "")
                digest = b64u(hashlib.sha256(verifier.encode()).digest())
                if entry["method"] != "S256" or digest != entry["challenge"]:
                    return self.reply(400, {"error": "invalid_grant",
                                            "error_description": "PKCE check failed"})
            p.count("issued:authorization_code")
            return self.reply(200, p.token_response(cid, entry["user"], entry["scope"]))
        if grant == "refresh_token":
            entry = p.refresh_tokens.pop(form.get("refresh_token", ""), None)
            if entry is None:
                return self.reply(400, {"error": "invalid_grant"})
            p.count("issued:refresh_token")
            user = dict(entry[1], **{k: v for k, v in p.user.items() if k != "sub"})
            return self.reply(200, p.token_response(cid, user, ""))
        if grant == "client_credentials":
            if CLIENTS.get(cid) is None:
                return self.reply(400, {"error": "unauthorized_client"})
            p.count("issued:client_credentials")
            p.stats.setdefault("client_credentials_scopes", []).append(form.get("scope"))
            return self.reply(200, p.token_response(cid, None, form.get("scope", "")))
        return self.reply(400, {"error": "unsupported_grant_type"})

    def control(self, what, body):
        p = self.p
        if what == "reset":
            p.reset()
        elif what == "script":
            for key in ("user", "token_omit", "userinfo_extra", "expires_in", "discovery_omit",
                        "audience", "issue_refresh"):
                if key in body:
                    setattr(p, key, body[key])
            if "failures" in body:
                p.failures = body["failures"]
            if "sign" in body:
                p.sign_kid, p.sign_alg = body["sign"]["kid"], body["sign"]["alg"]
        elif what == "mint":
            token = p.keys.sign(body.get("header", {}), body.get("claims", {}),
                                body.get("kid", "rsa1"), body.get("alg", "RS256"))
            return self.reply(200, {"token": token})
        elif what == "refresh_token":
            # A refresh token for a user, as if an earlier login had received it.
            rt = secrets.token_urlsafe(24)
            p.refresh_tokens[rt] = (body.get("client_id", "confidential"),
                                    dict(p.user, **body.get("user", {})))
            return self.reply(200, {"refresh_token": rt})
        else:
            return self.reply(404, {"error": "unknown control " + what})
        self.reply(200, {"ok": True})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--ready-file", required=True)
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    cert, key = make_test_ca(os.path.join(args.dir, "tls"))
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    port = server.server_address[1]
    server.provider = Provider(Keys())
    server.provider.issuer = f"https://127.0.0.1:{port}"
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    tmp = args.ready_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(f"{port}\n")
    os.rename(tmp, args.ready_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
