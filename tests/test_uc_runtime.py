"""The catalog family's blocking bridge, seen from Python: other Python
threads run while a call waits on the network. (Calls side by side and
paging are in test_uc_client.py, forked children in test_fork.py.)"""
import threading
import time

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
