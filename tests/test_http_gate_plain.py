"""The stream gate against plain servers that do what servers do every day
(tests/test_http_stream_gate.py has the gate's rules one by one): a server
that ends a connection after a number of requests with a graceful GOAWAY, one
that refuses a stream once, one that answers each call after seconds while it
takes no more connections from this client, one whose SETTINGS come late.
None of these is a server that allows fewer streams than it announced, nor a
connection that stopped answering: the origin's calls are served as fast as
its connections' streams allow, on about the connections its announced limit
needs, and none fails.

The calls run on a one-shard client in a process of their own
(tests/one_shard_calls.py, through on_one_shard); the servers run here."""
from __future__ import annotations

import asyncio
import random

import pytest

from tests.servers.crafted_server import Crafted, CraftedServer
from tests.test_http_stream_gate import OK, Call, answered_after, failed, on_one_shard
from tests.test_http_stream_limit import after_50ms

H = pytest.importorskip("_http_testing")

from tests.http_checks import _no_lost_wakeups, _no_proxy_env  # noqa: E402,F401  (run around every test)


@pytest.fixture
def serve(monkeypatch):
    """Starts TLS servers that refuse each stream past their limit (the
    connection kept, as nginx does) and answer after 50 ms, trusted by the
    client; each is stopped after the test."""
    started: list[CraftedServer] = []

    def start(limit: int) -> CraftedServer:
        s = CraftedServer(tls=True).start()
        started.append(s)
        s.max_concurrent_streams = limit
        s.refuse_past_limit = True
        s.handler = after_50ms
        monkeypatch.setenv("SSL_CERT_FILE", s.ca_file)
        return s

    yield start
    for s in started:
        s.stop()


def elapsed(calls: list[Call]) -> float:
    return max(c.end for c in calls) - min(c.start for c in calls)


def bursts(sizes: list[int], method: str = "GET") -> list[dict]:
    """Groups of calls begun together, each once every call before it ended
    (burst `b`'s paths start with /b{b}/)."""
    return [{"paths": [f"/b{b}/{i}" for i in range(n)], "method": method, "idle": 0.1} for b, n in enumerate(sizes)]


# Three calls a moment apart, each answered after a second (see
# `lead_in_slow`): the third comes while its connection carries the other
# two.
LEAD_IN = {"paths": ["/lead/0", "/lead/1", "/lead/2"], "gap": 0.2}


async def lead_in_slow(rec) -> Crafted:
    """Answers LEAD_IN's calls after a second, every other call after 50 ms."""
    await asyncio.sleep(1.0 if rec.raw_path.startswith("/lead/") else 0.05)
    return OK


def answered_together(seconds: float):
    """A handler that answers the warm-up at once and every other call at
    one moment: `seconds` after the first that came since the last answers
    went (those coming later wait for the same moment, or the next)."""
    at: list[float] = []

    async def handler(rec) -> Crafted:
        if rec.raw_path == "/warm":
            return OK
        loop = asyncio.get_running_loop()
        if not at or at[0] <= loop.time():
            at[:] = [loop.time() + seconds]
        await asyncio.sleep(at[0] - loop.time())
        return OK

    return handler


def burst_times(calls: list[Call], count: int) -> list[float]:
    return [round(elapsed([c for c in calls if c.path.startswith(f"/b{b}/")]), 2) for b in range(count)]


@pytest.mark.timeout(150)
@pytest.mark.parametrize("method", ["GET", "POST"])
@pytest.mark.parametrize("warm", [False, True], ids=["cold", "warm"])
def test_a_graceful_goaway_refuses_nothing_of_the_origin(serve, warm, method):
    # A server that allows 100 streams and answers each call after a
    # second; its first connection says GOAWAY (NO_ERROR) as its second
    # request comes, the last stream id that one's: the streams past it
    # come back refused, as a GOAWAY leaves them. That is the end of one
    # connection, not a server that allows 2 streams: bursts of 100, 200
    # and 200 calls, one after another, then need the connections 100
    # streams each allow (the first, then one for the first burst's rest,
    # then one more for 200 at once), and a spare; not one for each two
    # streams (16, one connection's refusals taken for the origin's limit).
    s = serve(100)
    s.handler = answered_after(1.0)
    s.goaway_after = 2
    sizes = [100, 200, 200]
    calls = on_one_shard(s, bursts(sizes, method), warm=warm, deadline=40)
    seen = (f"{len(s.h2_seen)} connections", [h.most_open for h in s.h2_seen], burst_times(calls, len(sizes)))
    assert failed(calls) == [], (seen, failed(calls)[:2])
    assert len(s.h2_seen) <= 4, seen


