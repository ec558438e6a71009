"""Emits a family's REST layer from the services of the schema.

Operations are data: each operation becomes one row of the operation table,
a constant `OperationDesc` (method, path template with the request fields
that fill it, query keys, body, the request's and reply's message tables,
the paging fields), which the one type-erased pipeline (src/rest/pipeline.hpp)
runs with the family's traits (`rest_traits` in codegen/family.py). The
generated sources hold those rows only; the Python methods point at them
directly.

The native C++ API stays typed, as thin front doors over the rows, all in
the headers (nothing is instantiated unless a caller uses it): per service a
per-service client (one method per operation) and per operation a request
builder (the per-service client, the request message, `with_` setters,
`prepare()`, `send()`, over `rest::Builder` or `rest::PagedBuilder` of
src/rest/builder.hpp); and, in the family index, the root client's entry
points that hand out builders.
"""
from __future__ import annotations

import re
from dataclasses import dataclass, field as dc_field

from emit_cpp import M, cpp_ident, cpp_type, field_kind, qualified, table_fields
from family import Family, family as family_named
from model import Field, Message, Schema, SchemaError, ext

EMPTY = ".google.protobuf.Empty"
METHODS = {"GET", "POST", "PATCH", "DELETE"}


def snake(name: str) -> str:
    return re.sub(r"(?<=[a-z0-9])([A-Z])", r"_\1", name).lower()


@dataclass
class Operation:
    rpc: str                 # "GetSchema"
    method_name: str         # "get_schema"
    builder: str             # "GetSchemaBuilder"
    http_method: str
    path: str                # template with "{}"
    path_fields: list[Field]
    query: list[tuple[Field, bool]]
    body: bool
    new_fields: list[Field]
    request: Message
    reply: str               # C++ type of the reply, or "" for none
    reply_message: Message | None = None
    page: object = None      # sdk.Paging, when the listing streams
    py: list = dc_field(default_factory=list)
    reply_items: str = ""    # C++ type of a paged listing's items

    @property
    def symbol(self) -> str:
        """The name of the operation's row (in its service's namespace)."""
        return f"k{self.rpc}"


@dataclass
class RestService:
    name: str
    client: str              # per-service client type
    directory: str
    ops: list[Operation] = dc_field(default_factory=list)

    def namespace(self, fam: Family) -> str:
        return f"{fam.generated_ns}::{self.directory}"


def field_of(m: Message, name: str, where: str) -> Field:
    for f in m.fields:
        if f.name == name:
            return f
    raise SchemaError(f"{where}: the request {m.name} has no field '{name}'")


def field_index(m: Message, f: Field) -> int:
    return table_fields(m).index(f)


def read_services(schema: Schema, proto: str, opts) -> list[RestService]:
    """The REST operations of one schema file's services (`sdk.op` of every rpc)."""
    services = []
    for sv in schema.file(proto).services:
        svc = RestService(sv.name, sv.client, sv.directory)
        for rpc in sv.rpcs:
            where = f"{sv.name}.{rpc.name}"
            op = ext(rpc.options, opts, "op")
            if op is None:
                raise SchemaError(f"{where}: no sdk.op annotation")
            request = schema.messages.get(rpc.input_type)
            if request is None:
                raise SchemaError(f"{where}: unknown request {rpc.input_type}")
            if request.oneofs:
                raise SchemaError(f"{where}: request messages with a oneof are not supported")
            if op.method not in METHODS:
                raise SchemaError(f"{where}: method {op.method!r}")
            path_fields = []

            def placeholder(match: re.Match) -> str:
                f = field_of(request, match.group(1), where)
                if field_kind(f, where) not in ("String", "Int64", "Int32"):
                    raise SchemaError(f"{where}: path field {f.name} must be a string or an integer")
                path_fields.append(f)
                return "{}"

            path = re.sub(r"\{([a-z0-9_]+)\}", placeholder, op.path)
            query = []
            for q in op.query:
                f = field_of(request, q.field, where)
                kind = field_kind(f, where)
                if q.always and kind != "String":
                    raise SchemaError(f"{where}: query key {f.name} marked always must be a plain string")
                if not q.always and not kind.startswith("Optional"):
                    raise SchemaError(f"{where}: query key {f.name} must be optional or marked always")
                query.append((f, q.always))
            if op.body not in ("", "*"):
                raise SchemaError(f"{where}: body must be '*' or empty")
            new_fields = [field_of(request, n, where) for n in op.builder_new]
            reply_message = None if rpc.output_type == EMPTY else schema.messages[rpc.output_type]
            reply = "" if reply_message is None else qualified(schema, rpc.output_type)
            page = op.page if op.HasField("page") else None
            reply_items = ""
            if page is not None:
                if reply_message is None:
                    raise SchemaError(f"{where}: a paged listing must have a reply")
                tok = field_of(request, page.page_token, where)
                if field_kind(tok, where) != "OptionalString":
                    raise SchemaError(f"{where}: the page token field must be an optional string")
                mr = field_of(request, page.max_results, where)
                if field_kind(mr, where) != "OptionalInt32":
                    raise SchemaError(f"{where}: the budget field must be an optional int32")
                items = field_of(reply_message, page.items, where)
                if field_kind(items, where) != "MessageList":
                    raise SchemaError(f"{where}: the items field must be a list of messages")
                nxt = field_of(reply_message, page.next_page_token, where)
                if field_kind(nxt, where) not in ("OptionalString", "String"):
                    raise SchemaError(f"{where}: the next page token field must be a string")
                reply_items = qualified(schema, items.type_name)
            py = list(rpc.options.Extensions[opts.py])
            svc.ops.append(Operation(rpc.name, snake(rpc.name), rpc.name + "Builder", op.method, path, path_fields,
                                     query, op.body == "*", new_fields, request, reply, reply_message, page, py,
                                     reply_items))
        services.append(svc)
    return services


