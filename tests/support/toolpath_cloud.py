#!/usr/bin/env python3
"""A scripted toolpath cloud for the toolpath service tests, on 127.0.0.1 at a
port the system picks (printed as "PORT <n>" on standard output).

  toolpath_cloud.py --script FILE --report FILE [--cert PEM --key PEM]

The script is a JSON list of routes: {"method", "path", "answers": [...]}.
Each request to a route takes its next answer; the last one repeats. An
answer gives "status" and one of "json" (any value, sent compact), "text"
(sent as UTF-8), "hex" (bytes), "file" (the bytes of that file, read when
asked for) or "fill" + "size" (that many copies of one character); "silence" answers nothing until the client goes, "reset_after"
sends that many bytes of the announced body and resets the connection,
"reset" resets as soon as the request has arrived. Requests without a route
get 404 with an empty body.

Every request is appended to the report file as one JSON line: method, path,
header lines, body length, SHA-256 of the body and its first 64 KiB.
"""
import argparse
import hashlib
import json
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import https_stub  # noqa: E402  (connection handling, TLS and resets)

REPORT_BODY_LIMIT = 65536
READ_CHUNK = 1 << 20


class Server(https_stub.Server):
    def __init__(self, routes, report, context):
        super().__init__([], report, context, False)
        self.RequestHandlerClass = Handler
        self.script = routes
        self.taken = [0] * len(routes)
        self.lock = threading.Lock()

    def answer_for(self, method, path, entry):
        with self.lock:
            for index, route in enumerate(self.script):
                if route["method"] == method and route["path"] == path:
                    answers = route["answers"]
                    answer = answers[min(self.taken[index], len(answers) - 1)]
                    self.taken[index] += 1
                    break
            else:
                answer = {"status": 404, "text": ""}
            # Reported under the same lock, so the report's order is the
            # order in which answers were taken.
            with open(self.report_path, "a", encoding="utf-8") as out:
                out.write(json.dumps(entry) + "\n")
        return answer


class Handler(https_stub.Handler):
    def answer(self):
        self.close_connection = True
        remaining = int(self.headers.get("Content-Length", "0"))
        digest = hashlib.sha256()
        length = 0
        kept = bytearray()
        while remaining > 0:
            chunk = self.rfile.read(min(remaining, READ_CHUNK))
            if not chunk:
                break
            remaining -= len(chunk)
            length += len(chunk)
            digest.update(chunk)
            if len(kept) < REPORT_BODY_LIMIT:
                kept += chunk[: REPORT_BODY_LIMIT - len(kept)]
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": ["%s: %s" % (name, value) for name, value in self.headers.items()],
            "body_length": length,
            "body_sha256": digest.hexdigest(),
            "body": kept.decode("latin-1"),
        }
        answer = self.server.answer_for(self.command, self.path, entry)
        if answer.get("reset"):
            https_stub.linger_reset(self.connection)
            return
        if answer.get("silence"):
            https_stub.wait_until_closed(self.connection)
            return
        if "json" in answer:
            body = json.dumps(answer["json"], separators=(",", ":"), ensure_ascii=False).encode("utf-8")
        elif "hex" in answer:
            body = bytes.fromhex(answer["hex"])
        elif "file" in answer:
            with open(answer["file"], "rb") as source:
                body = source.read()
        elif "fill" in answer:
            body = answer["fill"].encode("latin-1") * int(answer["size"])
        else:
            body = answer.get("text", "").encode("utf-8")
        head = "HTTP/1.1 %d Cloud\r\nContent-Length: %d\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" % (
            answer.get("status", 200), len(body))
        self.wfile.write(head.encode("latin-1"))
        if "reset_after" in answer:
            self.wfile.write(body[: int(answer["reset_after"])])
            self.wfile.flush()
            https_stub.linger_reset(self.connection)
            return
        self.wfile.write(body)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--report", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    with open(args.script, encoding="utf-8") as source:
        routes = json.load(source)
    https_stub.serve(Server(routes, args.report, https_stub.server_context(args.cert, args.key)))


if __name__ == "__main__":
    sys.exit(main())
