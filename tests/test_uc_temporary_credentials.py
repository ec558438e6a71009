"""TemporaryCredentialClient against the bundled catalog server: the
requests each credential flow sends (lookup, then the credential request),
what it returns, the checks made before anything is sent, how lookup and
credential failures reach Python, how the credential reply is read, and
the object's use from several threads."""
import json
import os
import subprocess
import sys
import threading
import uuid
from urllib.parse import urlsplit

import pytest

import _client
import _client_pytest as m
from tests.servers.harness import Reply

TCC = m.TemporaryCredentialClient
CATALOG, SCHEMA = "main", "default"
TABLE, VOLUME, MODEL = "main.default.t", "main.default.v", "main.default.rm"
ROOT = "s3://local-catalog"


def compact(obj):
    return json.dumps(obj, separators=(",", ":")).encode()


def rel(server, rec):
    return rec.raw_path[len(urlsplit(server.url).path):]


def sent(server):
    """Every request as (method, relative path, raw query, body bytes)."""
    return [(r.method, rel(server, r), r.raw_query, r.body) for r in server.requests]


@pytest.fixture
def world(catalog_server):
    """A table, a volume and a model version on the server; the request log
    emptied. Yields the ids and storage locations the server made."""
    c = m.UnityCatalogClient(catalog_server.url)
    c.create_catalog(CATALOG)
    c.catalog(CATALOG).create_schema(SCHEMA)
    schema = c.schema(CATALOG, SCHEMA)
    C = m.catalog_classes()
    t = schema.create_table("t", C["TableType"].MANAGED, C["DataSourceFormat"].DELTA)
    v = schema.create_volume("v", C["VolumeType"].MANAGED)
    schema.create_registered_model("rm")
    mv = c.create_model_version("rm", CATALOG, SCHEMA, "s3://b/src")
    with catalog_server.app._lock:
        catalog_server.app.requests.clear()
    return {"table_id": t.table_id, "table_location": t.storage_location,
            "volume_id": v.volume_id, "volume_location": v.storage_location,
            "version_location": mv.storage_location}


@pytest.fixture
def tcc(catalog_server):
    return TCC(catalog_server.url)


# ---- the class


def test_class_shape_methods_and_documentation():
    names = [n for n in vars(TCC) if not n.startswith("__")]
    assert names == ["temporary_table_credential", "temporary_volume_credential",
                     "temporary_path_credential", "temporary_model_version_credential"]
    assert TCC.__module__ == "uc_client"
    assert TCC.__text_signature__ == "(base_url, token=None)"
    assert TCC.__doc__.startswith("Client for vending short-lived credentials for tables, volumes, and\n"
                                  "raw external paths governed by Unity Catalog.\n\n"
                                  "Construct directly with `TemporaryCredentialClient(base_url=...,\n"
                                  "token=...)`, or use the convenience helpers in\n")
    assert TCC.__doc__.endswith("`uc_client.obstore` to plug the credentials\ninto the `obstore` Python library.")
    signatures = {
        "temporary_table_credential": "($self, table, operation)",
        "temporary_volume_credential": "($self, volume, operation)",
        "temporary_path_credential": "($self, path, operation, dry_run=None)",
        "temporary_model_version_credential": "($self, full_name, version, operation)",
    }
    for name, sig in signatures.items():
        assert getattr(TCC, name).__text_signature__ == sig
    assert TCC.temporary_table_credential.__doc__ == "Vend a temporary credential for a Unity Catalog table."
    assert TCC.temporary_path_credential.__doc__ in (None, "")
    assert TCC.temporary_volume_credential.__doc__ == (
        "Vend a temporary credential for a Unity Catalog volume.\n\n"
        "`volume` is the three-level `catalog.schema.volume` name. Server\n"
        "support requires the metastore's `external_access_enabled` flag and\n"
        "the caller's `EXTERNAL_USE_SCHEMA` privilege.")
    assert TCC.temporary_model_version_credential.__doc__ == (
        "Vend a temporary credential for a Unity Catalog model version.\n\n"
        "`full_name` is the three-level `catalog.schema.model` name of the parent\n"
        "registered model; `version` is its integer version number. Server support\n"
        "requires the metastore's `external_access_enabled` flag and the caller's\n"
        "`EXTERNAL_USE_SCHEMA` privilege.")
    with pytest.raises(TypeError):
        type("Sub", (TCC,), {})


