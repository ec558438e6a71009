"""The generator's view of a schema: files, messages, fields, oneof groups,
enums and services, with the project's annotations resolved, independent of how code is
emitted."""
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


class SchemaError(Exception):
    pass


@dataclass
class Field:
    name: str
    number: int
    kind: str            # a SCALARS value, "message" or "enum"
    proto_type: str = ""  # the protobuf type: "string", "sint32", "fixed64", "message", ...
    type_name: str = ""  # fully qualified with a leading dot, for messages and enums
    repeated: bool = False
    optional: bool = False  # explicit presence (proto3 `optional`, or a message)
    packed: bool = True  # a numeric list is written packed ([packed = false] says otherwise)
    map_key: "Field | None" = None
    map_value: "Field | None" = None
    map_entry: str = ""  # the entry message's full name
    json_name: str = ""
    json_alias: str = ""
    secret: bool = False
    oneof: "Oneof | None" = None
    doc: str = ""  # the (sdk.field_doc) annotation

    @property
    def string_map(self) -> bool:
        """A map of string keys and values (a StringMap; other maps hold
        their entry messages)."""
        return self.map_key is not None and self.map_key.kind == "string" and self.map_value.kind == "string"

    @property
    def variant_name(self) -> str:
        """UpperCamel form of the name: each word capitalised, underscores dropped."""
        return "".join(w[:1].upper() + w[1:] for w in self.name.split("_"))


@dataclass
class Oneof:
    name: str
    members: list[Field] = dc_field(default_factory=list)


@dataclass
class Enum:
    full_name: str        # ".pkg.Outer.Name"
    name: str             # short name
    flat_name: str        # Outer_Name: the C++ name at namespace scope
    package: str
    values: list[tuple[str, int]] = dc_field(default_factory=list)
    doc: str = ""          # (sdk.enum_doc)
    py_class: str = ""     # (sdk.enum_py_class), or the enum's own name
    py_register: int = 0   # (sdk.enum_py_register)


@dataclass
class Message:
    full_name: str
    name: str
    flat_name: str
    package: str
    fields: list[Field] = dc_field(default_factory=list)
    oneofs: list[Oneof] = dc_field(default_factory=list)
    doc: str = ""
    is_map_entry: bool = False
    nested_names: list[tuple[str, str]] = dc_field(default_factory=list)  # (short, flat) of nested types
    # What the family does with the message (Schema.mark_roles): "writer" (a
    # JSON request body or nested in one), "reader" (a JSON reply or nested
    # in one), "debug" (a debug text: the message has a Python class).
    flags: set[str] = dc_field(default_factory=set)
    py_class: str = ""     # (sdk.py_class); empty: no Python class
    py_register: int = 0   # (sdk.py_register)


@dataclass
class Rpc:
    name: str                # "GetSchema"
    input_type: str          # fully qualified with a leading dot
    output_type: str
    options: object          # the MethodOptions: the emitters read their annotations (sdk.op, sdk.py)


@dataclass
class Service:
    name: str                # "SchemaService"
    file: str                # the schema file that declares it
    client: str              # (sdk.service_client), or the name followed by "Client"
    directory: str           # (sdk.service_dir), or the schema file's stem
    rpcs: list[Rpc] = dc_field(default_factory=list)


@dataclass
class File:
    name: str
    package: str
    dependencies: list[str] = dc_field(default_factory=list)
    messages: list[Message] = dc_field(default_factory=list)
    enums: list[Enum] = dc_field(default_factory=list)
    services: list[Service] = dc_field(default_factory=list)


def ext(options, opts_module, name: str, default=None):
    """The value of the annotation `name` on `options`, when the options
    module declares it and the schema sets it; else `default`."""
    handle = getattr(opts_module, name, None)
    if handle is None:
        return default
    try:
        if options.HasExtension(handle):
            return options.Extensions[handle]
    except (KeyError, ValueError):
        return default
    return default


