"""The process's exit while daemon threads are inside calls. OpenSSL's exit
clean-up frees its locks and tables: a thread still inside libcurl or OpenSSL
then would use them, so the exit must neither crash nor hang. And a daemon
thread whose call returns once the interpreter is finalizing is ended there
by the C library's forced unwind, which must go on unwinding, quietly."""
from __future__ import annotations

import collections
import os
import subprocess
import sys
import textwrap

import pytest

import _client
from tests.servers.crafted_server import Crafted, CraftedServer

# THREADS daemon threads call over and over, each call its own TLS handshake
# where the server closes each connection (or where each call makes a new
# client); the main thread returns after EXIT_DELAY seconds, while they are
# busy. With a finalizer that sleeps while the interpreter is finalizing,
# the calls that return meanwhile end their threads there.
SCRIPT = """
import os, sys, threading, time
url, per_call, linger = sys.argv[1], sys.argv[2] == "client", sys.argv[3] == "linger"
sys.path[:0] = sys.argv[4:]
import _client
THREADS = 4

def calls():
    client = _client.UnityCatalogClient(url)
    while True:
        if per_call:
            client = _client.UnityCatalogClient(url)
        try:
            client.list_catalogs()
        except Exception:
            pass

class Lingers:
    def __del__(self):
        time.sleep(0.2)  # run as the interpreter clears this module, finalizing

if linger:
    lingers = Lingers()
for _ in range(THREADS):
    threading.Thread(target=calls, daemon=True).start()
time.sleep(float(os.environ["EXIT_DELAY"]))
"""

AT_ONCE = 6


@pytest.fixture(scope="module")
def closing_server():
    """HTTP/1.1 over TLS; every reply ends by closing the connection."""
    with CraftedServer(tls=True, alpn=("http/1.1",)) as s:
        s.default_reply = Crafted(headers=[("content-type", "application/json")], body=b'{"catalogs": []}',
                                  framing="close")
        yield s


def exits(server, runs, per_call="connection", linger=False):
    """Runs the script `runs` times, AT_ONCE at a time: how many runs ended
    how, and the first few that exited other than at once, quietly and 0."""
    paths = [os.path.dirname(_client.__file__), os.path.dirname(os.path.dirname(os.path.abspath(__file__)))]
    env = dict(os.environ, SSL_CERT_FILE=server.ca_file)
    argv = [sys.executable, "-c", textwrap.dedent(SCRIPT), server.url, per_call, "linger" if linger else "-", *paths]
    outcomes = collections.Counter()
    failures = []
    running = []

    def reap(p):
        try:
            _, err = p.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            p.kill()
            _, err = p.communicate()
            outcomes["hung"] += 1
            failures.append(("hung", err[-2000:]))
            return
        quiet = p.returncode == 0 and not err
        outcomes["quiet" if quiet else p.returncode] += 1
        if not quiet and len(failures) < 3:
            failures.append((p.returncode, err[-2000:]))

    for i in range(runs):
        if len(running) == AT_ONCE:
            reap(running.pop(0))
        env["EXIT_DELAY"] = str(0.2 + (i % 5) * 0.05)
        running.append(subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True))
    for p in running:
        reap(p)
    return outcomes, failures


# The crash this guards against came in about one run in ten (SIGSEGV in
# OpenSSL's error strings, its lock freed under a curl call): RUNS makes its
# absence telling. SDK_EXIT_RUNS raises it for a stress run.
RUNS = int(os.environ.get("SDK_EXIT_RUNS", "80"))


@pytest.mark.parametrize("per_call", ["connection", "client"])
def test_daemon_threads_mid_call_at_exit_neither_crash_nor_hang_it(request, closing_server, per_call):
    # A new connection per call (the server closes each), or a new client per
    # call (HTTP/2).
    server = closing_server if per_call == "connection" else request.getfixturevalue("catalog_tls_server")
    outcomes, failures = exits(server, RUNS, per_call)
    assert outcomes == {"quiet": RUNS}, (outcomes, failures)


def test_daemon_threads_ended_while_the_interpreter_finalizes_leave_quietly(closing_server):
    runs = AT_ONCE
    outcomes, failures = exits(closing_server, runs, linger=True)
    assert outcomes == {"quiet": runs}, (outcomes, failures)
