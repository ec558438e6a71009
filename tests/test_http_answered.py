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
import os
import subprocess
import sys
import textwrap

import pytest

import _client
from tests.conftest import BUILD_DIR, ROOT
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

# A second attempt's whole reply, which no answered call may give.
SECOND = {
    "create_catalog": (JSON, json.dumps({"name": "SECOND-REPLY"}).encode()),
    "upload_file": ([("content-type", wire.STREAM_CONTENT_TYPE)],
                    wire.envelope(wire.field_bytes(1, "SECOND-REPLY") + wire.field_varint(2, 99)) + wire.end_stream()),
    "create_workflow": (JSON, json.dumps({"name": "SECOND-REPLY", "id": "b"}).encode()),
}
SECOND_VALUE = {"create_catalog": "SECOND-REPLY", "upload_file": 99, "create_workflow": "SECOND-REPLY"}


def outcome(call: Call, client, big: bool):
    try:
        return ("value", call.run(client, big))
    except Exception as e:  # noqa: BLE001 - compared by the caller
        return ("raised", type(e), str(e))


def is_error(got, wanted) -> bool:
    return got[0] == "raised" and issubclass(got[1], wanted[0]) and got[2].startswith(wanted[1])


def is_body_error(got, wanted) -> bool:
    """The family's error for a body that did not come whole: raised as the
    body is read, or, where libcurl holds an HTTP/2 head back and the stream
    ended with it (only its status came), at once for every call, sent once."""
    return is_error(got, wanted) or (got[0] == "raised" and issubclass(got[1], wanted[0])
                                     and "Error after 0 retries" in got[2]
                                     and "request or response body error" in got[2])


def answered(call: Call, status: int, got) -> bool:
    """The outcome of an answer with `status` whose head came: a 413's error,
    or a 2xx's value or its body's error (libcurl 7.88 drops a body it read
    together with the stream's reset)."""
    if status != 200:
        return is_error(got, call.status_error)
    return got == ("value", call.value) or is_body_error(got, call.body_error)


@pytest.fixture
def server(request):
    def get(proto):
        return request.getfixturevalue(
            {"h1": "crafted_h1_server", "h1s": "crafted_h1_tls_server", "h2": "crafted_h2_server"}[proto])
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
# Where libcurl unfolds the head itself (8.23), the unfolded head frames the
# body: a length of 3 reads 3 bytes of it, and the family's decoding fails.
UNFOLDED = {"folded content-length curl refuses": "Malformed response"}


@pytest.mark.parametrize("call", WRITES, ids=[c.name for c in WRITES])
@pytest.mark.parametrize("proto, name, header, framing", REFUSED, ids=[f"{r[0]}-{r[1]}" for r in REFUSED])
def test_a_refused_head_ends_the_call_at_once(server, call, proto, name, header, framing):
    s = server(proto)
    s.handler = lambda rec: Crafted(200, call.ok_headers + [header], call.ok_body, framing=framing)
    got = outcome(call, call.cls(s.url), False)
    assert sent(s) == 1, got
    assert got[0] == "raised" and issubclass(got[1], call.failed), got
    if call.failed is _client.GenericError:  # its text has the cause's
        assert "Malformed reply" in got[2] or (name in UNFOLDED and UNFOLDED[name] in got[2]), got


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
        assert is_body_error(got, call.body_error), got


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


# -- a reply, its reset and its GOAWAY in one TLS record -----------------------------

def status_or_malformed(call: Call, status: int, got) -> bool:
    """An HTTP/2 answer whose head a libcurl may hold back (7.88 cannot always
    tell a whole head from one broken off after its status when the stream's
    reset or end comes in the same read): the family's exception, which for
    a status other than 2xx names that status or a malformed reply; a 2xx
    gives the first reply's whole value, or an exception."""
    if status < 300:
        return got == ("value", call.value) or (got[0] == "raised" and issubclass(got[1], call.failed))
    return got[0] == "raised" and issubclass(got[1], call.failed) and names_status_or_malformed(call, status, got[2])


def names_status_or_malformed(call: Call, status: int, text: str) -> bool:
    """Whether an exception's text names the status or a malformed reply, or,
    for a 4xx whose whole head came (libcurl 8 hands it over) and whose body
    then broke off, is the retry loop's decode error for a 4xx body that
    could not be read, sent once; only the catalog family's text carries the
    cause's."""
    if call.failed is not _client.GenericError:
        return "Error after 10 retries" not in text
    return (str(status) in text or "Malformed reply" in text
            or ("Error after 0 retries" in text and "error decoding response body" in text))


def warm_up(call: Call, client) -> None:
    try:
        call.warm(client)  # the default 404: the connection stays
    except Exception:  # noqa: BLE001 - only the connection matters
        pass


