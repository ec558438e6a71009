#!/usr/bin/env bash
# Installs what is missing (scripts/install.sh), builds the native tests, the
# extension and the test-only modules with AddressSanitizer and
# UndefinedBehaviorSanitizer (g++, build-asan/), then runs ctest and pytest
# under them. Any report fails the run: undefined behaviour
# aborts (no recovery), and the interpreter runs with the sanitizer runtime
# preloaded. Leak checking is on for the native tests and off for the
# interpreter, which keeps much of its own memory until exit.
#
#   scripts/sanitize.sh [pytest arguments...]
#
# Extra arguments go to pytest. SANITIZE_BUILD_DIR overrides the build dir.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${SANITIZE_BUILD_DIR:-build-asan}
source scripts/python-env.sh
scripts/install.sh
PY=$(project_python)
start=$(date +%s)
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  CC=gcc CXX=g++ cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPython_EXECUTABLE="$(command -v "$PY")" -DSDK_BUILD_TESTS=ON -DSDK_SANITIZE=ON >/dev/null
fi
cmake --build "$BUILD_DIR" -- -k 0 ${NINJA_FLAGS:-}
echo "sanitize: build $(( $(date +%s) - start ))s"

status=0
# Native tests: the sanitizers' default options (leak checking included).
UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$BUILD_DIR" --output-on-failure --timeout 600 -j "${SANITIZE_JOBS:-$(nproc)}" 2>&1 | tail -n 40 \
  || status=1

# The interpreter is not instrumented: the runtime must be loaded first.
# Then the fork handlers the AddressSanitizer runtime of some compilers lacks
# (scripts/sanitizer-fork.c): without them a child forked while another
# thread allocates can wait for good on the allocator's lock.
ASAN_RT=$(g++ -print-file-name=libasan.so)
UBSAN_RT=$(g++ -print-file-name=libubsan.so)
FORK_RT=$(cd "$BUILD_DIR" && pwd)/sanitizer-fork.so
gcc -shared -fPIC -O2 -Wall -Wextra -Werror -o "$FORK_RT" scripts/sanitizer-fork.c
LD_PRELOAD="$ASAN_RT $UBSAN_RT $FORK_RT" ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  SDK_SANITIZER=address,undefined CLIENT_BUILD_DIR="$BUILD_DIR" \
  "$PY" -m pytest -q -p no:cacheprovider -o timeout=600 tests "$@" || status=1
echo "sanitize: total $(( $(date +%s) - start ))s"
exit $status
