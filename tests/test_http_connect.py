"""The Connect transport adapter: the whole body is collected and resent on
every attempt, only 2xx replies come back (with their bodies unread), and a
refused reply keeps its status and body for the RPC layer."""
from __future__ import annotations

import pytest

from tests.servers.harness import Reply

H = pytest.importorskip("_http_testing")


@pytest.fixture(autouse=True)
def _no_lost_wakeups():
    """Every exchange's waiting caller is woken by whoever hands it work: a
    sleep that ran out its time with work waiting fails the test."""
    before = H.lost_wakeups()
    yield
    assert H.lost_wakeups() == before, "a blocking caller slept out its time although work was waiting"


def fast(token=None):
    return H.new_client(token, max_retries=3, init_backoff=0.001, max_backoff=0.004)


def test_2xx_reply_is_handed_back_with_its_body_as_frames(http_server):
    http_server.script(Reply(200, [b"\x00\x00\x00\x00\x02hi", b"\x02\x00\x00\x00\x02{}"], [("content-type", "application/connect+proto")]))
    r = H.connect_send(
        fast("tok"),
        http_server.url + "svc/Method",
        headers=[("content-type", "application/connect+proto"), ("x-two", "a"), ("x-two", "b")],
        chunks=[b"\x00\x00\x00", b"\x00\x01", b"z"],
        read="frames",
    )
    assert r["ok"] and r["status"] == 200
    assert b"".join(d for _, d in r["frames"]) == b"\x00\x00\x00\x00\x02hi\x02\x00\x00\x00\x02{}"
    req = http_server.requests[0]
    assert (req.method, req.body) == ("POST", b"\x00\x00\x00\x00\x01z")
    assert req.header_all("x-two") == ["a", "b"]
    assert req.header("authorization") == "Bearer tok"


def test_without_token_no_authorization_and_empty_body(http_server):
    http_server.script(Reply(200))
    r = H.connect_send(fast(), http_server.url + "m", chunks=[])
    assert r["ok"]
    req = http_server.requests[0]
    assert req.header("authorization") is None
    assert req.body == b"" and req.header("content-length") == "0"


def test_5xx_is_retried_with_the_same_body(http_server):
    http_server.script(Reply(503), Reply(200, b"ok"))
    r = H.connect_send(fast(), http_server.url + "m", chunks=[b"ab", b"cd"])
    assert r["body"] == b"ok"
    assert [q.body for q in http_server.requests] == [b"abcd", b"abcd"]


def test_refused_reply_keeps_status_and_body(http_server):
    err = b'{"code":"not_found","message":"no such file"}'
    http_server.script(Reply(404, err, [("content-type", "application/json")]))
    r = H.connect_send(fast(), http_server.url + "m", chunks=[b"x"])
    assert r["variant"] == "Http"
    assert r["error"] == "Object not found: Client error with status 404 Not Found: " + err.decode()
    assert r["debug"].startswith("Http(NotFound { source: Client { status: 404, ")
    assert (r["status"], r["body"]) == (404, err.decode())


def test_5xx_after_retries_keeps_the_status_and_the_body_outside_the_texts(http_server):
    http_server.default_reply = Reply(503, b"busy")
    try:
        r = H.connect_send(fast(), http_server.url + "m", chunks=[b"x"])
    finally:
        http_server.default_reply = Reply(404, b"")
    assert r["variant"] == "Http" and r["status"] == 503
    assert r["body"] == "busy"  # for the RPC layer's reading of a Connect error
    assert "busy" not in r["error"] and "busy" not in r["debug"]
    assert len(http_server.requests) == 4


def test_body_stream_error_sends_nothing_and_keeps_the_callers_error(http_server):
    r = H.connect_send(fast(), http_server.url + "m", chunks=[b"a", b"b"], fail=True)
    assert r["variant"] == "Body+caller"
    assert r["error"] == "failed to read request body: the caller's stream failed"
    assert r["debug"] == "Body(TestBodyError)"
    assert http_server.requests == []


def test_relative_uri_fails_to_build_after_the_body_was_read(http_server):
    r = H.connect_send(fast(), "/svc/Method", chunks=[b"a"])
    assert r["variant"] == "Build"
    assert r["error"] == "failed to build request: builder error"
    r = H.connect_send(fast(), "/svc/Method", chunks=[b"a"], fail=True)
    assert r["variant"].startswith("Body")


def test_unusable_token_or_url_is_an_http_error_and_nothing_is_sent(http_server):
    r = H.connect_send(H.new_client("bad\ntoken"), http_server.url + "m", chunks=[b"a"])
    assert r["variant"] == "Http" and r["error"].startswith("HTTP client error: builder error")
    r = H.connect_send(fast(), "ftp://127.0.0.1/m", chunks=[b"a"])
    assert r["variant"] == "Http"
    assert http_server.requests == []


def test_connection_refused_is_an_http_error():
    import socket

    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    r = H.connect_send(fast(), f"http://127.0.0.1:{port}/m", chunks=[b"a"])
    assert r["variant"] == "Http" and r["status"] is None
    assert r["error"].startswith("Generic error: Error after 3 retries in ")
