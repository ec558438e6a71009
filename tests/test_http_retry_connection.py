"""Attempts that fail before any answer because their connection failed:
the retry, and the next call, each take another connection, so a call never
spends its attempts on one connection that keeps failing them. (A stream's
own failure on a live HTTP/2 connection, a reset, leaves the connection to
the retry.)"""
from __future__ import annotations

import collections
import os
import threading
import time

import pytest

from tests.handshake_relay import HeldHandshake
from tests.servers.crafted_server import Crafted, CraftedServer

H = pytest.importorskip("_http_testing")

from tests.http_checks import _gate_rules_hold, _no_lost_wakeups, _no_proxy_env  # noqa: E402,F401  (run around every test)


@pytest.mark.timeout(60)
@pytest.mark.parametrize(
    "alpn, cut",
    [
        # The connection dropped before the head.
        (("h2",), "close"),
        (("http/1.1",), "close"),
    ],
    ids=["h2-close", "http1.1-close"],
)
def test_a_retry_goes_on_another_connection_than_the_failed_attempts(alpn, cut, monkeypatch):
    # Each call's first attempts fail before any answer; every retry goes
    # on a connection of its own, never on the one that failed it, and the
    # call after them on a new one too.
    fails = 3
    with CraftedServer(tls=True, alpn=alpn) as srv:
        for _ in range(fails):
            srv.replies.append(Crafted(200, [], b"no", cut_before_head=True, cut=cut))
        srv.default_reply = Crafted(200, [], b"yes")
        monkeypatch.setenv("SSL_CERT_FILE", srv.ca_file)
        # Room for libcurl's own resends, which count as retries (libcurl 8
        # may send a request again itself when its connection drops first).
        c = H.new_client(max_retries=2 * fails + 1, init_backoff=0.01, max_backoff=0.02)
        r = H.send(c, "GET", srv.url + "a")
        assert r["ok"] and r["body"] == b"yes", r
        r = H.send(c, "GET", srv.url + "b")
        assert r["ok"] and r["body"] == b"yes", r
        conns = [rec.client for rec in srv.requests]
    assert len(conns) >= fails + 2, conns
    # The failed attempts each on a connection of its own, and the next
    # attempt never on the one before it.
    assert len(set(conns[: fails + 1])) == fails + 1, conns


# At least the runtime's workers, one shard each (see test_http_pipewait.py).
PROCESSORS = len(os.sched_getaffinity(0))
# A few connections more than one per shard: the parking rule's race of a
# set-up slow under load.
SLACK = 2


class DeadOrigin:
    """An HTTP/2 origin behind a relay that counts the client's connections:
    the connections open when `doom` is called answer nothing more (each
    later stream reset with INTERNAL_ERROR, before any head), every other
    connection answers every stream. Each call names itself in its path; its
    requests are told apart by the connection they came on."""

    def __init__(self, srv: CraftedServer, relay: HeldHandshake) -> None:
        self.srv, self.relay = srv, relay
        self.doomed: set = set()
        srv.handler = self.answer

    def answer(self, rec) -> Crafted:
        if rec.client in self.doomed and rec.raw_path != "/warm":
            return Crafted(200, [], b"no", cut_before_head=True)
        return Crafted(200, [], b"yes")

    def doom(self) -> int:
        """Dooms the connections open now; how many the relay has seen."""
        self.doomed.update(r.client for r in self.srv.requests)
        return self.relay.connections()

    def attempts(self) -> dict:
        """Per call: (requests on doomed connections, requests on others)."""
        out: dict = collections.defaultdict(lambda: [0, 0])
        for r in self.srv.requests:
            if r.raw_path.startswith("/call/"):
                out[r.raw_path][r.client not in self.doomed] += 1
        return out


@pytest.fixture
def dead_origin(monkeypatch):
    # The dead-connection check finds nothing read between two unanswered
    # failures on a connection, as where libcurl fails attempts from what it
    # holds: the second failure of a call on a doomed connection ends it
    # there, every run.
    H.set_failure_reads_seen(False)
    try:
        with CraftedServer(tls=True, alpn=("h2",)) as srv, HeldHandshake(srv.port, 0.0) as relay:
            monkeypatch.setenv("SSL_CERT_FILE", srv.ca_file)
            yield DeadOrigin(srv, relay)
    finally:
        H.set_failure_reads_seen(True)