def param_type(schema: Schema, f: Field, kind: str) -> str:
    """Type of a `new` argument or setter value for a field."""
    if kind == "Map":
        return f"{M}::StringMap"
    if kind.startswith("Optional") and kind != "OptionalEnum":
        base = cpp_type(schema, f, kind)
        return base[len("std::optional<"):-1]
    if kind == "OptionalEnum":
        return f"{M}::OpenEnum<{qualified(schema, f.type_name)}>"
    if kind == "Message":
        return qualified(schema, f.type_name)
    return cpp_type(schema, f, kind)


def assign(schema: Schema, f: Field, kind: str, value: str) -> str:
    member = f"request.{cpp_ident(f.name)}"
    if kind == "Message":
        return f"{member}.set(std::move({value}));"
    return f"{member} = std::move({value});"


REST = "::rest"


def desc_type(fam: Family) -> str:
    return f"{REST}::OperationDesc"


def emit_file(schema: Schema, proto: str, opts, fam: Family, stem: str) -> tuple[str, str]:
    services = read_services(schema, proto, opts)
    h = [
        f"// Generated by codegen/generate.py from {proto}. Do not edit.",
        "#pragma once",
        "",
        "#include <cstdint>",
        "#include <optional>",
        "#include <string>",
        "#include <vector>",
        "",
        "#include <asio/awaitable.hpp>",
        "",
        f'#include "{fam.name}/{stem}.gen.hpp"',
        '#include "rest/builder.hpp"',
        f'#include "{fam.traits_header}"',
        "",
    ]
    for svc in services:
        h += emit_service_header(schema, fam, svc)
    return "\n".join(h) + "\n", emit_rows(schema, proto, fam, services)


def emit_service_header(schema: Schema, fam: Family, svc: RestService) -> list[str]:
    ns = svc.namespace(fam)
    h = [f"namespace {ns} {{", ""]
    h.append(f"// The rows of the operation table ({svc.name}).")
    for op in svc.ops:
        h.append(f"extern const {desc_type(fam)} {op.symbol};")
    h += ["", "inline namespace client {", ""]
    h.append(f"// The per-service client of {svc.name}: the base URL (path ending in \"/\") and the")
    h.append("// transport client. Each method runs one operation; the awaitable refers to the")
    h.append("// client and the request, which must outlive it.")
    h.append(f"class {svc.client} : public {REST}::ServiceClientBase {{")
    h.append("public:")
    h.append(f"    using {REST}::ServiceClientBase::ServiceClientBase;")
    for op in svc.ops:
        reply = op.reply or f"{REST}::Nothing"
        h.append(f"    asio::awaitable<{REST}::Result<{fam.traits}, {reply}>> {op.method_name}("
                 f"const {qualified(schema, op.request.full_name)}& request) const {{ "
                 f"return {REST}::call<{fam.traits}, {reply}>(*this, {op.symbol}, &request); }}")
    h.append("};")
    h += ["", "}  // namespace client", "", "inline namespace builders {", ""]
    for op in svc.ops:
        h += emit_builder(schema, fam, svc, op)
    h += ["}  // namespace builders", "", f"}}  // namespace {ns}", ""]
    return h


