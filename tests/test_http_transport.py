"""The HTTP transport against local servers: protocol, headers, the outcome
of every kind of reply with its display and debug texts, retries, bodies that
fail, signing, connection sharing and concurrency."""
from __future__ import annotations

import socket

import pytest

from tests.servers.harness import Reply, read_request_head

H = pytest.importorskip("_http_testing")

from tests.http_checks import _no_lost_wakeups, _no_proxy_env  # noqa: E402,F401  (run around every test)


def fast(token=None, **kw):
    """A client whose retries take milliseconds."""
    settings = dict(max_retries=3, init_backoff=0.001, max_backoff=0.004)
    settings.update(kw)
    return H.new_client(token, **settings)


def closed_port() -> int:
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


# -- protocol and headers -----------------------------------------------------


def test_plain_http_is_http11_with_only_the_expected_headers(http_server):
    http_server.script(Reply(200, b"hello", [("x-a", "1")]))
    r = H.send(H.new_client(), "GET", http_server.url + "p?q=1")
    assert (r["ok"], r["status"], r["version"], r["body"]) == (True, 200, "HTTP/1.1", b"hello")
    assert ("x-a", b"1") in r["headers"]
    req = http_server.requests[0]
    assert req.http_version == "1.1"
    assert req.target == "/p?q=1"
    assert sorted(k for k, _ in req.headers) == ["accept", "host"]
    assert req.header("accept") == "*/*"


def test_post_sends_no_expect_and_no_implicit_content_type(http_server):
    big = b"x" * (2 << 20)
    http_server.script(Reply(200), Reply(200), Reply(200))
    c = H.new_client()
    assert H.send(c, "POST", http_server.url, body=big)["status"] == 200
    assert H.send(c, "POST", http_server.url)["status"] == 200
    assert H.send(c, "PATCH", http_server.url, headers=[("content-type", "application/json")], body=b"{}")["ok"]
    big_req, empty_req, patch_req = http_server.requests
    assert big_req.body == big
    assert big_req.header("expect") is None and big_req.header("content-type") is None
    assert empty_req.body == b"" and empty_req.header("content-length") == "0"
    assert patch_req.method == "PATCH" and patch_req.header("content-type") == "application/json"


def test_header_with_two_values_keeps_both_in_order(http_server):
    http_server.script(Reply(200))
    H.send(H.new_client(), "GET", http_server.url, headers=[("x-v", "1"), ("x-v", "2"), ("x-e", "")])
    assert http_server.requests[0].header_all("x-v") == ["1", "2"]
    assert http_server.requests[0].header("x-e") == ""


def test_tls_negotiates_http2_with_the_trusted_ca(tls_server):
    tls_server.script(Reply(200, b"secure"))
    r = H.send(H.new_client(), "GET", tls_server.url)
    assert (r["status"], r["version"], r["body"]) == (200, "HTTP/2", b"secure")
    assert tls_server.requests[0].http_version == "2"


def test_tls_refuses_a_server_outside_the_store(tls_server, monkeypatch):
    monkeypatch.delenv("SSL_CERT_FILE")
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    r = H.send(fast(max_retries=1), "GET", tls_server.url)
    assert not r["ok"] and r["variant"] == "Generic"
    assert r["error"].startswith("Generic error: Error after 1 retries in ")
    assert r["error"].endswith(f"source:error sending request for url ({tls_server.url})")
    assert tls_server.requests == []


def test_tls_store_reads_ssl_cert_dir(tls_server, monkeypatch, tmp_path):
    import shutil
    import subprocess

    openssl = shutil.which("openssl")
    if not openssl:
        pytest.skip("openssl is not installed")
    shutil.copy(tls_server.ca_file, tmp_path / "ca.pem")
    subprocess.run([openssl, "rehash", str(tmp_path)], check=True)
    monkeypatch.delenv("SSL_CERT_FILE")
    monkeypatch.setenv("SSL_CERT_DIR", str(tmp_path))
    tls_server.script(Reply(200, b"dir"))
    assert H.send(H.new_client(), "GET", tls_server.url)["body"] == b"dir"


# -- the outcome of each kind of reply -----------------------------------------


