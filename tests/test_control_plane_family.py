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


ENV = "environment.v1alpha."
CI = "container_image.v1alpha."


def literal(wf, **kind):
    """An ExecutionValue holding a literal; `kind` is a Value field, or none
    for a Value without kind."""
    v = wf.ExecutionValue()
    v.literal.SetInParent()
    for key, val in kind.items():
        if key == "struct_value":
            v.literal.struct_value.update(val)
        elif key == "list_value":
            v.literal.list_value.extend(val)
        else:
            setattr(v.literal, key, val)
    return v


def create_request(pb):
    wf = pb.workflow
    r = wf.CreateWorkflowRequest()
    r.call.target.serialized.CopyFrom(wf.SerializedFunctionTarget(
        serialized_function=bytes(range(256)), serialization_python_version="3.12", source=source(wf)))
    args = r.call.arguments
    for v in (literal(wf, number_value=3), literal(wf, struct_value={"k": [1.5, None, True, "s"], "n": {}, "z": None}),
              literal(wf, list_value=[]), literal(wf), literal(wf, bool_value=False), literal(wf, string_value="é\n"),
              wf.ExecutionValue(serialized=wf.SerializedExecutionValue(module="m", serialized_value=b"\xfb\xff"))):
        args.positional.add().CopyFrom(v)
    args.keyword["b"].CopyFrom(literal(wf, number_value=-0.0))
    args.keyword["a"].CopyFrom(wf.ExecutionValue(serialized=wf.SerializedExecutionValue()))
    args.keyword[""].CopyFrom(literal(wf, number_value=1e21))
    return r


def environment(pb):
    env_pb, ci = pb.environment, pb.container_image
    env = env_pb.Environment(name="environments/e", spec_hash="h", status=env_pb.ENVIRONMENT_STATUS_READY,
                             error_message="")
    env.spec.base_image = "python:3.12"
    env.spec.pypi_dependencies.extend(["numpy", "pandas==2"])
    env.spec.compute.cpu = -1
    env.spec.compute.accelerator.kind = "gpu"
    env.spec.compute.accelerator.count = 2
    env.spec.volumes.update({"b": "/data", "a": ""})
    env.base_image.CopyFrom(ci.ContainerImage(name="i", display_name="I", available_for_creation=False))
    env.base_image.create_time.FromSeconds(-62135596800)
    env.create_time.seconds, env.create_time.nanos = 1, 500000000
    env.update_time.seconds, env.update_time.nanos = 253402300799, 1000
    return env


def test_request_bodies_written_as_protobufs_json(pb):
    env = environment(pb)
    raw = pb.environment.Environment(status=9, spec={})  # a raw status, a present empty spec
    for msg in (create_request(pb), pb.workflow.CreateWorkflowRequest(), pb.workflow.CancelWorkflowRequest(name="w/1"),
                pb.environment.BuildEnvironmentRequest(environment=env), raw, env.base_image):
        name = msg.DESCRIPTOR.full_name
        got = C.json_of(name, msg.SerializeToString())
        want = json_format.MessageToJson(msg, indent=None)
        assert json.loads(got) == json.loads(want), name
        assert list(json.loads(got)) == list(json.loads(want)), name


