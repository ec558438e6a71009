"""The local control-plane server itself, driven with httpx over HTTP/1.1 and
over HTTP/2 with TLS: every operation, both key spellings of replies, request
checking, hierarchical names, paging (stored and scripted), error replies and
the hooks."""
from __future__ import annotations

import asyncio
import json
import shutil
import ssl
import subprocess
import sys

import httpx
import pytest

from tests.conftest import ROOT
from tests.servers.control_plane_server import OPERATIONS, ControlPlaneServer, Page
from tests.servers.harness import Reply


@pytest.fixture(scope="module")
def _servers():
    with ControlPlaneServer(tls=False) as plain, ControlPlaneServer(tls=True, prefix="/api/cp/") as tls:
        yield {"h1": plain, "h2": tls}


@pytest.fixture(params=["h1", "h2"])
def server(request, _servers):
    """The server over plain HTTP/1.1 (prefix "/") or HTTP/2 with TLS (prefix
    "/api/cp/"), empty and with default settings."""
    s = _servers[request.param]
    s.reset()
    yield s
    s.reset()


@pytest.fixture
def api(server):
    verify = ssl.create_default_context(cafile=server.ca_file) if server.tls else True
    with httpx.Client(base_url=server.url, http2=server.tls, verify=verify, timeout=10) as c:
        yield c


def ok(r: httpx.Response) -> dict:
    assert r.status_code == 200, r.text
    assert r.http_version == ("HTTP/2" if r.url.scheme == "https" else "HTTP/1.1")
    return r.json()


def error_of(r: httpx.Response) -> tuple[int, str]:
    body = r.json()
    assert set(body) == {"error"} and set(body["error"]) == {"code", "message", "status"}, body
    assert body["error"]["code"] == r.status_code and isinstance(body["error"]["message"], str)
    return r.status_code, body["error"]["status"]


# A call as the client writes it: every field of the seven call messages, camelCase keys.
CALL = {
    "target": {"serialized": {
        "serializedFunction": "AAEC", "serializationPythonVersion": "3.11", "environment": "environments/e1",
        "source": {"module": "pkg.mod", "qualname": "f", "sourcePath": "", "text": "def f(x): ...",
                   "sourceSha256": "a" * 64, "callableSha256": "b" * 64, "status": "ok", "parameterNames": ["x"]}}},
    "arguments": {
        "positional": [{"literal": {"snake_key": [1.5, None, "s"]}},
                       {"serialized": {"module": "m", "qualname": "C", "serializedValue": "+/8="}}],
        "keyword": {"the_kw": {"literal": 2.0}, "other": {}}},
}
SPEC = {"baseImage": "registry.local/control-plane/base:1", "pypiDependencies": ["numpy==2"],
        "compute": {"cpu": 4, "accelerator": {"kind": "gpu", "count": 1}}, "volumes": {"data_dir": "/mnt/d"}}


def test_every_operation(api, server):
    wf = ok(api.post("v1/workflows", json={"call": CALL}))
    name = wf["name"]
    assert name.startswith("workflows/") and wf["status"] == "WORKFLOW_STATUS_RUNNING"
    assert wf["rootWorkflow"] == name and wf["inputs"] == [{"snake_key": [1.5, None, "s"]}]
    assert wf["function"] == {"qualifiedName": "pkg.mod.f", "source": CALL["target"]["serialized"]["source"],
                              "environment": "environments/e1"}
    assert ok(api.get(f"v1/{name}")) == wf
    assert ok(api.get("v1/workflows")) == {"workflows": [wf]}
    cancelled = ok(api.post(f"v1/{name}/cancel", json={"name": name}))
    assert cancelled["status"] == "WORKFLOW_STATUS_CANCELLED" and cancelled["createTime"] == wf["createTime"]
    assert ok(api.post(f"v1/{name}/cancel", json={"name": name})) == cancelled  # cancelling again changes nothing

    image = ok(api.post("v1/containerImages:build", json={}))
    assert image["name"].startswith("containerImages/") and image["availableForCreation"] is True
    assert ok(api.get(f"v1/{image['name']}")) == image
    assert ok(api.get("v1/containerImages")) == {"containerImages": [image]}

    env = ok(api.post("v1/environments:build", json={"environment": {"spec": SPEC}}))
    assert env["name"].startswith("environments/") and env["status"] == "ENVIRONMENT_STATUS_READY"
    assert env["spec"] == SPEC and env["baseImage"] == image  # the spec names the stored image by its URI
    assert ok(api.get(f"v1/{env['name']}")) == env
    rebuilt = ok(api.post("v1/environments:build", json={"environment": {"name": env["name"]}}))
    assert "spec" not in rebuilt and rebuilt["specHash"] != env["specHash"]
    assert rebuilt["createTime"] == env["createTime"]
    assert ok(api.get("v1/environments")) == {"environments": [rebuilt]}

    methods = [(r.method, r.raw_path) for r in server.requests]
    assert [m for m, _ in methods].count("POST") == 6 and {r.http_version for r in server.requests} == \
        {"2" if server.tls else "1.1"}
    assert all(p.startswith(server.app.prefix + "v1/") for _, p in methods)


