#!/usr/bin/env bash
# Installs what building, testing and fuzzing the extension needs: Debian
# packages and the Python packages. Idempotent; quiet and quick when all is
# present. A failing step stops the script at once with its own error.
set -euo pipefail

# Every package here is used by a build, test, fuzz or bench step; the
# comments name the ones whose user is not obvious.
DEB_PACKAGES=(
  build-essential cmake ninja-build
  libcurl4-openssl-dev libasio-dev libicu-dev
  libssl-dev          # the transport builds its certificate store with OpenSSL (libcurl's -dev does not pull it in)
  protobuf-compiler
  libprotobuf-dev     # google/protobuf/*.proto, which the schemas import (protoc ships none)
  unicode-data        # the debug text's Unicode tables are generated from it at build time
  libgtest-dev googletest  # the native tests (googletest: the sources libgtest-dev depends on)
  nlohmann-json3-dev  # native tests read the URL conformance data with it
  tinyproxy           # the real HTTP proxy of tests/test_http_proxy.py
  curl                # bench/fs_client.py: the command-line tool it measures against
  clang
  libclang-rt-14-dev  # libFuzzer and the sanitizer runtimes for scripts/fuzz.sh (clang only recommends it)
  g++-aarch64-linux-gnu  # scripts/cross-check.sh: every source under src/ checked for aarch64
)
PY_PACKAGES=(
  scikit-build-core   # the build backend; quickstart.sh installs with --no-build-isolation
  protobuf            # codegen/ reads protoc's descriptor sets with it; tests compare encodings
  pytest hypercorn trustme httpx
  cryptography        # tests/test_http_trust.py makes its certificates with it
  h2                  # the crafted-bytes server and its tests speak HTTP/2 with it directly
  numpy               # tests/test_py_model.py: its bool scalar
  connectrpc          # the real Connect RPC server of the file-service tests (tests/servers/fs_server.py)
  protoc-gen-connectrpc  # its Connect stubs, generated at test time (tests/servers/fs_proto.py)
  orjson pycurl pydantic msgspec  # bench/: the peers the benchmarks measure against
)
# import names for the check below (same order as PY_PACKAGES)
PY_IMPORTS=(
  scikit_build_core
  google.protobuf
  pytest hypercorn trustme httpx
  cryptography
  h2
  numpy
  connectrpc
  protoc_gen_connectrpc
  orjson pycurl pydantic msgspec
)

PY=${PYTHON:-python3}
command -v "$PY" >/dev/null || { echo "install: no Python interpreter '$PY' (set PYTHON)" >&2; exit 1; }

missing_deb=()
for p in "${DEB_PACKAGES[@]}"; do
  [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" = "install ok installed" ] || missing_deb+=("$p")
done
if [ ${#missing_deb[@]} -gt 0 ]; then
  echo "install: Debian packages: ${missing_deb[*]}"
  SUDO=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "install: installing Debian packages needs root or sudo" >&2; exit 1; }
    SUDO=(sudo)
  fi
  "${SUDO[@]}" apt-get update -qq \
    || { echo "install: apt-get update failed (see above)" >&2; exit 1; }
  # Progress goes to /dev/null; apt's errors go to stderr and stay visible.
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing_deb[@]}" >/dev/null \
    || { echo "install: apt-get could not install: ${missing_deb[*]} (see above)" >&2; exit 1; }
fi

# Prints, on one line, the PY_PACKAGES entries whose module does not import.
missing_python() {
  "$PY" - "${PY_PACKAGES[@]}" -- "${PY_IMPORTS[@]}" <<'EOF'
import importlib, sys
args = sys.argv[1:]
cut = args.index("--")
missing = []
for pkg, mod in zip(args[:cut], args[cut + 1:]):
    try:
        importlib.import_module(mod)
    except Exception:
        missing.append(pkg)
print(" ".join(missing))
EOF
}

out=$(missing_python) || { echo "install: $PY could not run the import check" >&2; exit 1; }
read -r -a missing_py <<<"$out"
if [ ${#missing_py[@]} -gt 0 ]; then
  echo "install: Python packages: ${missing_py[*]}"
  # pip's errors and warnings stay visible (a warning such as a retried
  # download often names the cause of the error after it); only the notes on
  # configured local package directories that lack a package are dropped.
  "$PY" -m pip install -q --disable-pip-version-check --root-user-action=ignore "${missing_py[@]}" 2>&1 \
    | { grep -v -E "^WARNING: Location '[^']*' is ignored: it is neither a file nor a directory\.$" || true; } \
    || { echo "install: pip could not install: ${missing_py[*]} (see above)" >&2; exit 1; }
  out=$(missing_python) || { echo "install: $PY could not run the import check" >&2; exit 1; }
  read -r -a still <<<"$out"
  if [ ${#still[@]} -gt 0 ]; then
    echo "install: installed but not importable with $PY: ${still[*]}" >&2
    exit 1
  fi
fi
