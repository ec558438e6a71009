"""The local catalog server itself, driven with httpx: resources round-trip,
paging tokens, the error reply, fault injection and the raw request log."""
from __future__ import annotations

import asyncio
import json
import ssl
import subprocess
import sys
import threading
import time

import httpx
import pytest

from tests.conftest import ROOT
from tests.servers.catalog_server import OPERATIONS, ROUTES
from tests.servers.harness import Reply


@pytest.fixture
def api(catalog_server):
    with httpx.Client(base_url=catalog_server.url, timeout=10) as c:
        yield c


def ok(r: httpx.Response) -> dict:
    assert r.status_code == 200, r.text
    return r.json()


def error_of(r: httpx.Response) -> tuple[int, str]:
    body = r.json()
    assert set(body) == {"error_code", "message"} and isinstance(body["message"], str), body
    return r.status_code, body["error_code"]


def make_schema(api, catalog="main", schema="default"):
    if api.get(f"catalogs/{catalog}").status_code == 404:
        ok(api.post("catalogs", json={"name": catalog}))
    ok(api.post("schemas", json={"name": schema, "catalog_name": catalog}))


def make_credential(api):
    ok(api.post("credentials", json={"name": "cred", "purpose": "STORAGE",
                                     "aws_iam_role": {"role_arn": "arn:aws:iam::1:role/r"}}))


def make_model(api):
    make_schema(api)
    ok(api.post("models", json={"name": "m", "catalog_name": "main", "schema_name": "default"}))


S3 = {"catalog_name": "main", "schema_name": "default"}
# kind: (set-up, create path, create body, object path, list path, list query, list field, key field, key)
KINDS = {
    "catalog": (None, "catalogs", {"name": "c1", "comment": "x", "properties": {"k": "v", "_k": ""}}, "catalogs/c1",
                "catalogs", {}, "catalogs", "name", "c1"),
    "schema": (lambda a: ok(a.post("catalogs", json={"name": "main"})), "schemas",
               {"name": "s1", "catalog_name": "main"}, "schemas/main.s1", "schemas", {"catalog_name": "main"},
               "schemas", "full_name", "main.s1"),
    "table": (make_schema, "tables",
              dict(S3, name="t1", table_type="MANAGED", data_source_format="DELTA",
                   columns=[{"name": "a", "type_text": "int", "type_name": "INT", "position": 0}]),
              "tables/main.default.t1", "tables", S3, "tables", "full_name", "main.default.t1"),
    "volume": (make_schema, "volumes", dict(S3, name="v1", volume_type="MANAGED"), "volumes/main.default.v1",
               "volumes", S3, "volumes", "full_name", "main.default.v1"),
    "function": (make_schema, "functions",
                 {"function_info": dict(S3, name="f1", data_type="INT", full_data_type="int", routine_body="SQL",
                                        routine_definition="1", is_deterministic=True,
                                        input_params={"parameters": [{"name": "x", "type_text": "int"}]})},
                 "functions/main.default.f1", "functions", S3, "functions", "full_name", "main.default.f1"),
    "registered model": (make_schema, "models", dict(S3, name="m1", comment="c"), "models/main.default.m1",
                         "models", S3, "registered_models", "full_name", "main.default.m1"),
    "share": (None, "shares", {"name": "sh1"}, "shares/sh1", "shares", {}, "shares", "name", "sh1"),
    "recipient": (None, "recipients", {"name": "r1", "authentication_type": "TOKEN", "owner": "o"},
                  "recipients/r1", "recipients", {}, "recipients", "name", "r1"),
    "provider": (None, "providers", {"name": "p1", "authentication_type": "TOKEN"}, "providers/p1", "providers",
                 {}, "providers", "name", "p1"),
    "credential": (None, "credentials",
                   {"name": "cr1", "purpose": "SERVICE", "azure_storage_key": {"account_name": "a",
                                                                               "account_key": "secret"}},
                   "credentials/cr1", "credentials", {"purpose": "SERVICE"}, "credentials", "name", "cr1"),
    "external location": (make_credential, "external-locations",
                          {"name": "el1", "url": "s3://bucket/x", "credential_name": "cred"},
                          "external-locations/el1", "external-locations", {}, "external_locations", "name", "el1"),
    "connection": (None, "connections",
                   {"name": "cn1", "connection_type": "POSTGRESQL", "options": {"host": "db", "port": "5432"}},
                   "connections/cn1", "connections", {}, "connections", "name", "cn1"),
    "tag policy": (None, "tag-policies", {"tag_policy": {"tag_key": "pii", "values": [{"name": "email"}]}},
                   "tag-policies/pii", "tag-policies", {}, "tag_policies", "tag_key", "pii"),
    "entity tag assignment": (None, "entity-tag-assignments",
                              {"tag_assignment": {"entity_type": "tables", "entity_name": "main.default.t",
                                                  "tag_key": "pii", "tag_value": "email"}},
                              "entity-tag-assignments/tables/main.default.t/tags/pii",
                              "entity-tag-assignments/tables/main.default.t/tags", {}, "tag_assignments",
                              "tag_key", "pii"),
    "policy": (None, "policies/TABLE/main.sales.orders",
               {"on_securable_type": "TABLE", "on_securable_fullname": "main.sales.orders",
                "policy_info": {"name": "hide", "policy_type": "POLICY_TYPE_ROW_FILTER",
                                "row_filter": {"function_name": "main.f.rf"}}},
               "policies/TABLE/main.sales.orders/hide", None, {}, None, "name", "hide"),
    "agent": (make_schema, "agents", dict(S3, name="ag1", invocation_protocol="MCP", endpoint="http://x",
                                          capabilities=["a", "b"]),
              "agents/main.default.ag1", "agents", S3, "agents", "full_name", "main.default.ag1"),
    "agent skill": (make_schema, "agent-skills", dict(S3, name="sk1", agent_skill_type="MANAGED",
                                                      metadata={"k": "v"}),
                    "agent-skills/main.default.sk1", "agent-skills", S3, "agent_skills", "full_name",
                    "main.default.sk1"),
}


