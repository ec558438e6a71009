#!/usr/bin/env bash
# scripts/distro-check.sh for Debian 13 (trixie), under its earlier name:
#
#   scripts/trixie-check.sh [pytest arguments...]
#
# TRIXIE_ROOT, TRIXIE_MIRROR and TRIXIE_LOG_DIR are passed on as
# distro-check.sh's DISTRO_ROOT, DISTRO_MIRROR and DISTRO_LOG_DIR.
set -euo pipefail
export DISTRO_ROOT=${DISTRO_ROOT:-${TRIXIE_ROOT:-}} \
  DISTRO_MIRROR=${DISTRO_MIRROR:-${TRIXIE_MIRROR:-}} \
  DISTRO_LOG_DIR=${DISTRO_LOG_DIR:-${TRIXIE_LOG_DIR:-}}
exec "$(dirname "$0")/distro-check.sh" trixie "$@"
