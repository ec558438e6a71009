"""Reply heads as the transport collects them: an HTTP/2 header block that
breaks off after its status is no head (the exchange fails before any head,
whether the call reads the body or not), and HTTP/1.1 header lines folded
over several lines are unfolded, in heads and trailers alike."""
from __future__ import annotations

import json

import pytest

import _client
from tests.servers import connect_wire as wire
from tests.servers.crafted_server import Crafted, CraftedServer

H = pytest.importorskip("_http_testing")

from tests.http_checks import _no_lost_wakeups, _no_proxy_env  # noqa: E402,F401  (run around every test)

JSON = [("content-type", "application/json")]
PROTO = [("content-type", wire.UNARY_CONTENT_TYPE)]
CATALOG = json.dumps({"name": "cat"}).encode()
META = wire.field_bytes(1, "/m") + wire.field_varint(2, 7)


def meta(c):
    m = c.get_file_metadata("/m")
    return m.path, m.file_size


@pytest.fixture(scope="module")
def _h1_server():
    with CraftedServer() as s:
        yield s


@pytest.fixture
def h1_server(_h1_server):
    _h1_server.reset()
    return _h1_server


@pytest.fixture(scope="module")
def _h2_server():
    with CraftedServer(tls=True) as s:
        yield s


@pytest.fixture
def h2_server(_h2_server, monkeypatch):
    monkeypatch.setenv("SSL_CERT_FILE", _h2_server.ca_file)
    _h2_server.reset()
    return _h2_server


# -- an HTTP/2 header block broken off after its status ---------------------------------

# Calls that read the reply's body and calls that do not (a bodiless success).
# (name, client class, call, method, path, reply headers, family's exception, its text's start)
CALLS = [
    ("get_catalog", _client.UnityCatalogClient, lambda c: c.catalog("cat").get(), "GET", "/catalogs/cat", JSON,
     _client.GenericError, "Client Error: Generic error: Error after 10 retries"),
    ("delete_catalog", _client.UnityCatalogClient, lambda c: c.catalog("cat").delete(), "DELETE", "/catalogs/cat",
     JSON, _client.GenericError, "Client Error: Generic error: Error after 10 retries"),
    ("delete_file", _client.FileServiceClient, lambda c: c.delete_file("/f"), "POST",
     "/dezudad.file_service.v1.FilesService/DeleteFile", PROTO, _client.FileServiceError,
     "Files service request failed: unavailable: request failed: Generic error: Error after 10 retries"),
    ("get_file_metadata", _client.FileServiceClient, meta, "POST",
     "/dezudad.file_service.v1.FilesService/GetFileMetadata", PROTO, _client.FileServiceError,
     "Files service request failed: unavailable: request failed: Generic error: Error after 10 retries"),
]

# Crafted.head_break: the block's frame cut short then the connection closed,
# a block without END_HEADERS then GOAWAY, a bad HPACK index after the status.
BREAKS = ["closed", "goaway", "bad_index"]


@pytest.mark.parametrize("call", CALLS, ids=[c[0] for c in CALLS])
@pytest.mark.parametrize("brk", BREAKS)
def test_a_header_block_broken_off_after_its_status_is_no_head(h2_server, call, brk):
    # Every attempt breaks off: the retries are spent (a few seconds with the
    # retry loop's own delays) and the call fails as one whose replies all
    # ended before any head, whether it reads the body or not.
    _name, cls, run, method, path, headers, error, text = call
    h2_server.handler = lambda rec: Crafted(200, headers, b"", head_break=brk)
    with pytest.raises(error) as e:
        run(cls(h2_server.url))
    assert str(e.value).startswith(text), str(e.value)
    assert [(r.method, r.raw_path, r.http_version) for r in h2_server.requests] == [(method, path, "2")] * 11


@pytest.mark.parametrize("brk", BREAKS)
def test_a_header_block_broken_off_is_sent_again(h2_server, brk):
    # One broken block, then a whole reply: the exchange is retried as one
    # that failed before any head, and the call has the second reply.
    h2_server.script(Crafted(200, JSON, CATALOG, head_break=brk), Crafted(200, JSON, CATALOG))
    assert _client.UnityCatalogClient(h2_server.url).catalog("cat").get().name == "cat"
    assert [r.method for r in h2_server.requests] == ["GET", "GET"]


# -- folded header lines -------------------------------------------------------

# (name, header list as sent, trailers as sent, headers wanted, trailers wanted)
FOLDS = [
    ("several continuation lines", [("x-a", "one\r\n two \r\n\tthree  "), ("x-b", "b")], None,
     [("x-a", b"one two three"), ("x-b", b"b")], None),
    ("value only on the continuation", [("x-a", "\r\n   two"), ("x-b", "b")], None,
     [("x-a", b"two"), ("x-b", b"b")], None),
    # A line of blanks continues the line before it: it does not end the head.
    ("continuation of blanks only", [("x-a", "a\r\n   "), ("x-b", "b")], None,
     [("x-a", b"a"), ("x-b", b"b")], None),
    ("folded trailer", [("x-b", "b")], [("x-t", "t1\r\n t2 \r\n\tt3"), ("x-u", "u")],
     [("x-b", b"b")], [("x-t", b"t1 t2 t3"), ("x-u", b"u")]),
    # With no trailer before it a continuation goes with nothing: dropped.
    ("continuation before any trailer", [("x-b", "b")], [(" lone", "x"), ("x-u", "u")],
     [("x-b", b"b")], [("x-u", b"u")]),
]


@pytest.mark.parametrize("name, headers, trailers, want_headers, want_trailers", FOLDS, ids=[f[0] for f in FOLDS])
def test_folded_header_lines_are_unfolded(h1_server, name, headers, trailers, want_headers, want_trailers):
    h1_server.script(Crafted(200, headers, b"body", trailers=trailers))
    r = H.send(H.new_client(max_retries=0), "GET", h1_server.url + "x", read="frames")
    assert r["ok"], r.get("debug")
    framing = {"content-length", "transfer-encoding"}
    assert [h for h in r["headers"] if h[0] not in framing] == want_headers
    assert [f for f in r["frames"] if f[0] == "data"] == [("data", b"body")]
    got_trailers = [f[1] for f in r["frames"] if f[0] == "trailers"]
    assert got_trailers == ([want_trailers] if want_trailers else [])


# The Connect reply's content type on a continuation line: "content-type:",
# then CRLF SP and the type.
# (name, client class, call, reply body, value)
FOLDED_TYPE_CALLS = [
    ("get_file_metadata", _client.FileServiceClient, meta, META, ("/m", 7)),
    ("delete_file", _client.FileServiceClient, lambda c: c.delete_file("/f"), b"", None),
]


@pytest.mark.parametrize("name, cls, run, body, value", FOLDED_TYPE_CALLS, ids=[c[0] for c in FOLDED_TYPE_CALLS])
def test_a_folded_content_type_is_the_type(h1_server, name, cls, run, body, value):
    h1_server.script(Crafted.unary(body, content_type="\r\n " + wire.UNARY_CONTENT_TYPE))
    assert run(cls(h1_server.url)) == value
    assert len(h1_server.requests) == 1