@pytest.mark.parametrize("base,error", [
    ("localhost/api", "relative URL without a base"),
    ("http://localhost:70000/api", "invalid port number"),
    ("http://[::1/api", "invalid IPv6 address"),
])
def test_a_base_url_that_does_not_parse_is_a_value_error(base, error):
    with pytest.raises(ValueError) as e:
        TCC(base)
    assert str(e.value) == error


@pytest.mark.parametrize("args,name", [
    ((), "base_url"), ((None,), "base_url"), ((b"http://x/",), "base_url"), (("http://x/", 5), "token"),
])
def test_constructor_argument_errors(args, name):
    with pytest.raises(TypeError, match=name):
        TCC(*args)


# (The server drops the trailing blank of an empty token's "Bearer ".)
@pytest.mark.parametrize("token,header", [(None, None), ("", "Bearer"), ("s3cr3t", "Bearer s3cr3t")])
def test_token_signs_every_request_of_a_flow(catalog_server, world, token, header):
    client = TCC(catalog_server.url, token) if token is not None else TCC(catalog_server.url)
    client.temporary_table_credential(TABLE, "read")
    assert len(catalog_server.requests) == 2
    assert [r.header("authorization") for r in catalog_server.requests] == [header, header]


def test_base_url_with_or_without_trailing_slash(catalog_server, world):
    for base in (catalog_server.url, catalog_server.url.rstrip("/")):
        TCC(base).temporary_volume_credential(VOLUME, "read")
    paths = [rel(catalog_server, r) for r in catalog_server.requests]
    assert paths == ["volumes/main.default.v", "temporary-volume-credentials"] * 2


# ---- the four flows: requests and results


def test_table_flow(catalog_server, world, tcc):
    cred, ident = tcc.temporary_table_credential(TABLE, "READ_write")
    assert sent(catalog_server) == [
        ("GET", "tables/main.default.t", "", b""),
        ("POST", "temporary-table-credentials", "",
         compact({"table_id": world["table_id"], "operation": "READ_WRITE"})),
    ]
    assert catalog_server.requests[1].header("content-type") == "application/json"
    assert type(cred).__name__ == "TemporaryCredential"
    assert ident == world["table_id"]
    assert cred.url == world["table_location"] and cred.aws_temp_credentials is not None


def test_volume_flow(catalog_server, world, tcc):
    results = [tcc.temporary_volume_credential(VOLUME, op) for op in ("read", "write", "Read_Write")]
    bodies = [r[3] for r in sent(catalog_server) if r[0] == "POST"]
    assert [json.loads(b)["operation"] for b in bodies] == ["READ_VOLUME", "WRITE_VOLUME", "WRITE_VOLUME"]
    assert bodies[0] == compact({"volume_id": world["volume_id"], "operation": "READ_VOLUME"})
    assert sent(catalog_server)[0] == ("GET", "volumes/main.default.v", "", b"")
    for cred, ident in results:
        assert ident == world["volume_id"] and cred.url == world["volume_location"]


@pytest.mark.parametrize("path,op,dry_run,body,returned", [
    ("s3://bucket/a", "read", None, {"url": "s3://bucket/a", "operation": "PATH_READ"}, "s3://bucket/a"),
    ("s3://bucket/a", "READ_WRITE", False,
     {"url": "s3://bucket/a", "operation": "PATH_READ_WRITE", "dry_run": False}, "s3://bucket/a"),
    ("gs://b/x", "Create_Table", True,
     {"url": "gs://b/x", "operation": "PATH_CREATE_TABLE", "dry_run": True}, "gs://b/x"),
    # The request and the result carry the parsed URL's serialization.
    ("S3://Bucket/a/../b c", "read", None, {"url": "s3://Bucket/b%20c", "operation": "PATH_READ"},
     "s3://Bucket/b%20c"),
    ("HTTPS://Acct.Blob.Core.Windows.Net:443/c", "read", None,
     {"url": "https://acct.blob.core.windows.net/c", "operation": "PATH_READ"},
     "https://acct.blob.core.windows.net/c"),
])
def test_path_flow(catalog_server, tcc, path, op, dry_run, body, returned):
    cred, url = tcc.temporary_path_credential(path, op, dry_run)
    assert sent(catalog_server) == [("POST", "temporary-path-credentials", "", compact(body))]
    assert url == returned
    assert cred.url == returned  # the bundled server echoes what it was sent


