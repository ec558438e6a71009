"""The retry budget, exactly: a call puts its request on the wire at most
`max_retries + 1` times, curl's own resends (a stream the server refused, a
reset asking for HTTP/1.1) counted as retries. The one resend that costs
nothing is curl's over a pooled HTTP/1.1 connection that its peer ended with
nothing back (a kept connection gone stale as the request went out), once in
a call, whichever attempt or hop makes it. A redirect's hop that was answered
is never sent again: a retry repeats the hop that failed, and the resends of
every hop count against the one budget. The retries an error reports are the
requests counted after the first."""
from __future__ import annotations

import asyncio
import json
import os
import re
import socket
import threading

import pytest

import _client
from tests.servers import connect_wire as wire
from tests.servers.crafted_server import Crafted

H = pytest.importorskip("_http_testing")

from tests.http_checks import _gate_rules_hold, _no_lost_wakeups, _no_proxy_env  # noqa: E402,F401  (run around every test)

JSON = [("content-type", "application/json")]
OK = json.dumps({"name": "cat"}).encode()
HTTP_1_1_REQUIRED = 0xD
REFUSED_STREAM = 0x7
INTERNAL_ERROR = 0x2


def client(retries: int):
    return H.new_client(max_retries=retries, init_backoff=0.01, max_backoff=0.02)


def warm(c, s) -> None:
    """One call that leaves its connection in the client's pool."""
    r = H.send(c, "GET", s.url + "warm")
    assert r["ok"] and r["status"] == 200, r


def paths(s) -> list[str]:
    return [r.raw_path for r in s.requests if r.raw_path != "/warm"]


WARM_REPLY = Crafted(200, JSON, OK)


# -- curl's own resends count -------------------------------------------------------

# Every attempt fails before any status, each in a way curl answers with a
# resend of its own: the stream refused (REFUSED_STREAM) on the pooled HTTP/2
# connection; a reset asking for HTTP/1.1, after which the HTTP/1.1 server
# closes its new connection before any byte. Neither pooled connection was
# ended by its peer, so nothing is free. (name, reply over HTTP/2, over HTTP/1.1)
EVERY_TIME = [
    ("refused stream", Crafted(200, cut_before_head=True, cut_code=REFUSED_STREAM), None),
    ("HTTP/1.1 required, then closed", Crafted(200, cut_before_head=True, cut_code=HTTP_1_1_REQUIRED),
     Crafted(200, cut_before_head=True)),
]


@pytest.mark.parametrize("retries", [0, 2])
@pytest.mark.parametrize("name, h2_reply, h1_reply", EVERY_TIME, ids=[e[0] for e in EVERY_TIME])
def test_curls_resends_on_a_pooled_connection_count_as_retries(crafted_h2_server, retries, name, h2_reply, h1_reply):
    s = crafted_h2_server

    def handler(rec):
        if rec.raw_path == "/warm":
            return WARM_REPLY
        return h1_reply if rec.http_version == "1.1" else h2_reply

    s.handler = handler
    c = client(retries)
    warm(c, s)
    r = H.send(c, "POST", s.url + "a", body=b"{}")
    assert not r["ok"], r
    assert len(paths(s)) <= retries + 1, paths(s)


# The families' writes, with their budget of 10 retries: a reset asking for
# HTTP/1.1 every time on the pooled HTTP/2 connection, and an HTTP/1.1 server
# that closes before any byte.
WRITES = [
    ("create_catalog", _client.UnityCatalogClient, lambda c: c.create_catalog("cat", comment="c"),
     lambda c: c.catalog("w").get(), _client.GenericError),
    ("upload_file", _client.FileServiceClient, lambda c: c.upload_file("/f", b"xxx"), lambda c: c.delete_file("/w"),
     _client.FileServiceError),
    ("create_workflow", _client.ExecutionClient, lambda c: c.create_workflow(_client.FunctionCall()),
     lambda c: c.workflow("workflows/w").get(), _client.ControlPlaneError),
]


