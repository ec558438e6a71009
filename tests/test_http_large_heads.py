"""HTTP/2 reply heads larger than one read: a header block sent as HEADERS and
CONTINUATION frames, which curl decodes whole and then hands over in pieces
of the transfer's receive buffer. Each call gets its own reply's head and
body, alone and with many calls sharing one connection; a head larger than
curl takes ends in the family's exception. The calls run in a child process
with a deadline, so a call that never returns fails the test instead of
blocking it."""
from __future__ import annotations

import functools
import json
import os
import random
import re
import subprocess
import sys
import textwrap

import hpack
import pytest

from tests.conftest import BUILD_DIR, ROOT
from tests.http_checks import _no_proxy_env  # noqa: F401 (no proxy of the machine's reaches the child)
from tests.servers import connect_wire as wire
from tests.servers.crafted_server import Crafted, CraftedServer

H = pytest.importorskip("_http_testing")


# The frame size neither side raises: a larger header block needs CONTINUATION.
FRAME = 16384
# Every call must end within this (a hang shows as calls left over): long
# enough for a busy machine. 24 calls with heads of 100 KB take some 2 s on a
# quiet one, most of it the server's making the heads; with a CPU burner on
# each of two processors a run took over 10 s, and the sanitizers make each
# call some three times slower again.
DEADLINE = 120 if os.environ.get("SDK_SANITIZER") else 60
# Heads of about these many bytes: one CONTINUATION frame, a few, and many
# (the largest well over 64 KiB, still under any libcurl's limit), and one over
# the linked libcurl's.
SIZES = [17_000, 40_000, 100_000]
# One call alone, and many sharing the client's one connection.
CALLERS = [1, 24]

# A reply's extra headers: values of `X` and `Z` (eight bits each in HPACK's
# Huffman code) drawn per call, so the block on the wire is about as long as
# the head curl decodes and no two calls' heads are alike.
PIECE = 4000


def big_headers(call: int, size: int) -> list[tuple[str, str]]:
    rnd = random.Random(call)
    out = []
    while sum(len(k) + len(v) + 4 for k, v in out) < size:
        out.append((f"x-big-{len(out)}", "".join(rnd.choice("XZ") for _ in range(PIECE))))
    return out


def answer(rec, size: int) -> Crafted:
    """The reply to one call: its number in the body and in `x-call`, after
    the big headers."""
    if rec.raw_path.startswith("/catalogs/"):
        call = int(rec.raw_path.rsplit("cat", 1)[1])
        head = [("content-type", "application/json"), ("x-call", str(call))]
        body = json.dumps({"name": f"cat{call}", "comment": f"comment {call}"}).encode()
    else:
        call = int(re.search(rb"/m(\d+)", rec.body).group(1))
        head = [("content-type", wire.UNARY_CONTENT_TYPE), ("x-call", str(call))]
        body = wire.field_bytes(1, f"/m{call}") + wire.field_varint(2, call)
    return Crafted(200, head + big_headers(call, size), body)


CHILD = textwrap.dedent(
    """
    import json, os, sys, threading, time
    sys.path.insert(0, sys.argv[1])
    # One processor: the runtime has one worker, so the client one shard and
    # the calls one connection.
    os.sched_setaffinity(0, [min(os.sched_getaffinity(0))])
    import _client, _http_testing as H

    kind, url, callers = sys.argv[2], sys.argv[3], int(sys.argv[4])
    start = time.monotonic()
    deadline = start + float(sys.argv[5])
    results, secs = {}, {}

    def call(i):
        try:
            if kind == "catalog":
                c = _client.UnityCatalogClient(url).catalog(f"cat{i}").get()
                results[i] = ["ok", [c.name, c.comment]]
            elif kind == "file":
                m = _client.FileServiceClient(url).get_file_metadata(f"/m{i}")
                results[i] = ["ok", [m.path, m.file_size]]
            else:
                r = H.send(client, "GET", f"{url}catalogs/cat{i}")
                if not r["ok"]:
                    results[i] = ["error", r["error"]]
                else:
                    heads = {k: v.decode("latin-1") for k, v in r["headers"]}
                    results[i] = ["ok", [heads.get("x-call"), len(heads), json.loads(r["body"])["name"], heads]]
        except Exception as e:
            results[i] = ["raised", type(e).__name__, [c.__name__ for c in type(e).__mro__], str(e)[:300]]
        secs[i] = round(time.monotonic() - start, 2)

    # "raw": the transport itself, its retries as the families have them,
    # or ("raw-once") none.
    if kind == "raw-once":
        client, kind = H.new_client(max_retries=0), "raw"
    else:
        client = H.new_client() if kind == "raw" else None
    threads = [threading.Thread(target=call, args=(i,), daemon=True) for i in range(callers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    print(json.dumps({"results": {str(i): results.get(i, ["hung"]) for i in range(callers)},
                      "secs": {str(i): secs[i] for i in range(callers) if i in secs},
                      "deadline": float(sys.argv[5])}), flush=True)
    # Calls still waiting are left as they are.
    os._exit(0)
    """
)