def test_finished_workflows_cannot_be_cancelled_and_unknown_names_are_not_found(api, server):
    done = server.add_workflow(status="WORKFLOW_STATUS_COMPLETED", output={"k": 1})
    assert error_of(api.post(f"v1/{done['name']}/cancel", json={"name": done["name"]})) == (400,
                                                                                         "FAILED_PRECONDITION")
    assert ok(api.get(f"v1/{done['name']}"))["output"] == {"k": 1}
    for path in ("v1/workflows/nope", "v1/environments/nope", "v1/containerImages/nope", "v1/", "v1/other/x"):
        assert error_of(api.get(path)) == (404, "NOT_FOUND"), path
    assert error_of(api.post("v1/workflows/nope/cancel", json={})) == (404, "NOT_FOUND")


@pytest.mark.parametrize("style", ["camel", "snake"])
def test_replies_in_either_key_spelling_keep_map_keys_and_values(api, server, style):
    server.key_style = style
    image = ok(api.post("v1/containerImages:build", json={}))
    env = ok(api.post("v1/environments:build", json={"environment": {"spec": SPEC}}))
    wf = ok(api.post("v1/workflows", json={"call": CALL}))
    server.add_workflow(parent_workflow=wf["name"], call_index=0, error="", inputs=[None])
    page = ok(api.get("v1/workflows"))
    camel = style == "camel"
    assert ("availableForCreation" in image) == camel and ("available_for_creation" in image) != camel
    assert ("specHash" in env) == camel and ("pypiDependencies" in env["spec"]) == camel
    assert env["spec"]["volumes"] == {"data_dir": "/mnt/d"}  # map keys are data, never respelled
    assert wf["inputs"] == [{"snake_key": [1.5, None, "s"]}]  # so is everything inside a Value
    child = page["workflows"][1]
    assert child[("callIndex" if camel else "call_index")] == 0 and child["error"] == "" and child["inputs"] == [None]
    if shutil.which("protoc") is None:
        return
    from google.protobuf import json_format

    from tests.servers import control_plane_schema

    cp = control_plane_schema.load()
    # every reply is the schema's message in its JSON form, whichever spelling
    for reply, cls in [(image, cp.container_image.ContainerImage), (env, cp.environment.Environment),
                       (page, cp.workflow.ListWorkflowsResponse)]:
        json_format.ParseDict(reply, cls())
    parsed = json_format.ParseDict(child, cp.workflow.Workflow())
    assert parsed.HasField("call_index") and parsed.HasField("error") and parsed.parent_workflow == wf["name"]


