"""Emits the catalog's REST layer from the services of the schema: per
service a per-service client (one method per operation) and one request
builder per operation; and, in the family index, the catalog client's entry
points that hand out builders.

Each operation becomes a constant `OperationDesc` (method, path template with
the request fields that fill it, query keys) that the hand-written pipeline
(src/uc-client/pipeline.hpp) runs; the builders are thin typed holders of a
per-service client and a request message with `with_` setters and `send()`.
"""
from __future__ import annotations

import re
from dataclasses import dataclass, field as dc_field

from google.protobuf import descriptor_pb2 as d

from emit_cpp import M, cpp_ident, cpp_type, field_kind, qualified, table_fields
from model import Field, Message, Schema, SchemaError, ext

EMPTY = ".google.protobuf.Empty"
NS = "::uc_client"
DETAIL = "::uc_client::detail"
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
    page: object = None      # sdk.Paging, when the listing streams
    py: list = dc_field(default_factory=list)
    reply_items: str = ""    # C++ type of a paged listing's items


@dataclass
class Service:
    name: str
    client: str              # per-service client type
    directory: str
    ops: list[Operation] = dc_field(default_factory=list)


def field_of(m: Message, name: str, where: str) -> Field:
    for f in m.fields:
        if f.name == name:
            return f
    raise SchemaError(f"{where}: the request {m.name} has no field '{name}'")


def field_index(m: Message, f: Field) -> int:
    return table_fields(m).index(f)


def read_services(schema: Schema, fp: d.FileDescriptorProto, opts) -> list[Service]:
    stem = fp.name.rsplit("/", 1)[-1][: -len(".proto")]
    services = []
    for sp in fp.service:
        client = ext(sp.options, opts, "service_client", "") or sp.name + "Client"
        directory = ext(sp.options, opts, "service_dir", "") or stem
        svc = Service(sp.name, client, directory)
        for mp in sp.method:
            where = f"{sp.name}.{mp.name}"
            op = ext(mp.options, opts, "op")
            if op is None:
                raise SchemaError(f"{where}: no sdk.op annotation")
            request = schema.messages.get(mp.input_type)
            if request is None:
                raise SchemaError(f"{where}: unknown request {mp.input_type}")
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
            reply = "" if mp.output_type == EMPTY else qualified(schema, mp.output_type)
            page = op.page if op.HasField("page") else None
            reply_items = ""
            if page is not None:
                reply_msg = schema.messages[mp.output_type]
                field_of(request, page.page_token, where)
                mr = field_of(request, page.max_results, where)
                if field_kind(mr, where) != "OptionalInt32":
                    raise SchemaError(f"{where}: the budget field must be an optional int32")
                items = field_of(reply_msg, page.items, where)
                if field_kind(items, where) != "MessageList":
                    raise SchemaError(f"{where}: the items field must be a list of messages")
                field_of(reply_msg, page.next_page_token, where)
                reply_items = qualified(schema, items.type_name)
            py = list(mp.options.Extensions[opts.py])
            svc.ops.append(Operation(mp.name, snake(mp.name), mp.name + "Builder", op.method, path, path_fields,
                                     query, op.body == "*", new_fields, request, reply, page, py, reply_items))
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


def output_type(op: Operation) -> str:
    if op.page is not None:
        item = items_type(op)
        return f"std::vector<{item}>"
    return op.reply or f"{NS}::Nothing"


def items_type(op: Operation) -> str:
    return op.reply_items


def emit_file(schema: Schema, fp: d.FileDescriptorProto, opts, family: str, model_family: str,
              stem: str) -> tuple[str, str]:
    services = read_services(schema, fp, opts)
    h = [
        f"// Generated by codegen/generate.py from {fp.name}. Do not edit.",
        "#pragma once",
        "",
        "#include <cstdint>",
        "#include <optional>",
        "#include <string>",
        "#include <vector>",
        "",
        "#include <asio/awaitable.hpp>",
        "",
        f'#include "{model_family}/{stem}.gen.hpp"',
        '#include "uc-client/builder_support.hpp"',
        "",
    ]
    c = [
        f"// Generated by codegen/generate.py from {fp.name}. Do not edit.",
        f'#include "{family}/{stem}.gen.hpp"',
        "",
    ]
    for svc in services:
        h += emit_service_header(schema, svc)
        c += emit_service_source(schema, svc)
    return "\n".join(h) + "\n", "\n".join(c) + "\n"