OUTCOMES = [
    # status, reply headers, body, send's kind, display, debug
    (
        404, [], b"no such table",
        "NotFound",
        "Object not found: Client error with status 404 Not Found: no such table",
        'NotFound { source: Client { status: 404, body: Some("no such table") } }',
    ),
    (
        404, [], b"",
        "NotFound",
        "Object not found: Client error with status 404 Not Found: No Body",
        "NotFound { source: Client { status: 404, body: None } }",
    ),
    (401, [], b"x", "Unauthenticated",
     "The operation lacked valid authentication credentials: Client error with status 401 Unauthorized: x", None),
    (403, [], b"x", "PermissionDenied",
     "The operation lacked the necessary privileges to complete: Client error with status 403 Forbidden: x", None),
    (409, [], b"x", "AlreadyExists",
     "Object at location already exists: Client error with status 409 Conflict: x", None),
    (412, [], b"x", "Precondition",
     "Request precondition failure: Client error with status 412 Precondition Failed: x", None),
    (422, [], b"x", "Generic", "Generic error: Client error with status 422 Unprocessable Entity: x", None),
    (
        400, [], 'say "hi"\\\n\t\x01'.encode(), "Generic",
        'Generic error: Client error with status 400 Bad Request: say "hi"\\\n\t\x01',
        'Generic { source: Client { status: 400, body: Some("say \\"hi\\"\\\\\\n\\t\\u{1}") } }',
    ),
    (400, [], b"ok\xff\xfe!", "Generic", "Generic error: Client error with status 400 Bad Request: ok\ufffd\ufffd!", None),
    (
        304, [], b"", "NotModified",
        "Object not modified: Client error with status 304 Not Modified: No Body",
        "NotModified { source: Client { status: 304, body: None } }",
    ),
    (
        302, [], b"", "Generic",
        "Generic error: Received redirect without LOCATION, this normally indicates an incorrectly configured region",
        "Generic { source: BareRedirect }",
    ),
    (
        300, [("location", "/elsewhere")], b"body", "Generic",
        "Generic error: Client error with status 300 Multiple Choices: No Body",
        "Generic { source: Client { status: 300, body: None } }",
    ),
    (
        499, [], b"", "Generic",
        "Generic error: Client error with status 499 <unknown status code>: No Body", None,
    ),
]


@pytest.mark.parametrize("status,headers,body,kind,display,debug", OUTCOMES)
def test_outcome_of_a_refused_reply(http_server, status, headers, body, kind, display, debug):
    http_server.script(Reply(status, body, headers))
    r = H.send(fast(), "GET", http_server.url + "t")
    assert (r["ok"], r["variant"], r["error"]) == (False, kind, display)
    if debug:
        assert r["debug"] == debug
    assert len(http_server.requests) == 1
    # send_raw hands back the retry error itself.
    http_server.script(Reply(status, body, headers))
    raw = H.send(fast(), "GET", http_server.url + "t", raw=True)
    assert raw["variant"] == "retry"
    assert display.endswith(raw["error"])


def test_pretty_debug_text_of_a_not_found(http_server):
    http_server.script(Reply(404, b"gone"))
    r = H.send(fast(), "GET", http_server.url)
    assert r["pretty"] == (
        "NotFound {\n"
        "    source: Client {\n"
        "        status: 404,\n"
        "        body: Some(\n"
        '            "gone",\n'
        "        ),\n"
        "    },\n"
        "}"
    )


def test_2xx_statuses_are_replies_and_the_body_may_stay_unread(http_server):
    http_server.script(Reply(204), Reply(201, b"made"), Reply(200, b"x" * 100000), Reply(200, b"after"))
    c = H.new_client()
    assert H.send(c, "DELETE", http_server.url)["status"] == 204
    assert H.send(c, "POST", http_server.url, body=b"{}")["body"] == b"made"
    assert H.send(c, "GET", http_server.url, read="none")["status"] == 200
    assert H.send(c, "GET", http_server.url)["body"] == b"after"


def test_4xx_whose_body_fails_is_its_status_error_with_what_came(http_server):
    http_server.script(Reply(400, [b"abc", b"def"], abort_after=2))
    r = H.send(fast(), "GET", http_server.url)
    assert r["variant"] == "Generic" and r["status"] == 400, r
    assert r["error"].startswith("Generic error: Client error with status 400 Bad Request: ab (its body broke off "
                                 "after 2 bytes: "), r["error"]
    assert r["body"] == "ab" and 'broke_off: "its body broke off after 2 bytes: ' in r["debug"], r
    # The status reached the client: the request is not sent again.
    assert len(http_server.requests) == 1


