"""Checks of the catalog schema under proto/uc: it compiles, its
operations, oneofs and annotations keep their rules (a field that an
operation names but the request lacks, a lost query flag), and the tables
the build generated from it (messages, enums, operation rows) say what the
schema files say, row for row."""
from __future__ import annotations

import glob
import importlib
import os
import re
import shutil
import subprocess
import sys

import pytest

from tests.conftest import BUILD_DIR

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


# --- the generated tables against the schema ----------------------------------
#
# The build's generated sources (gen/ under the build folder) hold the tables
# the engines run on; each must say what the schema files say, row for row,
# so that a schema change is one edit and a generator slip shows here.

GEN = os.path.join(BUILD_DIR, "gen")
_STR = r'"(?:[^"\\]|\\.)*"'
_FIELDS = re.compile(r"static constexpr ::common::model::FieldInfo (\w+_fields)\[\] = \{\n(.*?)\n\};", re.S)
_FIELD = re.compile(rf"\{{({_STR}), {_STR}, {_STR}, {_STR}, (\d+), offsetof\([^)]*\), ::common::model::FieldType::(\w+), "
                    r"::common::model::Cardinality::(\w+), ::common::model::Presence::(\w+),")
_TABLE = re.compile(rf"const ::common::model::MessageTable (\w+)_message_table = \{{{_STR}, ({_STR}), {_STR}, (\w+), (\d+),")
_VALUES = re.compile(r"static constexpr ::common::model::EnumValueInfo (\w+_values)\[\] = \{\n(.*?)\n\};", re.S)
_VALUE = re.compile(rf"\{{({_STR}), (-?\d+)\}}")
_ENUM = re.compile(rf"const ::common::model::EnumTable (\w+)_enum_table = \{{{_STR}, ({_STR}), (\w+), (\d+)")
_SOURCE = re.compile(r"^// Generated by codegen/generate\.py from (\S+):", re.M)
_PATH = re.compile(r"constexpr std::uint16_t (\w+)\[\] = \{([\d, ]*)\};")
_QUERY = re.compile(r"constexpr ::rest::QueryKey (\w+)\[\] = \{(.*)\};")
_PAGING = re.compile(r"constexpr ::rest::Paging (\w+)\{(\d+), (\d+), (\d+), (\d+)\};")
_OP = re.compile(r'const ::rest::OperationDesc k(\w+)\{"(\w+)", "([^"]*)", (\w+), (\d+), (\w+), (\d+), (true|false), '
                 r"&::([\w:]+)_message_table, (?:&::([\w:]+)_message_table|nullptr), (?:&(\w+)|nullptr)\};")


def _text(literal):
    return literal[1:-1].encode().decode("unicode_escape")


@pytest.fixture(scope="module")
def generated():
    """The catalog's generated rows: message tables {full name: [(name,
    number, type, cardinality, presence)] in table order}, enum tables {full
    name: [(name, number)]}, operation rows {(schema file, rpc): fields}."""
    files = glob.glob(os.path.join(GEN, "uc", "uc", "**", "*.gen.cpp"), recursive=True)
    rest = glob.glob(os.path.join(GEN, "uc_rest", "uc", "**", "*.gen.cpp"), recursive=True)
    if not files or not rest:
        pytest.skip(f"no generated catalog sources under {GEN} (build first)")
    messages, enums, ops = {}, {}, {}
    for path in files:
        text = open(path).read()
        rows = {ident: [(_text(n), int(num), t, c, p) for n, num, t, c, p in _FIELD.findall(body)]
                for ident, body in _FIELDS.findall(text)}
        for ident, full, fields, count in _TABLE.findall(text):
            got = rows.get(fields, []) if fields != "nullptr" else []
            assert len(got) == int(count), full
            messages[_text(full)] = got
        values = {ident: [(_text(n), int(num)) for n, num in _VALUE.findall(body)] for ident, body in _VALUES.findall(text)}
        for ident, full, vals, count in _ENUM.findall(text):
            assert len(values[vals]) == int(count), full
            enums[_text(full)] = values[vals]
    for path in rest:
        text = open(path).read()
        source = _SOURCE.search(text).group(1)
        arrays = {name: [int(x) for x in body.replace(" ", "").split(",") if x] for name, body in _PATH.findall(text)}
        queries = {name: [(int(i), a == "true") for i, a in re.findall(r"\{(\d+), (true|false)\}", body)]
                   for name, body in _QUERY.findall(text)}
        pagings = {name: tuple(int(x) for x in rest_) for name, *rest_ in _PAGING.findall(text)}
        for m in _OP.finditer(text):
            rpc, method, p, path_ref, path_n, query_ref, query_n, body, req, reply, paging = m.groups()
            ops[(source, rpc)] = {
                "method": method, "path": p,
                "path_fields": arrays.get(path_ref, []), "query": queries.get(query_ref, []),
                "body": body == "true", "request": req.replace("::", "."),
                "reply": reply.replace("::", ".") if reply else None,
                "paging": pagings.get(paging) if paging else None,
            }
            assert len(ops[(source, rpc)]["path_fields"]) == int(path_n), rpc
            assert len(ops[(source, rpc)]["query"]) == int(query_n), rpc
    return messages, enums, ops


