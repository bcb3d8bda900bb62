"""Two browsers against the driver's endpoint (python3-websockets): the
first logs in with TOKEN_A and registers USER locally; the second logs in
with TOKEN_B and tries to take USER in MQTT mode, then to control the
machine. Every reply the second browser receives is printed as one JSON
line {"recv": ...}; the first browser's registration reply as {"owner": ...},
and its replies in MQTT mode afterwards as {"owner_recv": ...}.

  mqtt_mode_client.py URL TOKEN_A TOKEN_B USER DEVICE
"""
import asyncio
import json
import sys

import websockets

URL, TOKEN_A, TOKEN_B, USER, DEVICE = sys.argv[1:6]


async def reply(ws):
    while True:
        message = await asyncio.wait_for(ws.recv(), 30)
        if message in ("ping", "pong"):
            continue
        parsed = json.loads(message)
        if parsed.get("type") in ("APP_VERSION", "MQTT_BRIDGE_EVENT", "DEVICE_STATUS_CHANGE"):
            continue
        return parsed


async def login(token):
    ws = await websockets.connect(URL, ping_interval=None)
    await ws.send(json.dumps({"type": "auth", "token": token}))
    assert (await reply(ws))["code"] == "20000001"
    return ws


async def main():
    owner = await login(TOKEN_A)
    await owner.send(json.dumps({"action": "registerUserInfo", "userId": USER}))
    print(json.dumps({"owner": await reply(owner)}), flush=True)
    intruder = await login(TOKEN_B)
    for request in (
        {"action": "registerUserInfo", "userId": USER, "connectionType": 3, "deviceId": DEVICE},
        {"action": "changeConnectionType", "connectionType": 3},
        {"action": "changeConnectionType", "connectionType": 1},
        {"action": "home"},
        {"action": "connect", "port": "/dev/ttyUSB0"},
    ):
        await intruder.send(json.dumps(request))
        print(json.dumps({"recv": await reply(intruder)}), flush=True)
    await intruder.close()
    # The owner itself may enter MQTT mode and come back to the local machine.
    for request in (
        {"action": "registerUserInfo", "userId": USER, "connectionType": 3, "deviceId": DEVICE},
        {"action": "changeConnectionType", "connectionType": 1},
        {"action": "home"},
    ):
        await owner.send(json.dumps(request))
        print(json.dumps({"owner_recv": await reply(owner)}), flush=True)
    await owner.close()
    print(json.dumps({"done": True}), flush=True)


asyncio.run(main())