def test_5xx_until_retries_run_out(http_server):
    H.capture_logs(True)
    H.take_logs()
    try:
        http_server.default_reply = Reply(503, b"busy")
        r = H.send(fast(), "GET", http_server.url + "svc")
        logs = H.take_logs()
    finally:
        http_server.default_reply = Reply(404, b"")
        H.capture_logs(False)
    assert len(http_server.requests) == 4
    url = http_server.url + "svc"
    assert r["variant"] == "Generic" and r["status"] == 503
    assert r["error"].startswith("Generic error: Error after 3 retries in ")
    assert r["error"].endswith(
        f", max_retries:3, retry_timeout:180s, source:HTTP status server error (503 Service Unavailable) for url ({url})"
    )
    assert r["debug"].startswith("Generic { source: Request { retries: 3, max_retries: 3, elapsed: ")
    assert r["debug"].endswith(f'retry_timeout: 180s, source: HttpError {{ kind: Status(503), url: "{url}" }} }} }}')
    assert [(lvl, target, mod) for lvl, target, mod, _ in logs] == [("INFO", "dezudad_http::retry", "dezudad_http::retry")] * 3
    messages = [m for *_, m in logs]
    assert messages[0] == (
        "Encountered server error, backing off for 0.001 seconds, retry 1 of 3: "
        f"HTTP status server error (503 Service Unavailable) for url ({url})"
    )
    for i, m in enumerate(messages, 1):
        assert f" seconds, retry {i} of 3: HTTP status server error" in m
        delay = float(m.split("backing off for ")[1].split(" ")[0])
        assert 0.001 <= delay <= 0.004


def test_5xx_then_success_is_a_reply_and_post_is_retried_too(http_server):
    http_server.script(Reply(500), Reply(502), Reply(200, b"finally"))
    r = H.send(fast(), "POST", http_server.url, body=b"payload")
    assert r["body"] == b"finally"
    assert [q.body for q in http_server.requests] == [b"payload"] * 3


def test_5xx_after_the_retry_window_is_not_retried(http_server):
    http_server.script(Reply(500, delay=0.05), Reply(200))
    r = H.send(fast(retry_timeout=0.01), "GET", http_server.url)
    assert r["error"].startswith("Generic error: Error after 0 retries in ")
    assert ", retry_timeout:10ms, source:HTTP status server error (500 Internal Server Error)" in r["error"]
    assert len(http_server.requests) == 1


def test_connection_refused_is_retried_then_generic_without_status():
    H.capture_logs(True)
    H.take_logs()
    try:
        url = f"http://127.0.0.1:{closed_port()}/x"
        r = H.send(fast(max_retries=2), "POST", url, body=b"{}")
        logs = H.take_logs()
    finally:
        H.capture_logs(False)
    assert r["variant"] == "Generic" and r["status"] is None
    assert r["error"].startswith("Generic error: Error after 2 retries in ")
    assert r["error"].endswith(f"source:error sending request for url ({url})")
    assert [m.split(" backing off")[0] for *_, m in logs] == ["Encountered transport error"] * 2
    assert logs[0][3].endswith(f"retry 1 of 2: error sending request for url ({url})")


def test_2xx_body_that_fails_after_the_headers(http_server):
    chunks = [b"a" * 1000, b"b" * 1000, b"c" * 1000]
    http_server.script(Reply(200, chunks, abort_after=1500), Reply(200, chunks, abort_after=1500))
    c = H.new_client()
    r = H.send(c, "GET", http_server.url)
    assert r["status"] == 200 and r["body"] is None
    assert r["body_error"] == "request or response body error"
    f = H.send(c, "GET", http_server.url, read="frames")
    got = b"".join(d for kind, d in f["frames"] if kind == "data")
    assert got == (b"a" * 1000 + b"b" * 500)[: len(got)] and len(got) <= 1500
    assert f["body_error"] == "request or response body error"