def _kind(schema, f):
    """What the schema says of a field, in the generated table's words."""
    FD = schema.FD
    entry = f.type == FD.TYPE_MESSAGE and schema.message_by_type(f.type_name).options.map_entry
    card = "Map" if entry else "Repeated" if f.label == FD.LABEL_REPEATED else "Singular"
    member = f.HasField("oneof_index") and not f.proto3_optional
    explicit = f.proto3_optional or (card == "Singular" and f.type == FD.TYPE_MESSAGE)
    presence = "Member" if member else "Explicit" if explicit else "Implicit"
    words = {"SINT32": "SInt32", "SINT64": "SInt64", "SFIXED32": "SFixed32", "SFIXED64": "SFixed64",
             "UINT32": "UInt32", "UINT64": "UInt64"}
    # A map's row has the type of its values.
    typed = schema.fields(schema.message_by_type(f.type_name))["value"] if entry else f
    name = FD.Type.Name(typed.type)[len("TYPE_"):]
    return (f.name, f.number, words.get(name, name.capitalize()), card, presence)


def test_generated_message_tables_match_the_schema(schema, generated):
    messages, _, _ = generated
    for full, m in schema.messages.items():
        if m.options.map_entry:
            continue
        assert full in messages, f"no generated table for {full}"
        want = sorted(_kind(schema, f) for f in m.field)
        assert sorted(messages[full]) == want, full


def test_generated_enum_tables_match_the_schema(schema, generated):
    _, enums, _ = generated
    assert sorted(enums) == sorted(schema.enums)
    for full, e in schema.enums.items():
        assert enums[full] == [(v.name, v.number) for v in e.value], full


def test_generated_operation_rows_match_the_schema(schema, generated):
    messages, _, ops = generated
    want_keys = set()
    for f in schema.uc_files:
        for s in f.service:
            for rpc in s.method:
                key = (f.name, rpc.name)
                want_keys.add(key)
                assert key in ops, f"no generated row for {key}"
                got, op = ops[key], schema.ext(rpc.options, "op")
                request = [row[0] for row in messages[rpc.input_type.lstrip(".")]]
                assert got["method"] == op.method, key
                assert got["path"] == re.sub(r"\{[a-z_0-9]+\}", "{}", op.path), key
                assert [request[i] for i in got["path_fields"]] == re.findall(r"\{([a-z_0-9]+)\}", op.path), key
                assert [(request[i], a) for i, a in got["query"]] == [(q.field, q.always) for q in op.query], key
                assert got["body"] == (op.body == "*"), key
                assert got["request"] == rpc.input_type.lstrip("."), key
                empty = rpc.output_type == ".google.protobuf.Empty"
                assert got["reply"] == (None if empty else rpc.output_type.lstrip(".")), key
                assert (got["paging"] is not None) == op.HasField("page"), key
                if got["paging"]:
                    reply = [row[0] for row in messages[got["reply"]]]
                    token, budget, items, next_token = got["paging"]
                    assert (request[token], request[budget], reply[items], reply[next_token]) == (
                        op.page.page_token, op.page.max_results, op.page.items, op.page.next_page_token), key
    assert set(ops) == want_keys
