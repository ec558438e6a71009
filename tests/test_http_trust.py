"""The certificates a client trusts are read when it is made: a change of
SSL_CERT_FILE or SSL_CERT_DIR, or of the file or directory they name, is
seen by the next client made, although clients made from unchanged
material share one store; the file's trust settings and the spellings of
names OpenSSL takes as equal count as OpenSSL counts them; and many threads
making clients and calling over TLS at once share one store safely."""
from __future__ import annotations

import base64
import datetime
import os
import shutil
import socket
import ssl
import subprocess
import threading
import time

import pytest

from tests.servers.harness import Reply, read_request_head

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


def rewrite_in_place(path: str, data: bytes) -> None:
    """Rewrites the file through the same inode, gives it its size (padding
    with newlines, which PEM ignores) and then its modification time back:
    only its change time shows it changed."""
    st = os.stat(path)
    assert len(data) <= st.st_size
    with open(path, "r+b") as f:
        f.write(data + b"\n" * (st.st_size - len(data)))
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
    assert os.stat(path).st_size == st.st_size


# ---------------------------------------------------------------------------
# Certificates made by the tests: DER read and written by hand where a case
# needs BER, trust settings as OpenSSL writes them.

def _tlv(tag: int, content: bytes) -> bytes:
    n = len(content)
    if n < 0x80:
        return bytes([tag, n]) + content
    length = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(length)]) + length + content


def _children(content: bytes) -> list[bytes]:
    out = []
    while content:
        n, head = content[1], 2
        if n & 0x80:
            k = n & 0x7F
            n, head = int.from_bytes(content[2:2 + k], "big"), 2 + k
        out.append(content[:head + n])
        content = content[head + n:]
    return out


def _tlv_content(element: bytes) -> bytes:
    n, head = element[1], 2
    if n & 0x80:
        k = n & 0x7F
        head = 2 + k
    return element[head:]


def _reversed_rdns(name: bytes) -> bytes:
    """A Name with each multi-valued RDN's parts in reverse order (out of DER's
    order for a SET OF, which BER allows)."""
    sets = [_tlv(0x31, b"".join(reversed(_children(_tlv_content(s))))) for s in _children(_tlv_content(name))]
    return _tlv(0x30, b"".join(sets))


def _with_issuer(cert, issuer_der: bytes, key) -> bytes:
    """`cert`'s DER with the issuer name replaced, signed again with `key`."""
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.hazmat.primitives.serialization import Encoding

    tbs, alg, _ = _children(_tlv_content(cert.public_bytes(Encoding.DER)))
    fields = _children(_tlv_content(tbs))
    fields[3] = issuer_der  # after the version, the serial number and the algorithm
    tbs = _tlv(0x30, b"".join(fields))
    signature = key.sign(tbs, ec.ECDSA(hashes.SHA256()))
    return _tlv(0x30, tbs + alg + _tlv(0x03, b"\0" + signature))


def pem(der: bytes, label: str = "CERTIFICATE") -> bytes:
    body = base64.encodebytes(der).replace(b"\n", b"")
    lines = b"\n".join(body[i:i + 64] for i in range(0, len(body), 64))
    return b"-----BEGIN %s-----\n%s\n-----END %s-----\n" % (label.encode(), lines, label.encode())


_SERVER_AUTH = bytes.fromhex("06082b06010505070301")  # 1.3.6.1.5.5.7.3.1
_CLIENT_AUTH = bytes.fromhex("06082b06010505070302")  # 1.3.6.1.5.5.7.3.2


def trusted(ca_file: str, trust: bytes = b"", reject: bytes = b"") -> bytes:
    """The first certificate of `ca_file` as a "TRUSTED CERTIFICATE" block:
    trusted for the uses in `trust`, distrusted for those in `reject` (DER
    object identifiers, end to end), as `openssl x509 -trustout` writes it."""
    der = ssl.PEM_cert_to_DER_cert(read(ca_file).decode())
    aux = (_tlv(0x30, trust) if trust else b"") + (_tlv(0xA0, reject) if reject else b"")
    return pem(der + _tlv(0x30, aux), "TRUSTED CERTIFICATE")


