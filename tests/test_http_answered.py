"""A request the server answered is never sent again: once a final status of
its reply reached the client, however the stream or the connection then ends
(a reset of any code, a GOAWAY of any last stream, the connection closed or
reset, trailers that never end the stream), the exchange has that answer. A
reply of another status than 2xx ends in the family's error for its status; a
2xx's value, or its body's error where the body did not come whole; a head
the client refuses (a field HTTP/2 forbids, an HTTP/1.1 head curl will not
read after its status line) ends at once in the family's error, which names
the malformed reply. Each case counts the requests the server received."""
from __future__ import annotations

import json

import pytest

import _client
from tests.servers import connect_wire as wire
from tests.servers.crafted_server import Crafted

H = pytest.importorskip("_http_testing")

from tests.http_checks import _no_lost_wakeups, _no_proxy_env  # noqa: E402,F401  (run around every test)
from tests.http_checks import clean_reset_ends_the_body  # noqa: E402

JSON = [("content-type", "application/json")]
CATALOG = json.dumps({"name": "cat"}).encode()
WORKFLOW = json.dumps({"name": "workflows/a", "id": "a"}).encode()
ERROR = json.dumps({"error_code": "RESOURCE_EXHAUSTED", "message": "too large"}).encode()
UPLOADED = wire.envelope(wire.field_bytes(1, "/f") + wire.field_varint(2, 3)) + wire.end_stream()
BIG = 1 << 20


class Call:
    """A family's write: how to make it (a 1 MB body when `big`), its 2xx
    reply and value, and the family's errors: for a body that did not come
    whole, for a 413, and for any failure (a malformed reply's)."""

    def __init__(self, name, cls, run, ok_reply, value, body_error, status_error, failed, warm):
        self.name, self.cls, self.run = name, cls, run
        self.ok_headers, self.ok_body = ok_reply
        self.value, self.body_error, self.status_error, self.failed = value, body_error, status_error, failed
        self.warm = warm


UC_BODY_ERROR = (_client.GenericError, "HTTP client error: request or response body error")
FS_BODY_ERROR = (_client.FileServiceError,
                 "Files service request failed: internal: failed to read response body: request or response body error")
CP_BODY_ERROR = (_client.ControlPlaneError, "request failed: request or response body error")

CREATE = Call("create_catalog", _client.UnityCatalogClient,
              lambda c, big: c.create_catalog("cat", comment="x" * BIG if big else "c").name, (JSON, CATALOG), "cat",
              UC_BODY_ERROR, (_client.GenericError, "API error 413"), _client.GenericError,
              lambda c: c.catalog("w").get())
UPLOAD = Call("upload_file", _client.FileServiceClient,
              lambda c, big: c.upload_file("/f", b"x" * (BIG if big else 3)).file_size,
              ([("content-type", wire.STREAM_CONTENT_TYPE)], UPLOADED), 3, FS_BODY_ERROR,
              (_client.FileServiceError, "Files service request failed: unknown: request failed: Generic error: "
                                         "Client error with status 413 Payload Too Large"),
              _client.FileServiceError, lambda c: c.delete_file("/w"))
SUBMIT = Call("create_workflow", _client.ExecutionClient, lambda c, big: c.create_workflow(_client.FunctionCall()).name,
              (JSON, WORKFLOW), "workflows/a", CP_BODY_ERROR, None, _client.ControlPlaneError,
              lambda c: c.workflow("workflows/w").get())

BIG_WRITES = [CREATE, UPLOAD]
WRITES = [CREATE, UPLOAD, SUBMIT]


def outcome(call: Call, client, big: bool):
    try:
        return ("value", call.run(client, big))
    except Exception as e:  # noqa: BLE001 - compared by the caller
        return ("raised", type(e), str(e))


def is_error(got, wanted) -> bool:
    return got[0] == "raised" and issubclass(got[1], wanted[0]) and got[2].startswith(wanted[1])


def answered(call: Call, status: int, got) -> bool:
    """The outcome of an answer with `status` whose head came: a 413's error,
    or a 2xx's value or its body's error (libcurl 7.88 drops a body it read
    together with the stream's reset)."""
    if status != 200:
        return is_error(got, call.status_error)
    return got == ("value", call.value) or is_error(got, call.body_error)


@pytest.fixture
def server(request):
    def get(proto):
        return request.getfixturevalue({"h1": "crafted_h1_server", "h2": "crafted_h2_server"}[proto])
    return get


def sent(s, warmed: bool = False) -> int:
    return len(s.requests) - (1 if warmed else 0)


# -- an early answer, then the connection goes away ------------------------------

