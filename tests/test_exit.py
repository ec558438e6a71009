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


# A thread held inside OpenSSL for good: its call's TLS handshake opens the
# file a certificate directory names for the server's CA, a FIFO no one
# writes. The transport's own directory lookup opens it without waiting (the
# call then ends, untrusted); OpenSSL's own lookup, switched in through a
# test seam, waits there as it would on a file of a hung network mount. The
# process's exit must end all the same, with its status: a thread still
# inside after a few seconds leaves OpenSSL's exit clean-up to the ending
# process.
HELD = """
import os, sys, threading, time, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # a fork with threads running is the point
url, module, lookup = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path[:0] = sys.argv[4:]
ended = []
if module == "_client":
    import _client
    def call():
        try:
            _client.UnityCatalogClient(url).list_catalogs()
        except Exception:
            pass
        ended.append(True)
else:
    import _http_testing as H
    H.set_openssl_reads_cert_dir(lookup == "openssl")
    def call():
        H.send(H.new_client(max_retries=0), "GET", url)
        ended.append(True)
threading.Thread(target=call, daemon=True).start()
time.sleep(1.0)
print("ended" if ended else "held", flush=True)
"""


@pytest.fixture
def fifo_cert_dir(catalog_tls_server, tmp_path, monkeypatch):
    """SSL_CERT_DIR holding a FIFO under the name of the catalog server's CA
    (SSL_CERT_FILE unset)."""
    yield cert_dir_with_a_fifo(catalog_tls_server.ca_file, tmp_path, monkeypatch)


def cert_dir_with_a_fifo(ca_file, tmp_path, monkeypatch):
    import shutil
    openssl = shutil.which("openssl")
    if not openssl:
        pytest.skip("openssl is not installed")
    name = subprocess.run([openssl, "x509", "-noout", "-subject_hash", "-in", ca_file], check=True,
                          capture_output=True, text=True).stdout.strip()
    d = tmp_path / "certs"
    d.mkdir()
    os.mkfifo(d / f"{name}.0")
    monkeypatch.delenv("SSL_CERT_FILE", raising=False)
    monkeypatch.setenv("SSL_CERT_DIR", str(d))
    return str(d)


# `call`: how the call is after a second (a family's call, untrusted, is
# still being tried again then).
@pytest.mark.parametrize("module, lookup, call", [
    ("_client", "own", None),
    ("_http_testing", "own", "ended"),
    ("_http_testing", "openssl", "held"),
])
def test_the_exit_ends_while_a_thread_is_held_inside_openssl(catalog_tls_server, fifo_cert_dir, module, lookup,
                                                              call):
    paths = [os.path.dirname(_client.__file__), os.path.dirname(os.path.dirname(os.path.abspath(__file__)))]
    script = HELD + "sys.exit(3)\n"
    out = subprocess.run([sys.executable, "-c", script, catalog_tls_server.url, module, lookup, *paths],
                         capture_output=True, text=True, timeout=60)
    assert (out.returncode, out.stderr) == (3, ""), out.stdout
    if call:
        assert out.stdout == call + "\n"
