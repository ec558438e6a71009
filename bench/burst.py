#!/usr/bin/env python3
"""A burst of calls started together on a cold client, against pycurl's multi
handle with a burst of as many transfers, measured in the same run.

Each round makes a new `UnityCatalogClient` (no connection yet), starts `n`
threads that each wait on one barrier and then make one call,
`client.catalog("main").get()` (decoded into a "Catalog"), and times the
burst from the barrier's release to the last reply. The peer is a new pycurl
`CurlMulti` per round (multiplexing on) driving `n` new easy handles, each
with PIPEWAIT and HTTP/2 over TLS, fetching the same bytes: timed from
making the first handle to the last reply. Both sides talk to one nginx on
loopback (HTTP/2 over TLS, and plain HTTP/1.1, where each call needs a
connection of its own), set up as for bench/cold_path.py (loopback_nginx.py:
the same reply from memory, the same throwaway CA in the bundle both trust
through SSL_CERT_FILE, nginx on the last processor of the mask unless
`--shared`). nginx logs each request with its connection's serial number
and protocol and counts the connections it accepts (stub_status), so each
burst shows how many TCP connections it took: those that carried its
requests, and those accepted (a set-up raced and then dropped is counted
there only). nginx lets a connection carry 128 streams at once (its
default), so a burst of 400 needs more than one connection per shard.

A third wire is a server of the same nginx, on a port of its own, that lets
a connection carry only 8 streams at once (`http2_max_concurrent_streams 8`,
announced in its SETTINGS): a burst wants more connections, or a wait for
streams to end, and a stream past the limit is refused (RST_STREAM
REFUSED_STREAM, the connection kept) and has to be sent again. nginx logs
each refusal, and this wire's rows also show the streams refused per burst
(see loopback_nginx.py for when nginx refuses). The pycurl side runs as on
the other HTTP/2 wire: libcurl reads the server's limit from its SETTINGS
and keeps to it once read, and sends a refused stream again by itself.

Prints per wire and burst size the wall time of the burst (median of the
rounds, the fastest and slowest beside it), the connections per burst
(median, range), for both sides, and the ratio native/pycurl of the
medians; the sides take turns round by round. First, as the native side's
floor, the time from the barrier's release to the last of as many threads
making no call (the threads' wake-up through the interpreter lock).

    CLIENT_BUILD_DIR=build taskset -c 2-5 python3 bench/burst.py [--quick] [--shared]

Needs nginx (Debian: `apt-get install nginx-light`), pycurl and trustme.
"""
from __future__ import annotations

import gc
import os
import resource
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from loopback_nginx import PREFIX, find_nginx, placement, start  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("CLIENT_BUILD_DIR", os.path.join(ROOT, "build"))
PYPATH = os.path.join(BUILD if os.path.isabs(BUILD) else os.path.join(ROOT, BUILD), "python")
sys.path.insert(0, PYPATH)

QUICK = "--quick" in sys.argv
SHARED = "--shared" in sys.argv
SIZES = (64, 400)
# The streams the third wire's server lets a connection carry at once.
LIMIT = 8
# A pause after each burst, so that the connections of the client just
# dropped are closed before the next burst starts.
SETTLE = 0.05


def native_burst(client_type, base: str | None, n: int) -> float:
    """One burst of `n` calls on a new client; the wall time. Without a base
    URL, the threads alone: released by the barrier, they make no call."""
    client = client_type(base) if base else None
    barrier = threading.Barrier(n + 1)
    ends = [0.0] * n
    errors: list[BaseException] = []

    def one(i: int) -> None:
        barrier.wait()
        try:
            if client and client.catalog("main").get().name != "main":
                raise AssertionError("not the main catalog")
        except BaseException as e:  # noqa: BLE001  (reported below)
            errors.append(e)
        ends[i] = time.perf_counter()

    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    while barrier.n_waiting < n:
        time.sleep(0.001)
    t0 = time.perf_counter()
    barrier.wait()
    for t in threads:
        t.join()
    if errors:
        raise RuntimeError(f"{len(errors)} of {n} calls failed, first: {errors[0]!r}")
    return max(ends) - t0


def curl_burst(pycurl, url: str, bundle: str, tls: bool, n: int) -> float:
    """One burst of `n` transfers on a new multi handle; the wall time."""
    multi = pycurl.CurlMulti()
    multi.setopt(pycurl.M_PIPELINING, pycurl.PIPE_MULTIPLEX)
    bodies: list[list[bytes]] = [[] for _ in range(n)]
    t0 = time.perf_counter()
    handles = []
    for i in range(n):
        c = pycurl.Curl()
        c.setopt(pycurl.URL, url)
        c.setopt(pycurl.WRITEFUNCTION, bodies[i].append)
        if tls:
            c.setopt(pycurl.CAINFO, bundle)
            c.setopt(pycurl.HTTP_VERSION, pycurl.CURL_HTTP_VERSION_2TLS)
            c.setopt(pycurl.PIPEWAIT, 1)
        multi.add_handle(c)
        handles.append(c)
    failed = []
    while True:
        active = multi.perform()[1]
        failed += multi.info_read()[2]
        if not active:
            break
        multi.select(1.0)
    wall = time.perf_counter() - t0
    if failed:
        raise RuntimeError(f"{len(failed)} of {n} pycurl transfers failed, first: {failed[0][1:]}")
    for c in handles:
        if c.getinfo(pycurl.RESPONSE_CODE) != 200:
            raise RuntimeError(f"pycurl got {c.getinfo(pycurl.RESPONSE_CODE)}")
        if tls and c.getinfo(pycurl.INFO_HTTP_VERSION) != pycurl.CURL_HTTP_VERSION_2:
            raise RuntimeError("pycurl did not speak HTTP/2")
        multi.remove_handle(c)
        c.close()
    multi.close()
    if any(b'"main"' not in b"".join(b) for b in bodies):
        raise RuntimeError("pycurl: not the main catalog")
    return wall


