"""The local test servers themselves: recording and scripted replies over
HTTP/1.1 and HTTP/2 with TLS. Uses only the standard library and httpx."""
import ssl

import httpx
import pytest

from tests.servers.harness import Reply


def test_plain_server_records_raw_path_query_headers_and_body(http_server):
    http_server.script(Reply(201, b"made", [("x-a", "1")]))
    r = httpx.post(http_server.url + "a%2Fb/c?x=1&y=%20", content=b"payload",
                   headers={"X-Custom": "v"})
    assert (r.status_code, r.content, r.headers["x-a"]) == (201, b"made", "1")
    (rec,) = http_server.requests
    assert rec.method == "POST"
    assert rec.raw_path == "/a%2Fb/c"
    assert rec.raw_query == "x=1&y=%20"
    assert rec.header("x-custom") == "v"
    assert rec.body == b"payload"
    assert rec.http_version == "1.1"


def test_unscripted_request_gets_404_and_handler_overrides_queue(http_server):
    assert httpx.get(http_server.url).status_code == 404
    http_server.handler = lambda rec: Reply(200, rec.raw_path.encode())
    assert httpx.get(http_server.url + "echo").content == b"/echo"


def test_tls_server_speaks_http2_with_throwaway_ca(tls_server):
    ctx = ssl.create_default_context(cafile=tls_server.ca_file)
    tls_server.script(Reply(200, b"ok"))
    with httpx.Client(http2=True, verify=ctx) as c:
        r = c.get(tls_server.url + "x")
    assert r.http_version == "HTTP/2"
    assert r.content == b"ok"
    assert tls_server.requests[0].http_version == "2"


def test_connection_count_follows_client_connections(http_server):
    with httpx.Client() as c:
        for _ in range(3):
            c.get(http_server.url)
    assert http_server.connections() == 1
    httpx.get(http_server.url)
    assert http_server.connections() == 2
