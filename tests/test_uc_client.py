"""The catalog client classes as Python meets them: construction and the
base URL, class shapes and registration, accessors and the names they hold,
argument conversion, names in paths, paging, errors and threads."""
import inspect
import json
import threading
import time
from urllib.parse import parse_qsl, urlsplit

import pytest

import _client
import _client_pytest as m
from tests.servers.harness import Reply

C = m.catalog_classes()

CLIENT_CLASSES = [
    "CatalogClient", "ConnectionClient", "CredentialClient", "ExternalLocationClient", "RecipientClient",
    "SchemaClient", "ShareClient", "TableClient", "TagPolicyClient", "TemporaryCredentialClient",
    "UnityCatalogClient", "VolumeClient",
]
UNREGISTERED = ["AgentClient", "AgentSkillClient", "FunctionClient", "PolicyClient", "ProviderClient",
                "RegisteredModelClient", "StagingTableClient"]


def path_of(server, req):
    return req.raw_path[len(urlsplit(server.url).path):]


# ---- the module and the classes


def test_registration_places_the_client_classes_and_parse_uc_url_last():
    names = _client.__all__
    catalog = names[:names.index("parse_uc_url") + 1]
    assert len(catalog) == 62
    assert catalog[49:61] == CLIENT_CLASSES
    assert catalog[-1] == "parse_uc_url"
    for name in UNREGISTERED:
        assert not hasattr(_client, name)
    assert _client.parse_uc_url.__module__ == "_client"


def test_class_shapes():
    ucc = _client.UnityCatalogClient
    assert ucc.__doc__ == "" and ucc.__text_signature__ == "(base_url, token=None)"
    assert inspect.signature(ucc) is not None
    tcc = _client.TemporaryCredentialClient
    assert tcc.__module__ == "uc_client"
    assert tcc.__text_signature__ == "(base_url, token=None)"
    assert tcc.__doc__.startswith("Client for vending short-lived credentials for tables, volumes, and\n")
    for name in CLIENT_CLASSES:
        cls = getattr(_client, name)
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    for name in ("SchemaClient", "TableClient", "CatalogClient"):
        cls = getattr(_client, name)
        assert cls.__doc__ is None
        with pytest.raises(TypeError):
            cls()
    client = _client.UnityCatalogClient("http://localhost/")
    with pytest.raises(AttributeError):
        client.anything = 1
    with pytest.raises(AttributeError):
        client.schema("a", "b").anything = 1


def test_method_signatures():
    ucc = _client.UnityCatalogClient
    assert ucc.get_model_version.__text_signature__ == "($self, full_name, version, include_browse=None)"
    assert ucc.get_model_version.__doc__ is None
    assert str(inspect.signature(ucc.delete_model_version)) == "(self, /, full_name, version)"
    assert ucc.table.__text_signature__ == "($self, catalog_name, schema_name, table_name)"
    assert ucc.list_catalogs.__text_signature__ == "($self, max_results=None)"
    assert _client.SchemaClient.get.__text_signature__ == "($self)"
    assert _client.SchemaClient.update.__text_signature__ == "($self, comment=None, properties=None, new_name=None)"
    assert _client.CatalogClient.schema.__text_signature__ == "($self, schema_name)"
    io = [n for n in vars(ucc) if not n.startswith("_")]
    assert len(io) == 64


def test_method_order_of_the_resource_classes():
    def methods(cls):
        return [n for n in vars(cls) if not n.startswith("_")]

    assert methods(_client.SchemaClient) == [
        "get", "update", "delete", "agent", "create_agent", "list_agents", "agent_skill", "create_agent_skill",
        "list_agent_skills", "function", "create_function", "list_functions", "registered_model",
        "create_registered_model", "list_registered_models", "table", "create_table", "list_tables", "volume",
        "create_volume", "list_volumes"]
    assert methods(_client.CatalogClient) == [
        "get", "update", "delete", "refresh_foreign_catalog", "schema", "create_schema", "list_schemas"]
    policy = type(_client.UnityCatalogClient("http://x/").policy("p"))
    assert methods(policy) == ["create_policy", "get", "update", "delete"]


# ---- construction


@pytest.mark.parametrize("url,message", [
    ("localhost/api", "relative URL without a base"),
    ("http://localhost:65536/", "invalid port number"),
    ("http://", "empty host"),
    ("http://[::1/", "invalid IPv6 address"),
])
def test_bad_base_url_raises_value_error_with_the_parser_text(url, message):
    for cls in (_client.UnityCatalogClient, _client.TemporaryCredentialClient):
        with pytest.raises(ValueError) as e:
            cls(url)
        assert str(e.value) == message


