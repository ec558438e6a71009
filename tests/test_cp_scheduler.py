"""The six scheduler functions of `_client`: requests, results,
registrations and completions encoded from Python values and requests and
results decoded back into tuples, against fixed encodings and against
google.protobuf over the same schema; their argument conversions, their
refusals and texts, and their registration."""
from __future__ import annotations

import ctypes
import inspect
import os
import random
import re
import shutil
import time

import pytest

import _client as M

ENCODE_REQUEST = M._encode_scheduler_execution_request
DECODE_REQUEST = M._decode_scheduler_execution_request
ENCODE_RESULT = M._encode_scheduler_execution_result
DECODE_RESULT = M._decode_scheduler_execution_result
ENCODE_REGISTRATION = M._encode_scheduler_execution_registration
ENCODE_COMPLETION = M._encode_scheduler_execution_completion

FUNCTIONS = {
    "_decode_scheduler_execution_request": "(payload)",
    "_encode_scheduler_execution_request": "(root_workflow, parent_workflow, call_index, organization_id, user_id, "
                                           "actor, email, email_verified, workload_credential, call)",
    "_decode_scheduler_execution_result": "(payload)",
    "_encode_scheduler_execution_result": "(status, value=None, error_message=None)",
    "_encode_scheduler_execution_registration": "(root_workflow, parent_workflow, call_index, invocation_id, call)",
    "_encode_scheduler_execution_completion": "(root_workflow, invocation_id)",
}


def h(text: str) -> bytes:
    return bytes.fromhex(text.replace(" ", ""))


def call_of(wire: str = ""):
    """A new FunctionCall object holding the call encoded as `wire`."""
    payload = h("2200") + bytes([0x32, len(h(wire))]) + h(wire)
    return DECODE_REQUEST(payload)[9]


def value_of(wire: str = ""):
    """A new ExecutionValue object holding the value encoded as `wire`."""
    return DECODE_RESULT(h("0801") + bytes([0x12, len(h(wire))]) + h(wire))[1]


def request_args(**changes):
    args = dict(root_workflow="w", parent_workflow=None, call_index=None, organization_id="", user_id="", actor="",
                email=None, email_verified=None, workload_credential="", call=call_of())
    args.update(changes)
    return args


# -- registration ------------------------------------------------------------------------------
def test_functions_are_registered_in_order_bound_to_the_module():
    names = list(FUNCTIONS)
    at = M.__all__.index(names[0])
    assert M.__all__[at:at + 6] == names
    if "ControlPlaneError" in M.__all__:
        assert M.__all__[at - 1] == "ControlPlaneError"
    for name, signature in FUNCTIONS.items():
        f = getattr(M, name)
        assert f.__name__ == name and f.__module__ == M.__name__ and f.__self__ is M
        assert f.__text_signature__ == signature and f.__doc__ is None
    assert not any(hasattr(M, n) for n in ("SchedulerExecutionRequest", "SchedulerExecutionResult",
                                          "SchedulerPrincipal", "SchedulerExecutionRegistration",
                                          "SchedulerExecutionCompletion"))


# -- fixed encodings ---------------------------------------------------------------------------
ENCODINGS = [
    (ENCODE_REQUEST, request_args(root_workflow="", parent_workflow=None), "2200 3200"),
    (ENCODE_REQUEST, request_args(root_workflow="", call_index=0), "1800 2200 3200"),
    (ENCODE_REQUEST, request_args(call_index=0), "0a0177 1800 2200 3200"),
    (ENCODE_REQUEST, request_args(parent_workflow=""), "0a0177 1200 2200 3200"),
    (ENCODE_REQUEST, request_args(email_verified=False), "0a0177 2202 2800 3200"),
    (ENCODE_REQUEST, request_args(root_workflow="r", parent_workflow="p", call_index=4294967295, organization_id="o",
                                  user_id="u", actor="a", email="e", email_verified=True, workload_credential="c",
                                  call=call_of("0a00")),
     "0a0172 120170 18ffffffff0f 220e 0a016f 120175 1a0161 220165 2801 2a0163 3202 0a00"),
    (ENCODE_COMPLETION, dict(root_workflow="", invocation_id=""), ""),
    (ENCODE_COMPLETION, dict(root_workflow="a", invocation_id="b"), "0a0161 120162"),
    (ENCODE_REGISTRATION, dict(root_workflow="", parent_workflow=None, call_index=None, invocation_id="",
                               call=call_of()), "2a00"),
    (ENCODE_REGISTRATION, dict(root_workflow="r", parent_workflow="", call_index=0, invocation_id="i",
                               call=call_of("0a00")), "0a0172 1200 1800 220169 2a02 0a00"),
    (ENCODE_RESULT, dict(status="completed"), "0801"),
    (ENCODE_RESULT, dict(status="failed", error_message=""), "0802 1a00"),
    (ENCODE_RESULT, dict(status="failed", value=None, error_message=None), "0802"),
    (ENCODE_RESULT, dict(status="completed", value=value_of()), "0801 1200"),
    (ENCODE_RESULT, dict(status="completed", value=value_of("0a09 11 0000000000000000")),
     "0801 120b 0a09 11 0000000000000000"),
    # a call keeps the unknown fields it was decoded with
    (ENCODE_REQUEST, request_args(root_workflow="", call=call_of("0a00 f80100")), "2200 3205 0a00 f80100"),
]


