"""Transport benchmark: CloudClient against libcurl's easy interface and
httpx on the same loopback servers, in the same run; prints the ratios.

    CLIENT_BUILD_DIR=build python3 bench/http_bench.py [--n 5000] [--memory 100000]

Needs the test build (the `_http_testing` module)."""
from __future__ import annotations

import argparse
import asyncio
import os
import socket
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("CLIENT_BUILD_DIR", os.path.join(ROOT, "build"))
if not os.path.isabs(BUILD):
    BUILD = os.path.join(ROOT, BUILD)
sys.path.insert(0, os.path.join(BUILD, "python"))

import _http_testing as H  # noqa: E402


def free_port() -> int:
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def rss_kib() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def best(fn, rounds=3):
    return min(fn() for _ in range(rounds))


def sequential(label: str, url: str, n: int) -> None:
    import httpx

    client = H.new_client()
    H.get_loop(client, url, 200)
    H.easy_loop(url, 200)
    easy = best(lambda: H.easy_loop(url, n)[0])
    cloud = best(lambda: H.get_loop(client, url, n)[0])

    def cloud_py():
        t = time.perf_counter()
        for _ in range(n):
            H.send(client, "GET", url)
        return time.perf_counter() - t

    cloud_python = best(cloud_py)

    def httpx_loop():
        with httpx.Client(trust_env=False) as c:
            c.get(url)
            t = time.perf_counter()
            for _ in range(n):
                c.get(url)
            return time.perf_counter() - t

    hx = best(httpx_loop)
    us = lambda s: f"{s / n * 1e6:8.1f} us/request"  # noqa: E731
    print(f"sequential small GET from the {label}, {n} requests, best of 3")
    print(f"  libcurl easy loop (native)        {us(easy)}")
    print(f"  CloudClient, native loop          {us(cloud)}   vs libcurl easy {cloud / easy:5.2f}x (target <= 1.15x)")
    print(f"  CloudClient, Python loop          {us(cloud_python)}")
    print(f"  httpx.Client, Python loop         {us(hx)}   CloudClient Python loop vs httpx {cloud_python / hx:5.2f}x")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=5000, help="sequential requests per round")
    ap.add_argument("--memory", type=int, default=100000, help="requests for the memory check (0: skip)")
    args = ap.parse_args()
    for v in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"):
        os.environ.pop(v, None)
    import httpx

    servers = []

    def start(*extra) -> int:
        port = free_port()
        proc = subprocess.Popen([sys.executable, os.path.join(ROOT, "bench", "http_server.py"), str(port), *extra],
                                stdout=subprocess.PIPE, text=True)
        servers.append(proc)
        proc.stdout.readline()
        return port

    try:
        bare = start()
        sequential("bare responder", f"http://127.0.0.1:{bare}/small", args.n)
        print()
        sequential("hypercorn server", f"http://127.0.0.1:{start('--hypercorn')}/small", max(args.n // 5, 500))

        # 64 in flight on one client against the same 64 one after another.
        k = 64
        url = f"http://127.0.0.1:{bare}/small"
        slow = f"http://127.0.0.1:{bare}/slow"
        client = H.new_client()
        H.send_many(client, slow, k)
        conc = best(lambda: H.send_many(client, slow, k)[1])
        seq = best(lambda: H.get_loop(client, slow, k)[0])

        async def httpx_conc():
            async with httpx.AsyncClient(trust_env=False, limits=httpx.Limits(max_connections=k)) as c:
                await asyncio.gather(*(c.get(slow) for _ in range(k)))
                t = time.perf_counter()
                await asyncio.gather(*(c.get(slow) for _ in range(k)))
                return time.perf_counter() - t

        hxc = best(lambda: asyncio.run(httpx_conc()))
        print(f"\n{k} GETs of a 2 ms endpoint, best of 3")
        print(f"  one after another                 {seq * 1e3:8.2f} ms")
        print(f"  all in flight on one client       {conc * 1e3:8.2f} ms   speed-up {seq / conc:5.2f}x (target >= 3x)")
        print(f"  httpx.AsyncClient, all in flight  {hxc * 1e3:8.2f} ms   CloudClient vs httpx {conc / hxc:5.2f}x")

        if args.memory:
            # Steady state first (connections, caches, allocator arenas), then
            # the measured requests: sequential and 64 at a time.
            m = args.memory
            for _ in range(5):
                H.get_loop(client, url, m // 20)
                for _ in range(20):
                    H.send_many(client, url, 64)
            before = rss_kib()
            for _ in range(10):
                H.get_loop(client, url, m // 20)
                for _ in range(m // 20 // 64):
                    H.send_many(client, url, 64)
            after = rss_kib()
            print(f"\nresident memory over {m} more requests: {before} KiB -> {after} KiB, "
                  f"growth {(after - before) / before * 100:+.2f}% (target within 5%)")
    finally:
        for proc in servers:
            proc.terminate()
            proc.wait(5)


if __name__ == "__main__":
    main()
