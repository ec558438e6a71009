"""A connection's own failure, met the same way on every libcurl: a header
block that cannot be decoded ends every call on its connection at once (none
waits for the backstop); a TLS body that only the connection's end frames
counts as whole only when the server ended its session with close_notify (a
bare close fails the body's read, as a reply cut short); and a failed
connection is not read any more, however much its server goes on sending."""
from __future__ import annotations

import asyncio
import json
import os
import socket
import ssl
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _client
from tests.servers import connect_wire as wire
from tests.servers.crafted_server import Crafted, CraftedServer
from tests.servers.harness import _TlsFiles

H = pytest.importorskip("_http_testing")

from tests.http_checks import _no_lost_wakeups, _no_proxy_env  # noqa: E402,F401  (run around every test)

JSON = [("content-type", "application/json")]
CATALOG = json.dumps({"name": "cat", "comment": "c" * 200}).encode()
META = wire.pad_to(wire.field_bytes(1, "/m") + wire.field_varint(2, 7), 200)
PATHS = [os.path.dirname(_client.__file__), os.path.dirname(os.path.dirname(os.path.abspath(__file__)))]


def child_env(ca_file):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower() and k != "REQUEST_METHOD"}
    env["SSL_CERT_FILE"] = ca_file
    return env


# -- a header block nghttp2 cannot decode ---------------------------------------

# Each round: a new client's warm-up call opens the connection, then `callers`
# calls on it (one processor: one shard, one connection), the last of which
# is answered with the broken block once the others' requests came; those are
# not answered on that connection. No retries of the transport's own: each
# call is one attempt (libcurl 7.88 itself sends the requests of a reused
# connection that ended without a byte of reply again, once, on a new
# connection, where they are answered).
UNDECODABLE = textwrap.dedent(
    """
    import json, os, sys, threading, time
    url, callers, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    sys.path[:0] = sys.argv[4:]
    os.sched_setaffinity(0, [min(os.sched_getaffinity(0))])
    import _http_testing as H
    calls, late_runs, after, last = [], [], [], []

    def whole(r):  # the reply came, its body too
        return r["ok"] and not r.get("body_error")

    for r in range(rounds):
        c = H.new_client(max_retries=0)
        calls.append(whole(H.send(c, "GET", url + "warm")))
        out, ended = [None] * callers, [0.0] * callers
        first, lock = [], threading.Lock()

        def call(i):
            out[i] = whole(H.send(c, "GET", url + ("broken" if i == callers - 1 else "wait")))
            with lock:
                ended[i] = time.monotonic()
                if not first:
                    first.append(H.backstop_runs())

        threads = [threading.Thread(target=call, args=(i,)) for i in range(callers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        calls += out
        # The backstop's runs once a call had ended (the failure read, at
        # the latest), and each call's end after the first.
        late_runs.append(H.backstop_runs() - first[0])
        after.append([round(e - min(ended), 3) for e in ended])
        last.append(max(ended))
    print(json.dumps({"late_backstop_runs": late_runs, "ended_after_first": after, "last_ended": last,
                      "calls": calls}), flush=True)
    """
)


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs an affinity mask")
@pytest.mark.parametrize("callers", [1, 4], ids=["alone", "beside 3 waiting calls"])
@pytest.mark.parametrize("brk", ["bad_index", "long_string", "table_size"])
def test_a_header_block_that_cannot_be_decoded_ends_its_connections_calls_at_once(brk, callers):
    # libcurl 8 fails the connection in the read that met the block (its
    # GOAWAY goes out) but ends the transfers only when curl runs them again,
    # which on a connection the server keeps open and quiet only the
    # backstop did, a second and a half later. Every call ends (failed, or
    # answered where libcurl 7.88 sent it again), and none waited for the
    # backstop: all of a round's calls end in the run that read the block,
    # so once one has ended the backstop runs nothing. (Before that it may:
    # the waiting calls are quiet on purpose until the block comes, on a busy
    # machine for over a second.)
    rounds = 3
    with CraftedServer(tls=True, alpn=("h2",)) as server:
        # The block goes once the round's other calls are waiting on the
        # connection (a call that came after it would go on a connection
        # that had failed already: not this test's case).
        state = {"client": None, "waiting": 0, "without_them": 0, "sent": []}

        async def handler(rec):
            if rec.raw_path.endswith("/warm"):
                state.update(client=rec.client, waiting=0)
                return Crafted(200, JSON, CATALOG)
            if rec.client != state["client"]:
                return Crafted(200, JSON, CATALOG)  # sent again on a new connection
            if rec.raw_path.endswith("/wait"):
                state["waiting"] += 1
                await asyncio.Event().wait()  # until the connection goes
            deadline = time.monotonic() + 20
            while state["waiting"] < callers - 1 and time.monotonic() < deadline:
                await asyncio.sleep(0.005)
            if state["waiting"] < callers - 1:
                state["without_them"] += 1
            state["sent"].append(time.monotonic())  # written as the handler returns
            return Crafted(200, JSON, b"", head_break=brk)

        server.handler = handler
        out = subprocess.run([sys.executable, "-c", UNDECODABLE, server.url, str(callers), str(rounds), *PATHS],
                             env=child_env(server.ca_file), capture_output=True, text=True, timeout=120)
        versions = {r.http_version for r in server.requests}
        broken = sum(1 for r in server.requests if r.raw_path.endswith("/broken"))
    assert out.returncode == 0 and out.stdout, out.stdout + out.stderr
    got = json.loads(out.stdout.splitlines()[-1])
    assert state["without_them"] == 0, "a round's waiting calls did not come within 20 s"
    assert versions == {"2"}
    assert len(got["calls"]) == (1 + callers) * rounds
    assert got["calls"][::1 + callers] == [True] * rounds, got
    if broken == rounds:
        # No broken call was sent again (its status came, and curl sent
        # nothing again by itself): none passes for a whole reply.
        assert got["calls"][callers::1 + callers] == [False] * rounds, got
    assert got["late_backstop_runs"] == [0] * rounds, got
    # A lone call has no other to end first: each round ends within a second
    # of its block going out (the backstop's first run of a transfer comes a
    # second after its last news, the block's status at the latest; the
    # system's monotonic clock is both processes').
    assert len(state["sent"]) == rounds, state["sent"]
    assert [round(e - b, 3) for e, b in zip(got["last_ended"], state["sent"]) if e - b >= 1.0] == [], (got, state)


