"""JSON oracle for the catalog messages: protobuf's own json_format, run over
the same .proto files, must accept every body our writers produce, and the
bodies json_format writes (proto names and lowerCamelCase names) must read
back into the same messages.

The native half lives in tests/native/uc_oracle_test.cpp; this test drives it
through the native test binary with UC_ORACLE_DIR pointing at a temporary
folder.
"""
from __future__ import annotations

import glob
import importlib
import os
import shutil
import subprocess
import sys

import pytest

from google.protobuf import json_format, symbol_database

from tests.conftest import BUILD_DIR, ROOT

PROTO_ROOT = os.path.join(ROOT, "proto")
NATIVE_TESTS = os.path.join(BUILD_DIR, "tests", "native", "sdk_native_tests")


def _compile_protos(out: str) -> None:
    os.makedirs(out, exist_ok=True)
    protos = sorted(
        os.path.relpath(p, PROTO_ROOT)
        for p in glob.glob(os.path.join(PROTO_ROOT, "uc", "**", "*.proto"), recursive=True)
    )
    protos.append("sdk/options.proto")
    subprocess.run(
        [shutil.which("protoc"), f"--python_out={out}", f"-I{PROTO_ROOT}", *protos],
        check=True,
    )
    sys.path.insert(0, out)
    try:
        for p in protos:
            importlib.import_module(p[: -len(".proto")].replace("/", ".") + "_pb2")
    finally:
        sys.path.remove(out)


def _run_native(test: str, oracle_dir: str) -> None:
    env = dict(os.environ, UC_ORACLE_DIR=oracle_dir)
    r = subprocess.run(
        [NATIVE_TESTS, f"--gtest_filter=UcOracle.{test}"],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert r.returncode == 0, r.stdout + r.stderr
    assert "[  SKIPPED ]" not in r.stdout, r.stdout


@pytest.fixture(scope="module")
def oracle(tmp_path_factory):
    if not os.path.exists(NATIVE_TESTS):
        pytest.skip("native tests are not built")
    if shutil.which("protoc") is None:
        pytest.skip("protoc not found")
    base = tmp_path_factory.mktemp("uc_oracle")
    _compile_protos(str(base / "py"))
    _run_native("WriteEveryWritableMessage", str(base))
    return base


def _message_class(full_name: str):
    return symbol_database.Default().GetSymbol(full_name)


def test_json_format_parses_every_written_message(oracle):
    files = sorted(glob.glob(str(oracle / "out" / "*.json")))
    assert len(files) > 60
    os.makedirs(oracle / "in", exist_ok=True)
    for path in files:
        full_name = os.path.basename(path)[: -len(".json")]
        with open(path, encoding="utf-8") as f:
            text = f.read()
        msg = _message_class(full_name)()
        json_format.Parse(text, msg)  # raises on anything protobuf would not accept
        assert msg.ByteSize() > 0, full_name
        # Write it back in both key spellings for the reading half.
        for form, preserve in (("snake", True), ("camel", False)):
            out = json_format.MessageToJson(msg, preserving_proto_field_name=preserve, indent=None)
            with open(oracle / "in" / f"{full_name}.{form}.json", "w", encoding="utf-8") as f:
                f.write(out)


def test_json_format_output_reads_back_equal(oracle):
    if not os.path.isdir(oracle / "in"):
        pytest.skip("needs the fixtures of the parse test")
    _run_native("ReadBackFixturesOfJsonFormat", str(oracle))