@pytest.mark.parametrize("kind", list(KINDS))
def test_resource_round_trip(api, kind):
    setup, create_path, body, path, list_path, list_query, list_field, key_field, key = KINDS[kind]
    if setup:
        setup(api)
    made = ok(api.post(create_path, json=body))
    assert made[key_field] == key
    assert error_of(api.post(create_path, json=body)) == (409, "RESOURCE_ALREADY_EXISTS")
    assert ok(api.get(path)) == made
    if list_path is not None:
        listed = ok(api.get(list_path, params=list_query))
        assert listed[list_field] == [made] and "next_page_token" not in listed
    assert ok(api.delete(path)) == {}
    assert error_of(api.get(path)) == (404, "RESOURCE_NOT_FOUND")
    assert error_of(api.delete(path)) == (404, "RESOURCE_NOT_FOUND")


def test_route_table_holds_every_operation_once():
    assert len(ROUTES) == len(OPERATIONS) == 99
    assert len({(r.method, r.template) for r in ROUTES}) == 99


def test_objects_need_their_parents_and_refuse_unknown_input(api):
    assert error_of(api.post("schemas", json={"name": "s", "catalog_name": "nope"})) == (404, "RESOURCE_NOT_FOUND")
    ok(api.post("catalogs", json={"name": "main"}))
    for body in ({"name": "t", "catalog_name": "main", "schema_name": "nope"},):
        assert error_of(api.post("tables", json=body)) == (404, "RESOURCE_NOT_FOUND")
    assert error_of(api.get("tables", params={"catalog_name": "main", "schema_name": "nope"}))[0] == 404
    cases = [
        ("catalogs", b"{not json"),
        ("catalogs", b"[1]"),
        ("catalogs", b'{"name": 5}'),
        ("catalogs", b"{}"),
        ("catalogs", b'{"name": "x", "properties": {"k": 1}}'),
        ("external-locations", b'{"name": "e", "url": "s3://b"}'),
    ]
    for path, raw in cases:
        assert error_of(api.post(path, content=raw)) == (400, "INVALID_PARAMETER_VALUE"), raw
    assert error_of(api.get("catalogs/main", params={"include_browse": "yes"})) == (400, "INVALID_PARAMETER_VALUE")
    assert error_of(api.get("catalogs", params={"max_results": "ten"})) == (400, "INVALID_PARAMETER_VALUE")
    make_schema(api)
    external = {"name": "v", "volume_type": "EXTERNAL", **S3}
    assert error_of(api.post("volumes", json=external)) == (400, "INVALID_PARAMETER_VALUE")
    r = api.get("nowhere")
    assert (r.status_code, r.json()["error_code"]) == (404, "ENDPOINT_NOT_FOUND")
    assert api.put("catalogs/main").status_code == 404


