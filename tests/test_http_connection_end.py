"""A connection whose server ends its TLS session (close_notify) but keeps
its TCP side open, as a server does while it waits for the client's
close_notify (reading and dropping whatever else comes): every call on that
connection ends on the news of its end, none is left for the backstop to
rescue (see `backstop_rescues` in http/testing.hpp) or waits for the TCP
close. The session ends in the middle of a reply, or right after a whole
one while the connection's other streams wait: then only the close_notify
tells that the connection has ended.

Over HTTP/2 several callers share the one connection of a process with one
runtime worker (its affinity narrowed to one processor), so the end of the
connection that one transfer reads must reach the others, whoever watches
the socket; over HTTP/1.1 each caller has a connection of its own. The
client runs in a child process; the server in this one."""
from __future__ import annotations

import asyncio
import json
import os
import subprocess
import sys
import textwrap

import pytest

import _client
from tests.http_checks import _no_lost_wakeups, _no_proxy_env  # noqa: F401
from tests.servers.crafted_server import Crafted, CraftedServer

CATALOG = json.dumps({"name": "cat", "comment": "c" * 200}).encode()
JSON = [("content-type", "application/json")]
CALLERS = 4
ROUNDS = 100
# A hang guard only (the server's TCP side stays open far longer): a call
# still waiting after this many seconds fails its row. What tells a call
# that ended on its connection's news from one the backstop ended is the
# backstop's count of rescues, which must stay 0.
HANG = 30.0

CHILD = textwrap.dedent(
    """
    import os, sys, threading, time
    url, cpu, callers, rounds, hang, pause = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]), float(sys.argv[6])
    sys.path[:0] = sys.argv[7:]
    os.sched_setaffinity(0, [cpu])
    # The module's test build: its hooks read the counters of the transport
    # these calls go through (each module links a copy of its own).
    import _client_pytest as _client
    client = _client.UnityCatalogClient(url)
    rescued, rescues = [], 0
    for r in range(rounds + 1):
        client.catalog("warm").get()  # the connection the round's callers share
        # The backstop counts a rescue under its shard's lock, which this
        # call took after the round before had ended: counted by now.
        now = _client.backstop_rescues()
        if now != rescues:
            rescued.append((r - 1, now - rescues))
        rescues = now
        if r == rounds:
            break
        time.sleep(pause)
        out = [None] * callers

        def call(i):
            start = time.monotonic()
            try:
                client.catalog("cut" if i == 0 else "cat").get()
                got = "ok"
            except _client.GenericError as e:
                got = "GenericError|" + str(e).split(chr(10))[0]
            except BaseException as e:
                got = type(e).__name__ + "|" + str(e).split(chr(10))[0]
            out[i] = (time.monotonic() - start, got)

        threads = [threading.Thread(target=call, args=(i,)) for i in range(callers)]
        for t in threads:
            t.start()
        until = time.monotonic() + hang
        for t in threads:
            t.join(max(0, until - time.monotonic()))
        if any(t.is_alive() for t in threads):
            print("hung", r, [o is not None for o in out], flush=True)
            os._exit(0)
        for i, (took, got) in enumerate(out):
            print(r, i, round(took, 3), got, sep="|", flush=True)
    print("rescued", rescued, sep="|", flush=True)
    print("lost", _client.lost_wakeups(), sep="|", flush=True)
    os._exit(0)
    """
)


async def wait_briefly(event, seconds=0.5):
    """Waits for `event`, at most `seconds` (a round goes on without it)."""
    try:
        await asyncio.wait_for(event.wait(), seconds)
    except asyncio.TimeoutError:
        pass


def cut_in_the_middle(callers):
    """Each round: one warm-up request, then the cut one, answered with its
    head and 5 body bytes once the others have come (over HTTP/2 they wait on
    the same connection); the others answered after it (on HTTP/2, never:
    the connection has ended), and again at once when sent again."""
    state = {}

    async def handler(rec):
        if rec.raw_path.endswith("/warm"):
            state.update(clean=0, arrived=asyncio.Event(), cut=asyncio.Event())
            return Crafted(200, JSON, CATALOG)
        if rec.raw_path.endswith("/cut"):
            await wait_briefly(state["arrived"])
            state["cut"].set()
            return Crafted(200, JSON, CATALOG, cut_after=5, cut="close_notify")
        if not state["cut"].is_set():
            state["clean"] += 1
            if state["clean"] == callers - 1:
                state["arrived"].set()
            await wait_briefly(state["cut"])
        return Crafted(200, JSON, CATALOG)

    return handler


def whole_then_ended(callers):
    """Each round: one warm-up request, then the one whose reply ends the
    connection ("cut"), answered whole (its stream ended) once the others
    have come on the same connection, with close_notify right after it; the
    others never answered on that connection, and at once when sent again on
    another."""
    state = {}

    async def handler(rec):
        if rec.raw_path.endswith("/warm"):
            state.update(client=rec.client, waiting=0, arrived=asyncio.Event(), cut=asyncio.Event())
            return Crafted(200, JSON, CATALOG)
        if rec.raw_path.endswith("/cut"):
            await wait_briefly(state["arrived"])
            state["cut_client"] = rec.client
            state["cut"].set()
            return Crafted(200, JSON, CATALOG, then_close_notify=True)
        if rec.client == state["client"]:
            state["waiting"] += 1
            if state["waiting"] == callers - 1:
                state["arrived"].set()
            await state["cut"].wait()
            if state["cut_client"] == rec.client:
                await asyncio.Event().wait()  # until the connection goes
        return Crafted(200, JSON, CATALOG)

    return handler


