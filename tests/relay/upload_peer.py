"""Loopback upload endpoint for the G-code upload adapter (port printed as
"port N"). The request path picks the answer:
  /ok        stores the uploaded file and its header in <folder>, answers
             {"url": "https://cdn.example.test/<name>?sig=1"}
  /403 /500  that status with a body holding the secret text "server-secret-body"
  /redirect  302 to /ok
  /huge      200 with a 10 MiB JSON answer
  /nourl     200 with {"name": "x"}
  /junk      200 with "not json"
  /stall     reads the request and never answers
"""
import http.server
import json
import os
import sys
import threading
import time
from urllib.parse import quote

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from multipart_form import multipart_file  # noqa: E402

FOLDER = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, extra=None):
        self.send_response(status)
        for key, value in (extra or {}).items():
            self.send_header(key, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        with open(os.path.join(FOLDER, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        if self.path == "/stall":
            time.sleep(3600)
            return
        if self.path == "/ok":
            name, data = multipart_file(self.headers.get("Content-Type", ""), body)
            with open(os.path.join(FOLDER, "received.bin"), "wb") as out:
                out.write(data)
            with open(os.path.join(FOLDER, "received.txt"), "w") as out:
                out.write(json.dumps({"name": name, "authorization": self.headers.get("Authorization", "")}))
            self.answer(200, json.dumps({"url": "https://cdn.example.test/" + quote(name) + "?sig=1"}).encode())
        elif self.path in ("/403", "/500"):
            self.answer(int(self.path[1:]), b"server-secret-body")
        elif self.path == "/redirect":
            self.answer(302, b"", {"Location": "/ok"})
        elif self.path == "/huge":
            self.answer(200, b'{"url": "https://cdn.example.test/x", "pad": "' + b"x" * (10 << 20) + b'"}')
        elif self.path == "/nourl":
            self.answer(200, b'{"name": "x"}')
        else:
            self.answer(200, b"not json")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print("port", server.server_address[1], flush=True)
server.serve_forever()
