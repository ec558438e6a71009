"""Checks of the catalog schema under proto/uc: it compiles, and a table of
facts about operations, enums, oneofs and annotations holds, so that a
transcription slip (a wrong path, a lost query flag, a renumbered enum value,
a field that an operation names but the request lacks) shows up here rather
than in generated code."""
from __future__ import annotations

import glob
import importlib
import os
import re
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROTO = os.path.join(ROOT, "proto")


def family(name):
    """The generator's settings of a family (codegen/family.py), loaded
    without putting codegen/ on the path."""
    import importlib.util

    spec = importlib.util.spec_from_file_location("codegen_family", os.path.join(ROOT, "codegen", "family.py"))
    module = importlib.util.module_from_spec(spec)
    sys.modules.setdefault("codegen_family", module)
    spec.loader.exec_module(module)
    return module.family(name)


pytestmark = pytest.mark.skipif(shutil.which("protoc") is None, reason="protoc not installed")
pytest.importorskip("google.protobuf")


class Schema:
    """An index over the compiled descriptor set, with annotations resolved."""

    def __init__(self, fds, opts):
        from google.protobuf import descriptor_pb2 as d

        self.opts = opts
        self.messages = {}  # full name -> DescriptorProto
        self.enums = {}  # full name -> EnumDescriptorProto
        self.rpcs = {}  # "Service.Rpc" -> (package, MethodDescriptorProto)
        self.services = {}  # full name -> ServiceDescriptorProto
        self.uc_files = [f for f in fds.file if f.name.startswith("uc/")]
        for f in self.uc_files:
            for m in f.message_type:
                self._add_message(f.package, m)
            for e in f.enum_type:
                self.enums[f"{f.package}.{e.name}"] = e
            for s in f.service:
                self.services[f"{f.package}.{s.name}"] = s
                for r in s.method:
                    self.rpcs[f"{s.name}.{r.name}"] = (f.package, r)
        self.FD = d.FieldDescriptorProto

    def _add_message(self, prefix, m):
        full = f"{prefix}.{m.name}"
        self.messages[full] = m
        for n in m.nested_type:
            self._add_message(full, n)
        for e in m.enum_type:
            self.enums[f"{full}.{e.name}"] = e

    def ext(self, options, name):
        return options.Extensions[getattr(self.opts, name)]

    def message_by_type(self, type_name):
        return self.messages[type_name.lstrip(".")]

    def fields(self, msg):
        return {f.name: f for f in msg.field}

    def op(self, key):
        return self.ext(self.rpcs[key][1].options, "op")

    def py(self, key):
        return list(self.ext(self.rpcs[key][1].options, "py"))

    def flagged(self, flag):
        """Messages (by full name, map entries left out) with an annotation
        `flag`, or with a role the generator derives from the operations:
        "json_writer" (an operation's body or nested in one), "json_reader"
        (an operation's reply or nested in one, and the catalog's error
        body), "debug_text" (a message with a Python class)."""
        if flag == "debug_text":
            flag = "py_class"
        if flag in ("json_writer", "json_reader"):
            roots = []
            for _, rpc in self.rpcs.values():
                op = self.ext(rpc.options, "op")
                if flag == "json_reader":
                    roots.append(rpc.output_type)
                elif op.body:
                    roots.append(rpc.input_type)
            if flag == "json_reader":
                roots.append("." + family("uc").error_body)
            seen = set()
            while roots:
                name = roots.pop().lstrip(".")
                m = self.messages.get(name)
                if name in seen or m is None:
                    continue
                seen.add(name)
                roots.extend(f.type_name for f in m.field if f.type == self.FD.TYPE_MESSAGE)
            return sorted(n for n in seen if not self.messages[n].options.map_entry)
        return sorted(n for n, m in self.messages.items()
                      if not m.options.map_entry and self.ext(m.options, flag))


