"""A reply broken off by the server, over HTTP/1.1 and HTTP/2, for every
family: once a reply's status has come the exchange has its reply, and a body
that breaks off after it is the caller's read error, a head that breaks off
after its status line (maybe headers, never the blank line that ends it) a
malformed reply (the request is never sent again); a break before any status
is retried like any failed exchange. Over HTTP/2 a stream reset in the same read as its head had that
head too, whether or not curl handed it over first."""
from __future__ import annotations

import json
import re

import pytest

import _client
from tests.servers import connect_wire as wire
from tests.servers.crafted_server import Crafted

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

# Calls whose reply has an empty body (where a reply cut short would pass for
# a whole one): only the cuts before the body's end apply.
# (name, client class, call, method, path, reply body, headers, value)
EMPTY_CALLS = [
    ("delete_file", _client.FileServiceClient, lambda c: c.delete_file("/f"), "POST",
     "/dezudad.file_service.v1.FilesService/DeleteFile", b"", [("content-type", wire.UNARY_CONTENT_TYPE)], None),
    ("get_file_metadata empty", _client.FileServiceClient, meta, "POST",
     "/dezudad.file_service.v1.FilesService/GetFileMetadata", b"", [("content-type", wire.UNARY_CONTENT_TYPE)],
     ("", 0)),
    ("delete_model_version", _client.UnityCatalogClient, lambda c: c.delete_model_version("cat.sch.rm", 1), "DELETE",
     "/models/cat.sch.rm/versions/1", b"", JSON, None),
]

# Protocols: "h1" plain HTTP/1.1, "h1s" HTTP/1.1 over TLS, "h2" HTTP/2 over TLS.
# On HTTP/1.1 a cut closes the connection, over TLS with close_notify first;
# cut="close" drops it without close_notify.
# (name, protocols, cut: Crafted's arguments, outcome: "body" the body's error,
#  "malformed" a malformed reply, "again" the request sent again)
# "split": the body in two pieces, the first this long, with the reply's pause
# between them (an HTTP/2 head then arrives before the reset).
CUTS = [
    ("head and part of the body", ("h1",), {"cut_after": 20}, "body"),
    ("head and part of the body, then a reset", ("h2",), {"split": 10, "pause": 0.2, "cut_after": 20}, "body"),
    ("whole body without its end, then cancelled", ("h2",),
     {"split": 10, "pause": 0.2, "cut_after": None, "cut_code": 8}, "body"),
    # The head, its body and the reset read at once (libcurl 7.88 then never
    # hands the head over): the head came all the same.
    ("head and part of the body, reset with it", ("h2",), {"cut_after": 20}, "body"),
    ("whole body without its end, cancelled with it", ("h2",), {"cut_after": None, "cut_code": 8}, "body"),
    ("before the head", ("h1", "h2"), {"cut_before_head": True}, "again"),
    # curl ends these exchanges as if the reply were whole (no blank line
    # came, and no announced length was left unmet), but the status came.
    ("in the head after its status line", ("h1", "h1s"), {"cut_in_head": 0}, "malformed"),
    ("in the head after a header line", ("h1", "h1s"), {"cut_in_head": 1}, "malformed"),
    ("in the head after its status line without close_notify", ("h1s",), {"cut_in_head": 0, "cut": "close"},
     "malformed"),
    ("in the head after a header line without close_notify", ("h1s",), {"cut_in_head": 1, "cut": "close"},
     "malformed"),
]

FAMILY_ERROR = {_client.UnityCatalogClient: _client.GenericError, _client.FileServiceClient: _client.FileServiceError,
                _client.ExecutionClient: _client.ControlPlaneError}

CASES = [pytest.param(proto, call, cut, id=f"{proto}-{call[0]}-{cut[0]}")
         for cut in CUTS for proto in cut[1] for call in CALLS + (EMPTY_CALLS if cut[3] != "body" else [])]


@pytest.fixture
def server(request):
    # The crafted servers of each protocol (tests/conftest.py): a case takes
    # the one it names, reset and trusted.
    def get(proto):
        return request.getfixturevalue(
            {"h1": "crafted_h1_server", "h1s": "crafted_h1_tls_server", "h2": "crafted_h2_server"}[proto])
    return get


@pytest.mark.parametrize("proto, call, cut", CASES)
def test_a_reply_broken_off(server, proto, call, cut):
    _name, cls, run, method, path, body, headers, value, *family_error = call
    _cut_name, _protos, how, end = cut
    sent_again = end == "again"
    how = dict(how)
    if "cut_after" in how and how["cut_after"] is None:
        how["cut_after"] = len(body)
    split = how.pop("split", None)
    pieces = [body[:split], body[split:]] if split is not None else body
    s = server(proto)
    s.script(Crafted(200, headers, pieces, **how), Crafted(200, headers, body))
    client = cls(s.url)
    if sent_again:
        assert run(client) == value
    elif end == "malformed":
        with pytest.raises(FAMILY_ERROR[cls]) as e:
            run(client)
        if cls is _client.UnityCatalogClient:  # its text has the cause's
            assert "Malformed reply" in str(e.value), str(e.value)
    else:
        error, text = family_error[0]
        with pytest.raises(error) as e:
            run(client)
        # The body's error as the body is read; or, where libcurl holds an
        # HTTP/2 head back and the stream ended with it (only its status
        # came), at once, sent once.
        got_text = str(e.value)
        assert got_text.startswith(text) or ("Error after 0 retries" in got_text and
                                             "request or response body error" in got_text), got_text
    got = s.requests
    assert [(r.method, r.raw_path, r.http_version) for r in got] == \
        [(method, path, "2" if proto == "h2" else "1.1")] * (2 if sent_again else 1)
    if sent_again:
        assert got[0].body == got[1].body


# Every reply cut before its head, until the retry loop's attempts are spent
# (its delays are its defaults: a few seconds a case); every reply cut in its
# head after the status line: the first ends the call, in the same family's
# exception, without a retry.
# (protocol, how the connection ends, call of EMPTY_CALLS)
SPENT = [
    ("h1", {}, "delete_model_version"),
    ("h1s", {}, "get_file_metadata empty"),
    ("h1s", {"cut": "close"}, "delete_file"),
]


@pytest.mark.parametrize("proto, end, name", SPENT,
                         ids=[f"{p}-{n}{'-without close_notify' if e else ''}" for p, e, n in SPENT])
def test_every_reply_cut_before_or_in_its_head(server, proto, end, name):
    _name, cls, run, method, path, body, headers, _value = next(c for c in EMPTY_CALLS if c[0] == name)
    s = server(proto)
    got = {}
    for cut in ({"cut_before_head": True}, {"cut_in_head": 1}):
        s.reset()
        s.handler = lambda rec, cut=cut: Crafted(200, headers, body, **end, **cut)
        with pytest.raises(Exception) as e:
            run(cls(s.url))
        # The display text, its durations left out (the debug text below it
        # names curl's own error, which differs).
        text = re.sub(r"[0-9.]+(ns|us|µs|ms|s)\b", "T", str(e.value).split("\n")[0])
        got[next(iter(cut))] = (type(e.value), text, [(r.method, r.raw_path) for r in s.requests])
    error, text, requests = got["cut_before_head"]
    assert "Error after 10 retries" in text, text
    assert text.endswith(f"error sending request for url ({s.url.rstrip('/')}{path})"), text
    assert requests == [(method, path)] * 11
    cut_error, cut_text, cut_requests = got["cut_in_head"]
    assert cut_error is error and "Error after 10 retries" not in cut_text, cut_text
    assert cut_requests == [(method, path)]