def main() -> None:
    nginx = find_nginx()
    if not nginx:
        print("burst: nginx is not installed (Debian: apt-get install nginx-light); "
              "a Python server would hide the clients' own times", file=sys.stderr)
        sys.exit(2)
    import pycurl

    # 400 connections at once on each side, and nginx (which inherits it).
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    tmp = tempfile.TemporaryDirectory(prefix="burst-")
    server, bundle, mask, own = start(nginx, tmp.name, SHARED, counting=True, stream_limit=LIMIT)
    import _client

    rounds = 5 if QUICK else 15
    https = f"https://127.0.0.1:{server.https_port}{PREFIX}"
    http = f"http://127.0.0.1:{server.http_port}{PREFIX}"
    limited = f"https://127.0.0.1:{server.limited_port}{PREFIX}"
    limited_label = f"HTTP/2 over TLS, nginx limit {LIMIT}"
    wires = [("HTTP/2 over TLS", https, True, "HTTP/2.0"), ("HTTP/1.1 plain", http, False, "HTTP/1.1"),
             (limited_label, limited, True, "HTTP/2.0")]
    sides = {
        "native": lambda base, tls, n: native_burst(_client.UnityCatalogClient, base, n),
        "pycurl": lambda base, tls, n: curl_burst(pycurl, base + "catalogs/main", bundle, tls, n),
    }
    # results[(wire, n, side)] = [(wall, connections with requests, accepted, refused), ...]
    results: dict[tuple[str, int, str], list[tuple[float, int, int, int]]] = {}

    def burst(side: str, wire, n: int, keep: bool) -> None:
        label, base, tls, protocol = wire
        gc.collect()
        before = server.accepted()
        wall = sides[side](base, tls, n)
        requests = server.requests_since(n)
        time.sleep(SETTLE)
        accepted = server.accepted() - before - 1
        refused = server.refused_since()
        if len(requests) < n or any(p != protocol for _, p in requests):
            raise RuntimeError(f"{side}, {label}: nginx logged {len(requests)} requests of {n}, "
                               f"protocols {sorted({p for _, p in requests})}")
        if keep:
            results.setdefault((label, n, side), []).append(
                (wall, len({c for c, _ in requests}), accepted, refused))

    def threads_alone(n: int) -> None:
        gc.collect()
        results.setdefault(("threads", n, "alone"), []).append(
            (native_burst(_client.UnityCatalogClient, None, n), 0, 0, 0))

    try:
        for wire in wires:  # warm up: the first client, the first multi handle, the threads' start
            for side in sides:
                burst(side, wire, SIZES[0], False)
        for r in range(rounds):
            for n in SIZES:
                threads_alone(n)
            for wire in wires:
                for n in SIZES:
                    # The sides take turns, the first one changing each round.
                    for side in (list(sides) if r % 2 == 0 else list(sides)[::-1]):
                        burst(side, wire, n, True)
    finally:
        server.close()
        tmp.cleanup()

    print(f"Bursts of calls started together on a cold client, against nginx on loopback "
          f"({placement(mask, own)}); {rounds} rounds, the sides taking turns; "
          "wall time median (fastest..slowest), TCP connections per burst median (range):")
    for n in SIZES:
        walls = [w for w, *_ in results[("threads", n, "alone")]]
        print(f"  {n} threads released by the barrier, no call (the native side's floor): "
              f"{statistics.median(walls) * 1e3:.2f} ms ({min(walls) * 1e3:.2f}..{max(walls) * 1e3:.2f})")
    for label, _base, _tls, _p in wires:
        for n in SIZES:
            print(f"  {label}, burst of {n}:")
            medians = {}
            for side in sides:
                rs = results[(label, n, side)]
                walls = [w for w, *_ in rs]
                used = [c for _, c, _, _ in rs]
                acc = [a for _, _, a, _ in rs]
                ref = [r for *_, r in rs]
                medians[side] = statistics.median(walls)
                print(f"    {side:7s} {medians[side] * 1e3:8.2f} ms ({min(walls) * 1e3:.2f}..{max(walls) * 1e3:.2f})"
                      f"   connections {statistics.median(used):5g} ({min(used)}..{max(used)}),"
                      f" accepted {statistics.median(acc):5g} ({min(acc)}..{max(acc)})"
                      + (f", refused streams {statistics.median(ref):g} ({min(ref)}..{max(ref)})"
                         if label == limited_label else ""))
            print(f"    native/pycurl {medians['native'] / medians['pycurl']:5.2f}x")


if __name__ == "__main__":
    main()
