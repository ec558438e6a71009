#!/usr/bin/env bash
# Installs what building, testing and fuzzing the extension needs: Debian
# packages and the Python packages. Idempotent; quiet and quick when all is
# present. A failing step stops the script at once with its own error.
#
# The Python packages go into the interpreter that scripts/python-env.sh
# names: PYTHON (default python3) when it takes packages with its own pip,
# else the project's virtualenv .venv/, made here from it (and made anew when
# it was made from another interpreter). Where the interpreter is Debian's own
# (a virtualenv's base included), its -dev and -venv packages are installed
# too; where PYTHON is not set and no python3 is on PATH, Debian's python3.
set -euo pipefail
source "$(dirname "$0")/python-env.sh"

# Every package here is used by a build, test, fuzz or bench step; the
# comments name the ones whose user is not obvious.
DEB_PACKAGES=(
  build-essential cmake ninja-build
  ccache              # the builds share their objects (build/, build-py3.N/, later runs of CI on the same machine)
  libcurl4-openssl-dev libasio-dev libicu-dev
  libssl-dev          # the transport builds its certificate store with OpenSSL (libcurl's -dev does not pull it in)
  protobuf-compiler
  libprotobuf-dev     # google/protobuf/*.proto, which the schemas import (protoc ships none)
  unicode-data        # the debug text's Unicode tables are generated from it at build time
  libgtest-dev googletest  # the native tests (googletest: the sources libgtest-dev depends on)
  nlohmann-json3-dev  # native tests read the URL conformance data with it
  tinyproxy           # the real HTTP proxy of tests/test_http_proxy.py
  curl                # bench/fs_client.py: the command-line tool it measures against
  nginx               # bench/cold_path.py, bench/burst.py: the server both sides of their measures talk to
  clang
  libclang-rt-dev     # libFuzzer and the sanitizer runtimes of the default clang (it pulls libclang-rt-14-dev on Debian 12, libclang-rt-19-dev on 13), for scripts/fuzz.sh (clang only recommends them)
  g++-aarch64-linux-gnu  # scripts/cross-check.sh: every source under src/ checked for aarch64
)
PY_PACKAGES=(
  scikit-build-core   # the build backend; quickstart.sh installs with --no-build-isolation
  protobuf            # codegen/ reads protoc's descriptor sets with it; tests compare encodings
  pytest hypercorn trustme httpx
  pytest-timeout      # the per-test deadline (pyproject.toml), so a hang fails that test's run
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
  pytest_timeout
  cryptography
  h2
  numpy
  connectrpc
  protoc_gen_connectrpc
  orjson pycurl pydantic msgspec
)

REQ=$(requested_python)
# The interpreter's own Debian packages: the headers the build needs and
# ensurepip, without which Debian's interpreter makes no virtualenv.
if ! command -v "$REQ" >/dev/null; then
  [ -z "${PYTHON:-}" ] || { echo "install: no Python interpreter '$REQ' (set PYTHON)" >&2; exit 1; }
  DEB_PACKAGES+=(python3 python3-dev python3-venv)
else
  read -r base ver < <("$REQ" -c 'import sys; print(sys.base_prefix, "%d.%d" % sys.version_info[:2])') \
    || { echo "install: the Python interpreter '$REQ' does not run" >&2; exit 1; }
  if [ "$base" = /usr ]; then
    # python3-dev and python3-venv are the default interpreter's; another
    # release's packages carry its version.
    if [ "$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null || true)" = "$ver" ]; then
      DEB_PACKAGES+=(python3-dev python3-venv)
    else
      DEB_PACKAGES+=("python$ver-dev" "python$ver-venv")
    fi
  fi
fi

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

PY=$REQ
if ! takes_packages "$REQ"; then
  PY=$PROJECT_VENV/bin/python
  # Made anew when its interpreter is not the one asked for.
  identity='import sys; print(sys.version, sys.base_prefix)'
  if [ "$("$PY" -c "$identity" 2>/dev/null || true)" != "$("$REQ" -c "$identity")" ]; then
    if [ -e "$PROJECT_VENV" ] && [ ! -f "$PROJECT_VENV/pyvenv.cfg" ]; then
      echo "install: $PROJECT_VENV is in the way and is no virtualenv (move it away)" >&2
      exit 1
    fi
    echo "install: $REQ cannot take packages (no pip, or an externally managed interpreter): the project's virtualenv $PROJECT_VENV"
    rm -rf "$PROJECT_VENV"
    "$REQ" -m venv "$PROJECT_VENV" \
      || { echo "install: $REQ could not make the virtualenv $PROJECT_VENV (see above)" >&2; exit 1; }
  fi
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
