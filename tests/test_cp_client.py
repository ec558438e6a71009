"""The control-plane client classes against the local control-plane server,
over HTTP/1.1 and over HTTP/2 with TLS: every operation's request as it
arrives (method, raw path, raw query, body), replies in both key spellings,
the listing's paging rules, the exact error texts, concurrent calls on one
client, and the classes themselves."""
from __future__ import annotations

import json
import os
import subprocess
import sys
import threading

import pytest

import _client
from tests.servers.control_plane_server import ControlPlaneServer, Page
from tests.servers.harness import Reply

CPE = _client.ControlPlaneError


@pytest.fixture(scope="module")
def _servers():
    with ControlPlaneServer(tls=False) as plain, ControlPlaneServer(tls=True, prefix="/api/cp/") as tls:
        yield {"h1": plain, "h2": tls}


@pytest.fixture(params=["h1", "h2"])
def server(request, _servers, monkeypatch):
    """The server over plain HTTP/1.1 (prefix "/") or HTTP/2 with TLS (prefix
    "/api/cp/", its CA trusted through SSL_CERT_FILE), empty."""
    s = _servers[request.param]
    if s.tls:
        monkeypatch.setenv("SSL_CERT_FILE", s.ca_file)
    s.reset()
    yield s
    s.reset()


@pytest.fixture
def h1(_servers):
    """The plain HTTP/1.1 server alone, for what does not depend on the transport."""
    s = _servers["h1"]
    s.reset()
    yield s
    s.reset()


@pytest.fixture
def client(server):
    return _client.ExecutionClient(server.url)


def sent(server, index=-1):
    """One recorded request: method, path below the prefix, raw query, body (parsed)."""
    r = server.requests[index]
    assert r.raw_path.startswith(server.app.prefix)
    body = json.loads(r.body) if r.body else None
    if r.body:
        assert r.header("content-type") == "application/json"
    return r.method, r.raw_path[len(server.app.prefix):], r.raw_query, body


# -- the operations --------------------------------------------------------------------------


def test_every_operation_sends_its_request_and_returns_its_message(client, server):
    wf = client.create_workflow(_client.FunctionCall())
    assert isinstance(wf, _client.Workflow) and wf.name.startswith("workflows/")
    assert sent(server) == ("POST", "v1/workflows", "", {"call": {}})

    got = client.workflow(wf.name).get()
    assert got == wf and got is not wf
    assert sent(server) == ("GET", f"v1/{wf.name}", "", None)

    cancelled = client.workflow(wf.name).cancel_workflow()
    assert cancelled.name == wf.name and cancelled != wf
    assert sent(server) == ("POST", f"v1/{wf.name}/cancel", "", {"name": wf.name})

    assert [w.name for w in client.list_workflows()] == [wf.name]
    assert sent(server) == ("GET", "v1/workflows", "", None)

    image = client.build_container_image()
    assert isinstance(image, _client.ContainerImage) and image.name.startswith("containerImages/")
    assert sent(server) == ("POST", "v1/containerImages:build", "", {})
    assert client.container_image(image.name).get() == image
    assert sent(server)[:2] == ("GET", f"v1/{image.name}")
    assert client.list_container_images() == [image]
    assert sent(server)[:3] == ("GET", "v1/containerImages", "")

    env = client.build_environment(_client.Environment(name="environments/e1"))
    assert isinstance(env, _client.Environment) and env.name == "environments/e1"
    assert sent(server) == ("POST", "v1/environments:build", "", {"environment": {"name": "environments/e1"}})
    assert client.environment("environments/e1").get() == env
    assert sent(server)[:2] == ("GET", "v1/environments/e1")
    assert client.list_environments() == [env]
    assert sent(server)[:3] == ("GET", "v1/environments", "")

    assert {r.http_version for r in server.requests} == {"2" if server.tls else "1.1"}
    assert all(r.header("authorization") is None for r in server.requests)


@pytest.mark.parametrize("style", ["camel", "snake"])
def test_replies_are_read_in_either_key_spelling(client, server, style):
    server.key_style = style
    server.add_workflow(name="workflows/p")
    server.add_workflow(name="workflows/c", parent_workflow="workflows/p", call_index=3, invocation_id="i",
                        root_workflow="workflows/p", status="WORKFLOW_STATUS_COMPLETED")
    server.add_container_image(name="containerImages/i", display_name="Image", available_for_creation=False)
    child = client.workflow("workflows/c").get()
    assert (child.parent_workflow, child.call_index, child.invocation_id, child.root_workflow) == \
        ("workflows/p", 3, "i", "workflows/p")
    image = client.container_image("containerImages/i").get()
    assert (image.display_name, image.available_for_creation) == ("Image", False)
    assert [w.name for w in client.list_workflows(parent_workflow="workflows/p")] == ["workflows/c"]
    assert sent(server)[2] == "parent_workflow=workflows%2Fp"


