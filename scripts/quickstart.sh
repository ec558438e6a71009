#!/usr/bin/env bash
# The main job: installs what is missing, builds and installs the package with
# pip, and runs the quickstart against the bundled local servers. Each step
# stops the script with its own error when it fails.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/python-env.sh
scripts/install.sh
PY=$(project_python)
"$PY" -m pip install -q --disable-pip-version-check --root-user-action=ignore --no-build-isolation . \
  || { echo "quickstart: pip could not build and install the package (its output is above)" >&2; exit 1; }
"$PY" examples/quickstart.py