@pytest.mark.parametrize("name, build, text", [
    # Values in plain JSON: numbers in their shortest form with ".0" kept,
    # exponents outside 1e-5..1e16; a Value without kind is null.
    ("ExecutionValue", lambda wf: literal(wf, number_value=3), '{"literal":3.0}'),
    ("ExecutionValue", lambda wf: literal(wf, number_value=1e16), '{"literal":1e+16}'),
    ("ExecutionValue", lambda wf: literal(wf, number_value=0.000001), '{"literal":1e-6}'),
    ("ExecutionValue", lambda wf: literal(wf, number_value=0.00001), '{"literal":0.00001}'),
    ("ExecutionValue", lambda wf: literal(wf, number_value=-0.0), '{"literal":-0.0}'),
    ("ExecutionValue", lambda wf: literal(wf), '{"literal":null}'),
    ("ExecutionValue", lambda wf: literal(wf, struct_value={"b": None, "a": [], "c": {}}),
     '{"literal":{"a":[],"b":null,"c":{}}}'),
    ("ExecutionValue", lambda wf: wf.ExecutionValue(), "{}"),
    # Keyword maps by key, each value an object; bytes in padded base64.
    ("ExecutionArguments", lambda wf: wf.ExecutionArguments(keyword={
        "b": wf.ExecutionValue(serialized=wf.SerializedExecutionValue(serialized_value=b"\x00\x01\x02")),
        "a": wf.ExecutionValue(serialized=wf.SerializedExecutionValue(serialized_value=b"\xfb\xff"))}),
     '{"keyword":{"a":{"serialized":{"serializedValue":"+/8="}},"b":{"serialized":{"serializedValue":"AAEC"}}}}'),
    ("ExecutionValue", lambda wf: literal(wf, number_value=1e21), '{"literal":1e+21}'),
    ("FunctionTarget", lambda wf: wf.FunctionTarget(serialized={}), '{"serialized":{}}'),
    ("FunctionCall", lambda wf: wf.FunctionCall(target={}), '{"target":{}}'),
    ("CreateWorkflowRequest", lambda wf: wf.CreateWorkflowRequest(call={}), '{"call":{}}'),
    ("FunctionSource", lambda wf: wf.FunctionSource(text='a"\\\t\x01\x7fé/'),
     '{"text":"a\\"\\\\\\t\\u0001\x7fé/"}'),
])
def test_request_json_texts(pb, name, build, text):
    msg = build(pb.workflow)
    assert C.json_of(WF + name, msg.SerializeToString()) == text


@pytest.mark.parametrize("build, text", [
    (lambda env, ci: env.Environment(status=0, error_message=""), '{"errorMessage":""}'),
    (lambda env, ci: env.Environment(name="e", status=5, spec={"compute": {"cpu": -1}}),
     '{"name":"e","spec":{"compute":{"cpu":-1}},"status":"ENVIRONMENT_STATUS_READY"}'),
    (lambda env, ci: env.EnvironmentSpec(volumes={"b": "2", "a": "1"}, compute={"accelerator": {"kind": "x", "count": 2}}),
     '{"compute":{"accelerator":{"kind":"x","count":2}},"volumes":{"a":"1","b":"2"}}'),
    (lambda env, ci: env.EnvironmentSpec(volumes={}), "{}"),
    (lambda env, ci: ci.ContainerImage(available_for_creation=False), '{"availableForCreation":false}'),
    (lambda env, ci: ci.ContainerImage(), "{}"),
])
def test_environment_json_texts(pb, build, text):
    msg = build(pb.environment, pb.container_image)
    assert C.json_of(msg.DESCRIPTOR.full_name, msg.SerializeToString()) == text


@pytest.mark.parametrize("seconds, nanos, text", [
    (0, 0, "1970-01-01T00:00:00Z"),
    (1, 500000000, "1970-01-01T00:00:01.500Z"),
    (0, 1000, "1970-01-01T00:00:00.000001Z"),
    (0, 123456789, "1970-01-01T00:00:00.123456789Z"),
    (0, 1, "1970-01-01T00:00:00.000000001Z"),
    (-62135596800, 0, "0001-01-01T00:00:00Z"),
    (253402300799, 999999999, "9999-12-31T23:59:59.999999999Z"),
    (-1, 0, "1969-12-31T23:59:59Z"),
])
def test_timestamps_written_in_rfc3339(pb, seconds, nanos, text):
    image = pb.container_image.ContainerImage()
    image.create_time.seconds, image.create_time.nanos = seconds, nanos
    assert C.json_of(CI + "ContainerImage", image.SerializeToString()) == '{"createTime":"%s"}' % text


