"""Idle pooled TLS connections that their server ended with close_notify,
its TCP side kept open (as asyncio's TLS transport leaves a connection it
closes on its keep-alive timeout, waiting for the client's close_notify):
none is handed to a call. A call on such a connection would send its
request into the ended session, find its end, and be sent again onto the
next ended one: a call's retries spent in a millisecond.

The client runs in a child process with one runtime worker (its affinity
narrowed to one processor): one shard, whose pool holds the idle
connections. The servers, in this process, keep the connections open, end
their sessions all at once, and record every request that comes, also on an
ended connection (never answered there)."""
from __future__ import annotations

import asyncio
import os
import ssl
import subprocess
import sys
import tempfile
import textwrap

import pytest

import _client
from tests.servers.crafted_server import Crafted, CraftedServer

_ht = pytest.importorskip("_http_testing")

JSON = [("content-type", "application/json")]
CALLS = 100

CHILD = textwrap.dedent(
    """
    import os, sys, threading, time
    urls, hold, calls, parallel, retries = sys.argv[1].split(","), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1", int(sys.argv[5])
    cpu, reset = int(sys.argv[6]), sys.argv[7] == "1"
    sys.path[:0] = sys.argv[8:]
    os.sched_setaffinity(0, [cpu])
    import _http_testing as H
    if not reset:
        H.set_idle_reset(False)
    client = H.new_client(max_retries=retries, init_backoff=0.01, max_backoff=0.02)
    lock = threading.Lock()

    def together(fn, args):
        threads = [threading.Thread(target=fn, args=a) for a in args]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    # The idle connections: `hold` calls at once to each origin, answered together.
    setup = []
    def warm(u):
        r = H.send(client, "GET", u + "hold")
        with lock:
            setup.append(r["ok"])
    together(warm, [(u,) for u in urls for _ in range(hold)])
    print("idle", all(setup), flush=True)
    sys.stdin.readline()  # their sessions have ended
    before = os.times()
    time.sleep(0.5)
    after = os.times()
    print("cpu", after.user - before.user + after.system - before.system, sep="|", flush=True)

    def call(i):
        r = H.send(client, "GET", urls[i % len(urls)] + "call/%d" % i)
        with lock:
            print("call", i, r["ok"], (r.get("error") or "").split(chr(10))[0], sep="|", flush=True)

    if parallel:
        together(call, [(i,) for i in range(calls)])
    else:
        for i in range(calls):
            call(i)
    print("done", flush=True)
    os._exit(0)
    """
)


def holding(count):
    """A handler that answers the `count` setup calls together (so each
    opens or shares a connection), at most after 3 s, and every other call
    at once."""
    state = {}

    async def handler(rec):
        if rec.raw_path.endswith("/hold"):
            arrived = state.setdefault("arrived", asyncio.Event())
            state["n"] = state.get("n", 0) + 1
            if state["n"] >= count:
                arrived.set()
            try:
                await asyncio.wait_for(arrived.wait(), 3)
            except asyncio.TimeoutError:
                pass
        return Crafted(200, JSON, b"{}")

    return handler


