#!/usr/bin/env bash
# Shows what each of libcurl's quirks' compensations does on the linked
# libcurl: for each quirk, its tests (the `tests` of its entry in
# src/http/quirks.cpp, read from the built test module) run with its flag as
# decided and with it switched off (the test seam SDK_TEST_QUIRKS, which
# reaches the extension's copy of the transport as well as the test
# module's), and the tests that failed each way are reported. A quirk's tests
# should pass with its flag as decided and fail with it off where the linked
# libcurl has the quirk (docs/transport.md, "libcurl's quirks").
#
#   scripts/quirk-check.sh [quirk ...]        (default: every quirk)
#
# A quirk given as `a+b` switches those quirks together, running the tests
# of each.
#
# CLIENT_BUILD_DIR names the build (default build/, made by scripts/build.sh);
# QUIRK_CHECK_CPUS runs every pytest under `taskset -c` with that list (some
# quirks show only on two processors: QUIRK_CHECK_CPUS=0,1);
# QUIRK_CHECK_SWITCH="off" (default) switches each quirk off, "on" switches it
# on instead (what a compensation costs where its quirk is gone).
# QUIRK_CHECK_REPORT names a file the summary (JSON) is written to as well.
# Exits 0 when every selection ran tests (pytest found some and not all were
# skipped), the runs with the flags as decided passed, and, switching off,
# every quirk whose flag is on showed a failing test with it off. Otherwise
# exits 1 and says why.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/python-env.sh
PY=${PY:-$(project_python)}
export CLIENT_BUILD_DIR=${CLIENT_BUILD_DIR:-build}
unset SDK_TEST_QUIRKS
exec "$PY" - "$@" <<'EOF'
import json
import os
import re
import shlex
import subprocess
import sys
import time

ROOT = os.getcwd()
build = os.environ["CLIENT_BUILD_DIR"]
build = build if os.path.isabs(build) else os.path.join(ROOT, build)
sys.path.insert(0, os.path.join(build, "python"))
import _http_testing as H  # noqa: E402

cpus = os.environ.get("QUIRK_CHECK_CPUS", "")
switch = os.environ.get("QUIRK_CHECK_SWITCH", "off")
if switch not in ("off", "on"):
    sys.exit("quirk-check: QUIRK_CHECK_SWITCH is 'off' or 'on'")
decided = H.quirks()
has = H.libcurl_quirks()
tests = H.quirk_tests()

wanted = sys.argv[1:] or list(decided)
for group in wanted:
    for name in group.split("+"):
        if name not in decided:
            sys.exit(f"quirk-check: no quirk is named {name} (quirks: {', '.join(decided)})")

version = ".".join(map(str, H.libcurl_version()))
measured = ".".join(map(str, H.quirks_measured_on()))
print(f"libcurl {version} (flags as measured on {measured}); processors: {cpus or 'all'}", flush=True)

RESULT = re.compile(r"^(\S+::\S+(?:\[.*\])?) (PASSED|FAILED|ERROR|SKIPPED|XFAIL|XPASS)\b")
RUNNING = re.compile(r"^(\S+::\S+(?:\[.*\])?) ")


def run(selection, switches):
    """Runs one selection (pytest arguments) and gives ({test id: outcome},
    what went wrong with the run itself or None); a test the deadline ended
    is "TIMEOUT" and the rest of the selection runs on in another pytest. A
    selection that ran no test (pytest found none, or skipped every one)
    checks nothing, and says so."""
    env = dict(os.environ)
    env.pop("SDK_TEST_QUIRKS", None)
    if switches:
        env["SDK_TEST_QUIRKS"] = switches
    got = {}
    deselect = []
    trouble = None
    for _ in range(20):
        cmd = [sys.executable, "-m", "pytest", "-v", "-p", "no:cacheprovider", "--tb=no", "-o", "addopts=",
               *shlex.split(selection), *[f"--deselect={d}" for d in deselect]]
        if cpus:
            cmd = ["taskset", "-c", cpus] + cmd
        out = subprocess.run(cmd, env=env, cwd=ROOT, capture_output=True, text=True)
        last = None
        for line in out.stdout.splitlines():
            m = RESULT.match(line)
            if m:
                got[m.group(1)] = m.group(2)
                last = None
            elif RUNNING.match(line):
                last = RUNNING.match(line).group(1)
        ended_early = "Timeout" in out.stdout + out.stderr and last is not None
        if not ended_early:
            # 5: nothing collected (or all deselected after a timeout: the
            # tests before it ran).
            if out.returncode == 5 and not got:
                trouble = "pytest collected no test (exit 5)"
            elif out.returncode not in (0, 1, 5):
                tail = " | ".join((out.stdout + out.stderr).strip().splitlines()[-3:])[-400:]
                trouble = f"pytest exited {out.returncode}: {tail}"
            break
        got[last] = "TIMEOUT"
        deselect = list(got)
    if not trouble and all(o == "SKIPPED" for o in got.values()):
        trouble = "ran no test" if not got else f"skipped all {len(got)} tests"
    return got, trouble


