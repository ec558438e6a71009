"""A status that came names the error, whatever ends its body.

A reply of 3xx-5xx whose body breaks off (a reset of its stream with any
code, a GOAWAY, the connection closed or reset; after the whole request, or
early while a large request body is still going up) raises the family's
error for its status: the same class and leading words as the whole reply,
then what came of the body and how it broke off. A 4xx is sent once; a 5xx
is retried as any 5xx is, and the error names the last reply's status.

And one rule for a 2xx: a body that did not come whole as its head announced
(a reset other than NO_ERROR, a close or TCP reset before its length, a
length short, a chunk cut) fails the call as the family's body error, on every
libcurl, for a call that decodes its reply and for one that does not."""
from __future__ import annotations

import json
import re

import pytest

import _client
from tests.servers import connect_wire as wire
from tests.servers.crafted_server import Crafted

H = pytest.importorskip("_http_testing")

from tests.http_checks import _no_proxy_env  # noqa: E402,F401  (no proxy of the machine's)
from tests.test_http_reply_cut import server  # noqa: E402,F401  (the crafted server of a protocol)

# A body no family reads as its own error object, so that the whole reply's
# text shows it as it came.
BODY = b"the server's own words on this request"
TEXT = [("content-type", "text/plain")]
JSON = [("content-type", "application/json")]
# A request body larger than what the server's window and the sockets take
# in before the reply: the reply comes while it is still going up.
LARGE = 1 << 20
H1_LARGE = 20 << 20

NO_ERROR, PROTOCOL_ERROR, INTERNAL_ERROR, REFUSED_STREAM, CANCEL, HTTP_1_1_REQUIRED = 0x0, 0x1, 0x2, 0x7, 0x8, 0xD
H2_CODES = list(range(0xE))


def cp_call(size: int):
    return _client.FunctionCall(target=_client.FunctionTarget(serialized=_client.SerializedFunctionTarget(
        serialized_function=b"x" * size)))


class Family:
    """A family's write: the call with a request body of about `size` bytes,
    its path, its value for `OK`, and its error class."""

    def __init__(self, name, run, path, ok, value, error):
        self.name, self.run, self.path, self.ok, self.value, self.error = name, run, path, ok, value, error


CATALOG = Family("catalog", lambda url, size: _client.UnityCatalogClient(url).create_catalog("cat", comment="x" * size).name,
                 "/catalogs", (JSON, json.dumps({"name": "cat"}).encode()), "cat", _client.GenericError)
CONTROL = Family("control_plane", lambda url, size: _client.ExecutionClient(url).create_workflow(cp_call(size)).name,
                 "/v1/workflows", (JSON, json.dumps({"name": "workflows/a"}).encode()), "workflows/a",
                 _client.ControlPlaneError)
FILES = Family("file_service", lambda url, size: _client.FileServiceClient(url).upload_file("/f", b"x" * size).file_size,
               "/dezudad.file_service.v1.FilesService/UploadFile",
               ([("content-type", wire.STREAM_CONTENT_TYPE)],
                wire.envelope(wire.field_bytes(1, "/f") + wire.field_varint(2, 3)) + wire.end_stream()), 3,
               _client.FileServiceError)
FAMILIES = [CATALOG, CONTROL, FILES]

# How each ends the body after its first 5 bytes. (name, protocols, Crafted's arguments)
# A TCP reset that comes before the client read the status loses it (the
# client's kernel, or curl failing to send first): the reset waits a moment,
# and a row whose status did not come is retried (see below).
CUTS = [(f"RST_STREAM({code:#x})", ("h2",), dict(cut="reset", cut_code=code)) for code in H2_CODES] + [
    ("GOAWAY", ("h2",), dict(cut="goaway", cut_code=INTERNAL_ERROR)),
    ("close", ("h2",), dict(cut="fin")),
    ("close", ("h1", "h1s"), dict(cut="close")),
    ("TCP reset", ("h2", "h1", "h1s"), dict(cut="tcp_reset", cut_delay=0.3)),
    # All of a body that announced no length, then the reset instead of the
    # stream's end: nothing tells it whole.
    ("whole body, then RST_STREAM(0x8)", ("h2",), dict(cut="reset", cut_code=CANCEL, whole=True)),
    ("whole body, then RST_STREAM(0x2)", ("h2",), dict(cut="reset", cut_code=INTERNAL_ERROR, whole=True)),
]
# The cuts every status and family meets; a 404 meets all of them.
SOME_CUTS = ("RST_STREAM(0x2)", "RST_STREAM(0x8)", "GOAWAY", "close", "TCP reset", "whole body, then RST_STREAM(0x8)",
             "whole body, then RST_STREAM(0x2)")




