"""Calls started together over TLS on a client with no connection yet: curl
may park a call while its origin's first connection is being set up, to
share that connection if it turns out to carry HTTP/2. Where the origin
answers HTTP/1.1 no call may wait for another call's end (a server that
holds each reply until the other calls have come would wait for good);
where it answers HTTP/2 the calls still share one connection per shard
(two where its TLS handshake takes over a second: they race one more, and
go on the first to choose)."""
from __future__ import annotations

import os
import threading
import time

import pytest

from tests.handshake_relay import HeldHandshake
from tests.servers.crafted_server import Crafted, CraftedServer

H = pytest.importorskip("_http_testing")

from tests.http_checks import _gate_rules_hold, _no_lost_wakeups, _no_proxy_env  # noqa: E402,F401  (run around every test)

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
    # calls park for its first connection, and for one more set up when that
    # has not chosen within a second, then go at once on the first to
    # choose. Over HTTP/2 they share it (one or two connections per shard);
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
            # A shard whose first connection has not chosen within a second
            # gets one more for its parked calls (the race of a stalled
            # set-up), never one each.
            most = PROCESSORS if delay < 1.0 else 2 * PROCESSORS
            assert relay.connections() <= most, (relay.connections(), PROCESSORS)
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


@pytest.mark.timeout(120)
@pytest.mark.parametrize(
    "alpn, version",
    [(("h2", "http/1.1"), "2"), (("http/1.1",), "1.1")],
    ids=["h2", "http1.1"],
)
@pytest.mark.parametrize("quirk", [True, False], ids=["parked_behind_http1-on", "parked_behind_http1-off"])
def test_calls_parked_for_a_first_connection_that_never_answers_go_on_another(alpn, version, quirk, request,
                                                                              monkeypatch):
    # The origin's first connection never gets its handshake answered (a
    # dead backend): its own call waits for it, and the calls parked for it
    # get one more connection between them a second later. Over HTTP/2 they
    # share it; over HTTP/1.1 each then sets up its own, and none waits for
    # another's end (the server holds each reply until all of them have
    # come). The race is the transport's own, whatever libcurl's quirks.
    was = H.quirks()["parked_behind_http1"]
    H.set_quirk("parked_behind_http1", quirk)
    request.addfinalizer(lambda: H.set_quirk("parked_behind_http1", was))
    n = 4 * PROCESSORS
    rendezvous = Rendezvous(n - 1)
    done = threading.Semaphore(0)
    out: list = []
    with CraftedServer(tls=True, alpn=alpn) as srv, HeldHandshake(srv.port, held=1) as relay:
        # (With the quirk's compensation off, libcurl 8 lets a call parked
        # behind a connection that chose HTTP/1.1 go only when another call
        # ends: those rows' replies are not held.)
        srv.handler = rendezvous if quirk else lambda rec: Crafted(200, [], b"together")
        monkeypatch.setenv("SSL_CERT_FILE", srv.ca_file)
        c = H.new_client()
        start = threading.Barrier(n)

        def one() -> None:
            start.wait(10)
            r = H.send(c, "GET", relay.url)
            out.append(r["ok"] and r["body"] == b"together")
            done.release()

        threads = [threading.Thread(target=one, daemon=True) for _ in range(n)]
        for t in threads:
            t.start()
        for _ in range(n - 1):
            if not done.acquire(timeout=10):
                break
        returned = list(out)
        accepted = relay.connections()
    # The held connection's call ends when the relay goes.
    for t in threads:
        t.join(10)
    assert returned == [True] * (n - 1)
    assert rendezvous.alone == 0
    assert {r.http_version for r in srv.requests} == {version}
    if version == "2":
        # The held one and one more; one per other shard (a live first
        # connection slower than a second, on a busy machine, may cost its
        # shard one more): never one for each parked call.
        assert 2 <= accepted <= 2 * PROCESSORS, (accepted, PROCESSORS)
    elif quirk:
        # Every parked call under way at once, on a connection of its own,
        # besides the held one.
        assert accepted == n, (accepted, n)
    # (With the quirk's compensation off, libcurl 8 leaves the calls parked
    # behind a connection that chose HTTP/1.1 until a call ends, then reuses
    # its connection: fewer connections, and a call that waits for another's
    # end, which the rows above with the quirk on rule out.)
