#!/usr/bin/env python3
"""A static HTTP/1.1 server for the client benchmarks: answers GET requests
from a table of prepared replies (keep-alive, no parsing beyond the request
line), in several forked worker processes that share one listening socket,
so that the server is not what a benchmark measures.

    python3 bench/uc_static_server.py ROUTES.json WORKERS

ROUTES.json maps "path?query" (as the client sends it) to a reply body
(a JSON text). Prints "port <n>" once listening; SIGTERM stops it.
"""
from __future__ import annotations

import asyncio
import json
import os
import signal
import socket
import sys

NOT_FOUND = b"HTTP/1.1 404 Not Found\r\ncontent-type: application/json\r\ncontent-length: 2\r\n\r\n{}"


def prepare(routes: dict[str, str]) -> dict[bytes, bytes]:
    out = {}
    for target, body in routes.items():
        data = body.encode()
        head = (f"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: {len(data)}\r\n\r\n").encode()
        out[target.encode()] = head + data
    return out


class Http(asyncio.Protocol):
    def __init__(self, replies: dict[bytes, bytes]) -> None:
        self.replies = replies
        self.buffer = b""
        self.transport = None

    def connection_made(self, transport) -> None:
        self.transport = transport
        sock = transport.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def data_received(self, data: bytes) -> None:
        self.buffer += data
        out = []
        while True:
            end = self.buffer.find(b"\r\n\r\n")
            if end < 0:
                break
            head = self.buffer[:end]
            self.buffer = self.buffer[end + 4:]
            line = head.split(b"\r\n", 1)[0]
            parts = line.split(b" ")
            target = parts[1] if len(parts) > 2 else b""
            out.append(self.replies.get(target, NOT_FOUND))
        if out:
            self.transport.write(b"".join(out))


def worker(sock: socket.socket, replies: dict[bytes, bytes]) -> None:
    loop = asyncio.new_event_loop()
    server = loop.run_until_complete(loop.create_server(lambda: Http(replies), sock=sock, backlog=1024))
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    try:
        loop.run_forever()
    finally:
        server.close()


def main(argv: list[str]) -> int:
    with open(argv[0], encoding="utf-8") as f:
        replies = prepare(json.load(f))
    workers = int(argv[1]) if len(argv) > 1 else 1
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(1024)
    sock.setblocking(False)
    children = []
    for _ in range(max(1, workers)):
        pid = os.fork()
        if pid == 0:
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            worker(sock, replies)
            os._exit(0)
        children.append(pid)
    print(f"port {sock.getsockname()[1]}", flush=True)

    def stop(*_):
        for pid in children:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass

    signal.signal(signal.SIGTERM, stop)
    for pid in children:
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