def reply(proto: str, status: int, how: dict | None, early: bool = False, **more) -> Crafted:
    """The error reply, its length announced, cut after 5 bytes of its body
    as `how` says (None: whole; how["whole"]: all of it, no length announced)."""
    args = dict(more)
    how = dict(how) if how is not None else None
    whole = how is not None and how.pop("whole", False)
    if proto == "h2" and not whole:
        args["content_length"] = len(BODY)
    if how is not None:
        args.update(how, cut_after=len(BODY) if whole else 5)
    elif proto == "h2" and early:
        # A whole reply to a request still going up: the stream's end for
        # the request too, as a server that stops reading the body says.
        args.update(then_reset=NO_ERROR, reset_delay=0.05)
    return Crafted(status, TEXT, BODY, **args)


def reason(status: int) -> str:
    return {404: "404 Not Found", 413: "413 Payload Too Large", 500: "500 Internal Server Error",
            503: "503 Service Unavailable"}[status]


def lead(family: Family, status: int, url: str) -> str:
    """The leading words of the family's error for a 4xx, up to its body."""
    client_error = f"Client error with status {reason(status)}: "
    if family is CATALOG:
        return f"API error {status}: [] "
    kind = "Object not found: " if status == 404 else "Generic error: "
    if family is CONTROL:
        return f"HTTP client error: {kind}{client_error}"
    code = {404: "unimplemented", 413: "unknown"}[status]
    return f"Files service request failed: {code}: request failed: {kind}{client_error}"


BROKE = re.compile(r"^(.*?) ?\(its body broke off after (\d+) bytes?: (.+)\)$", re.S)


def check_4xx(family: Family, status: int, got, url: str, cut: bool) -> None:
    assert got[0] == "raised", got
    _, cls, text = got
    assert cls is family.error, got
    first = text.split("\n\nDebug source:")[0]
    start = lead(family, status, url)
    assert first.startswith(start), (start, first)
    rest = first[len(start):]
    if not cut:
        assert rest == BODY.decode(), first
        return
    # What came of the body (maybe nothing: libcurl 7.88 hands over no body
    # read with its stream's end) and how it broke off.
    m = BROKE.match(rest)
    assert m, first
    came, count = m.group(1), int(m.group(2))
    assert came in ("", "No Body") if count == 0 else came == BODY[:count].decode(), first


def run(s, family: Family, proto: str, size: int, early: bool):
    s.answer_early = early
    s.hold_window = early
    try:
        return ("value", family.run(s.url, size))
    except Exception as e:  # noqa: BLE001 - compared by the caller
        return ("raised", type(e), str(e))


def cases_4xx():
    for family in FAMILIES:
        for status in (404, 413):
            for cut_name, protos, how in [("whole", ("h2", "h1", "h1s"), None)] + CUTS:
                if status != 404 and cut_name not in SOME_CUTS + ("whole",):
                    continue
                for proto in protos:
                    for early in (False, True):
                        yield pytest.param(family, status, cut_name, how, proto, early,
                                           id=f"{family.name}-{status}-{cut_name}-{proto}-{'early' if early else 'after'}")