def emit_builder(schema: Schema, fam: Family, svc: RestService, op: Operation) -> list[str]:
    b = op.builder
    req = qualified(schema, op.request.full_name)
    if op.page is not None:
        p = op.page
        base = (f"{REST}::PagedBuilder<{fam.traits}, {b}, {svc.client}, {req}, {op.reply}, {op.reply_items}, "
                f"{op.symbol}, "
                f"&{req}::{cpp_ident(p.page_token)}, &{req}::{cpp_ident(p.max_results)}, "
                f"&{op.reply}::{cpp_ident(p.items)}, &{op.reply}::{cpp_ident(p.next_page_token)}>")
        short = "PagedBuilder"
    else:
        base = (f"{REST}::Builder<{fam.traits}, {b}, {svc.client}, {req}, {op.reply or REST + '::Nothing'}, "
                f"{op.symbol}>")
        short = "Builder"
    h = [f"// {op.http_method} {op.path}" + (" (paged)" if op.page is not None else "")]
    h.append(f"class {b} : public {base} {{")
    h.append("public:")
    params = [f"{svc.client} client"]
    for f in op.new_fields:
        kind = field_kind(f, op.rpc)
        params.append(f"{param_type(schema, f, kind)} {cpp_ident(f.name)}")
    h.append(f"    explicit {b}({', '.join(params)}) : {short}(std::move(client)) {{")
    for f in op.new_fields:
        kind = field_kind(f, op.rpc)
        h.append(f"        {assign(schema, f, kind, cpp_ident(f.name))}")
    h.append("    }")
    new_names = {f.name for f in op.new_fields}
    for f in table_fields(op.request):
        if f.name in new_names:
            continue
        kind = field_kind(f, op.rpc)
        name = cpp_ident(f.name)
        setter = f"with_{f.name}"
        if kind == "Map":
            h.append(f"    // Replaces the whole map (never merges); a key given twice keeps its later value.")
            h.append(f"    template <class Pairs>")
            h.append(f"    {b}& {setter}(const Pairs& pairs) & {{ request.{name} = {REST}::make_map(pairs); return *this; }}")
            h.append(f"    template <class Pairs>")
            h.append(f"    {b}&& {setter}(const Pairs& pairs) && {{ request.{name} = {REST}::make_map(pairs); return std::move(*this); }}")
            continue
        t = param_type(schema, f, kind)
        stmt = assign(schema, f, kind, "value")
        h.append(f"    {b}& {setter}({t} value) & {{ {stmt} return *this; }}")
        h.append(f"    {b}&& {setter}({t} value) && {{ {stmt} return std::move(*this); }}")
    h.append("};")
    h.append("")
    return h


def cpp_str(s: str) -> str:
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def table_ref(schema: Schema, m: Message) -> str:
    return f"&{qualified(schema, m.full_name)}_message_table"


def model_headers(schema: Schema, fam: Family, services: list[RestService]) -> list[str]:
    """The model headers that declare the tables the rows point at."""
    where = {m.full_name: f.name for f in schema.files.values() for m in f.messages}
    files = []
    for svc in services:
        for op in svc.ops:
            for m in (op.request, op.reply_message):
                if m is not None and where[m.full_name] not in files:
                    files.append(where[m.full_name])
    return [f'#include "{fam.name}/{name[: -len(".proto")]}.gen.hpp"' for name in files]


def emit_rows(schema: Schema, proto: str, fam: Family, services: list[RestService]) -> str:
    c = [
        f"// Generated by codegen/generate.py from {proto}: its rows of the operation table. Do not edit.",
        "#include <cstdint>",
        "",
        '#include "rest/operation.hpp"',
        *model_headers(schema, fam, services),
        "",
    ]
    for svc in services:
        ns = svc.namespace(fam)
        c += [f"namespace {ns} {{", "", "namespace {", ""]
        for op in svc.ops:
            k = op.symbol
            if op.path_fields:
                idx = ", ".join(str(field_index(op.request, f)) for f in op.path_fields)
                c.append(f"constexpr std::uint16_t {k}Path[] = {{{idx}}};")
            if op.query:
                keys = ", ".join(f"{{{field_index(op.request, f)}, {'true' if always else 'false'}}}"
                                 for f, always in op.query)
                c.append(f"constexpr {REST}::QueryKey {k}Query[] = {{{keys}}};")
            if op.page is not None:
                p = op.page
                rows = [field_index(op.request, field_of(op.request, p.page_token, op.rpc)),
                        field_index(op.request, field_of(op.request, p.max_results, op.rpc)),
                        field_index(op.reply_message, field_of(op.reply_message, p.items, op.rpc)),
                        field_index(op.reply_message, field_of(op.reply_message, p.next_page_token, op.rpc))]
                c.append(f"constexpr {REST}::Paging {k}Paging{{{', '.join(map(str, rows))}}};")
        c += ["", "}  // namespace", ""]
        for op in svc.ops:
            k = op.symbol
            c.append(f"extern const {desc_type(fam)} {k};")
            c.append(f"const {desc_type(fam)} {k}{{{cpp_str(op.http_method)}, {cpp_str(op.path)}, "
                     f"{k + 'Path' if op.path_fields else 'nullptr'}, {len(op.path_fields)}, "
                     f"{k + 'Query' if op.query else 'nullptr'}, {len(op.query)}, {'true' if op.body else 'false'}, "
                     f"{table_ref(schema, op.request)}, "
                     f"{table_ref(schema, op.reply_message) if op.reply_message is not None else 'nullptr'}, "
                     f"{'&' + k + 'Paging' if op.page is not None else 'nullptr'}}};")
        c += ["", f"}}  // namespace {ns}", ""]
    return "\n".join(c)


