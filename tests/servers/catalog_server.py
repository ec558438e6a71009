"""A local catalog server: the catalog REST API in memory, for tests and the
quickstart.

`CatalogApp` is a plain ASGI application: a route table of (method, path
template) -> handler over in-memory catalogs, schemas, tables, volumes,
staging tables, functions, registered models and their versions, shares (with
their data objects and permissions), recipients, providers, credentials,
external locations, connections, policies, tag policies, entity tag
assignments, agents, agent skills and temporary credentials. Listings page
with opaque tokens and a server-side page size; failures answer with the
catalog's error reply, a JSON object {"error_code": ..., "message": ...}.

Test hooks: a raw request log (`requests`), fault injection (`fail_next`,
`reply_next`), holding requests until others arrive (`hold`), a required
bearer token (`require_token`), the page size (`page_size`) and `reset`.

`CatalogServer` serves the application with hypercorn through the shared
harness: plain HTTP/1.1, or HTTP/2 over TLS (ALPN h2 and http/1.1) with a
throwaway certificate authority. Standalone, for the quickstart:

    python -m tests.servers.catalog_server --port 8080 [--tls]

Names in paths arrive percent-encoded, one path segment per name: the router
splits the raw path at "/" and decodes each segment, so "a%2Fb" is the one
name "a/b" and "%2E%2E" the name "..".
"""
from __future__ import annotations

import argparse
import copy
import json
import re
import sys
import uuid
from typing import Any, Callable, Iterable
from urllib.parse import parse_qsl

if __package__ in (None, ""):  # run as a script: make `tests` importable
    import os

    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from tests.servers.harness import AppServer, HookedApp, Recorded, Reply, app_setting, run_standalone
from tests.servers.catalog_records import (  # noqa: F401
    DEFAULT_PREFIX, DEFAULT_PAGE_SIZE, DEFAULT_STORAGE_ROOT, CURRENT_USER, METASTORE_ID, UNAUTHENTICATED,
    INTERNAL_ERROR, TEMPORARILY_UNAVAILABLE, ApiError, invalid, not_found, exists, now_ms, new_id, fields,
    check_value, pick, enum_is, Call, out, stamp_new, stamp_update, Kind, CATALOG, SCHEMA, TABLE, VOLUME,
    FUNCTION, MODEL, AGENT, AGENT_SKILL, SHARE, RECIPIENT, PROVIDER, CREDENTIAL, EXTERNAL_LOCATION,
    CONNECTION, TAG_POLICY, THREE_LEVEL, _SECRET_MEMBERS, State, Route, encode_token, decode_token,
    storage_credential,
)

class CatalogApp(HookedApp):
    """The ASGI application, with the hooks of `HookedApp`."""

    def __init__(self, prefix: str = DEFAULT_PREFIX, page_size: int = DEFAULT_PAGE_SIZE,
                 storage_root: str = DEFAULT_STORAGE_ROOT) -> None:
        super().__init__(prefix)
        self.storage_root = storage_root
        self.default_page_size = page_size
        self.reset()

    # -- hooks ---------------------------------------------------------------------
    def reset(self) -> None:
        """Forget all resources, the request log, faults, holds and settings."""
        with self._lock:
            self._reset_hooks()
            self.state = State()
            self.page_size = self.default_page_size
            self.error_key = "error_code"
            self.id_form = "hyphenated"
            self.credential_shape: frozenset[str] = frozenset()

    def written_id(self, ident: str) -> str:
        """An object id as this server writes it in table and volume replies
        (`id_form`): "hyphenated" (as stored), "upper", "simple" (no
        hyphens), "braced" or "urn"."""
        return ID_FORMS[self.id_form](ident)

    def fail_next(self, status: int = 503, error_code: str = TEMPORARILY_UNAVAILABLE,
                  message: str = "injected failure", count: int = 1, key: str = "error_code",
                  op: str | None = None) -> None:
        """The next `count` requests (to the operation `op` only, when given,
        such as "get_table") answer `status` with an error reply whose code
        stands under `key` ("error_code" or "errorCode")."""
        body = json.dumps({key: error_code, "message": message}).encode()
        self.reply_next(*[Reply(status, body, [("content-type", "application/json")]) for _ in range(count)], op=op)

    @staticmethod
    def operation_names():
        return OPERATIONS

    def operation_of(self, rec: Recorded) -> str | None:
        try:
            return self._route(rec)[0].op
        except ApiError:
            return None

    def _route(self, rec: Recorded) -> tuple[Route, dict[str, str]]:
        if not rec.raw_path.startswith(self.prefix):
            raise ApiError("ENDPOINT_NOT_FOUND", f"No API found for '{rec.method} {rec.raw_path}'", 404)
        segments = rec.raw_path[len(self.prefix):].split("/")
        for route in ROUTES:
            params = route.match(rec.method, segments)
            if params is not None:
                return route, params
        raise ApiError("ENDPOINT_NOT_FOUND", f"No API found for '{rec.method} {rec.raw_path}'", 404)

    def answer(self, rec: Recorded) -> Reply:
        """The reply to one request (no hooks but the token check)."""
        with self._lock:
            try:
                status, obj = self._dispatch(rec)
            except ApiError as e:
                status, obj = e.status, {self.error_key: e.code, "message": e.message}
            except Exception as e:  # a fault of this server: report, never hang
                status, obj = 500, {self.error_key: INTERNAL_ERROR, "message": f"{type(e).__name__}: {e}"}
        return Reply(status, json.dumps(obj, ensure_ascii=False).encode(), [("content-type", "application/json")])

    def _dispatch(self, rec: Recorded) -> tuple[int, Any]:
        if self.token is not None:
            auth = rec.header("authorization")
            if auth is None:
                raise ApiError(UNAUTHENTICATED, "Missing bearer token.")
            if auth != f"Bearer {self.token}":
                raise ApiError(UNAUTHENTICATED, "Invalid bearer token.")
        route, params = self._route(rec)
        try:
            query = dict(parse_qsl(rec.raw_query, keep_blank_values=True, errors="strict"))
        except (UnicodeDecodeError, ValueError):
            raise invalid("The query is not valid form-encoded UTF-8.")
        return 200, route.handler(self, Call(rec, params, query, route.op))

    # -- paging ------------------------------------------------------------------------
    def page(self, call: Call, items: Iterable[tuple[Any, dict]], items_field: str) -> dict:
        """One page of (sort key, record) pairs, after the token's key."""
        max_results = call.q_int("max_results")
        size = max(1, self.page_size)
        if max_results is not None and max_results > 0:
            size = min(size, max_results)
        ordered = sorted(items, key=lambda kv: kv[0])
        token = call.q_str("page_token")
        if token:
            after = decode_token(token, call.op)
            try:
                ordered = [kv for kv in ordered if kv[0] > after]
            except TypeError:
                raise invalid(f"Invalid page token '{token}'.")
        page = ordered[:size]
        reply = {items_field: [out(r) for _, r in page]}
        if len(ordered) > size:
            reply["next_page_token"] = encode_token(call.op, page[-1][0])
        return reply

    # -- shared steps ------------------------------------------------------------------
    def catalog(self, name: str) -> dict:
        rec = self.state.catalogs.get(name)
        if rec is None:
            raise not_found("Catalog", name)
        return rec

    def schema(self, catalog_name: str, schema_name: str) -> dict:
        self.catalog(catalog_name)
        full = f"{catalog_name}.{schema_name}"
        rec = self.state.schemas.get(full)
        if rec is None:
            raise not_found("Schema", full)
        return rec

    def get(self, kind: Kind, key: Any) -> dict:
        rec = self.state.store(kind).get(key)
        if rec is None:
            raise not_found(kind.label, key if isinstance(key, str) else "/".join(key))
        return rec

    def managed_location(self, catalog_name: str, schema_name: str, subdir: str, ident: str) -> str:
        schema = self.state.schemas.get(f"{catalog_name}.{schema_name}") or {}
        catalog = self.state.catalogs.get(catalog_name) or {}
        root = schema.get("storage_root") or catalog.get("storage_root") or self.storage_root
        return f"{root.rstrip('/')}/{subdir}/{ident}"

    def children(self, catalog_name: str, schema_name: str | None = None) -> list[tuple[Kind | str, str]]:
        """What lives below a catalog or a schema: (kind, key) pairs."""
        found = []
        if schema_name is None:
            found += [(SCHEMA, k) for k, r in self.state.schemas.items() if r["catalog_name"] == catalog_name]
        for kind in THREE_LEVEL + ("staging_tables",):
            store = self.state.staging_tables if kind == "staging_tables" else self.state.store(kind)
            for k, r in store.items():
                if r["catalog_name"] == catalog_name and (schema_name is None or r["schema_name"] == schema_name):
                    found.append((kind, k))
        return found

    def delete_children(self, found: list) -> None:
        for kind, key in found:
            store = self.state.staging_tables if kind == "staging_tables" else self.state.store(kind)
            store.pop(key, None)

    def rekey_children(self, old_catalog: str, new_catalog: str, old_schema: str | None = None,
                       new_schema: str | None = None) -> None:
        """Moves what lives below a renamed catalog or schema to its new name."""
        kinds = [SCHEMA] if old_schema is None else []
        for kind in kinds + list(THREE_LEVEL) + ["staging_tables"]:
            store = self.state.staging_tables if kind == "staging_tables" else self.state.store(kind)
            for key in list(store):
                r = store[key]
                if r["catalog_name"] != old_catalog or (old_schema is not None and r["schema_name"] != old_schema):
                    continue
                del store[key]
                r["catalog_name"] = new_catalog
                if old_schema is not None:
                    r["schema_name"] = new_schema
                if kind is SCHEMA:
                    r["full_name"] = f"{new_catalog}.{r['name']}"
                elif kind != "staging_tables":
                    r["full_name"] = f"{r['catalog_name']}.{r['schema_name']}.{r['name']}"
                    for v in (r.get("_versions") or {}).values():
                        v.update(catalog_name=r["catalog_name"], schema_name=r["schema_name"])
                new_key = r["full_name"] if kind != "staging_tables" else \
                    f"{r['catalog_name']}.{r['schema_name']}.{r['name']}"
                store[new_key] = r


