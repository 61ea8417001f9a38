#!/usr/bin/env python3
"""Local HTTP server for the plugin window tests: JSON, redirects, a slow
event stream, a request whose answer never comes, and hostile answers (a
bad status, a body that never ends) whose connections it counts while they
are open. Prints its port."""
import http.server
import json
import sys
import threading
import time

live_lock = threading.Lock()
live = 0  # connections of hostile answers that are still open


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    tracked = False

    def log_message(self, *args):
        sys.stderr.write("%s %s\n" % (self.command, self.path))

    def track(self):
        global live
        if not self.tracked:
            self.tracked = True
            with live_lock:
                live += 1

    def finish(self):
        global live
        try:
            super().finish()
        finally:
            if self.tracked:
                with live_lock:
                    live -= 1

    def send(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/json":
            self.send(200, json.dumps({"tip": 7, "ok": True}).encode(), [("Content-Type", "application/json")])
        elif self.path == "/redirect":
            self.send(302, headers=[("Location", "/json")])
        elif self.path == "/redirect-out":
            self.send(302, headers=[("Location", "http://192.0.2.1/json")])
        elif self.path == "/events":
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            for i in range(3):
                self.wfile.write(("data: %d\n\n" % i).encode())
                self.wfile.flush()
                time.sleep(0.4)
            self.close_connection = True
        elif self.path == "/hang":
            time.sleep(30)
        elif self.path == "/status-999":
            self.track()
            self.wfile.write(b"HTTP/1.1 999 Odd\r\nContent-Length: 1\r\n\r\nx")
            self.wfile.flush()
        elif self.path == "/endless":
            self.track()
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.end_headers()
            try:
                while True:
                    self.wfile.write(b"data: x\n\n")
                    self.wfile.flush()
                    time.sleep(0.05)
            except OSError:
                self.close_connection = True
        elif self.path == "/open-count":
            with live_lock:
                n = live
            self.send(200, str(n).encode())
        else:
            self.send(404, b"not found")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("port %d" % server.server_address[1], flush=True)
server.serve_forever()
