"""The client-method emitter refuses Python method entries it cannot serve,
naming the method, and writes nothing for them."""
from __future__ import annotations

import os
import shutil
import subprocess
import sys

import pytest

from tests.conftest import ROOT

PROTO_ROOT = os.path.join(ROOT, "proto")

SCHEMA = """
import "google/protobuf/empty.proto";
import "sdk/options.proto";
message Thing { option (sdk.py_class) = "Thing"; string name = 1; }
message NoClass { string name = 1; }
message ListThingsResponse { repeated Thing things = 1; optional string next = 2; }
message Req { string name = 1; optional string comment = 2; optional int32 max_results = 3;
              optional string page_token = 4; int64 size = 5; }
service ThingService {
  rpc GetThing(Req) returns (%(reply)s) {
    option (sdk.op) = {method: "GET" path: "things/{name}" builder_new: ["name"] %(page)s};
    option (sdk.py) = {cls: "%(cls)s" name: "get" signature: "%(sig)s" %(extra)s};
  }
}
"""


def _generate(tmp_path, reply="Thing", cls="UnityCatalogClient", sig="name, comment=None", extra="", page=""):
    protoc = shutil.which("protoc")
    if protoc is None:
        pytest.skip("protoc not found")
    src = tmp_path / "src"
    (src / "t").mkdir(parents=True)
    body = SCHEMA % {"reply": reply, "cls": cls, "sig": sig, "extra": extra, "page": page}
    (src / "t" / "t.proto").write_text('syntax = "proto3";\npackage t;\n' + body)
    desc = tmp_path / "t.desc"
    py = tmp_path / "py"
    py.mkdir()
    subprocess.run([protoc, "--include_imports", f"--descriptor_set_out={desc}", f"-I{src}", f"-I{PROTO_ROOT}",
                    "t/t.proto"], check=True)
    subprocess.run([protoc, f"--python_out={py}", f"-I{PROTO_ROOT}", "sdk/options.proto"], check=True)
    out = tmp_path / "out"
    return subprocess.run(
        [sys.executable, os.path.join(ROOT, "codegen", "generate.py"), "--family", "uc", "--descriptor", str(desc),
         "--options-py", str(py), "--out", str(out), "--py-classes", str(out / "classes.gen.cpp"),
         "--py-client", str(out / "client.gen.cpp"), "--py-namespace", "t_py", "t/t.proto"],
        capture_output=True, text=True)


PAGE = 'page: {page_token: "page_token" max_results: "max_results" items: "things" next_page_token: "next"}'


@pytest.mark.parametrize("kwargs, message", [
    (dict(sig="comment=None, name"), "required parameter name after an optional one"),
    (dict(sig="name, name"), "parameter name given twice"),
    (dict(sig="name, colour=None"), "the request Req has no field 'colour'"),
    (dict(sig="name, comment='x'"), "only None defaults are supported"),
    (dict(cls="SchemaClient", sig="comment=None", extra='bound: ["size"]'), "the bound field size must be a string"),
    (dict(cls="SchemaClient", sig="name", extra='bound: ["name"]'), "name is both a parameter and filled"),
    (dict(sig="name", extra='bound: ["comment"]'), "UnityCatalogClient methods fill nothing from a name"),
    (dict(reply="NoClass"), "NoClass has no Python class"),
    (dict(sig="name", extra='returns: "list"'), "returns a list exactly when its operation is paged"),
    (dict(reply="ListThingsResponse", page=PAGE, sig="name"), "returns a list exactly when"),
    (dict(reply="ListThingsResponse", page=PAGE.replace('page_token: "page_token"', 'page_token: "size"'),
          sig="name", extra='returns: "list"'), "the page token field must be an optional string"),
])
def test_unservable_methods_are_refused(tmp_path, kwargs, message):
    r = _generate(tmp_path, **kwargs)
    assert r.returncode == 1
    assert message in r.stderr
    assert "GetThing" in r.stderr
    assert not (tmp_path / "out" / "client.gen.cpp").exists()


def test_a_servable_method_is_emitted(tmp_path):
    r = _generate(tmp_path, reply="ListThingsResponse", page=PAGE, sig="name, max_results=None",
                  extra='returns: "list"')
    assert r.returncode == 0, r.stderr
    tables = (tmp_path / "out" / "client.gen.cpp").read_text()
    assert '"get($self, name, max_results=None)\\n--\\n\\n"' in tables
    assert "const ::rest::py::Method m_UnityCatalogClient_get{{{\"get\", " in tables
    assert "&::rest::py::entry<Traits, &m_UnityCatalogClient_get>" in tables
    assert '{"UnityCatalogClient", UnityCatalogClient_methods' in tables