# -- handlers: generic per kind ------------------------------------------------------------
def _three_level_names(app: CatalogApp, call: Call, body: dict, kind: Kind) -> tuple[str, str, str]:
    catalog_name = call.required(body, "catalog_name")
    schema_name = call.required(body, "schema_name")
    name = call.required(body, "name")
    app.schema(catalog_name, schema_name)
    return catalog_name, schema_name, name


def create_three_level(kind: Kind, body_of: Callable[[Call], dict] = lambda call: call.body):
    def handler(app: CatalogApp, call: Call) -> dict:
        body = body_of(call)
        catalog_name, schema_name, name = _three_level_names(app, call, body, kind)
        full = f"{catalog_name}.{schema_name}.{name}"
        store = app.state.store(kind)
        if full in store:
            raise exists(kind.label, full)
        rec = pick(body, kind.create)
        rec["full_name"] = full
        rec[kind.id_field] = new_id()
        if kind.managed_dir:
            external = enum_is(rec.get("volume_type"), "EXTERNAL", 1) or enum_is(rec.get("table_type"), "EXTERNAL", 2) \
                or enum_is(rec.get("agent_skill_type"), "EXTERNAL", 1)
            if external and not rec.get(kind.location_field):
                raise invalid(f"An external {kind.label.lower()} needs a storage location.")
            if not rec.get(kind.location_field) and not enum_is(rec.get("table_type"), "VIEW", 3):
                rec[kind.location_field] = app.managed_location(catalog_name, schema_name, kind.managed_dir,
                                                                rec[kind.id_field])
        if kind is MODEL or kind is VOLUME or kind is AGENT or kind is AGENT_SKILL:
            rec["metastore_id"] = METASTORE_ID
        if kind is FUNCTION:
            rec.setdefault("specific_name", name)
        if kind is MODEL:
            rec["_versions"] = {}
            rec["_next_version"] = 1
        store[full] = stamp_new(rec)
        return out(rec)

    return handler


def get_by(kind: Kind, param: str = "name"):
    return lambda app, call: out(app.get(kind, call.params[param]))


def delete_by(kind: Kind, param: str = "name", has_children: Callable[[dict], bool] | None = None):
    def handler(app: CatalogApp, call: Call) -> dict:
        key = call.params[param]
        force = call.q_bool("force")
        rec = app.get(kind, key)
        if has_children is not None and has_children(rec) and not force:
            raise invalid(f"{kind.label} '{key}' is not empty; delete it with force.")
        del app.state.store(kind)[key]
        return {}

    return handler