@pytest.mark.parametrize("name, cls, run, warm_call, error", WRITES, ids=[w[0] for w in WRITES])
def test_a_families_write_sends_at_most_its_budget(crafted_h2_server, name, cls, run, warm_call, error):
    s = crafted_h2_server
    s.handler = lambda rec: (
        Crafted(404, JSON, b"{}") if len(s.requests) == 1 else
        Crafted(200, cut_before_head=True) if rec.http_version == "1.1" else
        Crafted(200, cut_before_head=True, cut_code=HTTP_1_1_REQUIRED))
    c = cls(s.url)
    try:
        warm_call(c)  # a 404: the connection stays in the pool
    except error:
        pass
    before = len(s.requests)
    with pytest.raises(error):
        run(c)
    assert len(s.requests) - before <= 11, [(r.raw_path, r.http_version) for r in s.requests]


# -- the one free resend: a pooled connection its peer ended --------------------------

# A kept connection whose server ends it (FIN, nothing back: over TLS no
# close_notify either) as the next request comes: curl sends that request
# again on a new connection, which the server answers. That resend costs
# nothing, so a client allowed no retries has its reply. (protocol fixture)
@pytest.mark.parametrize("proto", ["crafted_h1_server", "crafted_h1_tls_server"])
def test_a_resend_after_a_pooled_connection_went_stale_is_free(request, proto):
    s = request.getfixturevalue(proto)
    count = []

    def handler(rec):
        count.append(rec)
        if rec.raw_path == "/warm":
            return WARM_REPLY
        # The first request after the warm-up finds its connection ended.
        return Crafted(200, cut_before_head=True, cut="close") if len(count) == 2 else Crafted(200, JSON, OK)

    s.handler = handler
    c = client(0)
    warm(c, s)
    r = H.send(c, "GET", s.url + "a")
    assert r["ok"] and r["status"] == 200 and r["body"] == OK, r
    assert paths(s) == ["/a", "/a"]
    assert s.requests[1].client != s.requests[2].client  # the resend went on a new connection


# -- redirects: an answered hop is never sent again ---------------------------------------

# POST /a answered 307 to /b; /b then fails before any status, every time.
# Where /b goes on the connection /a left in the pool, and the server ends
# that connection with nothing back, curl's first resend of /b is the free
# one (the kept connection went stale). (fixture, name, /a's 307 closes its
# connection, /b's reply, free resends)
HOP_FAILS = [
    ("crafted_h2_server", "stream reset", False, Crafted(200, cut_before_head=True, cut_code=INTERNAL_ERROR), 0),
    ("crafted_h2_server", "connection closed", False, Crafted(200, cut_before_head=True, cut="close"), 0),
    ("crafted_h2_server", "stream refused", False, Crafted(200, cut_before_head=True, cut_code=REFUSED_STREAM), 0),
    ("crafted_h1_server", "new connection closed", True, Crafted(200, cut_before_head=True), 0),
    ("crafted_h1_server", "kept connection closed", False, Crafted(200, cut_before_head=True), 1),
]


@pytest.mark.parametrize("retries", [1, 3])
@pytest.mark.parametrize("proto, name, close, reply, free", HOP_FAILS, ids=[f"{h[0][8:10]}-{h[1]}" for h in HOP_FAILS])
def test_a_retry_repeats_the_hop_that_failed(request, retries, proto, name, close, reply, free):
    s = request.getfixturevalue(proto)
    redirect = Crafted(307, [("location", "/b")], b"", framing="close" if close else None)
    s.handler = lambda rec: redirect if rec.raw_path == "/a" else reply
    r = H.send(client(retries), "POST", s.url + "a", body=b"{}")
    assert not r["ok"], r
    got = paths(s)
    assert got[0] == "/a" and got.count("/a") == 1, got
    assert 1 <= got.count("/b") <= retries + 1 + free, got


