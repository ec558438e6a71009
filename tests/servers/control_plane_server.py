"""A local control-plane server: the execution control plane's REST API in
memory (workflows, environments, container images), for tests and the
quickstart.

`ControlPlaneApp` is a plain ASGI application serving the ten operations
under "v1/" below its prefix:

    GET  v1/workflows                  list_workflows  (page_size, page_token, parent_workflow)
    POST v1/workflows                  create_workflow  {"call": FunctionCall}
    GET  v1/{name}                     get_workflow / get_environment / get_container_image
    POST v1/{name}/cancel              cancel_workflow  {"name": name}
    GET  v1/environments               list_environments  (page_size, page_token)
    POST v1/environments:build         build_environment  {"environment": Environment}
    GET  v1/containerImages            list_container_images  (page_size, page_token)
    POST v1/containerImages:build      build_container_image  {}

Resource names are hierarchical ("workflows/<id>", "environments/<id>",
"containerImages/<id>"): a name arrives with "/" kept as the separator and
each "/"-separated piece percent-encoded; the router percent-decodes it, and
the name's first piece (its collection) says which kind a GET by name
fetches.

Bodies follow the API's JSON form: requests are read with the lowerCamelCase
keys the client writes (the snake_case field names are accepted too) and
checked strictly against the message tables below (unknown keys, wrong
types, duplicate keys, bad base64 or timestamps, NaN: 400); replies are
written in proto3 style (fields at their defaults left out) with
lowerCamelCase keys, or snake_case keys when `key_style` is "snake". Failures
answer {"error": {"code": <status>, "message": ..., "status": <code name>}}.

Test hooks: the raw request log (`requests`), fault injection (`fail_next`,
`reply_next`), scripted listing pages (`script_pages`: odd tokens, empty or
oversized pages, cycles), holding requests until others arrive (`hold`), a
required bearer token (`require_token`), the key spelling (`key_style`), the
page size (`page_size`), seeding (`add_workflow`, `add_environment`,
`add_container_image`) and `reset`.

`ControlPlaneServer` serves the application through the shared harness:
plain HTTP/1.1, or HTTP/2 over TLS (ALPN h2 and http/1.1) with a throwaway
certificate authority. Standalone, for the quickstart:

    python -m tests.servers.control_plane_server --port 8081 [--tls]
"""
from __future__ import annotations

import argparse
import base64
import binascii
import copy
import datetime
import hashlib
import itertools
import json
import re
import sys
import uuid
from dataclasses import dataclass, field
from typing import Any, Callable
from urllib.parse import parse_qsl, unquote

if __package__ in (None, ""):  # run as a script: make `tests` importable
    import os

    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from tests.servers import harness
from tests.servers.harness import AppServer, HookedApp, Recorded, Reply, app_setting, run_standalone

DEFAULT_PREFIX = "/"
DEFAULT_PAGE_SIZE = 100
KEY_STYLES = ("camel", "snake")

# Error code names and the HTTP statuses they travel with.
INVALID_ARGUMENT = "INVALID_ARGUMENT"
FAILED_PRECONDITION = "FAILED_PRECONDITION"
UNAUTHENTICATED = "UNAUTHENTICATED"
PERMISSION_DENIED = "PERMISSION_DENIED"
NOT_FOUND = "NOT_FOUND"
ALREADY_EXISTS = "ALREADY_EXISTS"
RESOURCE_EXHAUSTED = "RESOURCE_EXHAUSTED"
INTERNAL = "INTERNAL"
UNAVAILABLE = "UNAVAILABLE"
ERROR_STATUS = {
    INVALID_ARGUMENT: 400,
    FAILED_PRECONDITION: 400,
    UNAUTHENTICATED: 401,
    PERMISSION_DENIED: 403,
    NOT_FOUND: 404,
    ALREADY_EXISTS: 409,
    RESOURCE_EXHAUSTED: 429,
    INTERNAL: 500,
    UNAVAILABLE: 503,
}


class ApiError(harness.ApiError):
    STATUS = ERROR_STATUS


def invalid(message: str) -> ApiError:
    return ApiError(INVALID_ARGUMENT, message)


def error_body(status: int, code: str, message: str) -> dict:
    """The API's error reply."""
    return {"error": {"code": status, "message": message, "status": code}}


def now_rfc3339() -> str:
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="microseconds").replace("+00:00", "Z")


