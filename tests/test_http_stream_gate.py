"""How an HTTP/2 origin's calls on one shard get streams and connections
once its server's stream limit is small: a connection carries no more
streams than the limit; at most CONNECTIONS_MOST connections of the origin
per shard, and one more each BOUND while calls wait at that cap and none of
the origin's streams ends; no call goes on a stream before a call of its
origin that came earlier; a new connection that shows no SETTINGS takes no
call but its opener; a limit lowered to 0 leaves no call waiting; a set-up,
through a proxy or not, is never dropped to schedule calls, and only a
request that went on the wire (or a connection that failed) costs a call
one of its retries.

The calls run in a process of their own kept to one processor, so that its
client has one shard whatever this process may use (tests/one_shard_calls.py);
the servers and proxies run here."""
from __future__ import annotations

import asyncio
import collections
import contextlib
import errno
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from types import SimpleNamespace

import pytest

from tests.conftest import BUILD_DIR, ROOT
from tests.handshake_relay import HeldConnect, HeldHandshake, LoopbackRelay
from tests.servers.crafted_server import Crafted, CraftedServer, LimitMove
from tests.test_http_stream_limit import CONNECTIONS_MOST, after_50ms

H = pytest.importorskip("_http_testing")

from tests.http_checks import _no_lost_wakeups, _no_proxy_env  # noqa: E402,F401  (run around every test)

# How long calls waiting at the cap wait at most for a stream of their
# origin to end before one more connection is set up for them.
BOUND = 2.0
OK = Crafted(200, [], b"ok")


@dataclass
class Call:
    path: str
    start: float
    end: float | None
    ok: bool
    error: str | None