def one_record_reply(call: Call, status: int, body: str, code: int, goaway: int | None) -> Crafted:
    """The reply's head, none, part or all of its body (never the stream's
    end), its stream's reset with `code`, and GOAWAY with `goaway` as its last
    stream (-1: the reply's own)."""
    headers, payload = (JSON, ERROR) if status >= 300 else (call.ok_headers, call.ok_body)
    if body == "empty":  # a head that announces no body, without the stream's end
        return Crafted(status, headers, b"", content_length=0, cut_after=0, cut_code=code, then_goaway=goaway)
    cut = {"none": 0, "part": len(payload) // 2, "whole": len(payload)}[body]
    return Crafted(status, headers, payload, cut_after=cut, cut_code=code, then_goaway=goaway)


def first_then_second(s, call: Call, first: Crafted) -> None:
    """The server answers the first request with `first` and any later one
    (a second attempt) with a whole 200 whose value is SECOND_VALUE's."""
    count = []

    def handler(rec):
        count.append(rec)
        return first if len(count) == 1 else Crafted(200, *SECOND[call.name])

    s.handler = handler


# The server writes the reply's frames, the stream's reset and the GOAWAY as
# one write (one TLS record): the client reads them all at once, and libcurl
# 7.88 then ends the transfer with "partial file" (or, on a fresh connection
# whose server sent its SETTINGS only with the ACK of the client's and
# answered as it read the request's end, "empty reply") although the head
# came whole.
# (name, status, body, reset code, GOAWAY's last stream or None, late SETTINGS)
ONE_RECORD = [
    ("200 head, NO_ERROR, GOAWAY 0", 200, "none", 0, 0, False),
    ("200 head and part of its body, CANCEL, GOAWAY its stream", 200, "part", 8, -1, False),
    ("200 head and its whole body, INTERNAL_ERROR, GOAWAY 0", 200, "whole", 2, 0, False),
    ("413 head, CANCEL, GOAWAY its stream", 413, "none", 8, -1, False),
    ("413 head and its whole body, NO_ERROR, GOAWAY 0", 413, "whole", 0, 0, False),
    ("late SETTINGS, 200 head with length 0, CANCEL, GOAWAY 0", 200, "empty", 8, 0, True),
    ("late SETTINGS, 404 head and its whole body, CANCEL, GOAWAY 0", 404, "whole", 8, 0, True),
]


# The SETTINGS' order matters only on a fresh connection.
ONE_RECORD_CASES = [pytest.param(call, warm, *row, id=f"{row[0]}-{call.name}-{'reused' if warm else 'fresh'}")
                    for row in ONE_RECORD for call in WRITES for warm in (False, True) if not (warm and row[5])]


@pytest.mark.parametrize("call, warm, name, status, body, code, goaway, late", ONE_RECORD_CASES)
def test_a_reply_its_reset_and_goaway_in_one_record_are_the_answer(crafted_h2_server, call, warm, name, status, body,
                                                                   code, goaway, late):
    crafted_h2_server.late_settings = late
    answered_in_one_record(crafted_h2_server, call, warm, False, status, body, code, goaway)


def answered_in_one_record(s, call, warm, big, status, body, code, goaway):
    """The call's reply, its reset and its GOAWAY in one write: sent once,
    and the answer (`status_or_malformed`)."""
    s.one_write = True
    client = call.cls(s.url)
    if warm:
        warm_up(call, client)
    first_then_second(s, call, one_record_reply(call, status, body, code, goaway))
    got = outcome(call, client, big)
    assert sent(s, warm) == 1, got
    assert status_or_malformed(call, status, got), got


# The same with a 1 MB request body, and through a CONNECT tunnel of tinyproxy
# (whose 200 to the CONNECT is no answer).
# (call, 1 MB body, through tinyproxy, reused connection, name of ONE_RECORD's row)
ONE_RECORD_MORE = [
    (CREATE, True, False, False, "200 head and part of its body, CANCEL, GOAWAY its stream"),
    (UPLOAD, True, False, True, "413 head, CANCEL, GOAWAY its stream"),
    (CREATE, False, True, False, "413 head and its whole body, NO_ERROR, GOAWAY 0"),
    (UPLOAD, True, True, False, "200 head, NO_ERROR, GOAWAY 0"),
    (SUBMIT, False, True, True, "200 head and its whole body, INTERNAL_ERROR, GOAWAY 0"),
]


@pytest.mark.parametrize("call, big, proxied, warm, name", ONE_RECORD_MORE,
                         ids=[f"{c.name}-{'1MB' if b else 'small'}-{'proxied' if p else 'direct'}-"
                              f"{'reused' if w else 'fresh'}-{n}" for c, b, p, w, n in ONE_RECORD_MORE])
def test_one_record_answers_with_large_bodies_and_through_a_proxy(crafted_h2_server, tinyproxy, monkeypatch, call, big,
                                                                  proxied, warm, name):
    _name, status, body, code, goaway, _late = next(r for r in ONE_RECORD if r[0] == name)
    if proxied:
        monkeypatch.setenv("HTTPS_PROXY", tinyproxy.url)
    answered_in_one_record(crafted_h2_server, call, warm, big, status, body, code, goaway)
    if proxied:
        assert f"CONNECT localhost:{crafted_h2_server.port}" in tinyproxy.log()


def test_a_reply_in_one_record_every_time_is_sent_once(crafted_h2_server):
    # Every attempt answered so: the first answer ends the call.
    s = crafted_h2_server
    s.one_write = True
    s.handler = lambda rec: one_record_reply(CREATE, 200, "part", 8, -1)
    got = outcome(CREATE, CREATE.cls(s.url), False)
    assert sent(s) == 1, got
    assert got[0] == "raised" and "Error after 10 retries" not in got[2], got


# -- HTTP/1.1: a status line, then the connection's end ------------------------------

# "HTTP/1.1 413 Payload Too Large" (or 200 OK) and its CRLF, then the server
# closes (over TLS with close_notify): a head broken off after its status.
# (Through a proxy such as tinyproxy no status reaches the client: the proxy
# forwards no head that did not come whole, and the request is retried.)
# (protocol, status)
STATUS_LINE_ONLY = [("h1", 413), ("h1", 200), ("h1s", 413), ("h1s", 200)]


@pytest.mark.parametrize("call", WRITES, ids=[c.name for c in WRITES])
@pytest.mark.parametrize("proto, status", STATUS_LINE_ONLY, ids=[f"{p}-{s}" for p, s in STATUS_LINE_ONLY])
def test_a_status_line_then_the_end_is_a_malformed_answer(server, call, proto, status):
    s = server(proto)
    first_then_second(s, call, Crafted(status, JSON, ERROR if status >= 300 else call.ok_body, cut_in_head=0))
    got = outcome(call, call.cls(s.url), False)
    assert sent(s) == 1, got
    assert got[0] == "raised" and issubclass(got[1], call.failed), got
    if call.failed is _client.GenericError:  # its text has the cause's
        assert "Malformed reply" in got[2], got


# -- libcurl sends nothing on its own ---------------------------------------------------

HTTP_1_1_REQUIRED = 0xD
REFUSED_STREAM = 0x7
LONG_OK = {  # 2xx bodies longer than 20 bytes
    "create_catalog": json.dumps({"name": "cat", "comment": "c" * 40}).encode(),
    "upload_file": wire.envelope(wire.field_bytes(1, "/f" + "x" * 40) + wire.field_varint(2, 3)) + wire.end_stream(),
    "create_workflow": json.dumps({"name": "workflows/a", "id": "a" * 40}).encode(),
}

# RST_STREAM(HTTP_1_1_REQUIRED): libcurl sends the request again over
# HTTP/1.1 on a new connection, which the server answers "SECOND-REPLY".
# Before any status that is fine; after one, the first answer is the outcome
# and no reply joins bytes of two attempts.
# (name, status, reply's arguments past its head and body, one write, answered)
H11 = [
    ("before any head", 200, dict(cut_before_head=True), False, False),
    ("200 head, reset with it", 200, dict(cut_after=0), True, True),
    ("404 head, reset with it", 404, dict(cut_after=0), True, True),
    ("200 head and 10 body bytes, a pause, 10 more, reset", 200, dict(split=10, pause=0.2, cut_after=20), False, True),
]


# A family's write made in a child process with a deadline (a resend of a
# streamed body that never comes would block the call): its outcome as
# outcome() gives it, ("hung",) past the deadline.
CHILD = textwrap.dedent(
    """
    import json, os, sys
    sys.path.insert(0, sys.argv[1])
    import _client

    name, url = sys.argv[2], sys.argv[3]
    runs = {
        "create_catalog": lambda: _client.UnityCatalogClient(url).create_catalog("cat", comment="c").name,
        "upload_file": lambda: _client.FileServiceClient(url).upload_file("/f", b"xxx").file_size,
        "create_workflow": lambda: _client.ExecutionClient(url).create_workflow(_client.FunctionCall()).name,
    }
    try:
        got = ["value", runs[name]()]
    except Exception as e:
        got = ["raised", type(e).__name__, str(e)]
    print(json.dumps(got), flush=True)
    os._exit(0)
    """
)


def outcome_in_child(call: Call, s, deadline: float = 20.0):
    env = dict(os.environ, SSL_CERT_FILE=s.ca_file, PYTHONPATH=ROOT)
    try:
        proc = subprocess.run([sys.executable, "-c", CHILD, os.path.join(BUILD_DIR, "python"), call.name, s.url],
                              env=env, capture_output=True, text=True, timeout=deadline)
    except subprocess.TimeoutExpired:
        return ("hung",)
    assert proc.returncode == 0, proc.stderr
    got = json.loads(proc.stdout.strip().splitlines()[-1])
    if got[0] == "value":
        return tuple(got)
    return ("raised", getattr(_client, got[1]), got[2])


@pytest.mark.parametrize("call", WRITES, ids=[c.name for c in WRITES])
@pytest.mark.parametrize("name, status, how, one_write, is_answer", H11, ids=[r[0] for r in H11])
def test_http_1_1_required_resends_only_before_a_status(crafted_h2_server, call, name, status, how, one_write,
                                                        is_answer):
    s = crafted_h2_server
    s.one_write = one_write
    how = dict(how)
    split = how.pop("split", None)
    headers, body = (JSON, ERROR) if status >= 300 else (call.ok_headers, LONG_OK[call.name])
    first = Crafted(status, headers, [body[:split], body[split:]] if split else body, cut_code=HTTP_1_1_REQUIRED,
                    **how)
    second = Crafted(200, *SECOND[call.name])
    s.handler = lambda rec: second if rec.http_version == "1.1" else first
    got = outcome_in_child(call, s)
    versions = [r.http_version for r in s.requests]
    if not is_answer:
        assert versions == ["2", "1.1"], got
        assert got == ("value", SECOND_VALUE[call.name]), got
        return
    assert versions == ["2"], got
    assert got[0] == "raised" and issubclass(got[1], call.failed), got
    assert "SECOND-REPLY" not in got[2], got
    if status >= 300:
        assert names_status_or_malformed(call, status, got[2]), got


def test_a_reply_never_joins_bytes_of_two_attempts(crafted_h2_server):
    # The first reply's 10 bytes, a pause, 10 more, then HTTP_1_1_REQUIRED:
    # the transfer has its answer (a body broken off), never the first bytes
    # with the HTTP/1.1 resend's reply after them.
    s = crafted_h2_server
    body = LONG_OK["create_catalog"]
    first = Crafted(200, JSON, [body[:10], body[10:]], pause=0.2, cut_after=20, cut_code=HTTP_1_1_REQUIRED)
    second = Crafted(200, *SECOND["create_catalog"])
    s.handler = lambda rec: second if rec.http_version == "1.1" else first
    r = H.send(H.new_client(max_retries=3, init_backoff=0.01, max_backoff=0.02), "POST", s.url + "x", body=b"{}")
    assert [q.http_version for q in s.requests] == ["2"], r
    assert b"SECOND-REPLY" not in (r.get("body") or b""), r
    assert not r["ok"] or r.get("body_error"), r


@pytest.mark.parametrize("call", WRITES, ids=[c.name for c in WRITES])
def test_refused_streams_count_against_the_retry_budget(crafted_h2_server, call):
    # RST_STREAM(REFUSED_STREAM) before any head, every time: retried (the
    # server did not process the stream), but every request that went on the
    # wire counts against the budget of 10 retries, libcurl's own resends too.
    s = crafted_h2_server
    s.handler = lambda rec: Crafted(200, cut_before_head=True, cut_code=REFUSED_STREAM)
    got = outcome(call, call.cls(s.url), False)
    assert 1 < sent(s) <= 11, got
    assert got[0] == "raised" and issubclass(got[1], call.failed), got


# The server's own reset after a whole 404 head (no field of it refused): the
# 404's error, whatever the reset's code; or, where libcurl hands the whole
# head over and the body then fails to read, the retry loop's decode error
# for a 4xx body it could not read. Never a malformed reply, sent once.
@pytest.mark.parametrize("call", WRITES, ids=[c.name for c in WRITES])
@pytest.mark.parametrize("code", [1, 2, 8], ids=["PROTOCOL_ERROR", "INTERNAL_ERROR", "CANCEL"])
def test_a_servers_reset_after_a_whole_404_head_is_the_404(crafted_h2_server, call, code):
    s = crafted_h2_server
    s.handler = lambda rec: Crafted(404, JSON, ERROR, cut_after=0, cut_code=code)
    got = outcome(call, call.cls(s.url), False)
    assert sent(s) == 1, got
    assert got[0] == "raised" and issubclass(got[1], call.failed), got
    assert "404" in got[2] or ("Error after 0 retries" in got[2] and "error decoding response body" in got[2]), got
    assert "Malformed reply" not in got[2], got
