"""Reply heads as the transport collects them: an HTTP/2 header block that
breaks off after its status was answered (the call ends at once in the
family's exception, whether it reads the body or not, and is never sent
again), and HTTP/1.1 header lines folded over several lines are unfolded, in
heads and trailers alike."""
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
PROTO = [("content-type", wire.UNARY_CONTENT_TYPE)]
CATALOG = json.dumps({"name": "cat"}).encode()
META = wire.field_bytes(1, "/m") + wire.field_varint(2, 7)


def meta(c):
    m = c.get_file_metadata("/m")
    return m.path, m.file_size


# -- an HTTP/2 header block broken off after its status ---------------------------------

# Calls that read the reply's body and calls that do not (a bodiless success).
# (name, client class, call, method, path, reply headers, family's exception)
CALLS = [
    ("get_catalog", _client.UnityCatalogClient, lambda c: c.catalog("cat").get(), "GET", "/catalogs/cat", JSON,
     _client.GenericError),
    ("delete_catalog", _client.UnityCatalogClient, lambda c: c.catalog("cat").delete(), "DELETE", "/catalogs/cat",
     JSON, _client.GenericError),
    ("delete_file", _client.FileServiceClient, lambda c: c.delete_file("/f"), "POST",
     "/dezudad.file_service.v1.FilesService/DeleteFile", PROTO, _client.FileServiceError),
    ("get_file_metadata", _client.FileServiceClient, meta, "POST",
     "/dezudad.file_service.v1.FilesService/GetFileMetadata", PROTO, _client.FileServiceError),
]

# Crafted.head_break: the block's frame cut short then the connection closed,
# a block without END_HEADERS then GOAWAY, a bad HPACK index after the status.
BREAKS = ["closed", "goaway", "bad_index"]


@pytest.mark.parametrize("call", CALLS, ids=[c[0] for c in CALLS])
@pytest.mark.parametrize("brk", BREAKS)
def test_a_header_block_broken_off_after_its_status_is_answered_once(crafted_h2_server, call, brk):
    # Every attempt would break off the same way: the first, whose status
    # came, ends the call at once in the family's exception (a malformed
    # reply), whether it reads the body or not; no retries are spent.
    _name, cls, run, method, path, headers, error = call
    crafted_h2_server.handler = lambda rec: Crafted(200, headers, b"", head_break=brk)
    with pytest.raises(error) as e:
        run(cls(crafted_h2_server.url))
    assert "Error after 10 retries" not in str(e.value), str(e.value)
    assert [(r.method, r.raw_path, r.http_version) for r in crafted_h2_server.requests] == [(method, path, "2")]


@pytest.mark.parametrize("brk", BREAKS)
def test_a_header_block_broken_off_is_not_sent_again(crafted_h2_server, brk):
    # One broken block, then a whole reply a second attempt would have: the
    # status came, so the call has the first answer (a malformed reply).
    crafted_h2_server.script(Crafted(200, JSON, CATALOG, head_break=brk), Crafted(200, JSON, CATALOG))
    with pytest.raises(_client.GenericError):
        _client.UnityCatalogClient(crafted_h2_server.url).catalog("cat").get()
    assert [r.method for r in crafted_h2_server.requests] == ["GET"]


# -- a head read together with its stream's reset ------------------------------

# A header block is one run of frames (a reset or GOAWAY inside it is an error
# of the whole connection), so a stream reset with its status in hand had its
# head, whether or not curl handed it over before the reset (libcurl 7.88
# does not when it reads them at once; a server may answer before the request
# is sent and reset the stream with NO_ERROR): the exchange has that reply and
# is never sent again. Each reply's frames go out in one write.

BIG = 1 << 20
ERROR = json.dumps({"error_code": "RESOURCE_EXHAUSTED", "message": "too large"}).encode()
UPLOADED = wire.envelope(wire.field_bytes(1, "/f") + wire.field_varint(2, 3)) + wire.end_stream()
UC_BODY_ERROR = (_client.GenericError, "HTTP client error: request or response body error")
UC_413 = (_client.GenericError, "API error 413")
FS_BODY_ERROR = (_client.FileServiceError,
                 "Files service request failed: internal: failed to read response body: request or response body error")
FS_413 = (_client.FileServiceError, "Files service request failed: unknown: request failed: Generic error: "
                                    "Client error with status 413 Payload Too Large")