@pytest.mark.timeout(60)
@pytest.mark.parametrize("family, status, cut_name, how, proto, early", list(cases_4xx()))
def test_a_4xx_whose_body_breaks_off_raises_its_status_error(server, family, status, cut_name, how, proto, early):
    s = server(proto)
    s.script(reply(proto, status, how, early), reply(proto, status, None, early))
    size = (H1_LARGE if proto != "h2" else LARGE) if early else 3
    got = run(s, family, proto, size, early)
    sent = [(r.method, r.raw_path) for r in s.requests]
    if how is not None and how["cut"] == "tcp_reset" and len(sent) == 2:
        # The reset came before the client read the status: no answer, so
        # sent again, and the whole reply that came then is the error.
        check_4xx(family, status, got, s.url, False)
        assert sent == [("POST", family.path)] * 2, got
        return
    check_4xx(family, status, got, s.url, how is not None)
    # Sent once: the status came.
    assert sent == [("POST", family.path)], got


def cases_5xx():
    for family in FAMILIES:
        for status in (500, 503):
            for cut_name, protos, how in CUTS:
                if cut_name not in SOME_CUTS:
                    continue
                for proto in protos:
                    yield pytest.param(family, status, how, proto, id=f"{family.name}-{status}-{cut_name}-{proto}")


@pytest.mark.timeout(60)
@pytest.mark.parametrize("family, status, how, proto", list(cases_5xx()))
def test_a_5xx_whose_body_breaks_off_is_retried_as_a_5xx(server, family, status, how, proto):
    s = server(proto)
    headers, body = family.ok
    s.script(reply(proto, status, how), Crafted(200, headers, body), Crafted(200, headers, body))
    assert run(s, family, proto, 3, False) == ("value", family.value)
    sent = [(r.method, r.raw_path) for r in s.requests]
    # (The retry may go on the connection the server is about to reset, and
    # go again.)
    assert sent == [("POST", family.path)] * 2 or (how["cut"] == "tcp_reset" and len(sent) == 3), sent


@pytest.mark.timeout(60)
@pytest.mark.parametrize("how", [dict(cut="reset", cut_code=INTERNAL_ERROR), dict(cut="close"), dict(cut="tcp_reset")],
                         ids=["reset", "close", "TCP reset"])
@pytest.mark.parametrize("proto", ["h2", "h1", "h1s"])
def test_the_last_5xx_whose_body_breaks_off_names_its_status(server, proto, how):
    if proto != "h2" and how.get("cut") == "reset":
        pytest.skip("a stream reset is HTTP/2's")
    if proto == "h2" and how.get("cut") == "tcp_reset":
        # The retry may go on the HTTP/2 connection the server is about to
        # reset, and fail before its status (the family rows above allow it).
        pytest.skip("the retry may share the connection the server resets")
    s = server(proto)
    # A retry may go on the connection the cut reply ended before curl saw
    # its end, and curl send it again there on its own, which counts: so
    # two or three requests, the last a 503 either way.
    s.script(reply(proto, 500, how), reply(proto, 503, how), reply(proto, 503, how))
    c = H.new_client(max_retries=2, init_backoff=0.01, max_backoff=0.02)
    r = H.send(c, "POST", s.url + "x", body=b"{}", raw=True)
    assert not r["ok"] and r["status"] == 503, r
    assert "503 Service Unavailable" in r["error"], r
    assert len(s.requests) in (2, 3)


@pytest.mark.timeout(120)
def test_a_kept_5xx_body_that_breaks_off_says_so_once_the_retries_are_spent(server):
    # The file service keeps a server error's body (its Connect error): the
    # last one's, what came of it, and how it broke off. Every attempt (the
    # retry loop's own delays: a few seconds) meets the same cut 503.
    s = server("h1")
    s.handler = lambda rec: reply("h1", 503, dict(cut="close"))
    got = run(s, FILES, "h1", 3, False)
    assert got[0] == "raised" and got[1] is FILES.error, got
    text = got[2].split("\n\nDebug source:")[0]
    assert text.startswith("Files service request failed: unavailable: request failed: Generic error: Error after 10 "
                           "retries in "), text
    assert "HTTP status server error (503 Service Unavailable)" in text, text
    assert " (its body broke off after 5 bytes: " in text, text
    assert len(s.requests) == 11