@pytest.mark.timeout(120)
@pytest.mark.parametrize(
    "calls",
    [
        # Calls started together on warm connections that go dead: 20 per
        # shard (libcurl 7.88 sends the requests that the dead connection's
        # end left with nothing read again itself, each at once on a
        # connection of its own unless held).
        "together",
        # One thread calling in a loop for a second.
        "loop",
    ],
)
def test_calls_after_a_connection_is_found_dead_share_one_new_connection_per_shard(dead_origin, calls):
    # After a connection is found dead (attempts failing on it with nothing
    # read) its origin gets one new connection per shard, which every call
    # of the shard shares, waiting for it as for an origin's first: not one
    # per call. A call spends at most two attempts on the dead connection,
    # and no connection that answers is ended for another's failures.
    d = dead_origin
    c = H.new_client(max_retries=10, init_backoff=0.01, max_backoff=0.02)
    errors, _secs = H.send_many(c, d.relay.url + "warm", 4 * PROCESSORS)
    assert errors == []
    before = d.doom()
    failed: list = []
    if calls == "together":
        n = min(200, 20 * PROCESSORS)
        start = threading.Barrier(n)

        def one(i: int) -> None:
            start.wait(10)
            r = H.send(c, "GET", d.relay.url + f"call/{i}")
            if not (r["ok"] and r["body"] == b"yes"):
                failed.append(r)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert not any(t.is_alive() for t in threads), "a call did not end"
    else:
        n = 0
        until = time.monotonic() + 1.0
        while time.monotonic() < until:
            r = H.send(c, "GET", d.relay.url + f"call/{n}")
            if not (r["ok"] and r["body"] == b"yes"):
                failed.append(r)
            n += 1
    assert failed == [], failed[:3]
    attempts = d.attempts()
    assert len(attempts) == n
    # The doomed connections failed calls (the check had something to find).
    assert any(dead > 0 for dead, _ in attempts.values())
    new = d.relay.connections() - before
    assert new <= PROCESSORS + SLACK, (new, PROCESSORS, n)
    worst = max(attempts.items(), key=lambda kv: kv[1][0])
    assert worst[1][0] <= 2, worst
    # Each call's request on a connection that answers was answered there.
    assert all(live == 1 for _, live in attempts.values()), [kv for kv in attempts.items() if kv[1][1] != 1][:5]


@pytest.mark.timeout(120)
def test_a_dead_connection_whose_peer_still_sends_carries_no_further_attempt(dead_origin):
    # The server keeps sending on every open connection (a PING every few
    # milliseconds, as a server that checks its idle connections), so a
    # connection the client found dead has bytes waiting again when curl
    # next looks for a connection of the origin (the call's retry, a
    # backoff later): unless the client dropped it, curl's check of a pooled
    # connection reads them as a live peer and hands it the retry. Each call
    # spends at most the two attempts that found the connection dead on it.
    d = dead_origin
    c = H.new_client(max_retries=10, init_backoff=0.2, max_backoff=0.2)
    errors, _secs = H.send_many(c, d.relay.url + "warm", 4 * PROCESSORS)
    assert errors == []
    d.doom()
    stop = threading.Event()

    def chatter() -> None:
        while not stop.wait(0.005):
            d.srv.ping_all()

    pinger = threading.Thread(target=chatter, daemon=True)
    pinger.start()
    failed: list = []
    try:
        for i in range(2 * PROCESSORS):
            r = H.send(c, "GET", d.relay.url + f"call/{i}")
            if not (r["ok"] and r["body"] == b"yes"):
                failed.append(r)
    finally:
        stop.set()
        pinger.join(10)
    assert failed == [], failed[:3]
    attempts = d.attempts()
    assert any(dead > 0 for dead, _ in attempts.values()), attempts
    worst = max(attempts.items(), key=lambda kv: kv[1][0])
    assert worst[1][0] <= 2, worst
