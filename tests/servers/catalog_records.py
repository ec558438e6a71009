"""The local catalog server's records and requests: the error replies, the
field specs of the records and their checks, a request as the handlers see
it (`Call`), the kinds of stored objects (`Kind`), the server's state, the
route of one operation, page tokens and the made-up storage credentials.
`catalog_server.py` holds the application, its handlers and its route
table over these."""
from __future__ import annotations

import base64
import binascii
import copy
import json
import re
import time
import uuid
from dataclasses import dataclass, field
from typing import Any, Callable
from urllib.parse import unquote

from tests.servers import harness
from tests.servers.harness import Recorded

DEFAULT_PREFIX = "/api/2.1/unity-catalog/"
DEFAULT_PAGE_SIZE = 100
DEFAULT_STORAGE_ROOT = "s3://local-catalog"
CURRENT_USER = "local-user"
METASTORE_ID = "00000000-0000-4000-8000-000000000001"

# The catalog's error codes and the statuses the server pairs with them.
INVALID_PARAMETER_VALUE = "INVALID_PARAMETER_VALUE"
UNAUTHENTICATED = "UNAUTHENTICATED"
PERMISSION_DENIED = "PERMISSION_DENIED"
RESOURCE_NOT_FOUND = "RESOURCE_NOT_FOUND"
RESOURCE_ALREADY_EXISTS = "RESOURCE_ALREADY_EXISTS"
REQUEST_LIMIT_EXCEEDED = "REQUEST_LIMIT_EXCEEDED"
INTERNAL_ERROR = "INTERNAL_ERROR"
TEMPORARILY_UNAVAILABLE = "TEMPORARILY_UNAVAILABLE"
ERROR_STATUS = {
    INVALID_PARAMETER_VALUE: 400,
    UNAUTHENTICATED: 401,
    PERMISSION_DENIED: 403,
    RESOURCE_NOT_FOUND: 404,
    RESOURCE_ALREADY_EXISTS: 409,
    REQUEST_LIMIT_EXCEEDED: 429,
    INTERNAL_ERROR: 500,
    TEMPORARILY_UNAVAILABLE: 503,
}


class ApiError(harness.ApiError):
    STATUS = ERROR_STATUS


def invalid(message: str) -> ApiError:
    return ApiError(INVALID_PARAMETER_VALUE, message)


def not_found(label: str, key: str) -> ApiError:
    return ApiError(RESOURCE_NOT_FOUND, f"{label} '{key}' does not exist.")


def exists(label: str, key: str) -> ApiError:
    return ApiError(RESOURCE_ALREADY_EXISTS, f"{label} '{key}' already exists.")


def now_ms() -> int:
    return int(time.time() * 1000)


def new_id() -> str:
    return str(uuid.uuid4())


# -- reading request values ------------------------------------------------------
# Field kinds of request bodies: s (string), b (bool), i32, i64 (a number or a
# string of digits, as 64-bit integers travel), enum (a value name or a bare
# number), map (string -> string), strs (list of strings), obj (object), objs
# (list of objects).
def fields(spec: str) -> dict[str, str]:
    out = {}
    for item in spec.split():
        name, _, kind = item.partition(":")
        out[name] = kind or "s"
    return out


def check_value(key: str, kind: str, v: Any) -> Any:
    def bad(what: str) -> ApiError:
        return invalid(f"Field '{key}' must be {what}.")

    if kind == "s":
        if not isinstance(v, str):
            raise bad("a string")
    elif kind == "b":
        if not isinstance(v, bool):
            raise bad("a boolean")
    elif kind in ("i32", "i64"):
        if isinstance(v, bool):
            raise bad("an integer")
        if isinstance(v, str) and re.fullmatch(r"[+-]?[0-9]+", v):
            v = int(v)
        if not isinstance(v, int):
            raise bad("an integer")
        limit = 2**31 if kind == "i32" else 2**63
        if not -limit <= v < limit:
            raise bad("an integer in range")
    elif kind == "enum":
        if isinstance(v, bool) or not isinstance(v, (str, int)):
            raise bad("an enum value name or number")
    elif kind == "map":
        if not isinstance(v, dict) or not all(isinstance(x, str) for x in v.values()):
            raise bad("an object of strings")
        v = dict(v)
    elif kind == "strs":
        if not isinstance(v, list) or not all(isinstance(x, str) for x in v):
            raise bad("a list of strings")
        v = list(v)
    elif kind == "obj":
        if not isinstance(v, dict):
            raise bad("an object")
        v = copy.deepcopy(v)
    elif kind == "objs":
        if not isinstance(v, list) or not all(isinstance(x, dict) for x in v):
            raise bad("a list of objects")
        v = copy.deepcopy(v)
    else:  # pragma: no cover - a typo in a field table
        raise AssertionError(kind)
    return v


