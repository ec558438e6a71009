"""Emits the Python methods of a family's client classes from the schema's
`sdk.py` entries (or the family's `py_methods` setting): per method a
constant `rest::py::Method` (parameter list with the request field each
parameter fills, the request fields the resource client fills from its
name, and the operation's row of the operation table, emit_rest.py), and per
class its method table (name, entry, flags, text signature).

Nothing per method is converted or sent here, and no code runs per
operation: the REST families' one method engine (src/rest/py_method.hpp,
over the generic binding of src/common/py/method.*) binds the arguments,
converts each one into its request field with the model classes'
conversions, has the family fill the bound fields (its traits, `Traits` in
the family's `py_namespace`, declared in <py_dir>/engine.hpp) and runs the
row through the family's one pipeline.
"""
from __future__ import annotations

from dataclasses import dataclass

from emit_cpp import cpp_string, field_kind, qualified, table_fields
from emit_rest import Operation, RestService, desc_type, read_services
from family import Family, family as family_named
from model import Schema, SchemaError

TEXT_KINDS = ("String", "OptionalString")


@dataclass
class PyMethod:
    cls: str
    name: str
    params: list[tuple[str, bool]]  # (name, required)
    bound: list[str]
    returns: str
    svc: RestService
    op: Operation
    proto: str = ""

    @property
    def var(self) -> str:
        return f"m_{self.cls}_{self.name}"

    def callable(self, fam: Family) -> str:
        """The method as its binding errors name it."""
        return f"{self.cls}.{self.name}" if fam.py_qualified_errors else self.name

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


def collect(schema: Schema, fam: Family, opts, protos: list[str]) -> list[PyMethod]:
    methods: list[PyMethod] = []
    seen: set[tuple[str, str]] = set()
    for proto in protos:
        for svc in read_services(schema, proto, opts):
            for op in svc.ops:
                for py in op.py:
                    where = f"{svc.name}.{op.rpc} ({py.cls}.{py.name})"
                    if (py.cls, py.name) in seen:
                        raise SchemaError(f"{where}: the method is defined twice")
                    seen.add((py.cls, py.name))
                    m = PyMethod(py.cls, py.name, parse_signature(py.signature, where), list(py.bound),
                                 py.returns, svc, op, proto)
                    check(schema, fam, m, where)
                    methods.append(m)
    return methods


def field_named(op: Operation, name: str, where: str):
    for f in table_fields(op.request):
        if f.name == name:
            return f
    raise SchemaError(f"{where}: the request {op.request.name} has no field '{name}'")


MAX_PARAMS = 32  # the engine binds at most this many arguments (common/py/method.hpp, kMaxMethodParams)


def check(schema: Schema, fam: Family, m: PyMethod, where: str) -> None:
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
    if m.cls == fam.root_class and m.bound:
        raise SchemaError(f"{where}: {fam.root_class} methods fill nothing from a name")
    if m.returns not in ("", "list"):
        raise SchemaError(f"{where}: returns must be empty or 'list'")
    if (m.returns == "list") != (m.op.page is not None):
        raise SchemaError(f"{where}: a method returns a list exactly when its operation is paged")
    by_cpp = {qualified(schema, msg.full_name): msg for msg in schema.messages.values()}
    result = m.op.reply_items if m.op.page is not None else m.op.reply
    if result and not by_cpp[result].py_class:
        raise SchemaError(f"{where}: {by_cpp[result].name} has no Python class")


def emit(schema: Schema, opts, family: str, protos: list[str]) -> dict[str, str]:
    """Every output file by name: "client.gen.cpp" with each method's
    constant and each class's method table."""
    fam = family_named(family)
    if not any(len(rpc.options.Extensions[opts.py]) for p in protos for svc in schema.file(p).services
               for rpc in svc.rpcs):
        return {"client.gen.cpp": emit_tables(fam, [])}
    methods = collect(schema, fam, opts, protos)
    return {"client.gen.cpp": emit_tables(fam, methods)}


def emit_tables(fam: Family, methods: list[PyMethod]) -> str:
    if not methods:
        # A family whose classes the schema gives no methods (yet).
        return "// Generated by codegen/generate.py: the family's schema gives its client classes no methods.\n"
    out = [
        "// Generated by codegen/generate.py: the client classes' methods and method tables. Do not edit.",
        "#include <cstdint>",
        "#include <iterator>",
        "",
        f'#include "{fam.py_dir}/engine.hpp"',
        "",
        "// The rows of the operation table that the methods run (defined with the REST layer).",
    ]
    ops: dict[str, list[Operation]] = {}
    for m in methods:
        row = ops.setdefault(m.svc.namespace(fam), [])
        if m.op not in row:
            row.append(m.op)
    for ns, rows in ops.items():
        out.append(f"namespace {ns} {{")
        out += [f"extern const {desc_type(fam)} {op.symbol};" for op in rows]
        out.append("}")
    out += ["", f"namespace {fam.py_namespace} {{", "namespace {", ""]
    for m in methods:
        fields = table_fields(m.op.request)
        index = {f.name: i for i, f in enumerate(fields)}
        v = m.var
        if m.params:
            out.append(f"const char* const {v}_names[] = {{{', '.join(cpp_string(n) for n, _ in m.params)}}};")
            out.append(f"const std::uint16_t {v}_fields[] = {{{', '.join(str(index[n]) for n, _ in m.params)}}};")
        if m.bound:
            out.append(f"const std::uint16_t {v}_bound[] = {{{', '.join(str(index[b]) for b in m.bound)}}};")
        required = sum(1 for _, r in m.params if r)
        out.append(
            f"const ::rest::py::Method {v}{{"
            f"{{{{{cpp_string(m.callable(fam))}, {v + '_names' if m.params else 'nullptr'}, {len(m.params)}, "
            f"{required}}}, {v + '_fields' if m.params else 'nullptr'}}}, "
            f"{v + '_bound' if m.bound else 'nullptr'}, {len(m.bound)}, &::{m.svc.namespace(fam)}::{m.op.symbol}}};"
        )
    out.append("")
    classes: dict[str, list[PyMethod]] = {}
    for m in methods:
        classes.setdefault(m.cls, []).append(m)
    for cls, ms in classes.items():
        out.append(f"const PyMethodDef {cls}_methods[] = {{")
        for m in ms:
            if m.params:
                out.append(f"    {{{cpp_string(m.name)}, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>("
                           f"&::rest::py::entry<Traits, &{m.var}>)), METH_FASTCALL | METH_KEYWORDS, "
                           f"{cpp_string(m.doc)}}},")
            else:
                out.append(f"    {{{cpp_string(m.name)}, &::rest::py::entry_noargs<Traits, &{m.var}>, METH_NOARGS, "
                           f"{cpp_string(m.doc)}}},")
        out.append("};")
    out += ["", "}  // namespace", "", "extern const ::common::py::MethodSet method_sets[] = {"]
    for cls, ms in classes.items():
        out.append(f"    {{{cpp_string(cls)}, {cls}_methods, std::size({cls}_methods)}},")
    out += [
        "};",
        "extern const std::size_t method_set_count = std::size(method_sets);",
        "",
        f"}}  // namespace {fam.py_namespace}",
        "",
    ]
    return "\n".join(out)