def ended_after_first_reply(delay, answer_others, length=False, reset=False):
    """A connection's first request answered at once, and its TLS session
    ended (close_notify, TCP kept open) `delay` seconds later, or in that
    reply's own write; with `reset`, TCP is reset as soon as the client sends
    anything more (as asyncio's TLS transport does), and with `length` the
    reply announces its length. Its other requests are answered at once too, or,
    on a connection the round's warm-up opened, never (`answer_others`
    false): requests sent again on a later connection are answered. The
    session ends while the connection waits in the pool or while the
    round's callers wait on it; requests sent on it after that are never
    answered: only the close_notify tells."""

    def handler(callers):
        opened_by = {}

        async def handler(rec):
            if rec.stream == 1:
                opened_by[rec.client] = rec.raw_path
                return Crafted(200, JSON, CATALOG, then_close_notify=True, close_notify_delay=delay,
                               content_length=len(CATALOG) if length else None)
            if not answer_others and opened_by.get(rec.client, "").endswith("/warm"):
                await asyncio.Event().wait()  # until the connection goes
            return Crafted(200, JSON, CATALOG)

        return handler

    handler.reset_after_close_notify = reset
    return handler


BODY_ERROR = "GenericError|HTTP client error: request or response body error"
# (alpn, HTTP version, the server's handler, what the cut call ends with,
# whether the others may fail, rounds, the pause between the warm-up and the
# round's calls)
CASES = [
    pytest.param(("h2",), "2", cut_in_the_middle, BODY_ERROR, True, ROUNDS, 0, id="h2"),
    pytest.param(("http/1.1",), "1.1", cut_in_the_middle, BODY_ERROR, True, ROUNDS, 0, id="http1.1"),
    # Nothing fails on the connection: the others' transfers learn of its end
    # only through the close_notify that another transfer read, and are sent
    # again on a new one.
    pytest.param(("h2",), "2", whole_then_ended, "ok", False, ROUNDS, 0, id="h2-whole reply then close_notify"),
    # The close_notify comes on a connection's first exchange, read by
    # whichever run of curl reads the socket next (a caller's, the worker's, a
    # timer's), or while the connection waits in the pool for the round's
    # calls: theirs must end at once all the same.
    # The warm-up's connection answers it alone: the others wait for its
    # end, each sent again on a new connection.
    pytest.param(("h2",), "2", ended_after_first_reply(0.2, False), "ok", False, 6, 0,
                 id="h2-one stream answered, close_notify 0.2s after"),
    pytest.param(("h2",), "2", ended_after_first_reply(0.2, True), "ok", False, 6, 0.3,
                 id="h2-close_notify while pooled"),
    pytest.param(("h2",), "2", ended_after_first_reply(0, True), "ok", False, 20, 0.05,
                 id="h2-close_notify with the reply"),
    # The same, then a TCP reset as the others' requests come: the reset may
    # fail the transfer whose stream had ended (libcurl fails it with the
    # connection's error before it ends it), which is still the call's reply
    # when its announced length came whole. (Without a length nothing the
    # client sees tells that reply from one cut short by the reset.) A
    # request the reset failed unanswered is sent again after the retry
    # loop's backoff, on a new connection.
    pytest.param(("h2",), "2", ended_after_first_reply(0, True, length=True, reset=True), "ok", False, 20, 0.05,
                 id="h2-close_notify with a reply of announced length, then a TCP reset"),
]


def run_rounds(alpn, handler, rounds, pause):
    """The child's rounds against a server with `handler`: the versions the
    server saw and the calls' lines (round, caller, seconds, outcome)."""
    with CraftedServer(tls=True, alpn=alpn, tls_linger=120) as server:
        server.handler = handler(CALLERS)
        server.reset_after_close_notify = getattr(handler, "reset_after_close_notify", False)
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower() and k != "REQUEST_METHOD"}
        env["SSL_CERT_FILE"] = server.ca_file
        paths = [os.path.dirname(_client.__file__), os.path.dirname(os.path.dirname(os.path.abspath(__file__)))]
        out = subprocess.run([sys.executable, "-c", CHILD, server.url, str(min(os.sched_getaffinity(0))),
                              str(CALLERS), str(rounds), str(HANG), str(pause), *paths],
                             env=env, capture_output=True, text=True, timeout=300)
        versions = {r.http_version for r in server.requests}
    lines = out.stdout.splitlines()
    assert out.returncode == 0 and lines, out.stdout + out.stderr
    assert not lines[-1].startswith("hung"), f"a call waited past {HANG}s in round {lines[-1].split()[1]}"
    assert lines[-1] == "lost|0", lines[-1]
    # (round, rescues) of the rounds in which the backstop ended or moved a
    # call that nothing else had told of its connection's end.
    assert lines[-2] == "rescued|[]", lines[-2]
    calls = [line.split("|", 3) for line in lines[:-2]]
    assert len(calls) == rounds * CALLERS
    return versions, calls


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs an affinity mask")
@pytest.mark.parametrize("alpn, version, handler, first, others_may_fail, rounds, pause", CASES)
def test_every_call_ends_when_the_server_ends_tls_but_keeps_tcp_open(alpn, version, handler, first, others_may_fail,
                                                                     rounds, pause):
    versions, calls = run_rounds(alpn, handler, rounds, pause)
    assert versions == {version}
    for r, i, took, got in calls:
        if i == "0":
            # The call whose reply ends the connection: a reply cut after its
            # head fails as the body's read (the caller's error, never sent
            # again); a whole one is the call's.
            assert got == first, (r, got)
        else:
            assert got == "ok" or (others_may_fail and got.startswith("GenericError|")), (r, i, got)