# -- the messages' JSON form ------------------------------------------------------------------
# Field kinds: string, bytes (base64 text), int32, enum:<Enum>, ostring / ouint32 / obool (explicit
# presence), msg:<Message>, ts (Timestamp, RFC 3339 text), value (google.protobuf.Value: any JSON,
# null included), strs, msgs:<Message>, values (list of Value), map (string -> string),
# msgmap:<Message> (string -> message). A field with "|<group>" is a member of that oneof.
@dataclass(frozen=True)
class Field:
    name: str  # the field name (snake_case); the JSON key is its lowerCamelCase form
    kind: str
    ref: str | None = None  # message or enum name
    oneof: str | None = None

    @property
    def camel(self) -> str:
        head, *rest = self.name.split("_")
        return head + "".join(p[:1].upper() + p[1:] for p in rest)

    def key(self, style: str) -> str:
        return self.camel if style == "camel" else self.name


def _fields(spec: str) -> list[Field]:
    out = []
    for item in spec.split():
        name, _, kind = item.partition(":")
        kind, _, oneof = kind.partition("|")
        kind, _, ref = kind.partition("=")
        out.append(Field(name, kind, ref or None, oneof or None))
    return out


# Every message of the JSON form, fields in declaration order.
MESSAGES: dict[str, list[Field]] = {name: _fields(spec) for name, spec in {
    # workflow package
    "FunctionCall": "target:msg=FunctionTarget arguments:msg=ExecutionArguments",
    "FunctionTarget": "serialized:msg=SerializedFunctionTarget|kind",
    "SerializedFunctionTarget": "serialized_function:bytes serialization_python_version:string environment:string "
                                "source:msg=FunctionSource",
    "FunctionSource": "module:string qualname:string source_path:ostring text:ostring source_sha256:ostring "
                      "callable_sha256:ostring status:string parameter_names:strs",
    "ExecutionArguments": "positional:msgs=ExecutionValue keyword:msgmap=ExecutionValue",
    "ExecutionValue": "literal:value|kind serialized:msg=SerializedExecutionValue|kind",
    "SerializedExecutionValue": "module:string qualname:string serialized_value:bytes",
    "FunctionMetadata": "qualified_name:string source:msg=FunctionSource environment:string",
    "Workflow": "name:string id:string status:enum=WorkflowStatus function:msg=FunctionMetadata root_workflow:string "
                "parent_workflow:ostring call_index:ouint32 inputs:values invocation_id:ostring create_time:ts "
                "update_time:ts output:value error:ostring",
    "CreateWorkflowRequest": "call:msg=FunctionCall",
    "CancelWorkflowRequest": "name:string",
    "ListWorkflowsResponse": "workflows:msgs=Workflow next_page_token:string",
    # environment package
    "Environment": "name:string spec:msg=EnvironmentSpec base_image:msg=ContainerImage spec_hash:string "
                   "status:enum=EnvironmentStatus error_message:ostring create_time:ts update_time:ts",
    "EnvironmentSpec": "base_image:string pypi_dependencies:strs compute:msg=ComputeSpec volumes:map",
    "ComputeSpec": "cpu:int32 accelerator:msg=AcceleratorSpec",
    "AcceleratorSpec": "kind:string count:int32",
    "BuildEnvironmentRequest": "environment:msg=Environment",
    "ListEnvironmentsResponse": "environments:msgs=Environment next_page_token:string",
    # container-image package
    "ContainerImage": "name:string display_name:string description:string python_version:string image_uri:string "
                      "image_digest:string available_for_creation:obool create_time:ts update_time:ts",
    "BuildContainerImageRequest": "",
    "ListContainerImagesResponse": "container_images:msgs=ContainerImage next_page_token:string",
}.items()}

ENUMS: dict[str, list[str]] = {
    "WorkflowStatus": ["WORKFLOW_STATUS_UNSPECIFIED", "WORKFLOW_STATUS_RUNNING", "WORKFLOW_STATUS_COMPLETED",
                       "WORKFLOW_STATUS_FAILED", "WORKFLOW_STATUS_CANCELLED"],
    "EnvironmentStatus": ["ENVIRONMENT_STATUS_UNSPECIFIED", "ENVIRONMENT_STATUS_PENDING",
                          "ENVIRONMENT_STATUS_BUILDING", "ENVIRONMENT_STATUS_DEPLOYING",
                          "ENVIRONMENT_STATUS_REGISTERING", "ENVIRONMENT_STATUS_READY", "ENVIRONMENT_STATUS_FAILED"],
}

_INT32 = (-(2**31), 2**31 - 1)
_UINT32 = (0, 2**32 - 1)
_RFC3339 = re.compile(r"(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?(Z|[+-]\d{2}:\d{2})\Z")
_BASE64 = re.compile(r"(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?\Z")


