"""The control-plane message classes, the two status enums and the helper
classes "Timestamp" and "JsonValue", through the `_client` module."""
import copy
import inspect
import pickle
import weakref

import pytest

import _client as c

U = "MessageField::Unset"

REGISTERED = [
    "EnvironmentStatus", "WorkflowStatus", "Timestamp", "JsonValue",
    "AcceleratorSpec", "ComputeSpec", "ContainerImage", "Environment", "EnvironmentSpec",
    "ExecutionArguments", "ExecutionValue", "FunctionCall", "FunctionMetadata", "FunctionSource",
    "FunctionTarget", "SerializedExecutionValue", "SerializedFunctionTarget", "Workflow",
]

# Every message class with its fields in order, and what a new object reads.
FIELDS = {
    "AcceleratorSpec": {"kind": "", "count": 0},
    "ComputeSpec": {"cpu": 0, "accelerator": None},
    "ContainerImage": {
        "name": "", "display_name": "", "description": "", "python_version": "", "image_uri": "",
        "image_digest": "", "available_for_creation": None, "create_time": None, "update_time": None,
    },
    "Environment": {
        "name": "", "spec": None, "base_image": None, "spec_hash": "",
        "status": c.EnvironmentStatus.ENVIRONMENT_STATUS_UNSPECIFIED, "error_message": None,
        "create_time": None, "update_time": None,
    },
    "EnvironmentSpec": {"base_image": "", "pypi_dependencies": [], "compute": None, "volumes": {}},
    "ExecutionArguments": {"positional": [], "keyword": {}},
    "ExecutionValue": {"literal": None, "serialized": None},
    "FunctionCall": {"target": None, "arguments": None},
    "FunctionMetadata": {"qualified_name": "", "source": None, "environment": ""},
    "FunctionSource": {
        "module": "", "qualname": "", "source_path": None, "text": None, "source_sha256": None,
        "callable_sha256": None, "status": "", "parameter_names": [],
    },
    "FunctionTarget": {"serialized": None},
    "SerializedExecutionValue": {"module": "", "qualname": "", "serialized_value": b""},
    "SerializedFunctionTarget": {
        "serialized_function": b"", "serialization_python_version": "", "environment": "", "source": None,
    },
    "Workflow": {
        "name": "", "id": "", "status": c.WorkflowStatus.WORKFLOW_STATUS_UNSPECIFIED, "function": None,
        "root_workflow": "", "parent_workflow": None, "call_index": None, "inputs": [],
        "invocation_id": None, "create_time": None, "update_time": None, "output": None, "error": None,
    },
}


def jv(text):
    return c.JsonValue(text)


# ---- registration and class shape

def test_classes_are_registered_in_order_as_one_run():
    names = c.__all__
    start = names.index("EnvironmentStatus")
    assert names[start:start + len(REGISTERED)] == REGISTERED
    for name in REGISTERED:
        assert names.count(name) == 1
        assert getattr(c, name).__module__ == "builtins"
        assert getattr(c, name).__name__ == name


@pytest.mark.parametrize("name", sorted(FIELDS))
def test_message_class_shape(name):
    cls = getattr(c, name)
    fields = list(FIELDS[name])
    sig = ", ".join(f"{f}=None" for f in fields)
    assert cls.__doc__ is None or cls.__doc__ == ""
    assert cls.__text_signature__ == f"({sig})"
    assert [n for n, v in vars(cls).items() if inspect.isdatadescriptor(v)] == fields
    assert all(getattr(cls, f).__doc__ is None for f in fields)
    obj = cls()
    assert {f: getattr(obj, f) for f in fields} == FIELDS[name]
    # Every parameter positional-or-keyword, None meaning "not given".
    assert cls(*([None] * len(fields))) == obj
    with pytest.raises(TypeError):
        cls(*([None] * (len(fields) + 1)))
    with pytest.raises(TypeError):
        cls(no_such_field=1)
    assert cls.__hash__ is None
    for refused in (hash, pickle.dumps, copy.copy, copy.deepcopy, weakref.ref):
        with pytest.raises(TypeError):
            refused(obj)
    with pytest.raises(AttributeError):
        obj.colour = "red"
    with pytest.raises(AttributeError):
        delattr(obj, fields[0])
    assert getattr(obj, fields[0]) == FIELDS[name][fields[0]]
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert str(obj) == repr(obj)


def test_constructor_arguments_by_position_and_keyword():
    assert c.Environment("x") == c.Environment(name="x")
    assert c.Environment(name=None) == c.Environment()
    env = c.Environment(status=c.EnvironmentStatus.ENVIRONMENT_STATUS_READY)
    assert env.name == "" and env.status is c.EnvironmentStatus.ENVIRONMENT_STATUS_READY
    with pytest.raises(TypeError):
        c.Environment(1, 2, 3, 4, 5, 6, 7, 8, 9)
    with pytest.raises(TypeError):
        c.Environment("x", name="y")


# ---- field kinds: what goes in, what comes out