def test_trailers_come_after_the_data_frames():
    reply = (b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\ntrailer: x-status\r\n\r\n"
             b"2\r\nok\r\n3\r\n!!!\r\n0\r\nx-status: 0\r\nx-Message: fine\r\n\r\n")
    r, _ = raw_exchange(H.new_client(), reply, read="frames")
    assert [k for k, _ in r["frames"]][-1] == "trailers"
    assert b"".join(d for k, d in r["frames"] if k == "data") == b"ok!!!"
    assert r["frames"][-1][1] == [("x-status", b"0"), ("x-message", b"fine")]
    assert ("x-status", b"0") not in r["headers"]


@pytest.mark.parametrize("server", ["http_server", "tls_server"])
def test_large_body_arrives_whole_frame_by_frame_and_at_once(request, server):
    # Larger than what a transfer buffers before it pauses.
    srv = request.getfixturevalue(server)
    chunks = [bytes([65 + i % 26]) * 300000 for i in range(12)]
    srv.script(Reply(200, chunks), Reply(200, chunks))
    c = H.new_client()
    r = H.send(c, "GET", srv.url, read="frames")
    assert b"".join(d for _, d in r["frames"]) == b"".join(chunks)
    assert len(r["frames"]) > 1 and r["body_error"] is None
    assert H.send(c, "GET", srv.url)["body"] == b"".join(chunks)


def test_redirects_are_followed_up_to_ten(http_server):
    def handler(req):
        n = int(req.raw_path.strip("/") or 0)
        if n < int(req.raw_query or 0):
            return Reply(302, b"", [("location", f"/{n + 1}?{req.raw_query}")])
        return Reply(200, f"at {n}".encode())

    http_server.handler = handler
    r = H.send(fast(), "GET", http_server.url + "0?10")
    assert (r["body"], r["url"]) == (b"at 10", http_server.url + "10?10")
    http_server.requests.clear()
    r = H.send(fast(), "GET", http_server.url + "0?11")
    assert r["variant"] == "Generic"
    assert r["error"].startswith("Generic error: Error after 0 retries")
    assert r["error"].endswith(f"source:error following redirect for url ({http_server.url}10?11)")
    assert len(http_server.requests) == 11


def test_redirect_rewrites_post_and_drops_credentials_across_origins(http_server):
    other = http_server.url.replace("127.0.0.1", "localhost")
    http_server.script(
        Reply(303, b"", [("location", "/after")]),
        Reply(200),
        Reply(307, b"", [("location", other + "moved")]),
        Reply(200),
    )
    c = H.new_client("tok")
    H.send(c, "POST", http_server.url, body=b"one")
    H.send(c, "POST", http_server.url, body=b"two")
    post, get, post2, moved = http_server.requests
    assert (get.method, get.body, get.raw_path, get.header("authorization")) == ("GET", b"", "/after", "Bearer tok")
    assert (moved.method, moved.body, moved.raw_path) == ("POST", b"two", "/moved")
    assert moved.header("authorization") is None


# -- signing and URLs ---------------------------------------------------------


def raw_exchange(client, reply, connections: int = 1, read: str = "bytes"):
    """Sends a GET to a raw socket server that answers every connection with
    `reply` bytes (or the connections in turn with the replies of a list) and
    closes; returns the outcome and the bytes received (parsing servers would
    strip white space or refuse odd statuses)."""
    import threading

    replies = reply if isinstance(reply, list) else [reply] * connections
    connections = len(replies)
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(connections)
    srv.settimeout(10)
    got = bytearray()

    def serve():
        for reply in replies:
            try:
                conn, _ = srv.accept()
            except OSError:
                return
            with conn:
                head = bytearray()
                while b"\r\n\r\n" not in head:
                    data = conn.recv(65536)
                    if not data:
                        break
                    head.extend(data)
                got.extend(head)
                conn.sendall(reply)

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    r = H.send(client, "GET", f"http://127.0.0.1:{srv.getsockname()[1]}/", read=read)
    t.join(5)
    srv.close()
    return r, bytes(got)


GARBAGE_STATUS_LINES = [b"GARBAGE LINE HERE\r\n\r\n", b"HTTP/1.1 2x0 OK\r\ncontent-length: 0\r\n\r\n"]