@pytest.mark.timeout(240)
@pytest.mark.parametrize("together", [False, True], ids=["each-after-1s", "together"])
@pytest.mark.parametrize("warm", [False, True], ids=["cold", "warm"])
def test_connections_each_ended_by_a_goaway_serve_bursts_at_their_pace(serve, warm, together):
    # A server that allows 100 streams, answers each call after a second,
    # and ends every connection with a graceful GOAWAY as its 60th request
    # comes (as servers that end connections after so many requests do):
    # each connection of a 300-call burst serves 60 and leaves the rest
    # refused, connection after connection. Those connections answered more
    # than they had refused: no limit holds them, and once they carry
    # nothing the calls share connections again. The first burst of 300 so
    # takes at most three times as long as against the same server ending
    # no connection, measured just before (a burst under half a second
    # taken as half a second), each burst at most six times, and the origin
    # at most twice the 15 connections 60 calls each need; not every call a
    # connection of its own, 16 at a time, for as long as refusals go on
    # (about 11 s, 44 connections). The same where a connection's answers
    # come due at one moment and reach the client in one write: curl ends
    # those streams and closes the connection in one run, the answers told
    # after the close.
    sizes = [300, 300, 300]
    times = {}
    for after in (None, 60):
        s = serve(100)
        s.handler = answered_together(1.0) if together else answered_after(1.0)
        s.replies_together = together
        s.goaway_after = after
        s.goaway_connections = set(range(1, 1000))
        calls = on_one_shard(s, bursts(sizes), warm=warm, deadline=60)
        times[after] = burst_times(calls, len(sizes))
        seen = (times, f"{len(s.h2_seen)} connections", sum(h.past_goaway for h in s.h2_seen))
        assert failed(calls) == [], (seen, failed(calls)[:2])
    peer = max(0.5, max(times[None]))
    assert times[60][0] <= 3 * peer and max(times[60]) <= 6 * peer, seen
    assert len(s.h2_seen) <= 2 * 15 + (1 if warm else 0), seen


@pytest.mark.timeout(240)
@pytest.mark.parametrize("fails", ["tcp_reset", "goaway"])
@pytest.mark.parametrize("warm", [False, True], ids=["cold", "warm"])
def test_one_refused_stream_beside_a_connection_limit_slows_no_burst(serve, warm, fails):
    # A server that announces 100 streams and takes two connections from
    # this client in all: each later one is ended right after its SETTINGS
    # (a TCP reset as the client's first bytes come, or a GOAWAY with last
    # stream 0), as a front end with a per-client connection limit does.
    # Three calls come a moment apart, each answered after a second: once,
    # and never again, the server refuses one stream (RST_STREAM
    # REFUSED_STREAM), the third, as its connection carries the other two.
    # Then three bursts of 200 calls, one after another, answered in 50 ms:
    # each fits on the two connections at once. A refused stream is a
    # moment, not the origin's limit: each burst takes at most twice as
    # long as the slowest of the same bursts against the same server
    # without the refusal, run just before (not 2 streams a connection, its
    # calls queued behind set-ups that fail and back off: 30 s a burst).
    # (A burst of a fifth of a second is taken as half a second: a busy
    # machine moves so short a time by more than its own length.)
    sizes = [200, 200, 200]
    times = {}
    for refuse in (None, 2):
        s = serve(100)
        s.handler = lead_in_slow
        s.later_connections_fail = fails
        s.failing_connections = set(range(3, 1000))
        s.refuse_one_at = refuse
        calls = on_one_shard(s, [LEAD_IN] + bursts(sizes), warm=warm, deadline=60)
        times[refuse] = burst_times(calls, len(sizes))
        seen = (times, f"{len(s.h2_seen)} connections", [h.refused for h in s.h2_seen])
        assert failed(calls) == [], (seen, failed(calls)[:2])
    assert s.refused_once is not None, "no stream was refused"
    assert max(times[2]) <= 2 * max(0.5, max(times[None])), seen


@pytest.mark.timeout(150)
@pytest.mark.parametrize("warm", [False, True], ids=["cold", "warm"])
def test_one_refused_stream_opens_no_connections_for_later_bursts(serve, warm):
    # The same server (100 streams, the third of three calls a moment apart
    # refused as its connection carries the other two, once) with no
    # connection limit: the bursts after the refusal get the connections
    # 100 streams each need, and a spare or two: at most 4 more after it,
    # not one for each two calls waiting.
    sizes = [200, 200, 200]
    s = serve(100)
    s.handler = lead_in_slow
    s.refuse_one_at = 2
    calls = on_one_shard(s, [LEAD_IN] + bursts(sizes), warm=warm, deadline=40)
    assert s.refused_once is not None, "no stream was refused"
    new = len(s.h2_seen) - s.refused_once[1]
    seen = (f"{len(s.h2_seen)} connections, {new} after the refusal", [h.most_open for h in s.h2_seen],
            burst_times(calls, len(sizes)))
    assert failed(calls) == [], (seen, failed(calls)[:2])
    assert new <= 4, seen


def slow(seconds: tuple[float, float], warm_too: bool, seed: int = 7):
    """A handler that answers each call after a time drawn (uniform, seeded)
    from `seconds`; the warm-up too, or at once."""
    draw = random.Random(seed)

    async def handler(rec) -> Crafted:
        if warm_too or rec.raw_path != "/warm":
            await asyncio.sleep(draw.uniform(*seconds))
        return OK

    return handler


