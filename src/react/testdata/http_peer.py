#!/usr/bin/python3
"""An HTTP receiver on loopback for the webhook action's tests.

Prints "ready PORT" once it serves, then one JSON line per request:
{"method", "path", "content_type", "authorization", "body", "running"}
where running counts the requests being answered at that moment. Paths:
  /ok                  204
  /missing             404
  /redirect?to=URL     302 to URL (a relative URL stays on this server)
  /temporary?to=URL    307 to URL
  /silent              never answers
  /held                answers 200 once the file named by --release exists
With --cert and --key it speaks TLS.
"""
import argparse
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
running = 0
release = None


def log(**record):
    with lock:
        sys.stdout.write(json.dumps(record, ensure_ascii=False) + "\n")
        sys.stdout.flush()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, code, headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def handle_any(self):
        global running
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        url = urllib.parse.urlsplit(self.path)
        with lock:
            running += 1
            now = running
        log(method=self.command, path=url.path, content_type=self.headers.get("Content-Type"),
            authorization=self.headers.get("Authorization"), body=body, running=now)
        try:
            query = urllib.parse.parse_qs(url.query)
            if url.path == "/ok":
                self.send_response(204)
                self.end_headers()
            elif url.path == "/missing":
                self.answer(404)
            elif url.path in ("/redirect", "/temporary"):
                code = 302 if url.path == "/redirect" else 307
                self.answer(code, [("Location", query["to"][0])])
            elif url.path == "/silent":
                time.sleep(60)
            elif url.path == "/held":
                while not os.path.exists(release):
                    time.sleep(0.02)
                self.answer(200)
            else:
                self.answer(500)
        finally:
            with lock:
                running -= 1

    do_GET = handle_any
    do_POST = handle_any


def main():
    global release
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--release", default="/nonexistent")
    args = ap.parse_args()
    release = args.release
    srv = ThreadingHTTPServer((args.host, 0), Handler)
    srv.daemon_threads = True
    if args.cert:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(args.cert, args.key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    print("ready", srv.server_address[1], flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
