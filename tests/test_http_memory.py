"""Memory a client keeps after bursts of concurrent calls. An https request
gets a receive buffer of 128 KiB (room for the largest HTTP/2 head, see
docs/transport.md rule 5); libcurl 7.88 frees a transfer's buffer when the
transfer ends only if no other transfer uses its connection, so over HTTP/2
most handles of a burst would keep theirs while they wait in the shard's
cache. The heap a client holds after bursts over HTTP/2 must stay within
what the same bursts over HTTP/1.1 (TLS, the same buffer, whose connections
are never shared) leave, measured in the same run, each in a fresh child
process (the heap in use, as glibc's mallinfo2 counts it)."""
from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap

import pytest

from tests.conftest import BUILD_DIR, ROOT
from tests.http_checks import _no_proxy_env  # noqa: F401 (no proxy of the machine's reaches the child)
from tests.servers.crafted_server import Crafted, CraftedServer

CALLS = 500
BURSTS = 3

CHILD = textwrap.dedent(
    """
    import ctypes, json, sys
    sys.path.insert(0, sys.argv[1])
    import _http_testing as H

    class Info(ctypes.Structure):
        _fields_ = [(f, ctypes.c_size_t) for f in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                  "fsmblks", "uordblks", "fordblks", "keepcost")]

    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = Info

    def heap():
        m = libc.mallinfo2()
        return m.uordblks + m.hblkhd

    url, calls, bursts = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    client = H.new_client()
    errors, _ = H.send_many(client, url, 4)
    assert not errors, errors
    before = heap()
    for _ in range(bursts):
        errors, _ = H.send_many(client, url, calls)
        assert not errors, errors[:3]
    versions = {H.send(client, "GET", url)["version"]}
    print(json.dumps({"growth": heap() - before, "versions": sorted(versions)}), flush=True)
    """
)


def heap_growth(alpn: tuple[str, ...]) -> dict:
    with CraftedServer(tls=True, alpn=alpn) as s:
        s.handler = lambda rec: Crafted(200, [("content-type", "application/octet-stream")], b"x" * 1000)
        env = dict(os.environ, SSL_CERT_FILE=s.ca_file, PYTHONPATH=ROOT)
        proc = subprocess.run(
            [sys.executable, "-c", CHILD, os.path.join(BUILD_DIR, "python"), s.url, str(CALLS), str(BURSTS)],
            env=env, capture_output=True, text=True, timeout=240)
        assert proc.returncode == 0, proc.stderr
        return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="glibc's mallinfo2")
def test_bursts_over_http2_leave_no_more_heap_than_over_http1():
    try:
        import ctypes

        ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        pytest.skip("no mallinfo2 (not glibc 2.33 or later)")
    h2 = heap_growth(("h2", "http/1.1"))
    h1 = heap_growth(("http/1.1",))
    assert h2["versions"] == ["HTTP/2"] and h1["versions"] == ["HTTP/1.1"], (h2, h1)
    # Kept 128 KiB buffers would be some 60 MiB here, several times what
    # HTTP/1.1's bursts leave (the cached handles and connections).
    assert h2["growth"] <= 1.1 * h1["growth"] + (1 << 20), (h2, h1)