class Site:
    """A TLS server on loopback (HTTP/1.1, one short reply a connection)
    presenting a chain made by the test, and the file of its CA."""

    def __init__(self, tmp: str, label: str, chain: bytes, key: bytes, ca: bytes) -> None:
        self.ca_file = os.path.join(tmp, f"{label}-ca.pem")
        write(self.ca_file, ca)
        cert_file, key_file = os.path.join(tmp, f"{label}.pem"), os.path.join(tmp, f"{label}.key")
        write(cert_file, chain)
        write(key_file, key)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert_file, key_file)
        self.sock = ctx.wrap_socket(socket.create_server(("127.0.0.1", 0)), server_side=True,
                                    do_handshake_on_connect=False)
        self.url = f"https://localhost:{self.sock.getsockname()[1]}/"
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self) -> None:
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                try:
                    conn.settimeout(10)
                    conn.do_handshake()
                    read_request_head(conn)
                    conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\nconnection: close\r\n\r\nok")
                except (OSError, ssl.SSLError):
                    pass  # a client that refused the chain

    def script(self, *replies) -> None:
        pass  # it answers every request alike

    def reset(self) -> None:
        pass

    def close(self) -> None:
        self.sock.close()


def _sites(tmp: str) -> dict[str, Site]:
    """Servers whose certificates name their CA in spellings OpenSSL takes as
    equal to the CA's own: a multi-valued RDN with its parts in the other
    (BER) order, and with case and spaces that change their DER order."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    def name(o: str, ou: str) -> x509.Name:
        return x509.Name([x509.RelativeDistinguishedName(
            [x509.NameAttribute(NameOID.ORGANIZATION_NAME, o), x509.NameAttribute(NameOID.ORGANIZATIONAL_UNIT_NAME, ou)])])

    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key, leaf_key = ec.generate_private_key(ec.SECP256R1()), ec.generate_private_key(ec.SECP256R1())
    ca_name = name("Acme", "Ops")
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name).public_key(ca_key.public_key())
          .serial_number(1).not_valid_before(now - datetime.timedelta(hours=1))
          .not_valid_after(now + datetime.timedelta(days=1))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
          .sign(ca_key, hashes.SHA256()))

    def leaf(issuer: x509.Name):
        return (x509.CertificateBuilder().subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
                .issuer_name(issuer).public_key(leaf_key.public_key()).serial_number(2)
                .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=1))
                .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost")]), critical=False)
                .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
                .sign(ca_key, hashes.SHA256()))

    der = serialization.Encoding.DER
    plain = leaf(ca_name)
    reversed_issuer = _with_issuer(plain, _reversed_rdns(ca_name.public_bytes()), ca_key)
    folded = leaf(name("acme", "OPS   ")).public_bytes(der)
    key = leaf_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                 serialization.NoEncryption())
    ca_pem = ca.public_bytes(serialization.Encoding.PEM)
    return {
        "rdn-reversed": Site(tmp, "rdn-reversed", pem(reversed_issuer), key, ca_pem),
        "rdn-folded": Site(tmp, "rdn-folded", pem(folded), key, ca_pem),
    }


@pytest.fixture(scope="module")
def sites(tmp_path_factory):
    made = _sites(str(tmp_path_factory.mktemp("sites")))
    yield made
    for site in made.values():
        site.close()


# Each case: the server it calls ("tls": the suite's TLS server; else one of
# `sites`) and steps run in turn, each a change of the environment or of a
# file followed by whether a client made then is accepted. `ca` is the
# server's CA file, `other` a file of another CA, `file` and `dir` paths of
# the test's own.
CASES = {
    "file set, then unset": ("tls", [
        (lambda e: e.set_file(e.ca), True),
        (lambda e: e.unset_file(), False),
    ]),
    "file set to another CA, then to the server's": ("tls", [
        (lambda e: e.set_file(e.other), False),
        (lambda e: e.set_file(e.ca), True),
        (lambda e: e.set_file(e.other), False),
    ]),
    "file replaced by a new one under the same name": ("tls", [
        (lambda e: (replace(e.file, read(e.other)), e.set_file(e.file)), False),
        (lambda e: replace(e.file, read(e.ca)), True),
        (lambda e: replace(e.file, read(e.other)), False),
    ]),
    "file rewritten in place": ("tls", [
        (lambda e: (write(e.file, read(e.ca)), e.set_file(e.file)), True),
        (lambda e: write(e.file, read(e.other)), False),
        (lambda e: write(e.file, read(e.other) + read(e.ca)), True),
    ]),
    "file rewritten in place, its size and modification time kept": ("tls", [
        (lambda e: (write(e.file, read(e.ca) + b"\n" * 64), e.age(e.file), e.set_file(e.file)), True),
        (lambda e: rewrite_in_place(e.file, read(e.other)), False),
        (lambda e: rewrite_in_place(e.file, read(e.ca)), True),
    ]),
    "file a device, a directory, then the CA's": ("tls", [
        (lambda e: e.set_file("/dev/zero"), False),
        (lambda e: e.set_file(e.dir), False),
        (lambda e: e.set_file(e.ca), True),
    ]),
    "directory set, then another, then unset": ("tls", [
        (lambda e: (e.unset_file(), e.fill_dir(e.dir, e.ca), e.set_dir(e.dir)), True),
        (lambda e: e.set_dir(e.empty_dir), False),
        (lambda e: e.set_dir(e.dir), True),
        (lambda e: e.unset_dir(), False),
    ]),
    "certificate added to the directory": ("tls", [
        (lambda e: (e.unset_file(), e.set_dir(e.dir)), False),
        (lambda e: e.fill_dir(e.dir, e.ca), True),
    ]),
    "the CA distrusted for servers, then the CA": ("tls", [
        (lambda e: e.set_file(e.bundle(trusted(e.ca, reject=_SERVER_AUTH), read(e.ca))), False),
    ]),
    "the CA, then the CA distrusted for servers": ("tls", [
        (lambda e: e.set_file(e.bundle(read(e.ca), trusted(e.ca, reject=_SERVER_AUTH))), True),
    ]),
    "the CA trusted for servers": ("tls", [
        (lambda e: e.set_file(e.bundle(trusted(e.ca, trust=_SERVER_AUTH))), True),
    ]),
    "the CA trusted for clients only": ("tls", [
        (lambda e: e.set_file(e.bundle(trusted(e.ca, trust=_CLIENT_AUTH))), False),
    ]),
    "the CA distrusted for clients only": ("tls", [
        (lambda e: e.set_file(e.bundle(trusted(e.ca, reject=_CLIENT_AUTH))), True),
    ]),
    "a block of the CA and another certificate": ("tls", [
        (lambda e: e.set_file(e.bundle(pem(e.der(e.ca) + e.der(e.other)))), True),
    ]),
    "a block of another certificate and the CA": ("tls", [
        (lambda e: e.set_file(e.bundle(pem(e.der(e.other) + e.der(e.ca)))), False),
    ]),
    "its CA's multi-valued RDN named with the parts in the other order": ("rdn-reversed", [
        (lambda e: e.set_file(e.ca), True),
    ]),
    "its CA's multi-valued RDN named in other case and spacing": ("rdn-folded", [
        (lambda e: e.set_file(e.ca), True),
    ]),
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

    def bundle(self, *blocks: bytes) -> str:
        """The test's file, holding `blocks`."""
        write(self.file, b"".join(blocks))
        return self.file

    def der(self, path: str) -> bytes:
        return ssl.PEM_cert_to_DER_cert(read(path).decode())

    def age(self, path: str) -> None:
        """Stamps the file a minute old, and waits until its change time is
        past the time a file may change unseen within."""
        t = time.time_ns() - 60 * 10**9
        os.utime(path, ns=(t, t))
        time.sleep(2.1)


