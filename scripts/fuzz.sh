#!/usr/bin/env bash
# Installs what is missing (scripts/install.sh), builds the libFuzzer targets
# under tests/native/fuzz/ with clang (-fsanitize=fuzzer,address,undefined)
# into build-fuzz/ and runs one target or all of them for a number of seconds
# each.
#
#   scripts/fuzz.sh [SECONDS] [TARGET]     (defaults: 60 seconds, every target)
#
# Findings stop the run with a non-zero status; crash inputs are kept in
# fuzz-out/<target>/. Corpora grow in fuzz-out/<target>/corpus, starting from the
# committed seeds in tests/native/fuzz/seeds/<target>/ where a target has some.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-60}
ONLY=${2:-}
BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
source scripts/python-env.sh
scripts/install.sh
PY=$(project_python)

# Asio recognises clang's C++20 coroutines only when told (it looks for the
# coroutines TS); the Connect targets need them. Clang 14 cannot emit the
# function-type check's prologue data beside split coroutines ("Cannot
# represent a difference across sections"), so that one check is left out.
# Configured on every run, so a build directory made with older flags takes
# these.
SAN="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined"
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  export CC=clang CXX=clang++
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPython_EXECUTABLE="$(command -v "$PY")" -DSDK_BUILD_FUZZERS=ON \
  -DCMAKE_C_FLAGS="$SAN" -DCMAKE_CXX_FLAGS="$SAN -DASIO_HAS_CO_AWAIT=1" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null \
  || { echo "fuzz: configuring $BUILD_DIR with clang failed (see above)" >&2; exit 1; }
cmake --build "$BUILD_DIR" --target fuzzers -- ${NINJA_FLAGS:-} \
  || { echo "fuzz: building the fuzz targets failed (see above)" >&2; exit 1; }

targets=()
for src in tests/native/fuzz/*.cpp; do
  name=$(basename "$src" .cpp)
  if [ -z "$ONLY" ] || [ "$ONLY" = "$name" ]; then targets+=("$name"); fi
done
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no target named $ONLY" >&2; exit 2; }

status=0
for name in "${targets[@]}"; do
  exe=$(find "$BUILD_DIR" -type f -name "$name" -perm -u+x | head -n 1)
  [ -n "$exe" ] || { echo "fuzz: no built executable for $name in $BUILD_DIR" >&2; exit 1; }
  out="fuzz-out/$name"
  mkdir -p "$out/corpus"
  seeds=()  # committed seed inputs, when the target has some
  if [ -d "tests/native/fuzz/seeds/$name" ]; then seeds=("tests/native/fuzz/seeds/$name"); fi
  echo "fuzz: $name for ${SECONDS_EACH}s"
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      "$exe" -max_total_time="$SECONDS_EACH" -rss_limit_mb=4096 -max_len=65536 \
      -artifact_prefix="$out/" -print_final_stats=1 "$out/corpus" "${seeds[@]}" >"$out/log.txt" 2>&1; then
    echo "fuzz: $name FAILED (see $out/log.txt)" >&2
    tail -n 40 "$out/log.txt" >&2
    status=1
  else
    grep -E '^stat::number_of_executed_units' "$out/log.txt" || true
  fi
done
exit $status