# Names are hierarchical: "/" separates the name's pieces, everything that
# could leave a piece (or reach the query or fragment) is encoded.
NAMES = [
    ("workflows/abc", "workflows/abc"),
    ("/workflows/abc", "/workflows/abc"),
    ("", ""),
    ("workflows/a?b=1#c", "workflows/a%3Fb=1%23c"),
    ("workflows/../environments/x", "workflows/%2E%2E/environments/x"),
    ("workflows/a b\t ", "workflows/a%20b%09%20"),
    ("workflows/\u00e9%2F\\", "workflows/%C3%A9%252F%5C"),
]


@pytest.mark.parametrize("name,path", NAMES)
def test_names_stay_inside_their_path(h1, name, path):
    c = _client.ExecutionClient(h1.url)
    for call, method, suffix in [(lambda: c.workflow(name).get(), "GET", ""),
                                 (lambda: c.workflow(name).cancel_workflow(), "POST", "/cancel"),
                                 (lambda: c.environment(name).get(), "GET", ""),
                                 (lambda: c.container_image(name).get(), "GET", "")]:
        with pytest.raises(CPE):
            call()
        m, p, q, body = sent(h1)
        assert (m, p, q) == (method, "v1/" + path + suffix, "")
        if method == "POST":
            assert body == ({"name": name} if name else {})


def test_a_name_that_the_server_knows_round_trips(h1):
    c = _client.ExecutionClient(h1.url)
    for name in ("workflows/a b/\u00fc?#%", "workflows/x/../y"):
        h1.add_workflow(name=name)
        assert c.workflow(name).get().name == name
        assert c.workflow(name).cancel_workflow().status == _client.WorkflowStatus.WORKFLOW_STATUS_CANCELLED


@pytest.mark.parametrize("base,prefix", [
    ("{url}", "/api/cp/"), ("{url_no_slash}", "/api/cp/"), ("{url}?q=1#f", "/api/cp/"), ("{origin}", "/"),
])
def test_base_urls(_servers, monkeypatch, base, prefix):
    s = _servers["h2"]
    monkeypatch.setenv("SSL_CERT_FILE", s.ca_file)
    s.reset()
    origin = s.url[: s.url.index("/", len("https://"))]
    url = base.format(url=s.url, url_no_slash=s.url.rstrip("/"), origin=origin)
    with pytest.raises(CPE) if prefix == "/" else _nothing():
        _client.ExecutionClient(url).list_environments()
    r = s.requests[-1]
    assert (r.raw_path, r.raw_query) == (prefix + "v1/environments", "")


class _nothing:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def test_tokens(h1):
    h1.add_workflow(name="workflows/a")
    _client.ExecutionClient(h1.url, None).workflow("workflows/a").get()
    _client.ExecutionClient(h1.url, "").workflow("workflows/a").get()
    _client.ExecutionClient(h1.url, token="t0k").workflow("workflows/a").get()
    # An empty token still signs: "Bearer " (the server drops the field value's trailing blank).
    assert [r.header("authorization") for r in h1.requests] == [None, "Bearer", "Bearer t0k"]
    # a token that cannot be a header value fails the call before anything is sent
    for bad in ("a\nb", "a\rb", "a\x00b"):
        with pytest.raises(CPE, match="^HTTP client error: "):
            _client.ExecutionClient(h1.url, bad).workflow("workflows/a").get()
    assert len(h1.requests) == 3
    h1.require_token("right")
    with pytest.raises(CPE) as e:
        _client.ExecutionClient(h1.url, "wrong").list_workflows()
    assert str(e.value).startswith("HTTP client error: The operation lacked valid authentication credentials: "
                                   "Client error with status 401 Unauthorized: ")


# -- listings --------------------------------------------------------------------------------


