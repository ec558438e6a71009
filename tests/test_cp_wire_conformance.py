"""The scheduler's and the workflow call's binary form through our codec
(the generated control-plane tables run by common/wire, through the test
module `_control_plane_testing`), held against google.protobuf compiled from
the same schema: the fixed encodings both ways, what protobuf writes we read
and write back byte for byte (unknown fields at every level included), what
protobuf refuses we refuse, and the scheduler's own limits and error texts,
which protobuf does not share."""
from __future__ import annotations

import random
import shutil
import struct

import pytest

pytestmark = pytest.mark.skipif(shutil.which("protoc") is None, reason="protoc not installed")
pytest.importorskip("google.protobuf")
C = pytest.importorskip("_control_plane_testing")

from google.protobuf.message import DecodeError  # noqa: E402

from tests.servers import control_plane_schema  # noqa: E402

PACKAGES = {"Scheduler": "dezudad.execution.scheduler.v1alpha.", "Value": "google.protobuf.",
            "ListValue": "google.protobuf.", "Struct": "google.protobuf."}
WORKFLOW = "dezudad.execution.workflow.v1alpha."


@pytest.fixture(scope="module")
def pb():
    return control_plane_schema.load()


def full_name(message: str) -> str:
    for prefix, package in PACKAGES.items():
        if message.startswith(prefix):
            return package + message
    return WORKFLOW + message


def pb_class(pb, message: str):
    from google.protobuf import struct_pb2
    for module in (pb.scheduler, pb.workflow, struct_pb2):
        cls = getattr(module, message, None)
        if cls is not None:
            return cls
    raise KeyError(message)


def h(text: str) -> bytes:
    return bytes.fromhex(text.replace(" ", ""))


def ours(message: str, data: bytes) -> bytes:
    """`data` decoded by our codec and encoded again."""
    return C.binary(full_name(message), data)


def our_error(message: str, data: bytes) -> str:
    with pytest.raises(ValueError) as e:
        ours(message, data)
    return str(e.value)


def varint(n: int) -> bytes:
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def ld(tag: int, payload: bytes) -> bytes:
    """A length-delimited field with a one-byte tag."""
    return bytes([tag]) + varint(len(payload)) + payload


# -- fixed encodings ---------------------------------------------------------------------------
SOURCE = "0a016d 120171 1a0170 220174 2a0173 320163 3a016b 420161 4200"
TARGET = "0a0201ff 120133 1a0165 221a" + SOURCE
ARGS = ("0a05 0a03 1a0178"  # positional: literal "x"
        "0a00"  # positional: nothing set
        "1210 0a016b 120b 1209 0a016d 120171 1a0102")  # keyword "k": serialized m q b"\x02"
CALL = "0a28 0a26" + TARGET + "121b" + ARGS

