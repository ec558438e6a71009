#!/usr/bin/env python3
"""A static HTTP/1.1 server for the client benchmarks: answers GET requests
from a table of prepared replies (keep-alive, no parsing beyond the request
line), so that the server is not what a benchmark measures:

- several forked worker processes, each with its own listening socket on
  the same port (SO_REUSEPORT: the kernel spreads the connections over the
  workers, instead of one busy worker taking most of them);
- each worker is a plain epoll loop over non-blocking sockets (a reply is
  one send of prepared bytes; what does not fit waits for the socket to
  drain), several times cheaper per request than an asyncio protocol.

    python3 bench/uc_static_server.py ROUTES.json WORKERS

ROUTES.json maps "path?query" (as the client sends it) to a reply body
(a JSON text). Prints "port <n>" once every worker listens; SIGTERM stops it.
"""
from __future__ import annotations

import json
import os
import select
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


def listener(port: int) -> socket.socket:
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.bind(("127.0.0.1", port))
    return sock


class Conn:
    __slots__ = ("sock", "buffer", "out")

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock
        self.buffer = b""
        self.out = memoryview(b"")  # reply bytes the socket has not taken yet (no copies)


def answer(conn: Conn, replies: dict[bytes, bytes]) -> bytes:
    """The replies to every complete request in the connection's buffer."""
    out = []
    buffer = conn.buffer
    while True:
        end = buffer.find(b"\r\n\r\n")
        if end < 0:
            break
        line = buffer[:buffer.find(b"\r\n")]
        buffer = buffer[end + 4:]
        parts = line.split(b" ")
        out.append(replies.get(parts[1] if len(parts) > 2 else b"", NOT_FOUND))
    conn.buffer = buffer
    return out[0] if len(out) == 1 else b"".join(out)


def worker(port: int, replies: dict[bytes, bytes], ready: int) -> None:
    lsock = listener(port)
    lsock.listen(1024)
    lsock.setblocking(False)
    os.write(ready, b"x")
    os.close(ready)
    ep = select.epoll()
    lfd = lsock.fileno()
    ep.register(lfd, select.EPOLLIN)
    conns: dict[int, Conn] = {}
    IN, OUT = select.EPOLLIN, select.EPOLLOUT

    def close(fd: int) -> None:
        conn = conns.pop(fd)
        ep.unregister(fd)
        conn.sock.close()

    while True:
        for fd, ev in ep.poll():
            if fd == lfd:
                while True:
                    try:
                        s, _ = lsock.accept()
                    except BlockingIOError:
                        break
                    s.setblocking(False)
                    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    conns[s.fileno()] = Conn(s)
                    ep.register(s.fileno(), IN)
                continue
            conn = conns.get(fd)
            if conn is None:
                continue
            try:
                if ev & OUT and conn.out:
                    sent = conn.sock.send(conn.out)
                    conn.out = conn.out[sent:]
                    if not conn.out:
                        ep.modify(fd, IN)
                    continue
                data = conn.sock.recv(65536)
                if not data:
                    close(fd)
                    continue
                conn.buffer += data
                reply = answer(conn, replies)
                if not reply:
                    continue
                if conn.out:
                    conn.out = memoryview(bytes(conn.out) + reply)
                    continue
                sent = conn.sock.send(reply)
                if sent < len(reply):
                    conn.out = memoryview(reply)[sent:]
                    ep.modify(fd, OUT)
            except BlockingIOError:
                pass
            except OSError:
                close(fd)


def main(argv: list[str]) -> int:
    with open(argv[0], encoding="utf-8") as f:
        replies = prepare(json.load(f))
    workers = int(argv[1]) if len(argv) > 1 else 1
    # The parent holds the port (bound, never listening: it takes no
    # connections); every worker listens on it with a socket of its own.
    sock = listener(0)
    port = sock.getsockname()[1]
    children = []
    for _ in range(max(1, workers)):
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            sock.close()
            try:
                worker(port, replies, w)
            finally:
                os._exit(0)
        os.close(w)
        os.read(r, 1)  # the worker listens
        os.close(r)
        children.append(pid)

    def stop(*_):
        for pid in children:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass

    signal.signal(signal.SIGTERM, stop)
    print(f"port {port}", flush=True)
    for pid in children:
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
