"""The catalog family's runtime and blocking bridge, seen from Python: other
Python threads run while a call waits on the network, a child forked after
the runtime was built refuses every catalog call (naming both process ids),
a child forked before any call works, and threads may end the moment their
retried calls return. (Calls side by side, paging and the other fork cases
are in test_uc_client.py.)"""
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _client
from tests.servers.harness import Reply


def client(server):
    return _client.UnityCatalogClient(server.url)


def test_python_threads_run_while_a_call_waits(catalog_server):
    c = client(catalog_server)
    catalog_server.reply_next(Reply(200, b'{"name": "slow"}', delay=1.0))
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    t = threading.Thread(target=tick)
    t.start()
    try:
        assert c.catalog("slow").get().name == "slow"
    finally:
        stop.set()
        t.join()
    assert len(ticks) > 20


FORK_AFTER_A_CALL = textwrap.dedent(
    """
    import os, sys
    sys.path[:0] = sys.argv[2:]
    import _client
    client = _client.UnityCatalogClient(sys.argv[1])
    client.list_catalogs()  # builds the runtime in this process
    parent = os.getpid()
    pid = os.fork()
    if pid == 0:
        for _ in range(2):  # every call is refused, not only the first
            try:
                client.list_catalogs()
                print("returned")
            except BaseException as e:
                print(type(e).__name__, isinstance(e, Exception), os.getpid(), parent, e, sep="|")
        sys.stdout.flush()
        os._exit(0)
    os.waitpid(pid, 0)
    """
)


@pytest.mark.parametrize("server_fixture", ["http_server", "tls_server"])
def test_threads_that_end_right_after_a_retried_call(server_fixture, request):
    """Short-lived threads, each making one call that a 503 makes retry and
    ending the moment it returns, over HTTP/1.1 and over HTTP/2 (where other
    threads read the shared connection's replies and hand them over): what a
    call leaves on other threads (its backoff timer's completion, a
    hand-over's wake-up) never reaches a thread that has ended. Without that
    the sanitizer build reports a use after free, and a loaded machine
    crashes."""
    server = request.getfixturevalue(server_fixture)
    seen, lock = set(), threading.Lock()

    def answer(rec):
        with lock:
            first = rec.raw_path not in seen
            seen.add(rec.raw_path)
        if first:
            return Reply.json({"error_code": "TEMPORARILY_UNAVAILABLE", "message": "busy"}, status=503)
        return Reply.json({"name": rec.raw_path.rsplit("/", 1)[-1]})

    server.handler = answer
    c = client(server)
    names = []
    total, at_once = 512, 64
    for start in range(0, total, at_once):
        threads = [threading.Thread(target=lambda n=f"c{i}": names.append(c.catalog(n).get().name))
                   for i in range(start, start + at_once)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert sorted(names) == sorted(f"c{i}" for i in range(total))
    assert len(server.requests) == 2 * total


def module_paths():
    return [os.path.dirname(_client.__file__), os.path.dirname(os.path.dirname(os.path.abspath(__file__)))]


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_child_forked_after_a_call_refuses_every_call(catalog_server):
    out = subprocess.run([sys.executable, "-c", FORK_AFTER_A_CALL, catalog_server.url, *module_paths()],
                         capture_output=True, text=True, timeout=60)
    lines = out.stdout.splitlines()
    assert len(lines) == 2, out.stdout + out.stderr
    for line in lines:
        name, is_exception, child, parent, message = line.split("|", 4)
        assert (name, is_exception) == ("NativeAbort", "False")
        # The child's process id comes first, then the one that built the runtime.
        assert message.index(child) < message.index(parent)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_child_forked_before_any_call_works(catalog_server):
    script = textwrap.dedent(
        """
        import os, sys
        sys.path[:0] = sys.argv[2:]
        import _client
        pid = os.fork()
        if pid == 0:
            try:
                _client.UnityCatalogClient(sys.argv[1]).create_catalog("from_child")
                os._exit(0)
            except BaseException:
                os._exit(3)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
        print(len(_client.UnityCatalogClient(sys.argv[1]).list_catalogs()))
        """
    )
    out = subprocess.run([sys.executable, "-c", script, catalog_server.url, *module_paths()], capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["0", "1"]
