"""Calls started together over TLS on a client with no connection yet: curl
may park a call while its origin's first connection is being set up, to
share that connection if it turns out to carry HTTP/2. Where the origin
answers HTTP/1.1 no call may wait for another call's end (a server that
holds each reply until the other calls have come would wait for good);
where it answers HTTP/2 the calls still share one connection per shard,
however long that connection's TLS handshake takes."""
from __future__ import annotations

import asyncio
import os
import threading
import time

import pytest

from tests.servers.crafted_server import Crafted, CraftedServer

H = pytest.importorskip("_http_testing")

from tests.http_checks import _no_lost_wakeups, _no_proxy_env  # noqa: E402,F401  (run around every test)

# At least the runtime's workers, one shard each: the processors this process
# may use (a CPU quota may leave it fewer workers, never more).
PROCESSORS = len(os.sched_getaffinity(0))
# How long the server holds a reply for the calls that have not come yet.
HOLD = 6.0


class Rendezvous:
    """A handler that holds each reply until `expected` requests have come
    (for HOLD seconds at most): "together" when they all came, else "alone"."""

    def __init__(self, expected: int) -> None:
        self.expected = expected
        self.came = 0
        self.alone = 0
        # When the first and the last of them came.
        self.first = self.last = 0.0
        self.all_came = threading.Event()
        self._lock = threading.Lock()

    def expect(self, expected: int) -> None:
        with self._lock:
            self.expected, self.came = expected, 0
            self.all_came.clear()

    async def __call__(self, rec) -> Crafted:
        import asyncio

        with self._lock:
            self.came += 1
            self.last = time.monotonic()
            if self.came == 1:
                self.first = self.last
            if self.came >= self.expected:
                self.all_came.set()
        deadline = time.monotonic() + HOLD
        while not self.all_came.is_set() and time.monotonic() < deadline:
            await asyncio.sleep(0.005)
        if not self.all_came.is_set():
            with self._lock:
                self.alone += 1
            return Crafted(200, [], b"alone")
        return Crafted(200, [], b"together")


def call_together(c, url: str, callers: str, n: int) -> list:
    """`n` calls started at once: from as many threads of their own, each
    blocking on its call (threads numbered in a row: each shard gets n /
    workers of them), or as tasks spread over the runtime's workers. The
    failures, as text."""
    if callers == "tasks":
        errors, _secs = H.send_many(c, url, n)
        return errors
    start = threading.Barrier(n)
    out: list = []

    def one() -> None:
        start.wait(10)
        r = H.send(c, "GET", url)
        out.append(None if r["ok"] and r["body"] == b"together" else repr(r))

    threads = [threading.Thread(target=one) for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(HOLD * 4)
    assert not any(t.is_alive() for t in threads), "a call did not end"
    return [e for e in out if e is not None]


@pytest.mark.timeout(120)
@pytest.mark.parametrize(
    "callers, n, warm",
    [
        # Every shard has at least two calls (with one processor: two calls
        # on its one shard, the second started while the first connects).
        ("threads", 2 * PROCESSORS, 0),
        ("tasks", 2 * PROCESSORS, 0),
        ("tasks", 96, 0),
        # After a first round (the origin known to answer HTTP/1.1, two idle
        # connections per shard), twice as many: each shard sets up new
        # connections while its other calls are under way.
        ("tasks", 4 * PROCESSORS, 2 * PROCESSORS),
    ],
    ids=["threads-two-per-shard", "tasks-two-per-shard", "tasks-96", "warm-then-more"],
)
@pytest.mark.parametrize("alpn", [("http/1.1",), ()], ids=["alpn-http1.1", "no-alpn"])
def test_calls_to_an_http11_origin_never_wait_for_another_calls_end(alpn, callers, n, warm, monkeypatch):
    rendezvous = Rendezvous(warm or n)
    with CraftedServer(tls=True, alpn=alpn) as srv:
        srv.handler = rendezvous
        monkeypatch.setenv("SSL_CERT_FILE", srv.ca_file)
        c = H.new_client()
        if warm:
            assert call_together(c, srv.url + "warm", "tasks", warm) == []
            rendezvous.expect(n)
        assert call_together(c, srv.url + "call", callers, n) == []
        assert rendezvous.alone == 0
        assert {r.http_version for r in srv.requests} == {"1.1"}
        if n <= 2 * PROCESSORS and not warm:
            # A call parked for the first connection goes as soon as that
            # turns out HTTP/1.1, not a second later (when one parked for
            # whatever reason would go anyway).
            assert rendezvous.last - rendezvous.first < 0.9, rendezvous.last - rendezvous.first


@pytest.mark.timeout(120)
@pytest.mark.parametrize("callers", ["threads", "tasks"])
def test_calls_to_an_http2_origin_started_together_share_one_connection_per_shard(callers, monkeypatch):
    # Four calls per shard at least, all under way at once (the server holds
    # every reply until the last has come): a shard's calls wait for its
    # first connection and share it, so no more connections than shards.
    n = 4 * PROCESSORS
    rendezvous = Rendezvous(n)
    with CraftedServer(tls=True) as srv:
        srv.handler = rendezvous
        monkeypatch.setenv("SSL_CERT_FILE", srv.ca_file)
        c = H.new_client()
        assert call_together(c, srv.url, callers, n) == []
        assert rendezvous.alone == 0
        assert {r.http_version for r in srv.requests} == {"2"}
        assert srv.connections() <= PROCESSORS, (srv.connections(), PROCESSORS)


class HeldHandshake:
    """A TCP relay in front of a TLS server that holds the server's answer
    back for `delay` seconds after the client's first bytes (its
    ClientHello), then relays both ways: a TLS handshake that takes `delay`.
    The first `drop` connections are closed instead, their handshake never
    answered. Counts the connections it accepted."""

    def __init__(self, upstream_port: int, delay: float, drop: int = 0) -> None:
        self.upstream_port = upstream_port
        self.delay = delay
        self.drop = drop
        self.accepted = 0
        self.port = 0
        self._loop: asyncio.AbstractEventLoop | None = None
        self._thread: threading.Thread | None = None
        self._writers: set = set()

    @property
    def url(self) -> str:
        return f"https://localhost:{self.port}/"

    async def _relay(self, reader, writer) -> None:
        self.accepted += 1
        index = self.accepted
        self._writers.add(writer)
        up_writer = None
        try:
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.upstream_port)
            self._writers.add(up_writer)
            hello = await reader.read(1 << 16)
            if not hello:
                return
            if index <= self.drop:
                await asyncio.sleep(self.delay)
                return
            up_writer.write(hello)

            async def pipe(src, dst, hold: float) -> None:
                if hold:
                    await asyncio.sleep(hold)
                while data := await src.read(1 << 16):
                    dst.write(data)
                    await dst.drain()

            # The first side to end ends both (the calls have their replies
            # by then).
            done, pending = await asyncio.wait(
                [asyncio.ensure_future(pipe(reader, up_writer, 0.0)),
                 asyncio.ensure_future(pipe(up_reader, writer, self.delay))],
                return_when=asyncio.FIRST_COMPLETED)
            for t in pending:
                t.cancel()
        except (ConnectionError, OSError, asyncio.CancelledError):
            pass
        finally:
            for w in (writer, up_writer):
                if w is not None:
                    self._writers.discard(w)
                    w.transport.abort()

    def __enter__(self) -> "HeldHandshake":
        ready = threading.Event()

        def run() -> None:
            loop = asyncio.new_event_loop()
            self._loop = loop
            server = loop.run_until_complete(asyncio.start_server(self._relay, "127.0.0.1", 0))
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

        self._thread = threading.Thread(target=run, name="held-handshake", daemon=True)
        self._thread.start()
        assert ready.wait(10)
        return self

    def __exit__(self, *exc) -> None:
        assert self._loop is not None and self._thread is not None
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)


