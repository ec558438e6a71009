"""Emits the C++ of one schema file: plain structs, and one constant table per
message and per enum that the hand-written engines of src/common/model/ walk.
No per-message logic is emitted: equality, debug text, JSON writing and
reading all go through the tables."""
from __future__ import annotations

from model import Enum, Field, File, Message, Schema, SchemaError

CPP_SCALAR = {
    "string": "std::string",
    "bool": "bool",
    "int32": "std::int32_t",
    "int64": "std::int64_t",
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

# Reading rules differ between the catalog's two groups of replies; the
# schema carries no annotation for it, so the generator keeps the list of
# first-group packages (by their first component).
FIRST_GROUP = {"shares", "tables", "schemas", "volumes", "catalogs", "policies", "functions", "providers"}

READ_KIND = {
    "String": "string", "OptionalString": "optional_string", "Bool": "boolean",
    "OptionalBool": "optional_bool", "Int32": "int32", "OptionalInt32": "optional_int32",
    "Int64": "int64", "OptionalInt64": "optional_int64", "Enum": "enumeration",
    "OptionalEnum": "optional_enum", "StringList": "string_list", "MessageList": "message_list",
    "Map": "string_map", "Message": "message",
}

KIND = {
    "string": "String", "bool": "Bool", "int32": "Int32", "int64": "Int64", "enum": "Enum",
}
OPT_KIND = {
    "string": "OptionalString", "bool": "OptionalBool", "int32": "OptionalInt32",
    "int64": "OptionalInt64", "enum": "OptionalEnum",
}


def cpp_ident(name: str) -> str:
    return name + "_" if name in CPP_RESERVED else name


def namespace_of(package: str) -> str:
    return "::".join(cpp_ident(p) for p in package.split("."))


def qualified(schema: Schema, type_name: str) -> str:
    """C++ name of a message or enum given its fully qualified proto name."""
    t = schema.messages.get(type_name) or schema.enums.get(type_name)
    if t is None:
        raise SchemaError(f"unknown type {type_name}")
    ns = namespace_of(t.package)
    return f"::{ns}::{t.flat_name}" if ns else f"::{t.flat_name}"


def field_kind(f: Field, where: str) -> str:
    """The engine's FieldKind of a field; refuses what the engines do not serve."""
    if f.map_key is not None:
        if f.map_key.kind != "string" or f.map_value.kind != "string":
            raise SchemaError(f"{where}: only string-to-string maps are supported")
        return "Map"
    if f.kind in ("bytes", "float", "double", "uint32", "uint64"):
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


def cpp_type(schema: Schema, f: Field, kind: str) -> str:
    if kind == "Map":
        return f"{M}::StringMap"
    if f.kind == "message":
        inner = qualified(schema, f.type_name)
        if kind == "MessageList":
            return f"std::vector<{inner}>"
        return f"{M}::OptionalMessage<{inner}>"
    if f.kind == "enum":
        inner = qualified(schema, f.type_name)
        return f"{M}::OptionalEnum<{inner}>" if kind == "OptionalEnum" else f"{M}::OpenEnum<{inner}>"
    base = CPP_SCALAR[f.kind]
    if kind == "StringList":
        return f"std::vector<{base}>"
    if kind.startswith("Optional"):
        return f"std::optional<{base}>"
    return base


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
    ns = namespace_of(f.package)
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
        h.append(f"extern const {J}::EnumDesc {e.flat_name}_enum_desc;")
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
        c.extend(emit_message_table(schema, m))
        c.extend(emit_record(schema, m))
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
        kind = field_kind(fl, where)
        if fl.oneof is not None and fl.oneof.name not in done_groups:
            done_groups.add(fl.oneof.name)
            members = ", ".join(f"{i + 1} {mb.name}" for i, mb in enumerate(fl.oneof.members))
            out.append(f"    // oneof {fl.oneof.name}: the active member (0 none; {members})")
            out.append(f"    std::uint32_t {cpp_ident(fl.oneof.name + '_case')} = 0;")
        out.append(f"    {cpp_type(schema, fl, kind)} {cpp_ident(fl.name)}{{}};")
    out.append(f"    {M}::UnknownFieldList unknown_fields{{}};")
    out.append("")
    out.append(f"    bool operator==(const {m.flat_name}& o) const;")
    out.append("};")
    out.append(f"extern const {M}::MessageTable {m.flat_name}_message_table;")
    out.append(f"extern const {J}::RecordDesc {m.flat_name}_record;")
    out.append(
        f"inline const {M}::MessageTable& message_table(const {m.flat_name}*) "
        f"{{ return {m.flat_name}_message_table; }}"
    )
    out.append("")
    return out


def emit_enum_table(e: Enum) -> list[str]:
    values = sorted(e.values, key=lambda v: v[1])
    out = [f"static constexpr {M}::EnumValueInfo {e.flat_name}_values[] = {{"]
    for name, number in values:
        out.append(f"    {{{cpp_string(name)}, {number}}},")
    out.append("};")
    out.append(f"static constexpr {J}::EnumValue {e.flat_name}_json_values[] = {{")
    for name, number in values:
        out.append(f"    {{{cpp_string(name)}, {number}}},")
    out.append("};")
    out.append(
        f"const {J}::EnumDesc {e.flat_name}_enum_desc = {{{cpp_string(e.name)}, "
        f"{e.flat_name}_json_values, {len(values)}}};"
    )
    out.append(
        f"const {M}::EnumTable {e.flat_name}_enum_table = {{{cpp_string(e.name)}, "
        f"{cpp_string(e.full_name[1:])}, {e.flat_name}_values, {len(values)}, &{e.flat_name}_enum_desc}};"
    )
    out.append("")
    return out


def emit_message_table(schema: Schema, m: Message) -> list[str]:
    s = m.flat_name
    out = [f"bool {s}::operator==(const {s}& o) const {{ return {M}::equal(this, &o, {s}_message_table); }}", ""]
    group_index = {o.name: i for i, o in enumerate(m.oneofs)}
    fields = table_fields(m)
    if fields:
        out.append(f"static constexpr {M}::FieldInfo {s}_fields[] = {{")
        for fl in fields:
            kind = field_kind(fl, f"{m.full_name}.{fl.name}")
            msg_ref = enum_ref = "nullptr"
            if fl.kind == "message" and fl.map_key is None:
                msg_ref = "&" + qualified(schema, fl.type_name) + "_message_table"
            if fl.kind == "enum":
                enum_ref = "&" + qualified(schema, fl.type_name) + "_enum_table"
            flags = "::common::model::kFieldSecret" if fl.secret else "0"
            oneof = group_index[fl.oneof.name] if fl.oneof is not None else -1
            variant = fl.variant_name if fl.oneof is not None else ""
            out.append(
                f"    {{{cpp_string(fl.name)}, {cpp_string(fl.json_name)}, {cpp_string(fl.json_alias)}, "
                f"{cpp_string(variant)}, offsetof({s}, {cpp_ident(fl.name)}), {M}::FieldKind::{kind}, "
                f"{flags}, {oneof}, {msg_ref}, {enum_ref}}},"
            )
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
    flags = " | ".join(f"{M}::{flag_names[x]}" for x in sorted(m.flags) if x in flag_names) or "0"
    out.append(
        f"const {M}::MessageTable {s}_message_table = {{{cpp_string(m.name)}, {cpp_string(m.full_name[1:])}, "
        f"{cpp_string(m.doc)}, {s + '_fields' if fields else 'nullptr'}, {len(fields)}, "
        f"{s + '_oneofs' if m.oneofs else 'nullptr'}, {len(m.oneofs)}, offsetof({s}, unknown_fields), {flags}, "
        f"&{M}::MessageOpsOf<{s}>::ops, &{s}_record}};"
    )
    out.append("")
    return out


def emit_index(schema: Schema, files: list[File], family: str) -> tuple[str, str]:
    """The family's index: every message and enum table, in schema order."""
    ident = cpp_ident(family.replace("-", "_"))
    h = [
        "// Generated by codegen/generate.py. Do not edit.",
        "#pragma once",
        "",
        '#include "common/model/table.hpp"',
        "",
        "namespace sdk_gen {",
        f"extern const ::common::model::FamilyIndex {ident}_index;",
        "}  // namespace sdk_gen",
        "",
    ]
    c = ["// Generated by codegen/generate.py. Do not edit.", f'#include "{family}/index.gen.hpp"', ""]
    for f in files:
        c.append(f'#include "{family}/{f.name[: -len(".proto")]}.gen.hpp"')
    msgs = [f"&::{namespace_of(f.package)}::{m.flat_name}_message_table" for f in files for m in f.messages]
    enums = [f"&::{namespace_of(f.package)}::{e.flat_name}_enum_table" for f in files for e in f.enums]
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


def emit_record(schema: Schema, m: Message) -> list[str]:
    """The record engine's description of a message: keys, reader kinds,
    storage offsets and holder callbacks."""
    s = m.flat_name
    fields = table_fields(m)
    group_index = {o.name: i for i, o in enumerate(m.oneofs)}
    out = []
    if fields:
        out.append(f"static constexpr {J}::FieldDesc {s}_read_fields[] = {{")
        for i, fl in enumerate(fields):
            kind = field_kind(fl, f"{m.full_name}.{fl.name}")
            alt = fl.json_name if fl.json_name != fl.name else fl.json_alias
            if fl.json_alias and fl.json_name != fl.name:
                raise SchemaError(f"{m.full_name}.{fl.name}: json_alias is supported on one-word fields only")
            record = enum = ops = "nullptr"
            oneof = -1
            storage = f"&{M}::at_offset<offsetof({s}, {cpp_ident(fl.name)})>"
            if fl.oneof is not None:
                rkind = "oneof_message" if kind == "Message" else "oneof_string"
                oneof = group_index[fl.oneof.name]
                storage = f"&{M}::at_offset<0>"
                ops = f"&{M}::OneofMemberOps<&{s}_message_table, {i}>::ops"
            else:
                rkind = READ_KIND[kind]
            if fl.kind == "message" and fl.map_key is None:
                inner = qualified(schema, fl.type_name)
                record = f"&{inner}_record"
                if kind == "MessageList":
                    ops = f"&{J}::kVectorOps<{inner}>"
                elif fl.oneof is None:
                    ops = f"&{M}::OptionalMessageOps<{inner}>::ops"
            elif kind == "Map":
                ops = f"&{J}::kMapOps<{M}::StringMap>"
            elif fl.kind == "enum":
                enum = f"&{qualified(schema, fl.type_name)}_enum_desc"
                ops = f"&{M}::kOptionalEnumOps" if kind == "OptionalEnum" else f"&{M}::kOpenEnumOps"
            out.append(
                f"    {{{cpp_string(fl.name)}, {cpp_string(fl.name)}, {cpp_string(alt)}, {J}::Kind::{rkind}, "
                f"{storage}, {record}, {enum}, {ops}, {oneof}}},"
            )
        out.append("};")
    if m.oneofs:
        names = ", ".join(cpp_string(o.name) for o in m.oneofs)
        out.append(f"static constexpr std::string_view {s}_oneof_names[] = {{{names}}};")
    first = m.package.split(".")[0] in FIRST_GROUP
    dialect = f"&{J}::kCatalogDialect" if first else f"&{J}::kCatalogSecondGroupDialect"
    mode = f"{J}::RecordMode::oneof" if m.oneofs else f"{J}::RecordMode::plain"
    out.append(
        f"const {J}::RecordDesc {s}_record = {{{cpp_string(m.name)}, "
        f"{s + '_read_fields' if fields else 'nullptr'}, {len(fields)}, {dialect}, {mode}, "
        f"{s + '_oneof_names' if m.oneofs else 'nullptr'}, {len(m.oneofs)}}};"
    )
    out.append("")
    return out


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