GOOD = [
    # (class, field, given, read back)
    ("AcceleratorSpec", "kind", "gpu", "gpu"),
    ("AcceleratorSpec", "count", True, 1),
    ("AcceleratorSpec", "count", -1, -1),
    ("ComputeSpec", "cpu", -2**31, -2**31),
    ("ComputeSpec", "cpu", 2**31 - 1, 2**31 - 1),
    ("ContainerImage", "available_for_creation", False, False),
    ("ContainerImage", "available_for_creation", True, True),
    ("Environment", "error_message", "", ""),
    ("EnvironmentSpec", "pypi_dependencies", ("a", "b", "a", ""), ["a", "b", "a", ""]),
    ("EnvironmentSpec", "pypi_dependencies", b"", []),
    ("EnvironmentSpec", "volumes", {"b": "2", "a": "1"}, {"a": "1", "b": "2"}),
    ("FunctionSource", "text", "", ""),
    ("FunctionSource", "parameter_names", ["x", "y"], ["x", "y"]),
    ("Workflow", "call_index", 0, 0),
    ("Workflow", "call_index", 2**32 - 1, 2**32 - 1),
    ("Workflow", "parent_workflow", "workflows/p", "workflows/p"),
    ("SerializedExecutionValue", "serialized_value", b"hi", b"hi"),
    ("SerializedExecutionValue", "serialized_value", bytearray(b"hi"), b"hi"),
    ("SerializedExecutionValue", "serialized_value", [104, 105], b"hi"),
    ("SerializedExecutionValue", "serialized_value", (104, 105), b"hi"),
    ("SerializedExecutionValue", "serialized_value", range(0, 256, 255), b"\x00\xff"),
    ("SerializedFunctionTarget", "serialized_function", [True, 0], b"\x01\x00"),
    ("SerializedFunctionTarget", "serialized_function", b"", b""),
]


class DictSub(dict):
    pass


class StrSub(str):
    pass


@pytest.mark.parametrize("cls, field, given, expected", GOOD)
def test_values_that_are_taken(cls, field, given, expected):
    obj = getattr(c, cls)(**{field: given})
    got = getattr(obj, field)
    assert got == expected and type(got) is type(expected)
    other = getattr(c, cls)()
    setattr(other, field, given)
    assert other == obj


def test_subclasses_of_str_and_dict_are_taken():
    assert c.AcceleratorSpec(kind=StrSub("gpu")).kind == "gpu"
    assert c.EnvironmentSpec(volumes=DictSub(a="1")).volumes == {"a": "1"}
    args = c.ExecutionArguments(keyword=DictSub(k=c.ExecutionValue()))
    assert list(args.keyword) == ["k"]


def gen():
    yield "a"


BAD = [
    # (class, field, given, exception) -- a TypeError names the parameter
    ("AcceleratorSpec", "kind", 1, TypeError),
    ("AcceleratorSpec", "count", 1.0, TypeError),
    ("AcceleratorSpec", "count", "1", TypeError),
    ("ComputeSpec", "cpu", 2**31, OverflowError),
    ("ComputeSpec", "cpu", -2**31 - 1, OverflowError),
    ("ComputeSpec", "accelerator", c.ComputeSpec(), TypeError),
    ("ContainerImage", "available_for_creation", 1, TypeError),
    ("ContainerImage", "create_time", 5, TypeError),
    ("Environment", "spec", {}, TypeError),
    ("Environment", "status", 1, TypeError),
    ("Environment", "status", c.WorkflowStatus.WORKFLOW_STATUS_RUNNING, TypeError),
    ("EnvironmentSpec", "pypi_dependencies", "abc", TypeError),
    ("EnvironmentSpec", "pypi_dependencies", {"a"}, TypeError),
    ("EnvironmentSpec", "pypi_dependencies", gen(), TypeError),
    ("EnvironmentSpec", "pypi_dependencies", {"a": 1}, TypeError),
    ("EnvironmentSpec", "pypi_dependencies", ["a", 1], TypeError),
    ("EnvironmentSpec", "volumes", [("a", "b")], TypeError),
    ("EnvironmentSpec", "volumes", {"a": 1}, TypeError),
    ("EnvironmentSpec", "volumes", {1: "a"}, TypeError),
    ("ExecutionArguments", "positional", [c.ExecutionValue(), None], TypeError),
    ("ExecutionArguments", "positional", (v for v in [c.ExecutionValue()]), TypeError),
    ("ExecutionArguments", "keyword", {"k": 1}, TypeError),
    ("ExecutionArguments", "keyword", {1: c.ExecutionValue()}, TypeError),
    ("ExecutionValue", "literal", 1, TypeError),
    ("ExecutionValue", "serialized", c.SerializedFunctionTarget(), TypeError),
    ("FunctionCall", "target", c.SerializedFunctionTarget(), TypeError),
    ("FunctionCall", "arguments", [], TypeError),
    ("Workflow", "call_index", -1, OverflowError),
    ("Workflow", "call_index", 2**32, OverflowError),
    ("Workflow", "call_index", 1.5, TypeError),
    ("Workflow", "call_index", "1", TypeError),
    ("Workflow", "inputs", [jv("1"), jv("2"), 3], TypeError),
    ("Workflow", "inputs", "abc", TypeError),
    ("Workflow", "output", "null", TypeError),
    ("SerializedExecutionValue", "serialized_value", "hi", TypeError),
    ("SerializedExecutionValue", "serialized_value", [256], OverflowError),
    ("SerializedExecutionValue", "serialized_value", [-1], OverflowError),
    ("SerializedExecutionValue", "serialized_value", [1, "a"], TypeError),
    ("SerializedExecutionValue", "serialized_value", {1, 2}, TypeError),
    ("SerializedExecutionValue", "serialized_value", 5, TypeError),
    ("SerializedExecutionValue", "serialized_value", iter([1]), TypeError),
]


