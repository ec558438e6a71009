"""The generator's view of a schema: files, messages, fields and enums, with
the project's annotations resolved, independent of how code is emitted."""
from __future__ import annotations

from dataclasses import dataclass, field as dc_field

from google.protobuf import descriptor_pb2 as d

FD = d.FieldDescriptorProto

SCALARS = {
    FD.TYPE_STRING: "string",
    FD.TYPE_BYTES: "bytes",
    FD.TYPE_BOOL: "bool",
    FD.TYPE_INT32: "int32",
    FD.TYPE_SINT32: "int32",
    FD.TYPE_SFIXED32: "int32",
    FD.TYPE_INT64: "int64",
    FD.TYPE_SINT64: "int64",
    FD.TYPE_SFIXED64: "int64",
    FD.TYPE_UINT32: "uint32",
    FD.TYPE_FIXED32: "uint32",
    FD.TYPE_UINT64: "uint64",
    FD.TYPE_FIXED64: "uint64",
    FD.TYPE_FLOAT: "float",
    FD.TYPE_DOUBLE: "double",
}


@dataclass
class Field:
    name: str
    number: int
    kind: str            # a SCALARS value, "message" or "enum"
    type_name: str = ""  # fully qualified, for messages and enums
    repeated: bool = False
    optional: bool = False
    map_key: "Field | None" = None
    map_value: "Field | None" = None
    json_name: str = ""
    json_alias: str = ""
    secret: bool = False


@dataclass
class Message:
    full_name: str
    name: str
    fields: list[Field] = dc_field(default_factory=list)
    doc: str = ""
    is_map_entry: bool = False


@dataclass
class Enum:
    full_name: str
    name: str
    values: list[tuple[str, int]] = dc_field(default_factory=list)


@dataclass
class File:
    name: str
    package: str
    messages: list[Message] = dc_field(default_factory=list)
    enums: list[Enum] = dc_field(default_factory=list)


class Schema:
    def __init__(self) -> None:
        self.files: dict[str, File] = {}
        self.messages: dict[str, Message] = {}
        self.enums: dict[str, Enum] = {}

    def file(self, name: str) -> File:
        return self.files[name]

    @classmethod
    def from_descriptor_set(cls, fds: d.FileDescriptorSet, options_pb2) -> "Schema":
        s = cls()
        for fp in fds.file:
            f = File(fp.name, fp.package)
            prefix = "." + fp.package if fp.package else ""
            for mp in fp.message_type:
                s._message(f, prefix, mp, options_pb2)
            for ep in fp.enum_type:
                s._enum(f, prefix, ep)
            s.files[fp.name] = f
        # Resolve map fields now that every entry message is known.
        for m in s.messages.values():
            for fl in m.fields:
                if fl.kind == "message" and fl.repeated and s.messages.get(fl.type_name, None) is not None:
                    entry = s.messages[fl.type_name]
                    if entry.is_map_entry:
                        fl.map_key, fl.map_value = entry.fields[0], entry.fields[1]
                        fl.repeated = False
        return s

    def _enum(self, f: File, prefix: str, ep: d.EnumDescriptorProto) -> None:
        e = Enum(f"{prefix}.{ep.name}", ep.name, [(v.name, v.number) for v in ep.value])
        self.enums[e.full_name] = e
        f.enums.append(e)

    def _message(self, f: File, prefix: str, mp: d.DescriptorProto, opts) -> None:
        full = f"{prefix}.{mp.name}"
        m = Message(full, mp.name, is_map_entry=mp.options.map_entry)
        m.doc = mp.options.Extensions[opts.doc] if mp.options.HasExtension(opts.doc) else ""
        for fp in mp.field:
            kind = SCALARS.get(fp.type)
            if kind is None:
                kind = "message" if fp.type == FD.TYPE_MESSAGE else "enum"
            fl = Field(
                name=fp.name,
                number=fp.number,
                kind=kind,
                type_name=fp.type_name,
                repeated=fp.label == FD.LABEL_REPEATED,
                optional=fp.proto3_optional or kind == "message",
                json_name=fp.json_name,
                json_alias=fp.options.Extensions[opts.json_alias],
                secret=fp.options.Extensions[opts.secret],
            )
            m.fields.append(fl)
        self.messages[full] = m
        for nested in mp.nested_type:
            self._message(f, full, nested, opts)
        for ep in mp.enum_type:
            self._enum(f, full, ep)
        if not m.is_map_entry:
            f.messages.append(m)
