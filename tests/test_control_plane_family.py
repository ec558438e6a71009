"""The control-plane family (proto/control_plane/ with its settings in
codegen/family.py) generated and compiled like the catalog, run through the
shared engines: scheduler messages through the binary codec give protobuf's
bytes, and workflow messages are written in JSON as protobuf's JSON mapping
writes them (lowerCamelCase keys, a oneof member at its place) and read
under either key spelling."""
from __future__ import annotations

import json
import shutil

import pytest

pytestmark = pytest.mark.skipif(shutil.which("protoc") is None, reason="protoc not installed")
pytest.importorskip("google.protobuf")
C = pytest.importorskip("_control_plane_testing")

from google.protobuf import json_format  # noqa: E402

from tests.servers import control_plane_schema  # noqa: E402

WF = "dezudad.execution.workflow.v1alpha."
SC = "dezudad.execution.scheduler.v1alpha."


@pytest.fixture(scope="module")
def pb():
    return control_plane_schema.load()


def source(wf):
    return wf.FunctionSource(module="m", qualname="f.<locals>.g", source_path="", text="def g(): ☃",
                             status="ok", parameter_names=["a", "b"])


def arguments(wf):
    args = wf.ExecutionArguments()
    args.positional.add().serialized.CopyFrom(wf.SerializedExecutionValue(module="x", qualname="Y"))
    args.positional.add()
    args.keyword["b"].serialized.module = "z"
    args.keyword["a"].serialized.qualname = "Q"
    return args


def request(pb):
    wf, sc = pb.workflow, pb.scheduler
    r = sc.SchedulerExecutionRequest(root_workflow="workflows/1", parent_workflow="", call_index=0,
                                     workload_credential="t")
    r.principal.CopyFrom(sc.SchedulerPrincipal(organization_id="o", user_id="u", actor="a", email_verified=False))
    r.call.target.serialized.CopyFrom(wf.SerializedFunctionTarget(
        serialized_function=b"\x00\xff" * 40, serialization_python_version="3.12", environment="e",
        source=source(wf)))
    r.call.arguments.CopyFrom(arguments(wf))
    r.call.arguments.positional.add().literal.struct_value.update({"k": [1.5, None, True, "s"], "n": {}})
    r.call.arguments.keyword["c"].literal.string_value = ""
    return r


def test_scheduler_messages_give_protobufs_bytes(pb):
    sc = pb.scheduler
    result = sc.SchedulerExecutionResult(status=sc.SCHEDULER_EXECUTION_STATUS_FAILED, error_message="")
    result.value.literal.list_value.values.add().number_value = -0.0
    for msg in (request(pb), sc.SchedulerExecutionRequest(), result):
        data = msg.SerializeToString(deterministic=True)
        assert C.binary(SC + msg.DESCRIPTOR.name, data) == data
    # Unknown fields are kept; a cut message is refused.
    data = request(pb).SerializeToString(deterministic=True)
    assert C.binary(SC + "SchedulerExecutionRequest", data + b"\xf8\x06\x07") == data + b"\xf8\x06\x07"
    with pytest.raises(ValueError):
        C.binary(SC + "SchedulerExecutionRequest", data[:-1])


def test_workflow_messages_written_and_read_as_protobufs_json(pb):
    wf = pb.workflow
    meta = wf.FunctionMetadata(qualified_name="pkg.f", environment="", source=source(wf))
    target = wf.FunctionTarget()
    target.serialized.CopyFrom(wf.SerializedFunctionTarget(environment="e", source=wf.FunctionSource(text="")))
    for msg in (meta, target, wf.FunctionTarget(), arguments(wf), wf.FunctionCall(target=target)):
        name = WF + msg.DESCRIPTOR.name
        got = C.json_of(name, msg.SerializeToString())
        want = json_format.MessageToJson(msg, indent=None)
        assert json.loads(got) == json.loads(want), name
        assert list(json.loads(got)) == list(json.loads(want)), name  # keys in declaration order
    for msg in (meta, target):
        name = WF + msg.DESCRIPTOR.name
        for snake in (False, True):
            text = json_format.MessageToJson(msg, indent=None, preserving_proto_field_name=snake)
            assert C.read_json(name, text) == msg.SerializeToString(), (name, text)


@pytest.mark.parametrize("name, text, error", [
    ("FunctionMetadata", '{"qualifiedName": 1}', "invalid type: integer `1`"),
    # What the JSON engines do not read yet is refused, not misread.
    ("ExecutionArguments", '{"keyword": {"a": {}}}', "unsupported field `keyword`"),
    ("SerializedFunctionTarget", '{"serializedFunction": "AA=="}', "unsupported field `serialized_function`"),
])
def test_json_the_engines_cannot_read_is_refused(name, text, error):
    with pytest.raises(ValueError, match=error):
        C.read_json(WF + name, text)