@pytest.mark.parametrize("cls, field, given, error", BAD)
def test_values_that_are_refused(cls, field, given, error):
    with pytest.raises(error) as e:
        getattr(c, cls)(**{field: given})
    assert type(e.value) is error
    named = f"argument '{field}'" in str(e.value)
    assert named == (error is TypeError), str(e.value)
    # A setter refuses the same, naming "value", and changes nothing.
    obj = getattr(c, cls)()
    before = repr(obj)
    with pytest.raises(error) as e:
        setattr(obj, field, given)
    assert ("argument 'value'" in str(e.value)) == (error is TypeError), str(e.value)
    assert repr(obj) == before


def test_a_refused_setter_leaves_the_old_value():
    spec = c.EnvironmentSpec(pypi_dependencies=["a"], volumes={"k": "v"})
    with pytest.raises(TypeError):
        spec.pypi_dependencies = ["b", 2]
    with pytest.raises(TypeError):
        spec.volumes = {"k": "w", "x": 1}
    assert spec.pypi_dependencies == ["a"] and spec.volumes == {"k": "v"}


SETTER_NONE = [
    # (class, field, a value, whether None unsets)
    ("AcceleratorSpec", "kind", "gpu", False),
    ("AcceleratorSpec", "count", 2, False),
    ("ComputeSpec", "accelerator", c.AcceleratorSpec(), True),
    ("ContainerImage", "available_for_creation", False, True),
    ("ContainerImage", "update_time", c.Timestamp(1), True),
    ("Environment", "status", c.EnvironmentStatus.ENVIRONMENT_STATUS_READY, False),
    ("Environment", "error_message", "e", True),
    ("Environment", "spec", c.EnvironmentSpec(), True),
    ("EnvironmentSpec", "pypi_dependencies", ["a"], False),
    ("EnvironmentSpec", "volumes", {"a": "b"}, False),
    ("ExecutionArguments", "positional", [c.ExecutionValue()], False),
    ("ExecutionArguments", "keyword", {"a": c.ExecutionValue()}, False),
    ("FunctionTarget", "serialized", c.SerializedFunctionTarget(), True),
    ("Workflow", "call_index", 3, True),
    ("Workflow", "output", jv("null"), True),
    ("Workflow", "inputs", [jv("1")], False),
    ("SerializedExecutionValue", "serialized_value", b"x", False),
]


@pytest.mark.parametrize("cls, field, value, unsets", SETTER_NONE)
def test_assigning_none(cls, field, value, unsets):
    obj = getattr(c, cls)(**{field: value})
    if unsets:
        setattr(obj, field, None)
        assert getattr(obj, field) is None
        assert repr(obj) == repr(getattr(c, cls)())
    else:
        with pytest.raises(TypeError, match="argument 'value'"):
            setattr(obj, field, None)
        assert repr(obj) == repr(getattr(c, cls)(**{field: value}))


def test_exceptions_other_than_type_errors_pass_unchanged():
    class Broken:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            if i == 1:
                raise KeyError("inside")
            return "a"

    with pytest.raises(KeyError, match="inside"):
        c.EnvironmentSpec(pypi_dependencies=Broken())
    with pytest.raises(UnicodeEncodeError):
        c.AcceleratorSpec(kind="\ud800")
    with pytest.raises(UnicodeEncodeError):
        c.EnvironmentSpec(volumes={"\ud800": "x"})

    class Index:
        def __index__(self):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        c.ComputeSpec(cpu=Index())


class NoLength:
    """A sequence that cannot tell its length, and iterates all the same."""

    def __init__(self, *items):
        self.items = items

    def __len__(self):
        raise RuntimeError("no length")

    def __getitem__(self, i):
        return self.items[i]


def test_a_sequence_whose_length_fails_still_converts():
    assert c.EnvironmentSpec(pypi_dependencies=NoLength("a", "b")).pypi_dependencies == ["a", "b"]
    assert c.SerializedExecutionValue(serialized_value=NoLength(104, 105)).serialized_value == b"hi"
    assert len(c.ExecutionArguments(positional=NoLength(c.ExecutionValue())).positional) == 1