# Calls with a request body (1 MB when `big`), whether they read the reply's
# body, and what they give.
# (name, client class, call(client, big), method, path, reads the body, 200's headers and body, value,
#  body's error, 413's error)
SENDS = [
    ("create_catalog", _client.UnityCatalogClient,
     lambda c, big: c.create_catalog("cat", comment="x" * BIG if big else "c").name, "POST", "/catalogs", True,
     (JSON, CATALOG), "cat", UC_BODY_ERROR, UC_413),
    ("upload_file", _client.FileServiceClient, lambda c, big: c.upload_file("/f", b"x" * (BIG if big else 3)).file_size,
     "POST", "/dezudad.file_service.v1.FilesService/UploadFile", True,
     ([("content-type", wire.STREAM_CONTENT_TYPE)], UPLOADED), 3, FS_BODY_ERROR, FS_413),
    # A reply the call does not decode is read to its end all the same.
    ("delete_catalog", _client.UnityCatalogClient, lambda c, big: c.catalog("cat").delete(), "DELETE",
     "/catalogs/cat", True, (JSON, b""), None, UC_BODY_ERROR, UC_413),
    # A Connect reply's body is read even when empty.
    ("delete_file", _client.FileServiceClient, lambda c, big: c.delete_file("/f"), "POST",
     "/dezudad.file_service.v1.FilesService/DeleteFile", True, (PROTO, b""), None, FS_BODY_ERROR, FS_413),
]

# How the reply ends: its status; "half" its body's first half then the reset,
# "whole" all of it without the stream's end then the reset, "ended" all of it
# with the end, then the reset; the reset's code; whether the server answers
# as soon as the request's headers come, while a 1 MB body is still on its way.
# (name, status, body, reset code, answered early)
RESETS = [
    ("head and part of the body, reset NO_ERROR", 200, "half", 0, False),
    ("head and part of the body, reset INTERNAL_ERROR", 200, "half", 2, False),
    ("head and part of the body, reset CANCEL", 200, "half", 8, False),
    ("early, whole body without its end, reset NO_ERROR", 200, "whole", 0, True),
    ("early, whole body and its end, reset NO_ERROR", 200, "ended", 0, True),
    ("early 413, whole body without its end, reset NO_ERROR", 413, "whole", 0, True),
    ("early 413, whole body and its end, reset NO_ERROR", 413, "ended", 0, True),
]


