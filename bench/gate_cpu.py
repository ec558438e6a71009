"""What a call costs the client's processor as the calls waiting together
grow: 100, 1,000 and 5,000 calls started at once against an HTTP/2 origin
over TLS whose server lets a connection carry 1 or 10 streams at once
(SETTINGS_MAX_CONCURRENT_STREAMS), each answered 50 ms after its request
came (the crafted test server, tests/servers/crafted_server.py). Past the
limit the calls wait in their origin's stream gate, so the more calls, the
more of them wait while each one ends: what the client does per call
should not grow with them.

Two ways of calling: `_http_testing.send_many` (every call a task spawned on
the runtime at once, no blocking caller) and `n` Python threads each making
one blocking call (`_http_testing.send`), released together.

Each (calls, limit, way) runs in a child process of its own pinned to one
processor (so the client has one shard), on a new client warmed by one call;
the child's CPU time (user and system, all its threads) over the calls,
divided by the calls, is the cost per call. The server runs in this process,
on the other processors. Prints that cost for each row (median of the
rounds), and per limit and way the ratio of the cost per call at 5,000 calls
to that at 100 (1.0: flat).

    CLIENT_BUILD_DIR=build python3 bench/gate_cpu.py [--quick] [--rounds 3] [--cpu N]

`--quick`: one round, and 2,000 calls in place of 5,000. Needs the test build
(the `_http_testing` module) and the test servers' packages (h2, trustme).
"""
from __future__ import annotations

import argparse
import asyncio
import json
import os
import resource
import statistics
import subprocess
import sys
import textwrap

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("CLIENT_BUILD_DIR", os.path.join(ROOT, "build"))
if not os.path.isabs(BUILD):
    BUILD = os.path.join(ROOT, BUILD)
sys.path.insert(0, ROOT)

from tests.servers.crafted_server import Crafted, CraftedServer  # noqa: E402

LIMITS = (1, 10)
WAYS = ("tasks", "threads")

# The client's side: a new client on one processor, one call to warm it (its
# first connection, its origin's limit learned), then the calls, timed in
# process CPU time. Prints its measures as one JSON line.
CHILD = textwrap.dedent(
    """
    import json, os, resource, sys, threading, time
    cpu, build, url, n, way = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
    os.sched_setaffinity(0, {cpu})
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    threading.stack_size(256 * 1024)
    sys.path.insert(0, os.path.join(build, "python"))
    import _http_testing as H

    client = H.new_client()
    warm = H.send(client, "GET", url)
    assert warm["ok"], warm
    failed = []
    if way == "tasks":
        c0, w0 = time.process_time(), time.perf_counter()
        errors, _ = H.send_many(client, url, n)
        c1, w1 = time.process_time(), time.perf_counter()
        failed = errors
    else:
        start = threading.Barrier(n + 1)
        lock = threading.Lock()

        def one():
            start.wait()
            r = H.send(client, "GET", url)
            if not (r["ok"] and r["body"] == b"ok"):
                with lock:
                    failed.append(repr(r)[-200:])

        threads = [threading.Thread(target=one, daemon=True) for _ in range(n)]
        for t in threads:
            t.start()
        # The threads' start is not counted: from their release to the last end.
        c0, w0 = time.process_time(), time.perf_counter()
        start.wait()
        for t in threads:
            t.join()
        c1, w1 = time.process_time(), time.perf_counter()
    print(json.dumps({"cpu": c1 - c0, "wall": w1 - w0, "failed": len(failed), "first": failed[:1]}), flush=True)
    """
)


async def after_50ms(rec) -> Crafted:
    await asyncio.sleep(0.05)
    return Crafted(200, [], b"ok")


def one_run(srv: CraftedServer, cpu: int, n: int, way: str) -> dict:
    env = dict(os.environ, SSL_CERT_FILE=srv.ca_file)
    for k in ("HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"):
        env.pop(k, None)
    out = subprocess.run([sys.executable, "-c", CHILD, str(cpu), BUILD, srv.url, str(n), way],
                         env=env, capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise SystemExit(f"the client's process failed ({n} calls, {way}):\n{out.stderr[-2000:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="one round, 2,000 calls at most")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--cpu", type=int, default=None, help="the client's processor (default: the first allowed)")
    args = ap.parse_args()
    rounds = 1 if args.quick else args.rounds
    sizes = (100, 1000, 2000) if args.quick else (100, 1000, 5000)
    allowed = sorted(os.sched_getaffinity(0))
    cpu = args.cpu if args.cpu is not None else allowed[0]
    others = set(allowed) - {cpu}
    if others:
        os.sched_setaffinity(0, others)  # the server off the client's processor
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    print(f"client on processor {cpu}, server on {sorted(others) or 'the same'}; "
          f"{rounds} round(s); CPU ms per call (median), wall s of the calls")
    print(f"{'limit':>5} {'way':>8} {'calls':>6} {'cpu ms/call':>12} {'range':>17} {'wall s':>7}")
    per_call: dict[tuple[int, str, int], float] = {}
    for limit in LIMITS:
        with CraftedServer(tls=True) as srv:
            srv.max_concurrent_streams = limit
            srv.refuse_past_limit = True
            srv.handler = after_50ms
            for way in WAYS:
                for n in sizes:
                    runs = [one_run(srv, cpu, n, way) for _ in range(rounds)]
                    bad = [r for r in runs if r["failed"]]
                    if bad:
                        print(f"  ({limit}, {way}, {n}): {bad[0]['failed']} calls failed: {bad[0]['first']}")
                    ms = [1000 * r["cpu"] / n for r in runs]
                    med = statistics.median(ms)
                    per_call[(limit, way, n)] = med
                    wall = statistics.median(r["wall"] for r in runs)
                    print(f"{limit:>5} {way:>8} {n:>6} {med:>12.3f} {f'{min(ms):.3f}-{max(ms):.3f}':>17} {wall:>7.2f}",
                          flush=True)
    print()
    lo, hi = sizes[0], sizes[-1]
    print(f"cost per call at {hi} calls / at {lo} calls:")
    for limit in LIMITS:
        for way in WAYS:
            print(f"  limit {limit:>2}, {way:>7}: {per_call[(limit, way, hi)] / per_call[(limit, way, lo)]:.2f}")


if __name__ == "__main__":
    main()