def bad(results):
    return sorted(t for t, o in results.items() if o not in ("PASSED", "SKIPPED", "XFAIL"))


def run_all(selections, switches):
    """Runs the selections; gives ({test id: outcome}, [what went wrong])."""
    results, troubles = {}, []
    for sel in selections:
        got, trouble = run(sel, switches)
        results.update(got)
        if trouble:
            troubles.append(f"{sel}: {trouble}")
    return results, troubles


summary = {"libcurl": version, "measured_on": measured, "cpus": cpus or "all", "switch": switch, "quirks": {}}
faults = []
for group in wanted:
    names = group.split("+")
    selections = list(dict.fromkeys(sel for name in names for sel in tests[name]))
    row = {"decided": [decided[n] for n in names], "libcurl_has": [has[n] for n in names], "tests": selections}
    t0 = time.monotonic()
    as_decided, troubles = run_all(selections, "")
    row["as_decided_failed"] = bad(as_decided)
    row["ran"] = sum(1 for o in as_decided.values() if o != "SKIPPED")
    row["as_decided_trouble"] = troubles
    faults += [f"{group}, as decided: {t}" for t in troubles]
    if row["as_decided_failed"]:
        faults.append(f"{group}: {len(row['as_decided_failed'])} tests failed with the flags as decided")
    target = switch == "on"
    flip = [n for n in names if decided[n] != target]
    if not flip:
        row["switched"] = f"already {switch}"
        row["switched_failed"] = row["as_decided_failed"]
    else:
        switched, troubles = run_all(selections, ",".join(("+" if target else "-") + n for n in flip))
        row["switched"] = switch
        row["switched_failed"] = bad(switched)
        row["switched_ran"] = sum(1 for o in switched.values() if o != "SKIPPED")
        row["switched_trouble"] = troubles
        faults += [f"{group}, switched {switch}: {t}" for t in troubles]
        # A flag that is on, switched off, must show its quirk: else the
        # compensation, or its tests, do nothing on this libcurl.
        if switch == "off" and not row["switched_failed"] and not troubles:
            faults.append(f"{group}: on as decided, yet no test failed with it switched off")
    row["seconds"] = round(time.monotonic() - t0)
    summary["quirks"][group] = row
    flags = ", ".join(f"{n} {'on' if decided[n] else 'off'}" for n in names)
    libcurl = ", ".join(f"{'has' if has[n] else 'lacks'} {n}" for n in names)
    print(f"\n{group}: as decided {flags}; libcurl {libcurl} ({row['seconds']} s)", flush=True)
    print(f"  as decided: {len(row['as_decided_failed'])} of {row['ran']} failed", flush=True)
    for t in row["as_decided_failed"]:
        print(f"    {as_decided[t]} {t}", flush=True)
    for t in row["as_decided_trouble"]:
        print(f"    {t}", flush=True)
    if row["switched"] == switch:
        print(f"  switched {switch} ({', '.join(flip)}): {len(row['switched_failed'])} of {row['switched_ran']} failed",
              flush=True)
        for t in row["switched_failed"]:
            print(f"    {switched[t]} {t}", flush=True)
        for t in row["switched_trouble"]:
            print(f"    {t}", flush=True)
    else:
        print(f"  switched {switch}: nothing to switch (already {switch} as decided)", flush=True)

summary["faults"] = faults
report = os.environ.get("QUIRK_CHECK_REPORT")
if report:
    with open(report, "w") as f:
        json.dump(summary, f, indent=1)
if faults:
    print("\nquirk-check failed:", *(f"  {f}" for f in faults), sep="\n", flush=True)
    sys.exit(1)
print("\nquirk-check passed", flush=True)
EOF