# The server answers as soon as the request's head came, while a 1 MB body is
# still on its way: the whole reply and its stream's end, RST_STREAM(NO_ERROR),
# then GOAWAY naming that stream as processed; the connection then closed or
# left open. (name, status, reply's arguments)
EARLY = [
    ("413, GOAWAY, closed", 413, dict(then_reset=0, then_goaway=-1, then_end="close")),
    ("413, GOAWAY, left open", 413, dict(then_reset=0, then_goaway=-1)),
    ("200 with its length, GOAWAY, closed", 200, dict(then_reset=0, then_goaway=-1, then_end="close")),
    ("200 with its length, GOAWAY, left open", 200, dict(then_reset=0, then_goaway=-1)),
]


@pytest.mark.parametrize("call", BIG_WRITES, ids=[c.name for c in BIG_WRITES])
@pytest.mark.parametrize("name, status, how", EARLY, ids=[e[0] for e in EARLY])
def test_an_early_answer_then_the_connections_end_is_the_answer(crafted_h2_server, call, name, status, how):
    s = crafted_h2_server
    s.answer_early = True
    headers, body = (JSON, ERROR) if status != 200 else (call.ok_headers, call.ok_body)
    s.handler = lambda rec: Crafted(status, headers, body, content_length=len(body), **how)
    got = outcome(call, call.cls(s.url), True)
    assert sent(s) == 1, got
    assert answered(call, status, got), got


# -- a head the client refuses ----------------------------------------------------

# HTTP/2: fields nghttp2 refuses in a reply (it resets the stream with
# PROTOCOL_ERROR after the status was stored). HTTP/1.1: heads curl refuses
# after their status line. (protocol, name, extra header, framing)
REFUSED = [
    ("h2", "connection: close", ("connection", "close"), None),
    ("h2", "transfer-encoding", ("transfer-encoding", "chunked"), None),
    ("h2", "keep-alive", ("keep-alive", "timeout=5"), None),
    ("h2", "upper-case name", ("X-Upper", "a"), None),
    ("h1", "empty content-length", ("content-length", ""), "none"),
    ("h1", "NUL in a value", ("x-a", b"a\x00b"), None),
    ("h1", "folded content-length curl refuses", ("content-length", "\r\n 3"), "none"),
]


@pytest.mark.parametrize("call", WRITES, ids=[c.name for c in WRITES])
@pytest.mark.parametrize("proto, name, header, framing", REFUSED, ids=[f"{r[0]}-{r[1]}" for r in REFUSED])
def test_a_refused_head_ends_the_call_at_once(server, call, proto, name, header, framing):
    s = server(proto)
    s.handler = lambda rec: Crafted(200, call.ok_headers + [header], call.ok_body, framing=framing)
    got = outcome(call, call.cls(s.url), False)
    assert sent(s) == 1, got
    assert got[0] == "raised" and issubclass(got[1], call.failed), got
    if call.failed is _client.GenericError:  # its text has the cause's
        assert "Malformed reply" in got[2], got


# -- a head and a reset read together -------------------------------------------

# The head (a part of its body, maybe) and its stream's reset in one write: on
# a connection a first call used, and on a fresh one, with or without a GOAWAY
# that names the stream. libcurl 7.88 hands no such head over, and on a reused
# connection sends the request again itself, on a new connection.
# (name, status, whether a call went first, reply's arguments)
RESETS = [
    ("reused, 404 head, NO_ERROR", 404, True, dict(cut_after=0, cut_code=0)),
    ("reused, 200 head and part of its body, NO_ERROR", 200, True, dict(cut_after=4, cut_code=0)),
    ("reused, 200 head, CANCEL", 200, True, dict(cut_after=0, cut_code=8)),
    ("fresh, 200 head, CANCEL", 200, False, dict(cut_after=0, cut_code=8)),
    ("fresh, 200 head, CANCEL, GOAWAY", 200, False, dict(cut_after=0, cut_code=8, then_goaway=-1)),
    ("fresh, 404 head, NO_ERROR, GOAWAY", 404, False, dict(cut_after=0, cut_code=0, then_goaway=-1)),
]


