#!/usr/bin/env python3
"""The cold path: a new client and its first call, against pycurl with a new
handle per call, measured in the same run.

Both sides talk to one nginx on loopback (plain HTTP/1.1 and HTTP/2 over
TLS), which answers the catalog's small `get_catalog` reply from memory, so
the time measured is the clients' own. Both trust the same bundle, given as
SSL_CERT_FILE: the system's bundle plus the benchmark's own throwaway CA.

1. Constructing a `UnityCatalogClient` (and dropping it).
2. A new client and one `get_catalog` per call, over HTTP and over HTTPS:
   `UnityCatalogClient(url).catalog("main").get()` (decoded into a
   "Catalog"), beside pycurl making a new handle per call, fetching the
   same bytes and closing the handle.
3. A fresh interpreter's `import` plus its first HTTPS call, each side's own
   module (timed inside the process, from before the import to the reply).

nginx runs on a processor of its own, the last of the benchmark's affinity
mask, and the clients on the others (with one processor, all share it):
where the server shares the clients' processors, each side's time depends
on where the scheduler happens to put the server's worker. `--shared` lets
the server share them.

Prints times, spreads and ratios with the targets beside them.

    CLIENT_BUILD_DIR=build taskset -c 4,5 python3 bench/cold_path.py [--quick] [--shared]

Needs nginx (Debian: `apt-get install nginx-light`), pycurl and trustme.
"""
from __future__ import annotations

import gc
import io
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from loopback_nginx import PREFIX, find_nginx, placement, start  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("CLIENT_BUILD_DIR", os.path.join(ROOT, "build"))
PYPATH = os.path.join(BUILD if os.path.isabs(BUILD) else os.path.join(ROOT, BUILD), "python")
sys.path.insert(0, PYPATH)

QUICK = "--quick" in sys.argv
SHARED = "--shared" in sys.argv


def rounds_of(fns, n: int, rounds: int) -> list[list[float]]:
    """Per-call times of each function, `rounds` rounds of `n` calls, the
    functions taking turns round by round (so that a slow spell of a shared
    machine weighs on every side alike)."""
    times = [[] for _ in fns]
    for _ in range(rounds):
        for i, fn in enumerate(fns):
            gc.collect()
            t = time.perf_counter()
            for _ in range(n):
                fn()
            times[i].append((time.perf_counter() - t) / n)
    return times


def show(label: str, times: list[float], note: str = "", unit: str = "ms") -> None:
    scale = 1e3 if unit == "ms" else 1e6
    print(f"  {label:46s} {min(times) * scale:9.3f} {unit} (median {statistics.median(times) * scale:9.3f})  {note}")


def fresh_process(code: str, env: dict, runs: int) -> list[float]:
    out = []
    for _ in range(runs):
        out.append(float(subprocess.check_output([sys.executable, "-c", code], env=env, text=True)))
    return out


def main() -> None:
    nginx = find_nginx()
    if not nginx:
        print("cold_path: nginx is not installed (Debian: apt-get install nginx-light); "
              "a Python server would hide the clients' own times", file=sys.stderr)
        sys.exit(2)
    import pycurl

    tmp = tempfile.TemporaryDirectory(prefix="cold-path-")
    server, bundle, mask, own = start(nginx, tmp.name, SHARED)
    import _client

    certs = open(bundle).read().count("BEGIN CERTIFICATE")
    n = 50 if QUICK else 200
    rounds = 5 if QUICK else 15
    try:
        http = f"http://127.0.0.1:{server.http_port}{PREFIX}"
        https = f"https://127.0.0.1:{server.https_port}{PREFIX}"

        def native(base):
            def call():
                assert _client.UnityCatalogClient(base).catalog("main").get().name == "main"
            return call

        def curl(base, tls):
            url = base + "catalogs/main"

            def call():
                c = pycurl.Curl()
                c.setopt(pycurl.URL, url)
                buf = io.BytesIO()
                c.setopt(pycurl.WRITEDATA, buf)
                if tls:
                    c.setopt(pycurl.CAINFO, bundle)
                    c.setopt(pycurl.HTTP_VERSION, pycurl.CURL_HTTP_VERSION_2TLS)
                c.perform()
                assert c.getinfo(pycurl.RESPONSE_CODE) == 200
                if tls:
                    assert c.getinfo(pycurl.INFO_HTTP_VERSION) == pycurl.CURL_HTTP_VERSION_2
                c.close()
                return buf.getvalue()
            return call

        assert json.loads(curl(https, True)())["name"] == "main"
        native(http)()
        native(https)()

        def construct():
            _client.UnityCatalogClient(http)

        (t_construct,) = rounds_of([construct], 20 * n, rounds)
        t_native_http, t_curl_http = rounds_of([native(http), curl(http, False)], n, rounds)
        t_native_https, t_curl_https = rounds_of([native(https), curl(https, True)], max(5, n // 10), rounds)

        native_code = (
            "import time; t = time.perf_counter(); import _client; "
            f"c = _client.UnityCatalogClient({https!r}).catalog('main').get(); "
            "assert c.name == 'main'; print(time.perf_counter() - t)")
        curl_code = (
            "import time; t = time.perf_counter(); import io, pycurl; c = pycurl.Curl(); "
            f"c.setopt(pycurl.URL, {https + 'catalogs/main'!r}); b = io.BytesIO(); c.setopt(pycurl.WRITEDATA, b); "
            f"c.setopt(pycurl.CAINFO, {bundle!r}); c.setopt(pycurl.HTTP_VERSION, pycurl.CURL_HTTP_VERSION_2TLS); "
            "c.perform(); assert c.getinfo(pycurl.RESPONSE_CODE) == 200; c.close(); print(time.perf_counter() - t)")
        env = dict(os.environ, PYTHONPATH=PYPATH)
        runs = 5 if QUICK else 15
        t_fresh_native, t_fresh_curl = [], []
        for _ in range(runs):  # in turns
            t_fresh_native += fresh_process(native_code, env, 1)
            t_fresh_curl += fresh_process(curl_code, env, 1)
    finally:
        server.close()
        tmp.cleanup()

    def ratio(a, b):
        return f"native/pycurl {min(a) / min(b):5.2f}x (median {statistics.median(a) / statistics.median(b):5.2f}x)"

    where = placement(mask, own)
    print(f"Cold path against nginx on loopback ({where}); both sides trust the same {certs}-certificate "
          "bundle (SSL_CERT_FILE); best of rounds, median beside it:")
    show("construct a UnityCatalogClient (and drop it)", t_construct, "(target <= 20 us)", unit="us")
    show("new client + get_catalog, HTTP", t_native_http)
    show("pycurl new handle + GET, HTTP", t_curl_http, ratio(t_native_http, t_curl_http) + "  (target <= 1.0x)")
    show("new client + get_catalog, HTTPS (HTTP/2)", t_native_https)
    show("pycurl new handle + GET, HTTPS (HTTP/2)", t_curl_https,
         ratio(t_native_https, t_curl_https) + "  (target <= 1.0x)")
    show("fresh process: import + first HTTPS call", t_fresh_native)
    show("fresh process: import pycurl + first HTTPS GET", t_fresh_curl,
         ratio(t_fresh_native, t_fresh_curl) + "  (target <= 1.0x)")


if __name__ == "__main__":
    main()