def reset_reply(status: int, headers, body: bytes, end: str, code: int) -> Crafted:
    if end == "ended":
        return Crafted(status, headers, body, then_reset=code)
    return Crafted(status, headers, body, cut_after=len(body) // 2 if end == "half" else len(body), cut_code=code)


@pytest.mark.parametrize("call", SENDS, ids=[c[0] for c in SENDS])
@pytest.mark.parametrize("reset", RESETS, ids=[r[0] for r in RESETS])
def test_a_reply_read_with_its_streams_reset_is_never_sent_again(crafted_h2_server, reset, call):
    _name, cls, run, method, path, reads_body, (headers, body), value, body_error, status_error = call
    _reset_name, status, end, code, early = reset
    s = crafted_h2_server
    s.answer_early = early
    if status != 200:
        headers, body = JSON, ERROR
    s.handler = lambda rec: reset_reply(status, headers, body, end, code)
    outcome = None
    try:
        outcome = ("value", run(cls(s.url), early))
    except Exception as e:  # noqa: BLE001 - compared below
        outcome = ("raised", type(e), str(e))
    assert [(r.method, r.raw_path, r.http_version) for r in s.requests] == [(method, path, "2")]
    if status != 200:
        wanted = [status_error]
    elif not reads_body:
        wanted = [value]
    elif end == "half" and code == 0 and clean_reset_ends_the_body():
        # libcurl 8 takes a reset with NO_ERROR for the stream's end, and the
        # part that came for the whole body: what that part gives (an error
        # of the family's, or the call's value where the part is all there
        # was), sent once all the same.
        assert outcome[0] == "value" or issubclass(outcome[1], body_error[0]), outcome
        return
    elif end == "half":
        wanted = [body_error]
    else:
        # The whole body came, but libcurl 7.88 loses it with the head it
        # never handed over: the body's error then.
        wanted = [value, body_error]
    if outcome[0] == "value":
        assert outcome[1] in wanted, outcome
    else:
        # Or, where libcurl holds the head back and the stream ended with it
        # (only its status came), a 2xx's body error at once, for every call.
        assert any(isinstance(w, tuple) and issubclass(outcome[1], w[0]) and outcome[2].startswith(w[1])
                   for w in wanted) or (status == 200 and failed_at_once(outcome, status_error[0])), outcome


def failed_at_once(outcome, family) -> bool:
    return (outcome[0] == "raised" and issubclass(outcome[1], family) and "Error after 0 retries" in outcome[2]
            and "request or response body error" in outcome[2])


# 24 threads sharing one client, so one HTTP/2 connection (one processor: one
# shard), each making a few 1 MB create calls against a server that refuses
# them early: 413, then the stream reset with NO_ERROR. Another thread's
# transfer reads most of these replies, and with them the reset. A first call
# opens the connection before the others start. The calls run in a child
# process with a deadline.
SHARED = textwrap.dedent(
    """
    import json, os, sys, threading, time
    sys.path.insert(0, sys.argv[1])
    os.sched_setaffinity(0, [min(os.sched_getaffinity(0))])
    import _client

    kind, url, callers, calls = sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
    deadline = time.monotonic() + float(sys.argv[6])
    client = _client.UnityCatalogClient(url) if kind == "catalog" else _client.FileServiceClient(url)
    big = "x" * (1 << 20)
    results = {}

    def call(key):
        try:
            if kind == "catalog":
                results[key] = ["value", client.create_catalog(key, comment=big).name]
            else:
                results[key] = ["value", client.upload_file("/" + key, big.encode()).file_size]
        except Exception as e:
            results[key] = ["raised", type(e).__name__, str(e)[:300]]

    def caller(i):
        for n in range(calls):
            call(f"c{i}_{n}")

    call("first")
    threads = [threading.Thread(target=caller, args=(i,), daemon=True) for i in range(callers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    keys = ["first"] + [f"c{i}_{n}" for i in range(callers) for n in range(calls)]
    print(json.dumps({k: results.get(k, ["hung"]) for k in keys}), flush=True)
    os._exit(0)
    """
)


@pytest.mark.parametrize("kind, error", [("catalog", UC_413), ("file", FS_413)], ids=["create_catalog", "upload_file"])
def test_early_refusals_on_a_shared_connection_are_each_sent_once(crafted_h2_server, kind, error):
    s = crafted_h2_server
    s.answer_early = True
    s.handler = lambda rec: Crafted(413, JSON, ERROR, then_reset=0)
    callers, calls, deadline = 24, 3, 60
    env = dict(os.environ, SSL_CERT_FILE=s.ca_file, PYTHONPATH=ROOT)
    proc = subprocess.run(
        [sys.executable, "-c", SHARED, os.path.join(BUILD_DIR, "python"), kind, s.url, str(callers), str(calls),
         str(deadline)], env=env, capture_output=True, text=True, timeout=deadline + 30)
    assert proc.returncode == 0, proc.stderr
    got = json.loads(proc.stdout.strip().splitlines()[-1])
    assert len(got) == 1 + callers * calls
    wrong = {k: v for k, v in got.items() if v[0] != "raised" or v[1] != error[0].__name__ or not v[2].startswith(error[1])}
    assert not wrong, wrong
    assert len(s.requests) == len(got)
    assert s.connections() == 1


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
def test_folded_header_lines_are_unfolded(crafted_h1_server, name, headers, trailers, want_headers, want_trailers):
    crafted_h1_server.script(Crafted(200, headers, b"body", trailers=trailers))
    r = H.send(H.new_client(max_retries=0), "GET", crafted_h1_server.url + "x", read="frames")
    assert r["ok"], r.get("debug")
    framing = {"content-length", "transfer-encoding"}
    assert [h for h in r["headers"] if h[0] not in framing] == want_headers
    assert [f for f in r["frames"] if f[0] == "data"] == [("data", b"body")]
    got_trailers = [f[1] for f in r["frames"] if f[0] == "trailers"]
    # libcurl 8.23 drops trailers that have a folded line: all or none come.
    folded = any("\r\n" in v for _k, v in trailers or [])
    assert got_trailers == ([want_trailers] if want_trailers else []) or (folded and got_trailers == []), got_trailers


# The Connect reply's content type on a continuation line: "content-type:",
# then CRLF SP and the type.
# (name, client class, call, reply body, value)
FOLDED_TYPE_CALLS = [
    ("get_file_metadata", _client.FileServiceClient, meta, META, ("/m", 7)),
    ("delete_file", _client.FileServiceClient, lambda c: c.delete_file("/f"), b"", None),
]


@pytest.mark.parametrize("name, cls, run, body, value", FOLDED_TYPE_CALLS, ids=[c[0] for c in FOLDED_TYPE_CALLS])
def test_a_folded_content_type_is_the_type(crafted_h1_server, name, cls, run, body, value):
    crafted_h1_server.script(Crafted.unary(body, content_type="\r\n " + wire.UNARY_CONTENT_TYPE))
    assert run(cls(crafted_h1_server.url)) == value
    assert len(crafted_h1_server.requests) == 1

