"""The control-plane schema under proto/control_plane: it compiles; its JSON
messages agree field for field with the local server's own tables (two
transcriptions of the API checked against each other); and protobuf's codec,
run over the schema, gives the scheduler's and the workflow messages' wire
bytes exactly."""
from __future__ import annotations

import shutil

import pytest

pytestmark = pytest.mark.skipif(shutil.which("protoc") is None, reason="protoc not installed")
pytest.importorskip("google.protobuf")

from google.protobuf import descriptor_pb2  # noqa: E402
from google.protobuf.message import DecodeError  # noqa: E402

from tests.servers import control_plane_schema  # noqa: E402
from tests.servers.control_plane_server import ENUMS, MESSAGES, _fields  # noqa: E402

FD = descriptor_pb2.FieldDescriptorProto

PACKAGES = {
    "control_plane/workflow/v1alpha/workflow.proto": "dezudad.execution.workflow.v1alpha",
    "control_plane/environment/v1alpha/environment.proto": "environment.v1alpha",
    "control_plane/container_image/v1alpha/container_image.proto": "container_image.v1alpha",
    "control_plane/scheduler/v1alpha/scheduler.proto": "dezudad.execution.scheduler.v1alpha",
}
# The messages that travel in the request path or query only (the server's
# tables hold every message with a JSON body), in the server's notation.
PATH_AND_QUERY = {
    "GetWorkflowRequest": "name:string",
    "ListWorkflowsRequest": "page_size:oint32 page_token:ostring parent_workflow:ostring",
    "GetEnvironmentRequest": "name:string",
    "ListEnvironmentsRequest": "page_size:oint32 page_token:ostring",
    "GetContainerImageRequest": "name:string",
    "ListContainerImagesRequest": "page_size:oint32 page_token:ostring",
}
SCHEDULER_MESSAGES = {"SchedulerPrincipal", "SchedulerExecutionRequest", "SchedulerExecutionResult",
                      "SchedulerExecutionRegistration", "SchedulerExecutionCompletion"}
SCHEDULER_STATUS = ["SCHEDULER_EXECUTION_STATUS_UNSPECIFIED", "SCHEDULER_EXECUTION_STATUS_COMPLETED",
                    "SCHEDULER_EXECUTION_STATUS_FAILED"]


@pytest.fixture(scope="module")
def cp():
    return control_plane_schema.load()


def own_files(cp):
    return {f.name: f for f in cp.descriptors.file if f.name.startswith("control_plane/")}


def kind_of(msg: descriptor_pb2.DescriptorProto, f: FD) -> str:
    """A field's kind in the server's notation."""
    ref = f.type_name.rsplit(".", 1)[-1]
    if f.label == FD.LABEL_REPEATED:
        entry = next((n for n in msg.nested_type if n.name == ref and n.options.map_entry), None)
        if entry is not None:
            value = entry.field[1]
            return "map" if value.type == FD.TYPE_STRING else "msgmap=" + value.type_name.rsplit(".", 1)[-1]
        if f.type == FD.TYPE_STRING:
            return "strs"
        return "values" if f.type_name == ".google.protobuf.Value" else "msgs=" + ref
    if f.type == FD.TYPE_MESSAGE:
        kind = {".google.protobuf.Timestamp": "ts", ".google.protobuf.Value": "value"}.get(f.type_name, "msg=" + ref)
    else:
        kind = {FD.TYPE_STRING: "string", FD.TYPE_BYTES: "bytes", FD.TYPE_INT32: "int32", FD.TYPE_UINT32: "uint32",
                FD.TYPE_BOOL: "bool", FD.TYPE_ENUM: "enum=" + ref}[f.type]
    if f.proto3_optional:
        return "o" + kind
    if f.HasField("oneof_index"):
        return kind + "|" + msg.oneof_decl[f.oneof_index].name
    return kind


def test_files_packages_and_imports(cp):
    files = own_files(cp)
    assert {name: f.package for name, f in files.items()} == PACKAGES
    for f in files.values():
        assert f.syntax == "proto3" and not f.options.ListFields()
        assert all(not d.startswith("sdk/") for d in f.dependency)  # no annotations yet
    wkt = {d for f in files.values() for d in f.dependency if d.startswith("google/")}
    assert wkt == {"google/protobuf/struct.proto", "google/protobuf/timestamp.proto"}


