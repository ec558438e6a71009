#!/usr/bin/env bash
# Configures and builds the extension, its native tests and the test-only
# modules into build/ (incremental; ccache is used when present).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/python-env.sh
PY=$(project_python)
BUILD_DIR=${BUILD_DIR:-build}
BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo}
PY_EXE=$(command -v "$PY") || { echo "build: no Python interpreter '$PY' (run scripts/install.sh, or set PYTHON)" >&2; exit 1; }
# Configured when new, and again when the tree was configured with another
# interpreter (the project's virtualenv made since, for one).
if [ ! -f "$BUILD_DIR/build.ninja" ] \
    || [ "$(sed -n 's/^Python_EXECUTABLE:[^=]*=//p' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null)" != "$PY_EXE" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" \
    -DPython_EXECUTABLE="$PY_EXE" -DSDK_BUILD_TESTS=ON >/dev/null
fi
cmake --build "$BUILD_DIR" -- -k 0 ${NINJA_FLAGS:-}