@pytest.mark.parametrize("case", list(CASES))
def test_a_client_trusts_what_the_certificate_material_says_now(tls_server, sites, other_ca, monkeypatch,
                                                                 tmp_path, case):
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    site, steps = CASES[case]
    server = tls_server if site == "tls" else sites[site]
    env = Env(monkeypatch, tmp_path, server.ca_file, other_ca)
    for i, (change, expected) in enumerate(steps):
        change(env)
        assert accepted(server) == expected, f"step {i + 1}"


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


# A file under SSL_CERT_DIR's name for the server's CA whose open would wait
# for good (a FIFO no one writes; OpenSSL's own directory lookup opens it so,
# inside the TLS handshake) counts as a file that gives nothing: the call is
# not held, the search of that directory stops there (as OpenSSL's does at
# such a file) and goes on in the next directory. Each entry of `dirs`: a
# directory holding the FIFO as `<hash>.0`, the CA as `<hash>.0`, or both
# (the CA as `<hash>.1`).
@pytest.mark.timeout(60)
@pytest.mark.parametrize("dirs, expected", [
    (["fifo"], False),
    (["fifo", "ca"], True),
    (["ca", "fifo"], True),
    (["fifo+ca"], False),
])
def test_a_fifo_in_the_certificate_directory_does_not_hold_a_call(tls_server, monkeypatch, tmp_path, dirs, expected):
    hashed = tmp_path / "hashed"
    hashed.mkdir()
    shutil.copy(tls_server.ca_file, hashed / "ca.pem")
    rehash(str(hashed))
    (name,) = [n for n in os.listdir(hashed) if n.endswith(".0")]
    paths = []
    for i, kind in enumerate(dirs):
        d = tmp_path / f"dir{i}"
        d.mkdir()
        if "fifo" in kind:
            os.mkfifo(d / name)
        if "ca" in kind:
            shutil.copy(tls_server.ca_file, d / (name[:-1] + ("1" if "fifo" in kind else "0")))
        paths.append(str(d))
    monkeypatch.delenv("SSL_CERT_FILE", raising=False)
    monkeypatch.setenv("SSL_CERT_DIR", ":".join(paths))
    assert accepted(tls_server) == expected