def test_a_retry_after_a_server_error_repeats_the_redirects_hop(crafted_h2_server):
    # /b answers 503 once, then 200: the retry asks /b again, not /a.
    s = crafted_h2_server
    seen = []

    def handler(rec):
        seen.append(rec.raw_path)
        if rec.raw_path == "/a":
            return Crafted(307, [("location", "/b")], b"")
        return Crafted(503, JSON, b"{}") if seen.count("/b") == 1 else Crafted(200, JSON, OK)

    s.handler = handler
    r = H.send(client(2), "POST", s.url + "a", body=b"{}")
    assert r["ok"] and r["status"] == 200 and r["body"] == OK, r
    assert paths(s) == ["/a", "/b", "/b"]


def test_resends_of_every_hop_count_against_one_budget(crafted_h2_server):
    # /a's stream refused once, then 307 to /b, whose stream is refused every
    # time: with 3 retries, at most 3 requests beyond the two hops' first.
    s = crafted_h2_server
    seen = []

    def handler(rec):
        seen.append(rec.raw_path)
        if rec.raw_path == "/warm":
            return WARM_REPLY
        if rec.raw_path == "/a":
            if seen.count("/a") == 1:
                return Crafted(200, cut_before_head=True, cut_code=REFUSED_STREAM)
            return Crafted(307, [("location", "/b")], b"")
        return Crafted(200, cut_before_head=True, cut_code=REFUSED_STREAM)

    s.handler = handler
    c = client(3)
    warm(c, s)
    r = H.send(c, "POST", s.url + "a", body=b"{}")
    assert not r["ok"], r
    assert len(paths(s)) <= 2 + 3, paths(s)
    assert paths(s).count("/a") == 2, paths(s)


# -- the free resend: once in a call, and only for nothing back ---------------------------

# The connection ended with nothing back (over TLS without close_notify).
STALE = Crafted(200, cut_before_head=True, cut="close")


def assert_within_budget(sent: int, text: str, max_retries: int, free: int = 1) -> None:
    """A failed call's requests that reached the server against its error:
    at most `max_retries + 1` and the free resends (the call's one, where the
    server left room for it); and where the error tells its retries (the
    catalog's does not), those are the requests it counted after the first,
    the free resends at most beside them."""
    assert sent <= max_retries + 1 + free, (sent, text)
    m = re.search(r"after (\d+) retries", text)
    if m:
        retries = int(m.group(1))
        assert retries <= max_retries, text
        assert retries + 1 <= sent <= retries + 1 + free, (sent, text)


# A server that answers a connection's first request with 503 (the connection
# kept) and ends a kept connection with nothing back as its next request
# comes: every attempt after the first finds its kept connection stale, and
# curl sends it again on a new connection. The first such resend is free, the
# others count: a family's write with its budget of 10 retries reaches the
# server at most 12 times. (protocol fixture)
@pytest.mark.parametrize("proto", ["crafted_h1_server", "crafted_h1_tls_server"])
@pytest.mark.parametrize("name, cls, run, warm_call, error", WRITES, ids=[w[0] for w in WRITES])
def test_a_stale_kept_connection_is_free_once_in_a_call(request, proto, name, cls, run, warm_call, error):
    s = request.getfixturevalue(proto)
    answered = set()

    def handler(rec):
        if rec.client in answered:
            return STALE
        answered.add(rec.client)
        return Crafted(503, JSON, b"{}")

    s.handler = handler
    with pytest.raises(error) as e:
        run(cls(s.url))
    assert_within_budget(len(s.requests), str(e.value), 10)


