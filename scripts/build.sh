#!/usr/bin/env bash
# Configures and builds the extension, its native tests and the test-only
# modules into build/ (incremental; ccache is used when present).
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
BUILD_DIR=${BUILD_DIR:-build}
BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo}
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" \
    -DPython_EXECUTABLE="$(command -v "$PY")" -DSDK_BUILD_TESTS=ON >/dev/null
fi
cmake --build "$BUILD_DIR" -- -k 0 ${NINJA_FLAGS:-}