def test_integers_by_index():
    class Index:
        def __init__(self, n):
            self.n = n

        def __index__(self):
            return self.n

    assert c.ComputeSpec(cpu=Index(7)).cpu == 7
    assert c.Workflow(call_index=Index(2**32 - 1)).call_index == 2**32 - 1
    assert c.SerializedExecutionValue(serialized_value=[Index(255)]).serialized_value == b"\xff"


# ---- copies in and out

def test_values_are_copied_in_and_out():
    spec = c.EnvironmentSpec(base_image="img", compute=c.ComputeSpec(cpu=2))
    env = c.Environment(spec=spec)
    spec.base_image = "other"
    assert env.spec.base_image == "img"
    s = env.spec
    assert s is not env.spec and s == env.spec
    s.base_image = "x"
    assert env.spec.base_image == "img"
    env.spec = s
    s.base_image = "y"
    assert env.spec.base_image == "x"

    t = c.Timestamp(seconds=1)
    env.create_time = t
    t.seconds = 2
    assert env.create_time.seconds == 1
    assert env.create_time is not env.create_time

    deps = spec.pypi_dependencies
    deps.append("x")
    vols = spec.volumes
    vols["k"] = "v"
    assert spec.pypi_dependencies == [] and spec.volumes == {}

    data = bytearray(b"ab")
    target = c.SerializedFunctionTarget(serialized_function=data)
    data[0] = 0
    assert target.serialized_function == b"ab"

    args = c.ExecutionArguments(positional=[c.ExecutionValue(literal=jv("1"))])
    first, second = args.positional, args.positional
    assert first == second and first[0] is not second[0]
    first[0].literal = jv("2")
    assert args.positional[0].literal.to_json() == "1.0"


# ---- equality

def test_equality():
    # An unset sub-message equals one set to its default; a oneof does not.
    assert c.Environment() == c.Environment(create_time=c.Timestamp())
    assert c.Environment() == c.Environment(base_image=c.ContainerImage())
    assert c.ComputeSpec() == c.ComputeSpec(accelerator=c.AcceleratorSpec())
    assert c.ComputeSpec() != c.ComputeSpec(accelerator=c.AcceleratorSpec(count=1))
    assert c.FunctionCall() == c.FunctionCall(target=c.FunctionTarget(), arguments=c.ExecutionArguments())
    assert c.FunctionCall() != c.FunctionCall(target=c.FunctionTarget(serialized=c.SerializedFunctionTarget()))
    assert c.ExecutionValue() != c.ExecutionValue(serialized=c.SerializedExecutionValue())
    assert c.ExecutionValue() != c.ExecutionValue(literal=c.JsonValue("null"))
    assert c.Workflow() != c.Workflow(output=jv("null"))
    # Absent optional scalars differ from present defaults.
    assert c.ContainerImage() != c.ContainerImage(available_for_creation=False)
    assert c.FunctionSource() != c.FunctionSource(text="")
    assert c.Workflow() != c.Workflow(call_index=0)
    # Maps compare without order, lists with it.
    assert c.EnvironmentSpec(volumes={"a": "1", "b": "2"}) == c.EnvironmentSpec(volumes={"b": "2", "a": "1"})
    one, two = c.ExecutionValue(literal=jv("1")), c.ExecutionValue(literal=jv("2"))
    assert c.ExecutionArguments(keyword={"x": one, "y": two}) == c.ExecutionArguments(keyword={"y": two, "x": one})
    assert c.ExecutionArguments(keyword={"x": one}) != c.ExecutionArguments(keyword={"x": two})
    assert c.ExecutionArguments(keyword={"x": one}) != c.ExecutionArguments(keyword={"y": one})
    assert c.ExecutionArguments(positional=[one, two]) != c.ExecutionArguments(positional=[two, one])
    # Numbers inside values: IEEE equality.
    assert c.ExecutionValue(literal=jv("0")) == c.ExecutionValue(literal=jv("-0"))
    # Other classes and objects: not equal, never ordered.
    assert c.Environment() != c.ContainerImage()
    assert (c.Environment() == 5) is False and (c.Environment() != 5) is True
    assert c.FunctionTarget() != None  # noqa: E711
    with pytest.raises(TypeError):
        c.Environment() < c.Environment()


# ---- oneofs

def test_execution_value_members():
    lit, ser = jv("1"), c.SerializedExecutionValue(module="m")
    both = c.ExecutionValue(literal=lit, serialized=ser)
    assert both.literal is None and both.serialized == ser
    assert both == c.ExecutionValue(serialized=ser)

    v = c.ExecutionValue(serialized=ser)
    v.literal = None  # not the active member: nothing changes
    assert v.serialized == ser
    v.literal = lit
    assert v.serialized is None and v.literal.to_json() == "1.0"
    v.serialized = None  # not active either
    assert v.literal is not None
    v.literal = None
    assert v == c.ExecutionValue()

    got = c.ExecutionValue(serialized=ser).serialized
    got.module = "changed"
    assert c.ExecutionValue(serialized=ser).serialized.module == "m"

    t = c.FunctionTarget(serialized=c.SerializedFunctionTarget())
    assert t != c.FunctionTarget()
    t.serialized = None
    assert t == c.FunctionTarget() and t.serialized is None