class CutStatusServer:
    """HTTP/1.1 on raw sockets: GET /warm answered whole (its connection
    kept), any other request with its status line alone, cut before its line
    end, then the connection ended (FIN). `paths` records every request."""

    def __init__(self):
        self.lsock = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.lsock.getsockname()[1]}/"
        self.paths: list[str] = []
        self.lock = threading.Lock()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.lsock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        conn.settimeout(30)
        buf = b""
        with conn:
            try:
                while True:
                    while b"\r\n\r\n" not in buf:
                        data = conn.recv(65536)
                        if not data:
                            return
                        buf += data
                    head, _, buf = buf.partition(b"\r\n\r\n")
                    lines = head.split(b"\r\n")
                    length = next((int(h.split(b":", 1)[1]) for h in lines[1:]
                                   if h.lower().startswith(b"content-length:")), 0)
                    while len(buf) < length:
                        data = conn.recv(65536)
                        if not data:
                            return
                        buf += data
                    buf = buf[length:]
                    path = lines[0].split(b" ")[1].decode()
                    with self.lock:
                        self.paths.append(path)
                    if path == "/warm":
                        conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok")
                        continue
                    conn.sendall(b"HTTP/1.1 200 OK")
                    conn.shutdown(socket.SHUT_WR)
                    while conn.recv(65536):
                        pass
                    return
            except OSError:
                return

    def close(self):
        self.lsock.close()


@pytest.fixture
def cut_status_server():
    s = CutStatusServer()
    yield s
    s.close()


# Each shape: a server set up and a client with the retries given warmed;
# gives the client, the URL and how many requests beside the warm-ups have
# reached the server.

def stale_kept_connections(request, retries):
    # Twelve kept connections on the shard that sends the call (one per
    # worker: warm-up callers on as many new threads as twelve connections of
    # every shard take, their requests held until all came), each ended with
    # nothing back as the call's request comes, and so is every new one: curl
    # sends the request again from one kept connection to the next within an
    # attempt, and each attempt starts on one.
    s = request.getfixturevalue("crafted_h1_server")
    c = client(retries)
    callers = 12 * len(os.sched_getaffinity(0))
    warmed = []

    async def handler(rec):
        if rec.raw_path != "/warm":
            return STALE
        warmed.append(rec)
        for _ in range(1000):
            if len(warmed) >= callers:
                break
            await asyncio.sleep(0.01)
        return WARM_REPLY

    s.handler = handler
    threads = [threading.Thread(target=warm, args=(c, s)) for _ in range(callers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    return c, s.url, lambda: len(paths(s))


def status_line_cut(request, retries):
    # The status line without its line end, then the connection's end: bytes
    # came back, though curl, which reads none of a line before its end, sends
    # the request again as for a stale connection.
    s = request.getfixturevalue("cut_status_server")
    c = client(retries)
    r = H.send(c, "GET", s.url + "warm")
    assert r["ok"], r
    return c, s.url, lambda: len([p for p in s.paths if p != "/warm"])


def close_notify_then_closed(request, retries):
    # Over TLS the kept connection's session ended (close_notify), then the
    # connection: the alert is something back.
    s = request.getfixturevalue("crafted_h1_tls_server")
    s.handler = lambda rec: WARM_REPLY if rec.raw_path == "/warm" else Crafted(200, cut_before_head=True)
    c = client(retries)
    warm(c, s)
    return c, s.url, lambda: len(paths(s))


# (name, shape, max_retries, free resends the shape leaves room for)
ONE_FREE = [
    ("stale kept connections", stale_kept_connections, 10, 1),
    ("status line cut, then closed", status_line_cut, 3, 0),
    ("close_notify, then closed", close_notify_then_closed, 3, 0),
]


@pytest.mark.parametrize("name, shape, retries, free", ONE_FREE, ids=[o[0] for o in ONE_FREE])
def test_a_call_sends_its_budget_and_one_free_resend_at_most(request, name, shape, retries, free):
    c, url, sent = shape(request, retries)
    r = H.send(c, "POST", url + "a", body=b"{}")
    assert not r["ok"], r
    assert_within_budget(sent(), r["error"], retries, free)