@pytest.fixture(scope="module")
def schema(tmp_path_factory):
    out = tmp_path_factory.mktemp("schema")
    files = sorted(os.path.relpath(p, PROTO) for p in glob.glob(os.path.join(PROTO, "uc", "**", "*.proto"), recursive=True))
    assert files, "no catalog schema files"
    desc = out / "uc.desc"
    subprocess.run(
        ["protoc", "-I", PROTO, f"--descriptor_set_out={desc}", "--include_imports",
         f"--python_out={out}", "sdk/options.proto", *files],
        check=True, capture_output=True, text=True)
    # The annotations must be registered before the set is parsed.
    sys.path.insert(0, str(out))
    try:
        opts = importlib.import_module("sdk.options_pb2")
    finally:
        sys.path.remove(str(out))
    from google.protobuf import descriptor_pb2

    fds = descriptor_pb2.FileDescriptorSet()
    fds.ParseFromString(desc.read_bytes())
    return Schema(fds, opts)


# --- operations -------------------------------------------------------------

OPS = [
    # rpc, method, path, query (key, always), body, reply
    ("CatalogService.RefreshForeignCatalog", "POST", "catalogs/{name}:refresh", [], "*",
     "catalogs.v1.RefreshForeignCatalogResponse"),
    ("CatalogService.DeleteCatalog", "DELETE", "catalogs/{name}", [("force", False)], "", "google.protobuf.Empty"),
    ("SchemaService.ListSchemas", "GET", "schemas",
     [("catalog_name", True), ("max_results", False), ("page_token", False), ("include_browse", False)],
     "", "schemas.v1.ListSchemasResponse"),
    ("TableService.GetTable", "GET", "tables/{full_name}",
     [("include_delta_metadata", False), ("include_browse", False), ("include_manifest_capabilities", False)],
     "", "tables.v1.Table"),
    ("TableService.ListTables", "GET", "tables",
     [("catalog_name", True), ("schema_name", True), ("max_results", False), ("page_token", False),
      ("include_delta_metadata", False), ("omit_columns", False), ("omit_properties", False),
      ("omit_username", False), ("include_browse", False), ("include_manifest_capabilities", False)],
     "", "tables.v1.ListTablesResponse"),
    ("RegisteredModelService.ListRegisteredModels", "GET", "models",
     [("catalog_name", False), ("schema_name", False), ("max_results", False), ("page_token", False),
      ("include_browse", False)], "", "registered_models.v1.ListRegisteredModelsResponse"),
    ("ModelVersionService.FinalizeModelVersion", "PATCH", "models/{full_name}/versions/{version}/finalize", [],
     "*", "model_versions.v1.ModelVersion"),
    ("ModelVersionService.CreateModelVersion", "POST", "models/versions", [], "*", "model_versions.v1.ModelVersion"),
    ("CredentialService.ListCredentials", "GET", "credentials",
     [("purpose", False), ("max_results", False), ("page_token", False)], "",
     "credentials.v1.ListCredentialsResponse"),
    ("ExternalLocationService.DeleteExternalLocation", "DELETE", "external-locations/{name}", [("force", False)], "",
     "google.protobuf.Empty"),
    ("ShareService.GetPermissions", "GET", "shares/{name}/permissions",
     [("max_results", False), ("page_token", False)], "", "shares.v1.GetPermissionsResponse"),
    ("PolicyService.CreatePolicy", "POST", "policies/{on_securable_type}/{on_securable_fullname}", [], "*",
     "policies.v1.PolicyInfo"),
    ("EntityTagAssignmentService.ListEntityTagAssignments", "GET",
     "entity-tag-assignments/{entity_type}/{entity_name}/tags", [("max_results", False), ("page_token", False)],
     "", "tags.v1.ListEntityTagAssignmentsResponse"),
    ("AgentSkillService.DeleteAgentSkill", "DELETE", "agent-skills/{name}", [], "", "google.protobuf.Empty"),
    ("AgentService.ListAgents", "GET", "agents",
     [("catalog_name", True), ("schema_name", True), ("max_results", False), ("page_token", False),
      ("include_browse", False)], "", "agents.v0alpha1.ListAgentsResponse"),
    ("ConnectionService.GenerateTemporaryConnectionCredentials", "POST", "temporary-connection-credentials", [], "*",
     "connections.v1.TemporaryConnectionCredentials"),
    ("TemporaryCredentialService.GenerateTemporaryModelVersionCredentials", "POST",
     "temporary-model-version-credentials", [], "*", "temporary_credentials.v1.TemporaryCredential"),
    ("StagingTableService.CreateStagingTable", "POST", "staging-tables", [], "*", "staging_tables.v1.StagingTable"),
]