def test_messages_agree_with_the_server_tables(cp):
    """Same messages, fields in the same order, same kinds and oneofs; JSON
    names are the lowerCamelCase keys the server reads and writes; numbers
    follow the declaration order."""
    expected = {name: [(f.name, f.kind + (f"={f.ref}" if f.ref else "") + (f"|{f.oneof}" if f.oneof else ""))
                       for f in fields] for name, fields in MESSAGES.items()}
    expected.update({name: [(f.name, f.kind + (f"={f.ref}" if f.ref else "")) for f in _fields(spec)]
                     for name, spec in PATH_AND_QUERY.items()})
    seen = {}
    for f in own_files(cp).values():
        for msg in f.message_type:
            assert [x.number for x in msg.field] == list(range(1, len(msg.field) + 1)), msg.name
            if f.package.endswith("scheduler.v1alpha"):
                continue
            seen[msg.name] = [(x.name, kind_of(msg, x)) for x in msg.field]
            keys = {x.name: x.json_name for x in msg.field}
            for field in MESSAGES.get(msg.name, ()):
                assert keys[field.name] == field.camel, (msg.name, field.name)
    assert seen == expected


def test_enums(cp):
    enums = {e.name: [(v.number, v.name) for v in e.value] for f in own_files(cp).values() for e in f.enum_type}
    expected = {name: list(enumerate(names)) for name, names in ENUMS.items()}
    expected["SchedulerExecutionStatus"] = list(enumerate(SCHEDULER_STATUS))
    assert enums == expected
    scheduler = {m.name for m in own_files(cp)[next(n for n in PACKAGES if "scheduler" in n)].message_type}
    assert scheduler == SCHEDULER_MESSAGES


# -- the wire form -----------------------------------------------------------------------------
def build(cp, message: str, **fields):
    for module in (cp.scheduler, cp.workflow):
        cls = getattr(module, message, None)
        if cls is not None:
            return cls(**fields)
    raise KeyError(message)


FULL_SOURCE = "0a016d 120171 1a0170 220174 2a0173 320163 3a016b 420161"  # m q p t s c k [a]
FULL_TARGET = "0a0101 120133 1a0165 2218" + FULL_SOURCE  # b"\x01" "3" "e" source
FULL_ARGS = ("0a05 0a03 1a0178"  # positional: [literal "x"]
             "1210 0a016b 120b 1209 0a016d 120171 1a0102")  # keyword: {"k": serialized m q b"\x02"}
FULL_CALL = "0a25 0a23" + FULL_TARGET + "1219" + FULL_ARGS
FULL_CALL_FIELDS = dict(
    target={"serialized": dict(serialized_function=b"\x01", serialization_python_version="3", environment="e",
                               source=dict(module="m", qualname="q", source_path="p", text="t", source_sha256="s",
                                           callable_sha256="c", status="k", parameter_names=["a"]))},
    arguments={"positional": [{"literal": {"string_value": "x"}}],
               "keyword": {"k": {"serialized": dict(module="m", qualname="q", serialized_value=b"\x02")}}})

# (message, fields, wire bytes in hex): encoding the message gives the bytes, decoding the bytes
# gives the message back.
VECTORS = [
    # scheduler messages
    ("SchedulerExecutionRequest", dict(root_workflow="w", call_index=0, principal={}, call={}),
     "0a0177 1800 2200 3200"),
    ("SchedulerExecutionRequest", dict(root_workflow="w", principal={}, call={}), "0a0177 2200 3200"),
    ("SchedulerExecutionRequest", dict(root_workflow="w", parent_workflow="", principal={}, call={}),
     "0a0177 1200 2200 3200"),
    ("SchedulerExecutionRequest", dict(principal={}, call={}), "2200 3200"),
    ("SchedulerExecutionRequest", dict(call_index=0, principal={}, call={}), "1800 2200 3200"),
    ("SchedulerExecutionRequest", dict(principal={"email_verified": False}), "2202 2800"),
    ("SchedulerExecutionRequest", dict(root_workflow="r", parent_workflow="p", call_index=4294967295,
                                       principal=dict(organization_id="o", user_id="u", actor="a", email="e",
                                                      email_verified=True),
                                       workload_credential="c", call=FULL_CALL_FIELDS),
     "0a0172 120170 18ffffffff0f 220e 0a016f 120175 1a0161 220165 2801 2a0163 3242" + FULL_CALL),
    ("SchedulerExecutionResult", dict(status=2), "0802"),
    ("SchedulerExecutionResult", dict(status=0), ""),
    ("SchedulerExecutionResult", dict(status=-1), "08ffffffffffffffffff01"),
    ("SchedulerExecutionResult", dict(status=1), "0801"),
    ("SchedulerExecutionResult", dict(status=2, error_message=""), "0802 1a00"),
    ("SchedulerExecutionResult", dict(status=1, value={"literal": {"bool_value": True}}), "0801 1204 0a022001"),
    ("SchedulerExecutionRegistration", {}, ""),
    ("SchedulerExecutionRegistration", dict(root_workflow="r", parent_workflow="", call_index=0, invocation_id="i",
                                            call={}), "0a0172 1200 1800 220169 2a00"),
    ("SchedulerExecutionCompletion", {}, ""),
    ("SchedulerExecutionCompletion", dict(root_workflow="a", invocation_id="b"), "0a0161 120162"),
    # workflow messages
    ("FunctionCall", dict(target={}), "0a00"),
    ("FunctionCall", FULL_CALL_FIELDS, FULL_CALL),
    ("ExecutionArguments", dict(positional=[{}]), "0a00"),
    ("ExecutionArguments", dict(keyword={"": {}}), "1204 0a00 1200"),
    ("FunctionSource", dict(module="", source_path=""), "1a00"),
    ("FunctionSource", dict(parameter_names=["", "a"]), "4200 420161"),
    ("ExecutionValue", dict(literal={"number_value": 0.0}), "0a09 11 0000000000000000"),
]