def test_delete_of_a_non_empty_container_needs_force(api):
    make_schema(api)
    ok(api.post("tables", json=dict(S3, name="t", table_type="MANAGED", data_source_format="DELTA")))
    assert error_of(api.delete("schemas/main.default")) == (400, "INVALID_PARAMETER_VALUE")
    assert error_of(api.delete("catalogs/main", params={"force": "false"})) == (400, "INVALID_PARAMETER_VALUE")
    ok(api.delete("catalogs/main", params={"force": "true"}))
    ok(api.post("catalogs", json={"name": "main"}))
    assert ok(api.get("tables/main.default.t/exists")) == {"table_exists": False}
    assert error_of(api.get("schemas/main.default"))[0] == 404


def test_updates_and_renames(api, catalog_server):
    make_schema(api)
    ok(api.post("tables", json=dict(S3, name="t", table_type="MANAGED", data_source_format="DELTA")))
    cat = ok(api.patch("catalogs/main", json={"name": "main", "new_name": "prod", "comment": "c",
                                              "options": {"a": "1"}}))
    assert (cat["name"], cat["comment"], cat["options"]) == ("prod", "c", {"a": "1"})
    assert ok(api.get("tables/prod.default.t"))["catalog_name"] == "prod"
    assert error_of(api.get("catalogs/main"))[0] == 404
    assert ok(api.patch("catalogs/prod", json={"clear_options": True})).get("options", {}) == {}
    sch = ok(api.patch("schemas/prod.default", json={"full_name": "prod.default", "new_name": "gold"}))
    assert sch["full_name"] == "prod.gold"
    assert ok(api.get("tables/prod.gold.t"))["full_name"] == "prod.gold.t"
    ok(api.post("volumes", json={"catalog_name": "prod", "schema_name": "gold", "name": "v",
                                 "volume_type": "MANAGED"}))
    vol = ok(api.patch("volumes/prod.gold.v", json={"name": "prod.gold.v", "new_name": "w", "owner": "bob"}))
    assert (vol["full_name"], vol["owner"]) == ("prod.gold.w", "bob")
    ok(api.post("credentials", json=KINDS["credential"][2]))
    cred = ok(api.patch("credentials/cr1", json={"name": "cr1", "comment": "new"}))
    assert cred["azure_storage_key"] == {"account_name": "a"} and cred["comment"] == "new"
    ok(api.post("connections", json=KINDS["connection"][2]))
    conn = ok(api.patch("connections/cn1", json={"name": "cn1", "options": {"user": "u"},
                                                 "option_keys_to_remove": ["port"]}))
    assert (conn["options"], conn["url"]) == ({"host": "db", "user": "u"}, "db")
    ok(api.post("catalogs", json={"name": "other"}))
    refused = api.patch("catalogs/prod", json={"new_name": "other", "comment": "lost", "clear_options": True})
    assert error_of(refused) == (409, "RESOURCE_ALREADY_EXISTS")
    assert ok(api.get("catalogs/prod"))["comment"] == "c"  # a refused update changes nothing
    bad = {"changes": [{"principal": "a", "add": ["X"]}, {"principal": "b", "add": "X"}]}
    ok(api.post("shares", json={"name": "sh"}))
    assert error_of(api.patch("shares/sh/permissions", json=bad))[0] == 400
    assert ok(api.get("shares/sh/permissions")) == {"privilege_assignments": []}


