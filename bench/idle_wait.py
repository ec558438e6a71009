"""What many calls cost while they wait: 2,000 requests held by a slow server
(each on a connection of its own, answered only after `--hold` seconds), the
process's CPU time over a window in the middle of the wait, as a share of one
core. The transport runs a transfer that waited without news again now and
then (its backstop), which must stay cheap; httpx's asyncio client, waiting
on the same server in the same run, is the peer. Then the same for blocking
callers: `--threads` Python threads each waiting in one call (the interpreter
lock released, each thread asleep until its reply), beside as many threads
each waiting in pycurl's `perform`.

    CLIENT_BUILD_DIR=build python3 bench/idle_wait.py [--n 2000] [--hold 12] [--threads 200]

Needs the test build (the `_http_testing` module)."""
from __future__ import annotations

import argparse
import asyncio
import os
import resource
import subprocess
import sys
import textwrap
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_bench import H, free_port  # noqa: E402  (the build's modules on the path)

# A server of its own process, so that its work is not counted: every request
# answered `hold` seconds after its head came.
SERVER = textwrap.dedent(
    """
    import asyncio, resource, sys
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    port, hold = int(sys.argv[1]), float(sys.argv[2])

    async def serve(reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\\r\\n\\r\\n")
                if not head:
                    return
                await asyncio.sleep(hold)
                writer.write(b"HTTP/1.1 200 OK\\r\\ncontent-length: 2\\r\\n\\r\\nok")
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()

    async def main():
        server = await asyncio.start_server(serve, "127.0.0.1", port, backlog=4096)
        print("ready", flush=True)
        async with server:
            await server.serve_forever()

    asyncio.run(main())
    """
)


def cpu_while_waiting(start_calls, hold: float) -> tuple[float, float]:
    """Starts the calls on a thread, then measures the process's CPU time from
    a third into the hold to two thirds into it: (share of one core, seconds
    the calls took in all)."""
    took = []
    t = threading.Thread(target=lambda: took.append(start_calls()))
    t.start()
    time.sleep(hold / 3)
    c0, w0 = time.process_time(), time.monotonic()
    time.sleep(hold / 3)
    c1, w1 = time.process_time(), time.monotonic()
    t.join()
    return (c1 - c0) / (w1 - w0), took[0]


def on_threads(n: int, call) -> float:
    """Runs `call` on `n` threads at once; the seconds until all have returned."""
    t0 = time.monotonic()
    threads = [threading.Thread(target=call) for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.monotonic() - t0


def blocking(url: str, n: int, hold: float) -> None:
    """`n` blocking callers waiting on the slow server: ours and pycurl's."""
    import pycurl

    client = H.new_client(max_retries=0)
    failed = []

    def ours():
        try:
            H.send(client, "GET", url)
        except Exception as e:  # noqa: BLE001  (counted, reported below)
            failed.append(e)

    def peer():
        c = pycurl.Curl()
        c.setopt(pycurl.URL, url)
        c.setopt(pycurl.NOSIGNAL, 1)
        c.setopt(pycurl.WRITEFUNCTION, lambda b: None)
        try:
            c.perform()
        except pycurl.error as e:
            failed.append(e)
        finally:
            c.close()

    mine, mine_took = cpu_while_waiting(lambda: on_threads(n, ours), hold)
    theirs, theirs_took = cpu_while_waiting(lambda: on_threads(n, peer), hold)
    assert not failed, failed[:3]
    print(f"{n} blocking callers (a thread each) waiting {hold:g} s on the same server:")
    print(f"  CloudClient (send)        {100 * mine:6.2f}% of a core   all answered in {mine_took:6.2f} s")
    print(f"  pycurl perform            {100 * theirs:6.2f}% of a core   all answered in {theirs_took:6.2f} s")
    ratio = f"{mine / theirs:6.2f}x" if theirs >= 0.0005 else "   n/a (pycurl under 0.05%)"
    print(f"  CloudClient vs pycurl     {ratio} the CPU while waiting")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=2000)
    ap.add_argument("--hold", type=float, default=12.0)
    ap.add_argument("--threads", type=int, default=200, help="blocking callers (0: skip)")
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    need = 3 * args.n + 100
    if hard < need:
        sys.exit(f"idle_wait: needs {need} descriptors, the limit is {hard}")

    port = free_port()
    proc = subprocess.Popen([sys.executable, "-c", SERVER, str(port), str(args.hold)], stdout=subprocess.PIPE,
                            text=True)
    try:
        assert proc.stdout.readline().strip() == "ready"
        url = f"http://127.0.0.1:{port}/wait"

        def ours():
            client = H.new_client(max_retries=0)
            errors, secs = H.send_many(client, url, args.n)
            assert not errors, errors[:3]
            return secs

        def httpx_peer():
            import httpx

            async def run():
                limits = httpx.Limits(max_connections=args.n, max_keepalive_connections=args.n)
                async with httpx.AsyncClient(trust_env=False, limits=limits, timeout=None) as c:
                    t0 = time.monotonic()
                    rs = await asyncio.gather(*(c.get(url) for _ in range(args.n)))
                    assert all(r.status_code == 200 for r in rs)
                    return time.monotonic() - t0

            return asyncio.run(run())

        mine, mine_took = cpu_while_waiting(ours, args.hold)
        peer, peer_took = cpu_while_waiting(httpx_peer, args.hold)
        print(f"{args.n} calls waiting {args.hold:g} s on a slow server (the middle third measured):")
        print(f"  CloudClient (send_many)   {100 * mine:6.2f}% of a core   all answered in {mine_took:6.2f} s")
        print(f"  httpx.AsyncClient         {100 * peer:6.2f}% of a core   all answered in {peer_took:6.2f} s")
        ratio = f"{mine / peer:6.2f}x" if peer >= 0.0005 else "   n/a (httpx under 0.05%)"
        print(f"  CloudClient vs httpx      {ratio} the CPU while waiting")
        if args.threads:
            blocking(url, args.threads, args.hold)
    finally:
        proc.kill()
        proc.wait()


if __name__ == "__main__":
    main()
