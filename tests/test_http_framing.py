"""An HTTP/1.1 reply's framing never disagrees with the head a caller sees,
and its trailers are held within bounds.

libcurl 7.88 and 8.14 frame a body by the Transfer-Encoding or
Content-Length line alone, never by the continuation lines folded under it,
while the head a caller sees has them unfolded: such a reply is refused at
once (the family's exception, never sent again, never read to the close).
Where libcurl unfolds the head itself (8.23), it frames the body as the
unfolded head says, as the caller reads it: the reply is then read so, or
refused by curl, and still never sent again. No CR or NUL in a value reaches
the caller (each is a space, or curl refuses the head). Trailers are capped
as a head is: past the cap the body fails, in bounded memory, however many
lines keep coming; folded trailers come unfolded, or not at all where curl
drops them, never in part."""
from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
import threading

import pytest

import _client
from tests.conftest import BUILD_DIR, ROOT
from tests.servers import connect_wire as wire
from tests.servers.crafted_server import Crafted

H = pytest.importorskip("_http_testing")

from tests.http_checks import _no_lost_wakeups, _no_proxy_env  # noqa: E402,F401  (run around every test)

JSON = [("content-type", "application/json")]
CATALOG = json.dumps({"name": "cat"}).encode()
META = wire.field_bytes(1, "/m") + wire.field_varint(2, 7)
DOWNLOAD = wire.envelope(wire.chunk_message(b"abc")) + wire.end_stream()

# A call that has not ended this long after its reply fails the test.
DEADLINE = 10
# How long the server keeps a connection open after the reply's bytes: a
# call that reads to the close waits this long.
HOLD = 30


def chunked(body: bytes) -> bytes:
    """`body` as one chunk and the last chunk, without trailers."""
    return f"{len(body):x}\r\n".encode() + body + b"\r\n0\r\n\r\n"


def within(deadline: float, call):
    """Runs `call` on a thread of its own: its value, or the exception it
    raised; fails the test when it has not ended within `deadline` seconds
    (the thread is left to end when the server lets its connection go)."""
    out = {}

    def run():
        try:
            out["value"] = call()
        except Exception as e:  # noqa: BLE001 (the test looks at it)
            out["error"] = e

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(deadline)
    assert out, f"the call did not end within {deadline} s"
    return out


def meta(c):
    m = c.get_file_metadata("/m")
    return m.path, m.file_size


UC_FAILED = (_client.GenericError, "Client Error: Generic error: Error after 0 retries")
FS_FAILED = (_client.FileServiceError,
             "Files service request failed: unavailable: request failed: Generic error: Error after 0 retries")

# (name, client class, call, reply headers, reply body, family's exception and
# its text's start, the call's value for the whole reply)
CALLS = [
    ("get_catalog", _client.UnityCatalogClient, lambda c: c.catalog("cat").get().name, JSON, CATALOG, UC_FAILED,
     "cat"),
    # Reads no body: a reply refused only once read would pass for a success.
    ("delete_catalog", _client.UnityCatalogClient, lambda c: c.catalog("cat").delete(), JSON, b"{}", UC_FAILED,
     None),
    ("get_file_metadata", _client.FileServiceClient, meta, [("content-type", wire.UNARY_CONTENT_TYPE)], META,
     FS_FAILED, ("/m", 7)),
    ("download_file", _client.FileServiceClient, lambda c: c.download_file("/d"),
     [("content-type", wire.STREAM_CONTENT_TYPE)], DOWNLOAD, FS_FAILED, b"abc"),
]

# A libcurl that unfolds the head itself reads the reply whole.
WHOLE = "whole"

# A framing header folded over lines, and the body as framed for the caller's
# reading of the head. (name, header, body's framing, text of the refusal,
# what a libcurl that unfolds the head itself makes of it: WHOLE, or the text
# of its own refusal)
FOLDED_FRAMING = [
    # curl reads an empty Transfer-Encoding: the body up to the close.
    ("transfer-encoding onto chunked", ("transfer-encoding", "\r\n chunked"), chunked,
     "Malformed reply: its transfer-encoding is folded over several lines", WHOLE),
    ("transfer-encoding chunked onto more", ("transfer-encoding", "chunked\r\n\tgzip"), chunked,
     "Malformed reply: its transfer-encoding is folded over several lines",
     "Unsolicited Transfer-Encoding (chunked gzip) found"),
    # curl reads a length of 1; the caller sees "1 0".
    ("content-length onto more digits", ("content-length", "1\r\n 0"), lambda b: b,
     "Malformed reply: its content-length is folded over several lines",
     "Invalid Content-Length"),
]


