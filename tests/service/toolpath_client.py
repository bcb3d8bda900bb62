"""Browsers of the toolpath process tests: Python's websockets client, several
connections at once, following a plan.

  toolpath_client.py URL PLAN

PLAN is a JSON file with a list of steps, run in order:
  {"open": name, "token": T}      connect and log in; waits for the login reply
  {"text": name, "json": value}   send a JSON request
  {"binary": name, "hex": H}      send a binary message
  {"wait": name, "type": T, "count": N, "stage": S}
                                  wait until the connection received N texts of
                                  type T (and data.stage S when given)
  {"binaries": name, "count": N}  wait until it received N binary messages
  {"close": name}                 close the connection

Every message received is printed as one JSON line: {"conn", "recv": text} or
{"conn", "binary": hex}; "done" ends the output. A step that waits longer than
60 s ends the run with {"timeout": step}.
"""
import asyncio
import json
import sys

import websockets


def report(value):
    print(json.dumps(value), flush=True)


class Browser:
    def __init__(self, name, ws):
        self.name = name
        self.ws = ws
        self.texts = []
        self.binaries = []
        self.changed = asyncio.Event()
        self.task = asyncio.create_task(self.receive())

    async def receive(self):
        try:
            async for message in self.ws:
                if isinstance(message, bytes):
                    self.binaries.append(message)
                    report({"conn": self.name, "binary": message.hex()})
                else:
                    if message == "ping":
                        await self.ws.send("pong")
                    self.texts.append(message)
                    report({"conn": self.name, "recv": message})
                self.changed.set()
        except websockets.exceptions.ConnectionClosed:
            pass

    def count(self, kind, stage=None):
        found = 0
        for text in self.texts:
            try:
                value = json.loads(text)
            except ValueError:
                continue
            if not isinstance(value, dict) or value.get("type") != kind:
                continue
            if stage is not None and (value.get("data") or {}).get("stage") != stage:
                continue
            found += 1
        return found

    async def until(self, condition):
        while not condition():
            self.changed.clear()
            await asyncio.wait_for(self.changed.wait(), 60)


async def main():
    url = sys.argv[1]
    with open(sys.argv[2], encoding="utf-8") as plan_file:
        plan = json.load(plan_file)
    browsers = {}
    for step in plan:
        try:
            if "open" in step:
                ws = await websockets.connect(url, ping_interval=None, max_size=None)
                browser = Browser(step["open"], ws)
                browsers[step["open"]] = browser
                await ws.send(json.dumps({"type": "auth", "token": step["token"]}))
                await browser.until(lambda b=browser: any('"code":"20000001"' in t for t in b.texts))
            elif "text" in step:
                await browsers[step["text"]].ws.send(json.dumps(step["json"]))
            elif "binary" in step:
                await browsers[step["binary"]].ws.send(bytes.fromhex(step["hex"]))
            elif "wait" in step:
                browser = browsers[step["wait"]]
                await browser.until(
                    lambda b=browser: b.count(step["type"], step.get("stage")) >= step.get("count", 1))
            elif "binaries" in step:
                browser = browsers[step["binaries"]]
                await browser.until(lambda b=browser: len(b.binaries) >= step["count"])
            elif "close" in step:
                await browsers[step["close"]].ws.close()
        except asyncio.TimeoutError:
            report({"timeout": step})
            break
    for browser in browsers.values():
        await browser.ws.close()
        await browser.task
    report({"done": True})


asyncio.run(main())