@pytest.mark.timeout(150)
@pytest.mark.parametrize("warm", ["cold", "warm", "slow-warm"])
@pytest.mark.parametrize("limit, seconds, n", [(4, (3.0, 3.0), 20), (1, (2.5, 4.0), 8)],
                         ids=["4-streams-3s", "1-stream-2.5-to-4s"])
def test_a_slow_connection_serves_while_no_other_can_be_set_up(serve, limit, seconds, n, warm):
    # A server that answers each call seconds after it came, its first
    # connection the only one it keeps: every later one is reset right
    # after its SETTINGS. n GETs at once take its streams in turn (five
    # turns of 3 s, or eight of 2.5 to 4 s). A connection that answers
    # serves, however slowly: the calls wait for its streams rather than
    # spend their budget on set-ups that fail, so none fails. Cold, or warm
    # after one call answered at once, or as slowly as the others (a slow
    # server is slow for every call, the first one too).
    s = serve(limit)
    s.handler = slow(seconds, warm == "slow-warm")
    s.later_connections_fail = "tcp_reset"
    calls = on_one_shard(s, [{"paths": [f"/c/{i}" for i in range(n)], "method": "GET"}], warm=warm != "cold",
                         deadline=60)
    seen = f"{len(s.h2_seen)} connections in {elapsed(calls):.2f} s"
    assert failed(calls) == [], (f"{len(failed(calls))} of {n} failed; {seen}", failed(calls)[:2])


@pytest.mark.timeout(120)
@pytest.mark.parametrize("method", ["GET", "POST"])
@pytest.mark.parametrize("warm", [False, True], ids=["cold", "warm"])
def test_a_burst_behind_late_settings_opens_the_connections_the_limit_needs(serve, warm, method):
    # 64 calls at 8 streams a connection, every connection's SETTINGS 3 s
    # after its handshake, answers in 50 ms: eight connections carry them
    # all, and a spare or two (a racer of the cold race, a yield), not one
    # more for each wave of set-ups that waited for its SETTINGS (15). All
    # are answered within four waves of set-ups, each its 3 s, and a
    # second: the first connection's SETTINGS, the set-ups the limit they
    # announce calls for, a wave for a spare, and one more for a busy
    # machine (a cold burst so took 9.3 s before).
    delay = 3.0
    s = serve(8)
    s.settings_delay = delay
    calls = on_one_shard(s, [{"paths": [f"/c/{i}" for i in range(64)], "method": method}], warm=warm, deadline=40)
    seen = (f"{len(s.h2_seen)} connections in {elapsed(calls):.2f} s", f"{sum(h.refused for h in s.h2_seen)} refused")
    assert failed(calls) == [], (seen, failed(calls)[:2])
    assert len(s.h2_seen) <= 10, seen
    assert elapsed(calls) <= 4 * delay + 1.0, seen


@pytest.mark.timeout(180)
@pytest.mark.parametrize("warm", [False, True], ids=["cold", "warm"])
def test_refusals_that_stopped_lower_no_later_burst(serve, warm):
    # A server that allows 100 streams and answers each call after a
    # second; its first two connections say GOAWAY (NO_ERROR) as their
    # second request comes, the streams past it refused: two connections
    # agreeing, as two of a server that allows 2 streams would, and the
    # room the gate gives a connection comes down to 2. Its later
    # connections refuse nothing. 6 calls, then 200 at once 11 s after
    # those ended (past kLoweredFor, 10 s, with no stream refused since):
    # the room is back to the 100 streams announced, and the later burst
    # goes on the connection the first left and at most 4 new ones, not on
    # a new connection for each 2 calls (to the cap, 16). (The first
    # connection refuses only the calls that reach it before the client
    # read its GOAWAY, which scheduling moves: run again, up to 3 times,
    # until two connections refused; the GOAWAY comes 0.2 s after the
    # second request, the streams past it refused as they come, so that the
    # client sent the burst's calls by then: it may read a GOAWAY said at
    # once before it sent more than one, and put the rest elsewhere.)
    groups = [{"paths": [f"/b0/{i}" for i in range(6)], "method": "GET"},
              {"paths": [f"/b1/{i}" for i in range(200)], "method": "GET", "idle": 11.0}]
    for run in range(3):
        s = serve(100)
        s.handler = answered_after(1.0)
        s.goaway_after = 2
        s.goaway_delay = 0.2
        s.goaway_connections = {1, 2}
        calls = on_one_shard(s, groups, warm=warm, deadline=40)
        later = min(c.start for c in calls if c.path.startswith("/b1/"))
        new = [h for h in s.h2_seen if h.came >= later]
        seen = (run, f"{len(s.h2_seen)} connections, {len(new)} for the later burst",
                [h.past_goaway for h in s.h2_seen], burst_times(calls, 2))
        assert failed(calls) == [], (seen, failed(calls)[:2])
        if sum(h.past_goaway > 0 for h in s.h2_seen) >= 2:
            break
    else:
        pytest.fail(f"no run had two connections refuse a stream: {seen}")
    assert len(new) <= 4, seen