@pytest.mark.parametrize("function,kwargs,wire", ENCODINGS,
                         ids=[f"{f.__name__}-{i}" for i, (f, _, _) in enumerate(ENCODINGS)])
def test_fixed_encodings(function, kwargs, wire):
    assert function(**kwargs) == h(wire)
    if list(kwargs) == list(inspect.signature(function).parameters)[:len(kwargs)]:
        assert function(*kwargs.values()) == h(wire)
    assert type(function(**kwargs)) is bytes


REQUESTS = [
    request_args(root_workflow=""),  # nothing set but the principal and the call, both empty
    request_args(),
    request_args(root_workflow="", parent_workflow="", call_index=0, email="", email_verified=False),
    request_args(root_workflow="workflows/é☃\U0001f600", parent_workflow="workflows/0", call_index=4294967295,
                 organization_id="o", user_id="u", actor="a\x00b", email="x@y", email_verified=True,
                 workload_credential="t" * 300, call=call_of("0a05 0a03 0a0100 1202 0a00")),
]


@pytest.mark.parametrize("args", REQUESTS, ids=range(len(REQUESTS)))
def test_requests_decode_to_the_values_they_were_encoded_from(args):
    got = DECODE_REQUEST(ENCODE_REQUEST(**args))
    assert got[:9] == tuple(args.values())[:9]
    assert [type(v) for v in got[:9]] == [type(v) for v in tuple(args.values())[:9]]
    assert got[9] == args["call"] and got[9] is not args["call"]
    assert type(got[9]) is M.FunctionCall


@pytest.mark.parametrize("kwargs,expected", [
    (dict(status="completed"), ("completed", None, None)),
    (dict(status="failed", error_message=""), ("failed", None, "")),
    (dict(status="failed", error_message="boom ☃"), ("failed", None, "boom ☃")),
])
def test_results_decode_to_the_values_they_were_encoded_from(kwargs, expected):
    assert DECODE_RESULT(ENCODE_RESULT(**kwargs)) == expected


def test_a_result_value_comes_back_as_a_new_object_even_when_it_holds_nothing():
    for wire in ["", "0a02 2001", "1203 0a0161"]:
        value = value_of(wire)
        status, got, error = DECODE_RESULT(ENCODE_RESULT("completed", value))
        assert (status, error) == ("completed", None)
        assert type(got) is M.ExecutionValue and got == value and got is not value


def test_decoded_requests_drop_the_unknown_fields_of_request_and_principal_but_the_call_keeps_its_own():
    payload = h("2206 0a0161 f80100 3205 0a00 f80100 f80100")
    got = DECODE_REQUEST(payload)
    assert got[3] == "a"
    assert ENCODE_REQUEST(*got) == h("2203 0a0161 3205 0a00 f80100")


