"""The file service's Python messages and Connect stubs, generated on demand.

`load()` runs protoc over proto/file_service/v1/file_service.proto with the
Python plugin and the `protoc-gen-connectrpc` plugin (google.protobuf
messages) into a directory outside the source tree and imports the two
modules. The directory is named after a hash of the schema and of the plugin's
version, so a changed schema is generated anew and an unchanged one only once:
`$FS_PROTO_OUT` when set, else "<build dir>/gen-py/file_service-<hash>" when
the build directory (`$CLIENT_BUILD_DIR`, default "build") exists, else a
directory under the system's temporary directory. Nothing generated is kept in
the repository.

    pb, connect = load()
    pb.FileMetadata(path="/a").SerializeToString()
    connect.FilesServiceASGIApplication(service)
"""
from __future__ import annotations

import hashlib
import importlib
import importlib.metadata
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import threading
from types import ModuleType

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROTO_ROOT = os.path.join(ROOT, "proto")
SCHEMA = "file_service/v1/file_service.proto"
SERVICE = "dezudad.file_service.v1.FilesService"

_lock = threading.Lock()
_loaded: tuple[ModuleType, ModuleType] | None = None


def _out_dir() -> str:
    with open(os.path.join(PROTO_ROOT, SCHEMA), "rb") as f:
        digest = hashlib.sha256(f.read())
    for dist in ("protoc-gen-connectrpc", "protobuf"):
        try:
            digest.update(importlib.metadata.version(dist).encode())
        except importlib.metadata.PackageNotFoundError:
            pass
    name = "file_service-" + digest.hexdigest()[:16]
    if os.environ.get("FS_PROTO_OUT"):
        return os.path.join(os.environ["FS_PROTO_OUT"], name)
    build = os.environ.get("CLIENT_BUILD_DIR", os.path.join(ROOT, "build"))
    if not os.path.isabs(build):
        build = os.path.join(ROOT, build)
    if os.path.isdir(build):
        return os.path.join(build, "gen-py", name)
    return os.path.join(tempfile.gettempdir(), "sdk-gen-py", name)


def generate(out: str) -> None:
    """Run protoc into `out` (made anew; an existing complete one is kept)."""
    if os.path.exists(os.path.join(out, ".complete")):
        return
    protoc = shutil.which("protoc")
    if not protoc or importlib.util.find_spec("protoc_gen_connectrpc") is None:
        raise RuntimeError("generating the file service's stubs needs protoc and protoc-gen-connectrpc (scripts/install.sh)")
    parent = os.path.dirname(out)
    os.makedirs(parent, exist_ok=True)
    work = tempfile.mkdtemp(prefix=".tmp-", dir=parent)
    os.chmod(work, 0o755)
    # The plugin runs under this interpreter, whatever is on PATH.
    plugin = os.path.join(work, "protoc-gen-connectrpc")
    with open(plugin, "w") as f:
        f.write(f"#!/bin/sh\nexec '{sys.executable}' -c 'import sys, protoc_gen_connectrpc as p; sys.exit(p.main())'\n")
    os.chmod(plugin, 0o755)
    try:
        subprocess.run(
            [protoc, f"-I{PROTO_ROOT}", f"--python_out={work}", f"--plugin=protoc-gen-connectrpc={plugin}",
             f"--connectrpc_out={work}", "--connectrpc_opt=protobuf=google", SCHEMA],
            check=True, capture_output=True, text=True)
        os.unlink(plugin)
        # Make the generated directories packages for older import rules.
        for dirpath, _dirs, _files in os.walk(work):
            init = os.path.join(dirpath, "__init__.py")
            if dirpath != work and not os.path.exists(init):
                open(init, "w").close()
        open(os.path.join(work, ".complete"), "w").close()
        try:
            os.rename(work, out)
        except OSError:
            if not os.path.exists(os.path.join(out, ".complete")):
                raise
    except subprocess.CalledProcessError as e:
        raise RuntimeError(f"protoc failed on {SCHEMA}: {e.stderr.strip()}") from None
    finally:
        shutil.rmtree(work, ignore_errors=True)


def load() -> tuple[ModuleType, ModuleType]:
    """(message module, Connect module) of the file service, generated if needed."""
    global _loaded
    with _lock:
        if _loaded is None:
            out = _out_dir()
            generate(out)
            if out not in sys.path:
                sys.path.append(out)  # last: the test modules count on the front of the path
            pb = importlib.import_module("file_service.v1.file_service_pb2")
            connect = importlib.import_module("file_service.v1.file_service_connect")
            _loaded = (pb, connect)
        return _loaded