@pytest.mark.parametrize("fold", FOLDED_FRAMING, ids=[f[0] for f in FOLDED_FRAMING])
@pytest.mark.parametrize("call", CALLS, ids=[c[0] for c in CALLS])
def test_a_folded_framing_header_ends_the_call_at_once(crafted_h1_server, call, fold):
    # The connection stays open after the reply's bytes: a call that reads
    # to the close would wait for it. The reply is refused while its head is
    # read, and not sent again: a server that sends it would again. A
    # libcurl that unfolds the head itself frames the body by the head the
    # caller sees: the call then has the whole reply's value, or curl's own
    # refusal, sent once too.
    _name, cls, run, headers, body, (error, text), value = call
    _fname, header, frame, refusal, unfolded = fold
    crafted_h1_server.handler = lambda rec: Crafted(200, headers + [header], [frame(body), b""], framing="none", pause=HOLD)
    out = within(DEADLINE, lambda: run(cls(crafted_h1_server.url)))
    if "value" in out:
        assert unfolded is WHOLE, out
        assert out["value"] == value, out
    else:
        assert isinstance(out["error"], error), repr(out["error"])
        assert str(out["error"]).startswith(text), str(out["error"])
        if error is _client.GenericError:  # its text has the cause's
            refusals = [refusal] if unfolded is WHOLE else [refusal, unfolded]
            assert any(r in str(out["error"]) for r in refusals), str(out["error"])
    assert len(crafted_h1_server.requests) == 1


# -- CR, LF and NUL in values ------------------------------------------------------

# (name, header list as sent, headers wanted; None where curl refuses the head
# itself, as libcurl 7.88 and 8.14 do a NUL; libcurl 8.23 refuses a CR too)
CONTROLS = [
    ("CR inside a value", [("x-a", "a\rb"), ("x-b", "b")], [("x-a", b"a b"), ("x-b", b"b")]),
    ("CR inside a folded value", [("x-a", "one\r\n tw\ro\r\n\tthree")], [("x-a", b"one tw o three")]),
    ("CR at a folded value's ends", [("x-a", "\r\n \rone\r\n \rtwo\r")], [("x-a", b"one two")]),
    ("NUL inside a folded value", [("x-a", "one\r\n t\x00wo")], None),
]


@pytest.mark.parametrize("name, headers, want", CONTROLS, ids=[c[0] for c in CONTROLS])
def test_no_cr_lf_or_nul_in_a_value_a_caller_sees(crafted_h1_server, name, headers, want):
    # Each CR in a value is a space (one the value's ends lose), so the
    # caller never sees one in the value it reads; or curl refuses the head
    # (a malformed reply, not sent again).
    crafted_h1_server.script(Crafted(200, headers, b"body"))
    r = H.send(H.new_client(max_retries=0), "GET", crafted_h1_server.url + "x", read="frames")
    assert len(crafted_h1_server.requests) == 1
    if want is None:
        assert not r["ok"] or not any(c in v for _k, v in r["headers"] for c in b"\r\n\0"), r
        return
    if not r["ok"] and "Carriage return" in (r.get("debug") or ""):
        assert "Malformed reply" in r["debug"], r["debug"]
        return
    assert r["ok"], r.get("debug")
    framing = {"content-length", "transfer-encoding"}
    assert [h for h in r["headers"] if h[0] not in framing] == want
    assert [f for f in r["frames"] if f[0] == "data"] == [("data", b"body")]


# -- trailers that keep coming -----------------------------------------------------

MB = 1 << 20

# A child process makes one call that reads the whole reply after a warm-up
# call, and reports its outcome, how long it took and how far its peak RSS
# rose over the peak before it. "get_catalog" is a family's call, "frames"
# the transport's reply read frame by frame.
CHILD = textwrap.dedent(
    """
    import json, resource, sys, time
    sys.path.insert(0, sys.argv[1])
    import _client, _http_testing as H

    url, kind = sys.argv[2], sys.argv[3]
    client = H.new_client(max_retries=0)

    def call():
        if kind == "get_catalog":
            try:
                return ["ok", _client.UnityCatalogClient(url).catalog("cat").get().name]
            except Exception as e:
                return ["raised", type(e).__name__, str(e)]
        r = H.send(client, "GET", url + "catalogs/cat", read="frames")
        if r["ok"] and r["body_error"] is None:
            return ["ok", len(r["frames"])]
        return ["failed", r["body_error"], r["body_error_debug"] or r.get("debug")]

    def peak():
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

    call()  # the runtime, the pool, the connection
    before = peak()
    start = time.monotonic()
    out = call()
    print(json.dumps({"outcome": out, "seconds": time.monotonic() - start, "rise": peak() - before}), flush=True)
    """
)


