"""The catalog family's runtime and blocking bridge, seen from Python: calls
release the interpreter lock for their whole exchange, run side by side from
several threads, gather listings over every page, and refuse to run in a
child forked after the runtime was built."""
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


def test_calls_from_two_threads_run_side_by_side(catalog_server):
    # Each held request waits until the other has arrived: the second thread
    # can only send while the first waits with the interpreter lock released.
    c = client(catalog_server)
    c.create_catalog("main")
    catalog_server.hold(count=2, timeout=10)
    results, errors = [], []

    def get():
        try:
            results.append(c.catalog("main").get().name)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=get) for _ in range(2)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert errors == []
    assert results == ["main", "main"]
    assert catalog_server.hold_timeouts == 0
    assert time.monotonic() - start < 8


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


def test_listing_gathers_every_page_or_raises(catalog_server):
    c = client(catalog_server)
    for name in ("a", "b", "c", "d", "e"):
        c.create_catalog(name)
    catalog_server.page_size = 2
    assert [x.name for x in c.list_catalogs()] == ["a", "b", "c", "d", "e"]
    # A budget of 3 stops after the page that spends it; that page comes whole.
    assert [x.name for x in c.list_catalogs(max_results=3)] == ["a", "b", "c", "d"]
    assert c.list_shares() == []
    # A failure on a later page raises; nothing of the earlier pages is returned.
    catalog_server.reply_next(
        Reply(200, b'{"catalogs": [{"name": "x"}], "next_page_token": "t"}'),
        Reply(404, b'{"error_code": "RESOURCE_NOT_FOUND", "message": "gone"}'),
    )
    with pytest.raises(_client.NotFoundError, match="^Resource not found: gone$"):
        c.list_catalogs()


def test_a_server_that_repeats_its_page_token_cannot_hang_a_listing(catalog_server):
    c = client(catalog_server)
    page = b'{"catalogs": [{"name": "x"}], "next_page_token": "again"}'
    catalog_server.reply_next(*[Reply(200, page) for _ in range(3)])
    with pytest.raises(_client.GenericError, match='"again"'):
        c.list_catalogs()
    assert len(catalog_server.requests) == 2


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_child_forked_after_a_call_refuses_catalog_calls(catalog_server):
    c = client(catalog_server)
    c.list_catalogs()  # builds the runtime in this process
    parent = os.getpid()
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: report and leave at once
        lines = []
        try:
            for _ in range(2):
                try:
                    c.list_catalogs()
                    lines.append("returned")
                except BaseException as e:  # noqa: BLE001 - the abort is what we look for
                    lines.append(f"{type(e).__name__}|{isinstance(e, Exception)}|{e}")
            lines.append(str(_client.parse_uc_url("uc:///Tables/a/b/c")))
        finally:
            os.write(write_end, "\n".join(lines).encode())
            os._exit(0)
    os.close(write_end)
    os.waitpid(pid, 0)
    with os.fdopen(read_end) as f:
        report = f.read().split("\n")
    assert len(report) == 3, report
    for line in report[:2]:
        name, is_exception, message = line.split("|", 2)
        assert name == "NativeAbort"
        assert is_exception == "False"
        assert str(pid) in message and str(parent) in message
        assert message.index(str(pid)) < message.index(str(parent))
        assert "fork" in message
    assert report[2]  # parse_uc_url still works in the child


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
    paths = [os.path.dirname(_client.__file__), os.path.dirname(os.path.dirname(os.path.abspath(__file__)))]
    out = subprocess.run([sys.executable, "-c", script, catalog_server.url, *paths], capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["0", "1"]