# (page_size, scripted pages as (item count, next token), requests expected, items expected)
PAGING = [
    (None, [(2, "a"), (0, "b"), (3, "")], 3, 5),  # an empty page with a token goes on
    (None, [(2, None)], 1, 2),  # no token: one request
    (10, [(25, "a")], 1, 25),  # the page that spends the budget comes whole
    (10, [(4, "a"), (4, "b"), (4, "c")], 3, 12),
    (10, [(4, "a"), (4, "")], 2, 8),
    (0, [(3, "a")], 1, 3),  # a budget of 0 or less: the first page only
    (-5, [(3, "a")], 1, 3),
    (-2147483648, [(3, "a")], 1, 3),
    (2147483647, [(3, "a"), (1, "")], 2, 4),
]


@pytest.mark.parametrize("page_size,pages,requests,items", PAGING)
def test_paging_budget(h1, page_size, pages, requests, items):
    c = _client.ExecutionClient(h1.url)
    h1.script_pages("list_environments", [Page(n, t) for n, t in pages])
    got = c.list_environments(page_size) if page_size is not None else c.list_environments()
    assert len(got) == items and all(isinstance(e, _client.Environment) for e in got)
    assert len(h1.requests) == requests
    tokens = [None] + [t for _, t in pages][: requests - 1]
    for r, token in zip(h1.requests, tokens):
        query = []
        if page_size is not None:
            query.append(f"page_size={page_size}")
        if token is not None:
            query.append(f"page_token={token}")
        assert r.raw_query == "&".join(query)


def test_listing_order_tokens_and_parent_on_every_page(h1):
    c = _client.ExecutionClient(h1.url)
    h1.page_size = 2
    names = [h1.add_workflow(parent_workflow="workflows/p")["name"] for _ in range(5)]
    h1.add_workflow()  # no parent
    assert [w.name for w in c.list_workflows(parent_workflow="workflows/p")] == names
    assert len(h1.requests) == 3
    assert all("parent_workflow=workflows%2Fp" in r.raw_query for r in h1.requests)
    # the server's tokens hold a space: form-encoded as "+"
    assert all("+" in r.raw_query for r in h1.requests[1:])
    h1.script_pages("list_workflows", [Page(0, None)])
    assert c.list_workflows(parent_workflow="") == []
    assert h1.requests[-1].raw_query == "parent_workflow="


def test_a_failing_page_ends_the_listing(h1):
    c = _client.ExecutionClient(h1.url)
    h1.script_pages("list_container_images", [Page(2, "a"), Page(2, "b"), Reply(404, b"gone"), Page(2, "")])
    with pytest.raises(CPE) as e:
        c.list_container_images()
    assert str(e.value) == "HTTP client error: Object not found: Client error with status 404 Not Found: gone"
    assert len(h1.requests) == 3


@pytest.mark.parametrize("pages,cycle,requests", [
    ([Page(1, "A")], True, 2),  # the token just sent, again
    ([Page(1, "A"), Page(1, "B")], True, 3),  # A, B, A, ...
    ([Page(0, "A")], True, 2),
])
def test_a_repeated_page_token_ends_the_listing_with_an_error(h1, pages, cycle, requests):
    c = _client.ExecutionClient(h1.url)
    h1.script_pages("list_workflows", pages, cycle=cycle)
    with pytest.raises(CPE) as e:
        c.list_workflows()
    assert str(e.value) == ('the listing was stopped: the server answered with the page token "A", which this '
                            'listing had already sent, so further pages would never end')
    assert len(h1.requests) == requests


# -- errors ----------------------------------------------------------------------------------


@pytest.mark.parametrize("reply,text", [
    (Reply(404, b"no such thing"), "HTTP client error: Object not found: Client error with status 404 Not Found: "
                                   "no such thing"),
    (Reply(404), "HTTP client error: Object not found: Client error with status 404 Not Found: No Body"),
    (Reply(403, b"\xffx"), "HTTP client error: The operation lacked the necessary privileges to complete: "
                           "Client error with status 403 Forbidden: \ufffdx"),
    (Reply(409, b"dup"), "HTTP client error: Object at location already exists: Client error with status "
                         "409 Conflict: dup"),
    (Reply(400, b"bad"), "HTTP client error: Generic error: Client error with status 400 Bad Request: bad"),
    (Reply(204), "malformed response: EOF while parsing a value at line 1 column 0"),
    (Reply(200, b'{"name": "workflows/a"} x'), "malformed response: trailing characters at line 1 column 25"),
    (Reply(201, b'{"name": "workflows/a", "unknownKey": [1]}'), None),
])
def test_reply_errors(h1, reply, text):
    c = _client.ExecutionClient(h1.url)
    h1.reply_next(reply)
    if text is None:
        assert c.workflow("workflows/a").get().name == "workflows/a"
        return
    with pytest.raises(CPE) as e:
        c.workflow("workflows/a").get()
    assert str(e.value) == text
    assert e.value.args == (text,)
    assert e.value.__cause__ is None and e.value.__context__ is None


