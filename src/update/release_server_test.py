#!/usr/bin/python3
"""Loopback release server for the update tests.

Serves files from a directory and logs each request line with its
User-Agent. Special paths:
  /status/<code>   answers that status
  /redirect?to=URL answers 302 to URL
  /slow/<name>     sends the first half of the file, then waits until the
                   file "release" exists in the directory, then the rest
  /hang            answers nothing until "release" exists
Prints the port on standard output once it listens.
"""
import http.server
import os
import sys
import threading
import time
import urllib.parse

root, log_path = sys.argv[1], sys.argv[2]
log_lock = threading.Lock()


def wait_release(limit=60.0):
    until = time.monotonic() + limit
    while time.monotonic() < until:
        if os.path.exists(os.path.join(root, "release")):
            return
        time.sleep(0.02)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, body, headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        with log_lock, open(log_path, "a") as f:
            f.write("%s %s UA=%s\n" % (self.command, self.path, self.headers.get("User-Agent", "")))
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        if path.startswith("/status/"):
            self.reply(int(path[len("/status/"):]), b"no")
            return
        if path == "/redirect":
            to = urllib.parse.parse_qs(url.query)["to"][0]
            self.reply(302, b"", [("Location", to)])
            return
        if path == "/hang":
            wait_release()
            self.reply(200, b"{}")
            return
        slow = path.startswith("/slow/")
        name = path[len("/slow/"):] if slow else path.lstrip("/")
        full = os.path.join(root, name)
        if not name or not os.path.isfile(full):
            self.reply(404, b"not found")
            return
        with open(full, "rb") as f:
            body = f.read()
        if not slow:
            self.reply(200, body)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        half = len(body) // 2
        self.wfile.write(body[:half])
        self.wfile.flush()
        wait_release()
        self.wfile.write(body[half:])


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