# -- refusals ----------------------------------------------------------------------------------
PAYLOAD_ERRORS = [
    (DECODE_REQUEST, "", "principal is required"),
    (DECODE_REQUEST, "3200", "principal is required"),
    (DECODE_REQUEST, "2200", "call is required"),
    (DECODE_REQUEST, "0a0177 2200", "call is required"),
    (DECODE_REQUEST, "32020a000a", "unexpected end of buffer"),
    (DECODE_REQUEST, "2200 3200 0801", "wire type mismatch on field 1: expected 2, got 0"),
    (DECODE_REQUEST, "2203 0a01ff 3200", "invalid UTF-8 in string field"),
    (DECODE_REQUEST, "2200 32 8080808008", None),  # 2 GiB nested length
    (DECODE_RESULT, "", "status is unspecified"),
    (DECODE_RESULT, "0800", "status is unspecified"),
    (DECODE_RESULT, "0803 1200", "status is unspecified"),
    (DECODE_RESULT, "08ffffffffffffffffff01", "status is unspecified"),
    (DECODE_RESULT, "0a00", "wire type mismatch on field 1: expected 0, got 2"),
    (DECODE_RESULT, "0801 12", "unexpected end of buffer"),
    (DECODE_RESULT, "0801 4c", "invalid wire type: 4"),
]


@pytest.mark.parametrize("function,wire,detail", PAYLOAD_ERRORS,
                         ids=[f"{f.__name__}-{i}" for i, (f, _, _) in enumerate(PAYLOAD_ERRORS)])
def test_payload_errors(function, wire, detail):
    with pytest.raises(ValueError) as e:
        function(h(wire))
    if detail is None:
        assert str(e.value).startswith("invalid scheduler payload: message length exceeds the size limit (")
    else:
        assert str(e.value) == "invalid scheduler payload: " + detail


def test_a_result_with_an_unknown_status_after_a_known_one_takes_the_last():
    assert DECODE_RESULT(h("0801 0802"))[0] == "failed"
    with pytest.raises(ValueError, match="status is unspecified"):
        DECODE_RESULT(h("0801 0807"))


@pytest.mark.parametrize("word,shown", [
    ("COMPLETED", '"COMPLETED"'),
    (" failed", '" failed"'),
    ("", '""'),
    ('run"ning\\', '"run\\"ning\\\\"'),
    ("a\nb\r\t\x00", '"a\\nb\\r\\t\\0"'),
    ("\x01\x7f\u200b", '"\\u{1}\\u{7f}\\u{200b}"'),
    ("é☃\U0001f600'", "\"é☃\U0001f600'\""),
])
def test_status_words_other_than_completed_and_failed(word, shown):
    with pytest.raises(ValueError) as e:
        ENCODE_RESULT(word)
    assert str(e.value) == "invalid scheduler execution status " + shown


class Index:
    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


def test_call_index_takes_integers_in_the_unsigned_32_bit_range():
    for given, expected in [(True, 1), (False, 0), (Index(7), 7), (4294967295, 4294967295)]:
        assert DECODE_REQUEST(ENCODE_REQUEST(**request_args(call_index=given)))[2] == expected
    for bad in (-1, 4294967296, 2**63 - 1, -(2**63)):
        with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
            ENCODE_REQUEST(**request_args(call_index=bad))
    with pytest.raises(OverflowError):
        ENCODE_REQUEST(**request_args(call_index=2**64))
    for bad in (1.0, "1"):
        with pytest.raises(TypeError, match="^argument 'call_index': "):
            ENCODE_REQUEST(**request_args(call_index=bad))


