"""The bundled servers run standalone stop promptly on SIGTERM, also while a
client holds a connection to them idle after a request, over TLS (HTTP/2
and HTTP/1.1) and plain HTTP/1.1. Such a client, as a connection pool does,
reads nothing: it never answers the server's close_notify."""
from __future__ import annotations

import os
import signal
import socket
import ssl
import subprocess
import sys
import time
from urllib.parse import urlsplit

import h2.config
import h2.connection
import h2.events
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVERS = ["catalog_server", "control_plane_server", "fs_server"]
# An idle connection once held a stop for 10 s (the runner's wait for the
# server's thread), a stop without one takes a fraction of a second.
STOP_BOUND = 5.0


class Standalone:
    """A bundled server's runner as a process on any free port."""

    def __init__(self, name: str, tls: bool) -> None:
        self.proc = subprocess.Popen([sys.executable, "-m", f"tests.servers.{name}", "--port", "0"] +
                                     (["--tls"] if tls else []),
                                     cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline().strip()
        assert ": http" in first, first + self.proc.stderr.read()
        self.url = urlsplit(first.split(": ", 1)[1])
        self.ca_file = self.proc.stdout.readline().split(" CA file ")[1].split(" (")[0] if tls else None

    def close(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


def request_then_idle(server: Standalone, alpn: str | None) -> socket.socket:
    """A connection that carried one request, answered, and is then held."""
    sock = socket.create_connection((server.url.hostname, server.url.port), timeout=10)
    if alpn:
        ctx = ssl.create_default_context(cafile=server.ca_file)
        ctx.set_alpn_protocols([alpn])
        sock = ctx.wrap_socket(sock, server_hostname=server.url.hostname)
        assert sock.selected_alpn_protocol() == alpn
    if alpn == "h2":
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        conn.send_headers(1, [(":method", "GET"), (":scheme", "https"), (":authority", server.url.netloc),
                              (":path", server.url.path)], end_stream=True)
        sock.sendall(conn.data_to_send())
        ended = False
        while not ended:
            data = sock.recv(65536)
            assert data, "the server closed the connection before it answered"
            for event in conn.receive_data(data):
                ended = ended or isinstance(event, h2.events.StreamEnded)
            sock.sendall(conn.data_to_send())
    else:
        sock.sendall(f"GET {server.url.path} HTTP/1.1\r\nHost: {server.url.netloc}\r\n\r\n".encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            assert chunk, "the server closed the connection before it answered"
            data += chunk
    return sock


@pytest.mark.timeout(90)
@pytest.mark.parametrize("alpn", ["h2", "http/1.1", None], ids=["tls-h2", "tls-http1.1", "plain-http1.1"])
@pytest.mark.parametrize("name", SERVERS)
def test_sigterm_stops_a_server_a_client_holds_an_idle_connection_to(name, alpn):
    server = Standalone(name, tls=alpn is not None)
    try:
        held = request_then_idle(server, alpn)
        began = time.monotonic()
        server.proc.send_signal(signal.SIGTERM)
        status = server.proc.wait(30)
        took = time.monotonic() - began
        held.close()
        assert status == 0, server.proc.stderr.read()
        assert took < STOP_BOUND, f"the stop took {took:.1f} s"
    finally:
        server.close()


@pytest.mark.timeout(120)
@pytest.mark.parametrize("name", SERVERS)
def test_sigterm_as_soon_as_the_url_is_printed_stops_the_server_cleanly(name):
    # A script may stop the server the moment it has read the URL; the
    # handler must already be in place then (the window is narrow, hence
    # the repeats).
    for _ in range(12):
        server = Standalone(name, tls=False)
        try:
            server.proc.send_signal(signal.SIGTERM)
            status = server.proc.wait(30)
            assert status == 0, server.proc.stderr.read()
        finally:
            server.close()


@pytest.mark.timeout(180)
@pytest.mark.parametrize("name", SERVERS + ["fs_fast_server"])
def test_a_stop_signal_sent_again_and_again_stops_the_server_once_cleanly(name):
    # A supervisor may send SIGTERM more than once, a user press Ctrl-C twice:
    # a stop signal landing while the runner is in its own code (a handler
    # setting an event the main thread waits on, its lock held) once left
    # the server running for good, about one start in five.
    for _ in range(8):
        server = Standalone(name, tls=False)
        try:
            end = time.monotonic() + 0.3
            while time.monotonic() < end and server.proc.poll() is None:
                try:
                    os.kill(server.proc.pid, signal.SIGTERM)
                except ProcessLookupError:
                    break
            status = server.proc.wait(30)
            assert status == 0, server.proc.stderr.read()
        finally:
            server.close()
