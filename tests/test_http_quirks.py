"""libcurl's quirks as tests see them: the test seam SDK_TEST_QUIRKS switches
the flags of every copy of the transport in a process as they are decided,
what the linked libcurl has stays as measured, and each quirk's listed tests
exist (scripts/quirk-check.sh runs them); only a test build reads the
seam, and the build takes no libcurl older than it needs."""
from __future__ import annotations

import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tomllib

import pytest

from tests.conftest import BUILD_DIR, ROOT

H = pytest.importorskip("_http_testing")

CHILD = """
import json, sys
sys.path.insert(0, sys.argv[1])
import _http_testing as H
print(json.dumps({"flags": H.quirks(), "has": H.libcurl_quirks()}))
"""


def child(switches: str | None):
    env = {k: v for k, v in os.environ.items() if k != "SDK_TEST_QUIRKS"}
    if switches is not None:
        env["SDK_TEST_QUIRKS"] = switches
    return subprocess.run([sys.executable, "-c", CHILD, os.path.join(BUILD_DIR, "python")], env=env,
                          capture_output=True, text=True, timeout=60)


def decided():
    out = child(None)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


@pytest.mark.parametrize("switches, want", [
    ("-all", lambda d, n: False),
    ("+all", lambda d, n: True),
    ("-all,+parked_behind_http1", lambda d, n: n == "parked_behind_http1"),
    ("all -h2_head_in_pieces", lambda d, n: n != "h2_head_in_pieces"),
    ("-h2_head_held_back", lambda d, n: d[n] and n != "h2_head_held_back"),
    ("", lambda d, n: d[n]),
])
def test_the_switches_apply_in_order_and_leave_what_libcurl_has(switches, want):
    base = decided()
    out = child(switches)
    assert out.returncode == 0, out.stderr
    got = json.loads(out.stdout)
    assert got["flags"] == {n: want(base["flags"], n) for n in base["flags"]}
    assert got["has"] == base["has"]


def test_a_switch_that_names_no_quirk_fails_the_import():
    out = child("-h2_head_held_back,-no_such_quirk")
    assert out.returncode != 0 and "no_such_quirk" in out.stderr, out.stderr


def test_the_flags_as_decided_are_what_the_linked_libcurl_has():
    d = decided()
    assert d["flags"] == d["has"]


@pytest.mark.parametrize("name", sorted(H.quirk_tests()))
def test_each_quirks_tests_are_collected(name):
    # Every selection names tests that exist (a typo would leave the quirk
    # unchecked by scripts/quirk-check.sh).
    for selection in H.quirk_tests()[name]:
        out = subprocess.run([sys.executable, "-m", "pytest", "--collect-only", "-q", "-p", "no:cacheprovider",
                              *shlex.split(selection)], cwd=ROOT, capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stdout[-2000:] + out.stderr[-2000:]
        assert "::" in out.stdout, out.stdout


# quirks.cpp as a build compiles it (its command in the build's
# compile_commands.json), with a main that prints the flags.
FLAGS_MAIN = """
#include "{quirks_cpp}"
#include <cstdio>
int main() {{
    for (const auto& [name, on] : dezudad_http::testing::quirks()) std::printf("%s=%d\\n", name.c_str(), int(on));
}}
"""


def configured_as_pip_does(out: str) -> str:
    """A tree configured with the settings pip's build takes from
    pyproject.toml (scikit-build-core's build type and defines)."""
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        cmake = tomllib.load(f)["tool"]["scikit-build"]["cmake"]
    defines = [f"-D{k}={v}" for k, v in cmake.get("define", {}).items()]
    got = subprocess.run(["cmake", "-S", ROOT, "-B", out, "-G", "Ninja", f"-DCMAKE_BUILD_TYPE={cmake['build-type']}",
                          f"-DPython_EXECUTABLE={sys.executable}", *defines],
                         capture_output=True, text=True, timeout=120)
    assert got.returncode == 0, got.stdout[-2000:] + got.stderr[-2000:]
    return out


def flags_program(build: str, exe: str) -> str:
    with open(os.path.join(build, "compile_commands.json")) as f:
        entry = next(e for e in json.load(f) if e["file"].endswith("/src/http/quirks.cpp"))
    args = entry.get("arguments") or shlex.split(entry["command"])
    # The same compiler and flags, less the object's input and output.
    cmd = []
    for prev, a in zip([None, *args], args):
        if a not in ("-o", "-c", entry["file"]) and prev != "-o":
            cmd.append(a)
    main = exe + ".cpp"
    with open(main, "w") as f:
        f.write(FLAGS_MAIN.format(quirks_cpp=entry["file"]))
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        cache = dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line and line[0] not in "#/")
    lib = cache.get("CURL_LIBRARY_RELEASE:FILEPATH") or cache.get("CURL_LIBRARY:FILEPATH") or "-lcurl"
    got = subprocess.run([*cmd, main, "-o", exe, lib], cwd=entry["directory"], capture_output=True, text=True,
                         timeout=120)
    assert got.returncode == 0, got.stderr[-3000:]
    return exe