def pick(body: dict, spec: dict[str, str]) -> dict:
    """The fields of `spec` that `body` holds (null counts as absent), checked
    by kind."""
    return {k: check_value(k, kind, body[k]) for k, kind in spec.items() if body.get(k) is not None}


def enum_is(value: Any, name: str, number: int) -> bool:
    return value == name or (isinstance(value, int) and not isinstance(value, bool) and value == number)


@dataclass
class Call:
    """One routed request: the decoded path values, the query and the body."""

    rec: Recorded
    params: dict[str, str]
    query: dict[str, str]
    op: str
    _body: Any = None

    @property
    def body(self) -> dict:
        if self._body is None:
            raw = self.rec.body.strip()
            if not raw:
                self._body = {}
            else:
                try:
                    self._body = json.loads(raw)
                except (ValueError, UnicodeDecodeError, RecursionError):
                    raise invalid("Request body is not valid JSON.")
                if not isinstance(self._body, dict):
                    raise invalid("Request body must be a JSON object.")
        return self._body

    def q_str(self, key: str) -> str | None:
        return self.query.get(key)

    def q_bool(self, key: str) -> bool | None:
        v = self.query.get(key)
        if v is None:
            return None
        if v not in ("true", "false"):
            raise invalid(f"Query parameter '{key}' must be true or false, not '{v}'.")
        return v == "true"

    def q_int(self, key: str) -> int | None:
        v = self.query.get(key)
        if v is None:
            return None
        if not re.fullmatch(r"-?[0-9]+", v) or not -(2**31) <= int(v) < 2**31:
            raise invalid(f"Query parameter '{key}' must be a 32-bit integer, not '{v}'.")
        return int(v)

    def required(self, obj: dict, key: str, label: str | None = None) -> str:
        v = obj.get(key)
        if v is None or v == "":
            raise invalid(f"Field '{label or key}' is required.")
        return check_value(key, "s", v)


def out(rec: dict) -> dict:
    """A stored record as sent: a copy without the server's private keys
    (leading "_" at the top level) and without nulls."""
    return {k: _without_nulls(v) for k, v in rec.items() if not k.startswith("_") and v is not None}


def _without_nulls(v: Any) -> Any:
    if isinstance(v, dict):
        return {k: _without_nulls(x) for k, x in v.items() if x is not None}
    if isinstance(v, list):
        return [_without_nulls(x) for x in v]
    return v


def stamp_new(rec: dict) -> dict:
    t = now_ms()
    rec.setdefault("owner", CURRENT_USER)
    rec.update(created_at=t, created_by=CURRENT_USER, updated_at=t, updated_by=CURRENT_USER)
    return rec


def stamp_update(rec: dict) -> None:
    rec.update(updated_at=now_ms(), updated_by=CURRENT_USER)


# -- resource kinds ----------------------------------------------------------------
@dataclass
class Kind:
    """A resource kind stored by key, with the field tables of its bodies."""

    store: str  # attribute of State
    label: str  # in error messages
    items: str  # field of the list reply
    create: dict[str, str]
    update: dict[str, str] = field(default_factory=dict)
    id_field: str | None = None
    three_level: bool = False  # keyed by "catalog.schema.name"
    managed_dir: str | None = None  # gives a storage location when none is given
    location_field: str = "storage_location"


CATALOG = Kind("catalogs", "Catalog", "catalogs",
               fields("name comment properties:map storage_root provider_name share_name connection_name options:map"),
               fields("owner comment properties:map options:map"), id_field="id")
SCHEMA = Kind("schemas", "Schema", "schemas", fields("name catalog_name comment properties:map storage_root"),
              fields("comment properties:map"), id_field="schema_id")
TABLE = Kind("tables", "Table", "tables",
             fields("name schema_name catalog_name table_type:enum data_source_format:enum columns:objs "
                    "storage_location comment properties:map view_definition view_dependencies:obj"),
             id_field="table_id", three_level=True, managed_dir="tables")