def test_a_body_that_breaks_off_after_2xx(h1):
    h1.reply_next(Reply(200, b'{"name": "workflows/a", "id": "' + b"x" * 100000 + b'"}', abort_after=100))
    with pytest.raises(CPE) as e:
        _client.ExecutionClient(h1.url).workflow("workflows/a").get()
    assert str(e.value).startswith("request failed: ")


def test_the_server_s_error_replies(h1):
    c = _client.ExecutionClient(h1.url)
    done = h1.add_workflow(status="WORKFLOW_STATUS_COMPLETED")
    with pytest.raises(CPE) as e:
        c.workflow(done["name"]).cancel_workflow()
    body = json.loads(str(e.value).split("400 Bad Request: ", 1)[1])
    assert body["error"]["status"] == "FAILED_PRECONDITION"


@pytest.mark.parametrize("base,text", [
    ("", "relative URL without a base"),
    ("example.com", "relative URL without a base"),
    ("/v1/", "relative URL without a base"),
    ("127.0.0.1:8080", "relative URL without a base"),
    ("http://", "empty host"),
    ("http://h:65536/", "invalid port number"),
    ("http://256.0.0.1/", "invalid IPv4 address"),
    ("http://[1::2::3]/", "invalid IPv6 address"),
    ("http://a b/", "invalid domain character"),
])
def test_base_urls_that_do_not_parse(base, text):
    with pytest.raises(CPE) as e:
        _client.ExecutionClient(base)
    assert e.value.args == (text,)


def test_a_base_that_takes_no_path_fails_each_request():
    c = _client.ExecutionClient("localhost:8080")  # "localhost" is read as the scheme
    with pytest.raises(CPE) as e:
        c.list_workflows()
    assert str(e.value).startswith("malformed URL: ")
    with pytest.raises(CPE):
        c.workflow("workflows/a").get()


# -- arguments -------------------------------------------------------------------------------

C = _client.ExecutionClient("http://127.0.0.1:9/")


@pytest.mark.parametrize("call,kind,text", [
    (lambda: C.list_workflows(2**31), OverflowError, "out of range integral type conversion attempted"),
    (lambda: C.list_environments(-2**31 - 1), OverflowError, "out of range integral type conversion attempted"),
    (lambda: C.list_container_images("3"), TypeError, None),
    (lambda: C.list_workflows(1.5), TypeError, None),
    (lambda: C.list_workflows(parent_workflow=3), TypeError, None),
    (lambda: C.create_workflow(_client.Workflow()), TypeError, None),
    (lambda: C.build_environment({}), TypeError, None),
    (lambda: C.workflow(b"x"), TypeError, None),
    (lambda: C.workflow(), TypeError, "ExecutionClient.workflow() missing 1 required argument: 'workflow_name'"),
    (lambda: C.workflow("a", "b"), TypeError,
     "ExecutionClient.workflow() takes 1 positional argument but 2 were given"),
    (lambda: C.environment(name="x"), TypeError,
     "ExecutionClient.environment() got an unexpected keyword argument 'name'"),
    (lambda: C.build_container_image(1), TypeError,
     "ExecutionClient.build_container_image() takes no arguments (1 given)"),
    (lambda: C.workflow("x").get(1), TypeError, "WorkflowClient.get() takes no arguments (1 given)"),
    (lambda: C.workflow("x").cancel_workflow(x=1), TypeError,
     "WorkflowClient.cancel_workflow() takes no keyword arguments"),
    (lambda: C.list_workflows(1, None, 3), TypeError,
     "ExecutionClient.list_workflows() takes from 0 to 2 positional arguments but 3 were given"),
    (lambda: C.list_environments(1, page_size=2), TypeError,
     "ExecutionClient.list_environments() got multiple values for argument 'page_size'"),
    (lambda: C.list_container_images(page=1), TypeError,
     "ExecutionClient.list_container_images() got an unexpected keyword argument 'page'"),
    (lambda: C.create_workflow(), TypeError, "ExecutionClient.create_workflow() missing 1 required argument: 'call'"),
    (lambda: C.build_environment(_client.Environment(), 2), TypeError,
     "ExecutionClient.build_environment() takes 1 positional argument but 2 were given"),
    (lambda: _client.ExecutionClient(3), TypeError, None),
    (lambda: _client.ExecutionClient("http://h/", 3), TypeError, None),
    (lambda: C.workflow("\ud800"), UnicodeEncodeError, None),
])
def test_argument_errors_are_raised_before_anything_is_sent(call, kind, text):
    with pytest.raises(kind) as e:
        call()
    if text is not None:
        assert str(e.value) == text