# -- a TLS body that only the connection's end frames ---------------------------

def meta(c):
    m = c.get_file_metadata("/m")
    return m.path, m.file_size


# (name, client class, call, reply headers, reply body, value, family's error and its text's start)
READS = [
    ("get_catalog", _client.UnityCatalogClient, lambda c: c.catalog("cat").get().name, JSON, CATALOG, "cat",
     (_client.GenericError, "HTTP client error: request or response body error")),
    ("get_file_metadata", _client.FileServiceClient, meta, [("content-type", wire.UNARY_CONTENT_TYPE)], META,
     ("/m", 7), (_client.FileServiceError,
                 "Files service request failed: internal: failed to read response body: "
                 "request or response body error")),
]

# How the reply's body ends: the server, the reply's framing and how its
# connection ends, and whether the body counts as whole. framing="close"
# announces no length (HTTP/1.1 reads it to the close); cut="close" with the
# whole body closes TCP without close_notify (a bare FIN).
ENDS = [
    # libcurl 7.88 took a bare close for the body's end; libcurl 8 fails it.
    ("no length, bare close over TLS", "crafted_h1_tls_server",
     {"framing": "close", "cut": "close", "cut_after": -1}, False),
    ("no length, close_notify then close over TLS", "crafted_h1_tls_server", {"framing": "close"}, True),
    ("length, then a bare close over TLS", "crafted_h1_tls_server", {"framing": "length", "cut": "close", "cut_after": -1},
     True),
    # No TLS: nothing but the close can end it.
    ("no length, close without TLS", "crafted_h1_server", {"framing": "close"}, True),
    # END_STREAM frames an HTTP/2 body, however the connection ends later.
    ("HTTP/2, no length, connection left open", "crafted_h2_server", {}, True),
]


@pytest.mark.parametrize("end", ENDS, ids=[e[0] for e in ENDS])
@pytest.mark.parametrize("call", READS, ids=[c[0] for c in READS])
def test_a_body_framed_by_the_close_is_whole_only_with_close_notify(request, call, end):
    _name, cls, run, headers, body, value, (error, text) = call
    _end_name, fixture, how, whole = end
    how = dict(how)
    if how.get("cut_after") == -1:
        how["cut_after"] = len(body)
    server = request.getfixturevalue(fixture)
    server.script(Crafted(200, headers, body, **how), Crafted(200, headers, body))
    client = cls(server.url)
    if whole:
        assert run(client) == value
    else:
        with pytest.raises(error) as e:
            run(client)
        assert str(e.value).startswith(text), str(e.value)
    # The head came: the exchange had its reply and is never sent again.
    assert len(server.requests) == 1


# A body framed by the close whose close_notify comes right behind it, in the
# same TCP segment (TCP left open): its proper end, on the connection's first
# exchange and on a connection taken from the pool, where the reply may be
# read in the run of curl that sent the request, before curl names the
# connection's socket for the transfer. (name, calls first on the connection)
CLOSE_NOTIFY_BEHIND = [("fresh connection", 0), ("kept connection", 1), ("third exchange", 2)]


