"""A socket curl wants watched is watched, in both directions, by the worker
or by the blocking callers that claim it.

On one HTTP/2 connection a blocking caller waits for a slow reply (it claims
the socket, watching it for reading) while a transfer run by the worker,
which no caller claims, uploads a large body. Once curl wants to write the
socket the reader must watch it for writing too: the worker leaves a claimed
socket alone, so otherwise nobody would, and the upload would stall until
something arrived for the reader. The server answers the reader only once it
has the whole upload, and sends nothing while it receives it (its flow
control windows are huge and it never acknowledges data), so nothing but
the watch for writing moves the upload on.

The client runs in a child process narrowed to one processor: its runtime
has one worker, so all its calls share one shard and one HTTP/2 connection.
The server runs in this process."""
from __future__ import annotations

import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import pytest

H = pytest.importorskip("_http_testing")
h2_config = pytest.importorskip("h2.config")

import h2.connection  # noqa: E402
import h2.events  # noqa: E402
import h2.settings  # noqa: E402

from tests.http_checks import _no_lost_wakeups, _no_proxy_env  # noqa: E402,F401  (run around every test)
from tests.servers.harness import _TlsFiles  # noqa: E402

UPLOAD = 32 << 20
# The server answers the slow call after this many seconds at the latest (a
# stalled upload moves on once the reader's reply arrives).
SLOW_AT_LATEST = 20.0
HUGE_WINDOW = 2**31 - 1

CHILD = textwrap.dedent(
    """
    import json, os, sys, threading, time
    url, cpu, marker, size = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    sys.path[:0] = sys.argv[5:]
    os.sched_setaffinity(0, [cpu])
    import _http_testing as H
    c = H.new_client(max_retries=0)
    warm = H.send(c, "GET", url + "warm")  # the connection every call shares
    print(json.dumps({"warm": [warm["ok"], warm.get("version")]}), flush=True)
    slow = {}

    def reader():
        r = H.send(c, "GET", url + "slow")
        slow.update(ok=r["ok"], status=r.get("status"), body=(r.get("body") or b"").decode())

    a = threading.Thread(target=reader)
    a.start()
    deadline = time.monotonic() + 10
    while not os.path.exists(marker) and time.monotonic() < deadline:  # the server has the slow call
        time.sleep(0.005)
    errors, _ = H.send_many(c, url + "upload", 1, b"u" * size)
    a.join(30)
    print(json.dumps({"upload_errors": errors, "reader": slow, "lost": H.lost_wakeups()}), flush=True)
    os._exit(0)
    """
)


class UploadServer:
    """HTTP/2 over TLS (ALPN h2 only), one thread per connection. "/slow" is
    answered right after the whole body of "/upload" has arrived (or after
    SLOW_AT_LATEST seconds); anything else at once. Its windows are as large
    as HTTP/2 allows and received data is never acknowledged, so the server
    sends nothing while an upload comes in; it reads slowly at first (the
    client's send buffer fills) and keeps its receive buffer small."""

    def __init__(self, marker: str) -> None:
        self.marker = marker
        self.tls = _TlsFiles()
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(self.tls.cert_file, self.tls.key_file)
        self.ctx.set_alpn_protocols(["h2"])
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
        self.port = self.listener.getsockname()[1]
        self.url = f"https://localhost:{self.port}/"
        self.received = 0  # bytes of the upload's body
        self.slow_answered = None  # "after upload" or "at the latest"
        self.sent_during_upload = 0  # writes between the upload's head and its end, the reader unanswered
        self.errors: list[BaseException] = []
        self._closing = False
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self) -> None:
        self._closing = True
        self.listener.close()

    def _accept(self) -> None:
        while not self._closing:
            try:
                raw, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(raw,), daemon=True).start()

    def _serve(self, raw: socket.socket) -> None:
        try:
            with self.ctx.wrap_socket(raw, server_side=True) as sock:
                self._run(sock)
        except (OSError, ssl.SSLError):
            pass
        except BaseException as e:  # noqa: BLE001  (reported by the test)
            self.errors.append(e)

    def _run(self, sock: ssl.SSLSocket) -> None:
        conn = h2.connection.H2Connection(h2_config.H2Configuration(client_side=False))
        conn.local_settings = h2.settings.Settings(
            client=False, initial_values={h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: HUGE_WINDOW})
        conn.initiate_connection()
        conn.increment_flow_control_window(HUGE_WINDOW - 65535)
        sock.sendall(conn.data_to_send())
        sock.settimeout(0.05)
        slow = None  # (stream, asked at)
        upload = None  # stream
        paused = False

        def answer(stream: int) -> None:
            conn.send_headers(stream, [(":status", "200"), ("content-length", "2")])
            conn.send_data(stream, b"ok", end_stream=True)

        while True:
            if slow and time.monotonic() - slow[1] > SLOW_AT_LATEST:
                answer(slow[0])
                self.slow_answered, slow = "at the latest", None
            try:
                data = sock.recv(1 << 16)
            except (socket.timeout, ssl.SSLWantReadError):
                data = None
            if data == b"":
                return
            for ev in conn.receive_data(data) if data else []:
                if isinstance(ev, h2.events.RequestReceived):
                    path = dict(ev.headers)[b":path"]
                    if path == b"/slow":
                        slow = (ev.stream_id, time.monotonic())
                        open(self.marker, "w").close()
                    elif path == b"/upload":
                        upload = ev.stream_id
                    else:
                        answer(ev.stream_id)
                elif isinstance(ev, h2.events.DataReceived) and ev.stream_id == upload:
                    self.received += len(ev.data)
                    if not paused:
                        paused = True
                        time.sleep(0.3)  # the client writes on into a full send buffer
                elif isinstance(ev, h2.events.StreamEnded) and ev.stream_id == upload:
                    answer(upload)
                    upload = None
                    if slow:
                        answer(slow[0])
                        self.slow_answered, slow = "after upload", None
            out = conn.data_to_send()
            if out:
                if upload is not None and self.slow_answered is None:
                    self.sent_during_upload += 1
                sock.sendall(out)


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs an affinity mask")
def test_a_readers_claim_does_not_stall_a_workers_upload_on_the_same_connection():
    with tempfile.TemporaryDirectory(prefix="sdk-watch-") as tmp:
        server = UploadServer(os.path.join(tmp, "slow-asked"))
        try:
            env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower() and k != "REQUEST_METHOD"}
            env["SSL_CERT_FILE"] = server.tls.ca_file
            paths = [os.path.dirname(H.__file__), os.path.dirname(os.path.dirname(os.path.abspath(__file__)))]
            out = subprocess.run([sys.executable, "-c", CHILD, server.url, str(min(os.sched_getaffinity(0))),
                                  server.marker, str(UPLOAD), *paths],
                                 env=env, capture_output=True, text=True, timeout=SLOW_AT_LATEST + 40)
        finally:
            server.close()
    lines = out.stdout.splitlines()
    assert out.returncode == 0 and len(lines) == 2, out.stdout + out.stderr
    warm, end = json.loads(lines[0]), json.loads(lines[1])
    assert warm == {"warm": [True, "HTTP/2"]}, warm
    assert not server.errors, server.errors
    assert end["upload_errors"] == [] and server.received == UPLOAD, (end, server.received)
    assert server.slow_answered == "after upload", "the upload stalled until the reader's reply came"
    # Nothing came from the server while the upload went on: only the
    # reader's watch for writing can have moved it.
    assert server.sent_during_upload == 0
    assert end["reader"] == {"ok": True, "status": 200, "body": "ok"}
    assert end["lost"] == 0