def update_by(kind: Kind, param: str = "name", extra: Callable | None = None):
    """PATCH: the path names the object; `new_name` renames it (within its
    schema for three-level kinds). Works on a copy, so a refused update
    changes nothing."""

    def handler(app: CatalogApp, call: Call) -> dict:
        key = call.params[param]
        store = app.state.store(kind)
        rec = copy.deepcopy(app.get(kind, key))
        body = call.body
        changes = pick(body, kind.update)
        new_name = body.get("new_name")
        if new_name is not None:
            new_name = check_value("new_name", "s", new_name)
            if not new_name:
                raise invalid("Field 'new_name' must not be empty.")
        if extra is not None:
            extra(app, call, rec, body)
        rec.update(changes)
        new_key = key
        if new_name is not None and new_name != rec["name"]:
            new_key = f"{rec['catalog_name']}.{rec['schema_name']}.{new_name}" if kind.three_level else new_name
            if new_key in store:
                raise exists(kind.label, new_key)
            rec["name"] = new_name
            if kind.three_level:
                rec["full_name"] = new_key
                for v in (rec.get("_versions") or {}).values():
                    v["model_name"] = new_name
            elif "full_name" in rec:
                rec["full_name"] = new_name
        stamp_update(rec)
        del store[key]
        store[new_key] = rec
        return out(rec)

    return handler


def list_three_level(kind: Kind, filters_required: bool = True):
    def handler(app: CatalogApp, call: Call) -> dict:
        catalog_name, schema_name = call.q_str("catalog_name"), call.q_str("schema_name")
        if filters_required:
            if catalog_name is None or schema_name is None:
                raise invalid("Query parameters 'catalog_name' and 'schema_name' are required.")
            app.schema(catalog_name, schema_name)
        items = [(k, r) for k, r in app.state.store(kind).items()
                 if (catalog_name is None or r["catalog_name"] == catalog_name)
                 and (schema_name is None or r["schema_name"] == schema_name)]
        return app.page(call, items, kind.items)

    return handler


def create_named(kind: Kind, key_field: str = "name", check: Callable | None = None,
                 body_of: Callable[[Call], dict] = lambda call: call.body):
    def handler(app: CatalogApp, call: Call) -> dict:
        body = body_of(call)
        key = call.required(body, key_field)
        store = app.state.store(kind)
        if key in store:
            raise exists(kind.label, key)
        rec = pick(body, kind.create)
        if kind.id_field:
            rec[kind.id_field] = new_id()
        if not rec.get("owner"):
            rec.pop("owner", None)
        if check is not None:
            check(app, call, rec)
        if kind is TAG_POLICY:
            rec.update(created_at=now_ms(), updated_at=now_ms())
        else:
            stamp_new(rec)
        store[key] = rec
        return out(rec)

    return handler


def list_named(kind: Kind, keep: Callable[[Call, dict], bool] = lambda call, rec: True):
    def handler(app: CatalogApp, call: Call) -> dict:
        return app.page(call, [(k, r) for k, r in app.state.store(kind).items() if keep(call, r)], kind.items)

    return handler


# -- handlers: catalogs and schemas ---------------------------------------------------------
def catalog_defaults(app: CatalogApp, call: Call, rec: dict) -> None:
    if rec.get("connection_name"):
        rec["catalog_type"] = "FOREIGN_CATALOG"
    elif rec.get("provider_name") or rec.get("share_name"):
        rec["catalog_type"] = "DELTASHARING_CATALOG"
    else:
        rec["catalog_type"] = "MANAGED_CATALOG"
    root = rec.get("storage_root") or app.storage_root
    rec["storage_location"] = f"{root.rstrip('/')}/__catalogs/{rec['id']}"


def _clear_options(app: CatalogApp, call: Call, rec: dict, body: dict) -> None:
    clear = body.get("clear_options")
    if clear is not None and check_value("clear_options", "b", clear):
        rec["options"] = {}


def update_catalog(app: CatalogApp, call: Call) -> dict:
    old = call.params["name"]
    reply = update_by(CATALOG, extra=_clear_options)(app, call)
    if reply["name"] != old:
        app.rekey_children(old, reply["name"])
    return reply


def refresh_catalog(app: CatalogApp, call: Call) -> dict:
    name = call.params["name"]
    app.catalog(name)
    schemas = [r for r in app.state.schemas.values() if r["catalog_name"] == name]
    tables = [r for r in app.state.tables.values() if r["catalog_name"] == name]
    return {"name": name, "discovered_schemas": len(schemas), "discovered_tables": len(tables), "created": 0,
            "updated": 0, "deleted": 0, "unchanged": len(schemas) + len(tables), "refreshed_at": now_ms()}


def delete_catalog(app: CatalogApp, call: Call) -> dict:
    name = call.params["name"]
    app.catalog(name)
    found = app.children(name)
    if found and not call.q_bool("force"):
        raise invalid(f"Catalog '{name}' is not empty; delete it with force.")
    app.delete_children(found)
    del app.state.catalogs[name]
    return {}


def create_schema(app: CatalogApp, call: Call) -> dict:
    body = call.body
    catalog_name = call.required(body, "catalog_name")
    name = call.required(body, "name")
    app.catalog(catalog_name)
    full = f"{catalog_name}.{name}"
    if full in app.state.schemas:
        raise exists("Schema", full)
    rec = pick(body, SCHEMA.create)
    rec.update(full_name=full, schema_id=new_id())
    root = rec.get("storage_root") or app.state.catalogs[catalog_name].get("storage_root") or app.storage_root
    rec["storage_location"] = f"{root.rstrip('/')}/__schemas/{rec['schema_id']}"
    app.state.schemas[full] = stamp_new(rec)
    return out(rec)


def update_schema(app: CatalogApp, call: Call) -> dict:
    key = call.params["full_name"]
    rec = app.get(SCHEMA, key)
    body = call.body
    changes = pick(body, SCHEMA.update)
    new_name = body.get("new_name")
    if new_name is not None and check_value("new_name", "s", new_name) != rec["name"]:
        if not new_name:
            raise invalid("Field 'new_name' must not be empty.")
        new_key = f"{rec['catalog_name']}.{new_name}"
        if new_key in app.state.schemas:
            raise exists("Schema", new_key)
        del app.state.schemas[key]
        old_name = rec["name"]
        rec.update(name=new_name, full_name=new_key)
        app.state.schemas[new_key] = rec
        app.rekey_children(rec["catalog_name"], rec["catalog_name"], old_name, new_name)
    rec.update(changes)
    stamp_update(rec)
    return out(rec)


def delete_schema(app: CatalogApp, call: Call) -> dict:
    key = call.params["full_name"]
    rec = app.get(SCHEMA, key)
    found = app.children(rec["catalog_name"], rec["name"])
    if found and not call.q_bool("force"):
        raise invalid(f"Schema '{key}' is not empty; delete it with force.")
    app.delete_children(found)
    del app.state.schemas[key]
    return {}