@pytest.mark.timeout(120)
@pytest.mark.parametrize("delay", [0.5, 1.5, 3.0])
@pytest.mark.parametrize("route", ["direct", "proxy"])
@pytest.mark.parametrize(
    "alpn, version",
    [(("h2", "http/1.1"), "2"), (("http/1.1",), "1.1")],
    ids=["h2", "http1.1"],
)
def test_calls_parked_for_a_slow_first_connection_wait_for_its_protocol(alpn, version, route, delay, request,
                                                                         monkeypatch):
    # 64 calls from as many threads on a cold client, each shard's first
    # connection taking `delay` to finish its TLS handshake, and the server
    # holding every reply until the last request has come: each shard's
    # calls park for its first connection, however long that takes, then go
    # at once. Over HTTP/2 they share it (no more connections than shards);
    # over HTTP/1.1 each sets up its own, and none waits for another's end.
    n = 64
    rendezvous = Rendezvous(n)
    with CraftedServer(tls=True, alpn=alpn) as srv, HeldHandshake(srv.port, delay) as relay:
        srv.handler = rendezvous
        monkeypatch.setenv("SSL_CERT_FILE", srv.ca_file)
        if route == "proxy":
            monkeypatch.setenv("HTTPS_PROXY", request.getfixturevalue("tinyproxy").url)
        c = H.new_client()
        assert call_together(c, relay.url, "threads", n) == []
        assert rendezvous.alone == 0
        assert {r.http_version for r in srv.requests} == {version}
        if version == "2":
            assert relay.accepted <= PROCESSORS, (relay.accepted, PROCESSORS)
        else:
            assert srv.connections() == n


@pytest.mark.timeout(120)
@pytest.mark.parametrize("alpn", [("h2", "http/1.1"), ("http/1.1",)], ids=["h2", "http1.1"])
def test_calls_parked_for_a_first_connection_that_closes_before_choosing_still_go(alpn, monkeypatch):
    # The connection the calls parked for is closed 1.5 s into its handshake:
    # they do not wait for it for good, but set up their own (or their
    # call's retry loop runs).
    n = 4 * PROCESSORS
    with CraftedServer(tls=True, alpn=alpn) as srv, HeldHandshake(srv.port, 1.5, drop=1) as relay:
        srv.handler = lambda rec: Crafted(200, [], b"together")
        monkeypatch.setenv("SSL_CERT_FILE", srv.ca_file)
        c = H.new_client()
        assert call_together(c, relay.url, "threads", n) == []
        assert len(srv.requests) == n