@pytest.mark.parametrize("garbage", GARBAGE_STATUS_LINES)
def test_reply_with_a_garbage_status_line_is_a_request_error_and_retried(garbage):
    ok = b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nhi"
    r, _ = raw_exchange(fast(), [garbage, ok])
    assert r["ok"] and r["body"] == b"hi"
    r, _ = raw_exchange(fast(max_retries=2), garbage, 3)
    assert r["variant"] == "Generic" and r["status"] is None
    assert r["error"].startswith("Generic error: Error after 2 retries in ")
    assert "source:error sending request for url (http://127.0.0.1:" in r["error"]


def raw_request_bytes(token) -> bytes:
    r, got = raw_exchange(H.new_client(token), b"HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n")
    assert r["ok"]
    return got


def test_status_600_and_the_servers_own_reason_phrase():
    r, _ = raw_exchange(fast(), b"HTTP/1.1 600 Odd\r\ncontent-length: 2\r\n\r\nxx")
    assert r["error"] == "Generic error: Client error with status 600 <unknown status code>: No Body"
    r, _ = raw_exchange(fast(max_retries=1), b"HTTP/1.1 503 Slow Down\r\ncontent-length: 0\r\n\r\n", 2)
    assert "source:HTTP status server error (503 Slow Down) for url (http://127.0.0.1:" in r["error"]
    assert r["status"] == 503


@pytest.mark.parametrize(
    "token,sent",
    [("", b"Bearer "), ("abc.def", b"Bearer abc.def"), ("t\u00e9\u00df", "Bearer t\u00e9\u00df".encode())],
)
def test_bearer_token_is_sent_as_given(token, sent):
    raw = raw_request_bytes(token)
    assert b"\r\nauthorization: " + sent + b"\r\n" in raw


@pytest.mark.parametrize("token", ["a\nb", "a\rb", "a\x00b", "a\x7fb"])
def test_token_that_cannot_be_a_header_fails_every_send_and_sends_nothing(http_server, token):
    c = H.new_client(token)
    for raw in (False, True):
        r = H.send(c, "GET", http_server.url, raw=raw)
        assert not r["ok"]
        assert r["error"] == f"HTTP client error: builder error for url ({http_server.url})"
        assert "invalid HTTP header value" in r["debug"]
    assert http_server.requests == []


@pytest.mark.parametrize(
    "url,reason",
    [("file:///etc/passwd", "URL scheme is not allowed"), ("ftp://127.0.0.1/x", "URL scheme is not allowed"),
     ("/relative", "relative URL without a base"), ("http://", "URL has no host"), ("http://@/x", "URL has no host")],
)
def test_unusable_url_is_an_error_and_nothing_is_sent(url, reason):
    r = H.send(H.new_client(), "GET", url)
    assert r["variant"] == "HttpClientError" and r["error"].startswith("HTTP client error: builder error")
    assert reason in r["debug"]


def test_url_that_curl_refuses_is_not_retried():
    H.capture_logs(True)
    H.take_logs()
    try:
        r = H.send(fast(), "GET", "http://h:99999/")
        assert H.take_logs() == []
    finally:
        H.capture_logs(False)
    assert r["error"].startswith("Generic error: Error after 0 retries in ")
    assert r["error"].endswith("source:builder error for url (http://h:99999/)")


def test_encoded_dot_segments_reach_the_server_unchanged(http_server):
    http_server.script(Reply(200))
    H.send(H.new_client(), "GET", http_server.url + "tables/%2E%2E/x/%2E")
    assert http_server.requests[0].raw_path == "/tables/%2E%2E/x/%2E"


def test_header_value_with_a_line_break_is_refused(http_server):
    r = H.send(H.new_client(), "GET", http_server.url, headers=[("x-evil", "a\r\nx-injected: 1")])
    assert r["variant"] == "HttpClientError"
    assert http_server.requests == []


def test_user_info_becomes_basic_header_next_to_the_bearer(http_server):
    http_server.script(Reply(200), Reply(200))
    base = http_server.url.replace("http://", "http://us%40er:p%3Ass@")
    r = H.send(H.new_client("tok"), "GET", base + "x")
    assert r["url"] == http_server.url + "x"
    assert http_server.requests[0].header_all("authorization") == ["Basic dXNAZXI6cDpzcw==", "Bearer tok"]
    H.send(H.new_client(), "GET", http_server.url.replace("http://", "http://only@"))
    assert http_server.requests[1].header_all("authorization") == ["Basic b25seTo="]