def test_requests_are_read_strictly(api, server):
    good = {"call": {"target": {"serialized": {"serialized_function": "AA==", "environment": "e"}}}}
    assert ok(api.post("v1/workflows", json=good))["function"]["environment"] == "e"  # snake_case keys are read too
    env = {"name": "environments/e", "spec": {"compute": {"cpu": "4"}}, "status": 3,
           "createTime": "2024-01-01T00:00:00Z"}
    assert ok(api.post("v1/environments:build", json={"environment": env}))["status"] == "ENVIRONMENT_STATUS_READY"
    serialized = {"serializedFunction": "AA=="}
    bad = [
        ("v1/workflows", {"call": {"tagret": {}}}),  # unknown key
        ("v1/workflows", {"call": {"target": {"serialized": dict(serialized, serialized_function="AA==")}}}),
        ("v1/workflows", {"call": {"arguments": {"positional": [{"literal": 1.0, "serialized": {}}]}}}),  # oneof
        ("v1/workflows", {"call": {"target": {"serialized": {"serializedFunction": "AAE"}}}}),  # no padding
        ("v1/workflows", {"call": {"target": {"serialized": {"serializedFunction": "-_8="}}}}),  # URL alphabet
        ("v1/workflows", {"call": {"target": {"serialized": {"environment": 5}}}}),
        ("v1/workflows", {"call": {"arguments": {"keyword": {"k": {"literal": 1}, "j": 3}}}}),
        ("v1/workflows", {}),  # no call
        ("v1/environments:build", {}),  # no environment
        ("v1/environments:build", {"environment": {"spec": {"compute": {"cpu": 2**31}}}}),
        ("v1/environments:build", {"environment": {"spec": {"compute": {"cpu": 1.5}}}}),
        ("v1/environments:build", {"environment": {"status": "READY"}}),
        ("v1/environments:build", {"environment": {"createTime": "2024-01-01 00:00:00Z"}}),
        ("v1/environments:build", {"environment": {"createTime": "2023-02-29T00:00:00Z"}}),
        ("v1/environments:build", {"environment": {"spec": {"volumes": {"a": 1}}}}),
        ("v1/environments:build", {"environment": {"name": "workflows/x"}}),  # not an environment's name
        ("v1/containerImages:build", {"name": "x"}),  # the body has no fields
        ("v1/workflows/x/cancel", {"nmae": "workflows/x"}),
    ]
    for path, body in bad:
        assert error_of(api.post(path, json=body)) == (400, "INVALID_ARGUMENT"), body
    server.add_workflow(name="workflows/x")
    raw = [
        (b'{"call": {"arguments": {"positional": [{"literal": NaN}]}}}', "application/json"),
        (b'{"call": {}, "call": {}}', "application/json"),
        (b"[]", "application/json"),
        (b"{", "application/json"),
        (b"", "application/json"),
        (b'{"call": {"target": {"serialized": {"environment": "\xff"}}}}', "application/json"),
        (b'{"call": {}}', "text/plain"),
    ]
    for body, ctype in raw:
        assert error_of(api.post("v1/workflows", content=body, headers={"content-type": ctype})) == \
            (400, "INVALID_ARGUMENT"), body
    assert error_of(api.post("v1/workflows/x/cancel", json={"name": "workflows/y"})) == (400, "INVALID_ARGUMENT")
    assert ok(api.post("v1/workflows/x/cancel", json={}))["status"] == "WORKFLOW_STATUS_CANCELLED"
    assert len(server.state.workflows) == 2 and len(server.state.environments) == 1  # nothing else was stored


@pytest.mark.parametrize("name,path", [
    ("workflows/abc", "workflows/abc"),
    ("workflows/a b/\u00fc?#%", "workflows/a%20b/%C3%BC%3F%23%25"),
    ("workflows/../x", "workflows/%2E%2E/x"),
    ("workflows/a%2Fb", "workflows/a%252Fb"),
])
def test_names_are_hierarchical_and_percent_decoded(api, server, name, path):
    server.add_workflow(name=name)
    assert ok(api.get(f"v1/{path}"))["name"] == name
    assert ok(api.post(f"v1/{path}/cancel", json={"name": name}))["name"] == name
    assert server.requests[-1].raw_path == server.app.prefix + f"v1/{path}/cancel"


def test_names_that_were_not_encoded_reach_other_places(api, server):
    server.add_workflow(name="workflows/a?b")
    assert error_of(api.get("v1/workflows/a?b")) == (400, "INVALID_ARGUMENT")  # "?" began a query
    assert error_of(api.get("v1//workflows/a%3Fb")) == (404, "NOT_FOUND")  # the name "/workflows/a?b"
    assert error_of(api.post("v1//cancel", json={})) == (404, "NOT_FOUND")  # the empty name
    assert error_of(api.get("v1/workflows/a%FFb")) == (400, "INVALID_ARGUMENT")  # not UTF-8
    assert error_of(api.post("v1/environments", json={})) == (404, "NOT_FOUND")  # building is ":build"
    assert error_of(api.put("v1/workflows")) == (404, "NOT_FOUND")
    assert error_of(api.get("workflows")) == (404, "NOT_FOUND")


