#!/usr/bin/env python3
"""Listing 10,000 workflows over 10 pages from the local control-plane server,
through the module against pure-Python peers, measured in the same run.

The pages are made once by the server (tests/servers/control_plane_server.py)
and then served as prepared bytes (its scripted pages), so every side reads
the same replies over the same HTTP/1.1 server and the differences are the
clients' own:

- `ExecutionClient.list_workflows()`: every page into "Workflow" objects;
- httpx following the page tokens, each page's bytes through `json.loads`
  (dicts);
- httpx the same way, each page's bytes through msgspec's typed decode into
  `msgspec.Struct` classes of the same messages;
- beside them, the two decoders alone on the pages' bytes (no network).

Prints the best of the rounds per side and the ratios (target: the module
faster than httpx with msgspec).

    CLIENT_BUILD_DIR=build python3 bench/cp_listing.py [--quick]
"""
from __future__ import annotations

import gc
import json
import os
import sys
import time
from typing import Any, Dict, List, Optional

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("CLIENT_BUILD_DIR", os.path.join(ROOT, "build"))
sys.path.insert(0, os.path.join(BUILD if os.path.isabs(BUILD) else os.path.join(ROOT, BUILD), "python"))
sys.path.insert(0, ROOT)

import httpx  # noqa: E402
import msgspec  # noqa: E402

import _client  # noqa: E402
from tests.servers.control_plane_server import ControlPlaneServer  # noqa: E402
from tests.servers.harness import Reply  # noqa: E402

WORKFLOWS = 10_000
PAGES = 10
QUICK = "--quick" in sys.argv
ROUNDS = 3 if QUICK else 7


# The messages as msgspec reads them (camelCase keys, fields left out at their defaults).
class FunctionSource(msgspec.Struct, rename="camel", omit_defaults=True):
    module: str = ""
    qualname: str = ""
    source_path: Optional[str] = None
    text: Optional[str] = None
    source_sha256: Optional[str] = None
    callable_sha256: Optional[str] = None
    status: str = ""
    parameter_names: List[str] = []


class FunctionMetadata(msgspec.Struct, rename="camel", omit_defaults=True):
    qualified_name: str = ""
    source: Optional[FunctionSource] = None
    environment: str = ""


class Workflow(msgspec.Struct, rename="camel", omit_defaults=True):
    name: str = ""
    id: str = ""
    status: str = "WORKFLOW_STATUS_UNSPECIFIED"
    function: Optional[FunctionMetadata] = None
    root_workflow: str = ""
    parent_workflow: Optional[str] = None
    call_index: Optional[int] = None
    inputs: List[Any] = []
    invocation_id: Optional[str] = None
    create_time: Optional[str] = None
    update_time: Optional[str] = None
    output: Any = None
    error: Optional[str] = None


class ListWorkflowsResponse(msgspec.Struct, rename="camel", omit_defaults=True):
    workflows: List[Workflow] = []
    next_page_token: str = ""


def seed(server: ControlPlaneServer) -> List[bytes]:
    """Stores the workflows, reads the pages once, and scripts them to be
    served as they are from then on. Returns the pages' bytes."""
    server.page_size = WORKFLOWS // PAGES
    for i in range(WORKFLOWS):
        server.add_workflow(
            id=f"{i:08x}", status="WORKFLOW_STATUS_COMPLETED", invocation_id=f"inv-{i}",
            function={"qualified_name": "pkg.mod.train", "environment": "environments/e1",
                      "source": {"module": "pkg.mod", "qualname": "train", "status": "ok",
                                 "parameter_names": ["x", "y"]}},
            inputs=[i, "text", {"k": [1.5, None]}], output={"loss": 0.25, "step": i})
    pages = []
    token = None
    with httpx.Client(base_url=server.url) as c:
        while True:
            r = c.get("v1/workflows", params={"page_token": token} if token else None)
            r.raise_for_status()
            pages.append(r.content)
            token = r.json().get("nextPageToken")
            if not token:
                break
    assert len(pages) == PAGES, len(pages)
    server.script_pages("list_workflows", [Reply(200, p, [("content-type", "application/json")]) for p in pages],
                        cycle=True)
    return pages


def best(fn, rounds: int = ROUNDS) -> float:
    times = []
    for _ in range(rounds):
        gc.collect()
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
        del out
    return min(times)


def httpx_listing(url: str, decode) -> list:
    items: list = []
    token = None
    with httpx.Client(base_url=url) as c:
        while True:
            r = c.get("v1/workflows", params={"page_token": token} if token else None)
            page = decode(r.content)
            if isinstance(page, dict):
                items.extend(page.get("workflows", ()))
                token = page.get("nextPageToken")
            else:
                items.extend(page.workflows)
                token = page.next_page_token
            if not token:
                return items


def main() -> int:
    with ControlPlaneServer(tls=False) as server:
        pages = seed(server)
        client = _client.ExecutionClient(server.url)
        typed = msgspec.json.Decoder(ListWorkflowsResponse)
        assert len(client.list_workflows()) == WORKFLOWS
        assert len(httpx_listing(server.url, json.loads)) == WORKFLOWS
        assert len(httpx_listing(server.url, typed.decode)) == WORKFLOWS
        sides: Dict[str, float] = {
            "module list_workflows": best(client.list_workflows),
            "httpx + json.loads": best(lambda: httpx_listing(server.url, json.loads)),
            "httpx + msgspec typed": best(lambda: httpx_listing(server.url, typed.decode)),
            "json.loads alone (no network)": best(lambda: [json.loads(p) for p in pages]),
            "msgspec typed alone (no network)": best(lambda: [typed.decode(p) for p in pages]),
        }
    size = sum(map(len, pages))
    print(f"{WORKFLOWS} workflows over {PAGES} pages ({size / 1e6:.1f} MB of JSON), best of {ROUNDS}:")
    for name, t in sides.items():
        print(f"  {name:34s} {t * 1e3:9.1f} ms")
    mod = sides["module list_workflows"]
    print("ratios (peer time / module time; above 1: the module is faster):")
    for name in ("httpx + json.loads", "httpx + msgspec typed", "msgspec typed alone (no network)"):
        print(f"  {name:34s} {sides[name] / mod:6.2f}x" + ("  (target > 1)" if name == "httpx + msgspec typed" else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