class Schema:
    def __init__(self) -> None:
        self.files: dict[str, File] = {}
        self.messages: dict[str, Message] = {}
        self.enums: dict[str, Enum] = {}
        self._entry_file: dict[str, File] = {}  # map entry message -> its file
        self.binary_codec = False  # the family has the binary codec: every field type is served
        # C++ namespaces of packages that are not generated into the one their
        # name gives (codegen/family.py: Family.package_namespaces).
        self.cpp_namespaces: dict[str, str] = {}

    def file(self, name: str) -> File:
        return self.files[name]

    @classmethod
    def from_descriptor_set(cls, fds: d.FileDescriptorSet, options_pb2) -> "Schema":
        s = cls()
        for fp in fds.file:
            f = File(fp.name, fp.package, list(fp.dependency))
            prefix = "." + fp.package if fp.package else ""
            for mp in fp.message_type:
                s._message(f, prefix, "", mp, options_pb2)
            for ep in fp.enum_type:
                s._enum(f, prefix, "", ep, options_pb2)
            stem = fp.name.rsplit("/", 1)[-1][: -len(".proto")]
            for sp in fp.service:
                svc = Service(sp.name, fp.name, ext(sp.options, options_pb2, "service_client", "") or sp.name + "Client",
                              ext(sp.options, options_pb2, "service_dir", "") or stem)
                svc.rpcs = [Rpc(mp.name, mp.input_type, mp.output_type, mp.options) for mp in sp.method]
                f.services.append(svc)
            s.files[fp.name] = f
        # Resolve map fields now that every entry message is known.
        for m in s.messages.values():
            for fl in m.fields:
                entry = s.messages.get(fl.type_name) if fl.kind == "message" else None
                if entry is not None and entry.is_map_entry and fl.repeated:
                    fl.map_key, fl.map_value = entry.fields[0], entry.fields[1]
                    fl.map_entry = entry.full_name
                    fl.repeated = False
                    fl.optional = False
                    # A map other than string to string holds its entry
                    # messages, so the entry is emitted like any message.
                    owner = s._entry_file[entry.full_name]
                    if not fl.string_map and entry not in owner.messages:
                        owner.messages.append(entry)
        return s

    def apply_operations(self, options_pb2, operations, py_methods=()) -> None:
        """Sets the family's REST operations (codegen/family.py
        `operations`: "<Service>.<Rpc>" and the text form of sdk.Operation) on
        rpcs that carry no `sdk.op` of their own, and its Python methods
        (`py_methods`, the text form of sdk.PyMethod, in order) on rpcs that
        carry no `sdk.py`; an entry naming no rpc of the schema is an
        error."""
        if not operations and not py_methods:
            return
        from google.protobuf import text_format

        wanted = dict(operations)
        methods: dict[str, list[str]] = {}
        for name, text in py_methods:
            methods.setdefault(name, []).append(text)
        for f in self.files.values():
            for svc in f.services:
                for rpc in svc.rpcs:
                    key = f"{svc.name}.{rpc.name}"
                    text = wanted.pop(key, None)
                    if text is not None and ext(rpc.options, options_pb2, "op") is None:
                        text_format.Parse(text, rpc.options.Extensions[options_pb2.op])
                    py = rpc.options.Extensions[options_pb2.py]
                    texts = methods.pop(key, [])
                    if texts and not len(py):
                        for t in texts:
                            text_format.Parse(t, py.add())
        if wanted:
            raise SchemaError(f"operations of unknown rpcs: {', '.join(sorted(wanted))}")
        if methods:
            raise SchemaError(f"Python methods of unknown rpcs: {', '.join(sorted(methods))}")

    def mark_roles(self, options_pb2, error_body: str = "") -> None:
        """Flags the messages the operations write and read as JSON: an
        operation with a body (sdk.op) writes its request, every operation
        reads its reply, each with every message nested in them; the family's
        error reply body (`error_body`, a full name) is read too. Map entries
        are not flagged (they are written and read as part of their map)."""
        writes: list[str] = []
        reads: list[str] = ["." + error_body] if error_body else []
        for f in self.files.values():
            for svc in f.services:
                for rpc in svc.rpcs:
                    op = ext(rpc.options, options_pb2, "op")
                    if op is None:
                        continue
                    if op.body:
                        writes.append(rpc.input_type)
                    reads.append(rpc.output_type)
        for roots, flag in ((writes, "writer"), (reads, "reader")):
            todo = list(roots)
            seen: set[str] = set()
            while todo:
                name = todo.pop()
                m = self.messages.get(name)
                if name in seen or m is None:
                    continue
                seen.add(name)
                if not m.is_map_entry:
                    m.flags.add(flag)
                for fl in m.fields:
                    if fl.kind == "message":
                        todo.append(fl.type_name)

    def _enum(self, f: File, prefix: str, flat_prefix: str, ep: d.EnumDescriptorProto, opts=None) -> Enum:
        seen: set[int] = set()
        values = []
        for v in ep.value:
            if v.number not in seen:  # an alias keeps the first name
                seen.add(v.number)
                values.append((v.name, v.number))
        e = Enum(f"{prefix}.{ep.name}", ep.name, flat_prefix + ep.name, f.package, values)
        if opts is not None:
            e.doc = ext(ep.options, opts, "enum_doc", "") or ""
            e.py_class = ext(ep.options, opts, "enum_py_class", "") or ep.name
            e.py_register = ext(ep.options, opts, "enum_py_register", 0) or 0
        self.enums[e.full_name] = e
        f.enums.append(e)
        return e

    def _message(self, f: File, prefix: str, flat_prefix: str, mp: d.DescriptorProto, opts) -> None:
        full = f"{prefix}.{mp.name}"
        flat = flat_prefix + mp.name
        m = Message(full, mp.name, flat, f.package, is_map_entry=mp.options.map_entry)
        m.doc = ext(mp.options, opts, "doc", "") or ""
        m.py_class = ext(mp.options, opts, "py_class", "") or ""
        if m.py_class:
            m.flags.add("debug")
        m.py_register = ext(mp.options, opts, "py_register", 0) or 0
        oneofs = [Oneof(o.name) for o in mp.oneof_decl]
        synthetic: set[int] = set()
        for fp in mp.field:
            kind = SCALARS.get(fp.type)
            if kind is None:
                if fp.type == FD.TYPE_MESSAGE:
                    kind = "message"
                elif fp.type == FD.TYPE_ENUM:
                    kind = "enum"
                else:
                    raise SchemaError(f"{full}.{fp.name}: unsupported field type {fp.type}")
            fl = Field(
                name=fp.name,
                number=fp.number,
                kind=kind,
                type_name=fp.type_name,
                proto_type=FD.Type.Name(fp.type)[len("TYPE_"):].lower(),
                repeated=fp.label == FD.LABEL_REPEATED,
                packed=not (fp.options.HasField("packed") and not fp.options.packed),
                optional=fp.proto3_optional or (kind == "message" and fp.label != FD.LABEL_REPEATED),
                json_name=fp.json_name or lower_camel(fp.name),
                json_alias=ext(fp.options, opts, "json_alias", "") or "",
                secret=bool(ext(fp.options, opts, "secret", False)),
                doc=ext(fp.options, opts, "field_doc", "") or "",
            )
            if fp.HasField("oneof_index"):
                if fp.proto3_optional:
                    synthetic.add(fp.oneof_index)
                else:
                    fl.oneof = oneofs[fp.oneof_index]
                    fl.optional = False
                    oneofs[fp.oneof_index].members.append(fl)
            m.fields.append(fl)
        m.oneofs = [o for i, o in enumerate(oneofs) if i not in synthetic]
        self.messages[full] = m
        for nested in mp.nested_type:
            self._message(f, full, flat + "_", nested, opts)
            m.nested_names.append((nested.name, flat + "_" + nested.name))
        for ep in mp.enum_type:
            self._enum(f, full, flat + "_", ep, opts)
            m.nested_names.append((ep.name, flat + "_" + ep.name))
        if m.is_map_entry:
            self._entry_file[full] = f
        else:
            f.messages.append(m)


def lower_camel(name: str) -> str:
    parts = name.split("_")
    return parts[0] + "".join(p[:1].upper() + p[1:] for p in parts[1:])