def test_policy_and_tag_updates_follow_the_mask(api):
    ok(api.post(KINDS["policy"][1], json=KINDS["policy"][2]))
    path = KINDS["policy"][3]
    p = ok(api.patch(path, json={"policy_info": {"comment": "c", "when_condition": "w"}, "update_mask": "comment"}))
    assert p["comment"] == "c" and "when_condition" not in p and p["row_filter"] == {"function_name": "main.f.rf"}
    p = ok(api.patch(path, json={"policy_info": {"column_mask": {"function_name": "m"}}}))
    assert "row_filter" not in p and p["column_mask"] == {"function_name": "m"}
    assert error_of(api.patch(path, json={"policy_info": {}, "update_mask": "nope"}))[0] == 400
    ok(api.post(KINDS["tag policy"][1], json=KINDS["tag policy"][2]))
    tp = ok(api.patch("tag-policies/pii", json={"tag_key": "pii", "tag_policy": {"description": "d"}}))
    assert (tp["description"], tp["values"]) == ("d", [{"name": "email"}])
    ok(api.post(KINDS["entity tag assignment"][1], json=KINDS["entity tag assignment"][2]))
    a = ok(api.patch(KINDS["entity tag assignment"][3], json={"tag_assignment": {"tag_value": "phone"}}))
    assert a["tag_value"] == "phone"


def test_model_versions(api):
    make_model(api)
    body = {"model_name": "m", "catalog_name": "main", "schema_name": "default", "source": "s3://b/run"}
    v1, v2 = ok(api.post("models/versions", json=body)), ok(api.post("models/versions", json=body))
    assert (v1["version"], v2["version"], v1["status"]) == (1, 2, "PENDING_REGISTRATION")
    assert ok(api.get("models/main.default.m/versions/2")) == v2
    assert ok(api.patch("models/main.default.m/versions/2", json={"version": "2", "comment": "c"}))["comment"] == "c"
    assert ok(api.patch("models/main.default.m/versions/1/finalize", json={}))["status"] == "READY"
    assert error_of(api.patch("models/main.default.m/versions/1/finalize", json={}))[0] == 400
    listed = ok(api.get("models/main.default.m/versions", params={"max_results": "1"}))
    assert [v["version"] for v in listed["model_versions"]] == [1]
    nxt = ok(api.get("models/main.default.m/versions", params={"page_token": listed["next_page_token"]}))
    assert [v["version"] for v in nxt["model_versions"]] == [2]
    assert error_of(api.get("models/main.default.m/versions/x"))[0] == 400
    assert error_of(api.get("models/main.default.m/versions/9"))[0] == 404
    assert error_of(api.post("models/versions", json=dict(body, model_name="nope")))[0] == 404
    assert error_of(api.delete("models/main.default.m"))[0] == 400
    ok(api.delete("models/main.default.m/versions/1"))
    ok(api.delete("models/main.default.m", params={"force": "true"}))


def test_share_objects_and_permissions(api, catalog_server):
    ok(api.post("shares", json={"name": "sh"}))
    add = {"action": "ADD", "data_object": {"name": "main.default.t", "data_object_type": "TABLE"}}
    share = ok(api.patch("shares/sh", json={"name": "sh", "updates": [add]}))
    assert [o["name"] for o in share["objects"]] == ["main.default.t"] and "added_at" in share["objects"][0]
    assert error_of(api.patch("shares/sh", json={"updates": [add]}))[0] == 409
    assert ok(api.patch("shares/sh", json={"updates": [dict(add, action=2)]}))["objects"] == []
    changes = [{"principal": p, "add": ["SELECT"]} for p in ("carol", "alice", "bob")]
    got = ok(api.patch("shares/sh/permissions", json={"name": "sh", "changes": changes}))
    assert [a["principal"] for a in got["privilege_assignments"]] == ["alice", "bob", "carol"]
    assert ok(api.patch("shares/sh/permissions", json={"changes": [{"principal": "bob", "remove": ["SELECT"]}],
                                                       "omit_permissions_list": True})) == {}
    page = ok(api.get("shares/sh/permissions", params={"max_results": "1"}))
    assert page["privilege_assignments"] == [{"principal": "alice", "privileges": ["SELECT"]}]
    rest = ok(api.get("shares/sh/permissions", params={"page_token": page["next_page_token"]}))
    assert [a["principal"] for a in rest["privilege_assignments"]] == ["carol"]