# Canonical encodings: our decode gives protobuf's message, our encode the same bytes.
CANONICAL = [
    ("SchedulerExecutionRequest", "0a0177 1800 2200 3200"),
    ("SchedulerExecutionRequest", "0a0177 2200 3200"),
    ("SchedulerExecutionRequest", "0a0177 1200 2200 3200"),
    ("SchedulerExecutionRequest", "2200 3200"),
    ("SchedulerExecutionRequest", "1800 2200 3200"),
    ("SchedulerExecutionRequest", "2202 2800"),
    ("SchedulerExecutionRequest", "0a0172 120170 18ffffffff0f 220e 0a016f 120175 1a0161 220165 2801 2a0163 3247"
     + CALL),
    ("SchedulerExecutionRequest", ""),
    ("SchedulerExecutionResult", "0802"),
    ("SchedulerExecutionResult", ""),
    ("SchedulerExecutionResult", "08ffffffffffffffffff01"),
    ("SchedulerExecutionResult", "0807"),  # an unknown status is kept
    ("SchedulerExecutionResult", "0801"),
    ("SchedulerExecutionResult", "0802 1a00"),
    ("SchedulerExecutionResult", "0801 1204 0a022001"),
    ("SchedulerExecutionResult", "0801 f8ffffff0f00"),  # field 536,870,911 kept after the known ones
    ("SchedulerExecutionResult", "1200"),  # a value with nothing set is still a value
    ("SchedulerExecutionRegistration", ""),
    ("SchedulerExecutionRegistration", "0a0172 1200 1800 220169 2a00"),
    ("SchedulerExecutionCompletion", ""),
    ("SchedulerExecutionCompletion", "0a0161 120162"),
    ("FunctionCall", "0a00"),
    ("FunctionCall", CALL),
    ("FunctionTarget", "0a00"),
    ("ExecutionArguments", "0a00"),
    ("ExecutionArguments", "1204 0a00 1200"),
    ("ExecutionArguments", ARGS),
    ("FunctionSource", "1a00"),
    ("FunctionSource", "4200 420161"),
    ("FunctionSource", SOURCE),
    ("ExecutionValue", "0a09 11 0000000000000000"),
    ("ExecutionValue", "0a00"),
    ("ExecutionValue", "1200"),
    ("SerializedExecutionValue", "0a0161 4801 3a00"),  # unknown 9, 7 stay in that order
    ("SerializedExecutionValue", "0a0161 4b 0801 4a00 4c"),  # a group keeps what it holds
    # a call's own unknown fields inside a request, after the call's known ones
    ("SchedulerExecutionRequest", "2200 3208 0a00 f80100 9a0200"),
    # a literal's every kind, a struct's entries and a list's values
    ("ExecutionValue", "0a02 0800"),
    ("ExecutionValue", "0a02 0801"),
    ("ExecutionValue", "0a09 11 000000000000f07f"),
    ("ExecutionValue", "0a05 1a03 e29883"),
    ("ExecutionValue", "0a02 2000"),
    ("ExecutionValue", "0a0c 2a0a 0a08 0a0161 1203 1a0162"),
    ("ExecutionValue", "0a08 3206 0a00 0a02 2001"),
]


@pytest.mark.parametrize("message,wire", CANONICAL, ids=[f"{m}-{i}" for i, (m, _) in enumerate(CANONICAL)])
def test_fixed_encodings_both_ways(pb, message, wire):
    data = h(wire)
    assert ours(message, data).hex() == data.hex()
    cls = pb_class(pb, message)
    assert cls.FromString(data).SerializeToString(deterministic=True).hex() == data.hex()


ENTRY_WITH_EXTRA = "1207 0a016b 1200 1801"  # a keyword entry with a field 3

# Encodings we read to another (canonical) form: merges, later occurrences,
# non-minimal varints, fields out of order. Protobuf reads both forms to the
# same message.
REWRITTEN = [
    ("SchedulerExecutionRequest", "188080808010", "1800"),  # the low 32 bits of 2**32
    ("SchedulerExecutionRequest", "18 ffffffffffffffffff01", "18ffffffff0f"),  # ten bytes, the last one 1
    ("SchedulerExecutionRequest", "22022802", "22022801"),  # any varint but 0 is true
    ("SchedulerExecutionRequest", "2203 0a0161 2203 120162", "2206 0a0161 120162"),  # principals merge
    ("SchedulerExecutionRequest", "3200 0a0161 0a0162", "0a0162 3200"),  # the later string wins
    ("SchedulerExecutionRequest", "1801 1802", "1802"),
    ("SchedulerExecutionRequest", "3202 0a00 3204 1202 0a00", "3206 0a00 1202 0a00"),  # calls merge
    ("SchedulerExecutionResult", "0801 0802", "0802"),
    ("SchedulerExecutionResult", "1205 12030a0161 1204 0a022001", "1204 0a022001"),  # values merge: later member
    # two oneof members: the later wins; the same member twice merges
    ("ExecutionValue", "0a022001 1203 0a0161 1203 120171", "1206 0a0161 120171"),
    ("ExecutionValue", "1203 0a0161 0a022001", "0a022001"),
    ("ExecutionValue", "0a05 1a0178 2001", "0a02 2001"),  # inside a literal, too
    ("ExecutionValue", "0a04 32020a00 0a04 32020a00", "0a06 3204 0a00 0a00"),  # lists append
    ("ExecutionValue", "0a07 2a05 0a03 0a0161 0a07 2a05 0a03 0a0162",
     "0a10 2a0e 0a05 0a0161 1200 0a05 0a0162 1200"),  # structs add entries
    ("ExecutionValue", "0a0c 2a0a 0a08 0a0161 1203 1a0178 0a0c 2a0a 0a08 0a0161 1203 1a0179",
     "0a0c 2a0a 0a08 0a0161 1203 1a0179"),  # a struct's repeated key: the later value
    # keyword entries: the later of one key wins; a missing key is the empty one; a missing
    # value holds nothing; fields beyond key and value are dropped, a repeated value merges
    ("ExecutionArguments", "1209 0a016b 1204 0a022001 1209 0a016b 1204 0a022000 1206 1204 0a022001",
     "1209 0a016b 1204 0a022000 1208 0a00 1204 0a022001"),
    ("ExecutionArguments", "1203 0a016b", "1205 0a016b 1200"),
    ("ExecutionArguments", ENTRY_WITH_EXTRA, "1205 0a016b 1200"),
    ("ExecutionArguments", "1209 1204 0a022001 0a016b", "1209 0a016b 1204 0a022001"),
    ("ExecutionArguments", "1211 0a016b 1205 12030a0161 1205 1203120171", "120d 0a016b 1208 1206 0a0161 120171"),
    ("ExecutionValue", "0a04 2a02 0a00", "0a08 2a06 0a04 0a00 1200"),  # a struct entry writes key and value
    ("SerializedExecutionValue", "4801 0a0161 3a00", "0a0161 4801 3a00"),  # unknown fields after known ones
    ("SerializedExecutionValue", "48 8100", "4801"),  # an unknown varint comes back minimal
    ("FunctionSource", "1a0161 1a00", "1a00"),  # an optional string set empty by its last occurrence
]


