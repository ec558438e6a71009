"""Emits the C++ of one schema file: plain structs, and one constant table per
message and per enum that the hand-written engines of src/common/model/ walk.
No per-message logic is emitted: equality, debug text, JSON writing and
reading all go through the tables."""
from __future__ import annotations

from family import Family, family as family_settings
from model import Enum, Field, File, Message, Schema, SchemaError

CPP_SCALAR = {
    "string": "std::string",
    "bytes": "std::string",
    "bool": "bool",
    "int32": "std::int32_t",
    "int64": "std::int64_t",
    "uint32": "std::uint32_t",
    "uint64": "std::uint64_t",
    "float": "float",
    "double": "double",
}

# Names the C++ language or its headers reserve; a schema name that collides
# gets a trailing underscore in the generated code.
CPP_RESERVED = {
    "NULL", "using", "delete", "default", "new", "class", "namespace", "template",
    "operator", "private", "public", "protected", "register", "union", "friend",
    "virtual", "this", "typename", "auto", "bool", "char", "int", "long", "short",
    "signed", "unsigned", "void", "volatile", "const", "static", "struct", "switch",
    "case", "break", "continue", "return", "goto", "if", "else", "while", "for", "do",
    "try", "catch", "throw", "export", "extern", "inline", "mutable", "explicit",
    "EOF", "TRUE", "FALSE", "DOMAIN", "OVERFLOW", "UNDERFLOW", "linux", "unix",
    "and", "or", "not", "xor", "and_eq", "or_eq", "not_eq", "xor_eq", "bitand", "bitor",
    "compl", "concept", "requires", "co_await", "co_yield", "co_return", "constexpr",
    "consteval", "constinit", "decltype", "noexcept", "nullptr", "static_assert",
    "thread_local", "typeid", "alignas", "alignof", "char8_t", "char16_t", "char32_t",
    "wchar_t", "float", "double", "enum", "sizeof", "typedef", "dynamic_cast",
    "static_cast", "const_cast", "reinterpret_cast", "true", "false", "errno",
    "assert", "major", "minor", "stdin", "stdout", "stderr",
    # members every generated struct has
    "unknown_fields",
}

M = "::common::model"
J = "::common::json"

# FieldType of each protobuf type (common/model/table.hpp).
FIELD_TYPE = {
    "string": "String", "bytes": "Bytes", "bool": "Bool", "int32": "Int32", "sint32": "SInt32",
    "sfixed32": "SFixed32", "uint32": "UInt32", "fixed32": "Fixed32", "int64": "Int64", "sint64": "SInt64",
    "sfixed64": "SFixed64", "uint64": "UInt64", "fixed64": "Fixed64", "float": "Float", "double": "Double",
    "enum": "Enum", "message": "Message",
}

# The well-known messages written and read in a JSON form of their own
# (MessageTable::json_form).
JSON_FORM = {
    ".google.protobuf.Timestamp": "Timestamp",
    ".google.protobuf.Value": "Value",
    ".google.protobuf.Struct": "Struct",
    ".google.protobuf.ListValue": "ListValue",
}

KIND = {
    "String": "string", "OptionalString": "optional_string", "Bool": "boolean",
    "OptionalBool": "optional_bool", "Int32": "int32", "OptionalInt32": "optional_int32",
    "Int64": "int64", "OptionalInt64": "optional_int64", "Enum": "enumeration",
    "OptionalEnum": "optional_enum", "StringList": "string_list", "MessageList": "message_list",
    "Map": "string_map", "Message": "message",
}

KIND = {
    "string": "String", "bytes": "Bytes", "bool": "Bool", "int32": "Int32", "uint32": "UInt32", "int64": "Int64",
    "enum": "Enum",
}
OPT_KIND = {
    "string": "OptionalString", "bytes": "OptionalBytes", "bool": "OptionalBool", "int32": "OptionalInt32",
    "uint32": "OptionalUInt32", "int64": "OptionalInt64", "enum": "OptionalEnum",
}


def cpp_ident(name: str) -> str:
    return name + "_" if name in CPP_RESERVED else name


def namespace_of(package: str, schema: Schema | None = None) -> str:
    if schema is not None and package in schema.cpp_namespaces:
        return schema.cpp_namespaces[package]
    return "::".join(cpp_ident(p) for p in package.split("."))