def test_model_version_flow(catalog_server, world, tcc):
    cred = tcc.temporary_model_version_credential(MODEL, 1, "write")
    assert type(cred).__name__ == "TemporaryCredential"  # not a tuple
    assert sent(catalog_server) == [
        ("GET", "models/main.default.rm/versions/1", "", b""),
        ("POST", "temporary-model-version-credentials", "",
         compact({"catalog_name": "main", "schema_name": "default", "model_name": "rm", "version": "1",
                  "operation": "READ_WRITE_MODEL_VERSION"})),
    ]
    assert cred.url == world["version_location"]


@pytest.mark.parametrize("full_name,version,names", [
    ("a..c", 3, {"catalog_name": "a", "model_name": "c"}),
    (".b.c", -2, {"schema_name": "b", "model_name": "c"}),
    ("a.b.c", 0, {"catalog_name": "a", "schema_name": "b", "model_name": "c"}),
])
def test_model_version_names_and_versions_as_sent(catalog_server, tcc, full_name, version, names):
    catalog_server.app.reply_next(Reply.json({"url": "s3://x"}), op="generate_temporary_model_version_credentials")
    cred = tcc.temporary_model_version_credential(full_name, version, "read")
    assert cred.url == "s3://x"
    (get, _, _, _), (post, path, _, body) = sent(catalog_server)
    assert get == "GET" and rel(catalog_server, catalog_server.requests[0]) == f"models/{full_name}/versions/{version}"
    expected = dict(names)
    if version:
        expected["version"] = str(version)
    expected["operation"] = "READ_MODEL_VERSION"
    assert (post, path, body) == ("POST", "temporary-model-version-credentials", compact(expected))


def test_a_name_written_as_a_uuid_is_still_looked_up_by_name(catalog_server, tcc):
    text = str(uuid.uuid4())
    with pytest.raises(m.NotFoundError):
        tcc.temporary_table_credential(text, "read")
    assert sent(catalog_server) == [("GET", f"tables/{text}", "", b"")]


def test_names_in_lookups_are_one_path_segment(catalog_server, tcc):
    for call in (lambda: tcc.temporary_table_credential("a/b?c", "read"),
                 lambda: tcc.temporary_volume_credential("..", "read")):
        with pytest.raises(m.NotFoundError):
            call()
    assert [rel(catalog_server, r) for r in catalog_server.requests] == ["tables/a%2Fb%3Fc", "volumes/%2E%2E"]


# ---- the credential's URL filled from the lookup


def lookup_reply(kind, ident, location=...):
    body = {f"{kind}_id": ident, "name": kind}
    if location is not ...:
        body["storage_location"] = location
    return Reply.json(body)


@pytest.mark.parametrize("reply_url,location,expected", [
    ("", "s3://loc/t", "s3://loc/t"),         # empty url: the lookup's location
    (None, "s3://loc/t", "s3://loc/t"),       # missing url: the same
    ("s3://server", "s3://loc/t", "s3://server"),  # the server's url wins
    ("", "", ""),                              # an empty location fills nothing
    ("", ..., ""),                             # nor does a missing one
])
@pytest.mark.parametrize("kind", ["table", "volume"])
def test_url_default_for_tables_and_volumes(catalog_server, tcc, kind, reply_url, location, expected):
    ident = str(uuid.uuid4())
    catalog_server.app.reply_next(lookup_reply(kind, ident, location), op=f"get_{kind}")
    body = {} if reply_url is None else {"url": reply_url}
    catalog_server.app.reply_next(Reply.json(body), op=f"generate_temporary_{kind}_credentials")
    method = tcc.temporary_table_credential if kind == "table" else tcc.temporary_volume_credential
    cred, got = method(f"a.b.{kind}", "read")
    assert (cred.url, got) == (expected, ident)


def test_url_default_with_the_servers_empty_urls(catalog_server, world, tcc):
    catalog_server.app.credential_shape = frozenset({"no_url"})
    assert tcc.temporary_table_credential(TABLE, "read")[0].url == world["table_location"]
    assert tcc.temporary_volume_credential(VOLUME, "read")[0].url == world["volume_location"]
    assert tcc.temporary_model_version_credential(MODEL, 1, "read").url == world["version_location"]
    # The path flow looks nothing up and fills nothing.
    cred, url = tcc.temporary_path_credential("s3://bucket/p", "read")
    assert (cred.url, url) == ("", "s3://bucket/p")