# -- paging ----------------------------------------------------------------------------------
def test_stored_listings_page_with_opaque_tokens(api, server):
    made = [ok(api.post("v1/workflows", json={"call": {}}))["name"] for _ in range(5)]
    server.page_size = 2
    seen, token, pages = [], None, 0
    while True:
        page = ok(api.get("v1/workflows", params={} if token is None else {"page_token": token}))
        seen += [w["name"] for w in page["workflows"]]
        pages += 1
        token = page.get("nextPageToken")
        if token is None:
            break
        assert " " in token  # must travel form-encoded
    assert (seen, pages) == (made, 3)  # in creation order
    assert "page_token=page+" in server.requests[-1].raw_query
    for page_size, count in [("1", 1), ("3", 2), ("0", 2), ("-7", 2)]:
        assert len(ok(api.get("v1/workflows", params={"page_size": page_size}))["workflows"]) == count, page_size
    server.key_style = "snake"
    assert "next_page_token" in ok(api.get("v1/workflows"))
    other = ok(api.get("v1/workflows"))["next_page_token"]
    for params in ({"page_token": "garbage"}, {"page_size": "ten"}, {"page_size": str(2**31)}, {"pageSize": "1"},
                   {"name": "x"}):
        assert error_of(api.get("v1/workflows", params=params)) == (400, "INVALID_ARGUMENT"), params
    assert error_of(api.get("v1/workflows", params=[("page_size", "1"), ("page_size", "2")]))[0] == 400
    assert error_of(api.get("v1/environments", params={"page_token": other})) == (400, "INVALID_ARGUMENT")
    assert error_of(api.get("v1/environments", params={"parent_workflow": "x"})) == (400, "INVALID_ARGUMENT")
    assert error_of(api.get(f"v1/{made[0]}", params={"page_size": "1"})) == (400, "INVALID_ARGUMENT")


def test_parent_filter(api, server):
    root = server.add_workflow()
    kids = [server.add_workflow(parent_workflow=root["name"], root_workflow=root["name"], call_index=i)
            for i in range(3)]
    server.add_workflow(parent_workflow="")
    server.page_size = 2
    first = ok(api.get("v1/workflows", params={"parent_workflow": root["name"]}))
    rest = ok(api.get("v1/workflows", params={"parent_workflow": root["name"], "page_token": first["nextPageToken"]}))
    assert [w["name"] for w in first["workflows"] + rest["workflows"]] == [k["name"] for k in kids]
    assert all("parent_workflow=workflows%2F" in r.raw_query for r in server.requests)
    assert len(ok(api.get("v1/workflows", params={"parent_workflow": ""}))["workflows"]) == 2  # without a parent


def test_scripted_pages(api, server):
    server.add_environment()
    server.script_pages("list_environments", [Page(2, "A"), Page(0, "B"), Page(3, "A")], cycle=True)
    pages = [ok(api.get("v1/environments", params={"page_token": t} if t else {})) for t in (None, "A", "B", "A")]
    assert [len(p.get("environments", [])) for p in pages] == [2, 0, 3, 2]
    assert [p["nextPageToken"] for p in pages] == ["A", "B", "A", "A"]
    names = [e["name"] for p in pages for e in p.get("environments", [])]
    assert len(set(names)) == len(names)  # generated items are all distinct
    assert error_of(api.get("v1/environments", params={"page_size": "x"}))[0] == 400  # the query is still checked
    server.script_pages("list_environments", [Page([{"name": "environments/s", "spec_hash": "h"}], ""), Page()])
    server.key_style = "snake"
    assert ok(api.get("v1/environments")) == {"environments": [{"name": "environments/s", "spec_hash": "h"}],
                                              "next_page_token": ""}
    assert ok(api.get("v1/environments")) == {}  # an empty last page, token left out
    assert len(ok(api.get("v1/environments"))["environments"]) == 1  # the script is used up: stored records again
    server.script_pages("list_container_images", [Page(1, "t"), Reply(404, b"gone"), Page(1)])
    assert [api.get("v1/containerImages").status_code for _ in range(4)] == [200, 404, 200, 200]
    server.script_pages("list_workflows", [Page(25)])
    assert len(ok(api.get("v1/workflows", params={"page_size": "10"}))["workflows"]) == 25
    with pytest.raises(ValueError):
        server.script_pages("get_workflow", [Page()])


