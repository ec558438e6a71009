"""Emits the Python methods of the catalog's client classes from the
schema's `sdk.py` entries: per method a constant `engine::Method` (name, text
signature, parameter list with the request field each parameter fills, the
request fields the resource client fills from its name, the request's model
table) and one small function per operation that makes the operation's
request builder from a filled request and hands it to the engine.

Nothing per method is converted or sent here: the hand-written engine of
src/uc-client-py/engine.* binds the arguments, converts each one into its
request field with the model classes' conversions, fills the bound fields
and calls the operation's function, which runs the builder on the family
runtime and wraps the outcome.
"""
from __future__ import annotations

from dataclasses import dataclass

from google.protobuf import descriptor_pb2 as d

from emit_cpp import cpp_string, field_kind, qualified, table_fields
from emit_rest import Operation, Service, param_type, read_services
from model import Schema, SchemaError

ENGINE = "::uc_client_py::engine"
TEXT_KINDS = ("String", "OptionalString")


@dataclass
class PyMethod:
    cls: str
    name: str
    params: list[tuple[str, bool]]  # (name, required)
    bound: list[str]
    returns: str
    svc: Service
    op: Operation
    proto: str = ""

    @property
    def var(self) -> str:
        return f"m_{self.cls}_{self.name}"

    @property
    def doc(self) -> str:
        params = ", ".join(n if req else f"{n}=None" for n, req in self.params)
        return f"{self.name}($self{', ' + params if params else ''})\n--\n\n"


def parse_signature(text: str, where: str) -> list[tuple[str, bool]]:
    params: list[tuple[str, bool]] = []
    seen_optional = False
    for raw in filter(None, (p.strip() for p in text.split(","))):
        if raw.endswith("=None"):
            name, required = raw[: -len("=None")].strip(), False
            seen_optional = True
        elif "=" in raw:
            raise SchemaError(f"{where}: only None defaults are supported ({raw!r})")
        else:
            name, required = raw, True
            if seen_optional:
                raise SchemaError(f"{where}: required parameter {name} after an optional one")
        if not name.isidentifier():
            raise SchemaError(f"{where}: bad parameter name {name!r}")
        if any(name == n for n, _ in params):
            raise SchemaError(f"{where}: parameter {name} given twice")
        params.append((name, required))
    return params


def collect(schema: Schema, fds: d.FileDescriptorSet, opts, protos: list[str]) -> list[PyMethod]:
    files = {fp.name: fp for fp in fds.file}
    methods: list[PyMethod] = []
    seen: set[tuple[str, str]] = set()
    for proto in protos:
        for svc in read_services(schema, files[proto], opts):
            for op in svc.ops:
                for py in op.py:
                    where = f"{svc.name}.{op.rpc} ({py.cls}.{py.name})"
                    if (py.cls, py.name) in seen:
                        raise SchemaError(f"{where}: the method is defined twice")
                    seen.add((py.cls, py.name))
                    m = PyMethod(py.cls, py.name, parse_signature(py.signature, where), list(py.bound),
                                 py.returns, svc, op, proto)
                    check(schema, m, where)
                    methods.append(m)
    return methods


def field_named(op: Operation, name: str, where: str):
    for f in table_fields(op.request):
        if f.name == name:
            return f
    raise SchemaError(f"{where}: the request {op.request.name} has no field '{name}'")


MAX_PARAMS = 32  # the engine binds at most this many arguments (engine.cpp, kMaxParams)


def check(schema: Schema, m: PyMethod, where: str) -> None:
    names = [n for n, _ in m.params]
    if len(names) > MAX_PARAMS:
        raise SchemaError(f"{where}: more than {MAX_PARAMS} parameters")
    for n in names:
        field_named(m.op, n, where)
    for b in m.bound:
        if b in names:
            raise SchemaError(f"{where}: {b} is both a parameter and filled from the resource name")
        f = field_named(m.op, b, where)
        if field_kind(f, where) not in TEXT_KINDS:
            raise SchemaError(f"{where}: the bound field {b} must be a string")
    if m.cls == "UnityCatalogClient" and m.bound:
        raise SchemaError(f"{where}: UnityCatalogClient methods fill nothing from a name")
    if m.returns not in ("", "list"):
        raise SchemaError(f"{where}: returns must be empty or 'list'")
    if (m.returns == "list") != (m.op.page is not None):
        raise SchemaError(f"{where}: a method returns a list exactly when its operation is paged")
    by_cpp = {qualified(schema, msg.full_name): msg for msg in schema.messages.values()}
    result = m.op.reply_items if m.op.page is not None else m.op.reply
    if result and not by_cpp[result].py_class:
        raise SchemaError(f"{where}: {by_cpp[result].name} has no Python class")


def run_name(m: PyMethod) -> str:
    return f"run_{m.svc.directory}_{m.op.rpc}"


