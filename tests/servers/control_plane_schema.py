"""The control-plane schema (proto/control_plane) compiled for tests: protoc's
descriptor set and Python modules, made once per process in a temporary
directory (nothing generated is kept).

The well-known types (`google.protobuf.Value`, `Struct`, `ListValue`,
`Timestamp`) are handed to protoc as descriptors taken from the protobuf
runtime, so the schema compiles whether or not their .proto sources are
installed.
"""
from __future__ import annotations

import atexit
import functools
import importlib
import os
import shutil
import subprocess
import sys
import tempfile
from types import SimpleNamespace

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROTO = os.path.join(ROOT, "proto")
FILES = {
    "workflow": "control_plane/workflow/v1alpha/workflow.proto",
    "environment": "control_plane/environment/v1alpha/environment.proto",
    "container_image": "control_plane/container_image/v1alpha/container_image.proto",
    "scheduler": "control_plane/scheduler/v1alpha/scheduler.proto",
}


@functools.lru_cache(maxsize=None)
def load() -> SimpleNamespace:
    """The compiled schema: `descriptors` (a FileDescriptorSet with the
    imports), and per file its module of message classes (`workflow`,
    `environment`, `container_image`, `scheduler`)."""
    from google.protobuf import descriptor_pb2, struct_pb2, timestamp_pb2

    protoc = shutil.which("protoc")
    if protoc is None:
        raise RuntimeError("protoc is not installed")
    out = tempfile.mkdtemp(prefix="cp-schema-")
    atexit.register(shutil.rmtree, out, True)
    wkt = descriptor_pb2.FileDescriptorSet()
    for module in (struct_pb2, timestamp_pb2):
        module.DESCRIPTOR.CopyToProto(wkt.file.add())
    wkt_path = os.path.join(out, "wkt.pb")
    with open(wkt_path, "wb") as f:
        f.write(wkt.SerializeToString())
    desc_path = os.path.join(out, "control_plane.pb")
    py_out = os.path.join(out, "py")
    os.mkdir(py_out)
    done = subprocess.run([protoc, f"--descriptor_set_in={wkt_path}", f"-I{PROTO}", "--include_imports",
                           f"--descriptor_set_out={desc_path}", f"--python_out={py_out}", *FILES.values()],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"protoc failed:\n{done.stderr}")
    with open(desc_path, "rb") as f:
        descriptors = descriptor_pb2.FileDescriptorSet.FromString(f.read())
    sys.path.insert(0, py_out)
    try:
        modules = {key: importlib.import_module(path[:-len(".proto")].replace("/", ".") + "_pb2")
                   for key, path in FILES.items()}
    finally:
        sys.path.remove(py_out)
    return SimpleNamespace(descriptors=descriptors, **modules)