@pytest.mark.parametrize("message,wire,written", REWRITTEN,
                         ids=[f"{m}-{i}" for i, (m, _, _) in enumerate(REWRITTEN)])
def test_merges_and_non_canonical_input(pb, message, wire, written):
    data, canonical = h(wire), h(written)
    assert ours(message, data).hex() == canonical.hex()
    if wire != ENTRY_WITH_EXTRA:  # protobuf keeps such an entry whole, as an unknown field
        cls = pb_class(pb, message)
        assert cls.FromString(data) == cls.FromString(canonical)


# -- refusals ----------------------------------------------------------------------------------
SIZE_LIMIT = "message length exceeds the size limit ("

# (message, input, our error text); protobuf refuses each as well, unless `theirs` is False
# (it keeps a known number with another wire type as an unknown field instead, and reads a
# tenth varint byte above 1).
REFUSED = [
    ("SchedulerExecutionRequest", "32020a000a", "unexpected end of buffer", True),  # a tag without payload
    ("SchedulerExecutionRequest", "2203 0a0261 62", "unexpected end of buffer", True),  # runs past its message
    ("SchedulerExecutionRequest", "0a05 6162", "unexpected end of buffer", True),
    ("SchedulerExecutionRequest", "18", "unexpected end of buffer", True),
    ("SchedulerExecutionRequest", "18 ff", "unexpected end of buffer", True),
    ("SchedulerExecutionRequest", "49 00000000", "unexpected end of buffer", True),
    ("SchedulerExecutionRequest", "4d 000000", "unexpected end of buffer", True),
    ("SchedulerExecutionRequest", "4b 0801", "unexpected end of buffer", True),  # a group never closed
    ("SchedulerExecutionRequest", "0a 8080808008", "unexpected end of buffer", True),  # strings: no 2 GiB test
    ("ExecutionArguments", "12 8080808008", "unexpected end of buffer", True),  # nor map entries
    ("ExecutionArguments", "1204 0a016b 1201", "unexpected end of buffer", True),  # runs past its entry
    ("SchedulerExecutionRequest", "22 8080808008", SIZE_LIMIT, True),
    ("SchedulerExecutionRequest", "3a 8080808008", "unexpected end of buffer", True),  # unknown: the input bounds it
    # protobuf drops the bits beyond 64 of a tenth byte; we refuse it
    ("SchedulerExecutionRequest", "18 ffffffffffffffffff02", "varint exceeded maximum length of 10 bytes", False),
    ("SchedulerExecutionRequest", "18 ffffffffffffffffffff01", "varint exceeded maximum length of 10 bytes", True),
    ("SchedulerExecutionRequest", "0e", "invalid wire type: 6", True),
    ("SchedulerExecutionRequest", "0f", "invalid wire type: 7", True),
    ("SchedulerExecutionRequest", "4c", "invalid wire type: 4", True),  # an end-group tag outside a group
    ("SchedulerExecutionRequest", "00", "invalid field number", True),
    ("SchedulerExecutionRequest", "8080808080 01 00", "invalid field number", True),  # a tag above 2**32 - 1
    ("SchedulerExecutionRequest", "4b 54", "invalid end-group tag: field number 10", True),
    ("SchedulerExecutionRequest", "0801", "wire type mismatch on field 1: expected 2, got 0", False),
    ("SchedulerExecutionRequest", "1a00", "wire type mismatch on field 3: expected 0, got 2", False),
    ("SchedulerExecutionRequest", "0c", "wire type mismatch on field 1: expected 2, got 4", True),
    ("SchedulerExecutionRequest", "2202 2a00", "wire type mismatch on field 5: expected 0, got 2", False),
    ("SchedulerExecutionResult", "0a00", "wire type mismatch on field 1: expected 0, got 2", False),
    ("SchedulerExecutionResult", "1000", "wire type mismatch on field 2: expected 2, got 0", False),
    ("FunctionCall", "0801", "wire type mismatch on field 1: expected 2, got 0", False),
    ("ExecutionArguments", "1202 0801", "wire type mismatch on field 1: expected 2, got 0", False),
    ("ExecutionArguments", "1202 1001", "wire type mismatch on field 2: expected 2, got 0", False),
    ("ExecutionValue", "0d00000000", "wire type mismatch on field 1: expected 2, got 5", False),
    ("FunctionSource", "4101000000 00000000", "wire type mismatch on field 8: expected 2, got 1", False),
    # strict UTF-8 in every string field and map key; bytes fields take anything
    ("FunctionSource", "0a01ff", "invalid UTF-8 in string field", True),
    ("FunctionSource", "4202 c080", "invalid UTF-8 in string field", True),  # overlong
    ("FunctionSource", "1a03 eda080", "invalid UTF-8 in string field", True),  # a surrogate
    ("FunctionSource", "3a04 f4908080", "invalid UTF-8 in string field", True),  # above U+10FFFF
    ("ExecutionArguments", "1203 0a01ff", "invalid UTF-8 in string field", True),
    ("SchedulerExecutionRequest", "2203 2201 80", "invalid UTF-8 in string field", True),
    ("SchedulerExecutionResult", "1a02 e298", "invalid UTF-8 in string field", True),
    ("ExecutionValue", "0a07 2a05 0a03 0a01c3", "invalid UTF-8 in string field", True),
]


