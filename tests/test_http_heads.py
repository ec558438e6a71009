"""Reply heads as the transport collects them: an HTTP/2 header block that
breaks off after its status is no head (the exchange fails before any head,
whether the call reads the body or not)."""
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


def meta(c):
    m = c.get_file_metadata("/m")
    return m.path, m.file_size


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