class Outcomes(dict):
    """Each call's outcome by its number; `timing` tells how long the calls
    took (for a failure's message)."""

    def __init__(self, got: dict) -> None:
        super().__init__({int(k): v for k, v in got["results"].items()})
        self.secs = {int(k): v for k, v in got["secs"].items()}
        self.deadline = got["deadline"]

    @property
    def timing(self) -> str:
        left = sorted(set(self) - set(self.secs))
        slowest = max(self.secs.values(), default=0.0)
        return (f"{len(self.secs)} of {len(self)} calls ended, the slowest after {slowest:.2f} s"
                + (f"; calls {left} still running at the deadline of {self.deadline:g} s" if left else ""))


@pytest.fixture
def run_calls(crafted_h2_server):
    """Runs `callers` calls of `kind` at once in a child process against the
    HTTP/2 server answering with heads of about `size` bytes; returns each
    call's outcome, "hung" for a call that did not end in time."""
    s = crafted_h2_server

    def run(kind: str, size: int, callers: int, deadline: float = DEADLINE) -> Outcomes:
        s.reset()
        s.handler = lambda rec: answer(rec, size)
        env = dict(os.environ, SSL_CERT_FILE=s.ca_file, PYTHONPATH=ROOT)
        proc = subprocess.run(
            [sys.executable, "-c", CHILD, os.path.join(BUILD_DIR, "python"), kind, s.url, str(callers), str(deadline)],
            env=env, capture_output=True, text=True, timeout=deadline + 50)
        assert proc.returncode == 0, proc.stderr
        return Outcomes(json.loads(proc.stdout.strip().splitlines()[-1]))

    return run


# The largest head the linked libcurl takes over HTTP/2, as curl writes it out
# ("name: value" lines), and a head size over it: libcurl 7 decodes a head
# into a buffer of 128 KiB; from 8.3 on all of a reply's headers together
# may have 300 KiB (MAX_HTTP_RESP_HEADER_SIZE). Observed once, by one call
# of each size over a limit (in a child, with the flags as decided); None
# where neither fails.
LIMITS = [(128 << 10, 140_000), (300 << 10, 400_000)]


@functools.cache
def curl_head_limit() -> tuple[int, int] | None:
    with CraftedServer(tls=True, alpn=("h2",)) as s:
        env = {k: v for k, v in os.environ.items() if k != "SDK_TEST_QUIRKS"}
        env.update(SSL_CERT_FILE=s.ca_file, PYTHONPATH=ROOT)
        for limit, size in LIMITS:
            s.reset()
            s.handler = lambda rec, size=size: answer(rec, size)
            proc = subprocess.run(
                [sys.executable, "-c", CHILD, os.path.join(BUILD_DIR, "python"), "raw-once", s.url, "1", "20"],
                env=env, capture_output=True, text=True, timeout=70)
            assert proc.returncode == 0, proc.stderr
            if json.loads(proc.stdout.strip().splitlines()[-1])["results"]["0"][0] != "ok":
                return limit, size
    return None