@pytest.mark.parametrize("message,wire,error,theirs", REFUSED,
                         ids=[f"{m}-{i}" for i, (m, _, _, _) in enumerate(REFUSED)])
def test_refusals_and_their_texts(pb, message, wire, error, theirs):
    data = h(wire)
    got = our_error(message, data)
    if error == SIZE_LIMIT:
        assert got.startswith(SIZE_LIMIT) and got.endswith(")") and "2 GiB" in got
    else:
        assert got == error
    cls = pb_class(pb, message)
    if theirs:
        with pytest.raises(DecodeError):
            cls.FromString(data)
    else:
        cls.FromString(data)


def test_bytes_fields_and_valid_text_are_taken_as_they_are(pb):
    for message, wire in [("SerializedExecutionValue", "1a02 ff80"), ("SerializedFunctionTarget", "0a03 c0eda0"),
                          ("FunctionSource", "0a04 f09f9880 3a03 efbfbf 4202 c3a9")]:
        assert ours(message, h(wire)) == h(wire)


# -- limits ------------------------------------------------------------------------------------
def nested_result(levels: int, bottom: bytes = b"") -> bytes:
    """A result whose value nests `levels` messages: the value, its literal,
    then lists and their values by turns; `bottom` inside the deepest."""
    inner = bottom
    for level in range(levels, 0, -1):
        tag = 0x12 if level == 1 else 0x0A if level == 2 or level % 2 == 0 else 0x32
        inner = ld(tag, inner)
    return inner