# -- errors and hooks --------------------------------------------------------------------------
def test_error_reply_shape_and_token(api, server):
    r = api.get("v1/workflows/none")
    assert r.headers["content-type"] == "application/json"
    assert r.json() == {"error": {"code": 404, "message": "Workflow 'workflows/none' not found.",
                                  "status": "NOT_FOUND"}}
    server.require_token("s3cret")
    assert error_of(api.get("v1/workflows")) == (401, "UNAUTHENTICATED")
    assert error_of(api.get("v1/workflows", headers={"authorization": "Bearer nope"})) == (401, "UNAUTHENTICATED")
    assert ok(api.get("v1/workflows", headers={"authorization": "Bearer s3cret"})) == {}


def test_faults_raw_replies_and_targets(api, server):
    server.fail_next(503, "UNAVAILABLE", "down", count=2)
    assert [error_of(api.get("v1/workflows")) for _ in range(2)] == [(503, "UNAVAILABLE")] * 2
    assert ok(api.get("v1/workflows")) == {}
    server.reply_next(Reply(404, b""), Reply(400, b"\xff not utf-8"), Reply(201, b'{"name":"workflows/x"}'))
    assert [(r.status_code, r.content) for r in (api.get("v1/workflows") for _ in range(3))] == \
        [(404, b""), (400, b"\xff not utf-8"), (201, b'{"name":"workflows/x"}')]
    server.add_workflow(name="workflows/w")
    server.fail_next(409, "ALREADY_EXISTS", "taken", op="cancel_workflow")
    assert ok(api.get("v1/workflows/w"))["name"] == "workflows/w"
    assert error_of(api.post("v1/workflows/w/cancel", json={})) == (409, "ALREADY_EXISTS")
    server.fail_next(403, "PERMISSION_DENIED", op="get_environment")
    assert ok(api.get("v1/workflows/w")) and error_of(api.get("v1/environments/e"))[0] == 403
    with pytest.raises(ValueError):
        server.fail_next(op="no_such_operation")
    assert len(OPERATIONS) == 10 and len(server.requests) == 10


def test_hold_keeps_two_requests_in_flight(server):
    # Two requests of one asyncio client (over TLS two streams of one
    # connection): httpx's blocking client can leave one thread's request
    # unsent while another thread waits on the shared connection.
    async def scenario():
        verify = ssl.create_default_context(cafile=server.ca_file) if server.tls else True
        async with httpx.AsyncClient(base_url=server.url, http2=server.tls, verify=verify, timeout=10) as c:
            server.hold(2)
            return await asyncio.gather(*(c.post("v1/containerImages:build", json={}) for _ in range(2)))

    results = asyncio.run(scenario())
    assert [r.status_code for r in results] == [200, 200] and server.hold_timeouts == 0
    if server.tls:
        assert server.connections() == 1  # both on one HTTP/2 connection


def test_reset_forgets_everything(api, server):
    ok(api.post("v1/workflows", json={"call": {}}))
    server.page_size, server.key_style = 1, "snake"
    server.fail_next(count=3)
    server.script_pages("list_workflows", [Page(1)])
    server.reset()
    assert ok(api.get("v1/workflows")) == {}
    assert (server.page_size, server.key_style, len(server.requests)) == (100, "camel", 1)


def test_standalone_server_serves_a_submitted_workflow():
    proc = subprocess.Popen([sys.executable, "-m", "tests.servers.control_plane_server", "--port", "0",
                             "--key-style", "snake"], cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    try:
        line = proc.stdout.readline()
        assert line.startswith("control-plane server: http://127.0.0.1:"), line + proc.stderr.read()
        url = line.split(": ", 1)[1].strip()
        made = httpx.post(url + "v1/workflows", json={"call": CALL}, timeout=10).json()
        listed = json.loads(httpx.get(url + "v1/workflows", timeout=10).content)
        assert listed["workflows"] == [made] and made["root_workflow"] == made["name"]
    finally:
        proc.terminate()
        proc.wait(10)