@pytest.mark.parametrize("rpc,method,path,query,body,reply", OPS, ids=[o[0] for o in OPS])
def test_operation_rest_mapping(schema, rpc, method, path, query, body, reply):
    op = schema.op(rpc)
    assert (op.method, op.path, op.body) == (method, path, body)
    assert [(q.field, q.always) for q in op.query] == query
    assert schema.rpcs[rpc][1].output_type == "." + reply


def test_operation_counts_per_service(schema):
    per_service = {}
    for key in schema.rpcs:
        service = key.split(".")[0]
        per_service[service] = per_service.get(service, 0) + 1
    assert len(per_service) == 20
    assert sum(per_service.values()) == 99
    assert per_service["ShareService"] == 7
    assert per_service["PolicyService"] == 4
    assert per_service["StagingTableService"] == 1


def test_service_client_names(schema):
    names = {}
    for s in schema.services.values():
        names[s.name] = schema.ext(s.options, "service_client") or s.name + "Client"
    assert names["EntityTagAssignmentService"] == "EntityTagAssignmentClient"
    assert names["TemporaryCredentialService"] == "TemporaryCredentialClient"
    assert names["SchemaService"] == "SchemaServiceClient"


def test_every_operation_names_only_fields_it_has(schema):
    """Path placeholders, query keys, builder arguments, paging fields and
    Python parameters all name fields of the request (or reply) message."""
    problems = []
    writers, readers = schema.flagged("json_writer"), schema.flagged("json_reader")
    for key, (pkg, rpc) in schema.rpcs.items():
        req = schema.message_by_type(rpc.input_type)
        fields = schema.fields(req)
        op = schema.op(key)
        if req.name != rpc.name + "Request":
            problems.append(f"{key}: request is {req.name}")
        if op.method not in ("GET", "POST", "PATCH", "DELETE"):
            problems.append(f"{key}: method {op.method}")
        named = re.findall(r"\{([a-z_0-9]+)\}", op.path)
        named += [q.field for q in op.query] + list(op.builder_new)
        for n in named:
            if n not in fields:
                problems.append(f"{key}: no field {n}")
        for q in op.query:
            f = fields.get(q.field)
            if f is None:
                continue
            # "always" is for plain strings; every other query field is optional.
            plain_string = f.type == schema.FD.TYPE_STRING and not f.proto3_optional
            if q.always != plain_string:
                problems.append(f"{key}: query {q.field} always={q.always}")
        for n in re.findall(r"\{([a-z_0-9]+)\}", op.path):
            f = fields.get(n)
            if f is not None and f.type not in (schema.FD.TYPE_STRING, schema.FD.TYPE_INT64):
                problems.append(f"{key}: path field {n} kind")
        writes = rpc.input_type.lstrip(".") in writers
        if (op.body == "*") != bool(writes):
            problems.append(f"{key}: body {op.body!r} but json_writer={writes}")
        if rpc.output_type != ".google.protobuf.Empty":
            reply = schema.message_by_type(rpc.output_type)
            if rpc.output_type.lstrip(".") not in readers:
                problems.append(f"{key}: reply has no reader")
            if op.HasField("page"):
                rf = schema.fields(reply)
                items = rf.get(op.page.items)
                if items is None or items.label != schema.FD.LABEL_REPEATED:
                    problems.append(f"{key}: page items {op.page.items}")
                if op.page.next_page_token not in rf:
                    problems.append(f"{key}: no {op.page.next_page_token} in reply")
                for n in (op.page.page_token, op.page.max_results):
                    if n not in fields:
                        problems.append(f"{key}: paging field {n}")
        for py in schema.py(key):
            params = [p.strip() for p in py.signature.split(",") if p.strip()]
            seen_optional = False
            for p in params:
                name, _, default = p.partition("=")
                if default not in ("", "None"):
                    problems.append(f"{key}: {py.cls}.{py.name} default {p}")
                if default:
                    seen_optional = True
                elif seen_optional:
                    problems.append(f"{key}: {py.cls}.{py.name} required after optional")
                if name not in fields:
                    problems.append(f"{key}: {py.cls}.{py.name} param {name}")
            for b in py.bound:
                if b not in fields:
                    problems.append(f"{key}: {py.cls}.{py.name} bound {b}")
            if py.returns not in ("", "list") or (py.returns == "list") != op.HasField("page"):
                problems.append(f"{key}: {py.cls}.{py.name} returns {py.returns!r}")
    assert problems == []