def flags(exe: str, switches: str | None) -> dict[str, bool]:
    env = {k: v for k, v in os.environ.items() if k != "SDK_TEST_QUIRKS"}
    if switches is not None:
        env["SDK_TEST_QUIRKS"] = switches
    out = subprocess.run([exe], env=env, capture_output=True, text=True, timeout=60, check=True)
    return {n: v == "1" for n, v in (line.split("=") for line in out.stdout.split())}


@pytest.mark.parametrize("build", ["as pip builds the module", "the tests' build"])
def test_only_a_test_build_reads_the_switches(build, tmp_path):
    # The module pip installs decides its flags from the linked libcurl alone:
    # no environment turns a compensation off (SDK_TEST_QUIRKS=-all would
    # take, among others, tls_truncation_accepted's: a TLS body cut by a
    # bare FIN would pass for whole). The tests' build obeys the seam.
    test_build = build == "the tests' build"
    tree = BUILD_DIR if test_build else configured_as_pip_does(str(tmp_path / "tree"))
    exe = flags_program(tree, str(tmp_path / "flags"))
    base = flags(exe, None)
    assert base and base == decided()["flags"]
    for switches, forced in (("-all", False), ("+all", True), ("-tls_truncation_accepted", None)):
        got = flags(exe, switches)
        if not test_build:
            assert got == base, switches
        elif forced is not None:
            assert got == dict.fromkeys(base, forced), switches
        else:
            assert got == {**base, "tls_truncation_accepted": False}, switches


@pytest.mark.parametrize("version, configures", [("7.83.1", False), ("7.84.0", True)])
def test_the_build_names_the_least_libcurl_it_takes(version, configures, tmp_path):
    # curl_easy_header came in 7.84 (CURLOPT_PREREQFUNCTION in 7.80): an
    # older libcurl stops the configure with both versions named, not the
    # compile with a missing declaration. The linked libcurl's headers,
    # their version rewritten.
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
        include = next(line.split("=", 1)[1] for line in f.read().splitlines()
                       if line.startswith("CURL_INCLUDE_DIR:"))
    headers = tmp_path / "include" / "curl"
    shutil.copytree(os.path.join(include, "curl"), headers)
    ver = headers / "curlver.h"
    ver.write_text(re.sub(r'(#define LIBCURL_VERSION\s+)"[^"]*"', rf'\1"{version}"', ver.read_text()))
    out = subprocess.run(["cmake", "-S", ROOT, "-B", str(tmp_path / "tree"), "-G", "Ninja",
                          f"-DPython_EXECUTABLE={sys.executable}", "-DCURL_NO_CURL_CMAKE=ON",
                          f"-DCURL_INCLUDE_DIR={tmp_path / 'include'}"],
                         capture_output=True, text=True, timeout=120)
    said = " ".join((out.stdout + out.stderr).split())
    if configures:
        assert out.returncode == 0, said[-2000:]
    else:
        assert out.returncode != 0 and f"libcurl {version}" in said and "7.84.0 or later" in said, said[-2000:]