@pytest.mark.parametrize("call,argument", [
    (lambda: C.list_container_images("3"), "page_size"),
    (lambda: C.list_workflows(parent_workflow=3), "parent_workflow"),
    (lambda: C.create_workflow(_client.Workflow()), "call"),
    (lambda: C.create_workflow(call=None), "call"),
    (lambda: C.list_workflows("x", 3), "page_size"),  # in signature order
    (lambda: C.build_environment({}), "environment"),
    (lambda: C.workflow(b"x"), "workflow_name"),
    (lambda: _client.ExecutionClient("http://h/", 3), "token"),
])
def test_conversion_errors_name_their_argument(call, argument):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value).startswith(f"argument '{argument}': ") and e.value.__cause__ is not None


def test_page_size_takes_the_index_protocol(h1):
    h1.script_pages("list_workflows", [Page(1, "")])
    _client.ExecutionClient(h1.url).list_workflows(True)
    assert h1.requests[-1].raw_query == "page_size=1"


def full_call():
    source = _client.FunctionSource(module="pkg.mod", qualname="f", text="def f(x): ...", status="ok",
                                    parameter_names=["x"])
    return _client.FunctionCall(
        target=_client.FunctionTarget(serialized=_client.SerializedFunctionTarget(
            serialized_function=b"\x00\x01\x02", serialization_python_version="3.11",
            environment="environments/e1", source=source)),
        arguments=_client.ExecutionArguments(
            positional=[_client.ExecutionValue(literal=_client.JsonValue('{"k": [1.5, null, "s"]}')),
                        _client.ExecutionValue(serialized=_client.SerializedExecutionValue(
                            module="m", qualname="C", serialized_value=b"\xfb\xff"))],
            keyword={"kw": _client.ExecutionValue(literal=_client.JsonValue("2"))}))


CALL_JSON = {
    "target": {"serialized": {
        "serializedFunction": "AAEC", "serializationPythonVersion": "3.11", "environment": "environments/e1",
        "source": {"module": "pkg.mod", "qualname": "f", "text": "def f(x): ...", "status": "ok",
                   "parameterNames": ["x"]}}},
    "arguments": {
        "positional": [{"literal": {"k": [1.5, None, "s"]}},
                       {"serialized": {"module": "m", "qualname": "C", "serializedValue": "+/8="}}],
        "keyword": {"kw": {"literal": 2.0}}},
}


def test_a_call_is_written_whole_and_copied_before_the_request(h1):
    c = _client.ExecutionClient(h1.url)
    call = full_call()
    wf = c.create_workflow(call)
    assert json.loads(h1.requests[-1].body) == {"call": CALL_JSON}
    assert wf.function.qualified_name == "pkg.mod.f" and wf.function.source.parameter_names == ["x"]
    call.target = None  # the request was made from a copy
    assert c.create_workflow(full_call()).function.qualified_name == "pkg.mod.f"


def test_an_environment_is_written_whole(h1):
    c = _client.ExecutionClient(h1.url)
    image = c.build_container_image()
    spec = _client.EnvironmentSpec(base_image=image.name, pypi_dependencies=["numpy==2"], volumes={"d": "/mnt/d"},
                                   compute=_client.ComputeSpec(cpu=4, accelerator=_client.AcceleratorSpec("gpu", 1)))
    env = c.build_environment(_client.Environment(spec=spec, create_time=_client.Timestamp(1, 5)))
    body = json.loads(h1.requests[-1].body)
    assert body == {"environment": {
        "spec": {"baseImage": image.name, "pypiDependencies": ["numpy==2"],
                 "compute": {"cpu": 4, "accelerator": {"kind": "gpu", "count": 1}}, "volumes": {"d": "/mnt/d"}},
        "createTime": "1970-01-01T00:00:01.000000005Z"}}
    assert env.spec == spec and env.base_image == image