@pytest.fixture
def over_the_limit():
    """(libcurl's head limit, a head size over it); skips where no limit was
    found."""
    found = curl_head_limit()
    if found is None:
        pytest.skip("the linked libcurl took every head size tried")
    return found


def test_the_heads_span_continuation_frames_and_stay_under_curls_limit():
    for size in SIZES:
        block = hpack.Encoder().encode([(":status", "200"), ("x-call", "1")] + big_headers(1, size))
        assert FRAME < len(block) < 128 << 10, (size, len(block))
    for limit, size in LIMITS:
        assert sum(len(k) + len(v) + 4 for k, v in big_headers(1, size)) > limit


def expected(kind: str, call: int) -> list:
    if kind == "catalog":
        return ["ok", [f"cat{call}", f"comment {call}"]]
    return ["ok", [f"/m{call}", call]]


@pytest.mark.parametrize("callers", CALLERS)
@pytest.mark.parametrize("size", SIZES)
@pytest.mark.parametrize("kind", ["catalog", "file"])
def test_every_call_gets_its_own_reply(run_calls, kind, size, callers):
    got = run_calls(kind, size, callers)
    assert got == {i: expected(kind, i) for i in range(callers)}, got.timing


@pytest.mark.parametrize("callers", CALLERS)
@pytest.mark.parametrize("size", SIZES)
def test_every_head_arrives_whole(run_calls, size, callers):
    got = run_calls("raw", size, callers)
    assert sorted(got) == list(range(callers))
    for i, outcome in got.items():
        assert outcome[0] == "ok", (i, outcome, got.timing)
        call, count, name, heads = outcome[1]
        assert (call, name) == (str(i), f"cat{i}")
        big = big_headers(i, size)
        assert count == len(big) + 2  # content-type and x-call
        assert all(heads.get(k) == v for k, v in big), f"call {i} has another call's head"


@pytest.mark.parametrize("kind, family", [("catalog", "UnityCatalogError"), ("file", "FileServiceError")])
def test_a_head_larger_than_curl_takes_ends_in_the_familys_exception(run_calls, over_the_limit, kind, family):
    # Each attempt fails before any head, so the call is sent again until
    # the retries are spent (some ten seconds with the default backoff).
    got = run_calls(kind, over_the_limit[1], 1, deadline=40)
    assert got[0][0] == "raised", (got, got.timing)
    assert family in got[0][2], got


def test_heads_larger_than_curl_takes_fail_every_call_sharing_the_connection(run_calls, over_the_limit):
    # Each one fails its connection, and with it the other calls' streams
    # (curl sends a request whose connection died again on a new one once,
    # by itself): every call ends in an error. The server takes about a
    # quarter of a second to make each such head, hence few calls.
    got = run_calls("raw-once", over_the_limit[1], 8, deadline=40)
    assert all(outcome[0] == "error" for outcome in got.values()), (got, got.timing)


# A head larger than libcurl 7.88 takes fails its connection's HTTP/2 session
# (nghttp2 refuses the rest of the block), yet when nothing was left unread on
# the connection curl kept it pooled and sent the next request there, on
# stream 3: that answer never reached its call (a download waited for good).
# Each client's first call gets such a head, over the linked libcurl's limit
# by these many copies of one header of about 500 bytes (HPACK sends the
# copies as indexes into its table, so the whole reply comes in one read and
# nothing is left unread): its status came, so it fails at once, sent once;
# the client's second call gets a plain reply. Every call ends, under a
# deadline, and no request goes on a connection after such a head.
OVER_BY = (8, 28, 48)
OVER_CURLS_LIMIT_ONCE = textwrap.dedent(
    """
    import json, os, sys, threading
    sys.path.insert(0, sys.argv[1])
    import _client

    kind, url, calls = sys.argv[2], sys.argv[3], int(sys.argv[4])
    results = {}

    def call(i):
        c = _client.UnityCatalogClient(url) if kind == "catalog" else _client.FileServiceClient(url)
        got = []
        for _ in range(2):
            try:
                if kind == "catalog":
                    r = c.catalog(f"cat{i}").get().name
                elif kind == "get_file_metadata":
                    r = c.get_file_metadata(f"/m{i}").path
                elif kind == "list_directory_stream":
                    r = [e.path for e in c.list_directory_stream(f"/m{i}")]
                else:
                    r = c.download_file(f"/m{i}").decode()
                got.append(["ok", r])
            except Exception as e:
                family = _client.UnityCatalogError if kind == "catalog" else _client.FileServiceError
                got.append(["raised", isinstance(e, family)])
        results[i] = got

    for i in range(calls):
        t = threading.Thread(target=call, args=(i,), daemon=True)
        t.start()
        t.join(30)
        if t.is_alive():
            break
    print(json.dumps({str(i): results.get(i, ["hung"]) for i in range(calls)}), flush=True)
    os._exit(0)  # a call still waiting is left as it is
    """
)