@pytest.mark.parametrize("message,fields,wire", VECTORS,
                         ids=[f"{m}-{i}" for i, (m, _, _) in enumerate(VECTORS)])
def test_wire_vectors(cp, message, fields, wire):
    msg = build(cp, message, **fields)
    data = bytes.fromhex(wire.replace(" ", ""))
    assert msg.SerializeToString().hex() == data.hex()
    assert type(msg).FromString(data) == msg


def test_decoding_merges_truncates_and_keeps_unknown_fields(cp):
    s, w = cp.scheduler, cp.workflow
    result = s.SchedulerExecutionResult.FromString(bytes.fromhex("0807"))
    assert result.status == 7 and result.SerializeToString() == bytes.fromhex("0807")
    req = s.SchedulerExecutionRequest.FromString(bytes.fromhex("188080808010"))
    assert req.HasField("call_index") and req.call_index == 0  # the low 32 bits of 2**32
    req = s.SchedulerExecutionRequest.FromString(bytes.fromhex("22022802"))
    assert req.principal.HasField("email_verified") and req.principal.email_verified
    req = s.SchedulerExecutionRequest.FromString(b"")
    assert not any(req.HasField(f) for f in ("parent_workflow", "call_index", "principal", "call"))
    req = s.SchedulerExecutionRequest.FromString(bytes.fromhex("22030a0161 2203120162".replace(" ", "")))
    assert (req.principal.organization_id, req.principal.user_id) == ("a", "b")
    unknown = bytes.fromhex("0801 f8ffffff0f00".replace(" ", ""))
    assert s.SchedulerExecutionResult.FromString(unknown).SerializeToString() == unknown
    # of two oneof members the later wins; a second serialized member merges into the first
    value = w.ExecutionValue.FromString(bytes.fromhex("0a022001 1203 0a0161 1203 120171".replace(" ", "")))
    assert value.WhichOneof("kind") == "serialized"
    assert (value.serialized.module, value.serialized.qualname) == ("a", "q")
    # of two keyword entries with one key the later wins; an entry without key has the empty key
    wire = "1209 0a016b 1204 0a022001" "1209 0a016b 1204 0a022000" "1206 1204 0a022001"
    args = w.ExecutionArguments.FromString(bytes.fromhex(wire.replace(" ", "")))
    assert set(args.keyword) == {"k", ""}
    assert (args.keyword["k"].literal.bool_value, args.keyword[""].literal.bool_value) == (False, True)


@pytest.mark.parametrize("message,wire", [
    ("SchedulerExecutionRequest", "32020a000a"),  # the last tag has no payload
    ("FunctionSource", "0a01ff"),  # not UTF-8
    ("SchedulerExecutionRequest", "2203 0a0261"),  # a field runs past its message
])
def test_malformed_input_is_refused(cp, message, wire):
    with pytest.raises(DecodeError):
        type(build(cp, message)).FromString(bytes.fromhex(wire.replace(" ", "")))


def test_wire_types_are_declared(cp):
    """A known number sent with another wire type: protobuf keeps it as an
    unknown field (the scheduler codec refuses it), so the declared field stays
    unset either way."""
    req = cp.scheduler.SchedulerExecutionRequest.FromString(bytes.fromhex("0801"))
    assert req.root_workflow == "" and req.SerializeToString() == bytes.fromhex("0801")
    result = cp.scheduler.SchedulerExecutionResult.FromString(bytes.fromhex("0a00"))
    assert result.status == 0 and result.SerializeToString() == bytes.fromhex("0a00")
