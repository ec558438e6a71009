# Sourced by the other scripts (not run): which interpreter the project uses.
#
# PYTHON names the interpreter asked for (default: python3 on PATH). When it
# can install packages with pip itself (a virtualenv, or an interpreter with
# pip that is not marked externally managed as in PEP 668: pyenv's, for one),
# it is used as it is. Otherwise (Debian's /usr/bin/python3: no pip, or pip
# refused by the EXTERNALLY-MANAGED marker) the project's virtualenv .venv/ in
# the clone, made from that interpreter by scripts/install.sh, is used.
#
#   source scripts/python-env.sh; PY=$(project_python)

PROJECT_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PROJECT_VENV=$PROJECT_ROOT/.venv

# For ccache, in every build the scripts make: paths inside the tree count
# relative and the build directory itself is not hashed, so the sibling build
# directories (build/, build-py3.N/, build-asan/, build-fuzz/, the package's)
# and other clones reuse one another's objects.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PROJECT_ROOT} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

# The interpreter asked for.
requested_python() {
  echo "${PYTHON:-python3}"
}

# Succeeds when the interpreter installs packages with its own pip.
takes_packages() {
  "$1" - <<'EOF' 2>/dev/null
import importlib.util, os, sys, sysconfig
if sys.prefix != sys.base_prefix:
    sys.exit(0)  # a virtualenv
if importlib.util.find_spec("pip") is None:
    sys.exit(1)
marker = os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")
sys.exit(1 if os.path.exists(marker) else 0)
EOF
}

# Prints the interpreter the scripts use: the one asked for, or the project's
# virtualenv when that one cannot take packages and scripts/install.sh has
# made it.
project_python() {
  local py
  py=$(requested_python)
  if ! takes_packages "$py" && [ -x "$PROJECT_VENV/bin/python" ]; then
    py=$PROJECT_VENV/bin/python
  fi
  echo "$py"
}