def run(alpn, tls_max, origins, hold, parallel, retries, ping, end, reset=True):
    """The child's calls after the servers' idle connections were sent a
    PING (`ping`) and ended (`end`), the ended ones the client finds reset
    unless not `reset` (the test seam): (connections pinged or ended, the CPU the child
    used in the second after, the calls' lines, each call's requests at the
    servers, the connections the calls opened)."""
    servers = [CraftedServer(tls=True, alpn=alpn, tls_linger=120, tls_max=tls_max).start() for _ in range(origins)]
    try:
        with tempfile.NamedTemporaryFile("w", suffix=".pem", delete=False) as ca:
            for s in servers:
                with open(s.ca_file) as f:
                    ca.write(f.read())
        for s in servers:
            s.handler = holding(hold)
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower() and k != "REQUEST_METHOD"}
        env["SSL_CERT_FILE"] = ca.name
        paths = [os.path.dirname(_client.__file__), os.path.dirname(os.path.dirname(os.path.abspath(__file__)))]
        child = subprocess.Popen(
            [sys.executable, "-c", CHILD, ",".join(s.url for s in servers), str(hold), str(CALLS),
             "1" if parallel else "0", str(retries), str(min(os.sched_getaffinity(0))), "1" if reset else "0", *paths],
            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            first = child.stdout.readline().strip()
            assert first == "idle True", first + child.stderr.read()
            pooled = [{r.client for r in s.requests} for s in servers]
            pinged = sum(s.ping_all() for s in servers) if ping else 0
            ended = sum(s.close_notify_all() for s in servers) if end else 0
            out, err = child.communicate("go\n", timeout=120)
        finally:
            child.kill()
            child.wait()
        lines = out.splitlines()
        assert lines and lines[-1] == "done", out + err
        cpu = float(lines[0].split("|")[1])
        calls = [line.split("|", 3)[1:] for line in lines[1:-1]]
        per_call = {}
        opened = 0
        for s, before in zip(servers, pooled):
            for r in s.requests:
                if "/call/" in r.raw_path:
                    per_call[r.raw_path] = per_call.get(r.raw_path, 0) + 1
            opened += len({r.client for r in s.requests} - before)
        return max(pinged, ended), cpu, calls, per_call, opened
    finally:
        for s in servers:
            s.stop()
        os.unlink(ca.name)


# (alpn, newest TLS version, origins, setup calls per origin, calls at once,
# PING first, sessions ended, the least connections pooled, the new
# connections allowed past one for each origin whose pooled ones ended, the
# ended ones reset as found)
CASES = [
    # 100 calls one after another at max_retries 3 (handed the ended
    # connections, about one call in ten spent its retries on them, each
    # attempt curl's immediate resend onto the next one; libcurl 8.22, which
    # does not look at a connection pooled less than a second ago, one call
    # in five).
    pytest.param(("http/1.1",), None, 1, 100, False, False, True, 10, 0, True, id="http1.1"),
    pytest.param(("http/1.1",), ssl.TLSVersion.TLSv1_2, 1, 100, False, False, True, 10, 0, True, id="http1.1-tls1.2"),
    # The ended ones left as they are (the seam), so that libcurl 7.88's check
    # takes them for alive and hands them over, as 8.22 does unchecked: each
    # request curl puts on one is refused before it goes out.
    pytest.param(("http/1.1",), None, 1, 100, False, False, True, 10, 0, False, id="http1.1-unreset"),
    pytest.param(("http/1.1",), ssl.TLSVersion.TLSv1_2, 1, 100, False, False, True, 10, 0, False,
                 id="http1.1-tls1.2-unreset"),
    # Under TLS 1.3 the close_notify shows only by its record's size; under
    # TLS 1.2 by its record's type. One connection per origin, 100 calls at
    # once over 20 origins: calls that race to an origin's set-up take a
    # connection more now and then, ended connections or not (so up to one
    # more per origin).
    pytest.param(("h2",), None, 20, 5, True, False, True, 10, 20, True, id="h2-20 origins"),
    pytest.param(("h2",), ssl.TLSVersion.TLSv1_2, 20, 5, True, False, True, 10, 20, True, id="h2-20 origins-tls1.2"),
    # One origin, the calls one after another: its one connection.
    pytest.param(("h2",), None, 1, 5, False, False, True, 1, 0, True, id="h2"),
    pytest.param(("h2",), None, 1, 5, False, True, True, 1, 0, True, id="h2-ping then close_notify"),
    # A PING alone ends nothing: the calls take the pooled connection.
    pytest.param(("h2",), None, 1, 5, False, True, False, 1, 0, True, id="h2-ping alone"),
]


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs an affinity mask")
@pytest.mark.parametrize("alpn, tls_max, origins, hold, parallel, ping, end, pooled, races, reset", CASES)
def test_an_idle_connection_whose_session_ended_is_handed_to_no_call(alpn, tls_max, origins, hold, parallel, ping,
                                                                    end, pooled, races, reset):
    touched, cpu, calls, per_call, opened = run(alpn, tls_max, origins, hold, parallel, 3, ping, end, reset)
    # Enough connections waited in the pool (curl keeps four per transfer).
    assert touched >= pooled, touched
    # Nobody reads the ended connections meanwhile, and nothing spins on them.
    assert cpu < 0.2, cpu
    assert len(calls) == CALLS
    failed = [c for c in calls if c[1] != "True"]
    assert not failed, f"{len(failed)} of {CALLS} calls failed: {failed[:3]}"
    # Each call's request went out once: onto no ended connection.
    assert len(per_call) == CALLS and max(per_call.values()) == 1, sorted(per_call.items(), key=lambda kv: -kv[1])[:5]
    # A new connection for each origin whose pooled ones ended, at most.
    assert opened <= (origins if end else 0) + races, opened


# -- sessions ended as a request arrives ---------------------------------------------

POST_CHILD = textwrap.dedent(
    """
    import os, sys, threading
    url, hold, retries, cpu = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    sys.path[:0] = sys.argv[5:]
    os.sched_setaffinity(0, [cpu])
    import _http_testing as H
    client = H.new_client(max_retries=retries, init_backoff=0.01, max_backoff=0.02)
    ok = []
    threads = [threading.Thread(target=lambda: ok.append(H.send(client, "GET", url + "hold")["ok"]))
               for _ in range(hold)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("idle", all(ok), flush=True)
    r = H.send(client, "POST", url + "post", body=b"{}")
    print("post", r["ok"], (r.get("error") or "").split(chr(10))[0], sep="|", flush=True)
    sys.stdin.readline()  # the server has read what was sent
    os._exit(0)
    """
)


# (newest TLS version, connections pooled)
ENDED_AS_SENT = [
    pytest.param(None, 30, id="30 kept"),
    pytest.param(None, 100, id="100 kept"),
    pytest.param(ssl.TLSVersion.TLSv1_2, 30, id="30 kept-tls1.2"),
]


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs an affinity mask")
@pytest.mark.parametrize("tls_max, hold", ENDED_AS_SENT)
def test_curls_own_resend_goes_on_no_ended_idle_connection(tls_max, hold):
    # The server ends every kept HTTP/1.1 connection's session (close_notify,
    # TCP kept open) as the POST arrives on one of them, that one last, and
    # never answers there: curl reads its end and sends the POST again at
    # once, on its own, onto the next kept connection, ended already (no new
    # call was added since it ended). The POST comes twice at most: on the
    # kept connection, then on a new one, which answers it.
    with CraftedServer(tls=True, alpn=("http/1.1",), tls_linger=120, tls_max=tls_max) as server:
        warm = holding(hold)
        kept = set()

        async def handler(rec):
            if rec.raw_path == "/hold":
                kept.add(rec.client)
                return await warm(rec)
            if rec.client in kept:
                server.end_sessions(last=rec.client)
                await asyncio.Event().wait()  # never answered there
            return Crafted(200, JSON, b"{}")

        server.handler = handler
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower() and k != "REQUEST_METHOD"}
        env["SSL_CERT_FILE"] = server.ca_file
        paths = [os.path.dirname(_client.__file__), os.path.dirname(os.path.dirname(os.path.abspath(__file__)))]
        child = subprocess.Popen([sys.executable, "-c", POST_CHILD, server.url, str(hold), "3",
                                  str(min(os.sched_getaffinity(0))), *paths],
                                 env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True)
        try:
            lines = [child.stdout.readline().strip(), child.stdout.readline().strip()]
            # Every request the child sent is read before it exits: its exit
            # resets the connections, and input unread then is lost.
            server.settle()
            out, err = child.communicate("go\n", timeout=120)
        finally:
            child.kill()
            child.wait()
        assert lines[0] == "idle True", "\n".join(lines) + out + err
        posts = [r.client for r in server.requests if r.raw_path == "/post"]
    assert len(kept) >= 10, len(kept)
    came = f"the POST came {len(posts)} times, {sum(c in kept for c in posts)} on kept connections: {lines[1:]}"
    assert len(posts) <= 2 and lines[1:] == ["post|True|"], came
