"""Shared fixtures: the built module on the path, and local servers."""
from __future__ import annotations

import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_DIR = os.environ.get("CLIENT_BUILD_DIR", os.path.join(ROOT, "build"))
if not os.path.isabs(BUILD_DIR):
    BUILD_DIR = os.path.join(ROOT, BUILD_DIR)
# The freshly built extension (and the test-only modules) come first.
sys.path.insert(0, os.path.join(BUILD_DIR, "python"))
sys.path.insert(0, ROOT)

from tests.servers.catalog_server import CatalogServer  # noqa: E402
from tests.servers.harness import Reply, ScriptedServer  # noqa: E402


@pytest.fixture(scope="session")
def _plain_server():
    with ScriptedServer(tls=False) as s:
        yield s


@pytest.fixture(scope="session")
def _tls_server():
    with ScriptedServer(tls=True) as s:
        yield s


@pytest.fixture
def http_server(_plain_server):
    """A plain HTTP/1.1 server on loopback; records requests, serves scripts."""
    _plain_server.reset()
    yield _plain_server
    _plain_server.reset()


@pytest.fixture
def tls_server(_tls_server, monkeypatch):
    """An HTTP/2-over-TLS server (ALPN h2, http/1.1) whose throwaway CA the
    client trusts through SSL_CERT_FILE."""
    _tls_server.reset()
    monkeypatch.setenv("SSL_CERT_FILE", _tls_server.ca_file)
    yield _tls_server
    _tls_server.reset()


@pytest.fixture(scope="session")
def _catalog_plain_server():
    with CatalogServer(tls=False) as s:
        yield s


@pytest.fixture(scope="session")
def _catalog_tls_server():
    with CatalogServer(tls=True) as s:
        yield s


@pytest.fixture
def catalog_server(_catalog_plain_server):
    """The local catalog server over plain HTTP/1.1, empty and with default
    settings; `catalog_server.url` is the API's base URL."""
    _catalog_plain_server.reset()
    yield _catalog_plain_server
    _catalog_plain_server.reset()


@pytest.fixture
def catalog_tls_server(_catalog_tls_server, monkeypatch):
    """The local catalog server over HTTP/2 with TLS (ALPN h2, http/1.1); the
    client trusts its throwaway CA through SSL_CERT_FILE."""
    _catalog_tls_server.reset()
    monkeypatch.setenv("SSL_CERT_FILE", _catalog_tls_server.ca_file)
    yield _catalog_tls_server
    _catalog_tls_server.reset()


__all__ = ["CatalogServer", "Reply", "ScriptedServer"]
