"""Calls past what an HTTP/2 origin's connections carry: a connection takes
as many streams as its server allows (SETTINGS_MAX_CONCURRENT_STREAMS, up to
the client's own cap of at least 1,000), and the calls past it wait for one
more connection at a time rather than each setting up its own (libcurl 7.88
caps a connection at 100 streams and gives every transfer past the cap a
connection of its own, PIPEWAIT or not)."""
from __future__ import annotations

import asyncio
import os
import threading
import time

import pytest

from tests.handshake_relay import HeldConnect, HeldHandshake
from tests.servers.crafted_server import Crafted, CraftedServer

H = pytest.importorskip("_http_testing")

from tests.http_checks import _gate_rules_hold, _no_lost_wakeups, _no_proxy_env  # noqa: E402,F401  (run around every test)

# One shard per processor this process may use; threads started in a row are
# spread over the shards evenly.
PROCESSORS = len(os.sched_getaffinity(0))
# Calls per shard: past curl's own cap of 100 streams a connection.
PER_SHARD = 150


async def after_a_while(rec) -> Crafted:
    # Every call's stream is still open while the others come.
    await asyncio.sleep(0.3)
    return Crafted(200, [], b"ok")


# What a busy client opens at most of one origin per shard (live or being
# set up) for the calls waiting past its live connections.
CONNECTIONS_MOST = 16


async def after_50ms(rec) -> Crafted:
    await asyncio.sleep(0.05)
    return Crafted(200, [], b"ok")


def burst(client, url: str, n: int, method: str) -> list:
    """`n` calls from as many threads released together; what failed."""
    start = threading.Barrier(n)
    lock = threading.Lock()
    failed: list = []

    def one() -> None:
        start.wait(60)
        r = H.send(client, method, url, body=b"x" if method == "POST" else None)
        if not (r["ok"] and r["body"] == b"ok"):
            with lock:
                failed.append(repr(r)[-400:])

    threads = [threading.Thread(target=one, daemon=True) for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not any(t.is_alive() for t in threads), "a call did not end"
    return failed


@pytest.mark.timeout(180)
@pytest.mark.parametrize(
    "server_streams, most_per_shard",
    # (A first connection whose server has not told its limit yet is taken
    # for curl's default of 100: one more than the calls need.)
    [(1000, 2), (100, PER_SHARD // 100 + 1)],
)
def test_calls_past_a_connections_streams_wait_for_one_more_connection(server_streams, most_per_shard, monkeypatch):
    # PER_SHARD calls on each shard, from as many threads, on a cold client.
    # Each shard's calls park for its first connection and share it up to
    # the server's limit; past it, one more connection is set up for them
    # all, never one each.
    n = PER_SHARD * PROCESSORS
    with CraftedServer(tls=True) as srv:
        srv.max_concurrent_streams = server_streams
        srv.handler = after_a_while
        monkeypatch.setenv("SSL_CERT_FILE", srv.ca_file)
        failed = burst(H.new_client(), srv.url, n, "GET")
        connections = srv.connections()
    # (A server's limit the client went past would have failed calls: h2
    # ends the connection.)
    assert failed == [], failed[:3]
    assert {r.http_version for r in srv.requests} == {"2"}
    assert connections <= most_per_shard * PROCESSORS, (connections, PROCESSORS)


@pytest.mark.timeout(240)
@pytest.mark.parametrize(
    "limit, past_limit, n, method, max_retries, route",
    [
        (1, "refused", 50, "GET", None, "direct"),
        (2, "refused", 200, "GET", None, "direct"),
        (10, "refused", 400, "GET", None, "direct"),
        (1, "ends-connection", 50, "GET", None, "direct"),
        (2, "refused", 100, "POST", 1, "direct"),
        (2, "refused", 24, "POST", 3, "proxy"),
    ],
    ids=["1-refused", "2-refused", "10-refused", "1-ends-connection", "2-refused-posts-1-retry",
         "2-refused-posts-through-a-proxy"],
)
def test_a_burst_past_a_small_limit_fails_no_call(limit, past_limit, n, method, max_retries, route, monkeypatch):
    # A cold client's burst against a server that allows few streams at
    # once and refuses each stream past them (RST_STREAM REFUSED_STREAM, the
    # connection kept, as nginx does) or ends the whole connection over it
    # (h2's default). Only a shard's first connection may go past the limit
    # (its first flight leaves before any connection read the server's
    # SETTINGS); every later one carries only its opener until its own
    # SETTINGS are read, so no stream of it is refused and no call spends
    # its retries on refusals. Through a proxy, every tunnel opened carries
    # a connection: no set-up is dropped to give its call a stream.
    with CraftedServer(tls=True) as srv:
        srv.max_concurrent_streams = limit
        srv.refuse_past_limit = past_limit == "refused"
        srv.handler = after_50ms
        monkeypatch.setenv("SSL_CERT_FILE", srv.ca_file)
        relay = HeldConnect(0.0, "200") if route == "proxy" else None
        if relay:
            relay.__enter__()
            monkeypatch.setenv("HTTPS_PROXY", relay.url)
        try:
            c = H.new_client() if max_retries is None else H.new_client(max_retries=max_retries)
            failed = burst(c, srv.url, n, method)
        finally:
            if relay:
                relay.__exit__(None, None, None)
        seen = list(srv.h2_seen)
    assert failed == [], (len(failed), failed[:2])
    refusing = [s for s in seen if s.refused]
    assert len(refusing) <= PROCESSORS, [(i, s) for i, s in enumerate(seen) if s.refused]
    assert len(seen) <= (CONNECTIONS_MOST + 2) * PROCESSORS, len(seen)
    if relay:
        tunnels = (relay.asked, "tunnels;", relay.carried, "carried a byte;", len(seen), "connections")
        assert relay.asked <= (CONNECTIONS_MOST + 2) * PROCESSORS, tunnels
        assert relay.asked <= 2 * len(seen), tunnels


@pytest.mark.timeout(120)
def test_calls_behind_held_set_ups_get_their_connections_together(monkeypatch):
    # A warm client against a server that allows one stream a connection;
    # every TLS set-up after the first is held HOLD seconds. 20 calls: the
    # connections they need are set up together (and the warm one takes the
    # streams that end meanwhile), so the last answer comes after a few
    # holds, far below one set-up after another (19 holds).
    hold = 1.0
    n = 20
    with CraftedServer(tls=True) as srv:
        srv.max_concurrent_streams = 1
        srv.refuse_past_limit = True
        srv.handler = after_50ms
        monkeypatch.setenv("SSL_CERT_FILE", srv.ca_file)
        with HeldHandshake(srv.port, delay=hold, free=1) as relay:
            c = H.new_client()
            warm = H.send(c, "GET", relay.url)
            assert warm["ok"], warm
            t0 = time.monotonic()
            failed = burst(c, relay.url, n, "GET")
            last = time.monotonic() - t0
    assert failed == [], failed[:2]
    assert last < 4 * hold, (last, "the serial time is", (n - 1) * hold)