def check_timestamp(text: str) -> None:
    """Raises ValueError unless `text` is an RFC 3339 time in the years 1 to 9999."""
    m = _RFC3339.match(text)
    if not m:
        raise ValueError(text)
    year, month, day, hour, minute, second = (int(m.group(i)) for i in range(1, 7))
    local = datetime.datetime(year, month, day, hour, minute, second)  # checks the calendar
    zone = m.group(8)
    if zone != "Z":
        sign = 1 if zone[0] == "+" else -1
        hours, minutes = int(zone[1:3]), int(zone[4:6])
        if hours > 23 or minutes > 59:
            raise ValueError(text)
        # the instant must stay within the years 1 to 9999 once the offset is removed
        local - sign * datetime.timedelta(hours=hours, minutes=minutes)


def _integer(v: Any, lo_hi: tuple[int, int]) -> int:
    if isinstance(v, bool):
        raise ValueError
    if isinstance(v, str):
        if not re.fullmatch(r"-?[0-9]+", v):
            raise ValueError
        v = int(v)
    if isinstance(v, float) and v.is_integer():
        v = int(v)
    if not isinstance(v, int) or not lo_hi[0] <= v <= lo_hi[1]:
        raise ValueError
    return v


def read_value(v: Any, f: Field, where: str) -> Any:
    """One field's JSON value as stored (`where` names it in errors)."""
    def bad(what: str) -> ApiError:
        return invalid(f"Invalid value at '{where}': expected {what}.")

    kind = f.kind
    if kind in ("string", "ostring"):
        if not isinstance(v, str):
            raise bad("a string")
        return v
    if kind == "bytes":
        if not isinstance(v, str) or not _BASE64.match(v):
            raise bad("standard base64 text with padding")
        return v
    if kind == "obool":
        if not isinstance(v, bool):
            raise bad("a boolean")
        return v
    if kind in ("int32", "ouint32"):
        try:
            return _integer(v, _INT32 if kind == "int32" else _UINT32)
        except (ValueError, OverflowError):
            raise bad("a 32-bit integer" if kind == "int32" else "an unsigned 32-bit integer")
    if kind == "enum":
        names = ENUMS[f.ref]
        if isinstance(v, str) and v in names:
            return v
        if isinstance(v, int) and not isinstance(v, bool) and _INT32[0] <= v <= _INT32[1]:
            return names[v] if 0 <= v < len(names) else v
        raise bad(f"a {f.ref} name or number")
    if kind == "ts":
        try:
            if not isinstance(v, str):
                raise ValueError
            check_timestamp(v)
        except (ValueError, OverflowError):
            raise bad("an RFC 3339 timestamp")
        return v
    if kind == "value":
        return copy.deepcopy(v)
    if kind == "values":
        if not isinstance(v, list):
            raise bad("a list")
        return copy.deepcopy(v)
    if kind == "strs":
        if not isinstance(v, list) or not all(isinstance(x, str) for x in v):
            raise bad("a list of strings")
        return list(v)
    if kind == "map":
        if not isinstance(v, dict) or not all(isinstance(x, str) for x in v.values()):
            raise bad("an object of strings")
        return dict(v)
    if kind == "msg":
        return read_message(v, f.ref, where)
    if kind == "msgs":
        if not isinstance(v, list):
            raise bad("a list")
        return [read_message(x, f.ref, f"{where}[{i}]") for i, x in enumerate(v)]
    if kind == "msgmap":
        if not isinstance(v, dict):
            raise bad("an object")
        return {k: read_message(x, f.ref, f"{where}.{k}") for k, x in v.items()}
    raise AssertionError(kind)  # pragma: no cover - a typo in a table


def read_message(obj: Any, type_name: str, where: str = "") -> dict:
    """A request body (or part of one) read strictly as `type_name`: keys in
    either spelling, each field at most once, at most one member per oneof;
    null stands for the default (a Value field keeps it). The result holds the
    fields that were given, under their snake_case names."""
    if not isinstance(obj, dict):
        raise invalid(f"Invalid value at '{where or type_name}': expected a {type_name} object.")
    by_key = {}
    for f in MESSAGES[type_name]:
        by_key[f.camel] = f
        by_key[f.name] = f
    out: dict[str, Any] = {}
    seen: set[str] = set()
    oneofs: dict[str, str] = {}
    for key, v in obj.items():
        f = by_key.get(key)
        path = f"{where}.{key}" if where else key
        if f is None:
            raise invalid(f"Unknown field '{path}' in {type_name}.")
        if f.name in seen:
            raise invalid(f"Field '{path}' is given twice (as '{f.camel}' and '{f.name}').")
        seen.add(f.name)
        if v is None and f.kind != "value":
            continue
        if f.oneof:
            if f.oneof in oneofs:
                raise invalid(f"Oneof '{f.oneof}' of {type_name} has two members set: "
                              f"'{oneofs[f.oneof]}' and '{f.name}'.")
            oneofs[f.oneof] = f.name
        out[f.name] = read_value(v, f, path)
    return out