def test_a_body_json_cannot_hold_fails_with_the_first_values_text(pb):
    env_pb, wf = pb.environment, pb.workflow
    seconds = "invalid Timestamp: seconds 253402300800 is outside [-62135596800, 253402300799]"
    nanos = "invalid Timestamp: nanos -1 is outside [0, 999999999]"
    finite = "Value.number_value must be finite; NaN and Infinity are not valid JSON numbers"
    late = env_pb.Environment(create_time={"seconds": 253402300800})
    early = env_pb.Environment(create_time={"seconds": -62135596801})
    bad_nanos = env_pb.Environment(update_time={"seconds": 253402300800, "nanos": -1})
    both = env_pb.Environment(create_time={"nanos": -1}, update_time={"seconds": 253402300800})
    nested = env_pb.BuildEnvironmentRequest(environment={"base_image": {"update_time": {"seconds": 253402300800}}})
    nan = wf.CreateWorkflowRequest()
    nan.call.arguments.keyword["k"].literal.struct_value.update({"x": [1, float("nan")]})
    inf = wf.ExecutionValue()
    inf.literal.number_value = float("-inf")
    for msg, text in ((late, seconds), (early, seconds.replace("253402300800", "-62135596801")),
                      (bad_nanos, nanos), (both, nanos), (nested, seconds), (nan, finite), (inf, finite)):
        with pytest.raises(ValueError) as e:
            C.json_of(msg.DESCRIPTOR.full_name, msg.SerializeToString())
        assert str(e.value) == text, msg


def replies(pb):
    wf, env_pb, ci = pb.workflow, pb.environment, pb.container_image
    w = wf.Workflow(name="workflows/1", id="1", status=wf.WORKFLOW_STATUS_FAILED, root_workflow="workflows/0",
                    parent_workflow="", call_index=0, invocation_id="inv", error="boom")
    w.function.CopyFrom(wf.FunctionMetadata(qualified_name="pkg.f", source=source(wf)))
    for v in (1, None, "a", {"k": [True, {"deep": [[]]}]}, [], -0.5):
        w.inputs.add().CopyFrom(json_format.ParseDict(v, wf.ExecutionValue().literal))
    w.output.null_value = 0
    w.create_time.seconds, w.create_time.nanos = 1704067200, 5
    other = wf.Workflow(status=7)  # a raw status
    other.output.number_value = 1e300
    image = environment(pb).base_image
    return [w, other, wf.Workflow(), wf.ListWorkflowsResponse(workflows=[w, other], next_page_token="t"),
            environment(pb), env_pb.ListEnvironmentsResponse(environments=[environment(pb), env_pb.Environment()]),
            image, ci.ListContainerImagesResponse(container_images=[image], next_page_token="n"),
            create_request(pb).call.arguments, create_request(pb).call.target.serialized]


def test_replies_read_as_protobufs_json_reads_them(pb):
    for msg in replies(pb):
        name = msg.DESCRIPTOR.full_name
        for snake in (False, True):
            text = json_format.MessageToJson(msg, preserving_proto_field_name=snake)
            got = type(msg).FromString(C.read_json(name, text))
            assert got == json_format.Parse(text, type(msg)()), (name, text)


def test_bytes_read_in_either_base64_alphabet_padded_or_not(pb):
    wf = pb.workflow
    for text in ('"+/8="', '"-_8"', '"+/8"', '"-_8="'):
        got = wf.SerializedExecutionValue.FromString(
            C.read_json(WF + "SerializedExecutionValue", '{"serializedValue": %s}' % text))
        assert got.serialized_value == b"\xfb\xff", text
    for text in ('"+/8=="', '"A"', '"a b="', "5"):
        with pytest.raises(ValueError):
            C.read_json(WF + "SerializedExecutionValue", '{"serializedValue": %s}' % text)


