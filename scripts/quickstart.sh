#!/usr/bin/env bash
# The main job: installs the package with pip and runs the quickstart against
# the bundled local servers.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
scripts/install.sh
"$PY" -m pip install -q --disable-pip-version-check --no-build-isolation . 2>&1 | grep -v -E '^(WARNING|DEPRECATION)' || true
"$PY" examples/quickstart.py