def list_schemas(app: CatalogApp, call: Call) -> dict:
    catalog_name = call.q_str("catalog_name")
    if catalog_name is None:
        raise invalid("Query parameter 'catalog_name' is required.")
    app.catalog(catalog_name)
    items = [(k, r) for k, r in app.state.schemas.items() if r["catalog_name"] == catalog_name]
    return app.page(call, items, "schemas")


# -- tables, volumes, staging tables ----------------------------------------------------------
def with_written_id(app: CatalogApp, reply: dict, id_field: str) -> dict:
    if reply.get(id_field) is not None:
        reply[id_field] = app.written_id(reply[id_field])
    return reply


def get_table(app: CatalogApp, call: Call) -> dict:
    for flag in ("include_delta_metadata", "include_browse", "include_manifest_capabilities"):
        call.q_bool(flag)
    return with_written_id(app, out(app.get(TABLE, call.params["full_name"])), "table_id")


def get_volume(app: CatalogApp, call: Call) -> dict:
    call.q_bool("include_browse")
    return with_written_id(app, out(app.get(VOLUME, call.params["name"])), "volume_id")


def table_exists(app: CatalogApp, call: Call) -> dict:
    return {"table_exists": call.params["full_name"] in app.state.tables}


def list_tables(app: CatalogApp, call: Call) -> dict:
    reply = list_three_level(TABLE)(app, call)
    omit = {flag: call.q_bool(flag) for flag in ("omit_columns", "omit_properties", "omit_username")}
    for t in reply["tables"]:
        if omit["omit_columns"]:
            t.pop("columns", None)
        if omit["omit_properties"]:
            t.pop("properties", None)
        if omit["omit_username"]:
            for k in ("owner", "created_by", "updated_by"):
                t.pop(k, None)
    return reply


def create_staging_table(app: CatalogApp, call: Call) -> dict:
    catalog_name, schema_name, name = _three_level_names(app, call, call.body, TABLE)
    full = f"{catalog_name}.{schema_name}.{name}"
    if full in app.state.staging_tables or full in app.state.tables:
        raise exists("Table", full)
    ident = new_id()
    rec = {"id": ident, "name": name, "schema_name": schema_name, "catalog_name": catalog_name,
           "staging_location": app.managed_location(catalog_name, schema_name, "tables", ident),
           "created_by": CURRENT_USER, "stage_committed": False, "created_at": now_ms()}
    app.state.staging_tables[full] = rec
    return out(rec)


# -- functions, registered models, model versions --------------------------------------------
def _function_info(call: Call) -> dict:
    info = call.body.get("function_info")
    if info is None:
        raise invalid("Field 'function_info' is required.")
    return check_value("function_info", "obj", info)


def _model(app: CatalogApp, full_name: str) -> dict:
    return app.get(MODEL, full_name)


def create_model_version(app: CatalogApp, call: Call) -> dict:
    body = call.body
    catalog_name = call.required(body, "catalog_name")
    schema_name = call.required(body, "schema_name")
    model_name = call.required(body, "model_name")
    call.required(body, "source")
    model = _model(app, f"{catalog_name}.{schema_name}.{model_name}")
    rec = pick(body, fields("model_name catalog_name schema_name source run_id comment"))
    version = model["_next_version"]
    model["_next_version"] += 1
    rec.update(version=version, status="PENDING_REGISTRATION", id=new_id(), metastore_id=METASTORE_ID,
               storage_location=f"{model['storage_location'].rstrip('/')}/versions/{version}")
    model["_versions"][version] = stamp_new(rec)
    return out(rec)


def _version(app: CatalogApp, call: Call) -> tuple[dict, int, dict]:
    full_name = call.params["full_name"]
    model = _model(app, full_name)
    text = call.params["version"]
    if not re.fullmatch(r"-?[0-9]+", text):
        raise invalid(f"Version '{text}' is not a number.")
    version = int(text)
    rec = model["_versions"].get(version)
    if rec is None:
        raise not_found("Model version", f"{full_name}/{version}")
    return model, version, rec


def get_model_version(app: CatalogApp, call: Call) -> dict:
    call.q_bool("include_browse")
    return out(_version(app, call)[2])


def update_model_version(app: CatalogApp, call: Call) -> dict:
    rec = _version(app, call)[2]
    rec.update(pick(call.body, fields("comment")))
    stamp_update(rec)
    return out(rec)


def delete_model_version(app: CatalogApp, call: Call) -> dict:
    model, version, _ = _version(app, call)
    del model["_versions"][version]
    return {}


def finalize_model_version(app: CatalogApp, call: Call) -> dict:
    rec = _version(app, call)[2]
    if rec["status"] != "PENDING_REGISTRATION":
        raise invalid(f"Model version {rec['version']} is already finalized.")
    rec["status"] = "READY"
    stamp_update(rec)
    return out(rec)


def list_model_versions(app: CatalogApp, call: Call) -> dict:
    model = _model(app, call.params["full_name"])
    call.q_bool("include_browse")
    return app.page(call, [((v,), r) for v, r in model["_versions"].items()], "model_versions")


# -- shares, recipients, providers ------------------------------------------------------------------
_ACTIONS = {"ADD": "ADD", 1: "ADD", "REMOVE": "REMOVE", 2: "REMOVE", "UPDATE": "UPDATE", 3: "UPDATE"}


def share_updates(app: CatalogApp, call: Call, rec: dict, body: dict) -> None:
    updates = body.get("updates")
    if updates is None:
        return
    objects = {o["name"]: o for o in rec["objects"]}
    for u in check_value("updates", "objs", updates):
        action = _ACTIONS.get(u.get("action")) if not isinstance(u.get("action"), bool) else None
        if action is None:
            raise invalid(f"Unknown data object action {u.get('action')!r}.")
        obj = check_value("data_object", "obj", u.get("data_object") or {})
        name = call.required(obj, "name", "data_object.name")
        if action == "ADD":
            if name in objects:
                raise exists("Data object", name)
            obj.update(added_at=now_ms(), added_by=CURRENT_USER)
            objects[name] = obj
        elif name not in objects:
            raise not_found("Data object", name)
        elif action == "REMOVE":
            del objects[name]
        else:
            objects[name].update(obj)
    rec["objects"] = list(objects.values())


def create_share(app: CatalogApp, call: Call) -> dict:
    reply = create_named(SHARE)(app, call)
    rec = app.state.shares[reply["name"]]
    rec["objects"] = []
    rec["_permissions"] = {}
    return out(rec)


def _assignments(share: dict) -> list[tuple[tuple[str], dict]]:
    return [((p,), {"principal": p, "privileges": sorted(privs)})
            for p, privs in share["_permissions"].items() if privs]


