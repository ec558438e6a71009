"""Attempts that fail before any answer because their connection failed:
the retry, and the next call, each take another connection, so a call never
spends its attempts on one connection that keeps failing them. (A stream's
own failure on a live HTTP/2 connection, a reset, leaves the connection to
the retry.)"""
from __future__ import annotations

import pytest

from tests.servers.crafted_server import Crafted, CraftedServer

H = pytest.importorskip("_http_testing")

from tests.http_checks import _no_lost_wakeups, _no_proxy_env  # noqa: E402,F401  (run around every test)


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
