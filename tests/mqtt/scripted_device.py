"""A remote machine for the MQTT device gateway tests, on a private broker.

  scripted_device.py BROKER_PORT DEVICE FOLDER CERT KEY CA

Runs an artifact store on loopback (plain HTTP uploads on the printed
"port N", HTTPS downloads with CERT/KEY) and an MQTT device (python3-paho-mqtt)
that:
  - on every connection subscribes "cnc/DEVICE/cmd" and "test/DEVICE/control"
    and publishes an Idle status with bootId "boot-1" and the next statusSeq;
  - answers each command with a "cmd_ack" on "cnc/DEVICE/notify" (ok true,
    the command echoed in "data"); for "prepare_job" it first downloads the
    first file over HTTPS (trusting CA) and acks ok only when its SHA-256
    matches the manifest's;
  - obeys control messages: {"op":"status","payload":{...}} publishes that
    status, {"op":"silent","value":true} stops answering.
Every command received is appended to FOLDER/commands.log as one JSON line.
"""
import hashlib
import http.server
import json
import os
import ssl
import sys
import threading
import urllib.request

import paho.mqtt.client as mqtt

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from multipart_form import multipart_file  # noqa: E402

BROKER_PORT, DEVICE, FOLDER, CERT, KEY, CA = sys.argv[1:7]
STORE = os.path.join(FOLDER, "store")
os.makedirs(STORE, exist_ok=True)
state = {"seq": 0, "silent": False, "announced": False, "https_port": 0}
lock = threading.Lock()


class Upload(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        name, data = multipart_file(self.headers.get("Content-Type", ""), body)
        if not name:
            self.answer(400, b"{}")
            return
        key = hashlib.sha256(data).hexdigest()[:16] + "-" + os.path.basename(name)
        with open(os.path.join(STORE, key), "wb") as out:
            out.write(data)
        url = "https://127.0.0.1:%d/files/%s" % (state["https_port"], key)
        self.answer(200, json.dumps({"url": url}).encode())

    def do_GET(self):
        path = os.path.join(STORE, os.path.basename(self.path))
        if not self.path.startswith("/files/") or not os.path.isfile(path):
            self.answer(404, b"")
            return
        with open(path, "rb") as f:
            self.answer(200, f.read())


def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()


downloads = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Upload)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
downloads.socket = context.wrap_socket(downloads.socket, server_side=True)
state["https_port"] = downloads.server_address[1]
serve(downloads)
uploads = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Upload)
serve(uploads)
fetch_context = ssl.create_default_context(cafile=CA)


def record(entry):
    with lock, open(os.path.join(FOLDER, "commands.log"), "a") as log:
        log.write(json.dumps(entry) + "\n")


def publish_status(client, payload=None):
    with lock:
        state["seq"] += 1
        seq = state["seq"]
    if payload is None:
        payload = {"state": "Idle", "grbl_online": True, "bootId": "boot-1", "statusSeq": seq,
                   "pos": {"x": 1, "y": 2, "z": 3}, "source": "scripted-device"}
    client.publish("cnc/%s/status" % DEVICE, json.dumps(payload), qos=1)


def on_connect(client, userdata, flags, rc):
    client.subscribe([("cnc/%s/cmd" % DEVICE, 1), ("test/%s/control" % DEVICE, 1)])


def on_subscribe(client, userdata, mid, granted):
    publish_status(client)
    if not state["announced"]:
        state["announced"] = True
        print("port", uploads.server_address[1], flush=True)


def answer(client, command):
    ack = {"type": "cmd_ack", "reqId": command.get("reqId"), "ok": True, "code": "0",
           "data": {"cmd": command.get("cmd")}, "source": "scripted-device"}
    if command.get("cmd") == "prepare_job":
        entry = command["files"][0]
        body = urllib.request.urlopen(entry["url"], context=fetch_context, timeout=20).read()
        digest = hashlib.sha256(body).hexdigest()
        ack["ok"] = digest == entry["sha256"] and len(body) == entry["sizeBytes"]
        ack["data"]["sha256"] = digest
        record({"fetched": entry["url"], "sha256": digest, "match": ack["ok"]})
    client.publish("cnc/%s/notify" % DEVICE, json.dumps(ack), qos=1)


def on_message(client, userdata, message):
    payload = json.loads(message.payload)
    if message.topic.startswith("test/"):
        if payload.get("op") == "status":
            publish_status(client, payload.get("payload"))
        elif payload.get("op") == "silent":
            state["silent"] = bool(payload.get("value"))
        return
    record({"topic": message.topic, "command": payload})
    if not state["silent"]:
        answer(client, payload)


client = mqtt.Client(client_id="device-" + DEVICE, clean_session=True)
client.on_connect = on_connect
client.on_subscribe = on_subscribe
client.on_message = on_message
client.reconnect_delay_set(min_delay=1, max_delay=1)
client.connect("127.0.0.1", int(BROKER_PORT), keepalive=20)
client.loop_forever(retry_first_connection=True)
