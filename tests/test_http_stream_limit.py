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

import pytest

from tests.servers.crafted_server import Crafted, CraftedServer

H = pytest.importorskip("_http_testing")

from tests.http_checks import _no_lost_wakeups, _no_proxy_env  # noqa: E402,F401  (run around every test)

# One shard per processor this process may use; threads started in a row are
# spread over the shards evenly.
PROCESSORS = len(os.sched_getaffinity(0))
# Calls per shard: past curl's own cap of 100 streams a connection.
PER_SHARD = 150


async def after_a_while(rec) -> Crafted:
    # Every call's stream is still open while the others come.
    await asyncio.sleep(0.3)
    return Crafted(200, [], b"ok")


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
        c = H.new_client()
        start = threading.Barrier(n)
        lock = threading.Lock()
        failed: list = []

        def one() -> None:
            start.wait(60)
            r = H.send(c, "GET", srv.url)
            if not (r["ok"] and r["body"] == b"ok"):
                with lock:
                    failed.append(repr(r)[:300])

        threads = [threading.Thread(target=one, daemon=True) for _ in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        assert not any(t.is_alive() for t in threads), "a call did not end"
        connections = srv.connections()
    # (A server's limit the client went past would have failed calls: h2
    # ends the connection.)
    assert failed == [], failed[:3]
    assert {r.http_version for r in srv.requests} == {"2"}
    assert connections <= most_per_shard * PROCESSORS, (connections, PROCESSORS)