@pytest.mark.parametrize("name, before", CLOSE_NOTIFY_BEHIND, ids=[c[0] for c in CLOSE_NOTIFY_BEHIND])
def test_a_body_framed_by_the_close_with_close_notify_behind_it_is_whole(crafted_h1_tls_server, name, before):
    s = crafted_h1_tls_server
    body = CATALOG * 4

    def handler(rec):
        if rec.raw_path == "/kept":
            return Crafted(200, JSON, CATALOG)
        return Crafted(200, JSON, body, framing="close", then_close_notify=True)

    s.handler = handler
    cut = []
    for run in range(20):
        c = H.new_client(max_retries=0)
        for _ in range(before):
            r = H.send(c, "GET", s.url + "kept")
            assert r["ok"], r
        r = H.send(c, "GET", s.url + "ended")
        if not r["ok"] or r.get("body") != body:
            cut.append((run, r.get("error") or r.get("body_error_debug") or len(r.get("body") or b"")))
    assert not cut, f"{len(cut)} of 20 bodies failed: {cut[:3]}"


# -- a failed connection whose server goes on sending -----------------------------

def _frame(kind, flags, sid, payload):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + sid.to_bytes(4, "big") + payload


class FloodServer:
    """HTTP/2 over TLS that answers each connection's first request with a
    HEADERS frame (its status, no END_HEADERS), then CONTINUATION frames of
    valid fields without end, from a thread that no longer reads: neither the
    client's GOAWAY nor its close_notify stops it, only a failed write (or a
    minute). `ended` holds, per connection, the monotonic time its flood
    stopped (None while it goes on)."""

    def __init__(self):
        self.tls = _TlsFiles()
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(self.tls.cert_file, self.tls.key_file)
        self.ctx.set_alpn_protocols(["h2"])
        self.lsock = socket.create_server(("127.0.0.1", 0))
        self.url = f"https://localhost:{self.lsock.getsockname()[1]}/"
        self.ca_file = self.tls.ca_file
        self.ended = []
        self.lock = threading.Lock()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.lsock.accept()
            except OSError:
                return
            with self.lock:
                i = len(self.ended)
                self.ended.append(None)
            threading.Thread(target=self.serve, args=(conn, i), daemon=True).start()

    def serve(self, conn, i):
        field = b"\x00\x07x-flood\x64" + b"f" * 100
        try:
            with self.ctx.wrap_socket(conn, server_side=True) as s:
                s.sendall(_frame(4, 0, 0, b""))  # SETTINGS
                # The client's preface, then its frames up to its request's HEADERS.
                got, sid = b"", None
                while sid is None:
                    data = s.recv(65536)
                    if not data:
                        return
                    got += data
                    at = 24
                    while sid is None and len(got) >= at + 9:
                        if got[at + 3] == 1:
                            sid = int.from_bytes(got[at + 5:at + 9], "big") & 0x7FFFFFFF
                        at += 9 + int.from_bytes(got[at:at + 3], "big")
                # SETTINGS' ack, the status (":status: 200", indexed) without
                # END_HEADERS, then the flood.
                s.sendall(_frame(4, 1, 0, b"") + _frame(1, 0, sid, b"\x88"))
                flood = _frame(9, 0, sid, field * (16384 // len(field))) * 4
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    s.sendall(flood)
        except OSError:
            pass
        finally:
            conn.close()
            with self.lock:
                self.ended[i] = time.monotonic()

    def close(self):
        self.lsock.close()


FLOODED = textwrap.dedent(
    """
    import json, resource, sys, time
    sys.path[:0] = sys.argv[2:]
    import _http_testing as H

    def cpu():
        r = resource.getrusage(resource.RUSAGE_SELF)
        return r.ru_utime + r.ru_stime

    c = H.new_client(max_retries=3, init_backoff=0.05, max_backoff=0.05)
    # Each call's status came before the flood: not sent again; the second
    # looks for a connection while the first's is still kept, and a third,
    # once curl would look at its pooled connections again (a second after
    # it last did; the shard's own new connections for the origin of a
    # connection that failed attempts last 1.5 s), has curl close those
    # that failed.
    r = [H.send(c, "GET", sys.argv[1] + "flood") for _ in range(2)]
    time.sleep(1.6)
    r.append(H.send(c, "GET", sys.argv[1] + "flood"))
    before = cpu()
    time.sleep(1.0)
    print(json.dumps({"ok": any(x["ok"] for x in r), "cpu": cpu() - before}), flush=True)
    """
)


def test_a_failed_connection_is_not_read_while_its_server_floods_it():
    # Each call's connection fails after its status (too many CONTINUATION
    # frames, or a head too large) while the server goes on sending. libcurl 8 keeps such
    # a connection, then closes it when the next attempt looks for one:
    # first waiting up to two seconds for the server's close_notify, reading
    # the flood meanwhile, a core's worth. The call's second after its end
    # costs next to no processor time.
    server = FloodServer()
    try:
        out = subprocess.run([sys.executable, "-c", FLOODED, server.url, *PATHS], env=child_env(server.ca_file),
                             capture_output=True, text=True, timeout=120)
    finally:
        server.close()
    assert out.returncode == 0 and out.stdout, out.stdout + out.stderr
    got = json.loads(out.stdout.splitlines()[-1])
    assert got["ok"] is False
    assert len(server.ended) == 3  # each call on a connection that had not failed one
    assert got["cpu"] < 0.3, got