def trailing(first: bytes, line: bytes, total: int) -> list[Crafted]:
    """A reply twice: whole, then with `total` bytes of trailer lines (`first`,
    then `line` over and over) after its last chunk, sent a MiB at a time (one
    object: the server holds one MiB)."""
    block = line * (MB // len(line))
    pieces = [f"{len(CATALOG):x}\r\n".encode() + CATALOG + b"\r\n0\r\n" + first] + [block] * (total // len(block))
    te = [("transfer-encoding", "chunked")]
    return [Crafted(200, JSON, CATALOG), Crafted(200, JSON + te, pieces + [b"\r\n"], framing="none")]


def run_child(server, kind: str, replies: list[Crafted]) -> dict:
    server.script(*replies)
    env = dict(os.environ, PYTHONPATH=ROOT)
    proc = subprocess.run([sys.executable, "-c", CHILD, os.path.join(BUILD_DIR, "python"), server.url, kind],
                          env=env, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


TOO_LARGE = "The reply's trailers are larger than 307200 bytes"
# The transport's cap, or libcurl's own where it caps trailers first (8.23:
# code 56 "Too large response headers: 307214 > 307200").
CAPPED = [f'code: 23, message: "{TOO_LARGE}"', 'code: 56, message: "Too large response headers: ']
# libcurl 8.23 fails folded trailer lines past its own store's bounds.
FOLDED_REFUSED = 'code: 43, message: "Invalid response header"'


def assert_failed_past_the_cap(kind: str, outcome: list, refusals=CAPPED) -> None:
    if kind == "get_catalog":
        assert outcome[:2] == ["raised", "GenericError"], outcome
        assert outcome[2].startswith("HTTP client error: request or response body error"), outcome
    else:
        assert outcome[:2] == ["failed", "request or response body error"], outcome
    assert any(r in " ".join(outcome[2].split()) for r in refusals), outcome


@pytest.mark.parametrize("kind", ["get_catalog", "frames"])
def test_trailers_past_the_cap_fail_the_body_in_bounded_memory(crafted_h1_server, kind):
    # 100 MB of trailer lines: the body fails once they pass the cap (300
    # KiB, what libcurl allows a head), and the process holds none of the rest.
    got = run_child(crafted_h1_server, kind, trailing(b"", b"x-t: " + b"t" * 1000 + b"\r\n", 100 * MB))
    assert_failed_past_the_cap(kind, got["outcome"])
    assert got["rise"] < 64 * MB, got


# Trailer lines folded onto one value: long continuation lines, and lines of
# a single byte (the most lines for their bytes).
FOLDED_TRAILERS = [
    ("long continuation lines", b" " + b"t" * 4000 + b"\r\n"),
    ("one-byte continuation lines", b" t\r\n"),
]


@pytest.mark.parametrize("line", [f[1] for f in FOLDED_TRAILERS], ids=[f[0] for f in FOLDED_TRAILERS])
@pytest.mark.parametrize("kind", ["get_catalog", "frames"])
def test_folded_trailers_past_the_cap_fail_the_body_at_once(crafted_h1_server, kind, line):
    got = run_child(crafted_h1_server, kind, trailing(b"x-t: t\r\n", line, 10 * MB))
    assert_failed_past_the_cap(kind, got["outcome"], CAPPED + [FOLDED_REFUSED])
    # Not a measure of speed: a guard against a hang, or against a cost that
    # grows with the square of the lines folded (seconds for these 10 MB).
    # Under the sanitizers every realloc moves the block, so curl's own store
    # of a header it unfolds costs the square of its length there: the guard
    # is then only against a hang.
    assert got["seconds"] < (30 if os.environ.get("SDK_SANITIZER") else 2), got


def test_folded_trailers_under_the_cap_are_whole(crafted_h1_server):
    # Up to the cap, folded trailer lines still come unfolded, whole, or
    # (libcurl 8.23) curl drops them: the body is whole either way.
    lines = [("x-t", "t" + "\r\n " + "\r\n ".join(["u" * 100] * 2000))]
    crafted_h1_server.script(Crafted(200, [], b"body", trailers=lines))
    r = within(DEADLINE, lambda: H.send(H.new_client(max_retries=0), "GET", crafted_h1_server.url + "x", read="frames"))["value"]
    assert r["ok"], r.get("debug")
    assert [f for f in r["frames"] if f[0] == "data"] == [("data", b"body")]
    got_trailers = [f[1] for f in r["frames"] if f[0] == "trailers"]
    assert got_trailers in ([[("x-t", ("t " + " ".join(["u" * 100] * 2000)).encode())]], []), got_trailers
