"""A server that answers a request before it has read the request's body: a
whole reply (head, body, END_STREAM) as soon as the request's head came,
then maybe RST_STREAM with NO_ERROR (HTTP/2's way for a server to stop a
request it no longer needs), while the client still has most of a 1 MB
body to send. libcurl 7.88 goes on asking to write such a stream (and one
whose send window the server never opens) but sends nothing, so a socket
watched for writability runs curl again at once, for nothing, for good.

The rules these tests hold the transport to: the call ends with its reply
within the backstop's delay, and while any call waits, no core spins (the
client's CPU time during the call stays well below the time it took). The
calls run in a child process with a deadline, so a call that never returns
fails the test instead of blocking it, and the child's CPU time is the
client's alone. And the whole reply is the call's answer, whatever ends the
stream or the connection after it (a reset of any code, GOAWAY, the
connection closed; HTTP/1.1 too), the server's error raised as its own, sent
once (the crafted server's rows at the end)."""
from __future__ import annotations

import asyncio
import json
import os
import ssl
import subprocess
import sys
import textwrap
import threading

import h2.config
import h2.connection
import h2.errors
import h2.events
import pytest

import _client
from tests.conftest import BUILD_DIR, ROOT
from tests.http_checks import _no_proxy_env  # noqa: F401 (no proxy of the machine's reaches the child)
from tests.servers import connect_wire as wire
from tests.servers.crafted_server import Crafted
from tests.servers.harness import _TlsFiles

H = pytest.importorskip("_http_testing")

BODY = 1 << 20
# The reply's body (a catalog, for the family's call too).
REPLY = json.dumps({"name": "cat", "comment": "early"}).encode()
# Seconds the child gives a call that should end: the backstop's delay and
# room for a loaded machine. A call that waits for good is cut off here.
DEADLINE = 8.0
# How long the child lets a call that cannot end wait, to measure its CPU.
WAIT = 2.0


class EarlyServer:
    """HTTP/2 over TLS on loopback. `mode` says what it does with a request:
    "reset": the whole reply as soon as the request's head came, then 50 ms
      later RST_STREAM(NO_ERROR); the body is never read (its window stays
      shut);
    "held": the same reply, and the stream left open, the body never read;
    "silent": nothing at all, the body never read;
    "slow": the body read whole, its window opened a frame at a time every
      few milliseconds, then a reply naming the bytes read."""

    def __init__(self) -> None:
        self.mode = "reset"
        self.received: list[int] = []
        self._tls = _TlsFiles()
        self.ca_file = self._tls.ca_file
        self._loop: asyncio.AbstractEventLoop | None = None
        self._server = None
        self.port = 0

    @property
    def url(self) -> str:
        return f"https://localhost:{self.port}/"

    def __enter__(self) -> "EarlyServer":
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(self._tls.cert_file, self._tls.key_file)
        ctx.set_alpn_protocols(["h2"])
        ready = threading.Event()

        def run() -> None:
            loop = asyncio.new_event_loop()
            self._loop = loop
            self._server = loop.run_until_complete(asyncio.start_server(self._serve, "127.0.0.1", 0, ssl=ctx))
            self.port = self._server.sockets[0].getsockname()[1]
            ready.set()
            loop.run_forever()

        threading.Thread(target=run, name="early-reply", daemon=True).start()
        assert ready.wait(10)
        return self

    def __exit__(self, *exc) -> None:
        loop = self._loop
        if loop:
            loop.call_soon_threadsafe(self._server.close)
            loop.call_soon_threadsafe(loop.stop)

    async def _serve(self, reader, writer) -> None:
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        conn.initiate_connection()
        writer.write(conn.data_to_send())
        got: dict[int, int] = {}

        def reply(sid: int, body: bytes) -> None:
            conn.send_headers(sid, [(":status", "200"), ("content-type", "application/json"),
                                    ("content-length", str(len(body)))])
            conn.send_data(sid, body, end_stream=True)

        async def reset_later(sid: int) -> None:
            await asyncio.sleep(0.05)
            conn.reset_stream(sid, h2.errors.ErrorCodes.NO_ERROR)
            writer.write(conn.data_to_send())

        async def open_window(sid: int, n: int) -> None:
            await asyncio.sleep(0.005)
            conn.acknowledge_received_data(n, sid)
            writer.write(conn.data_to_send())

        try:
            while data := await reader.read(1 << 16):
                for ev in conn.receive_data(data):
                    if isinstance(ev, h2.events.RequestReceived):
                        got[ev.stream_id] = 0
                        if self.mode in ("reset", "held"):
                            reply(ev.stream_id, REPLY)
                        if self.mode == "reset":
                            asyncio.get_running_loop().create_task(reset_later(ev.stream_id))
                    elif isinstance(ev, h2.events.DataReceived):
                        got[ev.stream_id] += len(ev.data)
                        if self.mode == "slow":
                            asyncio.get_running_loop().create_task(
                                open_window(ev.stream_id, ev.flow_controlled_length))
                    elif isinstance(ev, h2.events.StreamEnded) and self.mode == "slow":
                        self.received.append(got[ev.stream_id])
                        reply(ev.stream_id, json.dumps({"name": "cat", "comment": str(got[ev.stream_id])}).encode())
                writer.write(conn.data_to_send())
                await writer.drain()
        except Exception:  # noqa: BLE001 - the client went away
            pass
        finally:
            writer.close()