def test_a_failed_model_version_lookup_is_ignored(catalog_server, world, tcc):
    catalog_server.app.credential_shape = frozenset({"no_url"})
    catalog_server.app.fail_next(403, "PERMISSION_DENIED", "no", op="get_model_version")
    cred = tcc.temporary_model_version_credential(MODEL, 1, "read")
    assert cred.url == "" and cred.aws_temp_credentials is not None
    assert [r[0] for r in sent(catalog_server)] == ["GET", "POST"]
    # A lookup reply that cannot be read is ignored the same way.
    catalog_server.app.reply_next(Reply(200, b"{not json"), op="get_model_version")
    assert tcc.temporary_model_version_credential(MODEL, 1, "read").url == ""


# ---- identifiers


@pytest.mark.parametrize("form", ["hyphenated", "upper", "simple", "braced", "urn"])
@pytest.mark.parametrize("kind", ["table", "volume"])
def test_ids_in_every_form(catalog_server, world, tcc, form, kind):
    catalog_server.app.id_form = form
    written = catalog_server.app.written_id(world[f"{kind}_id"])
    method = tcc.temporary_table_credential if kind == "table" else tcc.temporary_volume_credential
    cred, ident = method(TABLE if kind == "table" else VOLUME, "read")
    # Sent as the server wrote it (the server knows no other spelling),
    # returned in the lower-case hyphenated form.
    assert json.loads(catalog_server.requests[1].body)[f"{kind}_id"] == written
    assert ident == world[f"{kind}_id"] == str(uuid.UUID(written))
    assert cred.aws_temp_credentials is not None


def test_upper_case_ids_come_back_in_lower_case(catalog_server, tcc):
    catalog_server.app.reply_next(lookup_reply("table", "67E55044-10B1-426F-9247-BB680E5FE0C8"), op="get_table")
    catalog_server.app.reply_next(Reply.json({"url": "s3://x"}), op="generate_temporary_table_credentials")
    assert tcc.temporary_table_credential("a.b.c", "read")[1] == "67e55044-10b1-426f-9247-bb680e5fe0c8"


@pytest.mark.parametrize("ident,reason", [
    ("not-a-uuid", "invalid character: found `n` at 1"),
    ("67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"),
    ("67e55044-10b1-426f-9247-bb680e5fe0c", "invalid group length in group 5: expected 12, found 11"),
    ("67e5504410b1426f9247bb680e5fe0c8ff", "invalid length: found 34"),
    ("", "invalid length: found 0"),
    (None, "invalid length: found 0"),  # no id in the reply
])
def test_an_id_that_is_not_a_uuid_sends_no_credential_request(catalog_server, tcc, ident, reason):
    body = {"name": "t"} if ident is None else {"table_id": ident}
    catalog_server.app.reply_next(Reply.json(body), op="get_table")
    with pytest.raises(m.GenericError) as e:
        tcc.temporary_table_credential("a.b.c", "read")
    message = str(e.value)
    assert message.startswith(f"Common Error: Invalid identifier: {reason}\n\nDebug source:\nCommon {{\n")
    assert [r[0] for r in sent(catalog_server)] == ["GET"]


# ---- checks before any request


@pytest.mark.parametrize("method,args,text", [
    ("temporary_table_credential", ("a.b.c",), "Invalid operation: {}. Must be 'read' or 'read_write'"),
    ("temporary_volume_credential", ("a.b.c",), "Invalid operation: {}. Must be 'read' or 'read_write'"),
    ("temporary_path_credential", ("s3://b/x",),
     "Invalid operation: {}. Must be 'read', 'read_write', or 'create_table'"),
    ("temporary_model_version_credential", ("a.b.c", 1), "Invalid operation: {}. Must be 'read' or 'read_write'"),
])
def test_refused_operation_names_send_nothing(catalog_server, tcc, method, args, text):
    accepted = {"temporary_table_credential": {"read", "read_write"},
                "temporary_volume_credential": {"read", "read_write", "write"},
                "temporary_path_credential": {"read", "read_write", "create_table"},
                "temporary_model_version_credential": {"read", "read_write", "write"}}[method]
    for op in ["", " read", "read ", "READ\n", "reads", "WRITE", "write", "create_table", "Create_Table",
               "read-write", "readwrite", "\u0130read", "rEaD_wRiTe_"]:
        if op.lower() in accepted:
            continue
        with pytest.raises(m.GenericError) as e:
            getattr(tcc, method)(*args, operation=op)
        refusal = text.format(op)
        literal = json.dumps(refusal, ensure_ascii=False)
        assert str(e.value) == (f"Invalid Argument: {refusal}\n\nDebug source:\n"
                                f"InvalidArgument(\n    {literal},\n)"), op
    assert catalog_server.requests == []


