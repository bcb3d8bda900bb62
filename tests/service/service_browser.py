"""A browser driven by a test, for the service tests: Python's websockets
client (which sends no Origin header) against the driver's endpoint.

  service_browser.py URL TOKEN COMMANDS

Logs in with TOKEN, then takes one JSON command per line from the named
pipe COMMANDS:
  {"text": {...}}                  send the object as a text message
  {"binary": PATH, "kind": N}      send the byte N followed by the file's bytes
  {"close": true}                  close the connection and end
Every message received is printed as one JSON line: {"recv": text} or
{"binary": length, "data": text decoded as UTF-8 with replacements}; the end
of the connection as {"close_code": code, "close_reason": reason}.
"""
import asyncio
import json
import sys
import threading

import websockets


def report(value):
    print(json.dumps(value), flush=True)


async def receive(ws):
    try:
        async for message in ws:
            if isinstance(message, bytes):
                report({"binary": len(message), "data": message.decode("utf-8", "replace")})
            else:
                report({"recv": message})
    except websockets.exceptions.ConnectionClosed:
        pass


def read_commands(path, loop, queue):
    with open(path, "r", encoding="utf-8") as pipe:
        for line in pipe:
            loop.call_soon_threadsafe(queue.put_nowait, line)
    loop.call_soon_threadsafe(queue.put_nowait, "")


async def main():
    url, token, commands = sys.argv[1], sys.argv[2], sys.argv[3]
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()
    # A daemon thread: the browser ends with its connection, whatever the pipe does.
    threading.Thread(target=read_commands, args=(commands, loop, queue), daemon=True).start()
    async with websockets.connect(url, ping_interval=None, max_size=None) as ws:
        report({"connected": True})
        await ws.send(json.dumps({"type": "auth", "token": token}))
        reader = asyncio.ensure_future(receive(ws))
        while not reader.done():
            command_line = asyncio.ensure_future(queue.get())
            await asyncio.wait({reader, command_line}, return_when=asyncio.FIRST_COMPLETED)
            if not command_line.done():
                command_line.cancel()
                break
            line = command_line.result()
            if not line:
                break
            command = json.loads(line)
            try:
                if "text" in command:
                    await ws.send(json.dumps(command["text"]))
                elif "binary" in command:
                    with open(command["binary"], "rb") as source:
                        await ws.send(bytes([command["kind"]]) + source.read())
                elif command.get("close"):
                    break
            except websockets.exceptions.ConnectionClosed:
                break
        await ws.close()
        await reader
    report({"close_code": ws.close_code, "close_reason": ws.close_reason})


asyncio.run(main())