def get_permissions(app: CatalogApp, call: Call) -> dict:
    share = app.get(SHARE, call.params["name"])
    return app.page(call, _assignments(share), "privilege_assignments")


def update_permissions(app: CatalogApp, call: Call) -> dict:
    share = app.get(SHARE, call.params["name"])
    body = call.body
    changes = [(call.required(c, "principal", "changes.principal"),
                set(check_value("add", "strs", c.get("add") or [])),
                set(check_value("remove", "strs", c.get("remove") or [])))
               for c in check_value("changes", "objs", body.get("changes") or [])]
    omit = body.get("omit_permissions_list")
    omit = omit is not None and check_value("omit_permissions_list", "b", omit)
    for principal, add, remove in changes:
        held = share["_permissions"].setdefault(principal, set())
        held |= add
        held -= remove
    if omit:
        return {}
    return {"privilege_assignments": [a for _, a in sorted(_assignments(share), key=lambda kv: kv[0])]}


def recipient_tokens(app: CatalogApp, call: Call, rec: dict) -> None:
    rec["tokens"] = []
    if enum_is(rec.get("authentication_type"), "TOKEN", 1):
        t = now_ms()
        token_id = new_id()
        rec["tokens"].append({"id": token_id, "created_at": t, "created_by": CURRENT_USER,
                              "activation_url": f"https://localhost/delta_sharing/retrieve_config.html?{token_id}",
                              "expiration_time": rec.get("expiration_time", 0), "updated_at": t,
                              "updated_by": CURRENT_USER})


def recipient_expiry(app: CatalogApp, call: Call, rec: dict, body: dict) -> None:
    if body.get("expiration_time") is not None:
        expiry = check_value("expiration_time", "i64", body["expiration_time"])
        for t in rec.get("tokens", []):
            t["expiration_time"] = expiry


# -- credentials, external locations, connections ---------------------------------------------------
def credential_reply(rec: dict) -> dict:
    reply = out(rec)
    for member, secrets in _SECRET_MEMBERS.items():
        for s in secrets:
            if member in reply:
                reply[member].pop(s, None)
    return reply


def credential_defaults(app: CatalogApp, call: Call, rec: dict) -> None:
    rec.setdefault("read_only", False)
    rec["used_for_managed_storage"] = False
    rec["full_name"] = rec["name"]


def create_credential(app: CatalogApp, call: Call) -> dict:
    create_named(CREDENTIAL, check=credential_defaults)(app, call)
    return credential_reply(app.state.credentials[call.body["name"]])


def get_credential(app: CatalogApp, call: Call) -> dict:
    return credential_reply(app.get(CREDENTIAL, call.params["name"]))


def update_credential(app: CatalogApp, call: Call) -> dict:
    reply = update_by(CREDENTIAL)(app, call)
    return credential_reply(app.state.credentials[reply["name"]])


def list_credentials(app: CatalogApp, call: Call) -> dict:
    purpose = call.q_str("purpose")
    if purpose not in (None, "PURPOSE_UNSPECIFIED", "STORAGE", "SERVICE"):
        raise invalid(f"Unknown purpose '{purpose}'.")
    wanted = {"STORAGE": ("STORAGE", 1), "SERVICE": ("SERVICE", 2)}.get(purpose or "")
    reply = list_named(CREDENTIAL, lambda call, r: wanted is None or enum_is(r.get("purpose"), *wanted))(app, call)
    reply["credentials"] = [credential_reply(c) for c in reply["credentials"]]
    return reply


def external_location_defaults(app: CatalogApp, call: Call, rec: dict) -> None:
    call.required(rec, "url")
    credential = app.get(CREDENTIAL, call.required(rec, "credential_name"))
    rec["credential_id"] = credential["id"]
    rec.setdefault("read_only", False)


def external_location_credential(app: CatalogApp, call: Call, rec: dict, body: dict) -> None:
    if body.get("credential_name") is not None:
        rec["credential_id"] = app.get(CREDENTIAL, check_value("credential_name", "s", body["credential_name"]))["id"]


def connection_defaults(app: CatalogApp, call: Call, rec: dict) -> None:
    rec.setdefault("options", {})
    rec.setdefault("read_only", False)
    rec["full_name"] = rec["name"]
    connection_url(rec)


def connection_url(rec: dict) -> None:
    host = rec["options"].get("host")
    if host:
        port = rec["options"].get("port")
        rec["url"] = f"{host}:{port}" if port else host


def connection_options(app: CatalogApp, call: Call, rec: dict, body: dict) -> None:
    if body.get("options") is not None:
        rec["options"].update(check_value("options", "map", body["options"]))
    for key in check_value("option_keys_to_remove", "strs", body.get("option_keys_to_remove") or []):
        rec["options"].pop(key, None)
    connection_url(rec)


# -- policies, tag policies, entity tag assignments ---------------------------------------------------
_POLICY_FIELDS = fields("name id on_securable_type on_securable_fullname policy_type:enum to_principals:strs "
                        "except_principals:strs when_condition match_columns:objs comment row_filter:obj "
                        "column_mask:obj")
_POLICY_SETTABLE = ("policy_type", "to_principals", "except_principals", "when_condition", "match_columns",
                    "comment", "row_filter", "column_mask")


def _masked(source: dict, mask: str | None, settable: Iterable[str]) -> dict[str, Any]:
    """The fields an update sets: those of the mask, or every settable field
    the message holds."""
    if mask:
        names = [m.strip() for m in mask.split(",") if m.strip()]
        unknown = [n for n in names if n not in settable]
        if unknown:
            raise invalid(f"Unknown field in update_mask: {', '.join(unknown)}.")
        return {n: source.get(n) for n in names}
    return {n: source[n] for n in settable if source.get(n) is not None}


def _one_function(info: dict) -> None:
    if info.get("row_filter") is not None and info.get("column_mask") is not None:
        raise invalid("A policy has either a row filter or a column mask, not both.")


def create_policy(app: CatalogApp, call: Call) -> dict:
    t, f = call.params["securable_type"], call.params["securable_fullname"]
    info = call.body.get("policy_info")
    if info is None:
        raise invalid("Field 'policy_info' is required.")
    info = pick(check_value("policy_info", "obj", info), _POLICY_FIELDS)
    name = call.required(info, "name", "policy_info.name")
    _one_function(info)
    key = (t, f, name)
    if key in app.state.policies:
        raise exists("Policy", "/".join(key))
    t_now = now_ms()
    info.update(id=new_id(), on_securable_type=t, on_securable_fullname=f, created_at=t_now, updated_at=t_now)
    app.state.policies[key] = info
    return out(info)


