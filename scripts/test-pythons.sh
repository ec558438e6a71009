#!/usr/bin/env bash
# Builds the extension and the test-only modules with each CPython from 3.11
# up that the machine has, and runs under each the Python tests that the
# interpreter or the binding can change: pytest -m "not interpreter_neutral"
# (the transport's long network-shape and timing rows, libcurl's build checks
# and the codec's oracle through the native test binary are the same native
# code under every interpreter: scripts/test.sh runs them; tests/conftest.py
# lists their files). Neither the native tests nor the benchmarks are built
# here. Extra arguments go to pytest (a -m among them replaces this one).
#
# Which interpreters: PYTHONS, when set, names them, each as a version ("3.12")
# or as an interpreter's path; else 3.11 to 3.14 (the tested ones) and
# any newer pyenv version, less the default interpreter's version (`python3`,
# or `PYTHON`), whose run is scripts/test.sh's. A version is looked up as the
# newest pyenv version of it, then as `python3.N` on PATH; one that is not
# found is skipped with a line saying so.
#
# Each interpreter gets its own virtualenv and build directory,
# build-py3.N/venv and build-py3.N, both kept between runs. The virtualenv
# gets the Python packages through scripts/install.sh, as the default
# interpreter does.
set -euo pipefail
cd "$(dirname "$0")/.."
TESTED=(3.11 3.12 3.13 3.14)
# What pytest loads from the build directory: the extension and the
# test-only modules (build/python/).
MODULES=(_client _client_failcatalog _client_pytest _http_testing _wire_testing _control_plane_testing)
PYENV_VERSIONS=${PYENV_ROOT:-$HOME/.pyenv}/versions

# Prints "major.minor micro" of an interpreter; fails if it does not run.
version_of() {
  "$1" -c 'import sys; v = sys.version_info; print(f"{v[0]}.{v[1]} {v[2]}")' 2>/dev/null
}

# Prints the interpreter for a version "3.N", or nothing.
find_python() {
  local best="" micro=-1 d m
  for d in "$PYENV_VERSIONS/$1".*; do
    m=${d##*/"$1".}
    # Plain releases only: not "3.13.0t" (free-threaded) nor "3.14.0a1".
    [[ $m =~ ^[0-9]+$ ]] && [ -x "$d/bin/python" ] || continue
    if [ "$m" -gt "$micro" ]; then best=$d/bin/python; micro=$m; fi
  done
  if [ -z "$best" ]; then
    best=$(command -v "python$1" || true)
  fi
  [ -n "$best" ] && [ "$(version_of "$best" | cut -d' ' -f1)" = "$1" ] && echo "$best"
  return 0
}

if [ -n "${PYTHONS:-}" ]; then
  read -r -a wanted <<<"$PYTHONS"
else
  default=$(version_of "${PYTHON:-python3}" | cut -d' ' -f1) \
    || { echo "test-pythons: the default interpreter '${PYTHON:-python3}' does not run" >&2; exit 1; }
  wanted=()
  seen=" "
  for v in "${TESTED[@]}" $(ls "$PYENV_VERSIONS" 2>/dev/null | sed -n -E 's/^(3\.[0-9]+)\.[0-9]+$/\1/p' | sort -u -V); do
    [[ $seen == *" $v "* ]] && continue
    seen+="$v "
    [ "$(printf '%s\n' 3.11 "$v" | sort -V | head -n1)" = 3.11 ] || continue
    if [ "$v" = "$default" ]; then
      echo "test-pythons: Python $v: the default interpreter, tested by scripts/test.sh"
      continue
    fi
    wanted+=("$v")
  done
fi

status=0
summary=()
for want in "${wanted[@]}"; do
  if [[ $want == */* ]]; then
    py=$want
    [ -x "$py" ] || py=""
  else
    py=$(find_python "$want")
  fi
  if [ -z "$py" ] || ! ver=$(version_of "$py"); then
    echo "test-pythons: Python $want: not found, skipped"
    summary+=("$want: not found, skipped")
    continue
  fi
  short=${ver%% *}
  full=$short.${ver##* }
  if [ "$(printf '%s\n' 3.11 "$short" | sort -V | head -n1)" != 3.11 ]; then
    echo "test-pythons: Python $full ($py): older than 3.11, skipped"
    summary+=("$full: older than 3.11, skipped")
    continue
  fi
  dir=build-py$short
  venv=$PWD/$dir/venv
  echo "test-pythons: Python $full ($py) in $dir/"
  # The virtualenv is made anew when missing or when its interpreter is not
  # this one (a different release, or a removed one).
  if [ "$(version_of "$venv/bin/python" | tr ' ' .)" != "$full" ]; then
    rm -rf "$venv"
    mkdir -p "$dir"
    "$py" -m venv "$venv" \
      || { echo "test-pythons: Python $full could not make a virtualenv in $venv" >&2; exit 1; }
  fi
  PYTHON=$venv/bin/python scripts/install.sh
  start=$(date +%s)
  if ! PYTHON=$venv/bin/python BUILD_DIR=$dir NINJA_FLAGS="${NINJA_FLAGS:-} ${MODULES[*]}" scripts/build.sh; then
    echo "test-pythons: the build with Python $full failed (its first error is above)" >&2
    summary+=("$full: the build FAILED")
    status=1
    continue
  fi
  echo "build ($dir): $(( $(date +%s) - start ))s"
  start=$(date +%s)
  if CLIENT_BUILD_DIR=$dir "$venv/bin/python" -m pytest -q -p no:cacheprovider -m "not interpreter_neutral" tests "$@"; then
    summary+=("$full: passed")
  else
    summary+=("$full: FAILED")
    status=1
  fi
  echo "pytest ($dir): $(( $(date +%s) - start ))s"
done
for line in "${summary[@]}"; do echo "test-pythons: Python $line"; done
exit $status
