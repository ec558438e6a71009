#!/usr/bin/env python3
"""The project's code generator.

Reads a protoc descriptor set (with the project's schema annotations from
proto/sdk/) and writes one C++ header and source per schema file: plain
structs and one constant table per message and per enum, which the
hand-written engines of src/common/model/ walk. Generated files live in the build tree only.
"""
from __future__ import annotations

import argparse
import importlib
import os
import sys

from google.protobuf import descriptor_pb2

import model
import emit_cpp
from family import family


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--family", required=True)
    ap.add_argument("--descriptor", required=True)
    ap.add_argument("--options-py", required=True, help="folder with protoc's Python output of proto/sdk")
    ap.add_argument("--out", required=True)
    ap.add_argument("--py-classes", help="write the family's Python classes to this file instead")
    ap.add_argument("--py-client", help="with --py-classes: also write the client classes' methods and method tables here")
    ap.add_argument("--py-namespace", help="C++ namespace of the Python classes (default: the family's setting)")
    ap.add_argument("--emit", default="model",
                    help='"model" (structs and tables), or "rest:<model family>" (the REST layer, emit_rest.py)')
    ap.add_argument("--codec", choices=("json", "binary"),
                    help='"binary": the family also has the binary codec, which serves every field type '
                         "(default: the family's setting, codegen/family.py)")
    ap.add_argument("protos", nargs="+", help="schema files (relative to proto/) to emit code for")
    args = ap.parse_args(argv)
    # The REST layer is emitted over the structs of its model family, whose
    # settings it shares.
    try:
        fam = family(args.emit[5:] if args.emit.startswith("rest:") else args.family)
    except ValueError as e:
        print(f"codegen: {e}", file=sys.stderr)
        return 1

    # The annotations must be registered before the descriptor set is parsed
    # so that they are read as extensions rather than unknown fields.
    sys.path.insert(0, args.options_py)
    options_pb2 = importlib.import_module("sdk.options_pb2")

    fds = descriptor_pb2.FileDescriptorSet()
    with open(args.descriptor, "rb") as f:
        fds.ParseFromString(f.read())

    schema = model.Schema.from_descriptor_set(fds, options_pb2)
    schema.binary_codec = (args.codec or fam.codec) == "binary"
    schema.cpp_namespaces = dict(fam.package_namespaces)
    schema.apply_operations(options_pb2, fam.operations, fam.py_methods)
    schema.mark_roles(options_pb2, fam.error_body)
    os.makedirs(args.out, exist_ok=True)
    if args.py_classes:
        import emit_py
        try:
            text = emit_py.emit_classes(schema, fds, options_pb2, args.family,
                                        args.py_namespace or fam.py_classes_namespace, args.protos)
        except model.SchemaError as e:
            print(f"codegen: {e}", file=sys.stderr)
            return 1
        write_if_changed(args.py_classes, text)
        if args.py_client:
            import emit_py_client
            try:
                files = emit_py_client.emit(schema, options_pb2, args.family, args.protos)
            except model.SchemaError as e:
                print(f"codegen: {e}", file=sys.stderr)
                return 1
            write_if_changed(args.py_client, files["client.gen.cpp"])
        return 0
    if args.emit.startswith("rest:"):
        if fam.transport != "rest":
            print(f"codegen: family {fam.name} travels by {fam.transport}, not REST", file=sys.stderr)
            return 1
        import emit_rest
        try:
            outputs = emit_rest.generate(schema, options_pb2, args.family, args.emit[5:], args.protos)
        except model.SchemaError as e:
            print(f"codegen: {e}", file=sys.stderr)
            return 1
        for path, text in outputs.items():
            write_if_changed(os.path.join(args.out, path), text)
        return 0
    emitted = set(args.protos)
    for proto in args.protos:
        stem = proto[: -len(".proto")]
        try:
            hpp, cpp = emit_cpp.emit_file(schema, schema.file(proto), args.family, stem, emitted)
        except model.SchemaError as e:
            print(f"codegen: {proto}: {e}", file=sys.stderr)
            return 1
        write_if_changed(os.path.join(args.out, stem + ".gen.hpp"), hpp)
        write_if_changed(os.path.join(args.out, stem + ".gen.cpp"), cpp)
    hpp, cpp = emit_cpp.emit_index(schema, [schema.file(p) for p in args.protos], args.family)
    write_if_changed(os.path.join(args.out, "index.gen.hpp"), hpp)
    write_if_changed(os.path.join(args.out, "index.gen.cpp"), cpp)
    return 0


def write_if_changed(path: str, text: str) -> None:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                # Unchanged: keep the old time so nothing recompiles (the
                # build's custom commands restat their outputs).
                return
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    sys.exit(main(sys.argv[1:]))
