"""The backstop rule: a transfer that shows nothing new for a while is run
again as curl's own loop would run it (its connection as if ready, the
transfer itself, curl's timer), so a wake-up lost anywhere costs the
backstop's delay, never a call that waits for good. The calls run in a
child process with a deadline: one that never returns fails the test in
seconds instead of blocking it."""
from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap

import pytest

from tests.conftest import BUILD_DIR, ROOT
from tests.http_checks import _no_lost_wakeups, _no_proxy_env  # noqa: F401  (run around every test)
from tests.servers.harness import Reply
from tests.test_http_large_heads import CALLERS, CHILD as HEADS_CHILD, SIZES, Outcomes, answer, big_headers

H = pytest.importorskip("_http_testing")

# The backstop's delay: its first run of a transfer comes 1.0-2.0 s after
# the transfer's last progress (it looks every 0.5 s). A call it rescues
# ends within that of the moment its reply could have been read, unless the
# machine is too loaded to run a timer on time: the bound allows for that.
FIRST_RUN = 1.0
DELAY = 2.0
SLACK = 1.0
# A call that waits for good fails the test after this.
DEADLINE = 30

LOST_WAKE_UP = textwrap.dedent(
    """
    import json, sys, time
    sys.path[:0] = sys.argv[2:]
    import _http_testing as H

    url = sys.argv[1]
    c = H.new_client()
    warm = H.send(c, "GET", url + "warm")
    before = H.backstop_runs()
    H.set_readiness_watched(False)
    start = time.monotonic()
    r = H.send(c, "GET", url + "late")
    took = time.monotonic() - start
    body = r["body"].decode() if r.get("body") is not None else None
    print(json.dumps({"warm": warm["ok"], "ok": r["ok"], "body": body, "error": r.get("error"),
                      "runs": H.backstop_runs() - before, "took": took}), flush=True)
    """
)


@pytest.mark.parametrize("server", ["http_server", "tls_server"])
def test_a_lost_wake_up_costs_the_backstop_delay_not_forever(server, request):
    # With no socket watched at all, every readiness is a wake-up lost: a
    # request on a pooled connection is sent, then nothing runs curl for its
    # reply but the backstop. The reply comes a little after the request,
    # never while the run of curl that sent it is still reading. (Over TLS
    # the connection is HTTP/2.)
    srv = request.getfixturevalue(server)
    srv.script(Reply(200, b"warm"), Reply(200, b"late", delay=0.3))
    try:
        out = subprocess.run([sys.executable, "-c", LOST_WAKE_UP, srv.url, os.path.join(BUILD_DIR, "python"), ROOT],
                             capture_output=True, text=True, timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the call waited past {DEADLINE}s: the backstop never ran it")
    assert out.returncode == 0, out.stderr
    got = json.loads(out.stdout.strip().splitlines()[-1])
    assert got["warm"] and got["ok"] and got["body"] == "late", got
    assert got["runs"] > 0, got
    assert FIRST_RUN <= got["took"] < DELAY + SLACK, got


# The child of the large-head tests with the receive buffer left at curl's
# default (the head then comes in pieces), and each call's time.
NO_HEAD_ROOM = textwrap.dedent(
    """
    import sys, time
    sys.path.insert(0, sys.argv[1])
    import _http_testing
    _http_testing.set_quirk("h2_head_in_pieces", False)
    """
) + HEADS_CHILD


@pytest.mark.skipif(H.libcurl_quirks()["h2_head_in_pieces"], reason=(
    "the linked libcurl needs the head room (libcurl 7.88 hands such a head over whole, then the body, but leaves "
    "the DATA frame's end of stream unprocessed in nghttp2 (curl paused it and takes no more input until the connection brings some): no run of the transfer "
    "ends it; and on a shared connection a head's pieces reach the wrong call. Hence an https request's room for "
    "the largest head)"))
@pytest.mark.parametrize("callers", CALLERS)
@pytest.mark.parametrize("size", SIZES)
def test_a_head_in_pieces_costs_at_most_the_backstop_delay(crafted_h2_server, size, callers):
    # Whatever curl holds of a reply that it hands over a buffer at a time,
    # a run of the transfer moves it on: every call (which reads its reply
    # to the end) ends within the time the same calls take with room for
    # the head, plus the backstop's delay.
    s = crafted_h2_server
    s.handler = lambda rec: answer(rec, size)
    env = dict(os.environ, SSL_CERT_FILE=s.ca_file, PYTHONPATH=ROOT)
    child = [sys.executable, "-c", NO_HEAD_ROOM, os.path.join(BUILD_DIR, "python"), "raw", s.url, str(callers)]
    # The server takes about 0.15 s per 100 KB head: 24 such calls take
    # some 4 s with room for the head.
    bound = 0.5 + callers * size / 100_000 * 0.2 + DELAY + SLACK
    try:
        out = subprocess.run(child + [str(bound)], env=env, capture_output=True, text=True, timeout=DEADLINE + 50)
    except subprocess.TimeoutExpired:
        pytest.fail("the child never ended")
    assert out.returncode == 0, out.stderr
    got = Outcomes(json.loads(out.stdout.strip().splitlines()[-1]))
    assert sorted(got) == list(range(callers))
    for i, outcome in got.items():
        assert outcome[0] == "ok", (i, outcome, got.timing)
        call, count, name, heads = outcome[1]
        assert (call, name, count) == (str(i), f"cat{i}", len(big_headers(i, size)) + 2), (i, outcome[1][:3])