# -- sharing and concurrency ---------------------------------------------------


def test_copies_share_one_pool_and_new_clients_do_not(http_server):
    http_server.default_reply = Reply(200, b"ok")
    try:
        c = H.new_client()
        copy = H.copy_client(c)
        for _ in range(3):
            assert H.send(c, "GET", http_server.url)["ok"]
            assert H.send(copy, "GET", http_server.url)["ok"]
        assert http_server.connections() == 1
        assert H.send(H.new_client(), "GET", http_server.url)["ok"]
        assert http_server.connections() == 2
    finally:
        http_server.default_reply = Reply(404, b"")


@pytest.mark.parametrize("server", ["http_server", "tls_server"])
def test_200_concurrent_requests_on_one_client(request, server):
    srv = request.getfixturevalue(server)

    async def slow(_req):
        import asyncio

        await asyncio.sleep(0.01)
        return Reply(200, b"ok")

    srv.handler = slow
    errors, _ = H.send_many(H.new_client(), srv.url, 200)
    assert errors == []
    assert len(srv.requests) == 200


@pytest.mark.parametrize("server", ["http_server", "tls_server"])
def test_blocking_threads_and_tasks_share_one_client(request, server):
    # Blocking callers read their own replies (a socket they claim, which
    # the workers then leave alone) while tasks on the workers use the same
    # pool; bodies arrive late and in pieces, read whole or frame by frame.
    import threading

    srv = request.getfixturevalue(server)
    big = b"".join(bytes([65 + i % 26]) * 50000 for i in range(8))

    async def handler(req):
        import asyncio

        if req.raw_path == "/big":
            await asyncio.sleep(0.005)
            return Reply(200, [big[i:i + 100000] for i in range(0, len(big), 100000)])
        return Reply(200, b"ok")

    srv.handler = handler
    c = H.new_client()
    failures = []

    def caller(n):
        for i in range(6):
            read = "frames" if (n + i) % 3 == 0 else "bytes"
            r = H.send(c, "GET", srv.url + ("big" if i % 2 else "small"), read=read)
            body = b"".join(d for _, d in r["frames"]) if read == "frames" else r["body"]
            if not r["ok"] or body != (big if i % 2 else b"ok"):
                failures.append((n, i, r.get("error"), len(body or b"")))

    threads = [threading.Thread(target=caller, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    errors, _ = H.send_many(c, srv.url + "big", 40)
    for t in threads:
        t.join(60)
    assert errors == [] and failures == []
    assert not any(t.is_alive() for t in threads)


def test_cancelled_call_stops_and_sends_nothing_more(http_server):
    import time

    # Cancelled during a backoff wait: no further attempt goes out. (The wait
    # is long beside the cancel's delay, which a busy machine stretches.)
    http_server.default_reply = Reply(503)
    try:
        how = H.send_cancel(H.new_client(max_retries=10, init_backoff=1.5, max_backoff=1.5), http_server.url, 0.15)
        sent = len(http_server.requests)
        time.sleep(2.0)
        assert (how, sent, len(http_server.requests)) == ("aborted", 1, 1)
    finally:
        http_server.default_reply = Reply(404, b"")
    # Cancelled while waiting for a slow reply: it ends at once, long before
    # the reply (however busy the machine).
    http_server.script(Reply(200, b"late", delay=4.0))
    t = time.monotonic()
    assert H.send_cancel(H.new_client(), http_server.url, 0.1) == "aborted"
    took = time.monotonic() - t
    assert took < 2.5, took


def test_host_names_go_through_the_resolver(http_server):
    name = socket.gethostname()
    try:
        if socket.gethostbyname(name) != "127.0.0.1":
            pytest.skip("the host name does not resolve to loopback")
    except OSError:
        pytest.skip("the host name does not resolve")
    http_server.default_reply = Reply(200, b"ok")
    try:
        url = http_server.url.replace("127.0.0.1", name)
        for _ in range(3):
            errors, _ = H.send_many(H.new_client(), url, 20)
            assert errors == []
    finally:
        http_server.default_reply = Reply(404, b"")


@pytest.mark.parametrize("server", ["http_server", "tls_server"])
def test_a_call_does_not_wait_for_another_calls_fresh_connection(request, server):
    import threading
    import time

    srv = request.getfixturevalue(server)

    async def handler(req):
        import asyncio

        if req.raw_path == "/slow":
            await asyncio.sleep(4.0)
        return Reply(200, b"ok")

    srv.handler = handler
    c = H.new_client()
    first = threading.Thread(target=H.send, args=(c, "GET", srv.url + "slow"))
    first.start()
    deadline = time.monotonic() + 5
    while not srv.requests and time.monotonic() < deadline:
        time.sleep(0.005)
    # Long before the slow reply frees the first call's connection, with room
    # for a busy machine's new connection.
    t = time.monotonic()
    assert H.send(c, "GET", srv.url + "fast")["body"] == b"ok"
    took = time.monotonic() - t
    first.join(10)
    assert took < 2.0, took


@pytest.mark.parametrize("tls", [False, True], ids=["http", "https"])
def test_a_connections_end_is_news_for_that_connection_alone(tls, monkeypatch):
    # Many calls wait on connections of their own (HTTP/1.1) while, beside
    # them, one call's reply breaks off, and (over TLS) another's connection
    # is closed by the client after its reply, which writes a close_notify of
    # the client's own. Neither concerns the waiting calls' connections:
    # those are never run again (they were all run again, on every such
    # turn, which a busy shard paid for with its lock held).
    import asyncio
    import threading
    import time

    from tests.servers.crafted_server import Crafted, CraftedServer

    waiting = 96
    with CraftedServer(tls=tls, alpn=("http/1.1",)) as srv:
        release = threading.Event()

        async def handler(rec):
            if rec.raw_path == "/fail":
                return Crafted(200, [], b"x" * 100, cut_after=10)
            if rec.raw_path == "/close":
                return Crafted(200, [("connection", "close")], b"ok")
            while not release.is_set():
                await asyncio.sleep(0.005)
            return Crafted(200, [], b"ok")

        srv.handler = handler
        if tls:
            monkeypatch.setenv("SSL_CERT_FILE", srv.ca_file)
        c = H.new_client()
        out = []
        many = threading.Thread(target=lambda: out.append(H.send_many(c, srv.url + "wait", waiting)))
        try:
            many.start()
            deadline = time.monotonic() + 10
            while len(srv.requests) < waiting and time.monotonic() < deadline:
                time.sleep(0.005)
            assert len(srv.requests) == waiting
            before = H.connection_reruns()
            H.send(c, "GET", srv.url + "fail")  # its body breaks off
            if tls:
                assert H.send(c, "GET", srv.url + "close")["ok"]
            reruns = H.connection_reruns() - before
        finally:
            release.set()
            many.join(30)
        assert out and out[0][0] == []
    assert reruns <= 2, reruns


def test_connections_the_server_closes_between_requests_are_replaced():
    # A server that closes every connection right after its reply: the
    # cached connection dies while idle, its socket number is soon reused by
    # the next connection, and every request still gets its reply.
    import threading

    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(16)
    accepted = []

    def serve():
        while True:
            try:
                conn, _ = lsock.accept()
            except OSError:
                return
            accepted.append(1)
            with conn:
                if read_request_head(conn):
                    conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok")

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    try:
        c = H.new_client()
        url = f"http://127.0.0.1:{lsock.getsockname()[1]}/"
        for i in range(20):
            r = H.send(c, "GET", url)
            assert r["ok"] and r["body"] == b"ok", (i, r)
        assert len(accepted) >= 20
    finally:
        lsock.close()


def test_announced_length_far_beyond_the_body_is_a_body_error():
    # The announced length sizes the buffer a body is collected in, within
    # limits: a server that claims a terabyte and sends two bytes gives a
    # body error, not an allocation failure.
    import threading

    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(4)

    def serve():
        conn, _ = lsock.accept()
        with conn:
            read_request_head(conn)
            conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: 1000000000000\r\n\r\nok")

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    try:
        r = H.send(H.new_client(), "GET", f"http://127.0.0.1:{lsock.getsockname()[1]}/")
        assert r["status"] == 200 and r["body_error"] is not None
    finally:
        lsock.close()
        t.join(5)
