"""Relays on loopback: one in front of a TLS server that holds back the
server's answer to the client's first bytes (its ClientHello): TLS
handshakes that take long, or that never end; and a CONNECT proxy that
holds its first tunnel's answer (or every tunnel's)."""
from __future__ import annotations

import asyncio
import socket
import struct
import threading


class LoopbackRelay:
    """An asyncio server on loopback, run on a thread of its own while the
    context is entered: each connection goes to `_serve(reader, writer)`.
    `port` is its port; `_writers` are the connections still open, aborted
    as it stops."""

    thread_name = "loopback-relay"
    # The loopback address it listens on.
    host = "127.0.0.1"

    def __init__(self) -> None:
        self.port = 0
        self._loop: asyncio.AbstractEventLoop | None = None
        self._thread: threading.Thread | None = None
        self._writers: set = set()

    async def _serve(self, reader, writer) -> None:
        raise NotImplementedError

    @staticmethod
    async def _until_one_ends(*pipes) -> None:
        """Runs the pipes until the first of them ends, and cancels the
        others (the first side to end ends both)."""
        _, pending = await asyncio.wait([asyncio.ensure_future(p) for p in pipes],
                                        return_when=asyncio.FIRST_COMPLETED)
        for t in pending:
            t.cancel()

    def _abort(self, *writers) -> None:
        """Ends the given connections at once (a None is skipped)."""
        for w in writers:
            if w is not None:
                self._writers.discard(w)
                w.transport.abort()

    def __enter__(self):
        ready = threading.Event()

        def run() -> None:
            loop = asyncio.new_event_loop()
            self._loop = loop
            server = loop.run_until_complete(asyncio.start_server(self._serve, self.host, 0))
            self.port = server.sockets[0].getsockname()[1]
            ready.set()
            try:
                loop.run_forever()
            finally:
                server.close()
                for w in list(self._writers):
                    w.transport.abort()
                for t in asyncio.all_tasks(loop):
                    t.cancel()
                loop.run_until_complete(asyncio.sleep(0.01))
                loop.close()

        self._thread = threading.Thread(target=run, name=self.thread_name, daemon=True)
        self._thread.start()
        assert ready.wait(10)
        return self

    def __exit__(self, *exc) -> None:
        assert self._loop is not None and self._thread is not None
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)


class HeldHandshake(LoopbackRelay):
    """Relays each connection to the TLS server on `upstream_port`, the
    server's answer held back for `delay` seconds after the client's first
    bytes, then relays both ways: a TLS handshake that takes `delay`.

    The first `drop` connections are closed after `delay` instead, their
    handshake never answered. The first `held` connections (after those
    dropped) get no answer for `held_for` seconds (None: for as long as the
    relay runs; the client's bytes are kept meanwhile), then go through at
    once, as a backend that comes back would let them. Counts the
    connections it accepted."""

    thread_name = "held-handshake"

    def __init__(self, upstream_port: int, delay: float = 0.0, drop: int = 0, held: int = 0,
                 held_for: float | None = None, free: int = 0, open_first: int = 0) -> None:
        super().__init__()
        # The first `free` connections go through at once.
        self.free = free
        # The first `open_first` connections go through at once before the
        # dropped and held ones (the later connections are those).
        self.open_first = open_first
        # The held connections still waiting (see end_held).
        self._held: set = set()
        self.upstream_port = upstream_port
        self.delay = delay
        self.drop = drop
        self.held = held
        self.held_for = held_for
        self.accepted = 0
        self._lock = threading.Lock()

    @property
    def url(self) -> str:
        return f"https://localhost:{self.port}/"

    def connections(self) -> int:
        with self._lock:
            return self.accepted

    def end_held(self) -> None:
        """Ends the held connections still waiting (a TCP reset), from any
        thread."""
        def end() -> None:
            for w in list(self._held):
                self._held.discard(w)
                sock = w.get_extra_info("socket")
                if sock is not None:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self._abort(w)
        if self._loop is not None:
            self._loop.call_soon_threadsafe(end)

    async def _serve(self, reader, writer) -> None:
        with self._lock:
            self.accepted += 1
            index = self.accepted
        self._writers.add(writer)
        up_writer = None
        try:
            hello = await reader.read(1 << 16)
            if not hello:
                return
            hold = 0.0 if index <= self.free else self.delay
            later = index - self.open_first
            if later <= 0:
                hold = 0.0
            elif later <= self.drop:
                await asyncio.sleep(self.delay)
                return
            elif later <= self.drop + self.held:
                self._held.add(writer)
                if self.held_for is None:
                    await asyncio.Event().wait()  # until the relay stops or end_held
                await asyncio.sleep(self.held_for)
                self._held.discard(writer)
                hold = 0.0
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.upstream_port)
            self._writers.add(up_writer)
            up_writer.write(hello)

            async def pipe(src, dst, hold: float) -> None:
                if hold:
                    await asyncio.sleep(hold)
                while data := await src.read(1 << 16):
                    dst.write(data)
                    await dst.drain()

            # The first side to end ends both (the calls have their replies
            # by then).
            await self._until_one_ends(pipe(reader, up_writer, 0.0), pipe(up_reader, writer, hold))
        except (ConnectionError, OSError, asyncio.CancelledError):
            pass
        finally:
            self._abort(writer, up_writer)


class HeldConnect(LoopbackRelay):
    """A CONNECT proxy on loopback whose first `held` tunnels' answers (None:
    every tunnel's) are each held for `held_for` seconds, then given as
    `then`: "200" (the tunnel opens), "502" (refused), or "close" (the
    connection closed unanswered). Every later tunnel opens at once. Counts
    the tunnels asked for (`asked`) and those through which the client sent
    a byte once open (`carried`). With `open_first`, that many tunnels open
    at once before the held ones (the later tunnels are the held ones)."""

    thread_name = "held-connect"

    def __init__(self, held_for: float, then: str, held: int | None = 1, open_first: int = 0) -> None:
        super().__init__()
        self.held_for = held_for
        self.then = then
        self.held = held
        self.open_first = open_first
        self.asked = 0
        self.carried = 0

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    async def _serve(self, reader, writer) -> None:
        self.asked += 1
        later = self.asked - self.open_first
        hold = later > 0 and (self.held is None or later <= self.held)
        self._writers.add(writer)
        up_writer = None
        try:
            head = await reader.readuntil(b"\r\n\r\n")
            method, target = head.split(b" ")[:2]
            assert method == b"CONNECT", head
            host, _, port = target.rpartition(b":")
            if hold:
                await asyncio.sleep(self.held_for)
                if self.then == "close":
                    return
                if self.then == "502":
                    writer.write(b"HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\n\r\n")
                    await writer.drain()
                    return
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", int(port))
            self._writers.add(up_writer)
            writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")

            async def pipe(src, dst, count: bool) -> None:
                while data := await src.read(1 << 16):
                    if count:
                        self.carried += 1
                        count = False
                    dst.write(data)
                    await dst.drain()

            await self._until_one_ends(pipe(reader, up_writer, True), pipe(up_reader, writer, False))
        except (ConnectionError, OSError, asyncio.IncompleteReadError, asyncio.CancelledError):
            pass
        finally:
            self._abort(writer, up_writer)