def qualified(schema: Schema, type_name: str) -> str:
    """C++ name of a message or enum given its fully qualified proto name."""
    t = schema.messages.get(type_name) or schema.enums.get(type_name)
    if t is None:
        raise SchemaError(f"unknown type {type_name}")
    ns = namespace_of(t.package, schema)
    return f"::{ns}::{t.flat_name}" if ns else f"::{t.flat_name}"


def field_kind(f: Field, where: str, m: Message | None = None) -> str:
    """The engine's FieldKind of a field; refuses what the engines do not serve.
    The fields of a well-known message with a JSON form of its own
    (JSON_FORM) are served by that form."""
    if m is not None and m.full_name in JSON_FORM:
        return ""
    if f.map_key is not None:
        if f.map_key.kind != "string" or f.map_value.kind not in ("string", "message"):
            raise SchemaError(f"{where}: only maps of strings to strings or messages are supported")
        return "Map"
    if f.kind in ("float", "double", "uint64"):
        raise SchemaError(f"{where}: field type {f.kind} is not supported")
    if f.oneof is not None:
        if f.kind == "message":
            return "Message"
        if f.kind == "string":
            return "String"
        raise SchemaError(f"{where}: oneof members must be strings or messages")
    if f.repeated:
        if f.kind == "message":
            return "MessageList"
        if f.kind == "string":
            return "StringList"
        raise SchemaError(f"{where}: only lists of strings and of messages are supported")
    if f.kind == "message":
        return "Message"
    return OPT_KIND[f.kind] if f.optional else KIND[f.kind]


def list_type(schema: Schema) -> str:
    """The storage of a list of messages: the binary-codec families' messages
    come from the model's block cache (their `operator new`), and so does
    their lists' room (`MessageList`, the common::model::ListOf of such a
    message)."""
    return f"{M}::MessageList" if schema.binary_codec else "std::vector"


def cpp_type(schema: Schema, f: Field, kind: str = "") -> str:
    """The C++ storage of a field: by its type, cardinality and presence
    (common/model/table.hpp)."""
    if f.map_key is not None:
        if f.string_map:
            return f"{M}::StringMap"
        return f"{list_type(schema)}<{qualified(schema, f.map_entry)}>"
    if f.kind == "message":
        inner = qualified(schema, f.type_name)
        if f.repeated:
            return f"{list_type(schema)}<{inner}>"
        return f"{M}::OptionalMessage<{inner}>"
    if f.kind == "enum":
        if f.repeated:
            return "std::vector<std::int32_t>"
        inner = qualified(schema, f.type_name)
        return f"{M}::OptionalEnum<{inner}>" if f.optional else f"{M}::OpenEnum<{inner}>"
    base = CPP_SCALAR[f.kind]
    if f.repeated:
        return f"std::vector<{base}>"
    if f.optional:
        return f"std::optional<{base}>"
    return base


def json_message(schema: Schema, m: Message) -> bool:
    """Whether the JSON or Python engines serve a message, so that its fields
    must be of the kinds they know: every message of a family without the
    binary codec, else those that an operation writes or reads as JSON or
    that have a Python class."""
    if not schema.binary_codec:
        return True
    return bool(m.flags & {"writer", "reader"}) or bool(m.py_class)


def ordered(schema: Schema, f: File) -> list[Message]:
    """Messages of a file, each after the messages of this file it holds."""
    local = {m.full_name: m for m in f.messages}
    done: list[Message] = []
    state: dict[str, int] = {}

    def visit(m: Message) -> None:
        if state.get(m.full_name) == 2:
            return
        if state.get(m.full_name) == 1:  # a cycle: keep declaration order
            return
        state[m.full_name] = 1
        for fl in m.fields:
            if fl.kind == "message" and fl.type_name in local:
                visit(local[fl.type_name])
        state[m.full_name] = 2
        done.append(m)

    for m in f.messages:
        visit(m)
    return done


