"""Loopback servers for the transport benchmark: every request gets a 2-byte
reply; a path starting with /slow waits 2 ms first. The default is a bare
keep-alive HTTP/1.1 responder (the least server time, so the client's own
cost shows); --hypercorn serves the same from hypercorn. Each runs in its own
process so that the client side is measured alone."""
from __future__ import annotations

import asyncio
import sys

REPLY = b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\ncontent-type: text/plain\r\n\r\nok"


class Conn(asyncio.Protocol):
    def connection_made(self, transport):
        self.t = transport
        self.buf = b""

    def data_received(self, data):
        self.buf += data
        while b"\r\n\r\n" in self.buf:
            head, self.buf = self.buf.split(b"\r\n\r\n", 1)
            if head.split(b" ", 2)[1].startswith(b"/slow"):
                asyncio.get_running_loop().call_later(0.002, self._reply)
            else:
                self._reply()

    def _reply(self):
        if not self.t.is_closing():
            self.t.write(REPLY)


async def main(port: int) -> None:
    server = await asyncio.get_running_loop().create_server(Conn, "127.0.0.1", port, backlog=1024)
    print("ready", flush=True)
    await server.serve_forever()


async def app(scope, receive, send):
    """The same replies from hypercorn, a full HTTP server."""
    if scope["type"] != "http":
        return
    if scope["path"].startswith("/slow"):
        await asyncio.sleep(0.002)
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-length", b"2"), (b"content-type", b"text/plain")]})
    await send({"type": "http.response.body", "body": b"ok"})


async def main_hypercorn(port: int) -> None:
    from hypercorn.asyncio import serve
    from hypercorn.config import Config

    config = Config()
    config.bind = [f"127.0.0.1:{port}"]
    config.accesslog = None
    config.errorlog = None
    config.keep_alive_timeout = 60
    loop = asyncio.get_running_loop()
    loop.call_later(0.5, lambda: print("ready", flush=True))
    await serve(app, config)


if __name__ == "__main__":
    port = int(sys.argv[1])
    asyncio.run(main_hypercorn(port) if "--hypercorn" in sys.argv else main(port))
