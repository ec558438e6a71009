"""An origin whose first connections never finish their TLS set-up (a dead
backend behind a load balancer, a black-holed path) while later ones go
through: calls started together on a cold client park for the first
connection, and when it has not chosen its protocol within a second they
get one more connection between them (a third after a longer wait if that
stalls too), and go on the first to choose. Only the call that opened a
stalled connection waits on it (calls have no timeouts); calls started
later, on the same client or on a new one, are never parked behind it."""
from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap

import pytest

from tests.handshake_relay import HeldHandshake
from tests.servers.catalog_server import CatalogServer

_client = pytest.importorskip("_client")

N = 64

# Runs in a child (whose stuck callers, daemon threads, go with it) on
# `cpus`, one runtime worker and pool shard each: N calls started together
# on a cold client, one more on the same client 5 s later, one on a new
# client 5 s after that; then waits (until 20 s after `release` at most)
# for as many of the N calls to end as are wanted. Prints what ended when,
# as JSON.
SCENARIO = textwrap.dedent(
    """
    import json, os, sys, threading, time
    url, cpus, release = sys.argv[1], sys.argv[2], float(sys.argv[3])
    sys.path[:0] = sys.argv[4:]
    os.sched_setaffinity(0, [int(c) for c in cpus.split(",")])
    import _client

    N = int(os.environ["SCENARIO_CALLS"])
    lock = threading.Lock()
    ended = {}

    def call(client, name, start=None):
        if start is not None:
            start.wait(30)
        try:
            client.list_catalogs()
            out = "ok"
        except BaseException as e:
            out = "%s: %s" % (type(e).__name__, e)
        with lock:
            ended[name] = out

    def started(client, name, start=None):
        t = threading.Thread(target=call, args=(client, name, start), daemon=True)
        t.start()
        return t

    def count():
        with lock:
            return sum(1 for k in ended if k.startswith("call"))

    client = _client.UnityCatalogClient(url)
    start = threading.Barrier(N)
    for i in range(N):
        started(client, "call%d" % i, start)
    t0 = time.monotonic()
    time.sleep(5)
    at_5s = count()
    started(client, "same client").join(5)
    time.sleep(max(0, t0 + 10 - time.monotonic()))
    started(_client.UnityCatalogClient(url), "new client").join(5)
    while count() < int(os.environ["SCENARIO_ENDS"]) and time.monotonic() < t0 + release + 20:
        time.sleep(0.05)
    with lock:
        print(json.dumps({"at_5s": at_5s, "ended": ended}), flush=True)
    os._exit(0)
    """
)


def module_paths() -> list:
    return [os.path.dirname(_client.__file__), os.path.dirname(os.path.dirname(os.path.abspath(__file__)))]


@pytest.fixture(scope="module")
def catalog():
    with CatalogServer(tls=True) as server:
        yield server


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs an affinity mask")
@pytest.mark.timeout(90)
@pytest.mark.parametrize(
    "shards, held, held_for",
    [
        (2, 1, None),
        (2, 2, None),
        (2, 1, 8.0),
        (2, 2, 8.0),
        # One shard whose first two connections stall: a third, later.
        (1, 2, None),
        # Slow but live (their TCP up, the client's handshake bytes
        # acknowledged): no third before the first answers.
        (1, 2, 8.0),
    ],
    ids=["2-shards-1-held", "2-shards-2-held", "2-shards-1-held-8s", "2-shards-2-held-8s", "1-shard-2-held",
         "1-shard-2-held-8s"],
)
def test_calls_parked_for_a_stalled_first_connection_go_on_another(catalog, shards, held, held_for):
    mine = sorted(os.sched_getaffinity(0))
    if len(mine) < shards:
        pytest.skip(f"needs {shards} processors")
    # The call that opened a shard's first connection, held, waits for it
    # (until it is released); every other call goes on a connection that
    # works within seconds (with one shard and two held, on a third
    # connection about 11 s in, the second's set-up showing progress; the
    # parked call that set up the second goes back to the others then), and
    # so do the later calls.
    stuck = min(held, shards)
    ends = N if held_for else N - stuck
    with HeldHandshake(catalog.http.port, held=held, held_for=held_for) as relay:
        url = catalog.url.replace(f":{catalog.http.port}/", f":{relay.port}/")
        env = dict(os.environ, SSL_CERT_FILE=catalog.ca_file, SCENARIO_CALLS=str(N), SCENARIO_ENDS=str(ends))
        for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"):
            env.pop(name, None)
        child = subprocess.run(
            [sys.executable, "-c", SCENARIO, url, ",".join(str(c) for c in mine[:shards]), str(held_for or 0),
             *module_paths()],
            env=env, capture_output=True, text=True, timeout=60)
        accepted = relay.connections()
    assert child.returncode == 0, child.stderr
    got = json.loads(child.stdout)
    ended = got["ended"]
    assert all(v == "ok" for v in ended.values()), ended
    seen = {
        "ended at 5 s": got["at_5s"],
        "ended": sum(1 for k in ended if k.startswith("call")),
        "same client": ended.get("same client", "still waiting"),
        "new client": ended.get("new client", "still waiting"),
    }
    wanted = {
        "ended at 5 s": N - stuck if shards > 1 or held == 1 else got["at_5s"],
        "ended": ends,
        "same client": "ok",
        "new client": "ok",
    }
    assert seen == wanted
    # Connections: the held ones, one more for each shard's parked calls (a
    # third where a shard's first two were held for good), the new client's;
    # never one for each parked call (a live first connection slower than a
    # second, on a busy machine, may cost its shard one more). Set-ups that
    # are slow but live share at most two connections per shard.
    if held_for:
        assert held + 1 <= accepted <= 2 * shards + 1, accepted
    else:
        assert held + shards + 1 <= accepted <= held + 2 * shards + 1, accepted
