"""libcurl's quirks as tests see them: the test seam SDK_TEST_QUIRKS switches
the flags of every copy of the transport in a process as they are decided,
what the linked libcurl has stays as measured, and each quirk's listed tests
exist (scripts/quirk-check.sh runs them)."""
from __future__ import annotations

import json
import os
import shlex
import subprocess
import sys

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