@pytest.mark.parametrize("make", [
    lambda: _client.Environment(create_time=_client.Timestamp(2**62)),
    lambda: _client.Environment(base_image=_client.ContainerImage(update_time=_client.Timestamp(0, -1))),
])
def test_a_body_that_cannot_be_written_raises_and_sends_nothing(h1, make):
    c = _client.ExecutionClient(h1.url)
    with pytest.raises(CPE) as e:
        c.build_environment(make())
    assert str(e.value).startswith("invalid Timestamp")
    assert h1.requests == []


# -- threads, classes --------------------------------------------------------------------


def test_two_threads_in_flight_on_one_client(h1):
    c = _client.ExecutionClient(h1.url)
    names = [h1.add_workflow()["name"] for _ in range(3)]
    h1.hold(2, timeout=10)
    out = {}

    def run(key):
        out[key] = [w.name for w in c.list_workflows()]

    threads = [threading.Thread(target=run, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert out == {0: names, 1: names} and h1.hold_timeouts == 0


NO_RUNTIME_BEFORE_A_REQUEST = """
import os, sys
sys.path[:0] = sys.argv[2:]
import _client
threads = lambda: len(os.listdir("/proc/self/task"))
before = threads()
client = _client.ExecutionClient(sys.argv[1], "t")
client.workflow("workflows/a"), client.environment(""), client.container_image("c")
quiet = threads()
client.list_workflows()
print(before, quiet, threads() > quiet)
"""


def test_the_runtime_comes_with_the_first_request(h1):
    paths = [os.path.dirname(_client.__file__), os.path.dirname(os.path.dirname(os.path.abspath(__file__)))]
    out = subprocess.run([sys.executable, "-c", NO_RUNTIME_BEFORE_A_REQUEST, h1.url, *paths],
                         capture_output=True, text=True, timeout=60)
    before, quiet, started = out.stdout.split()
    assert before == quiet and started == "True", out.stderr


def test_the_exception_class():
    assert CPE.__mro__ == (CPE, Exception, BaseException, object)
    assert (CPE.__module__, CPE.__name__, CPE.__doc__) == ("control_plane_client", "ControlPlaneError",
                                                          "A control-plane client request failed.")
    assert not issubclass(CPE, (_client.UnityCatalogError, _client.FileServiceError))


def test_the_client_classes():
    for name in ("ExecutionClient", "WorkflowClient", "EnvironmentClient", "ContainerImageClient"):
        cls = getattr(_client, name)
        assert cls.__module__ == "builtins" and cls.__bases__ == (object,)
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    for name in ("WorkflowClient", "EnvironmentClient", "ContainerImageClient"):
        with pytest.raises(TypeError, match=rf"^cannot create 'builtins.{name}' instances$"):
            getattr(_client, name)()
        assert getattr(_client, name).__doc__ is None
    assert _client.ExecutionClient.__text_signature__ == "(base_url, token=None)"
    signatures = {
        "build_container_image": "($self)", "list_container_images": "($self, page_size=None)",
        "build_environment": "($self, environment)", "list_environments": "($self, page_size=None)",
        "create_workflow": "($self, call)", "list_workflows": "($self, page_size=None, parent_workflow=None)",
        "container_image": "($self, container_image_name)", "environment": "($self, environment_name)",
        "workflow": "($self, workflow_name)",
    }
    for method, sig in signatures.items():
        assert getattr(_client.ExecutionClient, method).__text_signature__ == sig
    assert _client.WorkflowClient.cancel_workflow.__text_signature__ == "($self)"
    c = _client.ExecutionClient("http://h/")
    w = c.workflow("")
    assert isinstance(w, _client.WorkflowClient)
    assert isinstance(c.environment("e"), _client.EnvironmentClient)
    assert isinstance(c.container_image("i"), _client.ContainerImageClient)
    with pytest.raises(AttributeError):
        c.x = 1
    del c  # a resource client outlives its parent


def test_the_registration_order():
    names = _client.__all__
    error, last = names.index("ControlPlaneError"), names.index("ExecutionClient")
    # the exception first, the message classes (the last one "Workflow"), then the clients
    assert error < names.index("EnvironmentStatus") < last
    assert names[last - 4:last + 1] == ["Workflow", "ContainerImageClient", "EnvironmentClient", "WorkflowClient",
                                        "ExecutionClient"]
    assert names.index("UnityCatalogClient") < error and last < names.index("FileServiceClient")
    for name in ("ControlPlaneError", "ContainerImageClient", "EnvironmentClient", "WorkflowClient"):
        assert names.count(name) == 1