PY = [
    ("ModelVersionService.GetModelVersion", "UnityCatalogClient", "get_model_version",
     "full_name, version, include_browse=None", []),
    ("CatalogService.UpdateCatalog", "CatalogClient", "update",
     "owner=None, comment=None, properties=None, new_name=None, options=None, clear_options=None", ["name"]),
    ("PolicyService.UpdatePolicy", "PolicyClient", "update", "policy_info, update_mask=None",
     ["on_securable_type", "on_securable_fullname", "name"]),
    ("TableService.CreateTable", "SchemaClient", "create_table",
     "name, table_type, data_source_format, columns=None, storage_location=None, comment=None, "
     "properties=None, view_definition=None, view_dependencies=None", ["catalog_name", "schema_name"]),
    ("RegisteredModelService.ListRegisteredModels", "UnityCatalogClient", "list_registered_models",
     "catalog_name=None, schema_name=None, max_results=None, include_browse=None", []),
]


@pytest.mark.parametrize("rpc,cls,name,signature,bound", PY, ids=[f"{p[1]}.{p[2]}" for p in PY])
def test_python_methods(schema, rpc, cls, name, signature, bound):
    matches = [p for p in schema.py(rpc) if (p.cls, p.name) == (cls, name)]
    assert len(matches) == 1
    assert matches[0].signature == signature
    assert list(matches[0].bound) == bound


def test_client_methods_are_unique(schema):
    seen = {}
    for key in schema.rpcs:
        for py in schema.py(key):
            assert (py.cls, py.name) not in seen, (py.cls, py.name, key, seen.get((py.cls, py.name)))
            seen[(py.cls, py.name)] = key
    # The 47 I/O methods of the catalog client (17 accessors are not operations).
    assert sum(1 for c, _ in seen if c == "UnityCatalogClient") == 47


# --- enums ------------------------------------------------------------------

ENUM_VALUES = [
    ("tables.v1.TableType", "FOREIGN", 7),
    ("tables.v1.TableType", "METRIC_VIEW", 9),
    ("tables.v1.DataSourceFormat", "POSTGRESQL_FORMAT", 13),
    ("tables.v1.DataSourceFormat", "LANCE", 1000),
    ("tables.v1.ColumnTypeName", "NULL", 18),
    ("tables.v1.ColumnTypeName", "TABLE_TYPE", 22),
    ("connections.v1.ConnectionType", "ZIVARAVEDE", 3),
    ("connections.v1.ConnectionType", "ZENDESK", 29),
    ("connections.v1.ConnectionType", "LANCEDB", 1000),
    ("shares.v1.DataObjectType", "VOLUME", 10),
    ("shares.v1.DataObjectType", "AGENT_SKILL", 11),
    ("shares.v1.HistoryStatus", "DISABLED", 0),
    ("catalogs.v1.CatalogType", "FOREIGN_CATALOG", 4),
    ("model_versions.v1.ModelVersionStatus", "READY", 3),
    ("agents.v0alpha1.InvocationProtocol", "REST", 5),
    ("temporary_credentials.v1.GenerateTemporaryPathCredentialsRequest.Operation", "PATH_CREATE_TABLE", 3),
    ("temporary_credentials.v1.GenerateTemporaryVolumeCredentialsRequest.Operation", "WRITE_VOLUME", 2),
    ("policies.v1.PolicyType", "POLICY_TYPE_COLUMN_MASK", 2),
    ("functions.v1.SqlDataAccess", "NO_SQL", 3),
]


