"""The generator refuses schema constructs that the model engines do not
serve, with a message naming the field, and a family it has no settings for;
it emits nothing for either."""
from __future__ import annotations

import os
import shutil
import subprocess
import sys

import pytest

from tests.conftest import ROOT

PROTO_ROOT = os.path.join(ROOT, "proto")


def _generate(tmp_path, body: str, family: str = "uc"):
    protoc = shutil.which("protoc")
    if protoc is None:
        pytest.skip("protoc not found")
    src = tmp_path / "src"
    (src / "t").mkdir(parents=True)
    (src / "t" / "t.proto").write_text('syntax = "proto3";\npackage t;\n' + body)
    desc = tmp_path / "t.desc"
    py = tmp_path / "py"
    py.mkdir()
    subprocess.run([protoc, "--include_imports", f"--descriptor_set_out={desc}", f"-I{src}", f"-I{PROTO_ROOT}",
                    "t/t.proto"], check=True)
    subprocess.run([protoc, f"--python_out={py}", f"-I{PROTO_ROOT}", "sdk/options.proto"], check=True)
    return subprocess.run(
        [sys.executable, os.path.join(ROOT, "codegen", "generate.py"), "--family", family, "--descriptor", str(desc),
         "--options-py", str(py), "--out", str(tmp_path / "out"), "t/t.proto"],
        capture_output=True, text=True)


@pytest.mark.parametrize("body, message", [
    ("message M { uint64 n = 1; }", "t.M.n: field type uint64 is not supported"),
    ("message M { double d = 1; }", "t.M.d: field type double is not supported"),
    ("message M { map<string, int32> m = 1; }", "t.M.m: only maps of strings to strings or messages are supported"),
    ("enum E { E_UNSPECIFIED = 0; } message M { repeated E e = 1; }",
     "t.M.e: only lists of strings and of messages are supported"),
    ("message M { oneof g { int64 n = 1; } }", "t.M.n: oneof members must be strings or messages"),
])
def test_unsupported_constructs_are_refused(tmp_path, body, message):
    r = _generate(tmp_path, body)
    assert r.returncode == 1
    assert message in r.stderr
    assert not (tmp_path / "out" / "t" / "t.gen.cpp").exists()


def test_supported_schema_generates(tmp_path):
    r = _generate(tmp_path, "message M { string s = 1; optional int64 n = 2; map<string, string> m = 3; }")
    assert r.returncode == 0, r.stderr
    text = (tmp_path / "out" / "t" / "t.gen.hpp").read_text()
    assert "struct M {" in text and "std::optional<std::int64_t> n{};" in text


def test_an_unknown_family_is_refused(tmp_path):
    r = _generate(tmp_path, "message M { string s = 1; }", family="nosuch")
    assert r.returncode == 1
    assert "unknown family 'nosuch'" in r.stderr
    assert not (tmp_path / "out").exists()