# ---- repr

REPRS = [
    (c.ComputeSpec(cpu=4), f"ComputeSpec {{ cpu: 4, accelerator: {U} }}"),
    (c.AcceleratorSpec(kind="gpu", count=2), 'AcceleratorSpec { kind: "gpu", count: 2 }'),
    (c.FunctionTarget(), "FunctionTarget { kind: None }"),
    (c.ExecutionValue(), "ExecutionValue { kind: None }"),
    (c.ExecutionValue(literal=jv("1")),
     "ExecutionValue { kind: Some(Literal(Value { kind: Some(NumberValue(1.0)) })) }"),
    (c.ExecutionValue(serialized=c.SerializedExecutionValue()),
     'ExecutionValue { kind: Some(Serialized(SerializedExecutionValue { module: "", qualname: "", '
     "serialized_value: [] })) }"),
    (c.ExecutionArguments(), "ExecutionArguments { positional: [], keyword: {} }"),
    (c.ExecutionArguments(keyword={"b": c.ExecutionValue(), "a": c.ExecutionValue(literal=jv("true"))}),
     'ExecutionArguments { positional: [], keyword: {"a": ExecutionValue { kind: Some(Literal(Value { '
     'kind: Some(BoolValue(true)) })) }, "b": ExecutionValue { kind: None }} }'),
    (c.Environment("x"),
     f'Environment {{ name: "x", spec: {U}, base_image: {U}, spec_hash: "", '
     f"status: ENVIRONMENT_STATUS_UNSPECIFIED, error_message: None, create_time: {U}, update_time: {U} }}"),
    (c.SerializedExecutionValue("m", "Q", b"hi"),
     'SerializedExecutionValue { module: "m", qualname: "Q", serialized_value: [104, 105] }'),
    (c.ContainerImage(available_for_creation=False, create_time=c.Timestamp(5)),
     'ContainerImage { name: "", display_name: "", description: "", python_version: "", image_uri: "", '
     "image_digest: \"\", available_for_creation: Some(false), "
     f"create_time: MessageField::Set(Timestamp {{ seconds: 5, nanos: 0 }}), update_time: {U} }}"),
    (c.EnvironmentSpec(pypi_dependencies=["a\n\"b\""], volumes={"z": "1", "y": "2"}),
     f'EnvironmentSpec {{ base_image: "", pypi_dependencies: ["a\\n\\"b\\""], compute: {U}, '
     'volumes: {"y": "2", "z": "1"} }'),
    (c.Workflow(status=c.WorkflowStatus.WORKFLOW_STATUS_RUNNING, call_index=0, parent_workflow="",
                inputs=[jv('{"k": [null, "s"]}'), jv("1e16")], output=jv("0.00001")),
     'Workflow { name: "", id: "", status: WORKFLOW_STATUS_RUNNING, function: ' + U + ', root_workflow: "", '
     'parent_workflow: Some(""), call_index: Some(0), inputs: [Value { kind: Some(StructValue(Struct { '
     'fields: {"k": Value { kind: Some(ListValue(ListValue { values: [Value { kind: Some(NullValue('
     'NULL_VALUE)) }, Value { kind: Some(StringValue("s")) }] })) }} })) }, Value { kind: Some('
     "NumberValue(1e16)) }], invocation_id: None, create_time: " + U + ", update_time: " + U + ", "
     "output: MessageField::Set(Value { kind: Some(NumberValue(1e-5)) }), error: None }"),
]


@pytest.mark.parametrize("obj, text", REPRS)
def test_repr_is_the_debug_text(obj, text):
    assert repr(obj) == text


# ---- status enums

