#!/usr/bin/env bash
# Tries the README's two commands as a new user on a Debian release would:
# makes a fresh root file system of that release with debootstrap from
# Debian's packages, puts a clean clone of this checkout's HEAD in it
# (committed work only), and runs scripts/quickstart.sh then scripts/test.sh
# inside it (chroot) with the release's own python3, printing the summary
# .ci/run prints (the closing lines of ctest and pytest). Not part of .ci/run.
# Needs root (debootstrap and the mounts); installs debootstrap when missing.
#
#   scripts/distro-check.sh RELEASE [pytest arguments...]
#
# RELEASE: a Debian suite or code name (bookworm, trixie, forky, testing, sid
# or unstable, ...). A code name newer than the host's debootstrap knows (the
# release being made, such as forky on Debian 12) is made with its script for
# sid, which every release since buster shares. For the moving suites (sid,
# unstable, testing and such a new code name), whose Release files the mirror
# may serve past their Valid-Until date, apt inside the root is told to
# accept that.
#
# DISTRO_ROOT: where the root file system is made (default: a new directory
# under /var/tmp, removed at the end unless KEEP_ROOT=1; one given is kept).
# The logs go to DISTRO_LOG_DIR (default: the root's path with .logs added).
# DISTRO_MIRROR: the Debian mirror (default http://deb.debian.org/debian).
# NINJA_FLAGS is passed on to the build.
# The Python packages come from PyPI, through pip in the project's virtualenv.
# The host's own extra certificate authorities (those update-ca-certificates
# added from /usr/local/share/ca-certificates) are trusted in the root too,
# so that pip reaches its index where the host's traffic goes through them.
set -euo pipefail
cd "$(dirname "$0")/.."
# The whole run is one function, read before it starts: the script may be
# edited while it runs.
main() {
  REPO=$PWD
  [ $# -ge 1 ] && [ -n "$1" ] && [[ $1 != -* ]] \
    || { echo "usage: scripts/distro-check.sh RELEASE [pytest arguments...]" >&2; exit 2; }
  RELEASE=$1
  shift
  MIRROR=${DISTRO_MIRROR:-http://deb.debian.org/debian}
  TAG=distro-check

  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "$TAG: needs root (debootstrap, chroot, mounts)" >&2; exit 1; }
    exec sudo --preserve-env=DISTRO_ROOT,DISTRO_MIRROR,DISTRO_LOG_DIR,KEEP_ROOT,NINJA_FLAGS "$0" "$RELEASE" "$@"
  fi
  if ! command -v debootstrap >/dev/null; then
    echo "$TAG: installing debootstrap"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
  fi

  made_root=0
  if [ -n "${DISTRO_ROOT:-}" ]; then
    ROOT=$DISTRO_ROOT
    [ ! -e "$ROOT" ] || [ -z "$(ls -A "$ROOT")" ] \
      || { echo "$TAG: $ROOT is not empty (give a new or empty directory)" >&2; exit 1; }
    mkdir -p "$ROOT"
  else
    ROOT=$(mktemp -d "/var/tmp/distro-check-$RELEASE.XXXXXX")
    made_root=1
  fi
  ROOT=$(cd "$ROOT" && pwd)
  # The root's / as on any system (mktemp makes it 0700, which keeps apt's and
  # tinyproxy's own users out of everything).
  chmod 0755 "$ROOT"
  LOG_DIR=${DISTRO_LOG_DIR:-$ROOT.logs}
  mkdir -p "$LOG_DIR"

  mounted=()
  cleanup() {
    local i
    for (( i=${#mounted[@]}-1; i>=0; i-- )); do
      umount "${mounted[$i]}" || umount -l "${mounted[$i]}" || true
    done
    mounted=()
    # Removed only when nothing is mounted below it any more.
    if [ "$made_root" = 1 ] && [ "${KEEP_ROOT:-0}" != 1 ]; then
      if findmnt -rn -o TARGET | grep -q -F "$ROOT/"; then
        echo "$TAG: something is still mounted under $ROOT: left in place" >&2
      else
        rm -rf --one-file-system "$ROOT"
      fi
    elif [ "$made_root" = 1 ]; then
      echo "$TAG: the root file system is kept in $ROOT"
    fi
  }
  trap cleanup EXIT
  trap 'exit 130' INT TERM

  # debootstrap's script for the release: its own, or sid's for a code name
  # it does not know yet.
  SCRIPTS=/usr/share/debootstrap/scripts
  moving=0
  case $RELEASE in sid|unstable|testing|experimental) moving=1 ;; esac
  script=()
  if [ ! -e "$SCRIPTS/$RELEASE" ]; then
    [ -e "$SCRIPTS/sid" ] || { echo "$TAG: debootstrap knows neither $RELEASE nor sid" >&2; exit 1; }
    script=("$SCRIPTS/sid")
    moving=1
    echo "$TAG: this debootstrap has no script for $RELEASE: using sid's"
  fi

  start=$(date +%s)
  echo "$TAG: debootstrap $RELEASE into $ROOT (log: $LOG_DIR/debootstrap.log)"
  # ca-certificates: to add the host's authorities below (not in the default set).
  debootstrap --include=ca-certificates "$RELEASE" "$ROOT" "$MIRROR" "${script[@]}" >"$LOG_DIR/debootstrap.log" 2>&1 \
    || { tail -n 20 "$LOG_DIR/debootstrap.log" >&2; echo "$TAG: debootstrap failed" >&2; exit 1; }
  echo "$TAG: root made in $(( $(date +%s) - start ))s"

  # The host's extra authorities: those below /usr/local/share/ca-certificates
  # that update-ca-certificates took (linked into /etc/ssl/certs, or in the
  # bundle it writes, /etc/ssl/certs/ca-certificates.crt).
  bundle=$(grep -v -e '-----' /etc/ssl/certs/ca-certificates.crt 2>/dev/null | tr -d '\n' || true)
  copied=0
  while IFS= read -r -d '' crt; do
    rel=${crt#/usr/local/share/ca-certificates/}
    link=/etc/ssl/certs/$(basename "${rel%.crt}").pem
    body=$(grep -v -e '-----' "$crt" | tr -d '\n')
    if [ "$(readlink -f "$link" 2>/dev/null)" != "$(readlink -f "$crt")" ] \
        && { [ -z "$body" ] || [[ $bundle != *"$body"* ]]; }; then
      continue
    fi
    mkdir -p "$ROOT/usr/local/share/ca-certificates/$(dirname "$rel")"
    cp "$crt" "$ROOT/usr/local/share/ca-certificates/$rel"
    copied=$((copied + 1))
  done < <(find /usr/local/share/ca-certificates -name '*.crt' -print0 2>/dev/null)
  # (openssl's rehash notes that it skips the bundle, as it always does.)
  chroot "$ROOT" update-ca-certificates 2>&1 >/dev/null \
    | { grep -v "^rehash: warning: skipping ca-certificates.crt," >&2 || true; }
  echo "$TAG: $copied of the host's certificate authorities added"
  # Debian's moving suites: their Release files may be served past their
  # Valid-Until date (debootstrap does not look at it; apt does).
  if [ "$moving" = 1 ]; then
    echo 'Acquire::Check-Valid-Until "false";' >"$ROOT/etc/apt/apt.conf.d/90distro-check"
    echo "$TAG: apt in the root accepts a Release file past its Valid-Until date"
  fi
  # The root shares the host's network and host name: its name tables too.
  cp /etc/resolv.conf "$ROOT/etc/resolv.conf"
  cp /etc/hosts "$ROOT/etc/hosts"

  # A clean clone of the checkout's HEAD.
  head=$(git -C "$REPO" rev-parse HEAD)
  [ -z "$(git -C "$REPO" status --porcelain --untracked-files=no)" ] \
    || echo "$TAG: the checkout has uncommitted changes; the clone has HEAD ($head) only"
  git clone -q --no-checkout "$REPO" "$ROOT/root/src"
  git -C "$ROOT/root/src" checkout -q --detach "$head"

  for m in proc sys dev dev/pts dev/shm; do
    mkdir -p "$ROOT/$m"
    mount --bind "/$m" "$ROOT/$m"
    mounted+=("$ROOT/$m")
    mount --make-rslave "$ROOT/$m"
  done

  # A new user's environment: nothing of the host's but the processors.
  ENV=(HOME=/root TERM="${TERM:-dumb}" LANG=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
  [ -z "${NINJA_FLAGS:-}" ] || ENV+=(NINJA_FLAGS="$NINJA_FLAGS")
  in_root() {
    chroot "$ROOT" env -i "${ENV[@]}" bash -c "cd /root/src && $1" bash "${@:2}"
  }

  status=0
  echo "$TAG: scripts/quickstart.sh (log: $LOG_DIR/quickstart.log)"
  qs_start=$(date +%s)
  if in_root 'scripts/quickstart.sh' >"$LOG_DIR/quickstart.log" 2>&1; then
    quickstart="passed"
  else
    quickstart="FAILED"
    status=1
    tail -n 30 "$LOG_DIR/quickstart.log" >&2
  fi
  echo "$TAG: quickstart $quickstart in $(( $(date +%s) - qs_start ))s"

  echo "$TAG: scripts/test.sh (log: $LOG_DIR/test.log)"
  t_start=$(date +%s)
  in_root 'scripts/test.sh "$@"' "$@" >"$LOG_DIR/test.log" 2>&1 || status=1
  echo "$TAG: test.sh in $(( $(date +%s) - t_start ))s"

  echo "$TAG: summary ($RELEASE: Debian $(cat "$ROOT/etc/debian_version"), $(in_root 'python3 -V'), $(in_root 'curl -V | head -n 1 | grep -o -E "(libcurl|OpenSSL|nghttp2)/[^ ]+" | paste -s -d " "' || true), HEAD $head)"
  echo "  quickstart: $quickstart"
  # ctest's closing lines (its failures listed below them), then pytest's
  # short summary of failures and its closing line.
  sed -n -E '/^(build: |[0-9]+% tests passed)/p; /^The following tests FAILED/,/^[^[:space:]]/{/^[[:space:]]/p}' \
    "$LOG_DIR/test.log" | sed 's/^/  /'
  grep -E "^(FAILED|ERROR) " "$LOG_DIR/test.log" | sed 's/^/  /' || true
  tail -n 1 "$LOG_DIR/test.log" | sed 's/^/  /'
  echo "$TAG: total $(( $(date +%s) - start ))s, status $status"
  exit $status
}
main "$@"
