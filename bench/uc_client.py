#!/usr/bin/env python3
"""The catalog client against pure-Python peers, measured in the same run.

Every side talks to the same static server (bench/uc_static_server.py,
forked worker processes answering prepared replies), so the differences are
the clients' own:

1. Listing 10,000 tables over 10 pages into Python objects:
   `UnityCatalogClient.list_tables` (model objects), against `json.loads`
   alone on the same reply bytes (no network), httpx with `json` into dicts,
   and httpx with pydantic models.
2. One small `get_catalog` call, per call: the native client (decoded into a
   "Catalog"), against pycurl and httpx fetching the same reply bytes.
3. 16 Python threads calling `get_catalog` at once, against one thread;
   beside it, the same for a call that does nothing but release the
   interpreter lock for as long as one native call takes (the bound that
   the interpreter's lock hand-offs set on this machine).
4. `import _client` in a fresh interpreter.

Prints times and ratios with the targets beside them.

    CLIENT_BUILD_DIR=build python3 bench/uc_client.py [--quick] [--small-only]

`--small-only` runs only the small-call and thread sections.
"""
from __future__ import annotations

import gc
import io
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
from typing import Dict, List, Optional

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("CLIENT_BUILD_DIR", os.path.join(ROOT, "build"))
PYPATH = os.path.join(BUILD if os.path.isabs(BUILD) else os.path.join(ROOT, BUILD), "python")
sys.path.insert(0, PYPATH)

import httpx  # noqa: E402
import pycurl  # noqa: E402
import pydantic  # noqa: E402

import _client  # noqa: E402

try:  # the test build's module: a call that only releases the interpreter lock
    from _http_testing import spin_unlocked  # noqa: E402
except ImportError:
    spin_unlocked = None

PREFIX = "/api/2.1/unity-catalog/"
TABLES = 10_000
PAGES = 10
QUICK = "--quick" in sys.argv
SMALL_ONLY = "--small-only" in sys.argv


def table(i: int) -> dict:
    return {
        "name": f"table_{i:05d}",
        "catalog_name": "main",
        "schema_name": "default",
        "table_type": "MANAGED",
        "data_source_format": "DELTA",
        "columns": [
            {"name": f"col_{j}", "type_text": "bigint", "type_json": '{"type":"long"}', "type_name": "LONG",
             "position": j, "nullable": j > 0, "comment": f"column {j}"}
            for j in range(5)
        ],
        "storage_location": f"s3://bucket/main/default/table_{i:05d}",
        "comment": "a table of the benchmark",
        "properties": {"owner.team": "data", "delta.minReaderVersion": "1"},
        "owner": "someone@example.com",
        "created_at": 1700000000000 + i,
        "created_by": "someone@example.com",
        "updated_at": 1700000000000 + i,
        "updated_by": "someone@example.com",
        "table_id": f"00000000-0000-4000-8000-{i:012d}",
    }


def listing_routes() -> tuple[dict[str, str], list[str], list[bytes]]:
    routes, targets, bodies = {}, [], []
    per_page = TABLES // PAGES
    for p in range(PAGES):
        body = {"tables": [table(i) for i in range(p * per_page, (p + 1) * per_page)]}
        if p + 1 < PAGES:
            body["next_page_token"] = f"page{p + 1}"
        target = PREFIX + "tables?catalog_name=main&schema_name=default"
        if p > 0:
            target += f"&page_token=page{p}"
        text = json.dumps(body)
        routes[target] = text
        targets.append(target)
        bodies.append(text.encode())
    return routes, targets, bodies


CATALOG = {
    "name": "main", "id": "00000000-0000-4000-8000-000000000001", "owner": "someone@example.com",
    "comment": "the main catalog", "properties": {"team": "data"}, "catalog_type": "MANAGED_CATALOG",
    "storage_location": "s3://bucket/main", "created_at": 1700000000000, "created_by": "someone@example.com",
    "updated_at": 1700000000000, "updated_by": "someone@example.com",
}


