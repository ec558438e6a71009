#!/usr/bin/env python3
"""Binary codec benchmark: the codec engine (through the test-only module
`_wire_testing`, built with the native tests) beside google.protobuf's upb
runtime, decoding and encoding the same messages of the probe schema
(proto/probe/v1/wire.proto) in the same run.

    python3 bench/wire_codec.py [--seconds S] [--rounds N] [--case NAME ...]

What is compared, per message of the mix, each side called once per
message from Python (so both pay one call):
  decode  bytes -> a Python object holding the whole decoded native message:
          upb's `FromString` (its message in an arena, under a Python
          object) against `_wire_testing.message` (the C++ message, under a
          capsule). Both objects are dropped at once, so freeing is counted
          on both sides.
  encode  a native message held by a Python object -> a bytes object:
          upb's `SerializeToString` against `_wire_testing.encode`.
Prints calls per second of each and the ratio ours / upb (above 1: ours is
faster). The machine's speed varies in spells, so each rate is the best of
several short runs, the two sides' runs interleaved.
"""
import argparse
import importlib
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("CLIENT_BUILD_DIR", os.path.join(ROOT, "build"))
sys.path.insert(0, os.path.join(BUILD, "python"))

import _wire_testing as W  # noqa: E402
from google.protobuf.internal import api_implementation  # noqa: E402
from interleaved import rates  # noqa: E402


def load_pb2():
    out = tempfile.mkdtemp(prefix="wire_pb2_")
    subprocess.run(["protoc", f"--python_out={out}", f"-I{ROOT}/proto", f"{ROOT}/proto/probe/v1/wire.proto"],
                   check=True)
    sys.path.insert(0, out)
    return importlib.import_module("probe.v1.wire_pb2")


def mix(pb):
    """A message mix: small flat replies, a listing of nested messages,
    numeric lists, maps, and a structured literal."""
    small = pb.Everything(scalars=pb.Scalars(f_string="path/to/file.txt", f_int64=123456789, f_bool=True))
    listing = pb.Everything(more=[
        pb.Everything(scalars=pb.Scalars(f_string=f"dir/entry-{i}", f_int64=i * 4096, f_bool=i % 2 == 0,
                                         f_uint64=1700000000000 + i))
        for i in range(200)])
    numbers = pb.Everything(lists=pb.Lists(r_int64=list(range(-500, 500)), r_double=[i / 7 for i in range(500)],
                                           r_fixed32=list(range(300)), r_string=[f"s{i}" for i in range(100)]))
    maps = pb.Everything()
    maps.maps.labels.update({f"key-{i}": f"value-{i}" for i in range(100)})
    for i in range(50):
        maps.maps.by_name[f"n{i}"].f_string = "x" * 20
    literal = pb.Everything()
    literal.struct_value.update({
        "args": [1, 2.5, "three", None, True, {"k": [1, 2, 3]}],
        "kwargs": {f"name_{i}": {"v": i, "s": "text"} for i in range(30)},
    })
    return [("small", small), ("listing", listing), ("numbers", numbers), ("maps", maps), ("literal", literal)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=1.0, help="time per side and case")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--case", action="append", help="only this message of the mix (repeatable)")
    args = ap.parse_args()
    pb = load_pb2()
    print(f"google.protobuf runtime: {api_implementation.Type()}")
    print("decode: bytes -> a Python object holding the decoded native message; "
          "encode: such a message -> bytes (best of interleaved runs)")
    print(f"{'message':10} {'bytes':>7} | {'decode ours/s':>14} {'upb/s':>12} {'ratio':>6} | "
          f"{'encode ours/s':>14} {'upb/s':>12} {'ratio':>6}")
    worst = {"decode": None, "encode": None}
    for name, m in mix(pb):
        if args.case and name not in args.case:
            continue
        data = m.SerializeToString()
        held = W.message(data, "file")
        assert pb.Everything.FromString(W.encode(held)) == m
        d_ours, d_upb = rates([lambda: W.message(data, "file"), lambda: pb.Everything.FromString(data)],
                              args.seconds, args.rounds)
        e_ours, e_upb = rates([lambda: W.encode(held), lambda: m.SerializeToString()], args.seconds, args.rounds)
        rd, re = d_ours / d_upb, e_ours / e_upb
        worst["decode"] = rd if worst["decode"] is None else min(worst["decode"], rd)
        worst["encode"] = re if worst["encode"] is None else min(worst["encode"], re)
        print(f"{name:10} {len(data):7} | {d_ours:14,.0f} {d_upb:12,.0f} {rd:6.2f} | "
              f"{e_ours:14,.0f} {e_upb:12,.0f} {re:6.2f}")
    print(f"lowest ratio: decode {worst['decode']:.2f}, encode {worst['encode']:.2f}")


if __name__ == "__main__":
    main()
