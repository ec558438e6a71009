#!/usr/bin/env bash
# Runs every test: installs what is missing, builds, then the native tests
# (ctest) and the Python tests (pytest). Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
source scripts/python-env.sh
scripts/install.sh
PY=$(project_python)
start=$(date +%s)
PYTHON=$PY BUILD_DIR=$BUILD_DIR scripts/build.sh || { echo "test: the build failed (its first error is above)" >&2; exit 1; }
echo "build: $(( $(date +%s) - start ))s"
status=0
# A native test that takes longer than the deadline fails (the slowest take
# seconds).
ctest --test-dir "$BUILD_DIR" --output-on-failure --timeout 120 -j "$(nproc)" 2>&1 | tail -n 40 || status=1
CLIENT_BUILD_DIR="$BUILD_DIR" "$PY" -m pytest -q -p no:cacheprovider tests "$@" || status=1
exit $status