def nested_request(levels: int) -> bytes:
    """A request nesting `levels` messages through a keyword entry and a
    struct entry, which count no level of their own: call, arguments, the
    entry's value, its literal, a struct, the entry's value, then lists and
    values by turns."""
    assert levels >= 6
    inner = b""
    for level in range(levels, 6, -1):
        inner = ld(0x32 if level % 2 == 1 else 0x0A, inner)
    value = ld(0x12, inner)
    struct_ = ld(0x0A, ld(0x0A, b"k") + value)  # Struct.fields entry
    literal = ld(0x2A, struct_)  # Value.struct_value
    entry_value = ld(0x0A, literal)  # ExecutionValue.literal
    entry = ld(0x0A, b"k") + ld(0x12, entry_value)
    arguments = ld(0x12, entry)  # ExecutionArguments.keyword
    call = ld(0x12, arguments)  # FunctionCall.arguments
    return ld(0x32, call)  # SchedulerExecutionRequest.call


def group(levels: int) -> bytes:
    """Unknown groups of field 9, `levels` deep."""
    return b"\x4b" * levels + b"\x4c" * levels


@pytest.mark.parametrize("message,build,entries", [
    ("SchedulerExecutionResult", nested_result, False),
    ("SchedulerExecutionRequest", nested_request, True),
    ("SchedulerExecutionResult", group, False),
    ("SchedulerExecutionResult", lambda n: nested_result(n - 3, group(3)), False),  # groups below messages
], ids=["values", "entries", "groups", "mixed"])
def test_one_hundred_levels_decode_and_the_next_one_fails(pb, message, build, entries):
    deep = build(100)
    assert ours(message, deep) == deep
    assert our_error(message, build(101)) == "recursion limit exceeded"
    if not entries:  # (protobuf counts a map entry as a level of its own)
        assert pb_class(pb, message).FromString(deep).SerializeToString() == deep


def test_unknown_field_budget_is_shared_by_every_level():
    one = b"\xf8\x01\x00"  # field 31, varint 0
    top = one * 1_000_000
    assert ours("SchedulerExecutionResult", top) == top
    assert our_error("SchedulerExecutionResult", top + one) == "unknown field limit exceeded"
    nested = ld(0x12, ld(0x12, one * 500_000)) + one * 500_000  # half inside the value's serialized member
    assert ours("SchedulerExecutionResult", nested) == nested
    assert our_error("SchedulerExecutionResult", one + nested) == "unknown field limit exceeded"
    # a group costs one, and one for each field inside it
    grouped = b"\x4b" + one * 499_999 + b"\x4c"
    assert ours("SchedulerExecutionResult", grouped * 2) == grouped * 2
    assert our_error("SchedulerExecutionResult", grouped * 2 + one) == "unknown field limit exceeded"
    # what a keyword entry drops costs nothing
    entry = ld(0x12, b"\x18\x00" * 1_000_001)
    assert ours("ExecutionArguments", entry) == h("1204 0a00 1200")


@pytest.mark.parametrize("message,element,wrap", [
    ("ExecutionArguments", b"\x0a\x00", lambda items: items),  # positional values
    ("ExecutionArguments", ld(0x12, b""), lambda items: items),  # keyword entries (all under one key)
    ("FunctionSource", b"\x42\x00", lambda items: items),  # parameter names
    ("ExecutionValue", b"\x0a\x00", lambda items: ld(0x0A, ld(0x32, items))),  # a literal's list values
    ("ExecutionValue", ld(0x0A, b""), lambda items: ld(0x0A, ld(0x2A, items))),  # a literal's struct entries
], ids=["positional", "keyword", "parameter_names", "list_values", "struct_fields"])
def test_element_memory_budget(message, element, wrap):
    # 32 MiB of elements: many thousands pass, a list of 2**22 elements
    # (at least 8 bytes each in memory) does not.
    few = wrap(element * 10_000)
    ours(message, few)
    assert our_error(message, wrap(element * (1 << 22))) == "element memory limit exceeded"


