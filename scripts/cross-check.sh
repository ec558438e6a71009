#!/usr/bin/env bash
# Checks that every C++ source under src/ compiles for aarch64: each file's
# flags from the host build's build/compile_commands.json, given to Debian's
# cross compiler (aarch64-linux-gnu-g++) with -fsyntax-only. Third-party
# headers (curl, OpenSSL, Asio, ICU, Python) and the generated headers in
# build/gen are the host's; nothing is linked. Where the Python headers are
# Debian's, whose pyconfig.h includes each architecture's own, aarch64's is
# the one from libpython3.N-dev:arm64 when installed, else the host's (see
# below). Configures and builds the host
# tree first when it has no build directory, else only brings the generated
# files up to date.
#
# Each failing file is named with the compiler's errors; the status is
# non-zero when any file fails. A check that passed is remembered
# (~/.cache/sdk-cross-check) and not run again for the same compiler, flags
# and preprocessed file.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
source scripts/python-env.sh
scripts/install.sh
PY=$(project_python)
start=$(date +%s)

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  scripts/build.sh || { echo "cross-check: the host build failed (its first error is above)" >&2; exit 1; }
else
  # The manifest first (it re-runs CMake when a CMakeLists changed, which
  # rewrites compile_commands.json), then the generated files alone.
  ninja -C "$BUILD_DIR" build.ninja >/dev/null
  mapfile -t generated < <(ninja -C "$BUILD_DIR" -t targets all | sed -n 's|^\(gen/[^:]*\): CUSTOM_COMMAND$|\1|p')
  if [ ${#generated[@]} -gt 0 ]; then
    ninja -C "$BUILD_DIR" "${generated[@]}" >/dev/null \
      || { echo "cross-check: generating build/gen failed (run scripts/build.sh for its error)" >&2; exit 1; }
  fi
fi
[ -f "$BUILD_DIR/compile_commands.json" ] \
  || { echo "cross-check: no $BUILD_DIR/compile_commands.json (reconfigure: rm $BUILD_DIR/build.ninja)" >&2; exit 1; }

# The host's multiarch include folder (curl's headers, OpenSSL's
# configuration.h): searched after the cross compiler's own, so the C and C++
# libraries' headers stay aarch64's.
HOST_MULTIARCH=$(gcc -print-multiarch)

# Debian's Python headers: <pythonX.Y/pyconfig.h> only includes
# <aarch64-linux-gnu/pythonX.Y/pyconfig.h> for aarch64, which comes with
# libpython3.N-dev:arm64 (a multiarch install: another architecture's package
# lists on the host). Without it, a header of that name, searched last,
# stands in with the host's pyconfig.h, which is what a pyenv build's single
# pyconfig.h is used as here anyway: x86_64 and aarch64 under glibc are both
# LP64 and little-endian, so the sizes, alignments and byte order it states
# are aarch64's; the x86-only lines (HAVE_GCC_ASM_FOR_X87 and its like) are
# read by CPython's own sources and internal headers, which no extension
# includes. The check compiles for syntax only; nothing is linked.
STUB_DIR=$(cd "$BUILD_DIR" && pwd)/cross-check-include
rm -rf "$STUB_DIR"
mkdir -p "$STUB_DIR"
PY_INC=$(sed -n 's/^_Python_INCLUDE_DIR:INTERNAL=//p' "$BUILD_DIR/CMakeCache.txt")
wrapper=$PY_INC/pyconfig.h
target_cfg=$(sed -n 's|^ *# *include <\(aarch64-linux-gnu/[^>]*/pyconfig\.h\)>.*|\1|p' "$wrapper" 2>/dev/null | head -n 1)
if [ -n "$target_cfg" ]; then
  host_cfg=$(sed -n "s|^ *# *include <\($HOST_MULTIARCH/[^>]*/pyconfig\.h\)>.*|\1|p" "$wrapper" | head -n 1)
  if [ -f "/usr/include/$target_cfg" ]; then
    use=/usr/include/$target_cfg
  elif [ -n "$host_cfg" ] && [ -f "/usr/include/$host_cfg" ]; then
    use=/usr/include/$host_cfg
  else
    echo "cross-check: $wrapper names $target_cfg, and neither it nor the host's is under /usr/include" >&2
    exit 1
  fi
  mkdir -p "$STUB_DIR/$(dirname "$target_cfg")"
  printf '/* Made by scripts/cross-check.sh: aarch64 takes this pyconfig.h. */\n#include "%s"\n' "$use" \
    >"$STUB_DIR/$target_cfg"
fi

status=0
"$PY" - "$BUILD_DIR/compile_commands.json" "$PWD/src/" aarch64-linux-gnu-g++ "/usr/include/$HOST_MULTIARCH" \
  "$STUB_DIR" "$(nproc)" <<'PY' || status=1
import concurrent.futures, hashlib, json, os, re, shlex, subprocess, sys

db, src_root, cxx, multiarch, stubs, jobs = sys.argv[1:]
entries = json.load(open(db))
# A check that passed is not run again for the same input: keyed by the
# compiler, the flags (the tree's own path taken out, so that every clone
# shares them) and the file as preprocessed, headers and all (a few tenths
# of a second against the seconds of the check).
tree = os.path.dirname(os.path.normpath(src_root))
cache = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "sdk-cross-check")
os.makedirs(cache, exist_ok=True)
compiler = subprocess.run([cxx, "--version"], capture_output=True, text=True).stdout

def flags(entry):
    """The entry's compile flags without the launcher, compiler, output,
    dependency file and source."""
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    first = next(i for i, a in enumerate(args) if a.startswith("-"))
    out, skip = [], False
    for a in args[first:]:
        if skip:
            skip = False
        elif a in ("-o", "-MT", "-MF", "-MQ"):
            skip = True
        elif a in ("-c", "-MD", "-MMD") or a == entry["file"]:
            pass
        else:
            out.append(a)
    return out

checks = {}
for e in entries:
    path = os.path.normpath(os.path.join(e["directory"], e["file"]))
    if not path.startswith(src_root) or not path.endswith(".cpp"):
        continue
    f = flags(e)
    # A file built into several targets with other flags is checked once per target.
    target = re.search(r"CMakeFiles/([^/]+)\.dir/", e.get("output", "") or e.get("command", ""))
    checks.setdefault((path, tuple(f)), target.group(1) if target else "")

names = {}
for path, _ in checks:
    names[path] = names.get(path, 0) + 1

def passed_before(f, path):
    """The cache entry of this check's input (None when it cannot be
    preprocessed: the check itself says why), and whether it passed before."""
    pre = subprocess.run([cxx, *f, "-E", "-P", f"-fmacro-prefix-map={tree}=.", "-idirafter", multiarch,
                          "-idirafter", stubs, path], capture_output=True)
    if pre.returncode != 0:
        return None, False
    h = hashlib.sha256(compiler.encode())
    h.update("\0".join(a.replace(tree, ".") for a in f).encode())
    h.update(pre.stdout)
    entry = os.path.join(cache, h.hexdigest())
    return entry, os.path.exists(entry)

def run(key):
    path, f = key
    label = os.path.relpath(path)
    if names[path] > 1 and checks[key]:
        label += f" ({checks[key]})"
    entry, known = passed_before(f, path)
    if known:
        return label, 0, "", True
    cmd = [cxx, *f, "-fsyntax-only", "-idirafter", multiarch, "-idirafter", stubs, path]
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode == 0 and entry:
        open(entry, "w").close()
    return label, r.returncode, r.stderr, False

failed = []
known = 0
with concurrent.futures.ThreadPoolExecutor(int(jobs)) as pool:
    for label, rc, err, was_known in pool.map(run, sorted(checks)):
        known += was_known
        if rc != 0:
            failed.append(label)
            print(f"cross-check: FAILED {label}", file=sys.stderr)
            sys.stderr.write(err)
if not checks:
    print("cross-check: compile_commands.json names no source under src/", file=sys.stderr)
    sys.exit(1)
if failed:
    print(f"cross-check: {len(failed)} of {len(checks)} failed for aarch64: {' '.join(failed)}", file=sys.stderr)
    sys.exit(1)
print(f"cross-check: {len(checks)} compiles of {len(names)} files under src/ pass for aarch64"
      f" ({known} of them passed before with the same input)")
PY
echo "cross-check: $(( $(date +%s) - start ))s"
exit $status