def emit_index(schema: Schema, fam: Family, all_services: list[tuple[str, RestService]]) -> tuple[str, str]:
    """The root client's entry points that hand out builders: one per
    Python method of the root class, taking the builder's `new` arguments
    in order."""
    cls = fam.entry_points
    inner = f"{fam.generated_ns}::client"
    h = [
        "// Generated by codegen/generate.py. Do not edit.",
        "#pragma once",
        "",
    ]
    for stem in dict.fromkeys(stem for stem, _ in all_services):
        h.append(f'#include "{fam.rest_folder}/{stem}.gen.hpp"')
    h += [
        "",
        f"namespace {inner} {{",
        "",
        f"// The entry points of {fam.root_class} that hand out request builders.",
        "// Each makes a fresh per-service client from copies of the base URL and",
        "// the transport client and fills the builder's required fields.",
        f"class {cls} {{",
        "public:",
        f"    {cls}(::dezudad_http::CloudClient client, ::common::url::Url base_url);",
        "    const ::common::url::Url& base_url() const { return base_url_; }",
        "    const ::dezudad_http::CloudClient& cloud_client() const { return client_; }",
        "",
    ]
    c = [
        "// Generated by codegen/generate.py. Do not edit.",
        f'#include "{fam.rest_folder}/index.gen.hpp"',
        "",
        f"namespace {inner} {{",
        "",
        f"{cls}::{cls}(::dezudad_http::CloudClient client, ::common::url::Url base_url)",
        "    : client_(std::move(client)), base_url_(std::move(base_url)) {",
        "    ::common::url::ensure_trailing_slash(base_url_);",
        "}",
        "",
    ]
    seen = set()
    for _, svc in all_services:
        ns = "::" + svc.namespace(fam)
        for op in svc.ops:
            for py in op.py:
                if py.cls != fam.root_class or py.name in seen:
                    continue
                seen.add(py.name)
                params, args = [], []
                for f in op.new_fields:
                    kind = field_kind(f, op.rpc)
                    params.append(f"{param_type(schema, f, kind)} {cpp_ident(f.name)}")
                    args.append(f"std::move({cpp_ident(f.name)})")
                ret = f"{ns}::{op.builder}"
                h.append(f"    {ret} {py.name}({', '.join(params)}) const;")
                c.append(f"{ret} {cls}::{py.name}({', '.join(params)}) const {{")
                c.append(f"    return {ret}({ns}::{svc.client}(client_, base_url_){''.join(', ' + a for a in args)});")
                c.append("}")
                c.append("")
    h += [
        "",
        "protected:",
        "    ::dezudad_http::CloudClient client_;",
        "    ::common::url::Url base_url_;",
        "};",
        "",
        f"}}  // namespace {inner}",
        "",
    ]
    c += [f"}}  // namespace {inner}", ""]
    return "\n".join(h), "\n".join(c)


def generate(schema: Schema, opts, rest_folder: str, model_family: str, protos: list[str]) -> dict[str, str]:
    """Every output file of the REST layer, by path relative to the output folder."""
    fam = family_named(model_family)
    if not fam.rest_traits:
        raise SchemaError(f"{model_family} names no REST traits (rest_traits in codegen/family.py)")
    if fam.rest_folder != rest_folder:
        raise SchemaError(f"the REST layer of {model_family} is generated into {fam.rest_folder}, not {rest_folder}")
    out: dict[str, str] = {}
    all_services: list[tuple[str, RestService]] = []
    for proto in protos:
        stem = proto[: -len(".proto")]
        hpp, cpp = emit_file(schema, proto, opts, fam, stem)
        out[stem + ".gen.hpp"] = hpp
        out[stem + ".gen.cpp"] = cpp
        for svc in read_services(schema, proto, opts):
            all_services.append((stem, svc))
    hpp, cpp = emit_index(schema, fam, all_services)
    out["index.gen.hpp"] = hpp
    out["index.gen.cpp"] = cpp
    return out