# Replies read into messages: (message, body, what protobuf reads from the
# equivalent canonical JSON).
@pytest.mark.parametrize("name, body, want", [
    (WF + "Workflow", "{}", {}),
    (WF + "Workflow", " [ ] \r\n\t", {}),
    (WF + "Workflow", '["n", "i", 1]', {"name": "n", "id": "i", "status": "WORKFLOW_STATUS_RUNNING"}),
    (WF + "Workflow", '{"n\\u0061me": "x", "Name": "y", "root_workflow": null}', {"name": "x"}),
    (WF + "Workflow", '{"callIndex": 0}', {"callIndex": 0}),
    (WF + "Workflow", '{"call_index": "7"}', {"callIndex": 7}),
    (WF + "Workflow", '{"callIndex": 3e2}', {"callIndex": 300}),
    (WF + "Workflow", '{"callIndex": "1e3"}', {"callIndex": 1000}),
    (WF + "Workflow", '{"callIndex": "4294967295"}', {"callIndex": 4294967295}),
    (WF + "Workflow", '{"callIndex": null, "parentWorkflow": null, "error": ""}', {"error": ""}),
    (WF + "Workflow", '{"status": "WORKFLOW_STATUS_FAILED"}', {"status": 3}),
    (WF + "Workflow", '{"status": 9}', {"status": 9}),
    (WF + "Workflow", '{"status": -1}', {"status": -1}),
    (WF + "Workflow", '{"status": null}', {}),
    (WF + "Workflow", '{"output": null}', {"output": None}),
    (WF + "Workflow", '{"output": {"a": 1, "a": [2, {}]}}', {"output": {"a": [2, {}]}}),
    (WF + "Workflow", '{"inputs": [1, null, "a", {"k": [true]}]}', {"inputs": [1, None, "a", {"k": [True]}]}),
    (WF + "Workflow", '{"inputs": null, "function": null, "createTime": null}', {}),
    (WF + "Workflow", '{"function": {}}', {"function": {}}),
    (WF + "Workflow", '{"createTime": "2024-01-01T02:00:00+02:00"}', {"createTime": "2024-01-01T00:00:00Z"}),
    (WF + "Workflow", '{"createTime": "2024-01-01T00:00:00.5-01:30"}', {"createTime": "2024-01-01T01:30:00.5Z"}),
    (WF + "Workflow", '{"createTime": "2024-02-29T12:00:00.000000001Z"}', {"createTime": "2024-02-29T12:00:00.000000001Z"}),
    (WF + "Workflow", '{"updateTime": "9999-12-31T23:59:59Z"}', {"updateTime": "9999-12-31T23:59:59Z"}),
    (WF + "Workflow", '{"updateTime": "0001-01-01T00:00:00-00:01"}', {"updateTime": "0001-01-01T00:01:00Z"}),
    (WF + "FunctionSource", '{"status": "anything", "sourcePath": ""}', {"status": "anything", "sourcePath": ""}),
    (WF + "ListWorkflowsResponse", '{"nextPageToken": "t", "workflows": [{}]}',
     {"workflows": [{}], "nextPageToken": "t"}),
    (CI + "ContainerImage", '{"Name": "x", "foo": 1, "foo": {"bar": [2]}}', {}),
    (CI + "ContainerImage", '["a", "b"]', {"name": "a", "displayName": "b"}),
    (CI + "ContainerImage", '{"availableForCreation": false}', {"availableForCreation": False}),
    (CI + "ListContainerImagesResponse", '{"containerImages": null, "nextPageToken": null}', {}),
    (ENV + "Environment", '["env", null, null, "", 5]', {"name": "env", "status": "ENVIRONMENT_STATUS_READY"}),
    (ENV + "Environment", '{"spec": {}, "errorMessage": ""}', {"spec": {}, "errorMessage": ""}),
    (ENV + "Environment", '{"baseImage": {"image_uri": "u"}, "spec": {"baseImage": "s"}}',
     {"baseImage": {"imageUri": "u"}, "spec": {"baseImage": "s"}}),
    (ENV + "EnvironmentSpec", '{"volumes": {"a": "x", "a": "y", "b": ""}, "pypiDependencies": null}',
     {"volumes": {"a": "y", "b": ""}}),
    (ENV + "ComputeSpec", '{"cpu": "4"}', {"cpu": 4}),
    (ENV + "ComputeSpec", '{"cpu": 4.0, "accelerator": null}', {"cpu": 4}),
    (ENV + "ComputeSpec", '{"cpu": "-2147483648"}', {"cpu": -2147483648}),
    (ENV + "ComputeSpec", '{"cpu": null}', {}),
    (WF + "ExecutionValue", '{"literal": null}', {"literal": None}),
    (WF + "ExecutionArguments", '{"keyword": {"a": {"literal": 1}, "a": {"literal": 2}}, "positional": []}',
     {"keyword": {"a": {"literal": 2}}}),
])
def test_replies_read(pb, name, body, want):
    cls = message_class(pb, name)
    assert cls.FromString(C.read_json(name, body)) == json_format.ParseDict(want, cls()), body