def test_temporary_credentials_follow_the_storage_location(api):
    make_schema(api)
    table = ok(api.post("tables", json=dict(S3, name="t", table_type="MANAGED", data_source_format="DELTA")))
    cred = ok(api.post("temporary-table-credentials", json={"table_id": table["table_id"], "operation": "READ"}))
    assert cred["url"] == table["storage_location"] and set(cred["aws_temp_credentials"]) >= {"access_key_id"}
    vol = ok(api.post("volumes", json=dict(S3, name="v", volume_type="EXTERNAL",
                                           storage_location="abfss://c@acct.dfs.core.windows.net/v")))
    cred = ok(api.post("temporary-volume-credentials", json={"volume_id": vol["volume_id"],
                                                             "operation": "WRITE_VOLUME"}))
    assert "azure_user_delegation_sas" in cred and cred["url"] == vol["storage_location"]
    cred = ok(api.post("temporary-path-credentials", json={"url": "gs://b/p", "operation": "PATH_READ",
                                                           "dry_run": False}))
    assert "gcp_oauth_token" in cred
    ok(api.post("models", json=dict(S3, name="m")))
    ok(api.post("models/versions", json=dict(S3, model_name="m", source="x")))
    body = dict(S3, model_name="m", version="1", operation="READ_MODEL_VERSION")
    assert ok(api.post("temporary-model-version-credentials", json=body))["url"].endswith("/versions/1")
    ok(api.post("connections", json=KINDS["connection"][2]))
    conn = ok(api.post("temporary-connection-credentials", json={"name": "cn1"}))
    assert conn["connection_type"] == "POSTGRESQL" and conn["secret_options"]
    for path, body in [("temporary-table-credentials", {"table_id": "0" * 32, "operation": "READ"}),
                       ("temporary-model-version-credentials", dict(body, version="7")),
                       ("temporary-connection-credentials", {"name": "nope"})]:
        assert error_of(api.post(path, json=body)) == (404, "RESOURCE_NOT_FOUND")
    bad = {"table_id": table["table_id"], "operation": "WRITE_VOLUME"}
    assert error_of(api.post("temporary-table-credentials", json=bad)) == (400, "INVALID_PARAMETER_VALUE")


# -- paging --------------------------------------------------------------------------------
def test_paging_walks_every_item_once_with_opaque_tokens(api, catalog_server):
    names = [f"c{i}" for i in range(5)]
    for n in reversed(names):
        ok(api.post("catalogs", json={"name": n}))
    catalog_server.page_size = 2
    seen, pages, token = [], 0, None
    while True:
        page = ok(api.get("catalogs", params={} if token is None else {"page_token": token}))
        seen += [c["name"] for c in page["catalogs"]]
        pages += 1
        token = page.get("next_page_token")
        if token is None:
            break
        assert " " in token  # must travel form-encoded
    assert (seen, pages) == (names, 3)
    # max_results asks for smaller pages, never larger ones; 0 and negatives take the server's size
    for max_results, size in [("1", 1), ("3", 2), ("0", 2), ("-5", 2)]:
        page = ok(api.get("catalogs", params={"max_results": max_results}))
        assert len(page["catalogs"]) == size, max_results
    # a token names a position, so deleting the item it stands after does not lose the rest
    first = ok(api.get("catalogs"))
    ok(api.delete("catalogs/c1"))
    assert [c["name"] for c in ok(api.get("catalogs", params={"page_token": first["next_page_token"]}))
            ["catalogs"]] == ["c2", "c3"]


def test_bad_page_tokens_are_refused(api, catalog_server):
    make_schema(api)
    ok(api.post("schemas", json={"name": "s2", "catalog_name": "main"}))
    catalog_server.page_size = 1
    schema_token = ok(api.get("schemas", params={"catalog_name": "main"}))["next_page_token"]
    for token in ["garbage", "page !!!", schema_token.replace(" ", "+")]:
        assert error_of(api.get("schemas", params={"catalog_name": "main", "page_token": token}))[0] == 400
    assert error_of(api.get("catalogs", params={"page_token": schema_token}))[0] == 400
    # an empty token is the first page
    assert ok(api.get("catalogs", params={"page_token": ""}))["catalogs"][0]["name"] == "main"