def emit_file(schema: Schema, f: File, family: str, stem: str, emitted: set[str]) -> tuple[str, str]:
    fam = family_settings(family)
    ns = namespace_of(f.package, schema)
    includes = [
        f'#include "{family}/{dep[: -len(".proto")]}.gen.hpp"'
        for dep in f.dependencies
        if dep in emitted
    ]
    h = [
        f"// Generated by codegen/generate.py from {f.name}. Do not edit.",
        "#pragma once",
        "",
        "#include <cstdint>",
        "#include <optional>",
        "#include <string>",
        "#include <vector>",
        "",
        '#include "common/model/table.hpp"',
        '#include "common/model/types.hpp"',
        *includes,
        "",
        f"namespace {ns} {{",
        "",
    ]
    # Enums first: messages refer to them.
    for e in f.enums:
        h.append(f"enum class {e.flat_name} : std::int32_t {{")
        for name, number in e.values:
            h.append(f"    {cpp_ident(name)} = {number},")
        h.append("};")
        h.append(f"extern const {M}::EnumTable {e.flat_name}_enum_table;")
        h.append(f"inline const {M}::EnumTable& enum_table({e.flat_name}) {{ return {e.flat_name}_enum_table; }}")
        h.append("")
    msgs = ordered(schema, f)
    for m in msgs:
        h.append(f"struct {m.flat_name};")
    h.append("")
    for m in msgs:
        h.extend(emit_struct(schema, m))
    h.append(f"}}  // namespace {ns}")
    h.append("")

    c = [
        f"// Generated by codegen/generate.py from {f.name}. Do not edit.",
        f'#include "{family}/{stem}.gen.hpp"',
        "",
        "#include <cstddef>",
        "",
        '#include "common/json/record.hpp"',
        '#include "common/model/engine.hpp"',
        '#include "common/model/ops.hpp"',
        '#include "common/model/reader_ops.hpp"',
        "",
        "// Field offsets of structs with std::string members: supported by the",
        "// compiler for these non-virtual classes.",
        '#pragma GCC diagnostic ignored "-Winvalid-offsetof"',
        "",
        f"namespace {ns} {{",
        "",
    ]
    for e in f.enums:
        c.extend(emit_enum_table(e))
    for m in msgs:
        c.extend(emit_message_table(schema, m, fam))
    c.append(f"}}  // namespace {ns}")
    c.append("")
    return "\n".join(h), "\n".join(c)


def emit_struct(schema: Schema, m: Message) -> list[str]:
    out = []
    if m.doc:
        out.extend("// " + line for line in m.doc.splitlines())
    out.append(f"struct {m.flat_name} {{")
    for short, flat in m.nested_names:
        if schema.messages.get(f"{m.full_name}.{short}", None) is not None and \
                schema.messages[f"{m.full_name}.{short}"].is_map_entry:
            continue
        out.append(f"    using {short} = {flat};")
    done_groups: set[str] = set()
    for fl in m.fields:
        where = f"{m.full_name}.{fl.name}"
        kind = field_kind(fl, where, m) if json_message(schema, m) else ""
        if fl.oneof is not None and fl.oneof.name not in done_groups:
            done_groups.add(fl.oneof.name)
            members = ", ".join(f"{i + 1} {mb.name}" for i, mb in enumerate(fl.oneof.members))
            out.append(f"    // oneof {fl.oneof.name}: the active member (0 none; {members})")
            out.append(f"    std::uint32_t {cpp_ident(fl.oneof.name + '_case')} = 0;")
        ctype = cpp_type(schema, fl, kind)
        # A list needs no initializer (and a list of a type declared later
        # must have none: the initializer would need the element type).
        init = "" if ctype.startswith(("std::vector<", f"{M}::MessageList<")) else "{}"
        out.append(f"    {ctype} {cpp_ident(fl.name)}{init};")
    out.append(f"    {M}::UnknownFieldList unknown_fields{{}};")
    out.append("")
    out.append(f"    bool operator==(const {m.flat_name}& o) const;")
    if schema.binary_codec:
        # A decoded payload makes many nested messages of a few sizes: they
        # come from the model's per-thread block cache.
        out.append(f"    static void* operator new(std::size_t n) {{ return {M}::message_alloc(n); }}")
        out.append(f"    static void operator delete(void* p, std::size_t n) noexcept {{ {M}::message_free(p, n); }}")
        # Placement forms, which a class's own operator new would hide.
        out.append("    static void* operator new(std::size_t, void* at) noexcept { return at; }")
        out.append("    static void operator delete(void*, void*) noexcept {}")
    out.append("};")
    out.append(f"extern const {M}::MessageTable {m.flat_name}_message_table;")
    out.append(
        f"inline const {M}::MessageTable& message_table(const {m.flat_name}*) "
        f"{{ return {m.flat_name}_message_table; }}"
    )
    out.append("")
    return out


