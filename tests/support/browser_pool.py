"""Browser stand-ins for the service tests: several connections of Python's
websockets client (which sends no Origin header) to the driver's endpoint,
driven by a command file the test appends to.

  browser_pool.py URL COUNT COMMAND_FILE

Prints one JSON line per happening, each with "client" (0-based) and "t"
(CLOCK_MONOTONIC seconds, the clock of std::chrono::steady_clock):
  {"connected": true}            the connection is open
  {"recv": text}                 a text message
  {"binary": length}             a binary message
  {"close_code": c, "close_reason": r}   the connection ended
  {"error": text}                a command failed
Commands, one JSON object a line, each with "client":
  {"text": t}                    send a text message
  {"text": t, "after": s}        send it as soon as a text message holding s
                                 arrives (at once within the receiving task,
                                 as a page that acts on a reply)
  {"file": path}                 send the file's bytes as one binary message
  {"oversize": n}                write the head of a binary frame announcing n
                                 payload bytes and a few of them, no more
  {"close": true}                close the connection
  {"pause": true}                stop reading from the connection (what the
                                 driver sends stays in the socket buffers)
  {"resume": true}               read again
"""
import asyncio
import json
import os
import struct
import sys
import time

import websockets


def report(client, value):
    value["client"] = client
    value["t"] = time.monotonic()
    print(json.dumps(value), flush=True)


# Per client: [(substring, text)] to send when a message holding it arrives.
triggers = {}


async def receive(client, ws):
    try:
        async for message in ws:
            if isinstance(message, bytes):
                report(client, {"binary": len(message)})
            else:
                report(client, {"recv": message})
                waiting = triggers.get(client, [])
                for trigger in [t for t in waiting if t[0] in message]:
                    waiting.remove(trigger)
                    await ws.send(trigger[1])
    except websockets.exceptions.ConnectionClosed:
        pass
    report(client, {"close_code": ws.close_code, "close_reason": ws.close_reason})


def frame_head(opcode, length):
    """A masked client frame head announcing `length` bytes (mask key 0)."""
    if length < 126:
        return bytes([0x80 | opcode, 0x80 | length]) + b"\0\0\0\0"
    if length < 65536:
        return bytes([0x80 | opcode, 0x80 | 126]) + struct.pack("!H", length) + b"\0\0\0\0"
    return bytes([0x80 | opcode, 0x80 | 127]) + struct.pack("!Q", length) + b"\0\0\0\0"


async def command(clients, line):
    entry = json.loads(line)
    client = entry["client"]
    ws = clients[client]
    try:
        if "text" in entry and "after" in entry:
            triggers.setdefault(client, []).append((entry["after"], entry["text"]))
        elif "text" in entry:
            await ws.send(entry["text"])
        elif "file" in entry:
            with open(entry["file"], "rb") as source:
                await ws.send(source.read())
        elif "oversize" in entry:
            ws.transport.write(frame_head(0x2, entry["oversize"]) + b"\x01G0")
        elif "close" in entry:
            await ws.close()
        elif "pause" in entry:
            ws.transport.pause_reading()
        elif "resume" in entry:
            ws.transport.resume_reading()
    except Exception as failure:  # reported to the test, which decides
        report(client, {"error": repr(failure)})


async def main():
    url, count, commands = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    clients = []
    tasks = []
    for client in range(count):
        ws = await websockets.connect(url, ping_interval=None, max_size=None, max_queue=None)
        clients.append(ws)
        report(client, {"connected": True})
        tasks.append(asyncio.create_task(receive(client, ws)))
    offset = 0
    pending = b""
    while True:
        try:
            with open(commands, "rb") as source:
                source.seek(offset)
                chunk = source.read()
        except FileNotFoundError:
            chunk = b""
        offset += len(chunk)
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            if line.strip():
                await command(clients, line.decode("utf-8"))
        if all(task.done() for task in tasks):
            return
        await asyncio.sleep(0.005)


if __name__ == "__main__":
    os.environ.setdefault("PYTHONUNBUFFERED", "1")
    asyncio.run(main())
