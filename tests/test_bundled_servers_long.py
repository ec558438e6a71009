"""The bundled servers over many requests: a connection is answered however
many requests it has carried (hypercorn's own setting ends an HTTP/2
connection at its 1,000th request and leaves the streams it took unanswered)."""
from __future__ import annotations

import threading

import _client

# Twice the request count at which hypercorn ends a connection by default.
CALLS = 2000
# Only for a run that stalls: 2,000 calls take a few seconds, under the
# sanitizers and on busy processors longer, but never this long.
DEADLINE = 120


def test_one_client_makes_2000_calls_over_tls(catalog_tls_server):
    client = _client.UnityCatalogClient(catalog_tls_server.url)
    done = 0
    failed: list[BaseException] = []

    def calls() -> None:
        nonlocal done
        try:
            for _ in range(CALLS):
                client.list_catalogs()
                done += 1
        except BaseException as e:  # noqa: BLE001 - reported below
            failed.append(e)

    worker = threading.Thread(target=calls, name="calls", daemon=True)
    worker.start()
    worker.join(DEADLINE)
    assert not worker.is_alive(), f"stalled after {done} of {CALLS} calls"
    assert not failed, f"call {done + 1} of {CALLS} failed: {failed[0]!r}"
    # Each call's request reached the server once: none was left unanswered
    # (and sent again once its connection ended).
    received = len(catalog_tls_server.requests)
    assert received == CALLS, f"the server received {received} requests for {CALLS} calls"