def message_class(pb, full_name):
    package, _, short = full_name.rpartition(".")
    module = {"dezudad.execution.workflow.v1alpha": pb.workflow, "environment.v1alpha": pb.environment,
              "container_image.v1alpha": pb.container_image}[package]
    return getattr(module, short)


I32 = "an i32 as integer, string, float, or null"
U32 = "a u32 as integer, string, float, or null"
ENUM = "a protobuf enum name string, integer value, or null"


# Bodies that fail, with the whole error text (position included).
@pytest.mark.parametrize("name, body, error", [
    (ENV + "Environment", "", "EOF while parsing a value at line 1 column 0"),
    (ENV + "Environment", "null", "invalid type: null, expected struct Environment at line 1 column 4"),
    (WF + "Workflow", "5", "invalid type: integer `5`, expected struct Workflow at line 1 column 1"),
    (WF + "Workflow", "{}{}", "trailing characters at line 1 column 3"),
    (WF + "Workflow", '{"name": null, "name": "x"}', "duplicate field `name` at line 1 column 21"),
    (CI + "ContainerImage", '{"display_name": "a", "displayName": "b"}', "duplicate field `displayName` at line 1 column 35"),
    (WF + "Workflow", '{"call_index": 1,\n "call_index": 2}', "duplicate field `callIndex` at line 2 column 13"),
    # A duplicate points at the end of its key, whatever follows it.
    (WF + "Workflow", '{"name": "a", "name" : "b"}', "duplicate field `name` at line 1 column 20"),
    (WF + "Workflow", '{"name": "a", "name"\n: "b"}', "duplicate field `name` at line 1 column 20"),
    (WF + "Workflow", '{"name": "a", "name" : [1,', "duplicate field `name` at line 1 column 20"),
    # Values under unknown keys count toward the 127 open containers.
    (WF + "Workflow", '{"zz": ' + "[" * 127 + "]" * 127 + "}", "recursion limit exceeded at line 1 column 134"),
    (ENV + "Environment", '{"spec": {"zz": {"a": ' + "[" * 125 + "]" * 125 + "}}}",
     "recursion limit exceeded at line 1 column 147"),
    (WF + "Workflow", '{"callIndex": -1}', f"invalid value: integer `-1`, expected {U32} at line 1 column 16"),
    (WF + "Workflow", '{"callIndex": 4294967296}',
     f"invalid value: integer `4294967296`, expected {U32} at line 1 column 24"),
    (WF + "Workflow", '{"callIndex": "1.5"}', f'invalid value: string "1.5", expected {U32} at line 1 column 19'),
    (WF + "Workflow", '{\n  "callIndex": true\n}', f"invalid type: boolean `true`, expected {U32} at line 2 column 19"),
    (WF + "Workflow", '{"status": "FAILED"}',
     'invalid value: string "FAILED", expected a known enum variant name at line 1 column 19'),
    (WF + "Workflow", '{"status": "3"}', 'invalid value: string "3", expected a known enum variant name at line 1 column 14'),
    (WF + "Workflow", '{"status": 1.0}', f"invalid type: floating point `1.0`, expected {ENUM} at line 1 column 14"),
    (WF + "Workflow", '{"status": 2147483648}',
     "invalid value: integer `2147483648`, expected an integer in i32 range at line 1 column 21"),
    (WF + "Workflow", '{"status": [1]}', f"invalid type: sequence, expected {ENUM} at line 1 column 12"),
    (WF + "Workflow", '{"inputs": 3}', "invalid type: integer `3`, expected a sequence at line 1 column 12"),
    (WF + "Workflow", '{"parentWorkflow": 5}', "invalid type: integer `5`, expected a string at line 1 column 20"),
    (WF + "Workflow", '{"createTime": 5}', "invalid type: integer `5`, expected a string at line 1 column 16"),
    (WF + "Workflow", '{"function": {"source": {"parameterNames": ["a", null]}}}',
     "invalid type: null, expected a string at line 1 column 53"),
    (WF + "Workflow", '{"function": 1}', "invalid type: integer `1`, expected struct FunctionMetadata at line 1 column 14"),
    (WF + "FunctionMetadata", '{"qualifiedName": 1}', "invalid type: integer `1`, expected a string or null at line 1 column 19"),
    (WF + "ListWorkflowsResponse", '[[], "t", 0]', "trailing characters at line 1 column 11"),
    (WF + "ListWorkflowsResponse", '{"workflows": [{"output": [1,]}]}', "trailing comma at line 1 column 30"),
    (CI + "ListContainerImagesResponse", '{"containerImages": [null]}',
     "invalid type: null, expected struct ContainerImage at line 1 column 25"),
    (CI + "ContainerImage", '{"availableForCreation": "true"}',
     'invalid type: string "true", expected a boolean at line 1 column 31'),
    (ENV + "Environment", '["env", null, null, "", 5, null, null, null, 1]', "trailing characters at line 1 column 46"),
    (ENV + "Environment", '{"baseImage": "img"}', 'invalid type: string "img", expected struct ContainerImage at line 1 column 19'),
    (ENV + "EnvironmentSpec", '{"volumes": {"a": 1}}', "invalid type: integer `1`, expected a string at line 1 column 19"),
    (ENV + "EnvironmentSpec", '{"volumes": ["a"]}', "invalid type: sequence, expected a map at line 1 column 12"),
    (ENV + "ComputeSpec", '{"cpu": 4.5}', f"invalid value: floating point `4.5`, expected {I32} at line 1 column 11"),
    (ENV + "ComputeSpec", '{"cpu": 2147483648}', f"invalid value: integer `2147483648`, expected {I32} at line 1 column 18"),
    (ENV + "ComputeSpec", '{"cpu": true}', f"invalid type: boolean `true`, expected {I32} at line 1 column 12"),
    (ENV + "ComputeSpec", '{"cpu": " 4"}', f'invalid value: string " 4", expected {I32} at line 1 column 12'),
    (ENV + "ListEnvironmentsResponse", '{"environments": [null]}',
     "invalid type: null, expected struct Environment at line 1 column 22"),
])
def test_reply_errors(name, body, error):
    with pytest.raises(ValueError) as e:
        C.read_json(name, body)
    assert str(e.value) == error