WRONG_TYPES = [
    (ENCODE_REQUEST, request_args(root_workflow=None), "root_workflow"),
    (ENCODE_REQUEST, request_args(parent_workflow=b"p"), "parent_workflow"),
    (ENCODE_REQUEST, request_args(organization_id=1), "organization_id"),
    (ENCODE_REQUEST, request_args(user_id=None), "user_id"),
    (ENCODE_REQUEST, request_args(actor=None), "actor"),
    (ENCODE_REQUEST, request_args(email=1), "email"),
    (ENCODE_REQUEST, request_args(email_verified=1), "email_verified"),
    (ENCODE_REQUEST, request_args(email_verified="true"), "email_verified"),
    (ENCODE_REQUEST, request_args(workload_credential=None), "workload_credential"),
    (ENCODE_REQUEST, request_args(call=None), "call"),
    (ENCODE_REQUEST, request_args(call=value_of()), "call"),
    # the first failing conversion in signature order is the one reported
    (ENCODE_REQUEST, request_args(actor=None, root_workflow=None, call=None), "root_workflow"),
    (ENCODE_REGISTRATION, dict(root_workflow="", parent_workflow=None, call_index=None, invocation_id=None,
                               call=call_of()), "invocation_id"),
    (ENCODE_REGISTRATION, dict(root_workflow="", parent_workflow=None, call_index=None, invocation_id="",
                               call="call"), "call"),
    (ENCODE_COMPLETION, dict(root_workflow=None, invocation_id=""), "root_workflow"),
    (ENCODE_COMPLETION, dict(root_workflow="", invocation_id=b""), "invocation_id"),
    (ENCODE_RESULT, dict(status=None), "status"),
    (ENCODE_RESULT, dict(status=b"completed"), "status"),
    (ENCODE_RESULT, dict(status="completed", value=call_of()), "value"),
    (ENCODE_RESULT, dict(status="completed", error_message=5), "error_message"),
    # a wrong value or error_message is reported before a bad status word
    (ENCODE_RESULT, dict(status="running", value=5), "value"),
    (ENCODE_RESULT, dict(status="running", error_message=b""), "error_message"),
    (DECODE_REQUEST, dict(payload=bytearray(b"")), "payload"),
    (DECODE_REQUEST, dict(payload=memoryview(b"")), "payload"),
    (DECODE_RESULT, dict(payload=None), "payload"),
    (DECODE_RESULT, dict(payload="0801"), "payload"),
]


@pytest.mark.parametrize("function,kwargs,name", WRONG_TYPES,
                         ids=[f"{f.__name__}-{i}" for i, (f, _, _) in enumerate(WRONG_TYPES)])
def test_wrong_types_name_their_argument(function, kwargs, name):
    with pytest.raises(TypeError) as e:
        function(**kwargs)
    assert str(e.value).startswith(f"argument '{name}': ")


def test_subclasses_of_str_and_bytes_are_taken():
    class S(str):
        pass

    class B(bytes):
        pass

    assert ENCODE_COMPLETION(S("a"), S("b")) == h("0a0161 120162")
    assert DECODE_RESULT(B(h("0801"))) == ("completed", None, None)


@pytest.mark.parametrize("function,args,kwargs,pattern", [
    (ENCODE_REQUEST, (), dict(list(request_args().items())[:9]), r"missing 1 required .*'call'"),
    (ENCODE_REQUEST, (), {k: v for k, v in request_args().items() if k != "parent_workflow"},
     r"missing 1 required .*'parent_workflow'"),
    (ENCODE_REQUEST, tuple(request_args().values()) + (1,), {}, "takes"),
    (ENCODE_REQUEST, ("w",), request_args(), "multiple values for argument 'root_workflow'"),
    (ENCODE_RESULT, (), dict(status="completed", other=1), "unexpected keyword argument 'other'"),
    (ENCODE_RESULT, (), {}, r"missing 1 required .*'status'"),
    (DECODE_RESULT, (b"", b""), {}, "takes"),
    (ENCODE_COMPLETION, ("a",), {}, r"missing 1 required .*'invocation_id'"),
    (ENCODE_REGISTRATION, ("", None, None, ""), {}, r"missing 1 required .*'call'"),
])
def test_binding_errors_name_the_function(function, args, kwargs, pattern):
    with pytest.raises(TypeError) as e:
        function(*args, **kwargs)
    assert function.__name__ in str(e.value) and re.search(pattern, str(e.value))


def test_a_bad_surrogate_in_a_string_is_the_interpreters_error():
    with pytest.raises(UnicodeEncodeError):
        ENCODE_COMPLETION("\ud800", "")


# -- the call or value argument is read in place ---------------------------------------------
def a_call():
    return M.FunctionCall(target=M.FunctionTarget(serialized=M.SerializedFunctionTarget(
        serialized_function=b"f" * 300, serialization_python_version="3.12." + "1" * 40)))


def a_value():
    return M.ExecutionValue(serialized=M.SerializedExecutionValue(
        module="numpy" * 10, qualname="ndarray" * 10, serialized_value=b"v" * 300))