CHILD = textwrap.dedent(
    """
    import json, os, sys, threading, time
    sys.path.insert(0, sys.argv[1])
    import _client, _http_testing as H

    kind, url, deadline, size = sys.argv[2], sys.argv[3], float(sys.argv[4]), int(sys.argv[5])
    out = {}

    def call():
        try:
            if kind == "catalog":
                c = _client.UnityCatalogClient(url).create_catalog("cat", comment="x" * size)
                out["r"] = ["ok", c.name, c.comment]
            elif kind == "raw":
                r = H.send(H.new_client(max_retries=0), "POST", url + "things", body=b"x" * size)
                out["r"] = ["ok", r["status"], json.loads(r["body"])["comment"]] if r["ok"] else ["error", r["error"]]
            elif kind == "pieces":
                # A body of several pieces: curl reads it through the read callback.
                r = H.connect_send(H.new_client(max_retries=0), url + "things", chunks=[b"x" * (size // 16)] * 16)
                out["r"] = ["ok", r["status"], json.loads(r["body"])["comment"]] if r["ok"] else ["error", r["error"]]
            else:
                # Started on the runtime's workers: no caller watches the socket.
                errors, _ = H.send_many(H.new_client(max_retries=0), url + "things", 3, b"x" * size)
                out["r"] = ["ok", errors]
        except Exception as e:
            out["r"] = ["raised", type(e).__name__, str(e)[:300]]

    t0, c0 = time.monotonic(), time.process_time()
    th = threading.Thread(target=call, daemon=True)
    th.start()
    th.join(deadline)
    wall, cpu = time.monotonic() - t0, time.process_time() - c0
    print(json.dumps({"outcome": out.get("r", ["waiting"]), "wall": wall, "cpu": cpu,
                      "stalled_ends": H.stalled_ends()}), flush=True)
    os._exit(0)
    """
)


@pytest.fixture(scope="module")
def _server():
    with EarlyServer() as s:
        yield s


@pytest.fixture
def run_call(_server):
    """Runs one call of `kind` in a child process against the server in
    `mode`; returns its outcome ("waiting" when it had not ended by
    `deadline`), the seconds it took, the child's CPU seconds meanwhile and
    how many transfers the transport ended for a stalled upload."""

    def run(kind: str, mode: str, deadline: float = DEADLINE, size: int = BODY) -> dict:
        _server.mode = mode
        _server.received.clear()
        env = dict(os.environ, SSL_CERT_FILE=_server.ca_file, PYTHONPATH=ROOT)
        proc = subprocess.run(
            [sys.executable, "-c", CHILD, os.path.join(BUILD_DIR, "python"), kind, _server.url, str(deadline),
             str(size)],
            env=env, capture_output=True, text=True, timeout=deadline + 50)
        assert proc.returncode == 0, proc.stderr
        return json.loads(proc.stdout.strip().splitlines()[-1])

    return run


KINDS = ["raw", "pieces", "catalog", "tasks"]


def expected(kind: str, comment: str) -> list:
    if kind == "catalog":
        return ["ok", "cat", comment]
    if kind == "tasks":
        return ["ok", []]
    return ["ok", 200, comment]


