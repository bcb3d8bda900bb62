"""A scripted MQTT 3.1.1 peer on 127.0.0.1 (port printed as "port N").
  silent   accepts connections, prints "accepted" and never answers (a connect that hangs)
  dup      answers CONNECT and SUBSCRIBE, then sends one PUBLISH with the
           duplicate, QoS 1 and retain flags on topic "dup/topic", payload "again"
"""
import socket
import sys
import threading


def read_packet(conn):
    head = conn.recv(1)
    if not head:
        return None, b""
    length, shift = 0, 0
    while True:
        byte = conn.recv(1)[0]
        length |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            break
    body = b""
    while len(body) < length:
        chunk = conn.recv(length - len(body))
        if not chunk:
            return None, b""
        body += chunk
    return head[0], body


def serve_dup(conn):
    while True:
        kind, body = read_packet(conn)
        if kind is None:
            return
        if kind >> 4 == 1:  # CONNECT
            conn.sendall(bytes([0x20, 2, 0, 0]))
        elif kind >> 4 == 8:  # SUBSCRIBE
            conn.sendall(bytes([0x90, 3]) + body[:2] + bytes([1]))
            topic = b"dup/topic"
            payload = b"again"
            variable = len(topic).to_bytes(2, "big") + topic + (7).to_bytes(2, "big") + payload
            conn.sendall(bytes([0x3B, len(variable)]) + variable)
        elif kind >> 4 == 12:  # PINGREQ
            conn.sendall(bytes([0xD0, 0]))


def main():
    mode = sys.argv[1]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("port", listener.getsockname()[1], flush=True)
    held = []
    while True:
        conn, _ = listener.accept()
        held.append(conn)
        print("accepted", flush=True)
        if mode == "dup":
            threading.Thread(target=serve_dup, args=(conn,), daemon=True).start()


main()
