#!/usr/bin/python3
"""An SMTP server on loopback for the e-mail action's tests.

Prints "ready PORT" once it serves, then one JSON line per command it
received: {"cmd": "EHLO", "arg": "localhost"}, ..., {"cmd": "DATA",
"content": "..."}, and {"cmd": "CLOSED"} when a client's connection ends. With --cert and --key it offers STARTTLS.
"""
import argparse
import json
import socket
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult

out_lock = threading.Lock()


def log(**record):
    with out_lock:
        sys.stdout.write(json.dumps(record, ensure_ascii=False) + "\n")
        sys.stdout.flush()


class Handler:
    async def handle_DATA(self, server, session, envelope):
        log(cmd="DATA", content=envelope.original_content.decode("utf-8", "replace"))
        return "250 OK"


class LoggingSMTP(SMTP):
    greeted = False

    def connection_lost(self, exc):
        # Only connections of a client: the controller's own probe says nothing.
        if self.greeted:
            log(cmd="CLOSED")
        super().connection_lost(exc)

    async def smtp_EHLO(self, arg):
        self.greeted = True
        log(cmd="EHLO", arg=arg)
        return await super().smtp_EHLO(arg)

    async def smtp_HELO(self, arg):
        self.greeted = True
        log(cmd="HELO", arg=arg)
        return await super().smtp_HELO(arg)

    async def smtp_STARTTLS(self, arg):
        log(cmd="STARTTLS")
        return await super().smtp_STARTTLS(arg)

    async def smtp_AUTH(self, arg):
        log(cmd="AUTH", arg=(arg or "").split(" ")[0], tls=self._tls_protocol is not None)
        return await super().smtp_AUTH(arg)

    async def smtp_MAIL(self, arg):
        log(cmd="MAIL", arg=arg)
        return await super().smtp_MAIL(arg)

    async def smtp_RCPT(self, arg):
        log(cmd="RCPT", arg=arg)
        return await super().smtp_RCPT(arg)

    async def smtp_QUIT(self, arg):
        log(cmd="QUIT")
        return await super().smtp_QUIT(arg)


def authenticator(server, session, envelope, mechanism, auth_data):
    log(cmd="CREDENTIALS", mechanism=mechanism,
        user=auth_data.login.decode(), password=auth_data.password.decode())
    return AuthResult(success=True)


class LoggingController(Controller):
    def factory(self):
        return LoggingSMTP(self.handler, **self.SMTP_kwargs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()

    s = socket.socket()
    s.bind((args.host, 0))
    port = s.getsockname()[1]
    s.close()

    kwargs = dict(authenticator=authenticator, auth_require_tls=False)
    if args.cert:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(args.cert, args.key)
        kwargs["tls_context"] = ctx
    controller = LoggingController(Handler(), hostname=args.host, port=port, **kwargs)
    controller.start()
    print("ready", port, flush=True)
    try:
        sys.stdin.read()
    finally:
        controller.stop()


if __name__ == "__main__":
    main()