@pytest.mark.parametrize("full_name", ["a.b", "abc", "a.b.c.d", "a.b.c.", "", "..."])
def test_a_model_name_without_three_parts_sends_nothing(catalog_server, tcc, full_name):
    with pytest.raises(m.GenericError) as e:
        tcc.temporary_model_version_credential(full_name, 1, "read")
    text = "full_name must be a three-level catalog.schema.model name"
    assert str(e.value) == (f"Common Error: Invalid Argument: {text}\n\nDebug source:\n"
                            f"Common {{\n    source: InvalidArgument(\n        \"{text}\",\n    ),\n}}")
    assert catalog_server.requests == []


@pytest.mark.parametrize("path,reason", [
    ("bucket/key", "relative URL without a base"),
    ("", "relative URL without a base"),
    ("s3://bu cket/x", "invalid domain character"),
    ("http://h:99999/x", "invalid port number"),
    ("file:///tmp/x", "URL has no host"),
    ("mailto:someone", "URL has no host"),
    ("s3:/bucket/x", "URL has no host"),
])
def test_a_path_that_is_not_an_absolute_url_with_a_host_sends_nothing(catalog_server, tcc, path, reason):
    with pytest.raises(m.GenericError) as e:
        tcc.temporary_path_credential(path, "read")
    assert str(e.value).startswith(f"HTTP client error: builder error")
    assert reason in str(e.value)
    assert catalog_server.requests == []


@pytest.mark.parametrize("call,error,name", [
    (lambda c: c.temporary_table_credential(None, "read"), TypeError, "table"),
    (lambda c: c.temporary_table_credential("a.b.c", b"read"), TypeError, "operation"),
    (lambda c: c.temporary_volume_credential(1, "read"), TypeError, "volume"),
    (lambda c: c.temporary_path_credential("s3://b", "read", dry_run=1), TypeError, "dry_run"),
    (lambda c: c.temporary_path_credential("s3://b", None), TypeError, "operation"),
    (lambda c: c.temporary_model_version_credential("a.b.c", "1", "read"), TypeError, "version"),
    (lambda c: c.temporary_model_version_credential("a.b.c", 1.0, "read"), TypeError, "version"),
    (lambda c: c.temporary_model_version_credential("a.b.c", 2**63, "read"), OverflowError, None),
    (lambda c: c.temporary_model_version_credential("a.b.c", -2**63 - 1, "read"), OverflowError, None),
    (lambda c: c.temporary_table_credential("\ud800", "read"), UnicodeEncodeError, None),
    (lambda c: c.temporary_table_credential("a.b.c"), TypeError, "operation"),
    (lambda c: c.temporary_table_credential("a.b.c", "read", "x"), TypeError, None),
    (lambda c: c.temporary_path_credential("s3://b", "read", dry_run=None, extra=1), TypeError, None),
    (lambda c: c.temporary_model_version_credential(version=1, operation="read"), TypeError, "full_name"),
])
def test_argument_errors_send_nothing(catalog_server, tcc, call, error, name):
    with pytest.raises(error) as e:
        call(tcc)
    if name is not None:
        assert name in str(e.value)
    assert catalog_server.requests == []


def test_method_on_a_foreign_object_is_refused():
    with pytest.raises(TypeError):
        TCC.temporary_table_credential(m.UnityCatalogClient("http://x/"), "a.b.c", "read")


def test_keywords_and_index_objects(catalog_server, world, tcc):
    class Index:
        def __index__(self):
            return 1

    class Text(str):
        pass

    cred = tcc.temporary_model_version_credential(operation=Text("read"), version=Index(), full_name=Text(MODEL))
    assert cred.aws_temp_credentials is not None
    cred, url = tcc.temporary_path_credential(operation="read", path="s3://b/x", dry_run=None)
    assert json.loads(catalog_server.requests[-1].body) == {"url": "s3://b/x", "operation": "PATH_READ"}


# ---- failures of the lookups and of the credential request