# -- the error reply and the hooks --------------------------------------------------------------
def test_error_reply_shape_key_style_and_token(api, catalog_server):
    r = api.get("catalogs/none")
    assert r.headers["content-type"] == "application/json"
    assert r.json() == {"error_code": "RESOURCE_NOT_FOUND", "message": "Catalog 'none' does not exist."}
    catalog_server.error_key = "errorCode"
    assert set(api.get("catalogs/none").json()) == {"errorCode", "message"}
    catalog_server.error_key = "error_code"
    catalog_server.require_token("s3cret")
    assert error_of(api.get("catalogs")) == (401, "UNAUTHENTICATED")
    assert error_of(api.get("catalogs", headers={"authorization": "Bearer nope"})) == (401, "UNAUTHENTICATED")
    assert ok(api.get("catalogs", headers={"authorization": "Bearer s3cret"})) == {"catalogs": []}


@pytest.mark.parametrize("status,code", [(400, "INVALID_PARAMETER_VALUE"), (401, "UNAUTHENTICATED"),
                                         (403, "PERMISSION_DENIED"), (404, "RESOURCE_NOT_FOUND"),
                                         (409, "RESOURCE_ALREADY_EXISTS"), (429, "REQUEST_LIMIT_EXCEEDED"),
                                         (500, "INTERNAL_ERROR"), (503, "TEMPORARILY_UNAVAILABLE"),
                                         (418, "SOMETHING_ELSE")])
def test_fail_next_answers_the_next_requests_then_serves_again(api, catalog_server, status, code):
    catalog_server.fail_next(status, code, "boom", count=2)
    for _ in range(2):
        r = api.get("catalogs")
        assert (r.status_code, r.json()) == (status, {"error_code": code, "message": "boom"})
    assert ok(api.get("catalogs")) == {"catalogs": []}
    assert len(catalog_server.requests) == 3


def test_reply_next_sends_raw_replies_and_camel_case_errors(api, catalog_server):
    catalog_server.fail_next(404, "RESOURCE_NOT_FOUND", "gone", key="errorCode")
    catalog_server.reply_next(Reply(200, b"{not json"), Reply(502, b"plain text"))
    assert api.get("catalogs/x").json() == {"errorCode": "RESOURCE_NOT_FOUND", "message": "gone"}
    assert api.get("catalogs").content == b"{not json"
    assert (api.get("catalogs").status_code, api.get("catalogs").status_code) == (502, 200)


def test_faults_aimed_at_one_operation_skip_the_others(api, catalog_server):
    ok(api.post("catalogs", json={"name": "c"}))
    catalog_server.fail_next(404, "RESOURCE_NOT_FOUND", "gone", op="list_catalogs")
    assert ok(api.get("catalogs/c"))["name"] == "c"
    assert error_of(api.get("catalogs")) == (404, "RESOURCE_NOT_FOUND")
    assert ok(api.get("catalogs"))["catalogs"][0]["name"] == "c"
    catalog_server.fail_next(500, "INTERNAL_ERROR", op="get_catalog")
    catalog_server.reply_next(Reply(502, b"bad gateway"))
    assert [api.get(p).status_code for p in ("catalogs", "catalogs/c", "catalogs/c")] == [502, 500, 200]
    with pytest.raises(ValueError):
        catalog_server.fail_next(op="no_such_operation")


def test_hold_keeps_the_first_request_until_the_second_arrives(catalog_server):
    catalog_server.hold(2)
    done = {}

    def first():
        done["first"] = httpx.get(catalog_server.url + "catalogs", timeout=10)
        done["first_at"] = len(catalog_server.requests)

    t = threading.Thread(target=first)
    t.start()
    for _ in range(500):
        if catalog_server.requests:
            break
        time.sleep(0.01)
    t.join(0.3)
    assert t.is_alive() and catalog_server.hold_pending
    second = httpx.get(catalog_server.url + "catalogs/none", timeout=10)
    t.join(10)
    assert second.status_code == 404 and done["first"].status_code == 200
    assert done["first_at"] == 2 and not catalog_server.hold_pending


def test_a_hold_without_partner_times_out_instead_of_hanging(api, catalog_server):
    catalog_server.hold(2, timeout=0.2)
    assert ok(api.get("catalogs")) == {"catalogs": []}
    assert catalog_server.hold_timeouts == 1 and not catalog_server.hold_pending