def _is_default(f: Field, v: Any) -> bool:
    """Whether a proto3 writer leaves the field out (implicit presence at its default)."""
    if f.kind in ("string", "bytes"):
        return v == ""
    if f.kind == "int32":
        return v == 0
    if f.kind == "enum":
        return v == 0 or v == ENUMS[f.ref][0]
    if f.kind in ("strs", "msgs", "values", "map", "msgmap"):
        return not v
    return False


def render(rec: dict, type_name: str, style: str) -> dict:
    """A stored record in the JSON form: fields in declaration order under the
    chosen key spelling, defaults of implicit-presence fields left out. Keys of
    maps and everything inside Value fields stay as stored."""
    out = {}
    for f in MESSAGES[type_name]:
        if f.name not in rec or _is_default(f, rec[f.name]):
            continue
        v = rec[f.name]
        if f.kind == "msg":
            v = render(v, f.ref, style)
        elif f.kind == "msgs":
            v = [render(x, f.ref, style) for x in v]
        elif f.kind == "msgmap":
            v = {k: render(x, f.ref, style) for k, x in v.items()}
        else:
            v = copy.deepcopy(v)
        out[f.key(style)] = v
    return out


def parse_body(rec: Recorded, type_name: str) -> dict:
    ctype = (rec.header("content-type") or "").split(";")[0].strip().lower()
    if ctype != "application/json":
        raise invalid(f"Content type must be application/json, not '{rec.header('content-type') or ''}'.")

    def pairs(items: list[tuple[str, Any]]) -> dict:
        obj = {}
        for k, v in items:
            if k in obj:
                raise invalid(f"Duplicate key '{k}' in the request body.")
            obj[k] = v
        return obj

    def constant(name: str) -> Any:
        raise invalid(f"The request body holds {name}, which is not a JSON number.")

    try:
        obj = json.loads(rec.body.decode("utf-8"), object_pairs_hook=pairs, parse_constant=constant)
    except (UnicodeDecodeError, ValueError, RecursionError):
        raise invalid("The request body is not valid JSON.")
    if not isinstance(obj, dict):
        raise invalid("The request body must be a JSON object.")
    return read_message(obj, type_name)


# -- page tokens: opaque to clients; they hold a space and base64 text, so a client must
# form-encode them to send them back intact.
def encode_token(op: str, seq: int) -> str:
    return "page " + base64.b64encode(json.dumps([op, seq]).encode()).decode()


def decode_token(token: str, op: str) -> int:
    try:
        if not token.startswith("page "):
            raise ValueError
        listing, seq = json.loads(base64.b64decode(token[5:], validate=True))
        if not isinstance(seq, int):
            raise ValueError
    except (ValueError, TypeError, binascii.Error):
        raise invalid(f"Invalid page token '{token}'.")
    if listing != op:
        raise invalid(f"Page token '{token}' belongs to another listing.")
    return seq


@dataclass
class Page:
    """A scripted listing page: `items` records (snake_case fields) or a count
    of generated ones; `next_page_token` None leaves the key out, "" sends it
    empty."""

    items: list[dict] | int = 0
    next_page_token: str | None = None


@dataclass
class Kind:
    store: str  # attribute of State
    label: str
    collection: str  # first piece of the resource names
    message: str
    list_message: str
    list_field: str
    get_op: str
    list_op: str


WORKFLOW = Kind("workflows", "Workflow", "workflows", "Workflow", "ListWorkflowsResponse", "workflows",
                "get_workflow", "list_workflows")
ENVIRONMENT = Kind("environments", "Environment", "environments", "Environment", "ListEnvironmentsResponse",
                   "environments", "get_environment", "list_environments")
CONTAINER_IMAGE = Kind("container_images", "Container image", "containerImages", "ContainerImage",
                       "ListContainerImagesResponse", "container_images", "get_container_image",
                       "list_container_images")
KINDS = (WORKFLOW, ENVIRONMENT, CONTAINER_IMAGE)
_BY_COLLECTION = {k.collection: k for k in KINDS}