def on_one_shard(srv: CraftedServer, groups: list, *, warm: bool = True, client: dict | None = None,
                 deadline: float = 20.0, meanwhile=None, max_age: int | None = None) -> list[Call]:
    """Runs the groups of calls (see tests/one_shard_calls.py) against `srv`
    on a one-shard client, after one call that finds the origin's limit
    (`warm`); `meanwhile()` runs here while they do; `max_age`: the seconds
    curl keeps an idle connection. Fails when a call did not end within
    `deadline` seconds after all began."""
    plan = {"path": [os.path.join(BUILD_DIR, "python")], "url": srv.url, "client": client or {},
            "warm": "/warm" if warm else None, "groups": groups, "deadline": deadline, "max_age": max_age}
    proc = subprocess.Popen([sys.executable, "-m", "tests.one_shard_calls"], cwd=ROOT, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    side = threading.Thread(target=meanwhile, daemon=True) if meanwhile else None
    if side:
        side.start()
    try:
        out, err = proc.communicate(json.dumps(plan), timeout=deadline + 60)
    finally:
        proc.kill()
        if side:
            side.join(30)
    assert proc.returncode == 0 and out, err[-2000:]
    report = json.loads(out.splitlines()[-1])
    calls = [Call(**{k: c[k] for k in ("path", "start", "end", "ok", "error")}) for c in report["calls"]]
    stuck = [c.path for c in calls if c.end is None]
    assert not stuck, f"{len(stuck)} of {len(calls)} calls did not end: {stuck[:8]}"
    assert report["lost_wakeups"] == 0, "a blocking caller slept out its time although work was waiting"
    breaks, first = report["gate_breaks"]
    assert breaks == 0, f"a stream gate broke its rules {breaks} times; the first: {first}"
    if warm:
        assert calls[0].ok, calls[0].error
    return calls[1:] if warm else calls


def most_connections(calls: list[Call]) -> int:
    """The cap, plus one more connection for each BOUND the calls took
    (the warm-up's connection is one of the cap's)."""
    elapsed = max(c.end for c in calls) - min(c.start for c in calls)
    return CONNECTIONS_MOST + int(elapsed / BOUND) + 1


def requests_within(srv: CraftedServer, want: int, seconds: float, came: list[int], then):
    """A `meanwhile` for on_one_shard: waits up to `seconds` for `want`
    requests other than the warm-up to reach `srv`, appends how many came
    to `came`, then calls `then()`."""

    def arrived() -> int:
        with srv._lock:
            return sum(r.raw_path != "/warm" for r in srv.requests)

    def meanwhile() -> None:
        until = time.monotonic() + seconds
        while time.monotonic() < until and arrived() < want:
            time.sleep(0.05)
        came.append(arrived())
        then()

    return meanwhile


def failed(calls: list[Call]) -> list[str]:
    return [f"{c.path}: {c.error}" for c in calls if not c.ok]


@pytest.fixture
def srv(monkeypatch):
    """A server that allows one stream a connection and refuses each
    stream past it (RST_STREAM REFUSED_STREAM, the connection kept)."""
    with CraftedServer(tls=True) as s:
        s.max_concurrent_streams = 1
        s.refuse_past_limit = True
        s.handler = after_50ms
        monkeypatch.setenv("SSL_CERT_FILE", s.ca_file)
        yield s


class Releasing:
    """A handler's held requests, answered once `release()` is called (from
    any thread)."""

    def __init__(self) -> None:
        self._loop: asyncio.AbstractEventLoop | None = None
        self._release: asyncio.Event | None = None

    def _bind(self) -> None:
        if self._release is None:
            self._loop, self._release = asyncio.get_running_loop(), asyncio.Event()

    def release(self) -> None:
        if self._loop is not None:
            self._loop.call_soon_threadsafe(self._release.set)


class HeldFirst(Releasing):
    """A handler that answers the warm-up at once, holds the first `n`
    requests after it unanswered until `release()`, and answers every later
    one at once, counting those it answered while the first were held."""

    def __init__(self, n: int) -> None:
        super().__init__()
        self.n = n
        self.arrived = 0
        self.answered_while_held = 0
        self.all_held = threading.Event()

    async def __call__(self, rec) -> Crafted:
        if rec.raw_path == "/warm":
            return OK
        self._bind()
        self.arrived += 1
        if self.arrived <= self.n:
            if self.arrived == self.n:
                self.all_held.set()
            await self._release.wait()
        elif not self._release.is_set():
            self.answered_while_held += 1
        return OK


@pytest.mark.timeout(90)
@pytest.mark.parametrize("warm", [True, False], ids=["warm", "cold"])
def test_calls_waiting_at_the_cap_get_one_more_connection_while_no_stream_ends(srv, warm):
    # 30 calls on a warm or cold client (a cold one's first flight goes past
    # the limit, each stream refused costing its call a retry): the first 16 to reach the server fill the
    # cap's connections, one stream each, and get no answer; the other 14
    # would be answered at once. No stream of the origin ends, so within a
    # BOUND one more connection takes the oldest of them, and so on.
    held, rest = CONNECTIONS_MOST, 14
    gate = HeldFirst(held)
    srv.handler = gate
    window = 3 * BOUND

    def meanwhile() -> None:
        gate.all_held.wait(30)
        until = time.monotonic() + window
        while gate.answered_while_held < rest and time.monotonic() < until:
            time.sleep(0.05)
        gate.release()

    calls = on_one_shard(srv, [{"paths": [f"/call/{i}" for i in range(held + rest)]}], meanwhile=meanwhile,
                         warm=warm)
    assert gate.arrived >= held, "the held calls never all reached the server"
    assert gate.answered_while_held == rest, (
        f"{gate.answered_while_held} of {rest} calls answered within {window} s while the first {held} were held")
    assert failed(calls) == []
    assert len(srv.h2_seen) <= most_connections(calls), len(srv.h2_seen)


class Spaced:
    """A handler that answers the warm-up at once and every other request
    `hold` seconds after it came, but no two within `gap` seconds of each
    other: each stream end is a moment of its own, at which the client
    gives the freed stream to one waiting call. `arrived`: each request's
    path and when it came (the loop's clock)."""

    def __init__(self, hold: float, gap: float) -> None:
        self.hold = hold
        self.gap = gap
        self.arrived: list[tuple[str, float]] = []
        self._next = 0.0

    async def __call__(self, rec) -> Crafted:
        if rec.raw_path != "/warm":
            now = asyncio.get_running_loop().time()
            self.arrived.append((rec.raw_path, now))
            at = max(now + self.hold, self._next)
            self._next = at + self.gap
            await asyncio.sleep(at - now)
        return OK


@pytest.mark.timeout(90)
@pytest.mark.parametrize("warm", [True, False], ids=["warm", "cold"])
def test_later_calls_go_on_no_stream_before_earlier_ones(srv, warm):
    # 30 calls together on a warm or cold client, each answered 3 s after it came
    # (0.1 s apart at least), then 6 more 0.15 s apart: every one of the
    # 30 goes on the wire before any of the 6, so the server sees them in
    # that order (but for two the client sent in one go, after a pause
    # longer than the answers' spacing: those may come either way round,
    # within the spacing of each other).
    gap = 0.1
    server = Spaced(3.0, gap)
    srv.handler = server
    early = [f"/early/{i}" for i in range(30)]
    late = [f"/late/{i}" for i in range(6)]
    calls = on_one_shard(srv, [{"paths": early}, {"paths": late, "after": 0.7, "gap": 0.15}], warm=warm)
    assert failed(calls) == []
    assert sorted(p for p, _ in server.arrived) == sorted(early + late), server.arrived
    first_late = min(t for p, t in server.arrived if p in late)
    behind = [(p, round(t - first_late, 2)) for p, t in server.arrived if p in early and t > first_late + gap]
    assert not behind, f"{len(behind)} earlier calls came after the first later one by (s): {behind[:6]}"
    assert len(srv.h2_seen) <= most_connections(calls), len(srv.h2_seen)


@pytest.mark.timeout(90)
@pytest.mark.parametrize("warm", [True, False], ids=["warm", "cold"])
def test_a_connection_that_never_shows_its_settings_takes_no_held_call(srv, warm):
    # A warm or cold client; the first call is answered after 3 s, on the first
    # connection; the next opens the origin's second connection, which
    # finishes its TLS handshake (ALPN h2) and never writes a byte. Two
    # more calls come: they wait for the first connection (free at 3 s) or
    # a connection that speaks, never on the silent one, which carries only
    # its opener: within 10 s the server has three of the four requests.
    # Then it resets the silent connection, and its opener goes elsewhere.
    srv.silent = {2}
    first = []

    async def first_after_3s(rec) -> Crafted:
        if rec.raw_path != "/warm" and not first:
            first.append(rec.raw_path)
            await asyncio.sleep(3)
        return OK

    srv.handler = first_after_3s
    came: list[int] = []
    calls = on_one_shard(srv, [{"paths": ["/x"]}, {"paths": ["/y"], "after": 0.3},
                               {"paths": ["/c", "/d"], "after": 0.3}],
                         meanwhile=requests_within(srv, 3, 10, came, srv.end_silent), warm=warm)
    assert len(srv.h2_seen) >= 2, "no call opened a second connection"
    assert came[0] >= 3, f"{came[0]} of 4 requests came in 10 s (only one may wait on the silent connection)"
    assert failed(calls) == []


@pytest.mark.timeout(120)
@pytest.mark.parametrize(
    "n, method, settings_delay, connect_delay, warm",
    [
        (50, "GET", 3.0, None, False),
        (20, "POST", 0.0, 1.5, False),
        (20, "POST", 0.0, 3.0, False),
        (20, "POST", 0.0, 1.5, True),
    ],
    ids=["settings-after-3s", "tunnels-after-1.5s", "tunnels-after-3s", "warm-tunnels-after-1.5s"],
)
def test_a_burst_behind_slow_set_ups_fails_no_call(srv, n, method, settings_delay, connect_delay, warm, monkeypatch):
    # A burst, one retry a call, against a server that allows one stream:
    # its connections' SETTINGS come `settings_delay` after their
    # handshakes, or each goes through a CONNECT proxy that answers
    # `connect_delay` after it was asked. On a cold client only the first
    # connection's first flight goes past the limit (its refusals cost each
    # call its retry); no call is charged an attempt for a request that
    # never left, so none fails. The connections stay within the cap and
    # its yields, and no tunnel is dropped unused: at most twice the
    # tunnels the server's connections need.
    srv.settings_delay = settings_delay
    relay = HeldConnect(connect_delay, "200", held=None) if connect_delay is not None else None
    if relay:
        relay.__enter__()
        monkeypatch.setenv("HTTPS_PROXY", relay.url)
    try:
        calls = on_one_shard(srv, [{"paths": [f"/call/{i}" for i in range(n)], "method": method}], warm=warm,
                             client={"max_retries": 1}, deadline=40)
    finally:
        if relay:
            relay.__exit__(None, None, None)
    connections = len(srv.h2_seen)
    seen = f"{connections} connections, {sum(s.refused for s in srv.h2_seen)} streams refused"
    if relay:
        seen += f", {relay.asked} tunnels ({relay.carried} carried a byte)"
    assert failed(calls) == [], (f"{len(failed(calls))} of {n} failed; {seen}", failed(calls)[:2])
    assert connections <= most_connections(calls), seen
    if relay:
        assert relay.asked <= 2 * connections, seen


@pytest.mark.timeout(90)
@pytest.mark.parametrize("method", ["POST", "GET"])
@pytest.mark.parametrize("warm", [True, False], ids=["warm", "cold"])
def test_a_limit_lowered_to_0_leaves_no_call_waiting(srv, method, warm):
    # 20 POSTs on a warm or cold client against a server whose connections allow 2
    # streams, then, after their first request, 0 (a second SETTINGS): the
    # warm-up's connection allows 0 by the time they come, each new one
    # soon after. A
    # connection allowing 0 counts as a refusal for the calls it was set up
    # for: each call is answered or fails with the family's error once its
    # retries are spent; none waits for good.
    srv.max_concurrent_streams = 2
    srv.zero_streams_after = 1
    # A GET's request is judged unsent by the same measure as a POST's: a
    # frame of the connection's own written after it (a SETTINGS
    # acknowledgement) left a GET queued for good.
    calls = on_one_shard(srv, [{"paths": [f"/call/{i}" for i in range(20)], "method": method}],
                         client={"init_backoff": 0.02, "max_backoff": 0.2}, deadline=25, warm=warm)
    other = [e for e in failed(calls) if "Error after 10 retries" not in e]
    assert other == [], other[:2]


@pytest.mark.timeout(120)
def test_a_burst_on_a_cold_client_opens_the_connections_its_calls_need(monkeypatch):
    # 400 calls on a cold client against a server that allows 100 streams a
    # connection: the first connection's first flight, then the connections
    # the other 300 need, set up together: 4. Connections that settle out of
    # order (a later one read its SETTINGS before an earlier one) start no
    # more: the later one's room is there once the earlier settles. A busy
    # machine may add one a second (the cold race's racer, the gate's yield).
    for burst in range(16):
        with CraftedServer(tls=True) as s:
            s.max_concurrent_streams = 100
            s.refuse_past_limit = True
            s.handler = after_50ms
            monkeypatch.setenv("SSL_CERT_FILE", s.ca_file)
            calls = on_one_shard(s, [{"paths": [f"/call/{i}" for i in range(400)], "method": "GET"}],
                                 client={"max_retries": 1}, deadline=40)
            elapsed = max(c.end for c in calls) - min(c.start for c in calls)
            assert failed(calls) == [], failed(calls)[:2]
            assert len(s.h2_seen) <= 4 + int(elapsed), (burst, len(s.h2_seen), f"{elapsed:.2f} s")


SPAWNED = """
import json, os, sys, time
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
sys.path[:0] = %r
import _http_testing as H
breaks, _ = H.gate_rule_breaks()
runs = []
for _ in range(%d):
    c = H.new_client()
    t0, cpu0 = time.monotonic(), time.process_time()
    errors, _secs = H.send_many(c, %r, %d)
    runs.append({"errors": errors[:3], "secs": time.monotonic() - t0, "cpu": time.process_time() - cpu0})
    if time.monotonic() - t0 > %r:
        break
after, first = H.gate_rule_breaks()
print(json.dumps({"runs": runs, "gate_breaks": [after - breaks, first]}))
"""


@pytest.mark.timeout(120)
def test_calls_spawned_together_on_a_cold_client_do_not_spin_its_worker(srv):
    # 40 calls spawned on the runtime at once (no blocking caller runs the
    # shard) on cold one-shard clients, one stream a connection, answers in
    # 50 ms: one connection alone would answer them all in 2 s. curl finds
    # no room for the calls the gate gives out past the first connection's
    # stream, and sends them back: the gate learns that, and a call sent
    # back with nothing new learned is not given out again at once, so the
    # worker goes back to its reactor (reads the servers' answers) between
    # decisions rather than giving the same calls out for good.
    n, runs, most = 40, 4, 10.0
    code = SPAWNED % ([os.path.join(BUILD_DIR, "python")], runs, srv.url, n, most)
    proc = subprocess.run([sys.executable, "-c", code], cwd=ROOT, capture_output=True, text=True, timeout=100)
    assert proc.returncode == 0, proc.stderr[-2000:]
    report = json.loads(proc.stdout.splitlines()[-1])
    for run in report["runs"]:
        assert run["errors"] == [], run
        assert run["secs"] < most, ("the calls took", run, "where one connection takes 2 s")
    assert len(report["runs"]) == runs
    breaks, first = report["gate_breaks"]
    assert breaks == 0, f"a stream gate broke its rules {breaks} times; the first: {first}"


class TwoBursts:
    """A handler that answers the warm-up at once and every other call after
    a second, and sets `first_done` once the first burst's `n` calls ("/a/")
    were answered."""

    def __init__(self, n: int) -> None:
        self.n = n
        self.answered = 0
        self.first_done = threading.Event()

    async def __call__(self, rec) -> Crafted:
        if rec.raw_path == "/warm":
            return OK
        await asyncio.sleep(1.0)
        if rec.raw_path.startswith("/a/"):
            self.answered += 1
            if self.answered == self.n:
                self.first_done.set()
        return OK


@pytest.mark.timeout(120)
@pytest.mark.parametrize("warm", [True, False], ids=["warm", "cold"])
def test_a_burst_after_its_connections_grew_too_old_opens_what_it_needs(warm, monkeypatch):
    # 60 calls at 10 streams a connection, answered in a second: six
    # connections. They then stand idle past curl's maximum age for an idle
    # connection (2 s here, 118 s by default), so curl ends each as it next
    # looks them over, and the same burst again needs six new ones. libcurl
    # 8 closes their sockets a run or more later (it waits for the peer's
    # end first): the gate takes none of them for room, nor measures them
    # full at no stream, which made the limit 0 and gave every call a
    # set-up (a busy machine may add one, as the cold race and the gate's
    # yields do).
    n = 60
    with CraftedServer(tls=True) as s:
        s.max_concurrent_streams = 10
        s.refuse_past_limit = True
        handler = TwoBursts(n)
        s.handler = handler
        monkeypatch.setenv("SSL_CERT_FILE", s.ca_file)
        before: list[int] = []

        def count_first() -> None:
            if handler.first_done.wait(40):
                time.sleep(1.0)
                before.append(len(s.h2_seen))

        calls = on_one_shard(s, [{"paths": [f"/a/{i}" for i in range(n)]},
                                 {"paths": [f"/b/{i}" for i in range(n)], "idle": 3.5}],
                             warm=warm, max_age=2, deadline=40, meanwhile=count_first)
        assert failed(calls) == [], failed(calls)[:2]
        assert before, "the first burst did not end"
        new = len(s.h2_seen) - before[0]
        assert new <= 7, (before[0], new)


class GoawayWhileHeld(Releasing):
    """A handler that answers the warm-up at once, holds "/hold" open until
    `release()`, answers "/goaway" followed by a graceful GOAWAY (NO_ERROR,
    the last stream id 2^31-1: the connection stays open, the held stream
    goes on) and every later call after 50 ms."""

    async def __call__(self, rec) -> Crafted:
        self._bind()
        if rec.raw_path == "/warm":
            return OK
        if rec.raw_path == "/hold":
            await self._release.wait()
            return OK
        if rec.raw_path == "/goaway":
            return Crafted(200, [], b"ok", then_goaway=2**31 - 1)
        await asyncio.sleep(0.05)
        return OK


@pytest.mark.timeout(90)
def test_calls_after_a_graceful_goaway_get_the_connections_the_limit_needs(monkeypatch):
    # A warm connection that carried streams, one still held open on it as
    # its server says GOAWAY (NO_ERROR, the connection kept open): curl puts
    # no new stream there, and asks a socket for the next call. That ask
    # does not measure the connection as full at the one stream it still
    # carries (the origin's limit stays what it was): 200 calls at 100
    # streams a connection get the two connections they need, not one each.
    with CraftedServer(tls=True) as s:
        s.max_concurrent_streams = 100
        handler = GoawayWhileHeld()
        s.handler = handler
        monkeypatch.setenv("SSL_CERT_FILE", s.ca_file)

        def release_later() -> None:
            time.sleep(4)
            handler.release()

        calls = on_one_shard(s, [{"paths": [f"/w/{i}" for i in range(20)], "method": "GET"},
                                 {"paths": ["/hold"], "after": 0.3},
                                 {"paths": ["/goaway"], "after": 0.2},
                                 {"paths": [f"/c/{i}" for i in range(200)], "after": 0.3}],
                             deadline=30, meanwhile=release_later)
        assert failed(calls) == [], failed(calls)[:2]
        after = calls[22:]
        elapsed = max(c.end for c in after) - min(c.start for c in after)
        # The warm connection, then two for the 200 (a busy machine may add
        # one a second, as the cold race and the gate's yields do).
        assert len(s.h2_seen) <= 3 + 1 + int(elapsed), (len(s.h2_seen), f"{elapsed:.2f} s",
                                                        [h.most_open for h in s.h2_seen])


@pytest.mark.timeout(120)
def test_calls_after_a_connection_lowered_to_0_go_on_others(monkeypatch):
    # The warm connection's server lowers its limit to 0 after its first
    # request (a second SETTINGS), the origin's later connections keep 100.
    # A GET curl queues on the lowered one never leaves the client: it is
    # charged once and answered on another connection within its budget
    # (curl put each of its retries there again, each charged, until its
    # budget was spent); the lowered connection takes no call from curl any
    # more, and is ended once it carries none. None of the 300 calls after
    # it fails, and they stay within the cap and its yields.
    with CraftedServer(tls=True) as s:
        s.max_concurrent_streams = 100
        s.zero_streams_after = 1
        s.handler = after_50ms
        monkeypatch.setenv("SSL_CERT_FILE", s.ca_file)

        def later_connections_keep_their_limit() -> None:
            time.sleep(0.2)
            s.zero_streams_after = None

        calls = on_one_shard(s, [{"paths": ["/get"], "method": "GET", "after": 0.6},
                                 {"paths": [f"/c/{i}" for i in range(300)], "method": "GET", "after": 0.5}],
                             client={"max_retries": 3}, deadline=30, meanwhile=later_connections_keep_their_limit)
        assert failed(calls) == [], failed(calls)[:2]
        # The warm connection, the three the 300 need at 100 streams and a
        # spare (a busy machine may add one a second, as the cold race and
        # the gate's yields do): not a connection a call, as when the
        # lowered connection, found full at the one stream it still carried,
        # gave the origin a limit of 1.
        elapsed = max(c.end for c in calls) - min(c.start for c in calls)
        assert len(s.h2_seen) <= 5 + int(elapsed), (len(s.h2_seen), f"{elapsed:.2f} s",
                                                    [h.most_open for h in s.h2_seen])


def answered_after(seconds: float):
    """A handler that answers the warm-up at once and every call after
    `seconds`."""

    async def handler(rec) -> Crafted:
        if rec.raw_path != "/warm":
            await asyncio.sleep(seconds)
        return OK

    return handler


@pytest.mark.timeout(120)
@pytest.mark.parametrize("warm", [False, True], ids=["cold", "warm"])
@pytest.mark.parametrize("server_fails, proxy_fails", [
    ("goaway", None), ("tcp_reset", None), (None, "502"), (None, "close"),
], ids=["goaway", "tcp-reset", "tunnel-502", "tunnel-closed"])
def test_calls_wait_for_the_connection_that_serves_while_new_ones_fail(srv, server_fails, proxy_fails, warm, monkeypatch):
    # 20 POSTs at once at one stream a connection, 0.3 s an answer; every
    # connection after the first fails having served nothing (GOAWAY with
    # last stream 0, a TCP reset after its SETTINGS, its tunnel refused).
    # The first connection is the origin's from the moment it read its
    # SETTINGS, on a cold client too, where curl put calls on it before
    # they came and the server refused them: the calls take its stream
    # rather than spend their retries on set-ups, and all 20 are answered.
    # Set-ups stop after failing beside it and then go one at a time, each
    # step after a back-off of 0.5 s or more: the first wave within the
    # cap, then at most one set-up a second.
    srv.handler = answered_after(0.3)
    srv.later_connections_fail = server_fails
    relay = HeldConnect(0.0, proxy_fails, held=None, open_first=1) if proxy_fails else None
    if relay:
        relay.__enter__()
        monkeypatch.setenv("HTTPS_PROXY", relay.url)
    try:
        calls = on_one_shard(srv, [{"paths": [f"/call/{i}" for i in range(20)], "method": "POST"}], warm=warm,
                             deadline=40)
    finally:
        if relay:
            relay.__exit__(None, None, None)
    elapsed = max(c.end for c in calls) - min(c.start for c in calls)
    opened = relay.asked if relay else len(srv.h2_seen)
    seen = f"{len(srv.h2_seen)} connections, {relay.asked if relay else '-'} tunnels in {elapsed:.2f} s"
    assert failed(calls) == [], (f"{len(failed(calls))} of 20 failed; {seen}", failed(calls)[:2])
    assert opened <= CONNECTIONS_MOST + 1 + int(elapsed), seen


@pytest.mark.timeout(120)
@pytest.mark.parametrize("warm", [False, True], ids=["cold", "warm"])
def test_a_set_up_reset_beside_others_costs_the_burst_nothing(warm, monkeypatch):
    # 60 GETs at 10 streams a connection, 3 s an answer: six connections
    # carry them all at once. Only the origin's second connection is reset
    # right after its SETTINGS. The set-ups begun with it that read their
    # SETTINGS give their room though set-ups back off, and its calls go
    # there or on one more connection: no call waits for another's answer
    # (under 6 s for all), and at most 8 connections.
    with CraftedServer(tls=True) as s:
        s.max_concurrent_streams = 10
        s.refuse_past_limit = True
        s.handler = answered_after(3)
        s.later_connections_fail = "tcp_reset"
        s.failing_connections = {2}
        monkeypatch.setenv("SSL_CERT_FILE", s.ca_file)
        calls = on_one_shard(s, [{"paths": [f"/c/{i}" for i in range(60)], "method": "GET"}], warm=warm,
                             deadline=40)
        elapsed = max(c.end for c in calls) - min(c.start for c in calls)
        seen = f"{len(s.h2_seen)} connections in {elapsed:.2f} s"
        assert failed(calls) == [], (seen, failed(calls)[:2])
        assert elapsed < 2 * 3.0, seen
        assert len(s.h2_seen) <= 8, seen


@pytest.mark.timeout(120)
@pytest.mark.parametrize("warm", [False, True], ids=["cold", "warm"])
def test_a_silent_set_up_holds_only_its_opener(srv, warm):
    # 20 calls at once (GETs and POSTs) at one stream a connection; the
    # origin's second connection completes TCP and never TLS. Only the call
    # curl put on it waits: the others take the first connection's stream
    # in turn (50 ms an answer), so that within 10 s the server has 19 of
    # them. Then the silent one is reset, and its opener goes elsewhere.
    with HeldHandshake(srv.port, held=1, open_first=1) as relay:
        came: list[int] = []
        calls = on_one_shard(SimpleNamespace(url=relay.url),
                             [{"paths": [f"/get/{i}" for i in range(10)], "method": "GET"},
                              {"paths": [f"/post/{i}" for i in range(10)], "method": "POST", "after": 0}],
                             warm=warm, deadline=30, meanwhile=requests_within(srv, 19, 10, came, relay.end_held))
        assert came[0] >= 19, f"{came[0]} of 20 requests came in 10 s ({relay.connections()} connections)"
        assert failed(calls) == [], failed(calls)[:2]


@pytest.mark.timeout(120)
@pytest.mark.parametrize("warm", [False, True], ids=["cold", "warm"])
@pytest.mark.parametrize(
    "client, release",
    [({"max_backoff": 2.0}, 30), ({"init_backoff": 0.01, "max_backoff": 0.05}, 12)],
    ids=["usual-budget", "short-budget"],
)
def test_calls_beside_a_connection_that_stops_answering_end_within_their_budget(srv, warm, client, release):
    # The origin's first connection answers one call, then holds every
    # stream after it unanswered; every later connection is reset after
    # its SETTINGS. 20 POSTs at one stream a connection: the calls do not
    # wait for the stalled connection's stream beyond their budget: those
    # not on it fail with the family's error before it answers again
    # (`release` seconds on), so at most its one stream ends after that.
    # The usual budget's waits are capped at 2 s here (at most 13 s in
    # all, beside the 5 s the stalled connection is waited for): uncapped
    # (15 s), a call's ten random waits pass 25 s about once in 3,000
    # calls, and the bound would hold by luck.
    # With a short budget (10 retries within about half a second of
    # waits), the others' attempts are bound only by how fast set-ups
    # fail: a failed set-up takes no place under the cap while curl keeps
    # its socket open (libcurl 8.22 and 8.23 keep one its peer reset for
    # seconds).
    held = Releasing()
    answered: list[str] = []

    async def first_then_stall(rec) -> Crafted:
        held._bind()
        if not answered:
            answered.append(rec.raw_path)
            return OK
        await held._release.wait()
        return OK

    srv.handler = first_then_stall
    srv.later_connections_fail = "tcp_reset"
    release_at: list[float] = []

    def release_later() -> None:
        time.sleep(release)
        release_at.append(time.monotonic())
        held.release()

    calls = on_one_shard(srv, [{"paths": [f"/call/{i}" for i in range(20)], "method": "POST"}], warm=warm,
                         client=client, deadline=release + 15, meanwhile=release_later)
    late = [c.path for c in calls if release_at and c.end > release_at[0]]
    other = [e for e in failed(calls) if "Error after" not in e]
    assert other == [], other[:2]
    assert len(late) <= 1, (f"{len(late)} of 20 calls ended only after the stalled connection answered again "
                            f"({len(srv.h2_seen)} connections)")


@pytest.mark.timeout(150)
@pytest.mark.parametrize(
    "first, moves, everywhere, n, warm",
    [
        (10, [LimitMove(0, after_requests=1), LimitMove(10, after_seconds=1.0)], False, 100, True),
        (10, [LimitMove(0, after_requests=1), LimitMove(10, after_seconds=1.0)], False, 100, False),
        (10, [LimitMove(0, after_requests=2), LimitMove(10, after_seconds=1.0)], True, 100, True),
        (10, [LimitMove(0, after_requests=2), LimitMove(10, after_seconds=1.0)], True, 100, False),
        (100, [LimitMove(1, after_requests=1)], False, 20, True),
        (100, [LimitMove(1, after_requests=1)], False, 20, False),
    ],
    ids=["10-then-0-then-10", "10-then-0-then-10-cold", "10-then-0-then-10-everywhere",
         "10-then-0-then-10-everywhere-cold", "100-then-1",
         "100-then-1-cold"],
)
def test_a_limit_that_moves_on_live_connections_keeps_the_cap(first, moves, everywhere, n, warm, monkeypatch):
    # Every connection of the server announces `first` streams, then moves
    # its limit as it goes (a SETTINGS frame of its own each time), refusing
    # each stream past it: on its own, or all of them together on the
    # server's clock from the burst's first request on ("everywhere": those
    # set up in the 0 s announce 0 first, each set-up's opener refused).
    # POSTs on a warm or cold client (a cold one's first flight goes past
    # the limit). However
    # the connections' limits move, the origin's connections live at once
    # stay within the cap and its yields. A limit of 0 the client finds costs
    # the calls it had no room for an attempt each: where each connection
    # allows none for a second after its first request (or all do
    # together), a call may spend its budget in that second, and then fails
    # with the family's error, not otherwise; where the limit only drops to
    # 1 (a stream refused is sent again), none fails.
    for run in range(3):
        with CraftedServer(tls=True) as s:
            s.max_concurrent_streams = first
            if everywhere:
                s.server_limit_moves = moves
            else:
                s.limit_moves = moves
            s.refuse_past_limit = True
            s.handler = after_50ms
            monkeypatch.setenv("SSL_CERT_FILE", s.ca_file)
            calls = on_one_shard(s, [{"paths": [f"/c/{i}" for i in range(n)], "method": "POST"}],
                                 deadline=40, warm=warm)
            seen = (run, f"{s.most_live} live at once of {len(s.h2_seen)}",
                    f"{sum(h.refused for h in s.h2_seen)} refused")
            to_0 = any(m.limit == 0 for m in moves)
            lost = [e for e in failed(calls) if not (to_0 and "Error after 10 retries" in e)]
            assert lost == [], (seen, lost[:2])
            assert s.most_live <= most_connections(calls), seen


@pytest.mark.timeout(150)
@pytest.mark.parametrize("method", ["POST", "GET"])
@pytest.mark.parametrize("warm", [False, True], ids=["cold", "warm"])
@pytest.mark.parametrize("quiet", [False, True], ids=["announced", "unannounced"])
@pytest.mark.parametrize("n", [20, 60], ids=["20-calls", "60-calls"])
def test_a_limit_each_connection_lowers_at_once_is_learned_for_the_origin(n, method, warm, quiet, monkeypatch, request):
    # Every connection announces 100 streams, then 1 as its first request
    # is read, refusing each stream past 1 at once (before the client
    # acknowledged the lower limit), or never announces it at all, only
    # holds to it ("unannounced": a server that allows fewer streams than
    # it announced). Once a second connection has streams refused so, the
    # servers allow fewer than they announce (one connection's refusal is a
    # suspicion only: a GOAWAY refuses just so): each waiting call gets a
    # connection of its own, not each new connection every waiting call to
    # refuse again (each refusal costs its call an attempt: ten connections
    # in a row so spent a call's budget). The refusing connections answer
    # the one stream each kept, fewer than they refused: that is a limit
    # still, not a GOAWAY's end, and the calls past the cap (60) still
    # waiting then do not go back to sharing by the SETTINGS. No call fails.
    import _http_testing as H
    if n == 60 and quiet and H.libcurl_version() >= (8, 22):
        request.applymarker(pytest.mark.xfail(
            reason="libcurl 8.22 and 8.23, a server holding to 1 stream unannounced, 60 calls: calls spend their budget "
                   "in about 10 s (refusals per connection [10, 58, 41, 0, ...]), the gate of 00d9e25 as well",
            strict=False))
    for run in range(3):
        with CraftedServer(tls=True) as s:
            s.max_concurrent_streams = 100
            s.limit_moves = [LimitMove(1, after_requests=1, at_once=True, quiet=quiet)]
            s.refuse_past_limit = True
            s.handler = after_50ms
            monkeypatch.setenv("SSL_CERT_FILE", s.ca_file)
            calls = on_one_shard(s, [{"paths": [f"/c/{i}" for i in range(n)], "method": method}],
                                 deadline=40, warm=warm)
            refused = [h.refused for h in s.h2_seen]
            seen = (run, f"{len(s.h2_seen)} connections", refused)
            assert failed(calls) == [], (seen, failed(calls)[:2])
            # The first connection's flight, the second's, which confirms
            # it (where the lower limit is announced, curl may learn it
            # from the SETTINGS first), and at most one more connection
            # that settled before that was read; where it is unannounced,
            # one more (libcurl 8 takes calls onto a connection a run
            # before their requests go: those given out while the first
            # refusal was a suspicion may land on a connection set up since).
            assert sum(refused) <= (4 if quiet else 3) * (n - 1), seen
            assert s.most_live <= most_connections(calls), seen


SPREAD = """
import json, os, sys
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
sys.path[:0] = %r
import _http_testing as H
breaks, _ = H.gate_rule_breaks()
c = H.new_client()
warm = []
if %r:
    warm, _secs = H.send_many(c, %r, 1)
errors, _secs = H.send_many(c, %r, %d)
after, first = H.gate_rule_breaks()
print(json.dumps({"errors": (warm + errors)[:3], "gate_breaks": [after - breaks, first]}))
"""


@pytest.mark.timeout(150)
@pytest.mark.parametrize("warm", [False, True], ids=["cold", "warm"])
def test_calls_spawned_together_spread_over_the_connections_they_need(srv, warm):
    # 400 calls spawned on the runtime at once (one run of the worker adds
    # them all) on a one-shard client, one stream a connection, answers in
    # 50 ms. However curl places the calls it is handed together, the
    # gate's picture follows it: each connection carries one stream at a
    # time and the calls spread over the connections the origin has, so
    # none carries far more than its share (libcurl 8.22 and 8.23, on a
    # cold client, put every call parked for the first connection on it
    # before its SETTINGS came: past its first flight they queued there and
    # left one at a time, 301 of the 400 on one connection while 15 stood
    # idle).
    n = 400
    code = SPREAD % ([os.path.join(BUILD_DIR, "python")], warm, srv.url, srv.url, n)
    proc = subprocess.run([sys.executable, "-c", code], cwd=ROOT, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    report = json.loads(proc.stdout.splitlines()[-1])
    assert report["errors"] == [], report["errors"]
    breaks, first = report["gate_breaks"]
    assert breaks == 0, f"a stream gate broke its rules {breaks} times; the first: {first}"
    with srv._lock:
        carried = sorted(collections.Counter(r.client for r in srv.requests).values(), reverse=True)
    share = -(-(n + warm) // len(carried))
    assert carried[0] <= 2 * share, (f"one connection carried {carried[0]} of {n + warm} requests, "
                                     f"its share {share}", carried)


class V4Blackholed(LoopbackRelay):
    """A relay to the TLS server on `upstream_port`, reached as localhost:
    it listens on ::1, while the same port on 127.0.0.1 (the address curl
    tries first) drops every SYN (a listener whose queue is kept full), so
    that each connection curl begins opens a second socket, to ::1, when
    the first address has not answered for its happy-eyeballs wait (200
    ms). The first connection's TLS handshake is held until `release()`;
    every later one goes through at once. `hello`: set once the first
    connection's ClientHello came."""

    thread_name = "v4-blackholed"
    host = "::1"

    def __init__(self, upstream_port: int) -> None:
        super().__init__()
        self.upstream_port = upstream_port
        self.accepted = 0
        self.hello = threading.Event()
        self._release: asyncio.Event | None = None
        self._holes: list = []
        self._servers: list = []

    @property
    def url(self) -> str:
        return f"https://localhost:{self.port}/"

    def __enter__(self):
        # (The port the relay got on ::1 may be taken on 127.0.0.1 by
        # another program: then the relay starts again on another.)
        for _ in range(20):
            super().__enter__()
            hole = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                hole.bind(("127.0.0.1", self.port))
            except OSError as e:
                hole.close()
                super().__exit__(None, None, None)
                if e.errno != errno.EADDRINUSE:
                    raise
                continue
            hole.listen(0)
            filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            filler.setblocking(False)
            filler.connect_ex(("127.0.0.1", self.port))
            self._holes = [hole, filler]
            return self
        raise OSError(errno.EADDRINUSE, "no port free on both ::1 and 127.0.0.1")

    def __exit__(self, *exc) -> None:
        for s in self._holes:
            s.close()
        for s in self._servers:
            self._loop.call_soon_threadsafe(s.close)
        super().__exit__(*exc)

    def release(self) -> None:
        """Lets the first handshake go on, and from then on 127.0.0.1 answers
        too (the relay listens there as well): a set-up begun later opens
        one socket. (A SYN already dropped is answered as curl sends it
        again.)"""
        for s in self._holes:
            s.close()
        self._holes = []

        async def listen_v4() -> None:
            self._servers.append(await asyncio.start_server(self._serve, "127.0.0.1", self.port))
            self._released().set()

        asyncio.run_coroutine_threadsafe(listen_v4(), self._loop).result(10)

    def _released(self) -> asyncio.Event:
        if self._release is None:
            self._release = asyncio.Event()
        return self._release

    def syns_waiting(self) -> int:
        """The connections to the blackholed address whose SYN is unanswered."""
        port = f"0100007F:{self.port:04X}"
        with open("/proc/net/tcp") as f:
            return sum(1 for line in f if line.split()[2:4] == [port, "02"])

    async def _serve(self, reader, writer) -> None:
        self.accepted += 1
        first = self.accepted == 1
        self._writers.add(writer)
        up_writer = None
        try:
            hello = await reader.read(1 << 16)
            if not hello:
                return
            if first:
                self.hello.set()
                await self._released().wait()
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.upstream_port)
            self._writers.add(up_writer)
            up_writer.write(hello)

            async def pipe(src, dst, gather: bool) -> None:
                while data := await src.read(1 << 16):
                    if gather:
                        # (What the server writes together, as its handshake's
                        # end and its SETTINGS, comes to the client in one go.)
                        await asyncio.sleep(0.03)
                        with contextlib.suppress(asyncio.TimeoutError):
                            while more := await asyncio.wait_for(src.read(1 << 16), 0.001):
                                data += more
                    dst.write(data)
                    await dst.drain()

            await self._until_one_ends(pipe(reader, up_writer, False), pipe(up_reader, writer, first))
        except (ConnectionError, OSError, asyncio.CancelledError):
            pass
        finally:
            self._abort(writer, up_writer)


@pytest.mark.timeout(90)
def test_a_racer_that_moves_to_its_next_address_after_the_origin_is_gated_counts(monkeypatch):
    # A cold client, 20 calls at one stream a connection. The first
    # connection's handshake is held, so that after a second curl begins
    # one more connection for the waiting calls (a racer of the cold race:
    # only a cold client races, so there is no warm row). The racer's first
    # address drops its SYN; as it does, the first handshake is let go, and
    # its end and the server's SETTINGS come in one read (TLS 1.2, where the
    # server speaks last), so the origin's limit is known and its stream
    # gate takes the racer's set-up as its own while the racer still waits.
    # Then curl opens the racer's second socket, to the next address, of
    # its own. The gate knows every connection of the origin that is open
    # (the shard's rule check), and counts the racer's set-up once: its
    # next socket replaces the first, as for the gate's own set-ups, so the
    # connections it counts stay within the cap.
    with CraftedServer(tls=True, tls_max=ssl.TLSVersion.TLSv1_2) as srv, V4Blackholed(srv.port) as relay:
        srv.max_concurrent_streams = 1
        srv.refuse_past_limit = True
        srv.handler = after_50ms
        monkeypatch.setenv("SSL_CERT_FILE", srv.ca_file)
        raced: list[bool] = []

        def meanwhile() -> None:
            if not relay.hello.wait(20):
                return
            time.sleep(0.1)
            until = time.monotonic() + 5
            while time.monotonic() < until and relay.syns_waiting() == 0:
                time.sleep(0.005)
            raced.append(relay.syns_waiting() > 0)
            relay.release()

        calls = on_one_shard(SimpleNamespace(url=relay.url), [{"paths": [f"/c/{i}" for i in range(20)]}],
                             warm=False, deadline=30, meanwhile=meanwhile)
        assert failed(calls) == [], failed(calls)[:2]
        if raced == [False]:
            # (libcurl 8 tries localhost's IPv6 address first: no racer's
            # first address drops its SYN, and the row stages nothing.)
            pytest.skip("this libcurl began no connection on localhost's IPv4 address beside the held first one")
        assert raced == [True], "the held first handshake was never reached"


@pytest.mark.timeout(90)
def test_a_cold_origins_calls_go_on_its_first_connection_once_its_settings_are_2s_late(srv):
    # A cold client, 10 calls at once. The origin's first connection chose
    # HTTP/2, and its server's SETTINGS do not come: the server reads what
    # the client sends meanwhile, and sends them once the 10 requests came
    # (or 8 s after the handshake). The calls wait for the SETTINGS rather
    # than go past a limit not announced yet, but not past 2 s: then they
    # go on that connection (its first flight), so all 10 requests came
    # before its SETTINGS. (Only a cold client holds its calls so: a warm
    # one's pass the gate, and so no warm row.)
    n = 10
    srv.max_concurrent_streams = 100
    srv.settings_delay = 8.0
    srv.settings_after_requests = n
    calls = on_one_shard(srv, [{"paths": [f"/call/{i}" for i in range(n)]}], warm=False, deadline=20)
    assert failed(calls) == [], failed(calls)[:2]
    seen = [(h.before_settings, h.most_open) for h in srv.h2_seen]
    assert seen and seen[0][0] == n, (f"{seen[0][0] if seen else 0} of {n} requests came on the first "
                                      f"connection before its SETTINGS (requests before SETTINGS, most open)", seen)
