#!/usr/bin/env bash
# The main job: installs what is missing, builds and installs the package with
# pip, and runs the quickstart against the bundled local servers. Each step
# stops the script with its own error when it fails.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/python-env.sh
scripts/install.sh
PY=$(project_python)
# (ccache: the tree's paths relative, as scripts/build.sh has them, so that
# another clone's or an earlier run's objects serve the package's build.)
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
"$PY" -m pip install -q --disable-pip-version-check --root-user-action=ignore --no-build-isolation . \
  || { echo "quickstart: pip could not build and install the package (its output is above)" >&2; exit 1; }
"$PY" examples/quickstart.py
