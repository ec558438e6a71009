#!/usr/bin/env bash
# Configures and builds the extension, its native tests and the test-only
# modules into build/ (incremental; ccache is used when present).
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
BUILD_DIR=${BUILD_DIR:-build}
BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo}
# For ccache: paths inside the tree count relative to the build directory and
# the build directory itself is not hashed, so the sibling build directories
# (build/, build-py3.N/) and other clones reuse one another's objects.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" \
    -DPython_EXECUTABLE="$(command -v "$PY")" -DSDK_BUILD_TESTS=ON >/dev/null
fi
cmake --build "$BUILD_DIR" -- -k 0 ${NINJA_FLAGS:-}