@pytest.mark.parametrize("status,code,cls", [
    (404, "RESOURCE_NOT_FOUND", "NotFoundError"),
    (403, "PERMISSION_DENIED", "PermissionDeniedError"),
    (401, "UNAUTHENTICATED", "UnauthenticatedError"),
    (400, "SOMETHING_ELSE", "GenericError"),
])
@pytest.mark.parametrize("kind", ["table", "volume"])
def test_a_failed_lookup_raises_the_gets_class(catalog_server, world, tcc, kind, status, code, cls):
    catalog_server.app.fail_next(status, code, "lookup refused", op=f"get_{kind}")
    method = tcc.temporary_table_credential if kind == "table" else tcc.temporary_volume_credential
    with pytest.raises(getattr(m, cls)) as e:
        method(TABLE if kind == "table" else VOLUME, "read")
    # The same class and text as the get operation itself gives.
    catalog_server.app.fail_next(status, code, "lookup refused", op=f"get_{kind}")
    uc = m.UnityCatalogClient(catalog_server.url)
    getter = uc.table(CATALOG, SCHEMA, "t") if kind == "table" else uc.volume(CATALOG, SCHEMA, "v")
    with pytest.raises(getattr(m, cls)) as direct:
        getter.get()
    assert type(e.value) is type(direct.value) and str(e.value) == str(direct.value)
    assert [r[0] for r in sent(catalog_server)] == ["GET", "GET"]


def test_a_missing_table_or_volume_is_not_found(catalog_server, tcc):
    with pytest.raises(m.NotFoundError, match="Table 'a.b.c' does not exist"):
        tcc.temporary_table_credential("a.b.c", "read")
    with pytest.raises(m.NotFoundError, match="does not exist"):
        tcc.temporary_volume_credential("a.b.c", "read")
    assert len(catalog_server.requests) == 2


@pytest.mark.parametrize("status,code,key,cls,text", [
    (404, "RESOURCE_NOT_FOUND", "error_code", "NotFoundError", "Resource not found: m"),
    (400, "INVALID_PARAMETER_VALUE", "error_code", "InvalidParameterError", "Invalid parameter: m"),
    (401, "UNAUTHENTICATED", "errorCode", "UnauthenticatedError", "Unauthenticated: m"),
    (403, "PERMISSION_DENIED", "error_code", "PermissionDeniedError", "Permission denied: m"),
    (409, "RESOURCE_ALREADY_EXISTS", "error_code", "AlreadyExistsError", "Resource already exists: m"),
    (400, "REQUEST_LIMIT_EXCEEDED", "error_code", "RequestLimitError", "Request limit exceeded: m"),
    (400, "INTERNAL_ERROR", "error_code", "InternalServerError", "Internal server error: m"),
    (400, "TEMPORARILY_UNAVAILABLE", "error_code", "ServiceUnavailableError", "Temporarily unavailable: m"),
    (418, "TEAPOT", "error_code", "GenericError", "API error 418: [TEAPOT] m"),
])
@pytest.mark.parametrize("flow", ["table", "volume", "path", "model_version"])
def test_credential_request_failures_by_error_code(catalog_server, world, tcc, flow, status, code, key, cls, text):
    op = f"generate_temporary_{flow}_credentials"
    catalog_server.app.fail_next(status, code, "m", key=key, op=op)
    call = {"table": lambda: tcc.temporary_table_credential(TABLE, "read"),
            "volume": lambda: tcc.temporary_volume_credential(VOLUME, "read"),
            "path": lambda: tcc.temporary_path_credential("s3://b/x", "read"),
            "model_version": lambda: tcc.temporary_model_version_credential(MODEL, 1, "read")}[flow]
    with pytest.raises(getattr(m, cls)) as e:
        call()
    assert str(e.value) == text
    assert sent(catalog_server)[-1][0] == "POST"
    # The object is unchanged: the same call now succeeds.
    assert call() is not None


def test_a_credential_error_reply_that_is_not_a_catalog_error(catalog_server, tcc):
    catalog_server.app.reply_next(Reply(422, b"plain text \xff"), op="generate_temporary_path_credentials")
    with pytest.raises(m.GenericError) as e:
        tcc.temporary_path_credential("s3://b/x", "read")
    assert str(e.value) == "API error 422: [] plain text \ufffd"


def test_a_server_error_is_retried_with_the_same_request(catalog_server, tcc):
    catalog_server.app.fail_next(503, "TEMPORARILY_UNAVAILABLE", "busy", op="generate_temporary_path_credentials")
    cred, _ = tcc.temporary_path_credential("s3://b/x", "read")
    assert cred.aws_temp_credentials is not None
    posts = [r for r in sent(catalog_server) if r[0] == "POST"]
    assert len(posts) == 2 and posts[0] == posts[1]


def test_a_credential_reply_cut_short(catalog_server, tcc):
    catalog_server.app.reply_next(Reply(200, b'{"url": "s3://x", "aws_temp_credentials": {}}', abort_after=5),
                                  op="generate_temporary_path_credentials")
    with pytest.raises(m.GenericError, match="^HTTP client error: "):
        tcc.temporary_path_credential("s3://b/x", "read")