def no_core_spun(got: dict) -> bool:
    # Well below the call's time; a call that ends at once may still take a
    # little for its threads and its TLS handshake.
    return got["cpu"] < 0.25 * got["wall"] + 0.1


@pytest.mark.parametrize("kind", KINDS)
def test_a_whole_reply_then_a_reset_before_the_body_is_sent_ends_the_call_without_spinning(run_call, kind):
    got = run_call(kind, "reset")
    assert got["outcome"] == expected(kind, "early"), got
    # Within the backstop's delay (about a second), with room for a busy machine.
    assert got["wall"] < 5, got
    assert no_core_spun(got), f"a core spun while the call waited: {got}"


@pytest.mark.parametrize("kind", KINDS)
def test_a_whole_reply_whose_stream_stays_open_never_spins(run_call, kind):
    # The server keeps the stream open and never reads the body: libcurl 8
    # waits for the window (as for any upload the server does not read), and
    # the call with it; libcurl 7.88 cannot tell this from a closed stream, so
    # the transport ends the call with its whole reply. Either way, asleep.
    got = run_call(kind, "held", deadline=WAIT + 2)
    assert got["outcome"] in (["waiting"], expected(kind, "early")), got
    assert no_core_spun(got), f"a core spun while the call waited: {got}"


@pytest.mark.parametrize("kind", ["raw", "pieces"])
def test_a_body_the_server_never_reads_waits_without_spinning(run_call, kind):
    # No reply and the body's window never opened: the call waits (it has no
    # timeout of its own), but asleep.
    got = run_call(kind, "silent", deadline=WAIT)
    assert got["outcome"] == ["waiting"], got
    assert no_core_spun(got), f"a core spun while the call waited: {got}"


@pytest.mark.parametrize("kind", ["raw", "pieces", "tasks"])
def test_a_body_read_slowly_is_sent_whole(run_call, _server, kind):
    # The send window opened a frame at a time, a little late each time: the
    # writes stall and go on again with each window update, and nothing is
    # cut short.
    size = 256 << 10
    got = run_call(kind, "slow", size=size)
    assert got["outcome"] == expected(kind, str(size)), got
    assert _server.received == [size] * (3 if kind == "tasks" else 1)
    assert got["stalled_ends"] == 0, got


# -- the early answer is the call's answer ---------------------------------------------

# The crafted server answers a large upload as its head comes, without
# reading its body (its window stays shut; but after a GOAWAY alone, which
# ends nothing, the body is read as it comes), and a small one once its body
# came, then ends the exchange as a row says: while a large upload is still
# being sent, after a small one has all left.
# (name, reply's arguments)
H2_ENDINGS = [
    ("RST_STREAM(NO_ERROR) after the reply", dict(then_reset=0, reset_delay=0.05)),
    ("RST_STREAM(CANCEL) after the reply", dict(then_reset=8, reset_delay=0.05)),
    ("GOAWAY", dict(then_goaway=-1)),
    ("GOAWAY, then closed", dict(then_goaway=-1, then_end="close")),
    ("connection closed", dict(then_end="close")),
    # In the reply's own write: libcurl 7.88 drops a reply read together with
    # its stream's reset while the request's body is still being sent, all
    # but its stored status (quirk h2_head_held_back).
    ("RST_STREAM(NO_ERROR) with the reply", dict(then_reset=0)),
    ("RST_STREAM(CANCEL) with the reply", dict(then_reset=8)),
]
LARGE = 1 << 20
# HTTP/1.1 over loopback: larger than what the kernel's socket buffers take in
# before the server's close (1 MB fits in them, and is then all sent).
H1_LARGE = 20 << 20


class Write:
    """A family's upload: the call (a body of `size` bytes), its reply and
    value, and the server's error reply and how it is raised."""

    def __init__(self, name, run, ok, value, error, raised):
        self.name, self.run, self.ok, self.value, self.error, self.raised = name, run, ok, value, error, raised


STREAM = [("content-type", wire.STREAM_CONTENT_TYPE)]
JSON = [("content-type", "application/json")]
UPLOAD = Write(
    "upload_file", lambda url, size: _client.FileServiceClient(url).upload_file("/f", b"x" * size).file_size,
    (200, STREAM, wire.envelope(wire.field_bytes(1, "/f") + wire.field_varint(2, 3)) + wire.end_stream()), 3,
    (200, STREAM, wire.end_stream_error("already_exists", "file exists")),
    (_client.FileServiceError, "already_exists: file exists"))
