#!/usr/bin/python3
"""An SMTP server on 127.0.0.1 for tests and benchmarks, on aiosmtpd.

  smtp_peer.py --maildir DIR [--tls starttls|implicit|none] [--cert PEM --key PEM]
               [--login USER:PASSWORD] [--refuse ADDRESS]... [--silent] [--port N]
               [--exit-with-stdin]

Prints "port N" on its first line once it listens (on a free port unless --port names one;
a fixed port is for a private network namespace, where nothing else holds it), then serves
until it is ended (or, with --exit-with-stdin, until its standard input closes). Each message accepted is written to DIR as N.eml (the bytes received, without the
closing dot) beside N.json (envelope sender, recipients, login name, whether TLS was on).
--tls starttls offers and requires STARTTLS on the plain port; implicit speaks TLS from the
first byte; none offers no STARTTLS. --login turns AUTH on (PLAIN and LOGIN, after TLS)
and requires it; --refuse answers RCPT for that address with 550. --silent accepts
connections and never says a word.
"""
import argparse
import asyncio
import json
import logging
import os
import ssl
import sys
import threading
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Handler:
    def __init__(self, maildir, refused):
        self.maildir = maildir
        self.refused = {a.lower() for a in refused}
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower() in self.refused:
            return "550 5.1.1 mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        stem = os.path.join(self.maildir, str(self.count))
        content = envelope.original_content
        with open(stem + ".eml.part", "wb") as f:
            f.write(content)
        with open(stem + ".json.part", "w") as f:
            json.dump({"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
                       "login": (session.auth_data.login.decode()
                                 if isinstance(session.auth_data, LoginPassword) else None),
                       "tls": (session.ssl is not None
                               or server.transport.get_extra_info("sslcontext") is not None)}, f)
        # Whole files only: a reader never sees half a message.
        os.rename(stem + ".eml.part", stem + ".eml")
        os.rename(stem + ".json.part", stem + ".json")
        return "250 Message accepted for delivery"


def authenticator(user, password):
    def check(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login == user.encode()
              and auth_data.password == password.encode())
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)
    return check


async def silent(reader, writer):
    await reader.read()  # until the client gives up
    writer.close()


async def main():
    # aiosmtpd's notes on its settings (AUTH without STARTTLS on an implicit TLS port is
    # fine) would only clutter the tests' output.
    warnings.simplefilter("ignore")
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)
    parser = argparse.ArgumentParser()
    parser.add_argument("--maildir", required=True)
    parser.add_argument("--tls", choices=["starttls", "implicit", "none"], default="starttls")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--login")
    parser.add_argument("--refuse", action="append", default=[])
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--exit-with-stdin", action="store_true")
    args = parser.parse_args()
    if args.exit_with_stdin:
        # The test holds the other end: when it ends, however it ends, so does the server.
        def watch():
            sys.stdin.buffer.read()
            os._exit(0)
        threading.Thread(target=watch, daemon=True).start()

    context = None
    if args.tls != "none":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)
    loop = asyncio.get_running_loop()
    implicit = context if args.tls == "implicit" else None
    if args.silent:
        server = await asyncio.start_server(silent, "127.0.0.1", args.port, ssl=None)
    else:
        handler = Handler(args.maildir, args.refuse)
        auth = None
        if args.login:
            user, _, password = args.login.partition(":")
            auth = authenticator(user, password)

        def factory():
            return SMTP(handler, hostname="mail.test", ident="Brimlet test peer",
                        tls_context=context if args.tls == "starttls" else None,
                        require_starttls=args.tls == "starttls",
                        authenticator=auth, auth_required=auth is not None,
                        # aiosmtpd counts only STARTTLS as encryption; implicit TLS is too.
                        auth_require_tls=args.tls != "implicit", decode_data=False)

        server = await loop.create_server(factory, "127.0.0.1", args.port, ssl=implicit)
    port = server.sockets[0].getsockname()[1]
    print(f"port {port}", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