def _policy(app: CatalogApp, call: Call) -> tuple[tuple[str, str, str], dict]:
    key = (call.params["securable_type"], call.params["securable_fullname"], call.params["name"])
    rec = app.state.policies.get(key)
    if rec is None:
        raise not_found("Policy", "/".join(key))
    return key, rec


def update_policy(app: CatalogApp, call: Call) -> dict:
    key, rec = _policy(app, call)
    rec = copy.deepcopy(rec)
    body = call.body
    info = pick(check_value("policy_info", "obj", body.get("policy_info") or {}), _POLICY_FIELDS)
    mask = body.get("update_mask")
    changes = _masked(info, check_value("update_mask", "s", mask) if mask is not None else None, _POLICY_SETTABLE)
    if changes.get("row_filter") is not None:
        rec.pop("column_mask", None)
    if changes.get("column_mask") is not None:
        rec.pop("row_filter", None)
    rec.update(changes)
    _one_function(rec)
    rec["updated_at"] = now_ms()
    app.state.policies[key] = rec
    return out(rec)


def delete_policy(app: CatalogApp, call: Call) -> dict:
    key, _ = _policy(app, call)
    del app.state.policies[key]
    return {}


def _tag_policy_body(call: Call) -> dict:
    tp = call.body.get("tag_policy")
    if tp is None:
        raise invalid("Field 'tag_policy' is required.")
    return check_value("tag_policy", "obj", tp)


def update_tag_policy(app: CatalogApp, call: Call) -> dict:
    rec = app.get(TAG_POLICY, call.params["tag_key"])
    body = call.body
    tp = pick(check_value("tag_policy", "obj", body.get("tag_policy") or {}), TAG_POLICY.create)
    mask = body.get("update_mask")
    rec.update(_masked(tp, check_value("update_mask", "s", mask) if mask is not None else None,
                       ("description", "values")))
    rec["updated_at"] = now_ms()
    return out(rec)


_ASSIGNMENT_FIELDS = fields("entity_type entity_name tag_key tag_value")


def create_tag_assignment(app: CatalogApp, call: Call) -> dict:
    a = call.body.get("tag_assignment")
    if a is None:
        raise invalid("Field 'tag_assignment' is required.")
    a = pick(check_value("tag_assignment", "obj", a), _ASSIGNMENT_FIELDS)
    key = tuple(call.required(a, k, f"tag_assignment.{k}") for k in ("entity_type", "entity_name", "tag_key"))
    if key in app.state.tag_assignments:
        raise exists("Tag assignment", "/".join(key))
    app.state.tag_assignments[key] = a
    return out(a)


def _tag_assignment(app: CatalogApp, call: Call) -> tuple[tuple, dict]:
    key = (call.params["entity_type"], call.params["entity_name"], call.params["tag_key"])
    rec = app.state.tag_assignments.get(key)
    if rec is None:
        raise not_found("Tag assignment", "/".join(key))
    return key, rec


def update_tag_assignment(app: CatalogApp, call: Call) -> dict:
    _, rec = _tag_assignment(app, call)
    body = call.body
    a = pick(check_value("tag_assignment", "obj", body.get("tag_assignment") or {}), _ASSIGNMENT_FIELDS)
    mask = body.get("update_mask")
    changes = _masked(a, check_value("update_mask", "s", mask) if mask is not None else None, ("tag_value",))
    rec.update(changes)
    return out(rec)


def delete_tag_assignment(app: CatalogApp, call: Call) -> dict:
    key, _ = _tag_assignment(app, call)
    del app.state.tag_assignments[key]
    return {}


def list_tag_assignments(app: CatalogApp, call: Call) -> dict:
    t, n = call.params["entity_type"], call.params["entity_name"]
    items = [((k[2],), r) for k, r in app.state.tag_assignments.items() if k[:2] == (t, n)]
    return app.page(call, items, "tag_assignments")


# -- temporary credentials --------------------------------------------------------------------------
_OPERATIONS = {
    "table": ("READ", "READ_WRITE"),
    "volume": ("READ_VOLUME", "WRITE_VOLUME"),
    "path": ("PATH_READ", "PATH_READ_WRITE", "PATH_CREATE_TABLE"),
    "model_version": ("READ_MODEL_VERSION", "READ_WRITE_MODEL_VERSION"),
}


def _operation(body: dict, what: str) -> None:
    op = body.get("operation")
    if op is None:
        raise invalid("Field 'operation' is required.")
    names = _OPERATIONS[what]
    if not (op in names or (isinstance(op, int) and not isinstance(op, bool) and 1 <= op <= len(names))):
        raise invalid(f"Unknown operation {op!r}.")


# How ids are written (`CatalogApp.id_form`).
ID_FORMS: dict[str, Callable[[str], str]] = {
    "hyphenated": lambda u: u,
    "upper": lambda u: u.upper(),
    "simple": lambda u: u.replace("-", ""),
    "braced": lambda u: "{" + u + "}",
    "urn": lambda u: "urn:uuid:" + u,
}

def _by_id(app: CatalogApp, store: dict, id_field: str, ident: str, label: str) -> dict:
    """The object whose id, as this server writes it, is exactly `ident`."""
    for rec in store.values():
        if rec.get(id_field) is not None and app.written_id(rec[id_field]) == ident:
            return rec
    raise not_found(label, ident)


def table_credentials(app: CatalogApp, call: Call) -> dict:
    body = call.body
    table = _by_id(app, app.state.tables, "table_id", call.required(body, "table_id"), "Table")
    _operation(body, "table")
    return storage_credential(table.get("storage_location") or "", app.credential_shape)


def volume_credentials(app: CatalogApp, call: Call) -> dict:
    body = call.body
    volume = _by_id(app, app.state.volumes, "volume_id", call.required(body, "volume_id"), "Volume")
    _operation(body, "volume")
    return storage_credential(volume["storage_location"], app.credential_shape)


def path_credentials(app: CatalogApp, call: Call) -> dict:
    body = call.body
    url = call.required(body, "url")
    _operation(body, "path")
    if body.get("dry_run") is not None:
        check_value("dry_run", "b", body["dry_run"])
    return storage_credential(url, app.credential_shape)


def model_version_credentials(app: CatalogApp, call: Call) -> dict:
    body = call.body
    names = [call.required(body, k) for k in ("catalog_name", "schema_name", "model_name")]
    version = check_value("version", "i64", body.get("version", 0))
    model = _model(app, ".".join(names))
    rec = model["_versions"].get(version)
    if rec is None:
        raise not_found("Model version", f"{'.'.join(names)}/{version}")
    _operation(body, "model_version")
    return storage_credential(rec["storage_location"], app.credential_shape)