# The ten operations: name -> (method, path below the prefix; {name} is a resource name).
OPERATIONS: dict[str, tuple[str, str]] = {
    "list_workflows": ("GET", "v1/workflows"),
    "create_workflow": ("POST", "v1/workflows"),
    "get_workflow": ("GET", "v1/{name}"),
    "cancel_workflow": ("POST", "v1/{name}/cancel"),
    "list_environments": ("GET", "v1/environments"),
    "build_environment": ("POST", "v1/environments:build"),
    "get_environment": ("GET", "v1/{name}"),
    "list_container_images": ("GET", "v1/containerImages"),
    "build_container_image": ("POST", "v1/containerImages:build"),
    "get_container_image": ("GET", "v1/{name}"),
}
_FIXED_ROUTES = {("GET", "v1/workflows"): "list_workflows", ("POST", "v1/workflows"): "create_workflow",
                 ("GET", "v1/environments"): "list_environments",
                 ("POST", "v1/environments:build"): "build_environment",
                 ("GET", "v1/containerImages"): "list_container_images",
                 ("POST", "v1/containerImages:build"): "build_container_image"}
_QUERY_KEYS = {"list_workflows": ("page_size", "page_token", "parent_workflow"),
               "list_environments": ("page_size", "page_token"),
               "list_container_images": ("page_size", "page_token")}


def decode_name(raw: str) -> str:
    """A resource name from its path form (its "/" separators kept)."""
    try:
        return unquote(raw, errors="strict")
    except UnicodeDecodeError:
        raise invalid("A resource name is not valid UTF-8 after percent-decoding.")


class State:
    """Everything the server keeps: records by resource name, each with its
    snake_case fields as the JSON form holds them (Timestamps as RFC 3339 text,
    Values as plain JSON, enums by name or a raw number) plus private keys
    starting with "_" (`_seq`, the listing order; `_call`, a workflow's call)."""

    def __init__(self) -> None:
        self.workflows: dict[str, dict] = {}
        self.environments: dict[str, dict] = {}
        self.container_images: dict[str, dict] = {}

    def store(self, kind: Kind) -> dict[str, dict]:
        return getattr(self, kind.store)


@dataclass
class Call:
    """One routed request."""

    rec: Recorded
    op: str
    name: str | None
    query: dict[str, str] = field(default_factory=dict)

    def q_int32(self, key: str) -> int | None:
        v = self.query.get(key)
        if v is None:
            return None
        if not re.fullmatch(r"-?[0-9]+", v) or not _INT32[0] <= int(v) <= _INT32[1]:
            raise invalid(f"Query parameter '{key}' must be a 32-bit integer, not '{v}'.")
        return int(v)


