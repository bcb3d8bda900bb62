"""The web page of the headless-browser service test, and a TCP relay.

  browser_page.py --report FILE [--relay PORT:TARGET_PORT]

Serves on 127.0.0.1 at a port the system picks (printed as "PORT <n>"):
  GET /        a page that opens the WebSocket named by its "ws" query
               parameter, logs in with its "token" parameter, registers a user,
               asks for the driver version and posts what it received to /report
  POST /report appends the posted body as one line to the report file
With --relay, also accepts connections on 127.0.0.1:PORT and relays each to
127.0.0.1:TARGET_PORT (a fixed well-known port in front of a test peer).
"""
import argparse
import asyncio
import sys

PAGE = b"""<!doctype html>
<html><head><meta charset="utf-8"><title>driver page</title></head><body>
<script>
const params = new URLSearchParams(location.search);
const received = [];
let reported = false;
let loggedIn = false;
function report(outcome) {
  if (reported) return;
  reported = true;
  fetch("/report", {method: "POST", body: JSON.stringify({outcome: outcome, received: received})});
}
const ws = new WebSocket(params.get("ws"));
ws.onopen = () => {
  ws.send(JSON.stringify({type: "auth", token: params.get("token")}));
  ws.send(JSON.stringify({action: "registerUserInfo", userId: "page-user"}));
  ws.send(JSON.stringify({action: "checkDriverVersion"}));
};
ws.onmessage = (event) => {
  received.push(event.data);
  // The version announced on opening comes first; the version asked for
  // after the login is the last answer.
  if (event.data.includes('"code":"20000001"')) loggedIn = true;
  if (loggedIn && event.data.includes('"code":"20000002"')) { report("answered"); ws.close(); }
};
ws.onclose = (event) => { received.push("close " + event.code + " " + event.reason); report("closed"); };
ws.onerror = () => { received.push("error"); };
</script></body></html>
"""


async def relay_pipe(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


def make_relay(target_port):
    async def relay(reader, writer):
        try:
            target_reader, target_writer = await asyncio.open_connection("127.0.0.1", target_port)
        except OSError:
            writer.close()
            return
        await asyncio.gather(relay_pipe(reader, target_writer), relay_pipe(target_reader, writer))
    return relay


def make_http(report_path):
    async def http(reader, writer):
        try:
            head = await reader.readuntil(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            method, target = lines[0].split(" ")[:2]
            length = 0
            for line in lines[1:]:
                if line.lower().startswith("content-length:"):
                    length = int(line.split(":", 1)[1])
            body = await reader.readexactly(length) if length else b""
            if method == "GET" and target.split("?")[0] == "/":
                status, content, kind = b"200 OK", PAGE, b"text/html; charset=utf-8"
            elif method == "POST" and target == "/report":
                with open(report_path, "ab") as out:
                    out.write(body.replace(b"\n", b" ") + b"\n")
                status, content, kind = b"200 OK", b"ok", b"text/plain"
            else:
                status, content, kind = b"404 Not Found", b"", b"text/plain"
            writer.write(b"HTTP/1.1 " + status + b"\r\nContent-Type: " + kind + b"\r\nContent-Length: " +
                         str(len(content)).encode() + b"\r\nConnection: close\r\n\r\n" + content)
            await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, ValueError, OSError):
            pass
        finally:
            writer.close()
    return http


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--report", required=True)
    parser.add_argument("--relay")
    args = parser.parse_args()
    servers = []
    if args.relay:
        port, target = (int(part) for part in args.relay.split(":"))
        servers.append(await asyncio.start_server(make_relay(target), "127.0.0.1", port))
    page = await asyncio.start_server(make_http(args.report), "127.0.0.1", 0)
    servers.append(page)
    print("PORT %d" % page.sockets[0].getsockname()[1], flush=True)
    await asyncio.gather(*(server.serve_forever() for server in servers))


if __name__ == "__main__":
    asyncio.run(main())
