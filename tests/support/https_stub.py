#!/usr/bin/env python3
"""A small HTTP(S) server for the transport tests, on 127.0.0.1 at a port the
system picks (printed as "PORT <n>" on standard output).

  https_stub.py --routes FILE --report FILE [--cert PEM --key PEM] [--silent-handshake]

The routes file is a JSON list; each entry may give "method" and "path" (the
request target, or the path before "?") to match, and "status", "body"
(text) or "body_size" (that many "x" bytes), "headers" (list of [name, value]),
"delay_ms" (before answering), "drip_ms" (between body bytes), "silence"
(answer nothing until the client goes), "reset_after" (send that many body
bytes of a longer announced body, then reset the connection),
"reset_on_request" (reset as soon as the request head has arrived) and
"keep_alive" (answer without "Connection: close" and keep the connection
open for the client's next request). Requests without a route get 404.

Every request is appended to the report file as one JSON line: the request
line, the header lines as received, the body length (-1 when the connection
was reset before the body), the first 64 KiB of the body and the number of
the connection it came on (1 for the first connection accepted).

With --silent-handshake the server accepts connections and never answers,
not even the TLS handshake; each connection is reported with an empty
request line.
"""
import argparse
import http.server
import json
import select
import socket
import ssl
import struct
import sys
import threading
import time

REPORT_BODY_LIMIT = 65536
READ_CHUNK = 1 << 20


def linger_reset(sock):
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    try:
        sock.close()
    except OSError:
        pass


def wait_until_closed(sock):
    """Reads and drops whatever the client sends until it closes."""
    while True:
        try:
            ready, _, _ = select.select([sock], [], [], 0.5)
            if ready and not sock.recv(65536):
                return
        except (OSError, ValueError, ssl.SSLError):
            return


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False

    def __init__(self, routes, report, context, silent_handshake):
        self.routes = routes
        self.report_path = report
        self.report_lock = threading.Lock()
        self.connections = 0
        self.context = context
        self.silent_handshake = silent_handshake
        super().__init__(("127.0.0.1", 0), Handler)

    def finish_request(self, request, client_address):
        if self.silent_handshake:
            self.report({"request_line": "", "headers": [], "body_length": -1, "body": ""})
            wait_until_closed(request)
            return
        if self.context is not None:
            request.settimeout(60)
            try:
                request = self.context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        self.RequestHandlerClass(request, client_address, self)

    def handle_error(self, request, client_address):
        pass

    def route_for(self, method, target):
        path = target.split("?", 1)[0]
        for route in self.routes:
            if route.get("method", method) != method:
                continue
            if route.get("path") in (target, path):
                return route
        return {"status": 404, "body": "no route"}

    def next_connection(self):
        with self.report_lock:
            self.connections += 1
            return self.connections

    def report(self, entry):
        with self.report_lock:
            with open(self.report_path, "a", encoding="utf-8") as out:
                out.write(json.dumps(entry) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        self.connection_number = self.server.next_connection()

    def handle_one_request(self):
        try:
            self.raw_requestline = self.rfile.readline(65537)
            if not self.raw_requestline:
                self.close_connection = True
                return
            if not self.parse_request():
                return
            self.answer()
        except (OSError, ssl.SSLError, ValueError):
            self.close_connection = True

    def answer(self):
        self.close_connection = True
        route = self.server.route_for(self.command, self.path)
        entry = {
            "request_line": self.requestline,
            "headers": ["%s: %s" % (name, value) for name, value in self.headers.items()],
            "connection": self.connection_number,
        }
        if route.get("reset_on_request"):
            entry["body_length"] = -1
            entry["body"] = ""
            self.server.report(entry)
            linger_reset(self.connection)
            return
        remaining = int(self.headers.get("Content-Length", "0"))
        length = 0
        kept = bytearray()
        while remaining > 0:
            chunk = self.rfile.read(min(remaining, READ_CHUNK))
            if not chunk:
                break
            remaining -= len(chunk)
            length += len(chunk)
            if len(kept) < REPORT_BODY_LIMIT:
                kept += chunk[: REPORT_BODY_LIMIT - len(kept)]
        entry["body_length"] = length
        entry["body"] = kept.decode("latin-1")
        self.server.report(entry)

        if route.get("delay_ms"):
            time.sleep(route["delay_ms"] / 1000.0)
        if route.get("silence"):
            wait_until_closed(self.connection)
            return
        if "body_size" in route:
            body = b"x" * int(route["body_size"])
        else:
            body = route.get("body", "").encode("utf-8")
        head = "HTTP/1.1 %d Stub\r\nContent-Length: %d\r\n" % (route.get("status", 200), len(body))
        if route.get("keep_alive"):
            self.close_connection = self.headers.get("Connection", "").lower() == "close"
        else:
            head += "Connection: close\r\n"
        for name, value in route.get("headers", []):
            head += "%s: %s\r\n" % (name, value)
        self.wfile.write((head + "\r\n").encode("latin-1"))
        if "reset_after" in route:
            self.wfile.write(body[: int(route["reset_after"])])
            linger_reset(self.connection)
            return
        if route.get("drip_ms"):
            for i in range(len(body)):
                self.wfile.write(body[i : i + 1])
                time.sleep(route["drip_ms"] / 1000.0)
            return
        self.wfile.write(body)


def server_context(cert, key):
    """The TLS context of a peer given a certificate, or None for plain HTTP."""
    if not cert:
        return None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


def serve(server):
    """Tells the test the port on standard output, then serves until killed."""
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever(poll_interval=0.2)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--routes", required=True)
    parser.add_argument("--report", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--silent-handshake", action="store_true")
    args = parser.parse_args()
    with open(args.routes, encoding="utf-8") as source:
        routes = json.load(source)
    serve(Server(routes, args.report, server_context(args.cert, args.key), args.silent_handshake))


if __name__ == "__main__":
    sys.exit(main())
