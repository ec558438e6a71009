"""Checks every transport test module runs around each test (imported by
those modules, which makes them theirs): no proxy variable of the machine's
own reaches the clients, and (run around every test anyway) no blocking
caller slept out its time while work waited for it."""
from __future__ import annotations

import functools
import json
import os
import subprocess
import sys

import pytest

H = pytest.importorskip("_http_testing")


# The check of lost wake-ups, which tests/conftest.py runs around every test:
# a module that imports it from here runs it as its own.
from tests.conftest import _no_lost_wakeups  # noqa: E402,F401


@pytest.fixture(autouse=True)
def _gate_rules_hold():
    """The stream gates (test builds check their rules after every
    decision) broke none of them."""
    before, _ = H.gate_rule_breaks()
    yield
    after, first = H.gate_rule_breaks()
    assert after == before, f"a stream gate broke its rules {after - before} times; the first: {first}"


@pytest.fixture(autouse=True)
def _no_proxy_env(monkeypatch):
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "REQUEST_METHOD"):
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.lower(), raising=False)


# What the linked libcurl itself does where no quirk of the transport's is
# named, observed once per run in a child process (whose transport has the
# flags as decided, whatever SDK_TEST_QUIRKS switches here).
CLEAN_RESET_PROBE = """
import json, sys
sys.path[:0] = sys.argv[2:]
import _http_testing as H
c = H.new_client(max_retries=0)
r = H.send(c, "POST", sys.argv[1], body="c")
print(json.dumps(bool(r["ok"]) and not r.get("body_error")))
"""


@functools.cache
def clean_reset_ends_the_body() -> bool:
    """Whether libcurl takes an HTTP/2 stream reset with NO_ERROR, after a
    2xx head and part of its body (the head read before the reset), for the
    stream's end and the part for the whole body: libcurl 8 does, 7.88 fails
    the body's read."""
    from tests.conftest import BUILD_DIR, ROOT
    from tests.servers.crafted_server import Crafted, CraftedServer

    body = b'{"name": "cat"}'
    with CraftedServer(tls=True, alpn=("h2",)) as server:
        server.handler = lambda rec: Crafted(200, [("content-type", "application/json")], body,
                                             cut_after=len(body) // 2, cut_code=0)
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower() and k != "SDK_TEST_QUIRKS"}
        env["SSL_CERT_FILE"] = server.ca_file
        out = subprocess.run([sys.executable, "-c", CLEAN_RESET_PROBE, server.url + "probe",
                              os.path.join(BUILD_DIR, "python"), ROOT],
                             env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.splitlines()[-1])