class ControlPlaneApp(HookedApp):
    """The ASGI application, with the hooks of `HookedApp`."""

    def __init__(self, prefix: str = DEFAULT_PREFIX, page_size: int = DEFAULT_PAGE_SIZE,
                 key_style: str = "camel") -> None:
        super().__init__(prefix)
        if key_style not in KEY_STYLES:
            raise ValueError(f"key_style must be one of {KEY_STYLES}")
        self.default_page_size = page_size
        self.default_key_style = key_style
        self._seq = itertools.count(1)
        self.reset()

    # -- hooks ------------------------------------------------------------------------
    def reset(self) -> None:
        """Forget all resources, the request log, faults, scripts, holds and settings."""
        with self._lock:
            self._reset_hooks()
            self.state = State()
            self.page_size = self.default_page_size
            self.key_style = self.default_key_style
            self._pages: dict[str, dict] = {}

    def fail_next(self, status: int = 503, code: str = UNAVAILABLE, message: str = "injected failure",
                  count: int = 1, op: str | None = None) -> None:
        """The next `count` requests (to the operation `op` only, when given)
        answer `status` with the API's error reply."""
        body = json.dumps(error_body(status, code, message)).encode()
        self.reply_next(*[Reply(status, body, [("content-type", "application/json")]) for _ in range(count)], op=op)

    def script_pages(self, op: str, pages: list[Page | Reply], cycle: bool = False) -> None:
        """Requests to the listing `op` are answered with these pages in order
        (their query is still checked; their page token is not), a `Reply` in
        the list being sent as it is (a failing or malformed page); once the
        script is used up, the listing serves the stored records again, or
        with `cycle` starts the script over, for ever."""
        self._check_op(op)
        if op not in _QUERY_KEYS:
            raise ValueError(f"{op!r} is not a listing")
        if not pages:
            raise ValueError("no pages to script")
        with self._lock:
            self._pages[op] = {"pages": list(pages), "next": 0, "cycle": cycle}

    def add_workflow(self, **fields: Any) -> dict:
        """Store a workflow as given (snake_case fields; unchecked, so odd values
        such as a raw status 9 can be served); name, id, status, root workflow and
        times get defaults. Returns a copy of the stored record."""
        ident = fields.get("id") or uuid.uuid4().hex
        name = fields.setdefault("name", f"workflows/{ident}")
        fields.setdefault("id", ident)
        fields.setdefault("status", "WORKFLOW_STATUS_RUNNING")
        fields.setdefault("root_workflow", name)
        return self._add(WORKFLOW, fields)

    def add_environment(self, **fields: Any) -> dict:
        """Store an environment as given (see `add_workflow`)."""
        fields.setdefault("name", f"environments/{uuid.uuid4().hex[:12]}")
        fields.setdefault("status", "ENVIRONMENT_STATUS_READY")
        return self._add(ENVIRONMENT, fields)

    def add_container_image(self, **fields: Any) -> dict:
        """Store a container image as given (see `add_workflow`)."""
        fields.setdefault("name", f"containerImages/{uuid.uuid4().hex[:12]}")
        return self._add(CONTAINER_IMAGE, fields)

    def _add(self, kind: Kind, fields: dict) -> dict:
        t = now_rfc3339()
        fields.setdefault("create_time", t)
        fields.setdefault("update_time", t)
        with self._lock:
            fields["_seq"] = next(self._seq)
            self.state.store(kind)[fields["name"]] = fields
            return copy.deepcopy(fields)

    @staticmethod
    def operation_names():
        return OPERATIONS

    def operation_of(self, rec: Recorded) -> str | None:
        try:
            return self._route(rec).op
        except ApiError:
            return None

    def _route(self, rec: Recorded) -> Call:
        def no_route() -> ApiError:
            return ApiError(NOT_FOUND, f"No API found for '{rec.method} {rec.raw_path}'.")

        if not rec.raw_path.startswith(self.prefix):
            raise no_route()
        rest = rec.raw_path[len(self.prefix):]
        op = _FIXED_ROUTES.get((rec.method, rest))
        if op is not None:
            return Call(rec, op, None)
        if not rest.startswith("v1/"):
            raise no_route()
        rest = rest[3:]
        if rec.method == "POST" and rest.endswith("/cancel"):
            return Call(rec, "cancel_workflow", decode_name(rest[: -len("/cancel")]))
        if rec.method == "GET":
            name = decode_name(rest)
            kind = _BY_COLLECTION.get(name.split("/", 1)[0])
            if kind is None:
                raise ApiError(NOT_FOUND, f"Resource '{name}' not found.")
            return Call(rec, kind.get_op, name)
        raise no_route()

    def answer(self, rec: Recorded) -> Reply:
        """The reply to one request (no hooks but the token check)."""
        with self._lock:
            try:
                status, obj = self._dispatch(rec)
                if isinstance(obj, Reply):  # a scripted page given as a raw reply
                    return obj
            except ApiError as e:
                status, obj = e.status, error_body(e.status, e.code, e.message)
            except Exception as e:  # a fault of this server: report, never hang
                status, obj = 500, error_body(500, INTERNAL, f"{type(e).__name__}: {e}")
        return Reply(status, json.dumps(obj, ensure_ascii=False).encode(), [("content-type", "application/json")])

    def _dispatch(self, rec: Recorded) -> tuple[int, Any]:
        if self.token is not None:
            auth = rec.header("authorization")
            if auth is None:
                raise ApiError(UNAUTHENTICATED, "Missing bearer token.")
            if auth != f"Bearer {self.token}":
                raise ApiError(UNAUTHENTICATED, "Invalid bearer token.")
        call = self._route(rec)
        try:
            pairs = parse_qsl(rec.raw_query, keep_blank_values=True, errors="strict")
        except (UnicodeDecodeError, ValueError):
            raise invalid("The query is not valid form-encoded UTF-8.")
        allowed = _QUERY_KEYS.get(call.op, ())
        for key, value in pairs:
            if key not in allowed:
                raise invalid(f"Unexpected query parameter '{key}'.")
            if key in call.query:
                raise invalid(f"Query parameter '{key}' is given twice.")
            call.query[key] = value
        return 200, HANDLERS[call.op](self, call)

    # -- listings ------------------------------------------------------------------------
    def listing(self, call: Call, kind: Kind, keep: Callable[[dict], bool] = lambda rec: True) -> dict | Reply:
        requested = call.q_int32("page_size")
        script = self._pages.get(call.op)
        if script is not None:
            return self._scripted_page(call.op, kind, script)
        size = max(1, self.page_size)
        if requested is not None and requested > 0:
            size = min(size, requested)
        records = sorted((r for r in self.state.store(kind).values() if keep(r)), key=lambda r: r["_seq"])
        token = call.query.get("page_token")
        if token:
            after = decode_token(token, call.op)
            records = [r for r in records if r["_seq"] > after]
        page = {kind.list_field: records[:size]}
        if len(records) > size:
            page["next_page_token"] = encode_token(call.op, records[size - 1]["_seq"])
        return render(page, kind.list_message, self.key_style)

    def _scripted_page(self, op: str, kind: Kind, script: dict) -> dict | Reply:
        pages = script["pages"]
        page = pages[script["next"]]
        script["next"] += 1
        if script["next"] == len(pages):
            if script["cycle"]:
                script["next"] = 0
            else:
                del self._pages[op]
        if isinstance(page, Reply):
            return page
        items = page.items
        if isinstance(items, int):
            items = [self._placeholder(kind) for _ in range(items)]
        out = render({kind.list_field: items}, kind.list_message, self.key_style)
        if page.next_page_token is not None:
            out["nextPageToken" if self.key_style == "camel" else "next_page_token"] = page.next_page_token
        return out

    def _placeholder(self, kind: Kind) -> dict:
        n = next(self._seq)
        if kind is WORKFLOW:
            name = f"workflows/scripted-{n}"
            return {"name": name, "id": f"scripted-{n}", "status": "WORKFLOW_STATUS_COMPLETED", "root_workflow": name}
        if kind is ENVIRONMENT:
            return {"name": f"environments/scripted-{n}", "status": "ENVIRONMENT_STATUS_READY"}
        return {"name": f"containerImages/scripted-{n}", "display_name": f"Scripted image {n}"}

    def lookup(self, kind: Kind, name: str) -> dict:
        rec = self.state.store(kind).get(name)
        if rec is None:
            raise ApiError(NOT_FOUND, f"{kind.label} '{name}' not found.")
        return rec


