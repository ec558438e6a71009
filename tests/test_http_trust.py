"""The certificates a client trusts are read when it is made: a change of
SSL_CERT_FILE or SSL_CERT_DIR, or of the file or directory they name, is
seen by the next client made, although clients made from unchanged
material share one store; and many threads making clients and calling over
TLS at once share it safely."""
from __future__ import annotations

import os
import shutil
import subprocess
import threading

import pytest

from tests.servers.harness import Reply

H = pytest.importorskip("_http_testing")

from tests.http_checks import _no_lost_wakeups, _no_proxy_env  # noqa: E402,F401  (run around every test)


@pytest.fixture
def other_ca(tmp_path) -> str:
    """A CA file that does not hold the server's CA."""
    import trustme

    path = str(tmp_path / "other.pem")
    trustme.CA().cert_pem.write_to_path(path)
    return path


def accepted(server) -> bool:
    """Whether a client made now completes a call to the TLS server."""
    server.script(Reply(200, b"ok"))
    r = H.send(H.new_client(max_retries=0), "GET", server.url)
    server.reset()
    return r["ok"]


def rehash(dir: str) -> None:
    openssl = shutil.which("openssl")
    if not openssl:
        pytest.skip("openssl is not installed")
    subprocess.run([openssl, "rehash", dir], check=True, capture_output=True)


def read(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def write(path: str, data: bytes) -> None:
    with open(path, "wb") as f:
        f.write(data)


def replace(path: str, data: bytes) -> None:
    write(path + ".new", data)
    os.replace(path + ".new", path)


# Each case: steps run in turn against one TLS server, each a change of the
# environment or of a file followed by whether a client made then is
# accepted. `ca` is the server's CA file, `other` a file of another CA,
# `file` and `dir` paths of the test's own.
STEPS = {
    "file set, then unset": [
        (lambda e: e.set_file(e.ca), True),
        (lambda e: e.unset_file(), False),
    ],
    "file set to another CA, then to the server's": [
        (lambda e: e.set_file(e.other), False),
        (lambda e: e.set_file(e.ca), True),
        (lambda e: e.set_file(e.other), False),
    ],
    "file replaced by a new one under the same name": [
        (lambda e: (replace(e.file, read(e.other)), e.set_file(e.file)), False),
        (lambda e: replace(e.file, read(e.ca)), True),
        (lambda e: replace(e.file, read(e.other)), False),
    ],
    "file rewritten in place": [
        (lambda e: (write(e.file, read(e.ca)), e.set_file(e.file)), True),
        (lambda e: write(e.file, read(e.other)), False),
        (lambda e: write(e.file, read(e.other) + read(e.ca)), True),
    ],
    "directory set, then another, then unset": [
        (lambda e: (e.unset_file(), e.fill_dir(e.dir, e.ca), e.set_dir(e.dir)), True),
        (lambda e: e.set_dir(e.empty_dir), False),
        (lambda e: e.set_dir(e.dir), True),
        (lambda e: e.unset_dir(), False),
    ],
    "certificate added to the directory": [
        (lambda e: (e.unset_file(), e.set_dir(e.dir)), False),
        (lambda e: e.fill_dir(e.dir, e.ca), True),
    ],
}


class Env:
    def __init__(self, monkeypatch, tmp_path, ca: str, other: str) -> None:
        self.mp = monkeypatch
        self.ca, self.other = ca, other
        self.file = str(tmp_path / "bundle.pem")
        self.dir = str(tmp_path / "certs")
        self.empty_dir = str(tmp_path / "empty")
        os.makedirs(self.dir)
        os.makedirs(self.empty_dir)

    def set_file(self, path: str) -> None:
        self.mp.setenv("SSL_CERT_FILE", path)

    def unset_file(self) -> None:
        self.mp.delenv("SSL_CERT_FILE", raising=False)

    def set_dir(self, path: str) -> None:
        self.mp.setenv("SSL_CERT_DIR", path)

    def unset_dir(self) -> None:
        self.mp.delenv("SSL_CERT_DIR", raising=False)

    def fill_dir(self, dir: str, ca: str) -> None:
        shutil.copy(ca, os.path.join(dir, "ca.pem"))
        rehash(dir)


@pytest.mark.parametrize("case", list(STEPS))
def test_a_change_of_the_certificates_is_seen_by_the_next_client(tls_server, other_ca, monkeypatch, tmp_path, case):
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    env = Env(monkeypatch, tmp_path, tls_server.ca_file, other_ca)
    for i, (change, expected) in enumerate(STEPS[case]):
        change(env)
        assert accepted(tls_server) == expected, f"step {i + 1}"


def test_clients_made_from_the_same_material_agree(tls_server):
    # Many clients in a row on one shared store, each on its own connection.
    for _ in range(20):
        assert accepted(tls_server)


def test_32_threads_make_clients_and_call_at_once(tls_server):
    n = 32
    barrier = threading.Barrier(n)
    results: list = [None] * n

    def run(i: int) -> None:
        barrier.wait()
        client = H.new_client(max_retries=0)
        results[i] = H.send(client, "GET", tls_server.url)

    tls_server.handler = lambda req: Reply(200, b"ok")
    threads = [threading.Thread(target=run, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [(r["ok"], r.get("status"), r.get("body")) for r in results] == [(True, 200, b"ok")] * n
    assert len(tls_server.requests) == n and tls_server.connections() == n