# ---- reading the credential reply


AWS = {"access_key_id": "k", "secret_access_key": "s", "session_token": "t"}
NULLS = {k: None for k in ("azure_user_delegation_sas", "azureAad", "aws_temp_credentials", "gcpOauthToken",
                           "r2_temp_credentials")}
MULTIPLE = "Malformed response: multiple oneof fields set for 'credentials'"


@pytest.mark.parametrize("body,expected", [
    # (kind set or None, url) or the error text
    ({"url": "u", "expiration_time": 5, **NULLS}, (None, "u")),
    ({**NULLS, "aws_temp_credentials": AWS}, ("aws_temp_credentials", "")),
    ({**NULLS, "awsTempCredentials": AWS}, ("aws_temp_credentials", "")),
    ({"azure_aad": {"aad_token": "a"}, "gcp_oauth_token": {"oauth_token": "g"}}, MULTIPLE),
    ({"azureAad": None, "azure_aad": {"aad_token": "a"}}, ("azure_aad", "")),
    ({"azure_aad": {"aad_token": "a"}, "azureAad": None}, ("azure_aad", "")),
    ({"azure_aad": {}, "azureAad": {"aad_token": "a"}}, MULTIPLE),
    ({"gcp_oauth_token": {}}, ("gcp_oauth_token", "")),
    ({"gcp_oauth_token": []}, ("gcp_oauth_token", "")),
    ({"r2_temp_credentials": ["k", "s", "t", "extra"]},
     "Malformed response: invalid length 4, expected fewer elements in array"),
    ({"gcp_oauth_token": False}, "Malformed response: invalid type: boolean `false`, expected struct GcpOauthToken"),
    ({"gcp_oauth_token": 0}, "Malformed response: invalid type: integer `0`, expected struct GcpOauthToken"),
    ({"gcp_oauth_token": ""}, "Malformed response: invalid type: string \"\", expected struct GcpOauthToken"),
    # Only the top level is pruned; other keys keep their nulls.
    ({"url": None, "expiration_time": None, "Azure_aad": None, "azure_aad ": None}, (None, "")),
    ({"aws_temp_credentials": {"access_key_id": "k", "gcp_oauth_token": None}}, ("aws_temp_credentials", "")),
    ({}, (None, "")),
    ([], "Malformed response: invalid type: sequence, expected struct TemporaryCredential"),
    ("text", "Malformed response: invalid type: string \"text\", expected struct TemporaryCredential"),
    (None, "Malformed response: invalid type: null, expected struct TemporaryCredential"),
    (7, "Malformed response: invalid type: integer `7`, expected struct TemporaryCredential"),
])
def test_credential_reply_table(catalog_server, tcc, body, expected):
    catalog_server.app.reply_next(Reply.json(body), op="generate_temporary_path_credentials")
    if isinstance(expected, str):
        with pytest.raises(m.GenericError) as e:
            tcc.temporary_path_credential("s3://b/x", "read")
        assert str(e.value).startswith(expected + "\n\nDebug source:\nMalformedResponse {\n")
        return
    cred, _ = tcc.temporary_path_credential("s3://b/x", "read")
    kind, url = expected
    kinds = ["azure_user_delegation_sas", "azure_aad", "aws_temp_credentials", "gcp_oauth_token",
             "r2_temp_credentials"]
    assert [k for k in kinds if getattr(cred, k) is not None] == ([kind] if kind else [])
    assert cred.url == url


@pytest.mark.parametrize("raw,expected", [
    # A name repeated in one object keeps its first place and its last value.
    (b'{"aws_temp_credentials": {"access_key_id": "k"}, "aws_temp_credentials": null}', None),
    (b'{"aws_temp_credentials": null, "aws_temp_credentials": {"access_key_id": "k"}}', "aws_temp_credentials"),
    (b'{"aws_temp_credentials": {}, "aws_temp_credentials": {"access_key_id": "k"}}', "aws_temp_credentials"),
    (b'{"url": 5, "url": "ok"}', None),
    (b'  {"url": "ok"}\n ', None),
])
def test_credential_reply_repeated_names(catalog_server, tcc, raw, expected):
    catalog_server.app.reply_next(Reply(200, raw), op="generate_temporary_path_credentials")
    cred, _ = tcc.temporary_path_credential("s3://b/x", "read")
    assert (cred.aws_temp_credentials is not None) == (expected is not None)