# (encoder of the object, error it ends in or None); the value of a result is
# taken before its error message and status word are looked at.
IN_PLACE = [
    (a_call, lambda call: ENCODE_REQUEST(**request_args(call=call)), None),
    (a_call, lambda call: ENCODE_REGISTRATION("w", "p", 7, "i", call), None),
    (a_value, lambda value: ENCODE_RESULT("completed", value, "e"), None),
    (a_value, lambda value: ENCODE_RESULT("completed", value, 5), TypeError),
    (a_value, lambda value: ENCODE_RESULT("running", value), ValueError),
]


@pytest.mark.parametrize("make,encode,error", IN_PLACE, ids=range(len(IN_PLACE)))
def test_the_call_or_value_is_left_as_it_was_and_writable(make, encode, error):
    obj, twin = make(), make()
    outputs = set()
    for _ in range(3):
        if error is None:
            outputs.add(encode(obj))
        else:
            with pytest.raises(error):
                encode(obj)
    assert len(outputs) <= 1
    assert obj == twin and repr(obj) == repr(twin)
    field = "target" if isinstance(obj, M.FunctionCall) else "serialized"
    setattr(obj, field, getattr(twin, field))  # nothing still holds it
    assert obj == twin
    if outputs:
        assert encode(twin) in outputs


def test_a_call_or_value_being_written_is_refused_and_one_being_read_is_encoded():
    import _client_pytest as P
    call = P._decode_scheduler_execution_request(h("2200 3206 0a04 0a02 0a00"))[9]
    value = P._decode_scheduler_execution_result(h("0801 1204 1202 1a00"))[1]
    encoders = [
        (call, lambda: P._encode_scheduler_execution_request(**request_args(call=call))),
        (call, lambda: P._encode_scheduler_execution_registration("w", None, None, "i", call)),
        (value, lambda: P._encode_scheduler_execution_result("failed", value)),
    ]
    for obj, encode in encoders:
        expected = encode()
        seen = []

        def writing():
            with pytest.raises(RuntimeError):
                encode()

        def reading():
            seen.append(encode())

        P.while_held(obj, writing, True)
        P.while_held(obj, reading, False)
        assert seen == [expected] and encode() == expected


def test_decoded_objects_dropped_one_at_a_time_or_many_at_once_give_their_memory_back():
    # One object made and dropped per call is freed at once, a run of many
    # by the reaper's thread; either way the memory comes back.
    import os
    if os.environ.get("SDK_SANITIZER"):
        pytest.skip("freed memory waits in the sanitizers' quarantine")

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    value = M.ExecutionValue(serialized=M.SerializedExecutionValue(serialized_value=b"v" * 20000))
    payload = ENCODE_RESULT("completed", value)

    def churn():
        for _ in range(2000):
            DECODE_RESULT(payload)
        for _ in range(10):
            held = [DECODE_RESULT(payload)[1] for _ in range(200)]
            del held

    churn()
    start = rss()
    for _ in range(5):
        churn()  # about 400 MB if nothing came back
    assert rss() - start < 100 * 2**20


# -- against google.protobuf -------------------------------------------------------------------
@pytest.fixture(scope="module")
def pb():
    if shutil.which("protoc") is None:
        pytest.skip("protoc not installed")
    pytest.importorskip("google.protobuf")
    from tests.servers import control_plane_schema
    return control_plane_schema.load()


def random_text(rng):
    return "".join(rng.choice(["", "a", "é", "☃", "\U0001f600", "\x00"]) for _ in range(rng.randrange(4)))


def random_call(pb, rng):
    """A call built with protobuf: a target with its source, and arguments
    whose keyword map has at most one entry (so protobuf's order is ours)."""
    wf = pb.workflow
    call = wf.FunctionCall()
    if rng.random() < 0.8:
        t = call.target.serialized
        t.serialized_function, t.serialization_python_version = rng.randbytes(rng.randrange(5)), random_text(rng)
        t.source.module, t.source.qualname = random_text(rng), random_text(rng)
        if rng.random() < 0.5:
            t.source.text = random_text(rng)
        t.source.parameter_names.extend(random_text(rng) for _ in range(rng.randrange(3)))
    if rng.random() < 0.8:
        a = call.arguments
        a.SetInParent()
        for _ in range(rng.randrange(3)):
            a.positional.add().literal.number_value = rng.random()
        if rng.random() < 0.5:
            a.keyword[random_text(rng)].serialized.module = random_text(rng)
    return call


