#!/usr/bin/env bash
# Runs every test: installs what is missing, builds, then the native tests
# (ctest) and the Python tests (pytest). Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
BUILD_DIR=${BUILD_DIR:-build}
scripts/install.sh
start=$(date +%s)
scripts/build.sh || { echo "test: the build failed (its first error is above)" >&2; exit 1; }
echo "build: $(( $(date +%s) - start ))s"
status=0
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" 2>&1 | tail -n 40 || status=1
CLIENT_BUILD_DIR="$BUILD_DIR" "$PY" -m pytest -q -p no:cacheprovider tests "$@" || status=1
exit $status
