"""Every catalog operation through its Python method: the exact request on
the wire (method, raw path below the base URL, raw query, JSON body) and the
class of what the method returns, one row per operation, against the bundled
catalog server answering each request with an empty reply."""
import json
from dataclasses import dataclass
from typing import Any, Callable
from urllib.parse import urlsplit

import pytest

import _client_pytest as m
from tests.servers.catalog_server import OPERATIONS
from tests.servers.harness import Reply

C = m.catalog_classes()


@dataclass
class Op:
    op: str                   # the server's name of the operation
    call: Callable[[Any], Any]
    method: str
    path: str                 # below the base URL
    query: str = ""
    body: Any = None          # the decoded JSON body; None: no body
    result: str | None = None  # class name of the result; "list" or None


def tbl(c):
    return c.table("cat", "sch", "t")


OPS = [
    # catalogs
    Op("create_catalog", lambda c: c.create_catalog("cat", comment="", properties={"k": "v"}, options={}),
       "POST", "catalogs", body={"name": "cat", "comment": "", "properties": {"k": "v"}}, result="Catalog"),
    Op("get_catalog", lambda c: c.catalog("cat").get(include_browse=False), "GET", "catalogs/cat",
       "include_browse=false", result="Catalog"),
    Op("update_catalog", lambda c: c.catalog("cat").update(owner="o", new_name="cat2", clear_options=False),
       "PATCH", "catalogs/cat", body={"name": "cat", "owner": "o", "new_name": "cat2", "clear_options": False},
       result="Catalog"),
    Op("delete_catalog", lambda c: c.catalog("cat").delete(force=True), "DELETE", "catalogs/cat", "force=true"),
    Op("refresh_foreign_catalog", lambda c: c.catalog("cat").refresh_foreign_catalog(), "POST",
       "catalogs/cat:refresh", body={"name": "cat"}, result="RefreshForeignCatalogResponse"),
    Op("list_catalogs", lambda c: c.list_catalogs(max_results=5), "GET", "catalogs", "max_results=5",
       result="list"),
    # schemas
    Op("create_schema", lambda c: c.catalog("cat").create_schema("sch", storage_root="s3://b/r"), "POST",
       "schemas", body={"name": "sch", "catalog_name": "cat", "storage_root": "s3://b/r"}, result="Schema"),
    Op("get_schema", lambda c: c.schema("cat", "sch").get(), "GET", "schemas/cat.sch", result="Schema"),
    Op("update_schema", lambda c: c.schema("cat", "sch").update(comment="x", properties={}), "PATCH",
       "schemas/cat.sch", body={"full_name": "cat.sch", "comment": "x"}, result="Schema"),
    Op("delete_schema", lambda c: c.schema("cat", "sch").delete(force=False), "DELETE", "schemas/cat.sch",
       "force=false"),
    Op("list_schemas", lambda c: c.list_schemas("cat", include_browse=True), "GET", "schemas",
       "catalog_name=cat&include_browse=true", result="list"),
    # tables
    Op("create_table",
       lambda c: c.schema("cat", "sch").create_table(
           "t", C["TableType"].EXTERNAL, C["DataSourceFormat"].DELTA,
           columns=[C["Column"](name="id", type_name=C["ColumnTypeName"].LONG, position=0)],
           storage_location="s3://b/t"),
       "POST", "tables",
       body={"name": "t", "catalog_name": "cat", "schema_name": "sch", "table_type": "EXTERNAL",
             "data_source_format": "DELTA", "columns": [{"name": "id", "type_name": "LONG", "position": 0}],
             "storage_location": "s3://b/t"},
       result="Table"),
    Op("get_table", lambda c: tbl(c).get(include_delta_metadata=True, include_manifest_capabilities=False),
       "GET", "tables/cat.sch.t", "include_delta_metadata=true&include_manifest_capabilities=false",
       result="Table"),
    Op("get_table_exists", lambda c: tbl(c).get_table_exists(), "GET", "tables/cat.sch.t/exists",
       result="GetTableExistsResponse"),
    Op("delete_table", lambda c: tbl(c).delete(), "DELETE", "tables/cat.sch.t"),
    Op("list_tables", lambda c: c.list_tables("cat", "sch", max_results=3, omit_columns=True), "GET", "tables",
       "catalog_name=cat&schema_name=sch&max_results=3&omit_columns=true", result="list"),
    # volumes
    Op("create_volume", lambda c: c.create_volume("cat", "sch", "v", C["VolumeType"].MANAGED, comment="c"),
       "POST", "volumes",
       body={"catalog_name": "cat", "schema_name": "sch", "name": "v", "volume_type": "MANAGED", "comment": "c"},
       result="Volume"),
    Op("get_volume", lambda c: c.volume("cat", "sch", "v").get(), "GET", "volumes/cat.sch.v", result="Volume"),
    Op("update_volume", lambda c: c.volume("cat", "sch", "v").update(new_name="w"), "PATCH", "volumes/cat.sch.v",
       body={"name": "cat.sch.v", "new_name": "w"}, result="Volume"),
    Op("delete_volume", lambda c: c.volume("cat", "sch", "v").delete(), "DELETE", "volumes/cat.sch.v"),
    Op("list_volumes", lambda c: c.schema("cat", "sch").list_volumes(), "GET", "volumes",
       "catalog_name=cat&schema_name=sch", result="list"),
    # staging tables
    Op("create_staging_table", lambda c: c.create_staging_table("st", "cat", "sch"), "POST", "staging-tables",
       body={"name": "st", "catalog_name": "cat", "schema_name": "sch"}, result="StagingTable"),
    # functions
    Op("create_function",
       lambda c: c.create_function(C["CreateFunction"](name="f", catalog_name="cat", schema_name="sch")),
       "POST", "functions", body={"function_info": {"name": "f", "catalog_name": "cat", "schema_name": "sch"}},
       result="Function"),
    Op("get_function", lambda c: c.function("cat", "sch", "f").get(), "GET", "functions/cat.sch.f",
       result="Function"),
    Op("update_function", lambda c: c.function("cat", "sch", "f").update(owner="o"), "PATCH",
       "functions/cat.sch.f", body={"name": "cat.sch.f", "owner": "o"}, result="Function"),
    Op("delete_function", lambda c: c.function("cat", "sch", "f").delete(force=True), "DELETE",
       "functions/cat.sch.f", "force=true"),
    Op("list_functions", lambda c: c.list_functions("cat", "sch", max_results=-1), "GET", "functions",
       "catalog_name=cat&schema_name=sch&max_results=-1", result="list"),
    # registered models
    Op("create_registered_model", lambda c: c.schema("cat", "sch").create_registered_model("rm", comment=""),
       "POST", "models", body={"name": "rm", "catalog_name": "cat", "schema_name": "sch", "comment": ""},
       result="RegisteredModel"),
    Op("get_registered_model", lambda c: c.registered_model("cat", "sch", "rm").get(include_browse=True), "GET",
       "models/cat.sch.rm", "include_browse=true", result="RegisteredModel"),
    Op("update_registered_model", lambda c: c.registered_model("cat", "sch", "rm").update(comment="c"), "PATCH",
       "models/cat.sch.rm", body={"full_name": "cat.sch.rm", "comment": "c"}, result="RegisteredModel"),
    Op("delete_registered_model", lambda c: c.registered_model("cat", "sch", "rm").delete(), "DELETE",
       "models/cat.sch.rm"),
    Op("list_registered_models", lambda c: c.list_registered_models(catalog_name=""), "GET", "models",
       "catalog_name=", result="list"),
    # model versions
    Op("create_model_version", lambda c: c.create_model_version("rm", "cat", "sch", "s3://b/mv", run_id="r"),
       "POST", "models/versions",
       body={"model_name": "rm", "catalog_name": "cat", "schema_name": "sch", "source": "s3://b/mv",
             "run_id": "r"},
       result="ModelVersion"),
    Op("get_model_version", lambda c: c.get_model_version("cat.sch.rm", 3), "GET", "models/cat.sch.rm/versions/3",
       result="ModelVersion"),
    Op("update_model_version", lambda c: c.update_model_version("cat.sch.rm", 3, comment="c"), "PATCH",
       "models/cat.sch.rm/versions/3", body={"full_name": "cat.sch.rm", "version": "3", "comment": "c"},
       result="ModelVersion"),
    Op("delete_model_version", lambda c: c.delete_model_version("cat.sch.rm", -2), "DELETE",
       "models/cat.sch.rm/versions/-2"),
    Op("finalize_model_version", lambda c: c.finalize_model_version("cat.sch.rm", 3), "PATCH",
       "models/cat.sch.rm/versions/3/finalize", body={"full_name": "cat.sch.rm", "version": "3"},
       result="ModelVersion"),
    Op("list_model_versions", lambda c: c.list_model_versions("cat.sch.rm"), "GET", "models/cat.sch.rm/versions",
       result="list"),
    # shares
    Op("create_share", lambda c: c.create_share("sh"), "POST", "shares", body={"name": "sh"}, result="Share"),
    Op("get_share", lambda c: c.share("sh").get(include_shared_data=True), "GET", "shares/sh",
       "include_shared_data=true", result="Share"),
    Op("update_share",
       lambda c: c.share("sh").update(updates=[C["DataObjectUpdate"](action=C["Action"].ADD,
                                                                     data_object=C["DataObject"](name="cat.sch.t"))]),
       "PATCH", "shares/sh", body={"name": "sh", "updates": [{"action": "ADD", "data_object": {"name": "cat.sch.t"}}]},
       result="Share"),
    Op("delete_share", lambda c: c.share("sh").delete(), "DELETE", "shares/sh"),
    Op("list_shares", lambda c: c.list_shares(), "GET", "shares", result="list"),
    Op("get_permissions", lambda c: c.share("sh").get_permissions(max_results=2, page_token="p q"), "GET",
       "shares/sh/permissions", "max_results=2&page_token=p+q", result="GetPermissionsResponse"),
    Op("update_permissions",
       lambda c: c.share("sh").update_permissions(changes=[C["PermissionsChange"](principal="u", add=["SELECT"])]),
       "PATCH", "shares/sh/permissions", body={"name": "sh", "changes": [{"principal": "u", "add": ["SELECT"]}]},
       result="UpdatePermissionsResponse"),
    # recipients
    Op("create_recipient", lambda c: c.create_recipient("r", C["AuthenticationType"].TOKEN, "o",
                                                       expiration_time=17),
       "POST", "recipients",
       body={"name": "r", "authentication_type": "TOKEN", "owner": "o", "expiration_time": "17"},
       result="Recipient"),
    Op("get_recipient", lambda c: c.recipient("r").get(), "GET", "recipients/r", result="Recipient"),
    Op("update_recipient", lambda c: c.recipient("r").update(properties={"a": "b"}), "PATCH", "recipients/r",
       body={"name": "r", "properties": {"a": "b"}}, result="Recipient"),
    Op("delete_recipient", lambda c: c.recipient("r").delete(), "DELETE", "recipients/r"),
    Op("list_recipients", lambda c: c.list_recipients(), "GET", "recipients", result="list"),
    # providers
    Op("create_provider", lambda c: c.create_provider("p", C["ProviderAuthenticationType"].TOKEN,
                                                     recipient_profile_str="{}"),
       "POST", "providers", body={"name": "p", "authentication_type": "TOKEN", "recipient_profile_str": "{}"},
       result="Provider"),
    Op("get_provider", lambda c: c.provider("p").get(), "GET", "providers/p", result="Provider"),
    Op("update_provider", lambda c: c.provider("p").update(owner="o"), "PATCH", "providers/p",
       body={"name": "p", "owner": "o"}, result="Provider"),
    Op("delete_provider", lambda c: c.provider("p").delete(), "DELETE", "providers/p"),
    Op("list_providers", lambda c: c.list_providers(max_results=0), "GET", "providers", "max_results=0",
       result="list"),
    # credentials
    Op("create_credential",
       lambda c: c.create_credential("cr", C["Purpose"].STORAGE,
                                     aws_iam_role=C["AwsIamRoleConfig"](role_arn="arn:x")),
       "POST", "credentials", body={"name": "cr", "purpose": "STORAGE", "aws_iam_role": {"role_arn": "arn:x"}},
       result="Credential"),
    Op("get_credential", lambda c: c.credential("cr").get(), "GET", "credentials/cr", result="Credential"),
    Op("update_credential", lambda c: c.credential("cr").update(read_only=True, force=False), "PATCH",
       "credentials/cr", body={"name": "cr", "read_only": True, "force": False}, result="Credential"),
    Op("delete_credential", lambda c: c.credential("cr").delete(), "DELETE", "credentials/cr"),
    Op("list_credentials", lambda c: c.list_credentials(purpose=C["Purpose"].PURPOSE_UNSPECIFIED), "GET",
       "credentials", "purpose=PURPOSE_UNSPECIFIED", result="list"),
    # external locations
    Op("create_external_location", lambda c: c.create_external_location("el", "s3://b/p", "cr", read_only=False),
       "POST", "external-locations",
       body={"name": "el", "url": "s3://b/p", "credential_name": "cr", "read_only": False},
       result="ExternalLocation"),
    Op("get_external_location", lambda c: c.external_location("el").get(), "GET", "external-locations/el",
       result="ExternalLocation"),
    Op("update_external_location", lambda c: c.external_location("el").update(url="s3://b/q"), "PATCH",
       "external-locations/el", body={"name": "el", "url": "s3://b/q"}, result="ExternalLocation"),
    Op("delete_external_location", lambda c: c.external_location("el").delete(force=True), "DELETE",
       "external-locations/el", "force=true"),
    Op("list_external_locations", lambda c: c.list_external_locations(include_browse=False), "GET",
       "external-locations", "include_browse=false", result="list"),
    # connections
    Op("create_connection",
       lambda c: c.create_connection("cn", C["ConnectionType"].BIGQUERY, {"host": "h"}, read_only=True),
       "POST", "connections",
       body={"name": "cn", "connection_type": "BIGQUERY", "options": {"host": "h"}, "read_only": True},
       result="Connection"),
    Op("get_connection", lambda c: c.connection("cn").get(), "GET", "connections/cn", result="Connection"),
    Op("update_connection", lambda c: c.connection("cn").update(option_keys_to_remove=["a", "b"]), "PATCH",
       "connections/cn", body={"name": "cn", "option_keys_to_remove": ["a", "b"]}, result="Connection"),
    Op("delete_connection", lambda c: c.connection("cn").delete(), "DELETE", "connections/cn"),
    Op("list_connections", lambda c: c.list_connections(), "GET", "connections", result="list"),
    # policies ("<securable type>/<securable full name>/<policy name>")
    Op("create_policy", lambda c: c.policy("table/cat.sch.t").create_policy(C["PolicyInfo"](name="pol")), "POST",
       "policies/table/cat.sch.t",
       body={"on_securable_type": "table", "on_securable_fullname": "cat.sch.t", "policy_info": {"name": "pol"}},
       result="PolicyInfo"),
    Op("get_policy", lambda c: c.policy("table/cat.sch.t/pol").get(), "GET", "policies/table/cat.sch.t/pol",
       result="PolicyInfo"),
    Op("update_policy", lambda c: c.policy("table/cat.sch.t/pol").update(C["PolicyInfo"](), "comment"), "PATCH",
       "policies/table/cat.sch.t/pol",
       body={"on_securable_type": "table", "on_securable_fullname": "cat.sch.t", "name": "pol", "policy_info": {},
             "update_mask": "comment"},
       result="PolicyInfo"),
    Op("delete_policy", lambda c: c.policy("table/cat.sch.t/pol").delete(), "DELETE",
       "policies/table/cat.sch.t/pol"),
    # tag policies
    Op("create_tag_policy", lambda c: c.create_tag_policy(C["TagPolicy"](tag_key="k")), "POST", "tag-policies",
       body={"tag_policy": {"tag_key": "k"}}, result="TagPolicy"),
    Op("get_tag_policy", lambda c: c.tag_policy("k").get(), "GET", "tag-policies/k", result="TagPolicy"),
    Op("update_tag_policy", lambda c: c.tag_policy("k").update(C["TagPolicy"](description="d"), "description"),
       "PATCH", "tag-policies/k", body={"tag_key": "k", "tag_policy": {"description": "d"},
                                        "update_mask": "description"},
       result="TagPolicy"),
    Op("delete_tag_policy", lambda c: c.tag_policy("k").delete(), "DELETE", "tag-policies/k"),
    Op("list_tag_policies", lambda c: c.list_tag_policies(), "GET", "tag-policies", result="list"),
    # entity tag assignments
    Op("create_entity_tag_assignment",
       lambda c: c.create_entity_tag_assignment(C["EntityTagAssignment"](entity_type="tables", entity_name="a.b.c",
                                                                         tag_key="k", tag_value="")),
       "POST", "entity-tag-assignments",
       body={"tag_assignment": {"entity_type": "tables", "entity_name": "a.b.c", "tag_key": "k", "tag_value": ""}},
       result="EntityTagAssignment"),
    Op("get_entity_tag_assignment", lambda c: c.get_entity_tag_assignment("tables", "a.b.c", "owner"), "GET",
       "entity-tag-assignments/tables/a.b.c/tags/owner", result="EntityTagAssignment"),
    Op("update_entity_tag_assignment",
       lambda c: c.update_entity_tag_assignment("tables", "a.b.c", "k", C["EntityTagAssignment"](tag_key="other"),
                                                update_mask="tag_value"),
       "PATCH", "entity-tag-assignments/tables/a.b.c/tags/k",
       body={"entity_type": "tables", "entity_name": "a.b.c", "tag_key": "k", "tag_assignment": {"tag_key": "other"},
             "update_mask": "tag_value"},
       result="EntityTagAssignment"),
    Op("delete_entity_tag_assignment", lambda c: c.delete_entity_tag_assignment("tables", "a.b.c", "k"), "DELETE",
       "entity-tag-assignments/tables/a.b.c/tags/k"),
    Op("list_entity_tag_assignments",
       lambda c: c.list_entity_tag_assignments("tables", "a.b.c", max_results=50, page_token="tok"), "GET",
       "entity-tag-assignments/tables/a.b.c/tags", "max_results=50&page_token=tok",
       result="ListEntityTagAssignmentsResponse"),
    # agents and agent skills
    Op("create_agent",
       lambda c: c.create_agent("cat", "sch", "ag", C["InvocationProtocol"].MCP, "http://e", capabilities=("x",)),
       "POST", "agents",
       body={"catalog_name": "cat", "schema_name": "sch", "name": "ag", "invocation_protocol": "MCP",
             "endpoint": "http://e", "capabilities": ["x"]},
       result="Agent"),
    Op("get_agent", lambda c: c.agent("cat", "sch", "ag").get(include_browse=True), "GET", "agents/cat.sch.ag",
       "include_browse=true", result="Agent"),
    Op("update_agent", lambda c: c.agent("cat", "sch", "ag").update(endpoint="http://f"), "PATCH",
       "agents/cat.sch.ag", body={"name": "cat.sch.ag", "endpoint": "http://f"}, result="Agent"),
    Op("delete_agent", lambda c: c.agent("cat", "sch", "ag").delete(), "DELETE", "agents/cat.sch.ag"),
    Op("list_agents", lambda c: c.schema("cat", "sch").list_agents(max_results=1), "GET", "agents",
       "catalog_name=cat&schema_name=sch&max_results=1", result="list"),
    Op("create_agent_skill",
       lambda c: c.schema("cat", "sch").create_agent_skill("sk", C["AgentSkillType"].MANAGED,
                                                           allowed_tools=["b", "a"], metadata={"m": "n"}),
       "POST", "agent-skills",
       body={"catalog_name": "cat", "schema_name": "sch", "name": "sk", "agent_skill_type": "MANAGED",
             "allowed_tools": ["b", "a"], "metadata": {"m": "n"}},
       result="AgentSkill"),
    Op("get_agent_skill", lambda c: c.agent_skill("cat", "sch", "sk").get(), "GET", "agent-skills/cat.sch.sk",
       result="AgentSkill"),
    Op("update_agent_skill", lambda c: c.agent_skill("cat", "sch", "sk").update(description=""), "PATCH",
       "agent-skills/cat.sch.sk", body={"name": "cat.sch.sk", "description": ""}, result="AgentSkill"),
    Op("delete_agent_skill", lambda c: c.agent_skill("cat", "sch", "sk").delete(), "DELETE",
       "agent-skills/cat.sch.sk"),
    Op("list_agent_skills", lambda c: c.list_agent_skills("cat", "sch", include_browse=False), "GET",
       "agent-skills", "catalog_name=cat&schema_name=sch&include_browse=false", result="list"),
    # temporary credentials
    Op("generate_temporary_table_credentials",
       lambda c: c.generate_temporary_table_credentials("tid", C["GenerateTemporaryTableCredentialsRequestOperation"].READ),
       "POST", "temporary-table-credentials", body={"table_id": "tid", "operation": "READ"},
       result="TemporaryCredential"),
    Op("generate_temporary_volume_credentials",
       lambda c: c.generate_temporary_volume_credentials(
           "vid", C["GenerateTemporaryVolumeCredentialsRequestOperation"].UNSPECIFIED),
       "POST", "temporary-volume-credentials", body={"volume_id": "vid"}, result="TemporaryCredential"),
    Op("generate_temporary_path_credentials",
       lambda c: c.generate_temporary_path_credentials(
           "s3://b/p", C["GenerateTemporaryPathCredentialsRequestOperation"].PATH_CREATE_TABLE, dry_run=False),
       "POST", "temporary-path-credentials",
       body={"url": "s3://b/p", "operation": "PATH_CREATE_TABLE", "dry_run": False}, result="TemporaryCredential"),
    Op("generate_temporary_model_version_credentials",
       lambda c: c.generate_temporary_model_version_credentials(
           "cat", "sch", "rm", 7, C["GenerateTemporaryModelVersionCredentialsRequestOperation"].READ_MODEL_VERSION),
       "POST", "temporary-model-version-credentials",
       body={"catalog_name": "cat", "schema_name": "sch", "model_name": "rm", "version": "7",
             "operation": "READ_MODEL_VERSION"},
       result="TemporaryCredential"),
    Op("generate_temporary_connection_credentials", lambda c: c.generate_temporary_connection_credentials("cn"),
       "POST", "temporary-connection-credentials", body={"name": "cn"}, result="TemporaryConnectionCredentials"),
]


def test_the_table_covers_every_operation():
    assert sorted(o.op for o in OPS) == sorted(OPERATIONS)


def reply_for(case):
    return Reply.json({})


@pytest.mark.parametrize("case", OPS, ids=[o.op for o in OPS])
def test_operation_request_and_result(catalog_server, case):
    client = m.UnityCatalogClient(catalog_server.url)
    catalog_server.app.reply_next(reply_for(case))
    result = case.call(client)
    [req] = catalog_server.requests
    prefix = urlsplit(catalog_server.url).path
    assert req.method == case.method
    assert req.raw_path == prefix + case.path
    assert req.raw_query == case.query
    if case.body is None and case.method in ("GET", "DELETE"):
        assert req.body == b""
    elif case.body is not None:
        assert json.loads(req.body) == case.body
    if case.result is None:
        assert result is None
    elif case.result == "list":
        assert result == []
    else:
        assert type(result).__name__ == case.result
