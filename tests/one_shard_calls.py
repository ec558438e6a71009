"""Calls from threads in a process of their own whose client has ONE shard:
the process keeps to one processor before the runtime is made (the runtime
makes a worker, so a shard, per processor it may use).

Run as `python -m tests.one_shard_calls` from the tree's root with a plan as
JSON on stdin; prints what became of each call as JSON on stdout:

    {"path": [directories to import from first],
     "url": "https://localhost:PORT",
     "client": {"max_retries": 3, ...},      # H.new_client's keywords
     "warm": "/warm" | null,                 # one call, ended before the rest
     "max_age": 2,      # seconds curl keeps an idle connection (absent: its own)
     "groups": [{"paths": [...], "method": "GET" | "POST",
                 "after": 0.5,   # seconds after the previous group all began
                 "gap": 0.0,     # between calls (0: released together)
                 "idle": 3.0}],  # seconds after every call before it ended
     "deadline": 20.0}           # seconds, once all have begun, for all to end

    {"calls": [{"path", "start", "end" (null: stuck), "ok", "error"}],
     "lost_wakeups": n,
     "gate_breaks": [n, "the first break"]}     # the stream gates' rule breaks

Times are time.monotonic() (CLOCK_MONOTONIC: one clock for the whole
machine, so the server's process reads the same)."""
from __future__ import annotations

import json
import os
import sys
import threading
import time


def main() -> None:
    plan = json.load(sys.stdin)
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    sys.path[:0] = plan["path"]
    import _http_testing as H

    if plan.get("max_age"):
        H.set_connection_max_age(plan["max_age"])
    client = H.new_client(**plan.get("client", {}))
    base = plan["url"].rstrip("/")
    wakeups = H.lost_wakeups()
    breaks, _ = H.gate_rule_breaks()
    calls: list[dict] = []
    threads: list[threading.Thread] = []

    def report() -> None:
        after, first = H.gate_rule_breaks()
        out = {"calls": calls, "lost_wakeups": H.lost_wakeups() - wakeups, "gate_breaks": [after - breaks, first]}
        sys.stdout.write(json.dumps(out) + "\n")
        sys.stdout.flush()
        # A stuck call's thread is still inside the client: no interpreter
        # shutdown waits on it.
        os._exit(0)

    def one(call: dict, method: str, begun: threading.Semaphore, barrier: threading.Barrier | None) -> None:
        if barrier is not None:
            barrier.wait(60)
        call["start"] = time.monotonic()
        begun.release()
        r = H.send(client, method, base + call["path"], body=b"x" if method == "POST" else None)
        call["ok"] = bool(r["ok"]) and r.get("body") == b"ok"
        call["error"] = None if call["ok"] else (r.get("error") or repr(r))[:600]
        call["end"] = time.monotonic()

    if plan.get("warm"):
        call = {"path": plan["warm"], "start": None, "end": None, "ok": False, "error": "stuck"}
        calls.append(call)
        warm = threading.Thread(target=one, args=(call, "GET", threading.Semaphore(0), None), daemon=True)
        warm.start()
        warm.join(plan["deadline"])
        if not call["ok"]:
            report()
    for g, group in enumerate(plan["groups"]):
        if g and group.get("after"):
            time.sleep(group["after"])
        if g and group.get("idle"):
            for t in threads:
                t.join(plan["deadline"])
            time.sleep(group["idle"])
        paths = group["paths"]
        gap = group.get("gap", 0.0)
        barrier = threading.Barrier(len(paths)) if not gap else None
        begun = threading.Semaphore(0)
        for i, path in enumerate(paths):
            if i and gap:
                time.sleep(gap)
            call = {"path": path, "start": None, "end": None, "ok": False, "error": "stuck"}
            calls.append(call)
            t = threading.Thread(target=one, args=(call, group.get("method", "GET"), begun, barrier), daemon=True)
            t.start()
            threads.append(t)
        for _ in paths:
            begun.acquire(timeout=60)
    until = time.monotonic() + plan["deadline"]
    for t in threads:
        t.join(max(0.0, until - time.monotonic()))
    report()


if __name__ == "__main__":
    main()