@pytest.mark.parametrize("args,kwargs,name", [
    ((b"http://x/",), {}, "base_url"),
    (("http://x/", 5), {}, "token"),
    ((None,), {}, "base_url"),
])
def test_constructor_argument_types(args, kwargs, name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        _client.UnityCatalogClient(*args, **kwargs)


def test_constructor_argument_list():
    with pytest.raises(TypeError):
        _client.UnityCatalogClient()
    with pytest.raises(TypeError):
        _client.UnityCatalogClient("http://x/", None, 1)
    with pytest.raises(TypeError):
        _client.UnityCatalogClient("http://x/", tokn="t")
    _client.UnityCatalogClient(token=None, base_url="ftp://host/any")  # any scheme is accepted


@pytest.mark.parametrize("call,text", [
    (lambda c: c.list_catalogs(1, 2), "list_catalogs() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda c: c.create_catalog(), "create_catalog() missing 1 required argument: 'name'"),
    (lambda c: c.catalog("x").update(comment2=1), "update() got an unexpected keyword argument 'comment2'"),
    (lambda c: c.table("a", "b", "c").delete(1), "TableClient.delete() takes no arguments (1 given)"),
])
def test_binding_errors_name_the_method(call, text):
    # The catalog's methods name themselves alone (the control plane's name their class too).
    with pytest.raises(TypeError) as e:
        call(_client.UnityCatalogClient("http://127.0.0.1:9/"))
    assert str(e.value) == text


@pytest.mark.parametrize("path,expected", [
    ("/api/2.1/unity-catalog", "/api/2.1/unity-catalog/catalogs"),
    ("/api/2.1/unity-catalog/", "/api/2.1/unity-catalog/catalogs"),
])
def test_base_url_gets_a_trailing_slash(catalog_server, path, expected):
    base = catalog_server.url[: -len(urlsplit(catalog_server.url).path)]
    m.UnityCatalogClient(base + path).list_catalogs()
    assert catalog_server.requests[0].raw_path == expected


def test_token_signs_requests(catalog_server):
    catalog_server.app.require_token("sekret")
    with pytest.raises(m.UnauthenticatedError):
        m.UnityCatalogClient(catalog_server.url).list_catalogs()
    assert m.UnityCatalogClient(catalog_server.url, "sekret").list_catalogs() == []
    assert catalog_server.requests[-1].header("authorization") == "Bearer sekret"
    assert catalog_server.requests[0].header("authorization") is None


def test_token_that_a_header_cannot_carry_fails_the_call_not_the_process(catalog_server):
    client = m.UnityCatalogClient(catalog_server.url, "bad\r\ntoken")
    with pytest.raises(m.UnityCatalogError):
        client.list_catalogs()
    assert catalog_server.requests == []


# ---- accessors


def names_sent(server, make, call="get"):
    """The full name a resource client puts into its path."""
    server.app.reply_next(Reply.json({}))
    getattr(make, call)()
    return path_of(server, server.requests[-1]).split("/", 1)[1]


@pytest.mark.parametrize("make,path", [
    (lambda c: c.table("a", "b", "c"), "a.b.c"),
    (lambda c: c.table("a", "b", "c.d"), "a.b.c.d"),
    (lambda c: c.table("a.b", "c", "d"), "a.b.c.d"),
    (lambda c: c.table("", "", ""), ".."),
    (lambda c: c.schema("a.b", "c"), "a.b.c"),
    (lambda c: c.catalog(""), ""),
    (lambda c: c.schema("a", "b").table("t.u"), "a.b.t.u"),
    (lambda c: c.catalog("cat").schema("s.x"), "cat.s.x"),
    (lambda c: c.schema("c", "s").volume("v"), "c.s.v"),
    (lambda c: c.schema("c", "s").function("f"), "c.s.f"),
    (lambda c: c.schema("c", "s").agent("a"), "c.s.a"),
    (lambda c: c.schema("c", "s").agent_skill("k"), "c.s.k"),
    (lambda c: c.schema("c", "s").registered_model("r"), "c.s.r"),
])
def test_accessor_names_reach_the_path(catalog_server, make, path):
    client = m.UnityCatalogClient(catalog_server.url)
    catalog_server.app.reply_next(Reply.json({}))
    make(client).get()
    sent = path_of(catalog_server, catalog_server.requests[-1])
    assert sent.split("/", 1)[1] == (path if path not in ("..", "") else {"..": "%2E%2E", "": ""}[path])


def test_accessors_split_moves_the_boundary_for_fields_sent_alone(catalog_server):
    client = m.UnityCatalogClient(catalog_server.url)
    catalog_server.app.reply_next(Reply.json({}))
    client.schema("a.b", "c").list_tables()
    assert catalog_server.requests[-1].raw_query == "catalog_name=a&schema_name=b.c"


def test_accessors_return_new_objects_that_outlive_their_parent(catalog_server):
    client = m.UnityCatalogClient(catalog_server.url)
    one, two = client.share("s"), client.share("s")
    assert one is not two and type(one) is type(two)
    agent = client.agent("a", "b", "c")
    assert type(agent).__name__ == "AgentClient"
    assert type(client.staging_table("st")).__name__ == "StagingTableClient"
    assert [n for n in dir(client.staging_table("st")) if not n.startswith("_")] == []
    schema = client.catalog("cat").schema("sch")
    del client
    catalog_server.app.reply_next(Reply.json({"name": "sch"}))
    assert schema.get().name == "sch"


@pytest.mark.parametrize("call,name", [
    (lambda c: c.policy(None), "policy_name"),
    (lambda c: c.table("a", "b", 3), "table_name"),
    (lambda c: c.schema("a", "b").table(b"t"), "table_name"),
])
def test_accessor_argument_errors(call, name):
    client = m.UnityCatalogClient("http://localhost/")
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        call(client)


def test_accessor_missing_argument():
    client = m.UnityCatalogClient("http://localhost/")
    with pytest.raises(TypeError, match="volume_name"):
        client.volume("a", "b")


# ---- argument conversion (nothing is sent when a conversion fails)


@pytest.mark.parametrize("call,error,name", [
    (lambda c: c.get_model_version("a.b.c", "3"), TypeError, "version"),
    (lambda c: c.get_model_version("a.b.c", 2**63), OverflowError, None),
    (lambda c: c.list_catalogs(max_results=2**31), OverflowError, None),
    (lambda c: c.list_catalogs(max_results=1.0), TypeError, "max_results"),
    (lambda c: c.list_schemas(None), TypeError, "catalog_name"),
    (lambda c: c.list_schemas("c", include_browse=1), TypeError, "include_browse"),
    (lambda c: c.create_catalog("c", properties={"k": 1}), TypeError, "properties"),
    (lambda c: c.create_catalog("c", properties=[("k", "v")]), TypeError, "properties"),
    (lambda c: c.create_catalog("c", comment=1, properties={"k": 1}), TypeError, "comment"),
    (lambda c: c.list_credentials(purpose=1), TypeError, "purpose"),
    (lambda c: c.agent_skill("a", "b", "c").update(allowed_tools="tool"), TypeError, "allowed_tools"),
    (lambda c: c.agent_skill("a", "b", "c").update(allowed_tools=["a", 1]), TypeError, "allowed_tools"),
    (lambda c: c.create_entity_tag_assignment({"tag_key": "k"}), TypeError, "tag_assignment"),
    (lambda c: c.generate_temporary_table_credentials("t", 1), TypeError, "operation"),
    (lambda c: c.generate_temporary_volume_credentials(
        "v", C["GenerateTemporaryTableCredentialsRequestOperation"].READ), TypeError, "operation"),
    (lambda c: c.generate_temporary_path_credentials(
        "s3://b", C["GenerateTemporaryPathCredentialsRequestOperation"].PATH_READ, dry_run=1), TypeError, "dry_run"),
    (lambda c: c.policy("t/f/p").update(None), TypeError, "policy_info"),
    (lambda c: c.create_catalog("\ud800"), UnicodeEncodeError, None),
])
def test_conversion_errors_send_nothing(catalog_server, call, error, name):
    client = m.UnityCatalogClient(catalog_server.url)
    with pytest.raises(error) as e:
        call(client)
    if name is not None:
        assert str(e.value).startswith(f"argument '{name}': ")
    assert catalog_server.requests == []


# Every list parameter of the family refuses a str with one text.
LIST_PARAMETERS = [
    ("allowed_tools", lambda c, v: c.create_agent_skill("a", "b", "n", C["AgentSkillType"].MANAGED,
                                                        allowed_tools=v)),
    ("allowed_tools", lambda c, v: c.agent_skill("a", "b", "c").update(allowed_tools=v)),
    ("capabilities", lambda c, v: c.create_agent("a", "b", "n", C["InvocationProtocol"].MCP, "e", capabilities=v)),
    ("capabilities", lambda c, v: c.agent("a", "b", "c").update(capabilities=v)),
    ("option_keys_to_remove", lambda c, v: c.connection("x").update(option_keys_to_remove=v)),
    ("updates", lambda c, v: c.share("s").update(updates=v)),
    ("updates", lambda c, v: c.share("s").update(v)),
    ("changes", lambda c, v: c.share("s").update_permissions(changes=v)),
    ("columns", lambda c, v: c.schema("a", "b").create_table("t", C["TableType"].MANAGED,
                                                             C["DataSourceFormat"].DELTA, columns=v)),
    ("columns", lambda c, v: c.create_table("t", "b", "a", C["TableType"].MANAGED, C["DataSourceFormat"].DELTA,
                                            columns=v)),
]


@pytest.mark.parametrize("name,call", LIST_PARAMETERS, ids=[f"{i}-{n}" for i, (n, _) in enumerate(LIST_PARAMETERS)])
@pytest.mark.parametrize("value", ["ab", "", type("StrSubclass", (str,), {})("x")])
def test_a_str_for_a_list_parameter(catalog_server, name, call, value):
    with pytest.raises(TypeError) as e:
        call(m.UnityCatalogClient(catalog_server.url), value)
    assert str(e.value) == f"argument '{name}': Can't extract `str` to `Vec`"
    assert catalog_server.requests == []


@pytest.mark.parametrize("call", [
    lambda c: c.function("a", "b", "c").get(include_browse=True),
    lambda c: c.schema("a", "b").get(1),
    lambda c: c.catalog("a").refresh_foreign_catalog(x=1),
    lambda c: c.list_catalogs(5, 6),
    lambda c: c.list_catalogs(max_result=5),
    lambda c: c.list_catalogs(5, max_results=5),
    lambda c: c.create_catalog(),
])
def test_argument_list_errors(catalog_server, call):
    with pytest.raises(TypeError):
        call(m.UnityCatalogClient(catalog_server.url))
    assert catalog_server.requests == []


def test_receiver_must_be_the_class():
    with pytest.raises(TypeError):
        _client.UnityCatalogClient.list_catalogs(object())
    with pytest.raises(TypeError):
        _client.SchemaClient.get(_client.UnityCatalogClient("http://x/"))


def test_keywords_in_any_order_and_none_as_omitted(catalog_server):
    client = m.UnityCatalogClient(catalog_server.url)
    for _ in range(2):
        catalog_server.app.reply_next(Reply.json({"version": 3}))
    a = client.get_model_version(version=3, full_name="a.b.c", include_browse=None)
    b = client.get_model_version("a.b.c", 3)
    assert a == b
    first, second = catalog_server.requests
    assert (first.raw_path, first.raw_query) == (second.raw_path, second.raw_query)
    assert first.raw_query == ""


def test_model_arguments_are_copied_when_the_call_starts(catalog_server):
    client = m.UnityCatalogClient(catalog_server.url)
    info = C["TagPolicy"](tag_key="k", description="before")
    client.list_tag_policies()  # a connection known to be HTTP/1.1 (see the xfail below)
    catalog_server.app.hold(count=2, timeout=5)
    done = threading.Event()

    def call():
        client.create_tag_policy(info)
        done.set()

    t = threading.Thread(target=call)
    t.start()
    deadline = time.monotonic() + 10
    while not catalog_server.requests and time.monotonic() < deadline:
        time.sleep(0.01)
    assert catalog_server.requests, "the held request never arrived"
    info.description = "after"
    client.list_tag_policies()  # releases the held request
    t.join(10)
    assert done.is_set()
    bodies = [json.loads(r.body) for r in catalog_server.requests if r.method == "POST"]
    assert bodies == [{"tag_policy": {"tag_key": "k", "description": "before"}}]


# ---- names in paths are one segment each


@pytest.mark.parametrize("name,segment", [
    ("a/b", "a%2Fb"),
    ("..", "%2E%2E"),
    (".", "%2E"),
    ("a b", "a%20b"),
    ("x?y#z", "x%3Fy%23z"),
    ("50%", "50%25"),
    ("ü", "%C3%BC"),
    ("main.default", "main.default"),
])
def test_names_are_encoded_as_one_path_segment(catalog_server, name, segment):
    client = m.UnityCatalogClient(catalog_server.url)
    created = client.create_catalog(name)
    assert created.name == name
    got = client.catalog(name).get()
    assert got.name == name
    assert path_of(catalog_server, catalog_server.requests[-1]) == "catalogs/" + segment
    client.catalog(name).delete()
    assert path_of(catalog_server, catalog_server.requests[-1]) == "catalogs/" + segment
    assert client.list_catalogs() == []


def test_a_table_delete_cannot_reach_another_endpoint(catalog_server):
    client = m.UnityCatalogClient(catalog_server.url)
    client.create_catalog("main")
    with pytest.raises(m.NotFoundError):
        client.table("..", "..", "catalogs/main").delete()
    assert [c.name for c in client.list_catalogs()] == ["main"]


# ---- paging


def fill_catalogs(client, n):
    for i in range(n):
        client.create_catalog(f"c{i:02d}")


def listing_queries(server):
    return [r.raw_query for r in server.requests if r.method == "GET"]


def test_paging_worked_example(catalog_server):
    client = m.UnityCatalogClient(catalog_server.url)
    fill_catalogs(client, 20)
    catalog_server.page_size = 4
    items = client.list_catalogs(max_results=10)
    assert [c.name for c in items] == [f"c{i:02d}" for i in range(12)]
    queries = listing_queries(catalog_server)
    assert len(queries) == 3
    assert queries[0] == "max_results=10"
    assert all(q.startswith("max_results=10&page_token=") for q in queries[1:])


def test_paging_without_budget_follows_every_token(catalog_server):
    client = m.UnityCatalogClient(catalog_server.url)
    fill_catalogs(client, 9)
    catalog_server.page_size = 2
    assert [c.name for c in client.list_catalogs()] == [f"c{i:02d}" for i in range(9)]
    queries = listing_queries(catalog_server)
    assert len(queries) == 5 and queries[0] == "" and all("max_results" not in q for q in queries)


def page(names, token=None):
    body = {"catalogs": [{"name": n} for n in names]}
    if token is not None:
        body["next_page_token"] = token
    return Reply.json(body)


@pytest.mark.parametrize("budget,pages,expected_items,expected_requests", [
    (0, [page(["a", "b"], "t")], 2, 1),
    (-5, [page(["a"], "t")], 1, 1),
    (-2**31, [page(["a"], "t")], 1, 1),
    (10, [page([str(i) for i in range(10)], "t")], 10, 1),
    (10, [page([str(i) for i in range(15)], "t")], 15, 1),
    (3, [page([], "t1"), page(["a"], "t2"), page(["b", "c"], "t3")], 3, 3),
    (None, [page(["a"], "t1"), page(["b"], "")], 2, 2),
])
def test_paging_budget_cases(catalog_server, budget, pages, expected_items, expected_requests):
    client = m.UnityCatalogClient(catalog_server.url)
    catalog_server.app.reply_next(*pages)
    items = client.list_catalogs(max_results=budget)
    assert len(items) == expected_items
    assert len(catalog_server.requests) == expected_requests
    if budget is not None:
        assert all(r.raw_query.startswith(f"max_results={budget}") for r in catalog_server.requests)


def test_a_failing_page_discards_what_was_gathered(catalog_server):
    client = m.UnityCatalogClient(catalog_server.url)
    catalog_server.app.reply_next(page(["a"], "t1"), page(["b"], "t2"),
                                  Reply.json({"error_code": "RESOURCE_NOT_FOUND", "message": "gone"}, status=404))
    with pytest.raises(m.NotFoundError, match="gone"):
        client.list_catalogs()
    assert len(catalog_server.requests) == 3


def test_a_repeated_page_token_stops_the_listing(catalog_server):
    client = m.UnityCatalogClient(catalog_server.url)
    catalog_server.app.reply_next(page(["a"], "same"), page(["b"], "same"), page(["c"], "same"))
    with pytest.raises(m.UnityCatalogError, match="same"):
        client.list_catalogs()
    assert len(catalog_server.requests) == 2


# A server that cycles its page tokens: any token the listing has already
# sent ends it with an error naming that token, after the page that carried it.
LISTINGS = [
    ("catalogs", lambda c: c.list_catalogs()),
    ("schemas", lambda c: c.catalog("main").list_schemas()),
    ("tables", lambda c: c.schema("main", "s").list_tables()),
    ("volumes", lambda c: c.schema("main", "s").list_volumes()),
    ("functions", lambda c: c.schema("main", "s").list_functions()),
    ("registered_models", lambda c: c.schema("main", "s").list_registered_models()),
    ("agents", lambda c: c.schema("main", "s").list_agents()),
    ("agent_skills", lambda c: c.schema("main", "s").list_agent_skills()),
    ("model_versions", lambda c: c.list_model_versions("main.s.rm")),
]


@pytest.mark.parametrize("tokens,requests,repeated", [
    (["A", "B", "A"], 3, "A"),
    (["A", "B", "C", "A"], 4, "A"),
    (["A", "B", "C", "B"], 4, "B"),
    (["A", "A"], 2, "A"),
])
@pytest.mark.parametrize("field,listing", LISTINGS, ids=[f for f, _ in LISTINGS])
def test_cycling_page_tokens_end_the_listing(catalog_server, field, listing, tokens, requests, repeated):
    client = m.UnityCatalogClient(catalog_server.url)
    catalog_server.app.reply_next(*[Reply.json({field: [{"name": f"x{i}"}], "next_page_token": t})
                                    for i, t in enumerate(tokens[:requests])])
    with pytest.raises(m.GenericError) as e:
        listing(client)
    assert f'page token "{repeated}", which this listing had already sent' in str(e.value)
    sent_tokens = [dict(parse_qsl(r.raw_query)).get("page_token") for r in catalog_server.requests]
    assert sent_tokens == [None] + tokens[:requests - 1]
    # The object goes on working; a listing whose tokens never repeat ends normally.
    catalog_server.app.reply_next(Reply.json({field: [{"name": "a"}], "next_page_token": "A"}),
                                  Reply.json({field: [{"name": "b"}], "next_page_token": "B"}),
                                  Reply.json({field: [{"name": "c"}]}))
    assert len(listing(client)) == 3


# Long pages (over 256 KB) have their lists read on the runtime's workers,
# and the next page is requested while a page's list is still being read.


def long_page(first, count, token=None, bad_at=None):
    comment = "a catalog of the long listing, " * 8
    items = [{"name": f"c{i:06d}", "comment": comment, "created_at": 1700000000000 + i,
              "properties": {"k": "v],{\"", "n": str(i)}} for i in range(first, first + count)]
    if bad_at is not None:
        items[bad_at - first]["created_at"] = "soon"
    body = {"catalogs": items}
    if token is not None:
        body["next_page_token"] = token
    return Reply.json(body)


def test_long_pages_keep_their_order_and_the_paging_rules(catalog_server):
    client = m.UnityCatalogClient(catalog_server.url)
    catalog_server.app.reply_next(long_page(0, 1500, "t1"), long_page(1500, 1500, "t2"), long_page(3000, 1500))
    items = client.list_catalogs(max_results=4000)
    assert [c.name for c in items] == [f"c{i:06d}" for i in range(4500)]
    assert items[4499].properties == {"k": "v],{\"", "n": "4499"}
    assert [r.raw_query for r in catalog_server.requests] == [
        "max_results=4000", "max_results=4000&page_token=t1", "max_results=4000&page_token=t2"]

    before = len(catalog_server.requests)
    catalog_server.app.reply_next(long_page(0, 1500, "t1"), long_page(1500, 1500, "t2"))
    assert len(client.list_catalogs(max_results=2000)) == 3000  # the budget is spent after two pages
    assert len(catalog_server.requests) - before == 2

    before = len(catalog_server.requests)
    catalog_server.app.reply_next(long_page(0, 1500, "same"), long_page(1500, 1500, "same"))
    with pytest.raises(m.UnityCatalogError, match="same"):
        client.list_catalogs()
    assert len(catalog_server.requests) - before == 2

    before = len(catalog_server.requests)
    catalog_server.app.reply_next(long_page(0, 1500, "t1"), long_page(1500, 1500, "t2"), long_page(3000, 1500, "t1"))
    with pytest.raises(m.UnityCatalogError, match='"t1", which this listing had already sent'):
        client.list_catalogs()
    assert len(catalog_server.requests) - before == 3


@pytest.mark.parametrize("tls", [False, True])
@pytest.mark.parametrize("bad_page,most_requests", [(0, 2), (1, 3), (2, 3)])
def test_a_long_page_that_cannot_be_read_ends_the_listing(request, tls, bad_page, most_requests):
    catalog_server = request.getfixturevalue("catalog_tls_server" if tls else "catalog_server")
    client = m.UnityCatalogClient(catalog_server.url)
    pages = [long_page(i * 1500, 1500, f"t{i + 1}" if i < 2 else None,
                       bad_at=i * 1500 + 777 if i == bad_page else None) for i in range(3)]
    catalog_server.app.reply_next(*pages)
    with pytest.raises(m.GenericError) as e:
        client.list_catalogs()
    # The error of the front-to-back reader, at the broken value's last byte.
    column = pages[bad_page].body.index(b'"soon"') + len(b'"soon"')
    assert f'invalid value: string "soon", expected a 64-bit integer' in str(e.value)
    assert f"line: 1,\n        column: {column}," in str(e.value)
    # At most one page past the broken one was asked for.
    assert bad_page + 1 <= len(catalog_server.requests) <= most_requests


def test_entity_tag_assignments_list_one_page(catalog_server):
    client = m.UnityCatalogClient(catalog_server.url)
    catalog_server.app.reply_next(Reply.json({"tag_assignments": [{"tag_key": "k"}], "next_page_token": "more"}))
    page_ = client.list_entity_tag_assignments("tables", "a.b.c", page_token="")
    assert page_.next_page_token == "more" and len(page_.tag_assignments) == 1
    assert len(catalog_server.requests) == 1
    assert catalog_server.requests[0].raw_query == "page_token="


# ---- errors


@pytest.mark.parametrize("code,cls", [
    ("INVALID_PARAMETER_VALUE", "InvalidParameterError"),
    ("UNAUTHENTICATED", "UnauthenticatedError"),
    ("PERMISSION_DENIED", "PermissionDeniedError"),
    ("RESOURCE_NOT_FOUND", "NotFoundError"),
    ("RESOURCE_ALREADY_EXISTS", "AlreadyExistsError"),
    ("REQUEST_LIMIT_EXCEEDED", "RequestLimitError"),
    ("INTERNAL_ERROR", "InternalServerError"),
    ("TEMPORARILY_UNAVAILABLE", "ServiceUnavailableError"),
    ("SOMETHING_ELSE", "GenericError"),
])
@pytest.mark.parametrize("key", ["error_code", "errorCode"])
def test_error_replies_raise_their_class(catalog_server, code, cls, key):
    client = m.UnityCatalogClient(catalog_server.url)
    catalog_server.app.fail_next(400, code, "the message", key=key)
    with pytest.raises(getattr(m, cls)) as e:
        client.catalog("x").get()
    assert isinstance(e.value, m.UnityCatalogError)
    assert "the message" in str(e.value)
    # The object is unchanged and usable.
    assert client.list_catalogs() == []


def test_server_errors_are_retried(catalog_server):
    client = m.UnityCatalogClient(catalog_server.url)
    catalog_server.app.fail_next(503, "TEMPORARILY_UNAVAILABLE", "busy")
    assert client.list_catalogs() == []
    assert len(catalog_server.requests) == 2


def test_real_not_found_and_already_exists(catalog_server):
    client = m.UnityCatalogClient(catalog_server.url)
    with pytest.raises(m.NotFoundError):
        client.catalog("nope").get()
    client.create_catalog("c")
    with pytest.raises(m.AlreadyExistsError):
        client.create_catalog("c")


def test_an_unreadable_reply_is_a_generic_error_with_its_debug_source(catalog_server):
    client = m.UnityCatalogClient(catalog_server.url)
    catalog_server.app.reply_next(Reply(200, b"{not json", [("content-type", "application/json")]))
    with pytest.raises(m.GenericError) as e:
        client.catalog("x").get()
    assert "\n\nDebug source:\n" in str(e.value)


@pytest.mark.parametrize("name,call,missing", [
    ("table", lambda p: p.get(), "on_securable_fullname"),
    ("table/a.b.c", lambda p: p.delete(), "name"),
    ("table/a.b.c", lambda p: p.update(C["PolicyInfo"]()), "name"),
    ("table", lambda p: p.create_policy(C["PolicyInfo"](name="x")), "on_securable_fullname"),
])
def test_policy_names_that_lack_a_part_send_nothing(catalog_server, name, call, missing):
    client = m.UnityCatalogClient(catalog_server.url)
    with pytest.raises(m.GenericError, match=missing) as e:
        call(client.policy(name))
    assert str(e.value).startswith("Invalid Argument: ")
    assert catalog_server.requests == []


def test_policy_parts_come_from_the_policy_info_when_the_name_lacks_them(catalog_server):
    client = m.UnityCatalogClient(catalog_server.url)
    info = C["PolicyInfo"](name="pol", on_securable_type="schema", on_securable_fullname="a.b")
    catalog_server.app.reply_next(Reply.json({}), Reply.json({}))
    client.policy("table/a.b.c").update(info)
    client.policy("").create_policy(info)
    assert [path_of(catalog_server, r) for r in catalog_server.requests] == [
        "policies/table/a.b.c/pol", "policies/schema/a.b"]


def test_calls_over_http2_and_tls(catalog_tls_server):
    client = m.UnityCatalogClient(catalog_tls_server.url)
    client.create_catalog("main")
    assert [c.name for c in client.list_catalogs()] == ["main"]
    assert catalog_tls_server.requests[0].http_version == "2"


# ---- threads and processes


@pytest.mark.parametrize("server_fixture", ["catalog_server", "catalog_tls_server"])
def test_two_threads_have_calls_in_flight_at_once(request, server_fixture):
    catalog_server = request.getfixturevalue(server_fixture)
    client = m.UnityCatalogClient(catalog_server.url)
    client.create_catalog("main")
    catalog_server.app.hold(count=2, timeout=10)
    results, errors = [], []

    def call():
        try:
            results.append(client.catalog("main").get().name)
        except BaseException as e:  # noqa: BLE001 (reported below)
            errors.append(e)

    threads = [threading.Thread(target=call) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(20)
    assert errors == [] and results == ["main", "main"]
    assert catalog_server.app.hold_timeouts == 0


@pytest.mark.parametrize("server_fixture", ["catalog_server", "catalog_tls_server"])
def test_many_threads_calling_one_client_each_get_their_own_reply(request, server_fixture):
    # Threads spread over the pool's multi handles: every reply must still
    # reach the call that asked for it, also while names differ per thread.
    catalog_server = request.getfixturevalue(server_fixture)
    client = m.UnityCatalogClient(catalog_server.url)
    names = [f"c{i}" for i in range(12)]
    for name in names:
        client.create_catalog(name)
    errors, wrong = [], []

    def call(name):
        try:
            for _ in range(15):
                got = client.catalog(name).get().name
                if got != name:
                    wrong.append((name, got))
        except BaseException as e:  # noqa: BLE001 (reported below)
            errors.append(e)

    threads = [threading.Thread(target=call, args=(n,)) for n in names]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == [] and wrong == []
    assert not any(t.is_alive() for t in threads)


def test_a_call_started_while_the_first_is_in_flight_does_not_wait_for_it(catalog_server):
    client = m.UnityCatalogClient(catalog_server.url)
    catalog_server.app.hold(count=2, timeout=3)
    first = threading.Thread(target=client.list_catalogs)
    first.start()
    deadline = time.monotonic() + 10
    while not catalog_server.requests and time.monotonic() < deadline:
        time.sleep(0.01)
    client.list_catalogs()
    first.join(10)
    assert catalog_server.app.hold_timeouts == 0


# ---- how argument values reach the body


def col(name):
    return C["Column"](name=name)


@pytest.mark.parametrize("call,body", [
    (lambda c: c.create_share("s"), {"name": "s"}),
    (lambda c: c.create_share("s", comment=""), {"name": "s", "comment": ""}),
    (lambda c: c.create_catalog("c", properties={}, options=None), {"name": "c"}),
    (lambda c: c.create_table("t", "s", "c", C["TableType"].TABLE_TYPE_UNSPECIFIED,
                              C["DataSourceFormat"].DELTA, columns=[]),
     {"name": "t", "schema_name": "s", "catalog_name": "c", "data_source_format": "DELTA"}),
    (lambda c: c.create_table("t", "s", "c", C["TableType"].VIEW, C["DataSourceFormat"].LANCE,
                              columns=(col("b"), col("a"))),
     {"name": "t", "schema_name": "s", "catalog_name": "c", "table_type": "VIEW", "data_source_format": "LANCE",
      "columns": [{"name": "b"}, {"name": "a"}]}),
    (lambda c: c.create_volume("c", "s", "v", C["VolumeType"].EXTERNAL),
     {"catalog_name": "c", "schema_name": "s", "name": "v", "volume_type": "EXTERNAL"}),
    (lambda c: c.create_credential("", C["Purpose"].SERVICE, comment=""), {"purpose": "SERVICE", "comment": ""}),
    (lambda c: c.create_credential("k", C["Purpose"].STORAGE,
                                   azure_storage_key=C["AzureStorageKey"](account_name="a", account_key="secret"),
                                   aws_iam_role=C["AwsIamRoleConfig"](role_arn="r")),
     {"name": "k", "purpose": "STORAGE", "azure_storage_key": {"account_name": "a", "account_key": "secret"},
      "aws_iam_role": {"role_arn": "r"}}),
    (lambda c: c.create_recipient("r", C["AuthenticationType"].TOKEN, "o", expiration_time=0),
     {"name": "r", "authentication_type": "TOKEN", "owner": "o", "expiration_time": "0"}),
    (lambda c: c.update_model_version("m", 0), {"full_name": "m"}),
    (lambda c: c.update_model_version("m", True, comment=""), {"full_name": "m", "version": "1", "comment": ""}),
    (lambda c: c.create_model_version("m", "c", "s", "src", run_id=""),
     {"model_name": "m", "catalog_name": "c", "schema_name": "s", "source": "src", "run_id": ""}),
    (lambda c: c.create_entity_tag_assignment(C["EntityTagAssignment"]()), {"tag_assignment": {}}),
    (lambda c: c.schema("c", "s").create_function(C["CreateFunction"](name="f", catalog_name="x",
                                                                      schema_name="y")),
     {"function_info": {"name": "f", "catalog_name": "x", "schema_name": "y"}}),
])
def test_argument_values_in_bodies(catalog_server, call, body):
    catalog_server.app.reply_next(Reply.json({}))
    call(m.UnityCatalogClient(catalog_server.url))
    assert json.loads(catalog_server.requests[0].body) == body


def test_credential_body_keeps_its_configuration_order(catalog_server):
    catalog_server.app.reply_next(Reply.json({}))
    m.UnityCatalogClient(catalog_server.url).create_credential(
        "k", C["Purpose"].STORAGE, aws_iam_role=C["AwsIamRoleConfig"](role_arn="r"),
        azure_storage_key=C["AzureStorageKey"](account_name="a"))
    text = catalog_server.requests[0].body.decode()
    assert text.index('"azure_storage_key"') < text.index('"aws_iam_role"')
