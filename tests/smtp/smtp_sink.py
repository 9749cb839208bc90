#!/usr/bin/python3
"""An SMTP peer for tests, on loopback.

It takes every message it is given and records each one as a JSON file in a spool folder
(sender, recipients, the whole message, the AUTH login used or null, whether the session was
upgraded with STARTTLS), so a test can count and read them, also across a stop and a restart of
the sink on the same port. A line "count" on its control port answers the number of recorded
messages.

    smtp_sink.py --spool DIR --ready-file FILE [--port N] [--tls DIR [--tls-name NAME]]
                 [--auth USER:PASSWORD] [--silent]

--tls DIR    offers STARTTLS with a server certificate for --tls-name (default "localhost",
             also valid for 127.0.0.1) signed by a test CA; when DIR holds no CA yet, one is
             made there with openssl (DIR/ca.pem is what a client should trust).
--auth       offers AUTH PLAIN and LOGIN, also on a plain session (so that a client which logs
             in without TLS is seen doing so), and accepts only this user and password.
--silent     accepts connections and never answers: a peer that hangs.

When listening, it writes "<smtp port> <control port>" to the ready file.
"""

import argparse
import asyncio
import json
import os
import signal
import ssl
import subprocess
import sys


def make_test_ca(folder, name):
    """A CA and a server certificate for `name` (and 127.0.0.1) that it signed."""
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
        f.write("basicConstraints=CA:FALSE\n"
                f"subjectAltName=DNS:{name}" + (",IP:127.0.0.1\n" if name == "localhost" else "\n"))
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", f"/CN={name}")
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
        "-days", "2", "-extfile", ext)
    return cert, key


class Recorder:
    def __init__(self, spool):
        self.spool = spool
        os.makedirs(spool, exist_ok=True)

    def count(self):
        return sum(1 for n in os.listdir(self.spool) if n.endswith(".json"))

    async def handle_DATA(self, server, session, envelope):
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "data": envelope.content.decode("utf-8", "replace"),
            "auth_login": session.auth_data.decode() if isinstance(session.auth_data, bytes)
            else None,
            "tls": session.ssl is not None,
        }
        # Written whole under a temporary name first, so a count never sees half a message.
        n = self.count()
        while True:
            path = os.path.join(self.spool, f"{n:06d}.json")
            if not os.path.exists(path):
                break
            n += 1
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(record, f)
        os.rename(tmp, path)
        return "250 OK"


async def serve(args):
    from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

    recorder = Recorder(args.spool)
    tls_context = None
    if args.tls:
        cert, key = make_test_ca(args.tls, args.tls_name)
        tls_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls_context.load_cert_chain(cert, key)

    def authenticator(server, session, envelope, mechanism, auth_data):
        if not args.auth or not isinstance(auth_data, LoginPassword):
            return AuthResult(success=False, handled=False)
        user, _, password = args.auth.partition(":")
        ok = auth_data.login.decode() == user and auth_data.password.decode() == password
        return AuthResult(success=ok, handled=False, auth_data=auth_data.login if ok else None)

    loop = asyncio.get_running_loop()

    def factory():
        kwargs = dict(tls_context=tls_context, auth_require_tls=False, hostname="sink.test")
        if args.auth:
            kwargs["authenticator"] = authenticator
        else:
            kwargs["auth_exclude_mechanism"] = ["LOGIN", "PLAIN"]
        return SMTP(recorder, loop=loop, **kwargs)

    held = []

    async def silent(reader, writer):
        held.append(writer)  # kept open and never answered
        await reader.read()

    if args.silent:
        smtp = await asyncio.start_server(silent, "127.0.0.1", args.port)
    else:
        smtp = await loop.create_server(factory, "127.0.0.1", args.port)

    async def control(reader, writer):
        line = (await reader.readline()).decode().strip()
        writer.write((f"{recorder.count()}\n" if line == "count" else "?\n").encode())
        await writer.drain()
        writer.close()

    ctl = await asyncio.start_server(control, "127.0.0.1", 0)
    smtp_port = smtp.sockets[0].getsockname()[1]
    ctl_port = ctl.sockets[0].getsockname()[1]
    tmp = args.ready_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(f"{smtp_port} {ctl_port}\n")
    os.rename(tmp, args.ready_file)

    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    await stop.wait()
    smtp.close()
    ctl.close()
    for w in held:
        w.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--spool", required=True)
    p.add_argument("--ready-file", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--tls")
    p.add_argument("--tls-name", default="localhost")
    p.add_argument("--auth")
    p.add_argument("--silent", action="store_true")
    asyncio.run(serve(p.parse_args()))


if __name__ == "__main__":
    sys.exit(main())
