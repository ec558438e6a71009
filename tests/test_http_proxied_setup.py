"""Calls through a proxy (HTTPS_PROXY, a CONNECT tunnel of tinyproxy) to an
origin whose first connection's TLS handshake is held inside its tunnel:
calls started together on a cold client park for that connection and race
one more, as they do direct. No parked call fails or goes onto a connection
whose set-up has not ended, every call returns once a connection of its
shard works, and only the call that opened a handshake never answered waits
for it."""
from __future__ import annotations

import os
import threading
import time

import pytest

from tests.handshake_relay import HeldHandshake
from tests.servers.crafted_server import Crafted, CraftedServer

H = pytest.importorskip("_http_testing")

from tests.http_checks import _no_lost_wakeups, _no_proxy_env  # noqa: E402,F401  (run around every test)

PROCESSORS = len(os.sched_getaffinity(0))
N = 32
# How long the server holds a reply for the calls that have not come yet.
HOLD = 6.0


class Together:
    """Holds each reply until `expected` requests have come (HOLD seconds at
    most): a call that waits for another call's end would hold the others
    back, and gets "alone"."""

    def __init__(self, expected: int) -> None:
        self.expected = expected
        self.came = 0
        self.all_came = threading.Event()
        self._lock = threading.Lock()

    async def __call__(self, rec) -> Crafted:
        import asyncio

        with self._lock:
            self.came += 1
            if self.came >= self.expected:
                self.all_came.set()
        deadline = time.monotonic() + HOLD
        while not self.all_came.is_set() and time.monotonic() < deadline:
            await asyncio.sleep(0.005)
        return Crafted(200, [], b"together" if self.all_came.is_set() else b"alone")


@pytest.mark.timeout(120)
@pytest.mark.parametrize("held_for", [3.0, 8.0, None], ids=["held-3s", "held-8s", "never-answered"])
@pytest.mark.parametrize(
    "alpn, version",
    [(("h2", "http/1.1"), "2"), (("http/1.1",), "1.1")],
    ids=["h2", "http1.1"],
)
@pytest.mark.parametrize("route", ["proxy", "direct"])
def test_calls_parked_for_a_held_first_handshake_all_get_their_reply(route, alpn, version, held_for, tinyproxy,
                                                                     monkeypatch):
    # N calls from as many threads on a cold client; the origin's first
    # connection gets its handshake answered after `held_for` (or never),
    # every later one at once, and the server holds each reply until N - 1
    # requests have come (a call that waits for another's end gets
    # "alone"). Each call but the one that opened the held connection gets
    # its reply within seconds, none fails; that one gets its reply when the
    # handshake is answered. (libcurl 7.88 through the tunnel gave the
    # parked calls the held connection once the raced one chose HTTP/2:
    # each attempt failed at once, "send: no filter connected".)
    ends = N if held_for else N - 1
    lock = threading.Lock()
    out: list = []
    with CraftedServer(tls=True, alpn=alpn) as srv, HeldHandshake(srv.port, held=1, held_for=held_for) as relay:
        srv.handler = Together(N - 1)
        monkeypatch.setenv("SSL_CERT_FILE", srv.ca_file)
        if route == "proxy":
            monkeypatch.setenv("HTTPS_PROXY", tinyproxy.url)
        c = H.new_client()
        start = threading.Barrier(N)
        done = threading.Semaphore(0)

        def one() -> None:
            start.wait(10)
            t0 = time.monotonic()
            r = H.send(c, "GET", relay.url)
            with lock:
                out.append((time.monotonic() - t0, r["ok"] and r["body"] == b"together", repr(r)[:300]))
            done.release()

        threads = [threading.Thread(target=one, daemon=True) for _ in range(N)]
        for t in threads:
            t.start()
        # Long enough for a busy machine: the held handshake's answer, then
        # a connection set up and every reply read.
        deadline = time.monotonic() + (held_for or 0) + 30
        for _ in range(ends):
            if not done.acquire(timeout=max(0.0, deadline - time.monotonic())):
                break
        with lock:
            returned = list(out)
        accepted = relay.connections()
        if route == "proxy":
            assert f"CONNECT localhost:{relay.port}" in tinyproxy.log()
    for t in threads:
        t.join(10)  # the held connection's call ends when the relay goes
    failed = [r for _, ok, r in returned if not ok]
    assert failed == [], failed
    slowest = max(s for s, _, _ in returned) if returned else None
    # (Through a proxy the opener may go on the connection that chose HTTP/2
    # too: its own set-up dropped, see Shard::put_on_unfinished.)
    assert len(returned) >= ends, (len(returned), ends, slowest)
    assert {r.http_version for r in srv.requests} == {version}
    if version == "2":
        # The held connection and one more for each shard's parked calls
        # (a live first connection slower than a second, on a busy machine,
        # may cost its shard one more): never one for each parked call.
        assert 2 <= accepted <= 2 * PROCESSORS + 1, (accepted, PROCESSORS)
