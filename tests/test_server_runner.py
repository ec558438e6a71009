"""The bundled servers run standalone (`run_standalone`, as the quickstart
starts them): started again on the port a run just served, the runner comes
up at once although that run's connections still sit in TIME_WAIT on the
port; a port a live listener holds is still refused."""
from __future__ import annotations

import errno
import os
import signal
import socket
import subprocess
import sys
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUNNER = os.path.join(ROOT, "tests", "servers", "catalog_server.py")
PREFIX = "/api/2.1/unity-catalog/"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Runner:
    """The catalog server's runner as a process on `port`: `line` is the first
    line it printed ("" when it ended without one)."""

    def __init__(self, port: int) -> None:
        self.port = port
        self.proc = subprocess.Popen([sys.executable, RUNNER, "--port", str(port)],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.line = self.proc.stdout.readline().strip()

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()

    def __enter__(self) -> "Runner":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()


def get_closed_by_server(port: int) -> bytes:
    """One request on a connection of its own that the server closes once it
    answered (so the server's end of it is the one left in TIME_WAIT); the
    reply's status."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
        c.sendall(f"GET {PREFIX}catalogs HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while chunk := c.recv(65536):
            data += chunk
    return int(data.split(b" ", 2)[1])


def server_time_waits(port: int) -> int | None:
    """How many TCP connections whose local end is 127.0.0.1:`port` are in
    TIME_WAIT; None where /proc/net/tcp cannot tell."""
    try:
        with open("/proc/net/tcp") as f:
            rows = f.read().splitlines()[1:]
    except OSError:
        return None
    local = f"0100007F:{port:04X}"
    return sum(1 for row in rows if row.split()[1] == local and row.split()[3] == "06")


@pytest.mark.timeout(60)
def test_a_runner_starts_again_at_once_on_the_port_it_just_served():
    port = free_port()
    with Runner(port) as first:
        assert first.line.startswith("catalog server: http://127.0.0.1:"), first.line
        for _ in range(3):
            assert get_closed_by_server(port) == 200
    # The first run's connections are still in TIME_WAIT on the port.
    waits = server_time_waits(port)
    assert waits is None or waits > 0
    began = time.monotonic()
    with Runner(port) as again:
        took = time.monotonic() - began
        err = "" if again.proc.poll() is None else again.proc.stderr.read()
        assert again.line == f"catalog server: http://127.0.0.1:{port}{PREFIX}", err
        assert took < 5
        assert get_closed_by_server(port) == 200


def _listener(host: str, reuse: bool):
    def hold(port: int) -> socket.socket:
        s = socket.socket()
        if reuse:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((host, port))
        s.listen()
        return s
    return hold


# What holds the port: another runner serving on it, or a bare listener with
# and without SO_REUSEADDR (the runner's check sets it), on loopback or on
# every address.
HOLDERS = {
    "another runner": Runner,
    "listener on loopback": _listener("127.0.0.1", reuse=False),
    "listener on loopback, SO_REUSEADDR": _listener("127.0.0.1", reuse=True),
    "listener on every address, SO_REUSEADDR": _listener("0.0.0.0", reuse=True),
}


@pytest.mark.timeout(60)
@pytest.mark.parametrize("holder", list(HOLDERS))
def test_a_port_a_live_listener_holds_is_refused(holder):
    port = free_port()
    with HOLDERS[holder](port) as held:
        if isinstance(held, Runner):
            assert held.line.startswith("catalog server: "), held.line
        with Runner(port) as second:
            assert second.proc.wait(10) == 1
            assert second.line == ""
            assert second.proc.stderr.read() == f"catalog server: cannot listen on port {port}: Address already in use\n"
        if isinstance(held, Runner):  # the runner that was there still serves
            assert get_closed_by_server(port) == 200


@pytest.mark.timeout(60)
def test_a_server_started_on_a_port_a_live_listener_holds_raises():
    # The runner's check and the server's own start both guard the port: a
    # start that failed to bind does not pass for one that serves, though
    # the listener there answers. Tried again and again: the two raced.
    from tests.servers.harness import ScriptedServer

    with _listener("127.0.0.1", reuse=True)(free_port()) as held:
        for _ in range(20):
            server = ScriptedServer(port=held.getsockname()[1])
            with pytest.raises(OSError) as raised:
                server.start()
            assert raised.value.errno == errno.EADDRINUSE
