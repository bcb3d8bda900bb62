"""A browser stand-in for the service tests: Python's websockets client
(which sends no Origin header) against the driver's endpoint.

  service_client.py URL MODE [TOKEN]

Every message received is printed as one JSON line {"recv": text}; the end
of the connection as {"close_code": code, "close_reason": reason}.

Modes:
  login   log in with TOKEN and send requests right behind the login message
  hang    log in with TOKEN and wait for the driver to close
  idle    send nothing and wait for the driver to close
"""
import asyncio
import json
import sys

import websockets

REQUESTS = [
    {"action": "registerUserInfo", "userId": "tester"},
    {"action": "checkDriverVersion"},
    {"action": "serials"},
    {"action": "warpDrive"},
]


def report(value):
    print(json.dumps(value), flush=True)


async def main():
    url, mode = sys.argv[1], sys.argv[2]
    token = sys.argv[3] if len(sys.argv) > 3 else ""
    async with websockets.connect(url, ping_interval=None, max_size=None) as ws:
        report({"connected": True})
        if mode in ("login", "hang"):
            await ws.send(json.dumps({"type": "auth", "token": token}))
        if mode == "login":
            await ws.send("ping")
            for request in REQUESTS:
                await ws.send(json.dumps(request))
        try:
            async for message in ws:
                report({"recv": message})
                if mode == "login" and message.startswith('{"code":"20010002"'):
                    break
        except websockets.exceptions.ConnectionClosed:
            pass
    report({"close_code": ws.close_code, "close_reason": ws.close_reason})


asyncio.run(main())