def test_status_enum_objects():
    WS, ES = c.WorkflowStatus, c.EnvironmentStatus
    assert WS.WORKFLOW_STATUS_RUNNING is WS.WORKFLOW_STATUS_RUNNING
    assert c.Workflow().status is WS.WORKFLOW_STATUS_UNSPECIFIED
    assert c.Environment().status is ES.ENVIRONMENT_STATUS_UNSPECIFIED
    assert c.Workflow(status=WS.WORKFLOW_STATUS_FAILED).status is WS.WORKFLOW_STATUS_FAILED
    names = ["UNSPECIFIED", "PENDING", "BUILDING", "DEPLOYING", "REGISTERING", "READY", "FAILED"]
    for n, name in enumerate(names):
        obj = getattr(ES, "ENVIRONMENT_STATUS_" + name)
        assert int(obj) == n and obj == n and n == obj
        assert repr(obj) == str(obj) == "EnvironmentStatus.ENVIRONMENT_STATUS_" + name
    for n, name in enumerate(["UNSPECIFIED", "RUNNING", "COMPLETED", "FAILED", "CANCELLED"]):
        assert int(getattr(WS, "WORKFLOW_STATUS_" + name)) == n
    assert WS.WORKFLOW_STATUS_RUNNING == True  # noqa: E712
    assert WS.WORKFLOW_STATUS_COMPLETED != 2.0 and WS.WORKFLOW_STATUS_COMPLETED != "WORKFLOW_STATUS_COMPLETED"
    assert WS.WORKFLOW_STATUS_UNSPECIFIED != ES.ENVIRONMENT_STATUS_UNSPECIFIED
    assert (WS.WORKFLOW_STATUS_UNSPECIFIED == 2**64) is False
    assert bool(WS.WORKFLOW_STATUS_UNSPECIFIED)
    for bad in (lambda: WS.WORKFLOW_STATUS_RUNNING < WS.WORKFLOW_STATUS_FAILED,
                lambda: WS.WORKFLOW_STATUS_RUNNING < 3, lambda: hash(WS.WORKFLOW_STATUS_RUNNING),
                WS, lambda: WS(1)):
        with pytest.raises(TypeError):
            bad()


@pytest.mark.parametrize("obj", [c.Timestamp(1), c.JsonValue("1"), c.WorkflowStatus.WORKFLOW_STATUS_RUNNING],
                         ids=["Timestamp", "JsonValue", "WorkflowStatus"])
def test_helper_and_enum_objects_are_not_copied_pickled_or_weakly_referenced(obj):
    for refused in (pickle.dumps, copy.copy, copy.deepcopy, weakref.ref):
        with pytest.raises(TypeError):
            refused(obj)
    with pytest.raises(AttributeError):
        obj.other = 1


# ---- Timestamp

def test_timestamp():
    assert (c.Timestamp().seconds, c.Timestamp().nanos) == (0, 0)
    assert c.Timestamp(5).seconds == 5 and c.Timestamp(nanos=7).nanos == 7
    t = c.Timestamp(0, -1)
    assert t.nanos == -1
    assert c.Timestamp(0, 1500000000).nanos == 1500000000
    assert c.Timestamp(-2**63).seconds == -2**63
    assert c.Timestamp.__text_signature__ == "(seconds=0, nanos=0)"
    assert c.Timestamp.__doc__ == "Python-visible `google.protobuf.Timestamp` value."
    for args, error, name in [((2**63,), OverflowError, None), ((0, 2**31), OverflowError, None),
                              ((1.5,), TypeError, "seconds"), ((None,), TypeError, "seconds"),
                              ((0, "1"), TypeError, "nanos")]:
        with pytest.raises(error) as e:
            c.Timestamp(*args)
        assert type(e.value) is error
        assert (f"argument '{name}'" in str(e.value)) == (name is not None)
    t = c.Timestamp(1, 2)
    with pytest.raises(OverflowError):
        t.nanos = 2**31
    with pytest.raises(TypeError, match="argument 'value'"):
        t.seconds = None
    with pytest.raises(AttributeError):
        del t.seconds
    assert (t.seconds, t.nanos) == (1, 2)
    t.seconds = -5
    assert (t.seconds, t.nanos) == (-5, 2)
    # Identity equality and hashing; no repr of its own.
    assert t == t and c.Timestamp(1) != c.Timestamp(1)
    assert hash(t) == hash(t)
    assert repr(t).startswith("<builtins.Timestamp object at ")
    # No normalisation, and the copy in a message keeps the fields as given.
    assert c.Workflow(create_time=c.Timestamp(1, 0)) != c.Workflow(create_time=c.Timestamp(0, 10**9))


# ---- JsonValue

JSON_ROUND_TRIPS = [
    ("null", "null"), ("true", "true"), ("false", "false"), ("1", "1.0"), ("-0", "-0.0"), ("0", "0.0"),
    ("0.5", "0.5"), ("123.456", "123.456"), ("1e16", "1e+16"), ("1e15", "1000000000000000.0"),
    ("0.00001", "0.00001"), ("0.000001", "1e-6"), ("1.5e-7", "1.5e-7"),
    ("18446744073709551616", "1.8446744073709552e+19"), ("18446744073709551615", "1.8446744073709552e+19"),
    ("-9223372036854775808", "-9.223372036854776e+18"), ("1.7976931348623157e308", "1.7976931348623157e+308"),
    ("5e-324", "5e-324"), ("1e-400", "0.0"),
    ('"a\\u0041\\n\\"\\u001f/\u00e9"', '"aA\\n\\"\\u001f/\u00e9"'),
    (' [ 1 ,\n 2 ] ', "[1.0,2.0]"), ("[]", "[]"), ("{}", "{}"),
    ('{"a": 1, "a": 2}', '{"a":2.0}'), ('{"b": {}, "a": [true]}', '{"a":[true],"b":{}}'),
]


