"""The catalog family's blocking bridge, seen from Python: other Python
threads run while a call waits on the network, and threads may end the
moment their retried calls return. (Calls side by side and paging are in
test_uc_client.py, forked children in test_fork.py.)"""
import threading
import time

import _client
import pytest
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
