#!/usr/bin/env python3
"""A backend double on 127.0.0.1 for the installer test: records every request as a JSON line
(method, path, apikey header) and refuses every sign-in. Writes its port to the given file."""
import json
import os
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

records_path, port_path = sys.argv[1], sys.argv[2]


class Handler(BaseHTTPRequestHandler):
    def record(self):
        line = json.dumps({"method": self.command, "path": self.path, "apikey": self.headers.get("apikey")})
        with open(records_path, "a", encoding="utf-8") as f:
            f.write(line + "\n")

    def answer(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.record()
        self.answer(404, {"message": "not found"})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(length)
        self.record()
        self.answer(400, {"error": "invalid_grant", "error_description": "Invalid login credentials"})

    def log_message(self, *args):
        pass


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(port_path + ".tmp", "w", encoding="utf-8") as f:
    f.write(str(server.server_address[1]))
os.replace(port_path + ".tmp", port_path)
server.serve_forever()
