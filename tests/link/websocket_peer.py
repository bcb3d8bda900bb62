#!/usr/bin/env python3
"""An independent WebSocket client (the `websockets` library) for the server
tests. It runs one scenario against ws://127.0.0.1:<port>/ws, prints what it
did, and exits 0 when every expectation held, 1 otherwise.

The server side of the test answers a text with "echo:" + text when it is at
most 1024 bytes, else with "digest:<length>:<sha256 hex>"; a binary message of
at most 1 MiB with the same bytes, a larger one with the digest text; and the
text "close:<code>:<reason>" by closing with that code and reason.
"""
import asyncio
import hashlib
import os
import sys

import websockets


class Failed(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise Failed(what)
    print("ok", what, flush=True)


def digest(data):
    return "digest:%d:%s" % (len(data), hashlib.sha256(data).hexdigest())


def connect(uri):
    return websockets.connect(uri, max_size=None, compression=None, origin="http://localhost:3000",
                              open_timeout=10, close_timeout=10)


async def conversation(uri):
    async with connect(uri) as ws:
        await ws.send("hello ü 世界")
        expect(await ws.recv() == "echo:hello ü 世界", "text echo")

        for size in (0, 125, 126, 65535, 65536, 300000):
            data = os.urandom(size)
            await ws.send(data)
            expect(await ws.recv() == data, "binary echo of %d bytes" % size)

        await ws.send(["frag-", "ment-", "ed ü"])
        expect(await ws.recv() == "echo:frag-ment-ed ü", "fragmented text")
        await ws.send([b"ab", b"cd", b"ef"])
        expect(await ws.recv() == b"abcdef", "fragmented binary")

        largest_text = "t" * 262144
        await ws.send(largest_text)
        expect(await ws.recv() == digest(largest_text.encode()), "text of 256 KiB")

        large = os.urandom(24 << 20)
        await ws.send(large)
        expect(await ws.recv() == digest(large), "binary of 24 MiB")

        pong = await ws.ping(b"are you there")
        await asyncio.wait_for(pong, 10)
        expect(True, "pong")

        await ws.close(code=1001, reason="bye")
        expect(ws.close_code == 1001 and ws.close_reason == "bye",
               "close echoed (%s %r)" % (ws.close_code, ws.close_reason))


async def expect_closed_by_server(ws, code, reason):
    try:
        message = await asyncio.wait_for(ws.recv(), 10)
        raise Failed("expected a close, got a message of %d bytes" % len(message))
    except websockets.exceptions.ConnectionClosed as closed:
        received = closed.rcvd
        expect(received is not None and received.code == code and received.reason == reason,
               "closed by the server with %d %r (got %r)" % (code, reason, received))


async def server_close(uri):
    async with connect(uri) as ws:
        await ws.send("before")
        await ws.send("close:4001:done")
        expect(await ws.recv() == "echo:before", "message queued before the close")
        await expect_closed_by_server(ws, 4001, "done")


async def oversized_text(uri):
    async with connect(uri) as ws:
        await ws.send("t" * 262145)
        await expect_closed_by_server(ws, 1009, "Text message exceeds 256 KiB limit")


SCENARIOS = {"conversation": conversation, "server-close": server_close, "oversized-text": oversized_text}


def main():
    port, scenario = sys.argv[1], sys.argv[2]
    try:
        asyncio.run(SCENARIOS[scenario]("ws://127.0.0.1:%s/ws" % port))
    except Failed as failure:
        print("FAILED", failure, flush=True)
        return 1
    except Exception as error:  # anything unexpected is a failure with its cause
        print("FAILED", type(error).__name__, error, flush=True)
        return 1
    print("PASSED", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