@pytest.mark.parametrize("enum,name,number", ENUM_VALUES, ids=[f"{e[0]}.{e[1]}" for e in ENUM_VALUES])
def test_enum_value_numbers(schema, enum, name, number):
    values = {v.name: v.number for v in schema.enums[enum].value}
    assert values[name] == number


def test_enum_value_counts_and_zero_names(schema):
    assert len(schema.enums) == 26
    assert len(schema.enums["connections.v1.ConnectionType"].value) == 31
    assert len(schema.enums["tables.v1.DataSourceFormat"].value) == 15
    assert len(schema.enums["tables.v1.ColumnTypeName"].value) == 23
    for full, e in schema.enums.items():
        zero = [v.name for v in e.value if v.number == 0]
        if e.name == "HistoryStatus":
            assert zero == ["DISABLED"]
        elif e.name == "Operation":
            assert zero == ["UNSPECIFIED"]
        else:
            assert zero and zero[0].endswith("_UNSPECIFIED"), full


# --- messages ---------------------------------------------------------------

ONEOFS = [
    ("tables.v1.Dependency", "dependency", ["table", "function"]),
    ("credentials.v1.AzureServicePrincipal", "credential", ["client_secret", "federated_token_file"]),
    ("policies.v1.FunctionArg", "value", ["alias", "constant"]),
    ("policies.v1.PolicyInfo", "function", ["row_filter", "column_mask"]),
    ("temporary_credentials.v1.TemporaryCredential", "credentials",
     ["azure_user_delegation_sas", "azure_aad", "aws_temp_credentials", "gcp_oauth_token", "r2_temp_credentials"]),
]


@pytest.mark.parametrize("message,oneof,members", ONEOFS, ids=[o[0] for o in ONEOFS])
def test_oneof_members(schema, message, oneof, members):
    m = schema.messages[message]
    synthetic = {f.oneof_index for f in m.field if f.proto3_optional}
    assert [o.name for i, o in enumerate(m.oneof_decl) if i not in synthetic] == [oneof]
    got = [f.name for f in m.field if f.HasField("oneof_index") and not f.proto3_optional]
    assert got == members
    # Oneof members come after every other field in declaration order.
    assert [f.name for f in m.field][-len(members):] == members


def test_only_listed_fields_are_secret(schema):
    secret = []
    for name, m in schema.messages.items():
        for f in m.field:
            if schema.ext(f.options, "secret"):
                secret.append(f"{name}.{f.name}")
    assert sorted(secret) == sorted([
        "connections.v1.Connection.secret_options",
        "connections.v1.TemporaryConnectionCredentials.secret_options",
        "credentials.v1.Credential.azure_service_principal",
        "credentials.v1.Credential.azure_managed_identity",
        "credentials.v1.Credential.azure_storage_key",
        "credentials.v1.Credential.aws_iam_role",
        "credentials.v1.Credential.zivaravede_gcp_service_account",
        "credentials.v1.AzureStorageKey.account_key",
        "credentials.v1.AwsIamRoleConfig.secret_access_key",
        "credentials.v1.AwsIamRoleConfig.session_token",
        "credentials.v1.AzureServicePrincipal.client_secret",
    ])