@pytest.mark.parametrize("text, out", JSON_ROUND_TRIPS)
def test_json_value_round_trip(text, out):
    assert c.JsonValue(text).to_json() == out
    assert c.JsonValue(json=text).to_json() == out


JSON_ERRORS = [
    ("", "EOF while parsing a value at line 1 column 0"),
    ("1 2", "trailing characters at line 1 column 3"),
    ("NaN", "expected value at line 1 column 1"),
    ("[1,]", "trailing comma at line 1 column 4"),
    ("{1: 2}", "key must be a string at line 1 column 2"),
    ('"abc', "EOF while parsing a string at line 1 column 4"),
    ("[1", "EOF while parsing a list at line 1 column 2"),
    ('{"a"', "EOF while parsing an object at line 1 column 4"),
    ("tru", "EOF while parsing a value at line 1 column 3"),
    ("trUe", "expected ident at line 1 column 3"),
    ("1e400", "number out of range at line 1 column 5"),
    ('"\\ud800\\u0041"', "lone leading surrogate in hex escape at line 1 column 13"),
    ('"\\ud800"', "unexpected end of hex escape at line 1 column 8"),
    ('"\x01"', "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"),
    ("[\n1\n,]", "trailing comma at line 3 column 2"),
    ("[" * 128, "recursion limit exceeded at line 1 column 128"),
]


@pytest.mark.parametrize("text, message", JSON_ERRORS)
def test_json_value_refuses_malformed_text(text, message):
    with pytest.raises(ValueError) as e:
        c.JsonValue(text)
    assert type(e.value) is ValueError and e.value.args == (message,)


def test_json_value_shape():
    deep = "[" * 127 + "]" * 127
    assert c.JsonValue(deep).to_json() == deep
    assert c.JsonValue.__text_signature__ == "(json)"
    assert c.JsonValue.__doc__ == "Python-visible `google.protobuf.Value`, represented at construction as JSON."
    assert c.JsonValue.to_json.__text_signature__ == "($self)"
    assert [n for n in vars(c.JsonValue) if not n.startswith("__")] == ["to_json"]
    for args, kwargs in [((b"1",), {}), ((1,), {}), ((), {}), (("1", "2"), {}), ((), {"text": "1"})]:
        with pytest.raises(TypeError):
            c.JsonValue(*args, **kwargs)
    with pytest.raises(TypeError, match="argument 'json'"):
        c.JsonValue(None)
    with pytest.raises(UnicodeEncodeError):
        c.JsonValue('"\ud800"')
    a, b = c.JsonValue("1"), c.JsonValue("1")
    assert a == a and a != b and hash(a) != hash(b)
    with pytest.raises(AttributeError):
        a.x = 1
    with pytest.raises(TypeError):
        type("Sub", (c.JsonValue,), {})
    w = c.Workflow(output=c.JsonValue("null"))
    assert w.output.to_json() == "null" and w.output is not w.output
    assert w.inputs == [] and c.Workflow(inputs=(a, b)).inputs[1].to_json() == "1.0"


# ---- what only a payload or reply makes, and the binding's entry points
# (through the test build `_client_pytest`, whose classes are its own)

import math  # noqa: E402
import struct  # noqa: E402

import _client_pytest as m  # noqa: E402

WF = "dezudad.execution.workflow.v1alpha."
NAN = b"\x11" + struct.pack("<d", math.nan)  # Value.number_value = NaN


def test_a_raw_status_reads_as_the_zero_value_but_stays_in_equality_and_repr():
    for name, cls, zero, tag in [
        (WF + "Workflow", m.Workflow, m.WorkflowStatus.WORKFLOW_STATUS_UNSPECIFIED, b"\x18"),
        ("environment.v1alpha.Environment", m.Environment, m.EnvironmentStatus.ENVIRONMENT_STATUS_UNSPECIFIED,
         b"\x28"),
    ]:
        for raw, number in [(b"\x07", 7), (b"\xff" * 9 + b"\x01", -1)]:
            obj = m.cp_decoded(name, tag + raw)
            assert obj.status is zero
            assert obj != cls() and f"status: Unknown({number})" in repr(obj)
            obj.status = obj.status
            assert obj == cls() and "_UNSPECIFIED" in repr(obj)
    assert m.cp_decoded(WF + "Workflow", b"\x18\x04").status is m.WorkflowStatus.WORKFLOW_STATUS_CANCELLED


