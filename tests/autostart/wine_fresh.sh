#!/usr/bin/env bash
# wine_fresh.sh RUNNER PROGRAM...: runs PROGRAM with RUNNER (the Wine emulator script) in $WINEPREFIX.
# Wine's task scheduler service does not start under the wineserver that created the prefix, so a
# new prefix is created first and that wineserver is left to end by itself.
set -euo pipefail
runner="$1"
shift
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  env -u WINEDLLOVERRIDES WINEARCH=win64 WINEDEBUG=-all wine wineboot -i >/dev/null 2>&1 || true
  wineserver -w
fi
exec "$runner" "$@"
