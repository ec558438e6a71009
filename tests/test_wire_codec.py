"""The binary codec engine against google.protobuf, both ways, on the probe
schema (proto/probe/v1/wire.proto): what one writes the other reads to an
equal message, and where field order is canonical (no maps) the bytes are
equal too. The error texts and limits are in
tests/native/model_wire_codec_test.cpp."""
import importlib
import math
import os
import subprocess
import sys

import pytest

W = pytest.importorskip("_wire_testing")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture(scope="module")
def pb(tmp_path_factory):
    out = tmp_path_factory.mktemp("wire_pb2")
    subprocess.run(["protoc", f"--python_out={out}", f"-I{ROOT}/proto", f"{ROOT}/proto/probe/v1/wire.proto"],
                   check=True)
    sys.path.insert(0, str(out))
    try:
        return importlib.import_module("probe.v1.wire_pb2")
    finally:
        sys.path.remove(str(out))


def scalars(pb, k):
    return pb.Scalars(
        f_double=-1.25 * k, f_float=0.5, f_int32=-7 * k, f_int64=-(2**63) if k else 0, f_uint32=2**32 - 1,
        f_uint64=2**64 - 1, f_sint32=-(2**31), f_sint64=2**63 - 1, f_fixed32=7, f_fixed64=2**64 - 2,
        f_sfixed32=-2, f_sfixed64=-(2**63), f_bool=bool(k), f_string="é ☃ " * k, f_bytes=b"\x00\xff" * k,
        f_enum=pb.NEGATIVE if k else pb.LOW)


def optionals(pb):
    o = pb.Optionals(o_double=0.0, o_float=-0.0, o_int32=0, o_int64=-1, o_uint32=0, o_uint64=1, o_sint32=0,
                     o_sint64=-1, o_fixed32=0, o_fixed64=0, o_sfixed32=0, o_sfixed64=-5, o_bool=False,
                     o_string="", o_bytes=b"", o_enum=pb.LEVEL_UNSPECIFIED)
    o.o_message.SetInParent()
    return o


def lists(pb):
    return pb.Lists(
        r_double=[0.0, -1.5, float("inf")], r_float=[1.0, -0.0], r_int32=[0, -1, 2**31 - 1], r_int64=[-(2**63), 5],
        r_uint32=[2**32 - 1], r_uint64=[2**64 - 1, 0], r_sint32=[-1, 1, -(2**31)], r_sint64=[-(2**63), 2**63 - 1],
        r_fixed32=[1, 2], r_fixed64=[3], r_sfixed32=[-4], r_sfixed64=[-5, 6], r_bool=[True, False, True],
        r_string=["", "a", "é"], r_bytes=[b"", b"\xff"], r_enum=[1, 2, -3, 77], r_message=[scalars(pb, 0), pb.Scalars()],
        u_int32=[-1, 300], u_sint64=[-2], u_double=[2.5, 0.0], u_fixed32=[9], u_bool=[False], u_enum=[2, 99])


def choice(pb, member):
    c = pb.Choice(before="b", after="a")
    if member == "p_message":
        c.p_message.CopyFrom(scalars(pb, 1))
    elif member is not None:
        setattr(c, member, {"p_string": "", "p_int64": 0, "p_bytes": b"x", "p_enum": pb.HIGH,
                            "p_double": -0.0}[member])
    return c


def node(pb, depth):
    n = pb.Node(name="leaf")
    for i in range(depth):
        n = pb.Node(name=str(i), child=n, children=[pb.Node(name="c")] if i % 2 else [])
    return n


def canonical(pb):
    """Messages without maps, so that field order is the same in both."""
    out = [pb.Everything(), pb.Everything(scalars=scalars(pb, 1)), pb.Everything(scalars=scalars(pb, 0)),
           pb.Everything(optionals=optionals(pb)), pb.Everything(lists=lists(pb)),
           pb.Everything(node=node(pb, 30))]
    for member in (None, "p_string", "p_int64", "p_message", "p_bytes", "p_enum", "p_double"):
        out.append(pb.Everything(choice=choice(pb, member)))
    e = pb.Everything()
    e.value.list_value.values.add().number_value = 0.0
    e.value.list_value.values.add().string_value = "s"
    e.value.list_value.values.add().null_value = 0
    e.value.list_value.values.add().bool_value = False
    e.list_value.values.add().struct_value.SetInParent()
    e.at.seconds = -62135596800
    e.at.nanos = 999999999
    out.append(e)
    out.append(pb.Everything(more=[pb.Everything(scalars=scalars(pb, 1)), pb.Everything()]))
    return out