def connection_credentials(app: CatalogApp, call: Call) -> dict:
    rec = app.get(CONNECTION, call.required(call.body, "name"))
    return {"connection_type": rec.get("connection_type", 0), "options": dict(rec.get("options", {})),
            "secret_options": {"token": "tmp-" + uuid.uuid4().hex}, "expiration_time": now_ms() + 3600 * 1000}


def _has_versions(rec: dict) -> bool:
    return bool(rec["_versions"])


def _get_with_browse(kind: Kind, param: str = "name"):
    def handler(app: CatalogApp, call: Call) -> dict:
        call.q_bool("include_browse")
        return out(app.get(kind, call.params[param]))

    return handler


def _get_share(app: CatalogApp, call: Call) -> dict:
    call.q_bool("include_shared_data")
    return out(app.get(SHARE, call.params["name"]))


# The catalog's ninety-nine operations: (operation, method, relative path with
# "{}" for each path value, the path values' names, handler).
_R = Route
ROUTES: list[Route] = [
    # catalogs
    _R("create_catalog", "POST", "catalogs", create_named(CATALOG, check=catalog_defaults)),
    _R("get_catalog", "GET", "catalogs/{}", _get_with_browse(CATALOG), ("name",)),
    _R("update_catalog", "PATCH", "catalogs/{}", update_catalog, ("name",)),
    _R("delete_catalog", "DELETE", "catalogs/{}", delete_catalog, ("name",)),
    _R("refresh_foreign_catalog", "POST", "catalogs/{}:refresh", refresh_catalog, ("name",)),
    _R("list_catalogs", "GET", "catalogs", list_named(CATALOG)),
    # schemas
    _R("create_schema", "POST", "schemas", create_schema),
    _R("get_schema", "GET", "schemas/{}", get_by(SCHEMA, "full_name"), ("full_name",)),
    _R("update_schema", "PATCH", "schemas/{}", update_schema, ("full_name",)),
    _R("delete_schema", "DELETE", "schemas/{}", delete_schema, ("full_name",)),
    _R("list_schemas", "GET", "schemas", list_schemas),
    # tables, volumes, staging tables
    _R("create_table", "POST", "tables", create_three_level(TABLE)),
    _R("get_table", "GET", "tables/{}", get_table, ("full_name",)),
    _R("get_table_exists", "GET", "tables/{}/exists", table_exists, ("full_name",)),
    _R("delete_table", "DELETE", "tables/{}", delete_by(TABLE, "full_name"), ("full_name",)),
    _R("list_tables", "GET", "tables", list_tables),
    _R("create_volume", "POST", "volumes", create_three_level(VOLUME)),
    _R("get_volume", "GET", "volumes/{}", get_volume, ("name",)),
    _R("update_volume", "PATCH", "volumes/{}", update_by(VOLUME), ("name",)),
    _R("delete_volume", "DELETE", "volumes/{}", delete_by(VOLUME), ("name",)),
    _R("list_volumes", "GET", "volumes", list_three_level(VOLUME)),
    _R("create_staging_table", "POST", "staging-tables", create_staging_table),
    # functions
    _R("list_functions", "GET", "functions", list_three_level(FUNCTION)),
    _R("create_function", "POST", "functions", create_three_level(FUNCTION, _function_info)),
    _R("get_function", "GET", "functions/{}", get_by(FUNCTION), ("name",)),
    _R("update_function", "PATCH", "functions/{}", update_by(FUNCTION), ("name",)),
    _R("delete_function", "DELETE", "functions/{}", delete_by(FUNCTION), ("name",)),
    # registered models and their versions
    _R("list_registered_models", "GET", "models", list_three_level(MODEL, filters_required=False)),
    _R("create_registered_model", "POST", "models", create_three_level(MODEL)),
    _R("get_registered_model", "GET", "models/{}", _get_with_browse(MODEL, "full_name"), ("full_name",)),
    _R("update_registered_model", "PATCH", "models/{}", update_by(MODEL, "full_name"), ("full_name",)),
    _R("delete_registered_model", "DELETE", "models/{}", delete_by(MODEL, "full_name", _has_versions),
       ("full_name",)),
    _R("list_model_versions", "GET", "models/{}/versions", list_model_versions, ("full_name",)),
    _R("create_model_version", "POST", "models/versions", create_model_version),
    _R("get_model_version", "GET", "models/{}/versions/{}", get_model_version, ("full_name", "version")),
    _R("update_model_version", "PATCH", "models/{}/versions/{}", update_model_version, ("full_name", "version")),
    _R("delete_model_version", "DELETE", "models/{}/versions/{}", delete_model_version, ("full_name", "version")),
    _R("finalize_model_version", "PATCH", "models/{}/versions/{}/finalize", finalize_model_version,
       ("full_name", "version")),
    # shares
    _R("create_share", "POST", "shares", create_share),
    _R("get_share", "GET", "shares/{}", _get_share, ("name",)),
    _R("update_share", "PATCH", "shares/{}", update_by(SHARE, extra=share_updates), ("name",)),
    _R("delete_share", "DELETE", "shares/{}", delete_by(SHARE), ("name",)),
    _R("get_permissions", "GET", "shares/{}/permissions", get_permissions, ("name",)),
    _R("update_permissions", "PATCH", "shares/{}/permissions", update_permissions, ("name",)),
    _R("list_shares", "GET", "shares", list_named(SHARE)),
    # recipients
    _R("create_recipient", "POST", "recipients", create_named(RECIPIENT, check=recipient_tokens)),
    _R("get_recipient", "GET", "recipients/{}", get_by(RECIPIENT), ("name",)),
    _R("update_recipient", "PATCH", "recipients/{}", update_by(RECIPIENT, extra=recipient_expiry), ("name",)),
    _R("delete_recipient", "DELETE", "recipients/{}", delete_by(RECIPIENT), ("name",)),
    _R("list_recipients", "GET", "recipients", list_named(RECIPIENT)),
    # providers
    _R("create_provider", "POST", "providers", create_named(PROVIDER)),
    _R("get_provider", "GET", "providers/{}", get_by(PROVIDER), ("name",)),
    _R("update_provider", "PATCH", "providers/{}", update_by(PROVIDER), ("name",)),
    _R("delete_provider", "DELETE", "providers/{}", delete_by(PROVIDER), ("name",)),
    _R("list_providers", "GET", "providers", list_named(PROVIDER)),
    # credentials
    _R("create_credential", "POST", "credentials", create_credential),
    _R("get_credential", "GET", "credentials/{}", get_credential, ("name",)),
    _R("update_credential", "PATCH", "credentials/{}", update_credential, ("name",)),
    _R("delete_credential", "DELETE", "credentials/{}", delete_by(CREDENTIAL), ("name",)),
    _R("list_credentials", "GET", "credentials", list_credentials),
    # external locations
    _R("create_external_location", "POST", "external-locations",
       create_named(EXTERNAL_LOCATION, check=external_location_defaults)),
    _R("get_external_location", "GET", "external-locations/{}", get_by(EXTERNAL_LOCATION), ("name",)),
    _R("update_external_location", "PATCH", "external-locations/{}",
       update_by(EXTERNAL_LOCATION, extra=external_location_credential), ("name",)),
    _R("delete_external_location", "DELETE", "external-locations/{}", delete_by(EXTERNAL_LOCATION), ("name",)),
    _R("list_external_locations", "GET", "external-locations", list_named(EXTERNAL_LOCATION)),
    # connections
    _R("create_connection", "POST", "connections", create_named(CONNECTION, check=connection_defaults)),
    _R("get_connection", "GET", "connections/{}", get_by(CONNECTION), ("name",)),
    _R("update_connection", "PATCH", "connections/{}", update_by(CONNECTION, extra=connection_options),
       ("name",)),
    _R("delete_connection", "DELETE", "connections/{}", delete_by(CONNECTION), ("name",)),
    _R("list_connections", "GET", "connections", list_named(CONNECTION)),
    # policies
    _R("create_policy", "POST", "policies/{}/{}", create_policy, ("securable_type", "securable_fullname")),
    _R("get_policy", "GET", "policies/{}/{}/{}", lambda app, call: out(_policy(app, call)[1]),
       ("securable_type", "securable_fullname", "name")),
    _R("update_policy", "PATCH", "policies/{}/{}/{}", update_policy,
       ("securable_type", "securable_fullname", "name")),
    _R("delete_policy", "DELETE", "policies/{}/{}/{}", delete_policy,
       ("securable_type", "securable_fullname", "name")),
    # tag policies
    _R("create_tag_policy", "POST", "tag-policies", create_named(TAG_POLICY, "tag_key", body_of=_tag_policy_body)),
    _R("get_tag_policy", "GET", "tag-policies/{}", get_by(TAG_POLICY, "tag_key"), ("tag_key",)),
    _R("update_tag_policy", "PATCH", "tag-policies/{}", update_tag_policy, ("tag_key",)),
    _R("delete_tag_policy", "DELETE", "tag-policies/{}", delete_by(TAG_POLICY, "tag_key"), ("tag_key",)),
    _R("list_tag_policies", "GET", "tag-policies", list_named(TAG_POLICY)),
    # entity tag assignments
    _R("create_entity_tag_assignment", "POST", "entity-tag-assignments", create_tag_assignment),
    _R("get_entity_tag_assignment", "GET", "entity-tag-assignments/{}/{}/tags/{}",
       lambda app, call: out(_tag_assignment(app, call)[1]), ("entity_type", "entity_name", "tag_key")),
    _R("update_entity_tag_assignment", "PATCH", "entity-tag-assignments/{}/{}/tags/{}", update_tag_assignment,
       ("entity_type", "entity_name", "tag_key")),
    _R("delete_entity_tag_assignment", "DELETE", "entity-tag-assignments/{}/{}/tags/{}", delete_tag_assignment,
       ("entity_type", "entity_name", "tag_key")),
    _R("list_entity_tag_assignments", "GET", "entity-tag-assignments/{}/{}/tags", list_tag_assignments,
       ("entity_type", "entity_name")),
    # agents and agent skills
    _R("create_agent", "POST", "agents", create_three_level(AGENT)),
    _R("get_agent", "GET", "agents/{}", _get_with_browse(AGENT), ("name",)),
    _R("update_agent", "PATCH", "agents/{}", update_by(AGENT), ("name",)),
    _R("delete_agent", "DELETE", "agents/{}", delete_by(AGENT), ("name",)),
    _R("list_agents", "GET", "agents", list_three_level(AGENT)),
    _R("create_agent_skill", "POST", "agent-skills", create_three_level(AGENT_SKILL)),
    _R("get_agent_skill", "GET", "agent-skills/{}", _get_with_browse(AGENT_SKILL), ("name",)),
    _R("update_agent_skill", "PATCH", "agent-skills/{}", update_by(AGENT_SKILL), ("name",)),
    _R("delete_agent_skill", "DELETE", "agent-skills/{}", delete_by(AGENT_SKILL), ("name",)),
    _R("list_agent_skills", "GET", "agent-skills", list_three_level(AGENT_SKILL)),
    # temporary credentials
    _R("generate_temporary_connection_credentials", "POST", "temporary-connection-credentials",
       connection_credentials),
    _R("generate_temporary_table_credentials", "POST", "temporary-table-credentials", table_credentials),
    _R("generate_temporary_volume_credentials", "POST", "temporary-volume-credentials", volume_credentials),
    _R("generate_temporary_path_credentials", "POST", "temporary-path-credentials", path_credentials),
    _R("generate_temporary_model_version_credentials", "POST", "temporary-model-version-credentials",
       model_version_credentials),
]
OPERATIONS: dict[str, tuple[str, str]] = {r.op: (r.method, r.template) for r in ROUTES}


# -- serving -------------------------------------------------------------------------------
class CatalogServer(AppServer):
    """`CatalogApp` served on a loopback port (see `AppServer`); its hooks are the application's."""

    def __init__(self, tls: bool = False, port: int = 0, host: str = "127.0.0.1", **app_options) -> None:
        super().__init__(CatalogApp(**app_options), tls=tls, port=port, host=host)

    page_size = app_setting("page_size")
    error_key = app_setting("error_key")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Run the local catalog server until interrupted.")
    parser.add_argument("--port", type=int, default=8080, help="TCP port on 127.0.0.1 (0: any free port)")
    parser.add_argument("--tls", action="store_true", help="HTTPS with HTTP/2; prints the CA file to trust")
    parser.add_argument("--prefix", default=DEFAULT_PREFIX, help="path of the API under the server root")
    parser.add_argument("--page-size", type=int, default=DEFAULT_PAGE_SIZE, help="items per listing page")
    args = parser.parse_args(argv)
    return run_standalone('catalog server', args.port, lambda: CatalogServer(tls=args.tls, port=args.port, prefix=args.prefix, page_size=args.page_size))


if __name__ == "__main__":
    sys.exit(main())