@pytest.mark.parametrize("call", WRITES, ids=[c.name for c in WRITES])
@pytest.mark.parametrize("name, status, warm, how", RESETS, ids=[r[0] for r in RESETS])
def test_a_head_read_with_its_reset_is_the_answer(crafted_h2_server, call, name, status, warm, how):
    s = crafted_h2_server
    client = call.cls(s.url)
    if warm:
        try:
            call.warm(client)  # the default 404: the connection stays
        except Exception:  # noqa: BLE001 - only the connection matters
            pass
    headers, body = (JSON, ERROR) if status != 200 else (call.ok_headers, call.ok_body)
    s.handler = lambda rec: Crafted(status, headers, body, **how)
    got = outcome(call, client, False)
    assert sent(s, warm) == 1, got
    if status == 404:
        assert got[0] == "raised" and issubclass(got[1], call.failed) and "404" in got[2], got
    elif how["cut_code"] == 0 and how["cut_after"] and clean_reset_ends_the_body():
        # libcurl 8 takes a reset with NO_ERROR for the stream's end: the body
        # reads as the part that came, which the family then fails to decode.
        assert got[0] == "raised" and issubclass(got[1], call.failed), got
    else:
        assert is_error(got, call.body_error), got


# -- a whole reply, then the stream or the connection ends badly ------------------

# (protocols, name, reply's arguments)
AFTER = [
    (("h2",), "trailers without the stream's end", dict(trailers=[("x-t", "1")], open_trailers=2.0)),
    (("h2",), "GOAWAY naming no stream, closed", dict(then_goaway=0, then_end="close")),
]

AFTER_CASES = [pytest.param(proto, name, how, id=f"{proto}-{name}") for protos, name, how in AFTER for proto in protos]


@pytest.mark.parametrize("call", WRITES, ids=[c.name for c in WRITES])
@pytest.mark.parametrize("proto, name, how", AFTER_CASES)
def test_a_whole_reply_then_a_bad_end_is_never_sent_again(server, call, proto, name, how):
    s = server(proto)
    s.handler = lambda rec: Crafted(200, call.ok_headers, call.ok_body, **how)
    got = outcome(call, call.cls(s.url), False)
    assert sent(s) == 1, got
    # The reply came whole; a stream nghttp2 reset over its trailers is the
    # body's failure, or a malformed reply where curl had not handed the head over.
    assert got == ("value", call.value) or (got[0] == "raised" and issubclass(got[1], call.failed)), got


# -- a complete answer is not discarded ---------------------------------------

@pytest.mark.parametrize("call", BIG_WRITES, ids=[c.name for c in BIG_WRITES])
def test_a_whole_reply_then_a_clean_reset_while_the_body_is_sent_is_the_reply(crafted_h2_server, call):
    # A 2xx without a length, its stream's end, and 50 ms later RST_STREAM
    # (NO_ERROR) while the client still has most of a 1 MB body to send (its
    # window never opened): HTTP/2 lets a server stop a body it no longer
    # needs so, and the client must not discard the reply.
    s = crafted_h2_server
    s.answer_early = True
    s.hold_window = True
    s.handler = lambda rec: Crafted(200, call.ok_headers, call.ok_body, then_reset=0, reset_delay=0.05)
    got = outcome(call, call.cls(s.url), True)
    assert got == ("value", call.value)
    assert sent(s) == 1


@pytest.mark.parametrize("call", BIG_WRITES, ids=[c.name for c in BIG_WRITES])
def test_a_client_error_whose_body_breaks_off_is_not_sent_again(crafted_h2_server, call):
    # A 413 whose head came, then its body broken off by a reset: its body
    # fails to read (an error of the family's, not the 413's), and the
    # request, answered, is not sent again.
    s = crafted_h2_server
    s.handler = lambda rec: Crafted(413, JSON, [ERROR[:10], ERROR[10:]], pause=0.2, cut_after=20)
    got = outcome(call, call.cls(s.url), False)
    assert got[0] == "raised" and issubclass(got[1], call.failed), got
    assert sent(s) == 1


@pytest.mark.parametrize("proto", ["h2", "h1"])
def test_a_whole_reply_then_a_tcp_reset_is_the_reply(server, proto):
    # The reply and the reset in one write: a client that reads the reply
    # before the reset has its answer (libcurl 7.88 may read the reset before
    # it hands an HTTP/2 head over; its status is the answer all the same).
    # A GET, whose request is all sent before the reply comes, answered a
    # moment later (the client has acknowledged the server's settings): a
    # client still writing when the reset comes fails before any status
    # reached it, and sends the request again (not a case of this rule).
    s = server(proto)
    s.handler = lambda rec: Crafted(200, JSON, CATALOG, then_end="tcp_reset", delay=0.1)
    r = H.send(H.new_client(max_retries=3, init_backoff=0.01, max_backoff=0.02), "GET", s.url + "x")
    assert sent(s) == 1, r
    assert r["ok"] and r["status"] == 200, r
    assert r["body"] == CATALOG or r["body_error"], r