VOLUME = Kind("volumes", "Volume", "volumes",
              fields("catalog_name schema_name name volume_type:enum storage_location comment"),
              fields("comment owner"), id_field="volume_id", three_level=True, managed_dir="volumes")
FUNCTION = Kind("functions", "Function", "functions",
                fields("name catalog_name schema_name data_type full_data_type input_params:obj parameter_style:enum "
                       "is_deterministic:b sql_data_access:enum is_null_call:b security_type:enum routine_body:enum "
                       "routine_definition routine_body_language comment properties:map"),
                fields("owner"), id_field="function_id", three_level=True)
MODEL = Kind("models", "Registered model", "registered_models", fields("name catalog_name schema_name comment"),
             fields("comment owner"), id_field="id", three_level=True, managed_dir="models")
AGENT = Kind("agents", "Agent", "agents",
             fields("catalog_name schema_name name invocation_protocol:enum endpoint description capabilities:strs "
                    "input_schema comment"),
             fields("invocation_protocol:enum endpoint description capabilities:strs input_schema comment owner"),
             id_field="agent_id", three_level=True)
AGENT_SKILL = Kind("agent_skills", "Agent skill", "agent_skills",
                   fields("catalog_name schema_name name agent_skill_type:enum storage_location description license "
                          "allowed_tools:strs metadata:map comment"),
                   fields("description allowed_tools:strs comment owner"),
                   id_field="agent_skill_id", three_level=True, managed_dir="agent-skills")
SHARE = Kind("shares", "Share", "shares", fields("name comment"), fields("owner comment"), id_field="id")
RECIPIENT = Kind("recipients", "Recipient", "recipients",
                 fields("name authentication_type:enum owner comment properties:map expiration_time:i64"),
                 fields("owner comment properties:map expiration_time:i64"), id_field="id")
PROVIDER = Kind("providers", "Provider", "providers",
                fields("name authentication_type:enum owner comment recipient_profile_str properties:map"),
                fields("owner comment recipient_profile_str properties:map"), id_field="id")
_CREDENTIAL_CONFIGS = ("azure_service_principal azure_managed_identity azure_storage_key aws_iam_role "
                       "zivaravede_gcp_service_account")
CREDENTIAL = Kind("credentials", "Credential", "credentials",
                  fields("name purpose:enum comment read_only:b " + _CREDENTIAL_CONFIGS.replace(" ", ":obj ") + ":obj"),
                  fields("comment read_only:b owner " + _CREDENTIAL_CONFIGS.replace(" ", ":obj ") + ":obj"),
                  id_field="id")
EXTERNAL_LOCATION = Kind("external_locations", "External location", "external_locations",
                         fields("name url credential_name read_only:b comment"),
                         fields("url credential_name read_only:b owner comment"), id_field="external_location_id")
CONNECTION = Kind("connections", "Connection", "connections",
                  fields("name connection_type:enum options:map comment properties:map read_only:b"),
                  fields("owner comment properties:map read_only:b"), id_field="connection_id")
TAG_POLICY = Kind("tag_policies", "Tag policy", "tag_policies", fields("tag_key description values:objs"),
                  fields("description values:objs"), id_field="id")
THREE_LEVEL = (TABLE, VOLUME, FUNCTION, MODEL, AGENT, AGENT_SKILL)

# Members of a credential reply that hold secrets; a server never sends them back.
_SECRET_MEMBERS = {
    "azure_service_principal": ("client_secret",),
    "azure_storage_key": ("account_key",),
    "aws_iam_role": ("secret_access_key", "session_token"),
}


class State:
    """Everything the server keeps. Keys: names, or full names
    "catalog.schema[.name]"; policies by (securable type, securable full name,
    name); tag assignments by (entity type, entity name, tag key)."""

    def __init__(self) -> None:
        self.catalogs: dict[str, dict] = {}
        self.schemas: dict[str, dict] = {}
        self.tables: dict[str, dict] = {}
        self.volumes: dict[str, dict] = {}
        self.staging_tables: dict[str, dict] = {}
        self.functions: dict[str, dict] = {}
        self.models: dict[str, dict] = {}
        self.agents: dict[str, dict] = {}
        self.agent_skills: dict[str, dict] = {}
        self.shares: dict[str, dict] = {}
        self.recipients: dict[str, dict] = {}
        self.providers: dict[str, dict] = {}
        self.credentials: dict[str, dict] = {}
        self.external_locations: dict[str, dict] = {}
        self.connections: dict[str, dict] = {}
        self.tag_policies: dict[str, dict] = {}
        self.policies: dict[tuple[str, str, str], dict] = {}
        self.tag_assignments: dict[tuple[str, str, str], dict] = {}

    def store(self, kind: Kind) -> dict:
        return getattr(self, kind.store)


