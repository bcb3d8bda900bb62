"""WebSocket front for a TCP MQTT broker: accepts ws:// connections with the
subprotocol "mqtt" on 127.0.0.1 (port chosen by the system, printed as
"port N") and pipes each one to 127.0.0.1:<broker port>, sending the
broker's MQTT packets one per WebSocket message."""
import asyncio
import sys

import websockets


def packet_size(data):
    """Length of the first MQTT packet in `data`, None while its header is incomplete."""
    length, shift = 0, 0
    for index in range(1, min(len(data), 5)):
        byte = data[index]
        length |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return 1 + index + length
    return None


async def pipe(websocket, path, broker_port):
    reader, writer = await asyncio.open_connection("127.0.0.1", broker_port)

    async def upstream():
        async for message in websocket:
            writer.write(message if isinstance(message, bytes) else message.encode())
            await writer.drain()
        writer.close()

    async def downstream():
        # One MQTT packet per WebSocket message, as WebSocket brokers send them.
        pending = b""
        while True:
            data = await reader.read(65536)
            if not data:
                break
            pending += data
            while True:
                size = packet_size(pending)
                if size is None or len(pending) < size:
                    break
                await websocket.send(pending[:size])
                pending = pending[size:]
        await websocket.close()

    await asyncio.gather(upstream(), downstream(), return_exceptions=True)


async def main():
    broker_port = int(sys.argv[1])
    server = await websockets.serve(lambda ws, path: pipe(ws, path, broker_port), "127.0.0.1", 0,
                                    subprotocols=["mqtt"])
    port = server.sockets[0].getsockname()[1]
    print("port", port, flush=True)
    await asyncio.Future()


asyncio.run(main())