# -- handlers --------------------------------------------------------------------------------
def _get(kind: Kind) -> Callable[[ControlPlaneApp, Call], dict]:
    def handler(app: ControlPlaneApp, call: Call) -> dict:
        return render(app.lookup(kind, call.name), kind.message, app.key_style)

    return handler


def list_workflows(app: ControlPlaneApp, call: Call) -> dict:
    parent = call.query.get("parent_workflow")
    if parent is None:
        return app.listing(call, WORKFLOW)
    # a parent filter; "" selects the workflows that have no parent
    return app.listing(call, WORKFLOW, lambda rec: rec.get("parent_workflow", "") == parent)


def create_workflow(app: ControlPlaneApp, call: Call) -> dict:
    body = parse_body(call.rec, "CreateWorkflowRequest")
    fc = body.get("call")
    if fc is None:
        raise invalid("Field 'call' is required.")
    ident = uuid.uuid4().hex
    name = f"workflows/{ident}"
    rec: dict[str, Any] = {"name": name, "id": ident, "status": "WORKFLOW_STATUS_RUNNING", "root_workflow": name,
                           "invocation_id": uuid.uuid4().hex, "_call": copy.deepcopy(fc)}
    target = fc.get("target", {}).get("serialized")
    if target is not None:
        function: dict[str, Any] = {"environment": target.get("environment", "")}
        source = target.get("source")
        if source is not None:
            module, qualname = source.get("module", ""), source.get("qualname", "")
            function["qualified_name"] = f"{module}.{qualname}" if module else qualname
            function["source"] = copy.deepcopy(source)
        rec["function"] = function
    positional = fc.get("arguments", {}).get("positional", [])
    rec["inputs"] = [copy.deepcopy(v["literal"]) for v in positional if "literal" in v]
    return render(app._add(WORKFLOW, rec), "Workflow", app.key_style)


def cancel_workflow(app: ControlPlaneApp, call: Call) -> dict:
    body = parse_body(call.rec, "CancelWorkflowRequest")
    if body.get("name", call.name) != call.name:
        raise invalid(f"The body names '{body['name']}', the path '{call.name}'.")
    rec = app.lookup(WORKFLOW, call.name)
    status = rec.get("status")
    if status in ("WORKFLOW_STATUS_COMPLETED", "WORKFLOW_STATUS_FAILED"):
        raise ApiError(FAILED_PRECONDITION, f"Workflow '{call.name}' has already finished.")
    if status != "WORKFLOW_STATUS_CANCELLED":
        rec.update(status="WORKFLOW_STATUS_CANCELLED", update_time=now_rfc3339())
    return render(rec, "Workflow", app.key_style)