ONCE_KINDS = {
    # kind: (content type, the reply's body for call i, what the call returns)
    "catalog": ("application/json", lambda i: json.dumps({"name": f"cat{i}"}).encode(), lambda i: f"cat{i}"),
    "get_file_metadata": (wire.UNARY_CONTENT_TYPE, lambda i: wire.field_bytes(1, f"/m{i}") + wire.field_varint(2, i),
                          lambda i: f"/m{i}"),
    "list_directory_stream": (wire.STREAM_CONTENT_TYPE, lambda i: wire.end_stream(), lambda i: []),
    "download_file": (wire.STREAM_CONTENT_TYPE,
                      lambda i: wire.envelope(wire.chunk_message(f"data{i}".encode())) + wire.end_stream(),
                      lambda i: f"data{i}"),
}


def many_headers(call: int, count: int) -> list[tuple[str, str]]:
    rnd = random.Random(call)
    return [("x-big", "".join(rnd.choice("XZ") for _ in range(490)))] * count


@pytest.mark.parametrize("kind", sorted(ONCE_KINDS))
def test_an_attempt_after_a_head_over_curls_limit_gets_its_answer(crafted_h2_server, over_the_limit, kind):
    s = crafted_h2_server
    counts = [over_the_limit[0] // 500 + n for n in OVER_BY]
    content_type, body, want = ONCE_KINDS[kind]
    attempts: dict[int, int] = {}

    def handler(rec):
        m = re.search(r"(?:/m|cat)(\d+)", rec.raw_path) or re.search(rb"/m(\d+)", rec.body)
        i = int(m.group(1))
        attempts[i] = attempts.get(i, 0) + 1
        big = many_headers(i, counts[i]) if attempts[i] == 1 else []
        return Crafted(200, [("content-type", content_type)] + big, body(i))

    s.handler = handler
    env = dict(os.environ, SSL_CERT_FILE=s.ca_file, PYTHONPATH=ROOT)
    proc = subprocess.run([sys.executable, "-c", OVER_CURLS_LIMIT_ONCE, os.path.join(BUILD_DIR, "python"), kind, s.url,
                           str(len(counts))], env=env, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    got = {int(k): v for k, v in json.loads(proc.stdout.strip().splitlines()[-1]).items()}
    # The first call raises the family's exception, sent once, and the second
    # has its reply. libcurl 8 may refuse a head over its limit before its
    # status reaches the client (nghttp2 resets the stream over the block as
    # a whole): no answer came, so the first call is sent again and has its
    # reply.
    for i in range(len(counts)):
        if H.libcurl_quirks()["h2_failed_session_pooled"] or got[i][0][0] == "raised":
            assert (got[i], attempts[i]) == ([["raised", True], ["ok", want(i)]], 2), (i, got, attempts)
        else:
            assert (got[i], attempts[i]) == ([["ok", want(i)], ["ok", want(i)]], 3), (i, got, attempts)
    if H.libcurl_quirks()["h2_failed_session_pooled"]:
        # Each client has connections of its own, and none took a request
        # after its failed session. (libcurl 8 refuses such a head with a
        # reset of its stream and keeps the session: the next call may share
        # the connection.)
        assert [r.stream for r in s.requests] == [1] * len(s.requests)
