#!/usr/bin/env bash
# Runs a Windows program under Wine in the build's own prefix (ctest's emulator for the Windows build).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
export WINEPREFIX="${WINEPREFIX:-$here/build/windows/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEARCH=win64
mkdir -p "$WINEPREFIX"
# The first start creates the prefix (about 10 s); parallel tests wait for one creation.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [ ! -f "$WINEPREFIX/system.reg" ]; then env -u WINEDLLOVERRIDES wine wineboot -i >/dev/null 2>&1 || true; fi
  flock -u 9
fi
exec wine "$@"
