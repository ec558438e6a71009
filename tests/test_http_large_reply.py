"""A reply holding one very long string value: its bytes are held at most
about twice at any moment (the body, then the result), measured as the peak
resident memory of a fresh interpreter that makes the one call."""
from __future__ import annotations

import json
import os
import socket
import subprocess
import sys
import textwrap
import threading

import pytest

from tests.conftest import BUILD_DIR, ROOT
from tests.servers.harness import read_request_head

SIZE = 200 * 2**20

pytestmark = pytest.mark.skipif(
    bool(os.environ.get("SDK_SANITIZER")), reason="the sanitizers' own bookkeeping changes the memory measured"
)


def serve_long_comment(srv: socket.socket, size: int, escaped: bool) -> None:
    """Answers one request with a catalog whose comment is `size` bytes,
    written in pieces (the server holds no copy of the body). An escaped
    comment starts with an escape, so the reader cannot hand out a view of
    the body and decodes the whole text into a buffer of its own."""
    head = b'{"name":"cat","comment":"' + (b"\\n" if escaped else b"")
    size -= 1 if escaped else 0
    tail = b'","owner":"me"}'
    conn, _ = srv.accept()
    with conn:
        if b"\r\n\r\n" not in read_request_head(conn):
            return
        length = len(head) + size + len(tail)
        conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: %d\r\n\r\n" % length)
        conn.sendall(head)
        piece = b"x" * (1 << 20)
        left = size
        while left:
            n = min(left, len(piece))
            conn.sendall(piece[:n])
            left -= n
        conn.sendall(tail)


CHILD = textwrap.dedent(
    """
    import json, resource, sys
    sys.path.insert(0, sys.argv[1])
    import _client

    def peak():
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

    client = _client.UnityCatalogClient(sys.argv[2])
    start = peak()
    info = client.catalog("cat").get()
    call = peak()
    length = len(info.comment)  # the getter copies the value out
    print(json.dumps({"start": start, "call": call, "peak": peak(), "length": length}))
    """
)


@pytest.mark.parametrize("escaped", [False, True], ids=["plain", "escaped"])
def test_long_string_value_is_held_at_most_about_twice(escaped):
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    srv.settimeout(120)
    server = threading.Thread(target=serve_long_comment, args=(srv, SIZE, escaped), daemon=True)
    server.start()
    url = f"http://127.0.0.1:{srv.getsockname()[1]}/"
    env = dict(os.environ)
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"):
        env.pop(name, None)
    out = subprocess.run(
        [sys.executable, "-c", CHILD, os.path.join(BUILD_DIR, "python"), url],
        capture_output=True, text=True, timeout=300, env=env, cwd=ROOT,
    )
    server.join(10)
    srv.close()
    assert out.returncode == 0, out.stderr
    m = json.loads(out.stdout.strip().splitlines()[-1])
    assert m["length"] == SIZE
    call, grown = m["call"] - m["start"], m["peak"] - m["start"]
    print(f"peak growth {call / 2**20:.0f} MiB in the call, {grown / 2**20:.0f} MiB with the value read out, "
          f"for a {SIZE / 2**20:.0f} MiB string value")
    # In the call: the body, then the result. Reading the value out copies
    # it once more, while the body is long gone.
    assert call <= 2.3 * SIZE, f"{call / 2**20:.0f} MiB held for a {SIZE / 2**20:.0f} MiB value"
    assert grown <= 2.3 * SIZE, f"{grown / 2**20:.0f} MiB held for a {SIZE / 2**20:.0f} MiB value"