# -- a 2xx whose body did not come whole -------------------------------------------

# (name, protocols, Crafted's arguments for a body of 20 bytes)
CUTS_2XX = [
    ("head, then RST_STREAM(INTERNAL_ERROR)", ("h2",), dict(cut_after=0, cut_code=INTERNAL_ERROR)),
    ("head, then RST_STREAM(REFUSED_STREAM)", ("h2",), dict(cut_after=0, cut_code=REFUSED_STREAM)),
    ("5 bytes, then RST_STREAM(CANCEL)", ("h2",), dict(cut_after=5, cut_code=CANCEL)),
    ("5 bytes, then RST_STREAM(NO_ERROR)", ("h2",), dict(cut_after=5, cut_code=NO_ERROR)),
    ("head, then a FIN", ("h2", "h1", "h1s"), dict(cut_after=0, cut="close")),
    ("head, then a TCP reset", ("h2", "h1", "h1s"), dict(cut_after=0, cut="tcp_reset", cut_delay=0.3)),
    ("5 bytes short of its length", ("h1", "h1s"), dict(content_length=25, framing="length")),
    ("a chunk cut", ("h1", "h1s"), dict(cut_after=5, framing="chunked", cut="close")),
]


class Call2xx:
    def __init__(self, name, cls, run, method, path, body, headers, error):
        self.name, self.cls, self.run, self.method, self.path = name, cls, run, method, path
        self.body, self.headers, self.error = body, headers, error


CALLS_2XX = [
    Call2xx("delete_model_version", _client.UnityCatalogClient, lambda c: c.delete_model_version("cat.sch.rm", 1),
            "DELETE", "/models/cat.sch.rm/versions/1", b'{"deleted": "rm/1 ....."}'[:20], JSON,
            (_client.GenericError, "HTTP client error: request or response body error")),
    Call2xx("create_catalog", _client.UnityCatalogClient, lambda c: c.create_catalog("cat").name, "POST", "/catalogs",
            json.dumps({"name": "cat", "comment": "cccc"}).encode()[:20], JSON,
            (_client.GenericError, "HTTP client error: request or response body error")),
    Call2xx("create_workflow", _client.ExecutionClient, lambda c: c.create_workflow(_client.FunctionCall()).name,
            "POST", "/v1/workflows", json.dumps({"name": "workflows/aa"}).encode()[:20], JSON,
            (_client.ControlPlaneError, "request failed: request or response body error")),
]


def cases_2xx():
    for call in CALLS_2XX:
        for name, protos, how in CUTS_2XX:
            for proto in protos:
                yield pytest.param(call, how, proto, id=f"{call.name}-{name}-{proto}")


@pytest.mark.timeout(60)
@pytest.mark.parametrize("call, how, proto", list(cases_2xx()))
def test_a_2xx_whose_body_did_not_come_whole_is_the_familys_body_error(server, call, how, proto):
    s = server(proto)
    how = dict(how)
    if proto == "h2":
        how.pop("framing", None)
        how.setdefault("content_length", len(call.body))
    s.handler = lambda rec: Crafted(200, call.headers, call.body, **how)
    error, text = call.error
    with pytest.raises(error) as e:
        call.run(call.cls(s.url))
    got = str(e.value)
    # The body's error; or, where libcurl 7.88 holds an HTTP/2 head back and
    # the stream ended with it (only its status came), the same at once.
    assert got.startswith(text) or ("Error after 0 retries" in got and "request or response body error" in got), got
    sent = [(r.method, r.raw_path) for r in s.requests]
    # Once; but a TCP reset that came before the client read the head left
    # it no answer, and it was sent again.
    assert sent == [(call.method, call.path)] or (how.get("cut") == "tcp_reset" and
                                                   set(sent) == {(call.method, call.path)}), sent