def list_environments(app: ControlPlaneApp, call: Call) -> dict:
    return app.listing(call, ENVIRONMENT)


def build_environment(app: ControlPlaneApp, call: Call) -> dict:
    body = parse_body(call.rec, "BuildEnvironmentRequest")
    env = body.get("environment")
    if env is None:
        raise invalid("Field 'environment' is required.")
    name = env.get("name") or f"environments/{uuid.uuid4().hex[:12]}"
    collection, _, ident = name.partition("/")
    if collection != ENVIRONMENT.collection or not ident:
        raise invalid(f"Environment name '{name}' is not of the form 'environments/<id>'.")
    spec = env.get("spec")
    rec: dict[str, Any] = {"name": name, "status": "ENVIRONMENT_STATUS_READY",
                           "spec_hash": hashlib.sha256(json.dumps(spec, sort_keys=True).encode()).hexdigest()}
    if spec is not None:
        rec["spec"] = spec
    # the base image: the stored image that the spec names (by name or URI), else the one given
    wanted = (spec or {}).get("base_image")
    image = next((i for i in app.state.container_images.values() if wanted and wanted in (i["name"],
                                                                                          i.get("image_uri"))), None)
    if image is not None:
        rec["base_image"] = {k: copy.deepcopy(v) for k, v in image.items() if not k.startswith("_")}
    elif "base_image" in env:
        rec["base_image"] = env["base_image"]
    old = app.state.environments.get(name)
    if old is not None:  # a rebuild keeps the environment's place and creation time
        rec.update(create_time=old["create_time"], update_time=now_rfc3339(), _seq=old["_seq"])
        app.state.environments[name] = rec
        return render(rec, "Environment", app.key_style)
    return render(app._add(ENVIRONMENT, rec), "Environment", app.key_style)


def list_container_images(app: ControlPlaneApp, call: Call) -> dict:
    return app.listing(call, CONTAINER_IMAGE)


def build_container_image(app: ControlPlaneApp, call: Call) -> dict:
    parse_body(call.rec, "BuildContainerImageRequest")
    n = len(app.state.container_images) + 1
    name = f"containerImages/{uuid.uuid4().hex[:12]}"
    rec = {"name": name, "display_name": f"Base image {n}",
           "description": "A Python base image built by the local control-plane server.", "python_version": "3.11",
           "image_uri": f"registry.local/control-plane/base:{n}",
           "image_digest": "sha256:" + hashlib.sha256(name.encode()).hexdigest(), "available_for_creation": True}
    return render(app._add(CONTAINER_IMAGE, rec), "ContainerImage", app.key_style)


HANDLERS: dict[str, Callable[[ControlPlaneApp, Call], dict]] = {
    "list_workflows": list_workflows,
    "create_workflow": create_workflow,
    "get_workflow": _get(WORKFLOW),
    "cancel_workflow": cancel_workflow,
    "list_environments": list_environments,
    "build_environment": build_environment,
    "get_environment": _get(ENVIRONMENT),
    "list_container_images": list_container_images,
    "build_container_image": build_container_image,
    "get_container_image": _get(CONTAINER_IMAGE),
}


# -- serving -------------------------------------------------------------------------------
class ControlPlaneServer(AppServer):
    """`ControlPlaneApp` served on a loopback port (see `AppServer`); its hooks are the application's."""

    def __init__(self, tls: bool = False, port: int = 0, host: str = "127.0.0.1", **app_options) -> None:
        super().__init__(ControlPlaneApp(**app_options), tls=tls, port=port, host=host)

    page_size = app_setting("page_size")
    key_style = app_setting("key_style", KEY_STYLES)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Run the local control-plane server until interrupted.")
    parser.add_argument("--port", type=int, default=8081, help="TCP port on 127.0.0.1 (0: any free port)")
    parser.add_argument("--tls", action="store_true", help="HTTPS with HTTP/2; prints the CA file to trust")
    parser.add_argument("--prefix", default=DEFAULT_PREFIX, help="path of the API under the server root")
    parser.add_argument("--page-size", type=int, default=DEFAULT_PAGE_SIZE, help="items per listing page")
    parser.add_argument("--key-style", choices=KEY_STYLES, default="camel", help="key spelling of replies")
    args = parser.parse_args(argv)
    return run_standalone('control-plane server', args.port, lambda: ControlPlaneServer(tls=args.tls, port=args.port, prefix=args.prefix, page_size=args.page_size,
                                                                       key_style=args.key_style))


if __name__ == "__main__":
    sys.exit(main())