def test_element_memory_budget_is_shared_by_every_level():
    # 2**22 list values spread over 4096 lists of 1024: no one list is long.
    inner = ld(0x0A, ld(0x32, b"\x0a\x00" * 1024))  # a value holding a list of 1024
    outer = ld(0x0A, ld(0x32, inner * 4096))
    assert our_error("ExecutionValue", outer) == "element memory limit exceeded"
    small = ld(0x0A, ld(0x32, inner * 4))
    assert ours("ExecutionValue", small) == small


# -- against protobuf, on generated messages ---------------------------------------------------
def unknown_fields(rng: random.Random, depth: int = 0) -> bytes:
    """A few fields of numbers that none of these messages declare."""
    out = b""
    for _ in range(rng.randrange(3)):
        number = rng.choice([9, 15, 16, 100, 2047, 536_870_911])
        kind = rng.choice([0, 1, 2, 5] + ([3] if depth < 2 else []))
        out += varint(number << 3 | kind)
        if kind == 0:
            out += varint(rng.choice([0, 1, 300, 2**63, 2**64 - 1]))
        elif kind == 1:
            out += rng.randbytes(8)
        elif kind == 5:
            out += rng.randbytes(4)
        elif kind == 2:
            out += ld(0, rng.randbytes(rng.randrange(4)))[1:]
        else:
            out += unknown_fields(rng, depth + 1) + varint(number << 3 | 4)
    return out


def text(rng: random.Random) -> str:
    return "".join(rng.choice(["", "a", "é", "☃", "\U0001f600", "\x00", "k"]) for _ in range(rng.randrange(4)))


class Maker:
    """Random messages built with google.protobuf, unknown fields sprinkled
    at every level."""

    def __init__(self, pb, seed: int):
        from google.protobuf import struct_pb2
        self.pb, self.rng, self.struct = pb, random.Random(seed), struct_pb2

    def unknown(self, m):
        if self.rng.random() < 0.3:
            m.MergeFromString(unknown_fields(self.rng))
        return m

    def literal(self, v, depth: int):
        r = self.rng
        kind = r.randrange(8 if depth < 4 else 6)
        if kind == 0:
            v.null_value = 0
        elif kind == 1:
            v.number_value = r.choice([0.0, -0.0, 1.5, -1e300, float("inf"), 5e-324])
        elif kind == 2:
            v.string_value = text(r)
        elif kind == 3:
            v.bool_value = r.random() < 0.5
        elif kind == 4:
            pass
        elif kind == 5:
            v.number_value = struct.unpack("<d", r.randbytes(8))[0]  # any bits, NaNs too
        elif kind == 6:
            v.struct_value.SetInParent()
            for _ in range(r.randrange(3)):
                self.literal(v.struct_value.fields[text(r)], depth + 1)
        else:
            v.list_value.SetInParent()
            for _ in range(r.randrange(3)):
                self.literal(v.list_value.values.add(), depth + 1)
        return self.unknown(v)

    def value(self, v, depth: int = 0):
        r, wf = self.rng, self.pb.workflow
        kind = r.randrange(3)
        if kind == 1:
            self.literal(v.literal, depth)
        elif kind == 2:
            v.serialized.CopyFrom(self.unknown(wf.SerializedExecutionValue(
                module=text(r), qualname=text(r), serialized_value=r.randbytes(r.randrange(3)))))
        return self.unknown(v)

    def call(self, c):
        r, wf = self.rng, self.pb.workflow
        if r.random() < 0.8:
            c.target.SetInParent()
            if r.random() < 0.8:
                t = c.target.serialized
                t.SetInParent()
                t.serialized_function, t.serialization_python_version, t.environment = r.randbytes(3), text(r), text(r)
                if r.random() < 0.7:
                    s = t.source
                    s.SetInParent()
                    s.module, s.qualname, s.status = text(r), text(r), text(r)
                    for name in ("source_path", "text", "source_sha256", "callable_sha256"):
                        if r.random() < 0.5:
                            setattr(s, name, text(r))
                    s.parameter_names.extend(text(r) for _ in range(r.randrange(3)))
                    self.unknown(s)
                self.unknown(t)
            self.unknown(c.target)
        if r.random() < 0.8:
            a = c.arguments
            a.SetInParent()
            for _ in range(r.randrange(3)):
                self.value(a.positional.add())
            for _ in range(r.randrange(3)):
                self.value(a.keyword[text(r)])
            self.unknown(a)
        return self.unknown(c)

    def optional(self, m, name, make):
        if self.rng.random() < 0.5:
            setattr(m, name, make())

    def message(self, name: str):
        r, sc = self.rng, self.pb.scheduler
        if name == "SchedulerExecutionRequest":
            m = sc.SchedulerExecutionRequest(root_workflow=text(r), workload_credential=text(r))
            self.optional(m, "parent_workflow", lambda: text(r))
            self.optional(m, "call_index", lambda: r.choice([0, 1, 2**32 - 1]))
            if r.random() < 0.9:
                p = m.principal
                p.SetInParent()
                p.organization_id, p.user_id, p.actor = text(r), text(r), text(r)
                self.optional(p, "email", lambda: text(r))
                self.optional(p, "email_verified", lambda: r.random() < 0.5)
                self.unknown(p)
            if r.random() < 0.9:
                self.call(m.call)
        elif name == "SchedulerExecutionResult":
            m = sc.SchedulerExecutionResult(status=r.choice([0, 1, 2, 3, -1, 2**31 - 1]))
            if r.random() < 0.7:
                self.value(m.value)
            self.optional(m, "error_message", lambda: text(r))
        elif name == "SchedulerExecutionRegistration":
            m = sc.SchedulerExecutionRegistration(root_workflow=text(r), invocation_id=text(r))
            self.optional(m, "parent_workflow", lambda: text(r))
            self.optional(m, "call_index", lambda: r.choice([0, 7, 2**32 - 1]))
            if r.random() < 0.9:
                self.call(m.call)
        elif name == "SchedulerExecutionCompletion":
            m = sc.SchedulerExecutionCompletion(root_workflow=text(r), invocation_id=text(r))
        elif name == "FunctionCall":
            m = self.call(self.pb.workflow.FunctionCall())
        else:
            m = self.value(self.pb.workflow.ExecutionValue())
        return self.unknown(m)


