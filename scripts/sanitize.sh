#!/usr/bin/env bash
# Installs what is missing (scripts/install.sh), builds the native tests, the
# extension and the test-only modules with AddressSanitizer and
# UndefinedBehaviorSanitizer (g++, build-asan/), then runs ctest and pytest
# under them. Any report fails the run: undefined behaviour
# aborts (no recovery), and the interpreter runs with the sanitizer runtime
# preloaded. Leak checking is on for the native tests and off for the
# interpreter, which keeps much of its own memory until exit.
#
# pytest runs what a memory fault of the binding could hide in:
# -m "not interpreter_neutral and not no_native_code" (the module, its types,
# the C-API binding, threads and the interpreter lock, fork, pickling, exit,
# the clients against the bundled servers, the codecs reached from Python;
# tests/conftest.py lists the files the markers cover), then TRANSPORT_SAMPLE
# below: a few of the transport's network-shape rows, for its native code
# under load (many calls on few streams, set-ups that fail or stall, GOAWAY,
# proxies, heads in pieces). scripts/test.sh runs every row.
#
#   scripts/sanitize.sh [pytest arguments...]
#
# Extra arguments go to both pytest runs (a -m among them replaces the
# first's). SANITIZE_BUILD_DIR overrides the build dir.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${SANITIZE_BUILD_DIR:-build-asan}
# What ctest and pytest load: the native tests, the extension and the
# test-only modules (the benchmarks are not built).
TARGETS=(sdk_native_tests _client _client_failcatalog _client_pytest _http_testing _wire_testing _control_plane_testing)
TRANSPORT_SAMPLE=(
  # Many calls on few streams: the gate's cap and its extra connection.
  "tests/test_http_stream_gate.py::test_calls_waiting_at_the_cap_get_one_more_connection_while_no_stream_ends[cold]"
  # Set-ups that fail beside the one that serves: a GOAWAY, a proxy's 502.
  "tests/test_http_stream_gate.py::test_calls_wait_for_the_connection_that_serves_while_new_ones_fail[goaway-cold]"
  "tests/test_http_stream_gate.py::test_calls_wait_for_the_connection_that_serves_while_new_ones_fail[tunnel-502-cold]"
  # Streams past a small limit: the server ends the connection.
  "tests/test_http_stream_limit.py::test_a_burst_past_a_small_limit_fails_no_call[1-ends-connection]"
  # Calls parked for a first connection: shared, closed before it chose.
  "tests/test_http_pipewait.py::test_calls_to_an_http2_origin_started_together_share_one_connection_per_shard[tasks]"
  "tests/test_http_pipewait.py::test_calls_parked_for_a_first_connection_that_closes_before_choosing_still_go[h2]"
  # A first connection whose set-up stalls; one held inside a proxy's tunnel.
  "tests/test_http_stalled_setup.py::test_calls_parked_for_a_stalled_first_connection_go_on_another[2-shards-1-held]"
  "tests/test_http_proxied_setup.py::test_raced_calls_through_a_proxy_spend_no_attempt[tinyproxy-handshake-3s-default-retries]"
  # A connection found dead: the calls after it and their retries.
  "tests/test_http_retry_connection.py::test_calls_after_a_connection_is_found_dead_share_one_new_connection_per_shard[together]"
  # Heads larger than one read, in pieces, on calls sharing a connection
  # (through the catalog family); a TLS session ended with TCP kept open.
  "tests/test_http_large_heads.py::test_every_call_gets_its_own_reply[catalog-40000-24]"
  "tests/test_http_connection_end.py::test_every_call_ends_when_the_server_ends_tls_but_keeps_tcp_open[h2-close_notify with the reply]"
  # A lost wake-up over TLS, ended by the backstop.
  "tests/test_http_backstop.py::test_a_lost_wake_up_costs_the_backstop_delay_not_forever[tls_server]"
  # The catalog's JSON readers and writers over the oracle's bodies.
  "tests/test_uc_json_oracle.py"
)
source scripts/python-env.sh
scripts/install.sh
PY=$(project_python)
start=$(date +%s)
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  CC=gcc CXX=g++ cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPython_EXECUTABLE="$(command -v "$PY")" -DSDK_BUILD_TESTS=ON -DSDK_SANITIZE=ON >/dev/null
fi
cmake --build "$BUILD_DIR" -- -k 0 ${NINJA_FLAGS:-} "${TARGETS[@]}"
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
sanitized_pytest() {
  LD_PRELOAD="$ASAN_RT $UBSAN_RT $FORK_RT" ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
    SDK_SANITIZER=address,undefined CLIENT_BUILD_DIR="$BUILD_DIR" \
    "$PY" -m pytest -q -p no:cacheprovider -o timeout=600 "$@"
}
pytest_start=$(date +%s)
sanitized_pytest -m "not interpreter_neutral and not no_native_code" tests "$@" || status=1
echo "sanitize: pytest $(( $(date +%s) - pytest_start ))s"
pytest_start=$(date +%s)
# Status 5: the extra arguments deselected every row of the sample.
sanitized_pytest "${TRANSPORT_SAMPLE[@]}" "$@" || [ $? -eq 5 ] || status=1
echo "sanitize: pytest, the transport's sample $(( $(date +%s) - pytest_start ))s"
echo "sanitize: total $(( $(date +%s) - start ))s"
exit $status