class Server:
    def __init__(self, routes: dict[str, str], workers: int) -> None:
        self.file = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
        json.dump(routes, self.file)
        self.file.close()
        self.proc = subprocess.Popen([sys.executable, os.path.join(ROOT, "bench", "uc_static_server.py"),
                                      self.file.name, str(workers)], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        self.port = int(line[1])
        self.base = f"http://127.0.0.1:{self.port}"

    def close(self) -> None:
        self.proc.terminate()
        self.proc.wait(10)
        os.unlink(self.file.name)


def best(fn, repeat: int) -> float:
    return best_of([fn], repeat)[0]


def best_of(fns, repeat: int) -> list[float]:
    """The best time of each function, run in turns (one of each per round),
    so that a slow spell of a shared machine weighs on every side alike."""
    times = [[] for _ in fns]
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            gc.collect()
            t = time.perf_counter()
            fn()
            times[i].append(time.perf_counter() - t)
    return [min(t) for t in times]


# ---- pydantic models of the listing (the fields the reply carries)


class PColumn(pydantic.BaseModel):
    name: str = ""
    type_text: str = ""
    type_json: str = ""
    type_name: str = ""
    position: Optional[int] = None
    nullable: Optional[bool] = None
    comment: Optional[str] = None


class PTable(pydantic.BaseModel):
    name: str = ""
    catalog_name: str = ""
    schema_name: str = ""
    table_type: str = ""
    data_source_format: str = ""
    columns: List[PColumn] = []
    storage_location: Optional[str] = None
    comment: Optional[str] = None
    properties: Dict[str, str] = {}
    owner: Optional[str] = None
    created_at: Optional[int] = None
    created_by: Optional[str] = None
    updated_at: Optional[int] = None
    updated_by: Optional[str] = None
    table_id: Optional[str] = None


class PListTables(pydantic.BaseModel):
    tables: List[PTable] = []
    next_page_token: Optional[str] = None


def line(label: str, seconds: float, note: str = "") -> None:
    print(f"  {label:44s} {seconds * 1e3:10.3f} ms  {note}")


def bench_listing(workers: int) -> None:
    routes, targets, bodies = listing_routes()
    server = Server(routes, workers)
    repeat = 3 if QUICK else 7
    try:
        client = _client.UnityCatalogClient(server.base + PREFIX)
        assert len(client.list_tables("main", "default")) == TABLES

        def native():
            items = client.list_tables("main", "default")
            assert len(items) == TABLES

        def loads_only():
            for b in bodies:
                json.loads(b)

        hx = httpx.Client(base_url=server.base)

        def httpx_pages(parse):
            url = PREFIX + "tables?catalog_name=main&schema_name=default"
            token = None
            items = []
            while True:
                r = hx.get(url + (f"&page_token={token}" if token else ""))
                page = parse(r.content)
                items.extend(page[0])
                token = page[1]
                if not token:
                    return items

        def httpx_dicts():
            def parse(content):
                d = json.loads(content)
                return d.get("tables", []), d.get("next_page_token")
            assert len(httpx_pages(parse)) == TABLES

        def httpx_pydantic():
            def parse(content):
                p = PListTables.model_validate_json(content)
                return p.tables, p.next_page_token
            assert len(httpx_pages(parse)) == TABLES

        t_native, t_loads, t_dicts, t_pyd = best_of([native, loads_only, httpx_dicts, httpx_pydantic], repeat)
        hx.close()
    finally:
        server.close()
    size = sum(len(b) for b in bodies)
    print(f"Listing {TABLES} tables over {PAGES} pages ({size / 1e6:.1f} MB of JSON):")
    line("native list_tables -> Table objects", t_native)
    line("json.loads alone on the same bytes", t_loads,
         f"ratio {t_loads / t_native:5.2f}x  (target >= 2x)")
    line("httpx + json -> dicts", t_dicts, f"ratio {t_dicts / t_native:5.2f}x")
    line("httpx + pydantic models", t_pyd, f"ratio {t_pyd / t_native:5.2f}x  (target >= 10x)")


def per_call(fns, n: int, repeat: int) -> list[float]:
    return [t / n for t in best_of([(lambda f=f: [f() for _ in range(n)]) for f in fns], repeat)]


def bench_small_call(workers: int) -> None:
    body = json.dumps(CATALOG)
    target = PREFIX + "catalogs/main"
    server = Server({target: body}, workers)
    n = 300 if QUICK else 2000
    repeat = 3 if QUICK else 5
    try:
        catalog = _client.UnityCatalogClient(server.base + PREFIX).catalog("main")
        assert catalog.get().name == "main"

        curl = pycurl.Curl()
        curl.setopt(pycurl.URL, server.base + target)
        curl.setopt(pycurl.TCP_NODELAY, 1)

        def curl_get():
            buf = io.BytesIO()
            curl.setopt(pycurl.WRITEDATA, buf)
            curl.perform()
            return buf.getvalue()

        assert json.loads(curl_get())["name"] == "main"
        hx = httpx.Client()

        def httpx_get():
            return hx.get(server.base + target).content

        # In short turns, many of them: the sides share each spell of the machine.
        t_native, t_curl, t_httpx = per_call([catalog.get, curl_get, httpx_get], max(1, n // 10), repeat * 10)
        hx.close()
        curl.close()

        # Threads: the same call from 1 and from 16 Python threads at once.
        def rate(call, threads: int, calls: int) -> float:
            barrier = threading.Barrier(threads + 1)

            def run():
                barrier.wait()
                for _ in range(calls):
                    call()

            ts = [threading.Thread(target=run) for _ in range(threads)]
            for t in ts:
                t.start()
            barrier.wait()
            start = time.perf_counter()
            for t in ts:
                t.join()
            return threads * calls / (time.perf_counter() - start)

        calls = 200 if QUICK else 1000
        rate(catalog.get, 16, 20)  # warm up the connections of 16 threads
        r1 = r16 = 0.0
        for _ in range(repeat):  # in turns, as above
            r1 = max(r1, rate(catalog.get, 1, calls * 2))
            r16 = max(r16, rate(catalog.get, 16, calls))
        # The interpreter's own bound: a call that only releases the lock
        # around as long as one native call takes, from 1 and 16 threads.
        c1 = c16 = 0.0
        if spin_unlocked is not None:
            us = 1e6 / r1
            for _ in range(repeat):
                c1 = max(c1, rate(lambda: spin_unlocked(us), 1, calls * 2))
                c16 = max(c16, rate(lambda: spin_unlocked(us), 16, calls))
    finally:
        server.close()
    print(f"One small get_catalog ({len(body)} bytes), per call:")
    print(f"  {'native catalog(...).get() -> Catalog':44s} {t_native * 1e6:10.1f} us")
    print(f"  {'pycurl (bytes only)':44s} {t_curl * 1e6:10.1f} us  "
          f"native/pycurl {t_native / t_curl:5.2f}x  (target <= 1.1x)")
    print(f"  {'httpx (bytes only)':44s} {t_httpx * 1e6:10.1f} us  "
          f"httpx/native {t_httpx / t_native:5.2f}x  (target >= 6x)")
    print(f"Threads ({os.cpu_count()} cores):")
    print(f"  {'1 thread':44s} {r1:10.0f} calls/s")
    print(f"  {'16 threads':44s} {r16:10.0f} calls/s  ratio {r16 / r1:5.2f}x  (target >= 4x on 8 cores)")
    if c1:
        print(f"  {'lock released for 1/(1-thread rate), 1 thread':44s} {c1:10.0f} calls/s")
        print(f"  {'... 16 threads (the interpreter bound)':44s} {c16:10.0f} calls/s  ratio {c16 / c1:5.2f}x  "
              f"native/bound {r16 / c16:5.2f}")


def bench_import() -> None:
    code = "import time; t = time.perf_counter(); import _client; print(time.perf_counter() - t)"
    env = dict(os.environ, PYTHONPATH=PYPATH)
    times = [float(subprocess.check_output([sys.executable, "-c", code], env=env, text=True))
             for _ in range(5 if QUICK else 15)]
    print("Import:")
    print(f"  {'import _client (best of fresh interpreters)':44s} {min(times) * 1e3:10.2f} ms  (target < 30 ms)")


def main() -> None:
    workers = max(1, (os.cpu_count() or 2) // 2)
    if not SMALL_ONLY:
        bench_listing(workers)
    bench_small_call(workers)
    if not SMALL_ONLY:
        bench_import()


if __name__ == "__main__":
    main()