# -- routing -------------------------------------------------------------------------
@dataclass
class Route:
    op: str
    method: str
    template: str  # relative path; "{}" marks a path value
    handler: Callable[["CatalogApp", Call], Any]
    names: tuple[str, ...] = ()
    _segments: list = field(default_factory=list, repr=False)

    def __post_init__(self) -> None:
        names = iter(self.names)
        for seg in self.template.split("/"):
            if "{}" in seg:
                before, _, after = seg.partition("{}")
                self._segments.append((next(names), re.compile(re.escape(before) + "(.*)" + re.escape(after) + r"\Z")))
            else:
                self._segments.append((None, seg))

    def match(self, method: str, segments: list[str]) -> dict[str, str] | None:
        if method != self.method or len(segments) != len(self._segments):
            return None
        values = {}
        for raw, (name, pattern) in zip(segments, self._segments):
            if name is None:
                if raw != pattern:
                    return None
            else:
                m = pattern.match(raw)
                if not m:
                    return None
                values[name] = m.group(1)
        try:
            return {k: unquote(v, errors="strict") for k, v in values.items()}
        except UnicodeDecodeError:
            raise invalid("A path value is not valid UTF-8 after percent-decoding.")


# -- page tokens: opaque to clients; they hold a space and base64 text, so a client
# must form-encode them to send them back intact.
def encode_token(op: str, key: Any) -> str:
    return "page " + base64.b64encode(json.dumps([op, key]).encode()).decode()


def _as_key(v: Any) -> Any:
    return tuple(_as_key(x) for x in v) if isinstance(v, list) else v


def decode_token(token: str, op: str) -> Any:
    try:
        if not token.startswith("page "):
            raise ValueError
        listing, key = json.loads(base64.b64decode(token[5:], validate=True))
    except (ValueError, TypeError, binascii.Error):
        raise invalid(f"Invalid page token '{token}'.")
    if listing != op:
        raise invalid(f"Page token '{token}' belongs to another listing.")
    return _as_key(key)


# The credential kinds, each under its two keys (`credential_shape` "camel"
# writes the second).
CREDENTIAL_KINDS = {
    "azure_user_delegation_sas": "azureUserDelegationSas",
    "azure_aad": "azureAad",
    "aws_temp_credentials": "awsTempCredentials",
    "gcp_oauth_token": "gcpOauthToken",
    "r2_temp_credentials": "r2TempCredentials",
}


def storage_credential(url: str, shape: frozenset[str] = frozenset()) -> dict:
    """A made-up short-lived credential of the kind the location's scheme needs.
    `shape` (`CatalogApp.credential_shape`) varies how it is written: "no_url"
    leaves `url` empty, "nulls" adds every other kind as null, "camel" writes
    the lowerCamelCase keys."""
    reply = _storage_credential(url)
    if "no_url" in shape:
        reply["url"] = ""
    if "nulls" in shape:
        for kind in CREDENTIAL_KINDS:
            reply.setdefault(kind, None)
    if "camel" in shape:
        reply = {CREDENTIAL_KINDS.get(k, "expirationTime" if k == "expiration_time" else k): v
                 for k, v in reply.items()}
    return reply


def _storage_credential(url: str) -> dict:
    scheme = url.split(":", 1)[0].lower() if ":" in url else ""
    reply: dict[str, Any] = {"expiration_time": now_ms() + 3600 * 1000, "url": url}
    secret = uuid.uuid4().hex
    if scheme in ("s3", "s3a"):
        reply["aws_temp_credentials"] = {"access_key_id": "ASIA" + secret[:16].upper(),
                                         "secret_access_key": secret, "session_token": "session-" + secret}
    elif scheme in ("abfs", "abfss", "wasb", "wasbs"):
        reply["azure_user_delegation_sas"] = {"sas_token": "sv=2024&sig=" + secret}
    elif scheme == "gs":
        reply["gcp_oauth_token"] = {"oauth_token": "ya29." + secret}
    elif scheme == "r2":
        reply["r2_temp_credentials"] = {"access_key_id": secret[:16], "secret_access_key": secret,
                                        "session_token": "session-" + secret}
    return reply
