#!/usr/bin/env bash
# Runs a Windows program under Wine on the X display that xvfb-run gave us, then ends the
# prefix's wineserver so a later run without that display never inherits it.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
bash "$root/scripts/wine-run.sh" "$@"
rc=$?
wineserver -k 2>/dev/null || true
exit $rc