def emit_enum_table(e: Enum) -> list[str]:
    """The enum's one table: its values in declaration order."""
    out = [f"static constexpr {M}::EnumValueInfo {e.flat_name}_values[] = {{"]
    for name, number in e.values:
        out.append(f"    {{{cpp_string(name)}, {number}}},")
    out.append("};")
    numbers = [number for _, number in e.values]
    ascending = "true" if numbers == sorted(numbers) else "false"
    out.append(
        f"const {M}::EnumTable {e.flat_name}_enum_table = {{{cpp_string(e.name)}, "
        f"{cpp_string(e.full_name[1:])}, {e.flat_name}_values, {len(e.values)}, {ascending}}};"
    )
    out.append("")
    return out


def emit_message_table(schema: Schema, m: Message, fam: Family) -> list[str]:
    s = m.flat_name
    out = [f"bool {s}::operator==(const {s}& o) const {{ return {M}::equal(this, &o, {s}_message_table); }}", ""]
    group_index = {o.name: i for i, o in enumerate(m.oneofs)}
    fields = table_fields(m)
    if fields:
        out.append(f"static constexpr {M}::FieldInfo {s}_fields[] = {{")
        for i, fl in enumerate(fields):
            out.append(field_row(schema, m, fl, i, group_index))
        out.append("};")
    if m.oneofs:
        out.append(f"static constexpr {M}::OneofInfo {s}_oneofs[] = {{")
        for o in m.oneofs:
            first = fields.index(o.members[0])
            out.append(
                f"    {{{cpp_string(o.name)}, offsetof({s}, {cpp_ident(o.name + '_case')}), {first}, {len(o.members)}}},"
            )
        out.append("};")
    flag_names = {"writer": "kMessageWriter", "reader": "kMessageReader", "debug": "kMessageDebug"}
    names = [f"{M}::{flag_names[x]}" for x in sorted(m.flags) if x in flag_names]
    if m.is_map_entry:
        names.append(f"{M}::kMessageMapEntry")
    if fam.key_spelling == "camel":
        names.append(f"{M}::kMessageCamelKeys")
    if fam.oneof_position == "declared" and m.oneofs:
        names.append(f"{M}::kMessageOneofsInPlace")
    flags = " | ".join(names) or "0"
    order = sorted(range(len(fields)), key=lambda i: fields[i].number)
    order_ref = "nullptr"
    if order != list(range(len(fields))):
        out.append(f"static constexpr std::uint16_t {s}_number_order[] = {{{', '.join(map(str, order))}}};")
        order_ref = f"{s}_number_order"
    form = JSON_FORM.get(m.full_name)
    out.append(
        f"const {M}::MessageTable {s}_message_table = {{{cpp_string(m.name)}, {cpp_string(m.full_name[1:])}, "
        f"{cpp_string(m.doc)}, {s + '_fields' if fields else 'nullptr'}, {len(fields)}, "
        f"{s + '_oneofs' if m.oneofs else 'nullptr'}, {len(m.oneofs)}, offsetof({s}, unknown_fields), {flags}, "
        f"&{M}::MessageOpsOf<{s}>::ops, &{J}::{fam.dialect_of(m.package)}, {order_ref}"
        + (f", {M}::JsonForm::{form}" if form else "") + "};"
    )
    out.append("")
    return out


def emit_index(schema: Schema, files: list[File], family: str) -> tuple[str, str]:
    """The family's index: every message and enum table, in schema order (and
    the binary codec's dialect of a family that names one)."""
    fam = family_settings(family)
    ident = cpp_ident(family.replace("-", "_"))
    wire = fam.codec == "binary" and fam.wire_dialect
    h = [
        "// Generated by codegen/generate.py. Do not edit.",
        "#pragma once",
        "",
        '#include "common/model/table.hpp"',
        *(['#include "common/wire/codec.hpp"'] if wire else []),
        "",
        "namespace sdk_gen {",
        f"extern const ::common::model::FamilyIndex {ident}_index;",
        *([f"// The dialect the family's binary payloads are decoded with.",
           f"inline const ::common::wire::Dialect& {ident}_wire_dialect = ::common::wire::{fam.wire_dialect};"]
          if wire else []),
        "}  // namespace sdk_gen",
        "",
    ]
    c = ["// Generated by codegen/generate.py. Do not edit.", f'#include "{family}/index.gen.hpp"', ""]
    for f in files:
        c.append(f'#include "{family}/{f.name[: -len(".proto")]}.gen.hpp"')
    msgs = [f"&::{namespace_of(f.package, schema)}::{m.flat_name}_message_table" for f in files for m in f.messages]
    enums = [f"&::{namespace_of(f.package, schema)}::{e.flat_name}_enum_table" for f in files for e in f.enums]
    c += ["", "namespace sdk_gen {", "namespace {"]
    c.append(f"const {M}::MessageTable* const messages[] = {{{', '.join(msgs) or 'nullptr'}}};")
    c.append(f"const {M}::EnumTable* const enums[] = {{{', '.join(enums) or 'nullptr'}}};")
    c.append("}  // namespace")
    c.append(f"const {M}::FamilyIndex {ident}_index = {{messages, {len(msgs)}, enums, {len(enums)}}};")
    c.append("}  // namespace sdk_gen")
    c.append("")
    return "\n".join(h), "\n".join(c)