FIELDS = [
    # message, field, number, kind, optional
    ("tables.v1.Table", "view_dependencies", 9, "TYPE_MESSAGE", False),
    ("tables.v1.Table", "table_id", 20, "TYPE_STRING", True),
    ("tables.v1.Column", "partition_index", 11, "TYPE_INT32", True),
    ("catalogs.v1.Catalog", "catalog_type", 9, "TYPE_ENUM", True),
    ("catalogs.v1.RefreshForeignCatalogResponse", "refreshed_at", 8, "TYPE_INT64", False),
    ("volumes.v1.Volume", "storage_location", 5, "TYPE_STRING", False),
    ("shares.v1.DataObject", "history_data_sharing_status", 9, "TYPE_ENUM", True),
    ("recipients.v1.CreateRecipientRequest", "owner", 3, "TYPE_STRING", False),
    ("recipients.v1.RecipientToken", "expiration_time", 5, "TYPE_INT64", False),
    ("connections.v1.TemporaryConnectionCredentials", "expiration_time", 4, "TYPE_INT64", False),
    ("external_locations.v1.UpdateExternalLocationRequest", "url", 2, "TYPE_STRING", True),
    ("functions.v1.CreateFunction", "is_deterministic", 8, "TYPE_BOOL", False),
    ("functions.v1.CreateFunction", "routine_definition", 13, "TYPE_STRING", True),
    ("functions.v1.Function", "routine_body_language", 9, "TYPE_STRING", True),
    ("model_versions.v1.UpdateModelVersionRequest", "version", 2, "TYPE_INT64", False),
    ("agents.v0alpha1.UpdateAgentRequest", "invocation_protocol", 3, "TYPE_ENUM", True),
    ("agent_skills.v0alpha1.CreateAgentSkillRequest", "storage_location", 5, "TYPE_STRING", True),
    ("agent_skills.v0alpha1.AgentSkill", "storage_location", 5, "TYPE_STRING", False),
    ("registered_models.v1.ListRegisteredModelsRequest", "catalog_name", 1, "TYPE_STRING", True),
    ("policies.v1.FunctionRef", "using", 2, "TYPE_MESSAGE", False),
]


@pytest.mark.parametrize("message,field,number,kind,optional", FIELDS, ids=[f"{f[0]}.{f[1]}" for f in FIELDS])
def test_field_kinds(schema, message, field, number, kind, optional):
    f = schema.fields(schema.messages[message])[field]
    assert f.number == number
    assert schema.FD.Type.Name(f.type) == kind
    assert f.proto3_optional == optional


def test_field_numbers_follow_declaration_order(schema):
    for name, m in schema.messages.items():
        if m.options.map_entry:
            continue
        assert [f.number for f in m.field] == list(range(1, len(m.field) + 1)), name


def test_behaviour_flags(schema):
    writers = schema.flagged("json_writer")
    readers = schema.flagged("json_reader")
    texts = schema.flagged("debug_text")
    assert len(writers) == 67
    assert len(texts) == 53
    # Every record of the readers' list, and the hand-read error reply.
    assert len(readers) == 67
    assert family("uc").error_body == "uc_client.error.ApiErrorBody"
    # Every message with a Python class prints a debug text, and the reverse.
    assert schema.flagged("py_class") == texts
    # A written or read message nests only messages that are written or read.
    for flag, names in (("json_writer", writers), ("json_reader", readers)):
        for n in names:
            for f in schema.messages[n].field:
                if f.type == schema.FD.TYPE_MESSAGE:
                    nested = schema.message_by_type(f.type_name)
                    if not nested.options.map_entry:
                        assert f.type_name.lstrip(".") in names, (flag, n, f.name)


def test_python_registration_order(schema):
    ranks = {}
    for name, m in schema.messages.items():
        r = schema.ext(m.options, "py_register")
        if r:
            ranks[r] = schema.ext(m.options, "py_class")
    for name, e in schema.enums.items():
        r = schema.ext(e.options, "enum_py_register")
        if r:
            ranks[r] = schema.ext(e.options, "enum_py_class") or e.name
    assert sorted(ranks) == list(range(1, len(ranks) + 1))
    order = [ranks[i] for i in sorted(ranks)]
    assert order[:5] == ["Catalog", "CatalogType", "RefreshForeignCatalogResponse", "Connection", "ConnectionType"]
    assert order[15:20] == ["DataObject", "DataObjectUpdate", "DataObjectType", "HistoryStatus", "Action"]
    assert order[30:] == [
        "RegisteredModel", "ModelVersion", "ModelVersionStatus", "CreateFunction", "PermissionsChange",
        "GenerateTemporaryPathCredentialsRequestOperation", "GenerateTemporaryTableCredentialsRequestOperation",
        "GenerateTemporaryModelVersionCredentialsRequestOperation",
        "GenerateTemporaryVolumeCredentialsRequestOperation",
    ]
