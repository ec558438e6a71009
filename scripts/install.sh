#!/usr/bin/env bash
# Installs what building and testing the extension needs: Debian packages and
# the Python test dependencies. Idempotent; quiet and quick when all is present.
set -euo pipefail

DEB_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libcurl4-openssl-dev libasio-dev libicu-dev libgtest-dev googletest
  unicode-data protobuf-compiler clang tinyproxy
  nlohmann-json3-dev  # native tests read the URL conformance data with it
  libprotobuf-dev  # protoc's well-known types (google/protobuf/*.proto) that the schemas import
)
PY_PACKAGES=(
  scikit-build-core cmake ninja
  pytest hypercorn h2 trustme numpy protobuf orjson httpx pycurl pydantic connectrpc
  protoc-gen-connectrpc  # Connect stubs of the local file service (tests/servers/fs_proto.py)
)
# import names for the check above (same order as PY_PACKAGES)
PY_IMPORTS=(
  scikit_build_core cmake ninja
  pytest hypercorn h2 trustme numpy google.protobuf orjson httpx pycurl pydantic connectrpc
  protoc_gen_connectrpc
)

PY=${PYTHON:-python3}

missing_deb=()
for p in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing_deb+=("$p")
done
if [ ${#missing_deb[@]} -gt 0 ]; then
  echo "install: Debian packages: ${missing_deb[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing_deb[@]}" >/dev/null
fi

missing_py=()
for i in "${!PY_PACKAGES[@]}"; do
  "$PY" -c "import ${PY_IMPORTS[$i]}" >/dev/null 2>&1 || missing_py+=("${PY_PACKAGES[$i]}")
done
if [ ${#missing_py[@]} -gt 0 ]; then
  echo "install: Python packages: ${missing_py[*]}"
  "$PY" -m pip install -q --disable-pip-version-check "${missing_py[@]}" 2>&1 | grep -v -E '^(WARNING|DEPRECATION)' || true
  for i in "${!PY_PACKAGES[@]}"; do
    "$PY" -c "import ${PY_IMPORTS[$i]}" >/dev/null 2>&1 || { echo "install: ${PY_PACKAGES[$i]} did not install" >&2; exit 1; }
  done
fi