def part_name(proto: str) -> str:
    """The file of one schema file's methods: "client_uc_tables_v1_tables.gen.cpp"."""
    return "client_" + proto[: -len(".proto")].replace("/", "_") + ".gen.cpp"


def emit(schema: Schema, fds: d.FileDescriptorSet, opts, protos: list[str]) -> dict[str, str]:
    """Every output file by name: one per schema file with its operations'
    functions and its methods' constants (split so that the builders'
    coroutines compile in parallel), and "client.gen.cpp" with each class's
    method table."""
    methods = collect(schema, fds, opts, protos)
    files = {part_name(p): emit_part(schema, p, [m for m in methods if m.proto == p]) for p in protos}
    files["client.gen.cpp"] = emit_tables(methods)
    return files


def emit_part(schema: Schema, proto: str, methods: list[PyMethod]) -> str:
    stem = proto[: -len(".proto")]
    out = [
        f"// Generated by codegen/generate.py from {proto}: its Python client methods. Do not edit.",
        '#include "uc-client-py/engine_send.hpp"',
        f'#include "uc_rest/{stem}.gen.hpp"',
        "",
        "namespace uc_client_py::engine {",
        "namespace {",
        "",
    ]
    done: set[str] = set()
    for m in methods:
        run = run_name(m)
        if run in done:
            continue
        done.add(run)
        ns = f"::uc_client::codegen::{m.svc.directory}"
        defaults = "".join(f", {param_type(schema, f, field_kind(f, m.op.rpc))}{{}}" for f in m.op.new_fields)
        out += [
            f"// {m.op.http_method} {m.op.path}",
            f"PyObject* {run}(const ::uc_client::detail::ServiceClientBase& service, void* request) {{",
            f"    using B = {ns}::{m.op.builder};",
            f"    B builder(B::Service(service.state()){defaults});",
            f"    builder.request = std::move(*static_cast<B::Request*>(request));",
            f"    return send(std::move(builder));",
            "}",
            "",
        ]
    for m in methods:
        fields = table_fields(m.op.request)
        index = {f.name: i for i, f in enumerate(fields)}
        v = m.var
        if m.params:
            out.append(f"const char* const {v}_names[] = {{{', '.join(cpp_string(n) for n, _ in m.params)}}};")
            out.append(f"const std::uint16_t {v}_fields[] = {{{', '.join(str(index[n]) for n, _ in m.params)}}};")
        if m.bound:
            out.append(f"const std::uint16_t {v}_bound[] = {{{', '.join(str(index[b]) for b in m.bound)}}};")
    out += ["", "}  // namespace", ""]
    for m in methods:
        req = qualified(schema, m.op.request.full_name)
        v = m.var
        required = sum(1 for _, r in m.params if r)
        out.append(f"extern const Method {v};")
        out.append(
            f"const Method {v}{{{cpp_string(m.name)}, {cpp_string(m.doc)}, "
            f"{{{cpp_string(m.name)}, {v + '_names' if m.params else 'nullptr'}, {len(m.params)}, {required}}}, "
            f"{v + '_fields' if m.params else 'nullptr'}, &message_table(static_cast<const {req}*>(nullptr)), "
            f"{v + '_bound' if m.bound else 'nullptr'}, {len(m.bound)}, &{run_name(m)}}};"
        )
    out += ["", "}  // namespace uc_client_py::engine", ""]
    return "\n".join(out)


def emit_tables(methods: list[PyMethod]) -> str:
    out = [
        "// Generated by codegen/generate.py: the catalog client classes' method tables. Do not edit.",
        '#include <iterator>',
        "",
        '#include "uc-client-py/engine.hpp"',
        "",
        "namespace uc_client_py::engine {",
        "",
    ]
    out += [f"extern const Method {m.var};" for m in methods]
    out += ["", "namespace {", ""]
    classes: dict[str, list[PyMethod]] = {}
    for m in methods:
        classes.setdefault(m.cls, []).append(m)
    for cls, ms in classes.items():
        out.append(f"const MethodEntry {cls}_methods[] = {{")
        for m in ms:
            if m.params:
                out.append(f"    {{&{m.var}, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>("
                           f"&entry<&{m.var}>)), METH_FASTCALL | METH_KEYWORDS}},")
            else:
                out.append(f"    {{&{m.var}, &entry_noargs<&{m.var}>, METH_NOARGS}},")
        out.append("};")
    out += ["", "}  // namespace", "", "extern const MethodSet method_sets[] = {"]
    for cls, ms in classes.items():
        out.append(f"    {{{cpp_string(cls)}, {cls}_methods, std::size({cls}_methods)}},")
    out += [
        "};",
        "extern const std::size_t method_set_count = std::size(method_sets);",
        "",
        "}  // namespace uc_client_py::engine",
        "",
    ]
    return "\n".join(out)