# What we refuse that protobuf reads (besides a known number with another wire type).
WE_REFUSE_MORE = {"varint exceeded maximum length of 10 bytes"}

MESSAGES = ["SchedulerExecutionRequest", "SchedulerExecutionResult", "SchedulerExecutionRegistration",
            "SchedulerExecutionCompletion", "FunctionCall", "ExecutionValue"]


@pytest.mark.parametrize("message", MESSAGES)
def test_what_protobuf_writes_we_write_back_byte_for_byte(pb, message):
    make = Maker(pb, seed=MESSAGES.index(message))
    for _ in range(300):
        data = make.message(message).SerializeToString()
        assert ours(message, data) == data


@pytest.mark.parametrize("message", MESSAGES)
def test_cut_and_damaged_input_is_refused_as_protobuf_refuses_it(pb, message):
    """Every prefix of an encoding, and the encoding with one byte changed:
    when protobuf refuses it we refuse it, and what we read protobuf reads to
    the same message. We refuse more: a known field number with another wire
    type, and a tenth varint byte above 1."""
    make = Maker(pb, seed=100 + MESSAGES.index(message))
    cls = pb_class(pb, message)
    rng = random.Random(7)
    for _ in range(20):
        data = make.message(message).SerializeToString()
        inputs = [data[:n] for n in range(len(data))]
        for _ in range(50):
            if data:
                at = rng.randrange(len(data))
                inputs.append(data[:at] + bytes([rng.randrange(256)]) + data[at + 1:])
        for item in inputs:
            try:
                theirs = cls.FromString(item)
            except DecodeError:
                theirs = None
            try:
                mine = ours(message, item)
            except ValueError as e:
                assert theirs is None or str(e) in WE_REFUSE_MORE or str(e).startswith("wire type mismatch"), \
                    (item.hex(), str(e))
                continue
            assert theirs is not None, item.hex()
            # Protobuf keeps a map entry that holds an unknown field whole, as
            # an unknown field of the map's message, where we keep the entry
            # without it: then what we read of protobuf's writing is what we
            # read of the input.
            assert (cls.FromString(mine) == theirs
                    or cls.FromString(mine) == cls.FromString(ours(message, theirs.SerializeToString()))), item.hex()