def test_requests_and_registrations_agree_with_protobuf(pb):
    rng = random.Random(3)
    sc = pb.scheduler
    for _ in range(200):
        theirs = sc.SchedulerExecutionRequest(root_workflow=random_text(rng), workload_credential=random_text(rng))
        if rng.random() < 0.5:
            theirs.parent_workflow = random_text(rng)
        if rng.random() < 0.5:
            theirs.call_index = rng.choice([0, 1, 2**31, 2**32 - 1])
        p = theirs.principal
        p.SetInParent()
        p.organization_id, p.user_id, p.actor = random_text(rng), random_text(rng), random_text(rng)
        if rng.random() < 0.5:
            p.email = random_text(rng)
        if rng.random() < 0.5:
            p.email_verified = rng.random() < 0.5
        theirs.call.CopyFrom(random_call(pb, rng))
        data = theirs.SerializeToString()
        values = DECODE_REQUEST(data)
        assert values[:9] == (
            theirs.root_workflow, theirs.parent_workflow if theirs.HasField("parent_workflow") else None,
            theirs.call_index if theirs.HasField("call_index") else None, p.organization_id, p.user_id, p.actor,
            p.email if p.HasField("email") else None, p.email_verified if p.HasField("email_verified") else None,
            theirs.workload_credential)
        assert ENCODE_REQUEST(*values) == data
        registration = sc.SchedulerExecutionRegistration(
            root_workflow=theirs.root_workflow, invocation_id=random_text(rng), call=theirs.call)
        if theirs.HasField("parent_workflow"):
            registration.parent_workflow = theirs.parent_workflow
        if theirs.HasField("call_index"):
            registration.call_index = theirs.call_index
        assert ENCODE_REGISTRATION(values[0], values[1], values[2], registration.invocation_id,
                                   values[9]) == registration.SerializeToString()
        completion = sc.SchedulerExecutionCompletion(root_workflow=random_text(rng), invocation_id=random_text(rng))
        assert ENCODE_COMPLETION(completion.root_workflow, completion.invocation_id) == completion.SerializeToString()


def test_results_agree_with_protobuf(pb):
    rng = random.Random(4)
    sc = pb.scheduler
    for _ in range(100):
        theirs = sc.SchedulerExecutionResult(status=rng.choice([1, 2]))
        if rng.random() < 0.6:
            kind = rng.randrange(3)
            if kind == 1:
                theirs.value.literal.list_value.values.add().string_value = random_text(rng)
            elif kind == 2:
                theirs.value.serialized.serialized_value = rng.randbytes(3)
            else:
                theirs.value.SetInParent()
        if rng.random() < 0.5:
            theirs.error_message = random_text(rng)
        data = theirs.SerializeToString()
        status, value, error = DECODE_RESULT(data)
        assert status == {1: "completed", 2: "failed"}[theirs.status]
        assert error == (theirs.error_message if theirs.HasField("error_message") else None)
        assert (value is None) == (not theirs.HasField("value"))
        assert ENCODE_RESULT(status, value, error) == data


# -- dropped objects' memory -------------------------------------------------------------------
class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                     "fsmblks", "uordblks", "fordblks", "keepcost")]


def memory_in_use():
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = _MallInfo2
    m = libc.mallinfo2()
    return m.uordblks + m.hblkhd  # heap blocks and mapped blocks in use


@pytest.mark.skipif(bool(os.environ.get("SDK_SANITIZER")), reason="the sanitizers' allocator keeps freed memory")
def test_memory_of_a_few_dropped_calls_comes_back_within_a_second():
    # Fewer objects than the reaper takes at a time, dropped together with
    # nothing dying after them.
    data = b"f" * (1 << 20)
    base = memory_in_use()
    calls = [M.FunctionCall(target=M.FunctionTarget(serialized=M.SerializedFunctionTarget(serialized_function=data)))
             for _ in range(100)]
    held = memory_in_use() - base
    assert held > 50 << 20  # (what else the process frees meanwhile blurs the figures a little)
    del calls
    deadline = time.monotonic() + 1
    while memory_in_use() - base > held // 4 and time.monotonic() < deadline:
        time.sleep(0.02)
    assert memory_in_use() - base < held // 4, (held, memory_in_use() - base)