def emit_service_header(schema: Schema, svc: Service) -> list[str]:
    ns = f"uc_client::codegen::{svc.directory}"
    h = [f"namespace {ns} {{", "", "inline namespace client {", ""]
    h.append(f"// The per-service client of {svc.name}: the base URL (path ending in \"/\") and the")
    h.append("// transport client. Each method runs one operation; the awaitable refers to the")
    h.append("// client and the request, which must outlive it.")
    h.append(f"class {svc.client} : public {DETAIL}::ServiceClientBase {{")
    h.append("public:")
    h.append(f"    using {DETAIL}::ServiceClientBase::ServiceClientBase;")
    for op in svc.ops:
        reply = op.reply or f"{NS}::Nothing"
        h.append(f"    asio::awaitable<{NS}::Result<{reply}>> {op.method_name}("
                 f"const {qualified(schema, op.request.full_name)}& request) const;")
    h.append("};")
    h += ["", "}  // namespace client", "", "inline namespace builders {", ""]
    for op in svc.ops:
        h += emit_builder(schema, svc, op)
    h += ["}  // namespace builders", "", f"}}  // namespace {ns}", ""]
    return h


def emit_builder(schema: Schema, svc: Service, op: Operation) -> list[str]:
    b = op.builder
    req = qualified(schema, op.request.full_name)
    out = output_type(op)
    h = [f"// {op.http_method} {op.path}" + (" (paged)" if op.page is not None else "")]
    h.append(f"class {b} {{")
    h.append("public:")
    h.append(f"    using Service = {svc.client};")
    h.append(f"    using Request = {req};")
    h.append(f"    using Reply = {op.reply or NS + '::Nothing'};")
    h.append(f"    // What `send` gives: the reply, Nothing, or for a paged listing every item.")
    h.append(f"    using Output = {out};")
    params = [f"{svc.client} client"]
    inits = []
    for f in op.new_fields:
        kind = field_kind(f, op.rpc)
        params.append(f"{param_type(schema, f, kind)} {cpp_ident(f.name)}")
    h.append(f"    explicit {b}({', '.join(params)})")
    h.append("        : client(std::move(client)) {")
    for f in op.new_fields:
        kind = field_kind(f, op.rpc)
        h.append(f"        {assign(schema, f, kind, cpp_ident(f.name))}")
    h.append("    }")
    h.append("")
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
            h.append(f"    {b}& {setter}(const Pairs& pairs) & {{ request.{name} = {DETAIL}::make_map(pairs); return *this; }}")
            h.append(f"    template <class Pairs>")
            h.append(f"    {b}&& {setter}(const Pairs& pairs) && {{ request.{name} = {DETAIL}::make_map(pairs); return std::move(*this); }}")
            continue
        t = param_type(schema, f, kind)
        stmt = assign(schema, f, kind, "value")
        h.append(f"    {b}& {setter}({t} value) & {{ {stmt} return *this; }}")
        h.append(f"    {b}&& {setter}({t} value) && {{ {stmt} return std::move(*this); }}")
    h.append(f"    // The HTTP request this builder sends (URL with its query, body), unsent.")
    h.append(f"    {NS}::Result<::dezudad_http::CloudRequestBuilder> prepare() const;")
    h.append("")
    if op.page is not None:
        page_t = op.reply
        items = cpp_ident(op.page.items)
        token = cpp_ident(op.page.page_token)
        budget = cpp_ident(op.page.max_results)
        nxt = cpp_ident(op.page.next_page_token)
        h.append(f"    // Paging: each page is one run of {svc.client}::{op.method_name}.")
        h.append(f"    using Page = {page_t};")
        h.append(f"    using Item = {op.reply_items};")
        h.append(f"    std::optional<std::int32_t> max_results() const {{ return request.{budget}; }}")
        h.append(f"    void set_page_token(std::optional<std::string> token) {{ request.{token} = std::move(token); }}")
        h.append(f"    asio::awaitable<{NS}::Result<Page>> fetch_page() const {{ return client.{op.method_name}(request); }}")
        h.append(f"    // One page request; its reply body as received (for readers that decode it themselves).")
        h.append(f"    asio::awaitable<{NS}::Result<std::string>> fetch_page_body() const;")
        h.append(f"    static std::vector<Item>& page_items(Page& page) {{ return page.{items}; }}")
        h.append(f"    static std::optional<std::string>& page_next_token(Page& page) {{ return page.{nxt}; }}")
        h.append(f"    // The items of every page, one by one; nothing is sent before the first pull.")
        h.append(f"    {NS}::paging::ItemStream<{b}> into_stream() &&;")
        h.append(f"    // Every item of every page, or the first error; the budget is `max_results`.")
        h.append(f"    asio::awaitable<{NS}::Result<Output>> send() &&;")
    else:
        h.append(f"    // Runs the operation once; consumes the builder.")
        h.append(f"    asio::awaitable<{NS}::Result<Output>> send() &&;")
        h.append(f"    // Runs the operation once; the awaitable refers to this builder, which must outlive it.")
        h.append(f"    asio::awaitable<{NS}::Result<Output>> send_ref() const {{ return client.{op.method_name}(request); }}")
    h.append("")
    h.append(f"    {svc.client} client;")
    h.append(f"    Request request{{}};")
    h.append("};")
    if op.page is not None:
        h.append(f"inline {NS}::paging::ItemStream<{b}> {b}::into_stream() && {{")
        h.append(f"    return {NS}::paging::ItemStream<{b}>(std::move(*this));")
        h.append("}")
        h.append(f"inline asio::awaitable<{NS}::Result<{b}::Output>> {b}::send() && {{")
        h.append(f"    return {NS}::paging::gather(std::move(*this));")
        h.append("}")
    h.append("")
    return h