@pytest.mark.parametrize("raw,position", [
    (b"", "EOF while parsing a value at line 1 column 0"),
    (b'{"url": "u"} x', "trailing characters at line 1 column 14"),
    (b"{", "EOF while parsing an object at line 1 column 1"),
])
def test_a_credential_reply_that_is_not_one_json_value(catalog_server, tcc, raw, position):
    catalog_server.app.reply_next(Reply(200, raw), op="generate_temporary_path_credentials")
    with pytest.raises(m.GenericError) as e:
        tcc.temporary_path_credential("s3://b/x", "read")
    assert str(e.value).startswith(f"Malformed response: {position}\n\nDebug source:\n")


def test_the_servers_reply_shapes(catalog_server, world, tcc):
    catalog_server.app.credential_shape = frozenset({"nulls", "camel"})
    cred, _ = tcc.temporary_table_credential(TABLE, "read")
    assert cred.aws_temp_credentials is not None and cred.azure_aad is None
    assert cred.url == world["table_location"] and cred.expiration_time > 0
    cred, _ = tcc.temporary_path_credential("gs://bucket/x", "read")
    assert cred.gcp_oauth_token.oauth_token.startswith("ya29.")


# ---- the object after failures, and from several threads


def test_the_object_stays_usable_after_every_kind_of_failure(catalog_server, world, tcc):
    failures = [
        lambda: tcc.temporary_table_credential(TABLE, "nope"),
        lambda: tcc.temporary_model_version_credential("a.b", 1, "read"),
        lambda: tcc.temporary_path_credential("file:///x", "read"),
        lambda: tcc.temporary_table_credential("no.such.table", "read"),
    ]
    for fail in failures:
        with pytest.raises(m.UnityCatalogError):
            fail()
        cred, ident = tcc.temporary_table_credential(TABLE, "read")
        assert ident == world["table_id"]


def test_two_threads_call_one_object_at_once(catalog_server, world, tcc):
    # Both credential requests are held until both have arrived: the calls
    # only complete if they run at the same time.
    catalog_server.app.hold(count=2, timeout=10)
    results, errors = [], []

    def run(call):
        try:
            results.append(call())
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(lambda: tcc.temporary_path_credential("s3://b/1", "read"),)),
               threading.Thread(target=run, args=(lambda: tcc.temporary_path_credential("s3://b/2", "read"),))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert errors == [] and len(results) == 2
    assert catalog_server.app.hold_timeouts == 0
    assert sorted(url for _, url in results) == ["s3://b/1", "s3://b/2"]


def test_many_threads_run_whole_flows_on_one_object(catalog_server, world, tcc):
    out = []

    def run():
        for _ in range(5):
            out.append(tcc.temporary_table_credential(TABLE, "read")[1])
            out.append(tcc.temporary_model_version_credential(MODEL, 1, "read").url)

    threads = [threading.Thread(target=run) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert sorted(set(out)) == sorted({world["table_id"], world["version_location"]})
    assert len(out) == 40


# ---- the runtime and a refused operation

REFUSE_THEN_FORK = """
import os, sys
sys.path[:0] = sys.argv[3:]
import _client
c = _client.TemporaryCredentialClient(sys.argv[1])
refuse = {
    "table": lambda: c.temporary_table_credential("a.b.c", "nope"),
    "volume": lambda: c.temporary_volume_credential("a.b.c", "nope"),
    "path": lambda: c.temporary_path_credential("s3://b/x", "nope"),
    "model_version": lambda: c.temporary_model_version_credential("a.b.c", 1, "nope"),
}[sys.argv[2]]
try:
    refuse()
except _client.GenericError:
    pass
pid = os.fork()
if pid == 0:
    try:
        c.temporary_path_credential("s3://b/x", "read")
        os._exit(0)
    except BaseException as e:
        os._exit(4 if type(e).__name__ == "NativeAbort" else 3)
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status))
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.parametrize("method,child", [("table", "0"), ("volume", "0"), ("model_version", "0"), ("path", "4")])
def test_only_the_path_method_builds_the_runtime_before_refusing(catalog_server, method, child):
    # A child forked before the runtime exists can make calls; one forked
    # after it was built is refused.
    paths = [os.path.dirname(_client.__file__), os.path.dirname(os.path.dirname(os.path.abspath(__file__)))]
    out = subprocess.run([sys.executable, "-c", REFUSE_THEN_FORK, catalog_server.url, method, *paths],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [child]