def test_log_keeps_raw_path_query_headers_and_body_and_decodes_names_per_segment(api, catalog_server):
    body = b'{"name":"a/b c","comment":"\xc3\xa9"}'
    made = ok(api.post("catalogs", content=body, headers={"content-type": "application/json", "x-t": "1"}))
    assert (made["name"], made["comment"]) == ("a/b c", "\u00e9")
    ok(api.post("catalogs", json={"name": ".."}))
    assert ok(api.get("catalogs/a%2Fb%20c", params={"include_browse": "true"}))["name"] == "a/b c"
    assert ok(api.get("catalogs/%2E%2E"))["name"] == ".."
    assert error_of(api.get("catalogs/a/b%20c"))[0] == 404  # two segments: no such endpoint
    api.get("catalogs", params=[("max_results", "5"), ("page_token", "x&y z")])
    post, _, get, _, _, listing = catalog_server.requests
    assert (post.method, post.raw_path, post.body, post.header("x-t")) == ("POST", "/api/2.1/unity-catalog/catalogs",
                                                                           body, "1")
    assert (get.raw_path, get.raw_query) == ("/api/2.1/unity-catalog/catalogs/a%2Fb%20c", "include_browse=true")
    assert listing.raw_query == "max_results=5&page_token=x%26y+z"
    assert made == ok(api.get("catalogs/a%2Fb%20c"))


@pytest.mark.parametrize("name,segment", [("a/b", "a%2Fb"), ("100%", "100%25"), ("x?y#z", "x%3Fy%23z"),
                                          ("back\\slash", "back%5Cslash"), ("\u00e9t\u00e9", "%C3%A9t%C3%A9"),
                                          (".", "%2E"), ("main.default.t1", "main.default.t1")])
def test_names_travel_as_one_encoded_segment(api, name, segment):
    make_schema(api)
    made = ok(api.post("tables", json=dict(S3, name=name, table_type="MANAGED", data_source_format="DELTA")))
    full = made["full_name"]
    assert ok(api.get(f"tables/main.default.{segment}"))["full_name"] == full
    ok(api.delete(f"tables/main.default.{segment}"))
    assert ok(api.get(f"tables/main.default.{segment}/exists")) == {"table_exists": False}


def test_http2_over_tls_with_two_requests_in_flight_on_one_connection(catalog_tls_server):
    # Two streams of one asyncio client: httpx's blocking client can leave
    # one thread's request unsent while another thread waits on the shared
    # connection, which the held first request would then wait for in vain.
    async def scenario():
        ctx = ssl.create_default_context(cafile=catalog_tls_server.ca_file)
        async with httpx.AsyncClient(http2=True, verify=ctx, base_url=catalog_tls_server.url, timeout=10) as c:
            assert ok(await c.get("catalogs")) == {"catalogs": []}  # the connection is up and speaks HTTP/2
            catalog_tls_server.hold(2)
            results = await asyncio.gather(*(c.post("catalogs", json={"name": b}) for b in ("x", "y")))
            assert sorted(r.status_code for r in results) == [200, 200]
            assert all(r.http_version == "HTTP/2" for r in results)
            assert [c["name"] for c in ok(await c.get("catalogs"))["catalogs"]] == ["x", "y"]

    asyncio.run(scenario())
    assert {r.http_version for r in catalog_tls_server.requests} == {"2"}
    assert catalog_tls_server.connections() == 1 and catalog_tls_server.hold_timeouts == 0


def test_reset_forgets_everything(api, catalog_server):
    ok(api.post("catalogs", json={"name": "x"}))
    catalog_server.page_size = 1
    catalog_server.fail_next(count=3)
    catalog_server.reset()
    assert ok(api.get("catalogs")) == {"catalogs": []}
    assert catalog_server.page_size == 100 and len(catalog_server.requests) == 1


def test_standalone_server_prints_its_url_and_serves():
    proc = subprocess.Popen([sys.executable, "-m", "tests.servers.catalog_server", "--port", "0"], cwd=ROOT,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        assert line.startswith("catalog server: http://127.0.0.1:"), line + proc.stderr.read()
        url = line.split(": ", 1)[1].strip()
        assert url.endswith("/api/2.1/unity-catalog/")
        assert httpx.post(url + "catalogs", json={"name": "q"}).status_code == 200
        assert json.loads(httpx.get(url + "catalogs").content)["catalogs"][0]["name"] == "q"
    finally:
        proc.terminate()
        proc.wait(10)