CREATE = Write(
    "create_catalog", lambda url, size: _client.UnityCatalogClient(url).create_catalog("cat", comment="x" * size).name,
    (200, JSON, json.dumps({"name": "cat"}).encode()), "cat",
    (409, JSON, json.dumps({"error_code": "RESOURCE_ALREADY_EXISTS", "message": "catalog exists"}).encode()),
    (_client.AlreadyExistsError, "catalog exists"))


@pytest.fixture
def answered_early(request):
    """Runs `write` against the crafted server on `proto`, answering `early`
    or not, with its ok or error reply (`answer`), with a content-length or
    not (HTTP/1.1: or chunked), and the reply's other arguments; returns the
    outcome and how many requests the server received."""

    def run(proto: str, write: Write, size: int, length: bool, answer: str, early: bool = True, **how) -> tuple:
        s = request.getfixturevalue(
            {"h2": "crafted_h2_server", "h1": "crafted_h1_server", "h1s": "crafted_h1_tls_server"}[proto])
        s.answer_early = early
        s.hold_window = "then_goaway" not in how or "then_end" in how
        status, headers, body = write.ok if answer == "ok" else write.error
        if proto == "h2":
            how["content_length"] = len(body) if length else None
        else:
            how["framing"] = "length" if length else "chunked"
        s.handler = lambda rec: Crafted(status, headers, body, **how)
        try:
            got = ("value", write.run(s.url, size))
        except Exception as e:  # noqa: BLE001 - compared by the caller
            got = ("raised", type(e), str(e))
        return got, len(s.requests)

    return run


def is_answer(write: Write, answer: str, got) -> bool:
    if answer == "ok":
        return got == ("value", write.value)
    cls, text = write.raised
    return got[0] == "raised" and issubclass(got[1], cls) and got[2].endswith(text)


def h2_cases():
    # Without a length the transport cannot tell a whole body from a cut one
    # (libcurl 7.88 tells no END_STREAM): the file service's END_STREAM
    # envelope does. So the catalog's rows announce their length.
    dropped = H.libcurl_quirks()["h2_head_held_back"]
    for name, how in H2_ENDINGS:
        for write, lengths in ((UPLOAD, (False, True)), (CREATE, (True,))):
            for size in (LARGE, 3):
                lost = dropped and size == LARGE and "with the reply" in name
                marks = [pytest.mark.xfail(reason="libcurl 7.88 drops a reply read with its stream's reset",
                                           strict=False)] if lost else []
                for length in lengths:
                    for answer in ("ok", "error"):
                        yield pytest.param(name, how, write, size, length, answer, marks=marks,
                                           id=f"{name}-{write.name}-{size}-{'length' if length else 'no length'}-{answer}")


@pytest.mark.timeout(60)
@pytest.mark.parametrize("name, how, write, size, length, answer", list(h2_cases()))
def test_a_whole_early_reply_is_the_answer_however_http2_ends_after_it(answered_early, name, how, write, size, length,
                                                                         answer):
    got, sent = answered_early("h2", write, size, length, answer, early=size == LARGE, **how)
    assert is_answer(write, answer, got), got
    assert sent == 1, got


@pytest.mark.timeout(60)
@pytest.mark.parametrize("proto", ["h1", "h1s"])
@pytest.mark.parametrize("write, length", [(UPLOAD, True), (UPLOAD, False), (CREATE, True)],
                         ids=["upload_file-length", "upload_file-chunked", "create_catalog-length"])
@pytest.mark.parametrize("answer", ["ok", "error"])
@pytest.mark.parametrize("size", [H1_LARGE, 3])
def test_a_whole_early_reply_is_the_answer_when_http1_closes_mid_upload(answered_early, proto, write, length, answer,
                                                                        size):
    # The reply, framed by its length or its chunks, then a FIN, then the
    # connection closed unread: the client's next write meets a TCP reset.
    got, sent = answered_early(proto, write, size, length, answer, then_end="close_unread")
    assert is_answer(write, answer, got), got
    assert sent == 1, got
