"""Checks every transport test module runs around each test (imported by
those modules, which makes them theirs): no blocking caller slept out its
time while work waited for it, and no proxy variable of the machine's own
reaches the clients."""
from __future__ import annotations

import pytest

H = pytest.importorskip("_http_testing")


@pytest.fixture(autouse=True)
def _no_lost_wakeups():
    """Every exchange's waiting caller is woken by whoever hands it work (a
    connection made, a reply): a sleep that ran out its time with work
    waiting fails the test."""
    before = H.lost_wakeups()
    yield
    assert H.lost_wakeups() == before, "a blocking caller slept out its time although work was waiting"


@pytest.fixture(autouse=True)
def _no_proxy_env(monkeypatch):
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "REQUEST_METHOD"):
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.lower(), raising=False)