def test_canonical_messages_are_byte_equal_both_ways(pb):
    for m in canonical(pb):
        theirs = m.SerializeToString()
        for dialect in ("file", "scheduler"):
            ours = W.roundtrip(theirs, dialect)
            assert ours == theirs, m
            assert pb.Everything.FromString(ours) == m


def test_maps_and_structs_read_back_equal(pb):
    e = pb.Everything()
    e.maps.labels.update({"": "", "k": "v", "é": "☃"})
    e.maps.by_int.update({0: "", -1: "neg", 2**31 - 1: "max"})
    e.maps.by_name["x"].CopyFrom(scalars(pb, 1))
    e.maps.by_name[""].SetInParent()
    e.maps.by_sint.update({-(2**63): 1.5, 0: 0.0})
    e.maps.by_flag.update({True: b"\x00", False: b""})
    e.maps.by_number.update({2**64 - 1: pb.HIGH, 3: 77})
    e.maps.by_fixed[5].name = "five"
    e.struct_value.update({"a": 1.5, "b": [1, "x", None, True, {"c": {}}], "d": None})
    e.value.struct_value.update({"nested": {"deeper": [[], {}]}})
    theirs = e.SerializeToString()
    for dialect in ("file", "scheduler"):
        ours = W.roundtrip(theirs, dialect)
        assert pb.Everything.FromString(ours) == e
        assert W.roundtrip(ours, dialect) == ours


def test_unknown_fields_of_every_wire_type_are_kept(pb):
    e = pb.Everything(scalars=scalars(pb, 1))
    tail = (b"\xa0\x06\x96\x01"          # 100: varint 150
            b"\xa9\x06" + bytes(range(8)) +  # 101: fixed64
            b"\xb2\x06\x03abc"           # 102: length-delimited
            b"\xbb\x06\x08\x01\xc3\x06\xc4\x06\xbc\x06"  # 103: a group with a varint and an empty group
            b"\xc5\x06\x01\x02\x03\x04")  # 104: fixed32
    theirs = e.SerializeToString() + tail
    for dialect in ("file", "scheduler"):
        assert W.roundtrip(theirs, dialect) == theirs
    # google.protobuf keeps them too, in the same order.
    assert pb.Everything.FromString(theirs).SerializeToString() == theirs


def test_non_canonical_input_reads_like_google_protobuf(pb):
    # A nested message sent twice (the second merges into the first).
    twice = pb.Everything(scalars=scalars(pb, 1)).SerializeToString() + b"\x0a\x02\x18\x05"
    # Unpacked numbers for a packed list, a non-minimal varint, a repeated
    # scalar (the later wins), fields out of order.
    raw = (b"\x1a\x04\x18\x01\x18\x02" b"\x1a\x03\x1a\x01\x03"
           b"\x0a\x07\x20\x81\x80\x80\x00\x20\x05" b"\x2a\x02\x0a\x00")
    for data in (twice, raw):
        expected = pb.Everything.FromString(data)
        for dialect in ("file", "scheduler"):
            assert pb.Everything.FromString(W.roundtrip(data, dialect)) == expected


def test_malformed_input_is_refused_like_google_protobuf(pb):
    bad = [b"\x00", b"\x07", b"\x0a\x05ab", b"\x0a\x03\x72\x01\xff", b"\x9c\x06",
           b"\x98\x06" + b"\xff" * 10 + b"\x02", b"\x63\x6c"]
    for data in bad:
        with pytest.raises(Exception):
            pb.Everything.FromString(data)
        for dialect in ("file", "scheduler"):
            with pytest.raises(ValueError):
                W.roundtrip(data, dialect)


def test_nesting_to_the_depth_limit(pb):
    deep = pb.Everything(node=node(pb, 99)).SerializeToString()  # 100 levels below the top
    assert W.roundtrip(deep, "file") == deep
    deeper = pb.Everything(node=pb.Node(child=node(pb, 99))).SerializeToString()
    with pytest.raises(ValueError, match="^recursion limit exceeded$"):
        W.roundtrip(deeper, "scheduler")


def test_floats_keep_their_bits(pb):
    e = pb.Everything(scalars=pb.Scalars(f_double=math.nan, f_float=-0.0))
    theirs = e.SerializeToString()
    assert W.roundtrip(theirs, "file") == theirs