def table_fields(m: Message) -> list[Field]:
    """Fields in table order: declaration order, the members of a group kept
    together at the place of the first one."""
    fields: list[Field] = []
    for fl in m.fields:
        if fl.oneof is None:
            fields.append(fl)
        elif fl is fl.oneof.members[0]:
            fields.extend(fl.oneof.members)
    return fields


def field_row(schema: Schema, m: Message, fl: Field, index: int, group_index: dict[str, int]) -> str:
    """One FieldInfo: number, type, cardinality and presence, storage offset,
    nested tables, JSON keys, and the JSON reader's holder callbacks."""
    s = m.flat_name
    where = f"{m.full_name}.{fl.name}"
    kind = field_kind(fl, where, m) if json_message(schema, m) else ""
    if fl.json_alias and fl.json_name != fl.name:
        raise SchemaError(f"{where}: json_alias is supported on one-word fields only")
    if fl.map_key is not None:
        ftype, card, presence = FIELD_TYPE[fl.map_value.proto_type], "Map", "Implicit"
    else:
        ftype = FIELD_TYPE[fl.proto_type]
        card = "Repeated" if fl.repeated else "Singular"
        presence = "Member" if fl.oneof is not None else ("Explicit" if fl.optional else "Implicit")
    msg_ref = enum_ref = ops = "nullptr"
    if fl.map_key is not None and not fl.string_map:
        msg_ref = f"&{qualified(schema, fl.map_entry)}_message_table"
    elif fl.kind == "message" and fl.map_key is None:
        inner = qualified(schema, fl.type_name)
        msg_ref = f"&{inner}_message_table"
        if fl.oneof is None:
            ops = f"&{J}::kVectorOps<{inner}>" if fl.repeated else f"&{M}::OptionalMessageOps<{inner}>::ops"
    elif fl.map_key is not None:
        ops = f"&{J}::kMapOps<{M}::StringMap>"
    elif fl.kind == "enum":
        enum_ref = "&" + qualified(schema, fl.type_name) + "_enum_table"
        if not fl.repeated:
            ops = f"&{M}::kOptionalEnumOps" if fl.optional else f"&{M}::kOpenEnumOps"
    if fl.oneof is not None:
        ops = f"&{M}::OneofMemberOps<&{s}_message_table, {index}>::ops"
    flags = " | ".join(
        x for x, on in ((f"{M}::kFieldSecret", fl.secret),
                        (f"{M}::kFieldUnpacked", fl.repeated and not fl.packed)) if on) or "0"
    oneof = group_index[fl.oneof.name] if fl.oneof is not None else -1
    variant = fl.variant_name if fl.oneof is not None else ""
    return (
        f"    {{{cpp_string(fl.name)}, {cpp_string(fl.json_name)}, {cpp_string(fl.json_alias)}, "
        f"{cpp_string(variant)}, {fl.number}, offsetof({s}, {cpp_ident(fl.name)}), {M}::FieldType::{ftype}, "
        f"{M}::Cardinality::{card}, {M}::Presence::{presence}, {flags}, {oneof}, {msg_ref}, {enum_ref}, {ops}}},"
    )


def cpp_string(s: str) -> str:
    out = ['"']
    for ch in s:
        if ch in '"\\':
            out.append("\\" + ch)
        elif ch == "\n":
            out.append("\\n")
        elif ord(ch) < 0x20 or ord(ch) > 0x7E:
            for b in ch.encode("utf-8"):
                out.append(f'\\{b:03o}')
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)