@pytest.mark.parametrize("text", [
    "2023-02-29T12:00:00Z", "2024-01-01t00:00:00Z", "2024-01-01 00:00:00Z", "2024-01-01T00:00:60Z",
    "2024-01-01T00:00:00", "2024-01-01T00:00:00z", "2024-01-01T00:00:00.1234567890Z", "2024-01-01T00:00:00.Z",
    "2024-01-01T24:00:00Z", "2024-1-01T00:00:00Z", "0000-12-31T00:00:00Z", "0001-01-01T00:00:00+00:01",
    "2024-01-01T00:00:00+24:00", "2024-01-01T00:00:00+02:60", "2024-01-01T00:00:00+0200", "2024-01-01T00:00:00Zx",
    "２024-01-01T00:00:00Z", "",
])
def test_timestamps_outside_the_accepted_form_are_refused(text):
    body = '{"createTime": "%s"}' % text
    with pytest.raises(ValueError) as e:
        C.read_json(WF + "Workflow", body)
    assert str(e.value) == f"invalid RFC 3339 timestamp: {text} at line 1 column {len(body.encode()) - 1}"


def test_nesting_is_limited_to_127_open_containers_also_under_unknown_keys(pb):
    name = WF + "Workflow"
    # The body's object and 126 arrays inside a Value: 127 open at once.
    deep = "[" * 126 + "]" * 126
    assert C.read_json(name, '{"output": %s}' % deep)
    with pytest.raises(ValueError, match=r"^recursion limit exceeded at line 1 column 138$"):
        C.read_json(name, '{"output": %s}' % ("[" * 127 + "]" * 127))
    assert C.read_json("google.protobuf.Value", "[" * 127 + "]" * 127)
    # A list of Values spends one level of its own.
    with pytest.raises(ValueError, match="recursion limit exceeded"):
        C.read_json(name, '{"inputs": [%s]}' % deep)
    # The same depth of objects through a Struct.
    obj = '{"a":' * 126 + "1" + "}" * 126
    C.read_json(name, '{"output": %s}' % obj)
    with pytest.raises(ValueError, match="recursion limit exceeded"):
        C.read_json(name, '{"output": {"b": %s}}' % obj)
    # Values under unknown keys spend the budget too, and give it back.
    assert C.read_json(name, '{"unknown": %s, "more": %s, "name": "x"}' % (deep, deep)) == \
        pb.workflow.Workflow(name="x").SerializeToString()
    with pytest.raises(ValueError, match="EOF while parsing a list"):
        C.read_json(name, '{"unknown": ' + "[" * 100)


