"""A reply broken off by the server, over HTTP/1.1 and HTTP/2, for every
family: once a reply's head has come the exchange has its reply, and a body
that breaks off after it is the caller's read error (the request is never sent
again); a break before any head is retried like any failed exchange."""
from __future__ import annotations

import json

import pytest

import _client
from tests.servers import connect_wire as wire
from tests.servers.crafted_server import Crafted, CraftedServer

CATALOG = json.dumps({"name": "cat", "comment": "c" * 200}).encode()
WORKFLOW = json.dumps({"name": "workflows/a", "id": "a" * 200}).encode()
META = wire.pad_to(wire.field_bytes(1, "/m") + wire.field_varint(2, 7), 200)
JSON = [("content-type", "application/json")]


def meta(c):
    m = c.get_file_metadata("/m")
    return m.path, m.file_size


# (name, client class, call, method, path, reply body, headers, value, family error's start)
CALLS = [
    ("create_catalog", _client.UnityCatalogClient, lambda c: c.create_catalog("cat").name, "POST",
     "/catalogs", CATALOG, JSON, "cat", (_client.GenericError, "HTTP client error: request or response body error")),
    ("update_catalog", _client.UnityCatalogClient, lambda c: c.catalog("cat").update(comment="x").name, "PATCH",
     "/catalogs/cat", CATALOG, JSON, "cat", (_client.GenericError, "HTTP client error: request or response body error")),
    ("get_catalog", _client.UnityCatalogClient, lambda c: c.catalog("cat").get().name, "GET",
     "/catalogs/cat", CATALOG, JSON, "cat", (_client.GenericError, "HTTP client error: request or response body error")),
    ("create_workflow", _client.ExecutionClient, lambda c: c.create_workflow(_client.FunctionCall()).name, "POST",
     "/v1/workflows", WORKFLOW, JSON, "workflows/a",
     (_client.ControlPlaneError, "request failed: request or response body error")),
    ("get_file_metadata", _client.FileServiceClient, meta, "POST",
     "/dezudad.file_service.v1.FilesService/GetFileMetadata", META, [("content-type", wire.UNARY_CONTENT_TYPE)],
     ("/m", 7),
     (_client.FileServiceError, "Files service request failed: internal: failed to read response body: "
                                "request or response body error")),
]

# (name, protocols, cut: Crafted's arguments, whether the request is sent again)
CUTS = [
    ("head and part of the body", ("h1", "h2"), {"cut_after": 20}, False),
    ("whole body without its end, cancelled", ("h2",), {"cut_after": None, "cut_code": 8}, False),
    ("before the head", ("h1", "h2"), {"cut_before_head": True}, True),
]

CASES = [pytest.param(proto, call, cut, id=f"{proto}-{call[0]}-{cut[0]}")
         for cut in CUTS for proto in cut[1] for call in CALLS]


@pytest.fixture
def server(request, monkeypatch):
    # The servers of both protocols: a case takes the one it names.
    def get(proto):
        s = request.getfixturevalue("_h1_server" if proto == "h1" else "_h2_server")
        if s.ca_file:
            monkeypatch.setenv("SSL_CERT_FILE", s.ca_file)
        s.reset()
        return s
    return get


@pytest.fixture(scope="module")
def _h1_server():
    with CraftedServer() as s:
        yield s


@pytest.fixture(scope="module")
def _h2_server():
    with CraftedServer(tls=True) as s:
        yield s


@pytest.mark.parametrize("proto, call, cut", CASES)
def test_a_reply_broken_off(server, proto, call, cut):
    _name, cls, run, method, path, body, headers, value, (error, text) = call
    _cut_name, _protos, how, sent_again = cut
    how = dict(how)
    if "cut_after" in how and how["cut_after"] is None:
        how["cut_after"] = len(body)
    s = server(proto)
    s.script(Crafted(200, headers, body, **how), Crafted(200, headers, body))
    client = cls(s.url)
    if sent_again:
        assert run(client) == value
    else:
        with pytest.raises(error) as e:
            run(client)
        assert str(e.value).startswith(text), str(e.value)
    got = s.requests
    assert [(r.method, r.raw_path, r.http_version) for r in got] == \
        [(method, path, "2" if proto == "h2" else "1.1")] * (2 if sent_again else 1)
    if sent_again:
        assert got[0].body == got[1].body
