"""Proxies as the environment names them, through a real tinyproxy: read once
when the client is made, upper case before lower case, ALL_PROXY as the
fallback, NO_PROXY exceptions, and none at all under REQUEST_METHOD."""
from __future__ import annotations

import pytest

from tests.servers.harness import Reply

H = pytest.importorskip("_http_testing")


@pytest.fixture(autouse=True)
def _no_lost_wakeups():
    """Every exchange's waiting caller is woken by whoever hands it work: a
    sleep that ran out its time with work waiting fails the test."""
    before = H.lost_wakeups()
    yield
    assert H.lost_wakeups() == before, "a blocking caller slept out its time although work was waiting"


def fast():
    return H.new_client(max_retries=0)


def through_proxy(server, proxy, path) -> bool:
    """Sends one GET and tells whether tinyproxy forwarded it."""
    server.script(Reply(200, b"ok"))
    before = proxy.log().count(path)
    r = H.send(fast(), "GET", server.url + path)
    assert r["ok"] and r["body"] == b"ok", r
    return proxy.log().count(path) > before


@pytest.mark.parametrize(
    "env,proxied",
    [
        ({"HTTP_PROXY": "{proxy}"}, True),
        ({"http_proxy": "{proxy}"}, True),
        ({"HTTP_PROXY": "{proxy}", "http_proxy": "http://127.0.0.1:9"}, True),
        ({"ALL_PROXY": "{proxy}"}, True),
        ({"all_proxy": "{proxy}"}, True),
        ({"HTTPS_PROXY": "{proxy}"}, False),
        ({"HTTP_PROXY": "{proxy}", "NO_PROXY": "127.0.0.1"}, False),
        ({"HTTP_PROXY": "{proxy}", "no_proxy": "localhost, 127.0.0.1"}, False),
        ({"HTTP_PROXY": "{proxy}", "NO_PROXY": "example.com"}, True),
        ({"HTTP_PROXY": "{proxy}", "REQUEST_METHOD": "GET"}, False),
        ({}, False),
    ],
)
def test_proxy_choice_for_http(http_server, tinyproxy, monkeypatch, env, proxied):
    for k, v in env.items():
        monkeypatch.setenv(k, v.format(proxy=tinyproxy.url))
    path = "p" + "".join(sorted(env)).replace("_", "")
    assert through_proxy(http_server, tinyproxy, path) is proxied
    # tinyproxy names itself in a Via header of what it forwards.
    assert (http_server.requests[-1].header("via") is not None) is proxied


def test_environment_is_read_once_when_the_client_is_made(http_server, tinyproxy, monkeypatch):
    monkeypatch.setenv("HTTP_PROXY", tinyproxy.url)
    c = fast()
    monkeypatch.delenv("HTTP_PROXY")
    http_server.script(Reply(200))
    assert H.send(c, "GET", http_server.url + "once")["ok"]
    assert http_server.requests[-1].header("via") is not None


def test_https_goes_through_a_connect_tunnel(tls_server, tinyproxy, monkeypatch):
    monkeypatch.setenv("HTTPS_PROXY", tinyproxy.url)
    monkeypatch.setenv("HTTP_PROXY", "http://127.0.0.1:9")
    tls_server.script(Reply(200, b"tunnelled"))
    r = H.send(fast(), "GET", tls_server.url + "tls")
    assert (r["body"], r["version"]) == (b"tunnelled", "HTTP/2")
    assert f"CONNECT localhost:{tls_server.port}" in tinyproxy.log()


def test_unreachable_proxy_is_a_transport_error(http_server, tinyproxy, monkeypatch):
    monkeypatch.setenv("HTTP_PROXY", "http://127.0.0.1:9")
    r = H.send(fast(), "GET", http_server.url)
    assert r["variant"] == "Generic"
    assert r["error"].endswith(f"source:error sending request for url ({http_server.url})")
    assert http_server.requests == []