def cpp_str(s: str) -> str:
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def emit_service_source(schema: Schema, svc: Service) -> list[str]:
    ns = f"uc_client::codegen::{svc.directory}"
    c = [f"namespace {ns} {{", "", "namespace {", ""]
    for op in svc.ops:
        k = f"k{op.rpc}"
        if op.path_fields:
            idx = ", ".join(str(field_index(op.request, f)) for f in op.path_fields)
            c.append(f"constexpr std::uint16_t {k}Path[] = {{{idx}}};")
        if op.query:
            keys = ", ".join(f"{{{field_index(op.request, f)}, {'true' if always else 'false'}}}"
                             for f, always in op.query)
            c.append(f"constexpr {DETAIL}::QueryKey {k}Query[] = {{{keys}}};")
        c.append(f"constexpr {DETAIL}::OperationDesc {k}{{{cpp_str(op.http_method)}, {cpp_str(op.path)}, "
                 f"{k + 'Path' if op.path_fields else 'nullptr'}, {len(op.path_fields)}, "
                 f"{k + 'Query' if op.query else 'nullptr'}, {len(op.query)}, {'true' if op.body else 'false'}}};")
        if op.page is None:
            out = output_type(op)
            c.append(f"asio::awaitable<{NS}::Result<{out}>> run_{op.method_name}({op.builder} b) {{")
            c.append(f"    co_return co_await b.client.{op.method_name}(b.request);")
            c.append("}")
        c.append("")
    c.append("}  // namespace")
    c.append("")
    for op in svc.ops:
        reply = op.reply or f"{NS}::Nothing"
        req = qualified(schema, op.request.full_name)
        c.append(f"asio::awaitable<{NS}::Result<{reply}>> {svc.client}::{op.method_name}(const {req}& request) const {{")
        c.append(f"    return {DETAIL}::call<{reply}>(*this, k{op.rpc}, request);")
        c.append("}")
        c.append(f"{NS}::Result<::dezudad_http::CloudRequestBuilder> {op.builder}::prepare() const {{")
        c.append(f"    return {DETAIL}::prepare(client, k{op.rpc}, &request, message_table(&request));")
        c.append("}")
        if op.page is not None:
            c.append(f"asio::awaitable<{NS}::Result<std::string>> {op.builder}::fetch_page_body() const {{")
            c.append(f"    return {DETAIL}::call<std::string>(client, k{op.rpc}, request);")
            c.append("}")
        if op.page is None:
            c.append(f"asio::awaitable<{NS}::Result<{op.builder}::Output>> {op.builder}::send() && {{")
            c.append(f"    return run_{op.method_name}(std::move(*this));")
            c.append("}")
        c.append("")
    c.append(f"}}  // namespace {ns}")
    c.append("")
    return c


