"""Shared fixtures: the built module on the path, the check of lost
wake-ups run around every test, and local servers."""
from __future__ import annotations

import ctypes
import functools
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
from tests.servers.crafted_server import CraftedServer  # noqa: E402
from tests.servers.harness import Reply, ScriptedServer  # noqa: E402


# -- which scripts run which tests ----------------------------------------------
# The markers registered in pyproject.toml, given here to whole files.
# scripts/test.sh runs every test; scripts/test-pythons.sh runs
# `-m "not interpreter_neutral"`, scripts/sanitize.sh
# `-m "not interpreter_neutral and not no_native_code"` and then a sample of
# the transport's rows that it names. A new file is run by all three until it
# is listed here.

# The transport's network shape and timing (rows of seconds each, over real
# sockets; the same native code under every interpreter), libcurl's build
# checks, and the codec's oracle (driven through the native test binary).
INTERPRETER_NEUTRAL = frozenset({
    "test_http_backstop.py",
    "test_http_connection_end.py",
    "test_http_gate_plain.py",
    "test_http_idle_close_notify.py",
    "test_http_large_heads.py",
    "test_http_pipewait.py",
    "test_http_proxied_setup.py",
    "test_http_quirks.py",
    "test_http_retry_connection.py",
    "test_http_stalled_setup.py",
    "test_http_stream_gate.py",
    "test_http_stream_limit.py",
    "test_uc_json_oracle.py",
})

# Tests that load no native code: the bundled servers driven by plain Python
# clients, the schemas and the code generator.
NO_NATIVE_CODE = frozenset({
    "test_bundled_servers_stop.py",
    "test_catalog_server.py",
    "test_codegen.py",
    "test_cp_schema.py",
    "test_cp_server.py",
    "test_fs_servers.py",
    "test_harness.py",
    "test_schema.py",
    "test_server_runner.py",
    "test_uc_client_codegen.py",
})


def pytest_collection_modifyitems(items):
    for item in items:
        if item.path.name in INTERPRETER_NEUTRAL:
            item.add_marker(pytest.mark.interpreter_neutral)
        if item.path.name in NO_NATIVE_CODE:
            item.add_marker(pytest.mark.no_native_code)


# -- lost wake-ups ------------------------------------------------------------------
# Each extension module links a copy of the runtime of its own, which counts
# the wake-ups lost by the calls made through that module alone: `_client`'s
# is read through the symbol its test build exports, the test-only modules'
# through their own functions.


@functools.cache
def _exported_lost_wakeups(path: str):
    try:
        read = ctypes.CDLL(path).sdk_testing_lost_wakeups
    except AttributeError:
        raise RuntimeError(f"{path} exports no count of lost wake-ups (built without SDK_BUILD_TESTS?)") from None
    read.argtypes = []
    read.restype = ctypes.c_uint64
    return read


_LOST_WAKEUPS = {
    "_client": lambda module: _exported_lost_wakeups(module.__file__)(),
    "_client_pytest": lambda module: module.lost_wakeups(),
    "_http_testing": lambda module: module.lost_wakeups(),
}


def lost_wakeups() -> dict[str, int]:
    """The wake-ups lost so far, by module, for each one loaded."""
    return {name: read(sys.modules[name]) for name, read in _LOST_WAKEUPS.items() if name in sys.modules}


@pytest.fixture(autouse=True)
def _no_lost_wakeups():
    """Every exchange's waiting caller is woken by whoever hands it work (a
    connection made, a reply): a sleep that ran out its time with work
    waiting fails the test, whichever module's calls it was in."""
    before = lost_wakeups()
    yield
    lost = {name: n - before.get(name, 0) for name, n in lost_wakeups().items() if n != before.get(name, 0)}
    assert not lost, f"a blocking caller slept out its time although work was waiting (wake-ups lost: {lost})"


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


# -- crafted-bytes servers ----------------------------------------------------------
# Servers that answer with exactly the bytes a test scripts
# (tests/servers/crafted_server.py): plain HTTP/1.1, HTTP/1.1 over TLS, and
# HTTP/2 over TLS (ALPN h2, http/1.1). Each test module that takes one gets its
# own (module scope); the fixtures without the underscore reset it (requests,
# replies, handler) before the test, and for TLS the client trusts its
# throwaway CA through SSL_CERT_FILE.


@pytest.fixture(scope="module")
def _crafted_h1_server():
    with CraftedServer() as s:
        yield s


@pytest.fixture(scope="module")
def _crafted_h1_tls_server():
    with CraftedServer(tls=True, alpn=("http/1.1",)) as s:
        yield s


@pytest.fixture(scope="module")
def _crafted_h2_server():
    with CraftedServer(tls=True) as s:
        yield s


@pytest.fixture
def crafted_h1_server(_crafted_h1_server):
    """The crafted server over plain HTTP/1.1, reset."""
    _crafted_h1_server.reset()
    return _crafted_h1_server


@pytest.fixture
def crafted_h1_tls_server(_crafted_h1_tls_server, monkeypatch):
    """The crafted server over HTTP/1.1 with TLS (ALPN http/1.1 only), reset
    and trusted."""
    monkeypatch.setenv("SSL_CERT_FILE", _crafted_h1_tls_server.ca_file)
    _crafted_h1_tls_server.reset()
    return _crafted_h1_tls_server


@pytest.fixture
def crafted_h2_server(_crafted_h2_server, monkeypatch):
    """The crafted server over HTTP/2 with TLS, reset and trusted."""
    monkeypatch.setenv("SSL_CERT_FILE", _crafted_h2_server.ca_file)
    _crafted_h2_server.reset()
    return _crafted_h2_server


__all__ = ["CatalogServer", "CraftedServer", "Reply", "ScriptedServer"]


class Tinyproxy:
    """A real HTTP proxy (tinyproxy) on a loopback port; its log records
    every request it forwarded."""

    def __init__(self, workdir: str) -> None:
        import socket

        sock = socket.socket()
        sock.bind(("127.0.0.1", 0))
        self.port = sock.getsockname()[1]
        sock.close()
        self.log_file = os.path.join(workdir, "tinyproxy.log")
        self.conf = os.path.join(workdir, "tinyproxy.conf")
        with open(self.conf, "w") as f:
            f.write(
                f"Port {self.port}\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\n"
                f'LogFile "{self.log_file}"\nLogLevel Info\nMaxClients 200\n'
            )
        self.proc = None

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def start(self) -> "Tinyproxy":
        import shutil
        import socket
        import subprocess
        import time

        exe = shutil.which("tinyproxy") or "/usr/bin/tinyproxy"
        self.proc = subprocess.Popen([exe, "-d", "-c", self.conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return self
            except OSError:
                time.sleep(0.02)
        raise RuntimeError("tinyproxy did not start")

    def log(self) -> str:
        try:
            with open(self.log_file) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop(self) -> None:
        if self.proc:
            self.proc.terminate()
            self.proc.wait(10)


@pytest.fixture(scope="session")
def _tinyproxy(tmp_path_factory):
    import shutil

    if not (shutil.which("tinyproxy") or os.path.exists("/usr/bin/tinyproxy")):
        pytest.skip("tinyproxy is not installed")
    p = Tinyproxy(str(tmp_path_factory.mktemp("tinyproxy"))).start()
    yield p
    p.stop()


@pytest.fixture
def tinyproxy(_tinyproxy, monkeypatch):
    """A tinyproxy on loopback; the proxy variables of the environment are
    cleared so that each test sets only what it means."""
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "REQUEST_METHOD"):
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.lower(), raising=False)
    yield _tinyproxy