def test_values_read_from_json_print_and_compare_by_content():
    name = WF + "Workflow"
    text = C.debug_of_json(name, '{"inputs": [1, {"b": "x", "a": [true, null]}], "output": 0.00001, "status": 9}')
    assert text.startswith('Workflow { name: "", id: "", status: Unknown(9), function: MessageField::Unset, ')
    assert ('inputs: [Value { kind: Some(NumberValue(1.0)) }, Value { kind: Some(StructValue(Struct { fields: '
            '{"a": Value { kind: Some(ListValue(ListValue { values: [Value { kind: Some(BoolValue(true)) }, '
            'Value { kind: Some(NullValue(NULL_VALUE)) }] })) }, "b": Value { kind: Some(StringValue("x")) }} })) }]'
            ) in text
    assert "output: MessageField::Set(Value { kind: Some(NumberValue(1e-5)) })" in text
    same = [('{"output": {"a": 1, "b": 2}}', '{"output": {"b": 2.0, "a": 1}}'),
            ('{"output": {"a": 1, "a": 2}}', '{"output": {"a": 2}}'),
            ('{"inputs": [0.0]}', '{"inputs": [-0.0]}'),
            ('{"createTime": "1970-01-01T00:00:00Z"}', "{}")]
    different = [('{"output": null}', "{}"), ('{"output": {}}', '{"output": []}'),
                 ('{"output": {"a": 1}}', '{"output": {"a": 1, "b": 1}}'), ('{"output": {"a": null}}', '{"output": {}}'),
                 ('{"inputs": [1, 2]}', '{"inputs": [2, 1]}'), ('{"status": 0}', '{"status": 5}')]
    for a, b in same:
        assert C.equal_json(name, a, b) and C.equal_json(name, b, a), (a, b)
    for a, b in different:
        assert not C.equal_json(name, a, b) and not C.equal_json(name, b, a), (a, b)


@pytest.mark.parametrize("text, back", [
    ("null", "null"), ("true", "true"), (' "a\\u00e9" ', '"aé"'), ("1", "1.0"), ("[1, 2]", "[1.0,2.0]"),
    ("-0", "-0.0"), ("1e16", "1e+16"), ("18446744073709551616", "1.8446744073709552e+19"),
    ('{"b": {}, "a": [null, false]}', '{"a":[null,false],"b":{}}'), ("[[], {}]", "[[],{}]"),
    ("[" * 40 + "]" * 40, "[" * 40 + "]" * 40),
])
def test_a_value_alone_reads_any_json_and_writes_it_back(text, back):
    name = "google.protobuf.Value"
    assert C.json_of(name, C.read_json(name, text)) == back


@pytest.mark.parametrize("text, error", [
    ("", "EOF while parsing a value at line 1 column 0"),
    ("1 2", "trailing characters at line 1 column 3"),
    ("[1,]", "trailing comma at line 1 column 4"),
    ("01", "invalid number at line 1 column 2"),
    ("nul", "EOF while parsing a value at line 1 column 3"),
    ('{"a" 1}', "expected `:` at line 1 column 6"),
    ("[" * 128 + "]" * 128, "recursion limit exceeded at line 1 column 128"),
])
def test_a_value_alone_fails_with_the_readers_text(text, error):
    with pytest.raises(ValueError) as e:
        C.read_json("google.protobuf.Value", text)
    assert str(e.value) == error