def emit_index(schema: Schema, all_services: list[tuple[str, Service]], family: str) -> tuple[str, str]:
    """The catalog client's entry points that hand out builders: one per
    Python method of "UnityCatalogClient", taking the builder's `new`
    arguments in order."""
    h = [
        "// Generated by codegen/generate.py. Do not edit.",
        "#pragma once",
        "",
    ]
    for stem in dict.fromkeys(stem for stem, _ in all_services):
        h.append(f'#include "{family}/{stem}.gen.hpp"')
    h += [
        "",
        "namespace uc_client::codegen::client {",
        "",
        "// The entry points of the catalog client that hand out request builders.",
        "// Each makes a fresh per-service client from copies of the base URL and",
        "// the transport client and fills the builder's required fields.",
        "class UnityCatalogClientEntryPoints {",
        "public:",
        "    UnityCatalogClientEntryPoints(::dezudad_http::CloudClient client, ::common::url::Url base_url);",
        "    const ::common::url::Url& base_url() const { return base_url_; }",
        "    const ::dezudad_http::CloudClient& cloud_client() const { return client_; }",
        "",
    ]
    c = [
        "// Generated by codegen/generate.py. Do not edit.",
        f'#include "{family}/index.gen.hpp"',
        "",
        "namespace uc_client::codegen::client {",
        "",
        "UnityCatalogClientEntryPoints::UnityCatalogClientEntryPoints(::dezudad_http::CloudClient client,",
        "                                                             ::common::url::Url base_url)",
        "    : client_(std::move(client)), base_url_(std::move(base_url)) {",
        "    ::common::url::ensure_trailing_slash(base_url_);",
        "}",
        "",
    ]
    seen = set()
    for _, svc in all_services:
        ns = f"::uc_client::codegen::{svc.directory}"
        for op in svc.ops:
            for py in op.py:
                if py.cls != "UnityCatalogClient" or py.name in seen:
                    continue
                seen.add(py.name)
                params, args = [], []
                for f in op.new_fields:
                    kind = field_kind(f, op.rpc)
                    params.append(f"{param_type(schema, f, kind)} {cpp_ident(f.name)}")
                    args.append(f"std::move({cpp_ident(f.name)})")
                ret = f"{ns}::{op.builder}"
                h.append(f"    {ret} {py.name}({', '.join(params)}) const;")
                c.append(f"{ret} UnityCatalogClientEntryPoints::{py.name}({', '.join(params)}) const {{")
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
        "}  // namespace uc_client::codegen::client",
        "",
    ]
    c += ["}  // namespace uc_client::codegen::client", ""]
    return "\n".join(h), "\n".join(c)


def generate(schema: Schema, fds: d.FileDescriptorSet, opts, family: str, model_family: str,
             protos: list[str]) -> dict[str, str]:
    """Every output file of the REST layer, by path relative to the output folder."""
    files = {fp.name: fp for fp in fds.file}
    out: dict[str, str] = {}
    all_services: list[tuple[str, Service]] = []
    for proto in protos:
        stem = proto[: -len(".proto")]
        fp = files[proto]
        hpp, cpp = emit_file(schema, fp, opts, family, model_family, stem)
        out[stem + ".gen.hpp"] = hpp
        out[stem + ".gen.cpp"] = cpp
        for svc in read_services(schema, fp, opts):
            all_services.append((stem, svc))
    hpp, cpp = emit_index(schema, all_services, family)
    out["index.gen.hpp"] = hpp
    out["index.gen.cpp"] = cpp
    return out