def test_kept_unknown_fields_travel_with_copies_and_count_in_equality():
    plain = m.SerializedExecutionValue()
    extra = m.cp_decoded(WF + "SerializedExecutionValue", b"\x48\x01")
    assert extra != plain and repr(extra) == repr(plain)
    value = m.cp_decoded(WF + "ExecutionValue", b"\x12\x02\x48\x01")
    assert value.serialized != plain and value.serialized == extra
    assert m.ExecutionValue(serialized=value.serialized) == value != m.ExecutionValue(serialized=plain)
    # An unset sub-message equals a set default one, not one with unknown fields.
    spec = m.cp_decoded("environment.v1alpha.ComputeSpec", b"\x12\x02\x48\x01")
    assert spec.accelerator is not None and spec != m.ComputeSpec()
    assert m.cp_decoded("environment.v1alpha.ComputeSpec", b"\x12\x00") == m.ComputeSpec()
    # The same unknown fields in another order are not equal.
    ab = m.cp_decoded(WF + "FunctionSource", b"\x48\x01\x50\x02")
    ba = m.cp_decoded(WF + "FunctionSource", b"\x50\x02\x48\x01")
    assert ab != ba and ab == m.cp_decoded(WF + "FunctionSource", b"\x48\x01\x50\x02")
    call = m.cp_call_round_trip(m.cp_decoded(WF + "FunctionCall", b"\x0a\x00\x58\x05"))
    assert call != m.FunctionCall() and call.target == m.FunctionTarget()


def test_values_only_a_payload_makes():
    nan = m.cp_decoded("google.protobuf.Value", NAN)
    for holder in (nan, m.cp_decoded("google.protobuf.Value", b"\x32\x0b\x0a\x09" + NAN)):
        with pytest.raises(ValueError) as e:
            holder.to_json()
        assert e.value.args == ("Value.number_value must be finite; NaN and Infinity are not valid JSON numbers",)
    lit = m.ExecutionValue(literal=nan)
    assert not (lit == lit) and lit != lit and repr(lit) == "ExecutionValue { kind: Some(Literal(Value { kind: Some(NumberValue(NaN)) })) }"
    none = m.cp_decoded("google.protobuf.Value", b"")
    assert none.to_json() == "null"
    assert m.Workflow(output=none) == m.Workflow() != m.Workflow(output=m.JsonValue("null"))
    # A struct entry without its value holds the empty value.
    keyed = m.cp_decoded("google.protobuf.Value", b"\x2a\x05\x0a\x03\x0a\x01k")
    assert keyed.to_json() == '{"k":null}'
    assert repr(m.ExecutionValue(literal=keyed)) == (
        'ExecutionValue { kind: Some(Literal(Value { kind: Some(StructValue(Struct { fields: '
        '{"k": Value { kind: None }} })) })) }')
    # Entries of a decoded map come out (and print) in key order.
    entries = b"".join(b"\x12\x05\x0a\x01" + k + b"\x12\x00" for k in (b"b", b"a"))
    args = m.cp_decoded(WF + "ExecutionArguments", entries)
    assert list(args.keyword) == ["a", "b"] and args == m.ExecutionArguments(
        keyword={"a": m.ExecutionValue(), "b": m.ExecutionValue()})
    assert "keyword: {\"a\": ExecutionValue { kind: None }, \"b\"" in repr(args)


def test_list_and_extract_entry_points():
    envs = m.cp_environments(["a", "b", "c"])
    assert [type(e) for e in envs] == [m.Environment] * 3 and [e.name for e in envs] == ["a", "b", "c"]
    assert m.cp_environments([]) == []
    call = m.FunctionCall(target=m.FunctionTarget(serialized=m.SerializedFunctionTarget(b"\x00")))
    back = m.cp_call_round_trip(call)
    assert back == call and back is not call
    for wrong, name in [(m.Environment(), "'Environment' object"), (None, "'None'"), (c.FunctionCall(), "")]:
        with pytest.raises(TypeError) as e:
            m.cp_call_round_trip(wrong)
        assert str(e.value).startswith("argument 'call': " + name)
        assert "'FunctionCall'" in str(e.value)


def test_overlapping_access_is_refused():
    env = m.Environment(spec=m.EnvironmentSpec())
    spec = m.EnvironmentSpec(base_image="i")
    ts, value = m.Timestamp(1), m.JsonValue("1")

    def under_write():
        with pytest.raises(RuntimeError):
            env.name
        with pytest.raises(RuntimeError):
            repr(env)
        with pytest.raises(RuntimeError):
            env.name = "x"
        assert (env == m.Environment(spec=m.EnvironmentSpec())) is False

    m.while_held(env, under_write, True)

    def reading_spec():
        # Reading it is fine; taking it is too (a shared copy), writing is not.
        assert m.Environment(spec=spec).spec.base_image == "i"
        with pytest.raises(RuntimeError):
            spec.base_image = "j"

    m.while_held(spec, reading_spec, False)

    def writing_spec():
        with pytest.raises(RuntimeError):
            m.Environment(spec=spec)
        with pytest.raises(RuntimeError):
            env.spec = spec
        assert env.spec == m.EnvironmentSpec()

    m.while_held(spec, writing_spec, True)

    def held_helpers():
        with pytest.raises(RuntimeError):
            value.to_json()
        with pytest.raises(RuntimeError):
            ts.seconds
        with pytest.raises(RuntimeError):
            m.Workflow(create_time=ts)

    m.while_held(ts, lambda: m.while_held(value, held_helpers, True), True)
    assert env.name == "" and spec.base_image == "i" and ts.seconds == 1
