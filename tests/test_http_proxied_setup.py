"""Calls through a proxy (HTTPS_PROXY, a CONNECT tunnel of tinyproxy) to an
origin whose first connection's TLS handshake is held inside its tunnel, or
through a proxy that holds its first tunnel's answer: calls started together
on a cold client park for that connection and race one more, as they do
direct. No parked call fails, spends a retry or goes onto a connection
whose set-up has not ended, every call returns once a connection of its
shard works, and only the call that opened a handshake never answered waits
for it."""
from __future__ import annotations

import os
import threading
import time
from urllib.parse import urlsplit

import pytest

from tests.handshake_relay import HeldConnect, HeldHandshake
from tests.servers.crafted_server import Crafted, CraftedServer

H = pytest.importorskip("_http_testing")

from tests.http_checks import _gate_rules_hold, _no_lost_wakeups, _no_proxy_env  # noqa: E402,F401  (run around every test)

PROCESSORS = len(os.sched_getaffinity(0))
N = 32
# How long the server holds a reply for the calls that have not come yet.
HOLD = 6.0


def names_origin(message: str, url: str) -> bool:
    """Whether a retry's log line is about a call to `url`'s origin (the
    line ends with its error's "for url (...)")."""
    parts = urlsplit(url)
    origin = f"{parts.scheme}://{parts.netloc}"
    return f"for url ({origin}/" in message or message.endswith(f"for url ({origin})")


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


@pytest.mark.timeout(120)
@pytest.mark.parametrize("max_retries", [0, None], ids=["no-retries", "default-retries"])
@pytest.mark.parametrize(
    "proxy, held_for, then, paused",
    [
        ("tinyproxy", 3.0, None, False),
        ("tinyproxy", 8.0, None, False),
        ("held-connect", 3.0, "200", False),
        ("held-connect", 3.0, "502", False),
        ("held-connect", 3.0, "close", False),
        # The shard paused 50 ms before it runs again a connection it read
        # from (the test seam set_follow_pause), as a busy machine pauses
        # it: the raced call's reply comes within the run in which its
        # connection chose HTTP/2, so that call has ended, taken off before
        # the shard looked at its connection, when curl moves the parked
        # calls onto the held set-up; what the origin speaks is known from
        # that connection's session, read as its server's SETTINGS came.
        ("tinyproxy", 3.0, None, True),
        ("held-connect", 3.0, "200", True),
    ],
    ids=["tinyproxy-handshake-3s", "tinyproxy-handshake-8s", "connect-held-then-200", "connect-held-then-502",
         "connect-held-then-closed", "tinyproxy-handshake-3s-paused", "connect-held-then-200-paused"],
)
def test_raced_calls_through_a_proxy_spend_no_attempt(proxy, held_for, then, paused, max_retries, request,
                                                      monkeypatch):
    # N calls from as many threads on a cold client, the origin's first
    # connection held in its set-up through the proxy (its TLS handshake
    # inside tinyproxy's tunnel, or the tunnel's own answer), every later one
    # going through at once. The parked calls race one more connection,
    # which chooses HTTP/2; libcurl 7.88 then puts them on the held one,
    # where each fails at once ("send: no filter connected"). Each is put
    # back to wait and goes on the connection that chose, its attempt undone:
    # no call fails with no retries allowed, and none logs a retry. (Only
    # the call that opened the held connection may meet the proxy's refusal
    # or close, where libcurl leaves it on that connection.)
    H.capture_logs(True)
    H.take_logs()
    request.addfinalizer(lambda: H.capture_logs(False))
    if paused:
        H.set_follow_pause(50)
        request.addfinalizer(lambda: H.set_follow_pause(0))
    with CraftedServer(tls=True) as srv:
        srv.handler = lambda rec: Crafted(200, [], b"ok")
        monkeypatch.setenv("SSL_CERT_FILE", srv.ca_file)
        if proxy == "tinyproxy":
            relay = HeldHandshake(srv.port, held=1, held_for=held_for)
            proxy_url = request.getfixturevalue("tinyproxy").url
            url = None
        else:
            relay = HeldConnect(held_for, then)
            url = srv.url
        with relay:
            monkeypatch.setenv("HTTPS_PROXY", proxy_url if proxy == "tinyproxy" else relay.url)
            url = url or relay.url
            c = H.new_client() if max_retries is None else H.new_client(max_retries=max_retries)
            start = threading.Barrier(N)
            lock = threading.Lock()
            failed: list = []

            def one() -> None:
                start.wait(10)
                r = H.send(c, "GET", url)
                if not (r["ok"] and r["body"] == b"ok"):
                    with lock:
                        failed.append(repr(r)[-700:])  # (its source, at the end)

            threads = [threading.Thread(target=one, daemon=True) for _ in range(N)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(held_for + 30)
            assert not any(t.is_alive() for t in threads), "a call did not end"
        # The log is the process's: a call another test left behind (its
        # client still retrying an origin gone since) logs there too. Only
        # the lines naming this row's origin are its calls'.
        retries = [m for *_, m in H.take_logs() if " retry " in m and names_origin(m, url)]
    # The opener of a tunnel refused or closed: its own call's attempt.
    own = 0 if then in (None, "200") else 1
    assert len(failed) <= (own if max_retries == 0 else 0), failed
    assert len(retries) <= (own if max_retries is None else 0), retries
    assert len(srv.requests) >= N - own
