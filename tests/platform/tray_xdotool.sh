#!/usr/bin/env bash
# Drives the real tray menu under Wine on Xvfb: the icon in Wine's system tray, a right click
# opens the menu, the items read back from the popup, a choice reaches the dispatcher, and
# the end of the session runs the exit callback.
# Usage (inside xvfb-run, WINEPREFIX set): tray_xdotool.sh PROBE.exe ICON.ico
set -euo pipefail
probe="$1"
icon="$2"
root="$(cd "$(dirname "$0")/../.." && pwd)"
export WINEDEBUG=-all
work="$(mktemp -d)"
log="$work/probe.log"
pid=""

cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid" 2>/dev/null || true; fi
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  echo "--- probe output:" >&2
  out >&2
  exit 1
}

# The probe's output without the carriage returns of Wine's console.
out() { tr -d '\r' <"$log" 2>/dev/null || true; }

# Waits up to $2 seconds for a line of the probe's output equal to $1.
wait_line() {
  local want="$1" secs="$2"
  for _ in $(seq $((secs * 10))); do
    out | grep -qxF -- "$want" && return 0
    sleep 0.1
  done
  fail "no line \"$want\" within ${secs}s"
}

im_convert() { if [ -x /usr/bin/convert ]; then /usr/bin/convert "$@"; else convert "$@"; fi; }

# The prefix's first start (about 10 s) happens here.
bash "$root/scripts/wine-run.sh" "$probe" "Z:$icon" >"$log" 2>&1 &
pid=$!
wait_line ready 180

tray=""
for _ in $(seq 300); do
  tray="$(xdotool search --name '^Wine System Tray$' 2>/dev/null | head -n1 || true)"
  [ -n "$tray" ] && break
  sleep 0.1
done
[ -n "$tray" ] || fail "no Wine System Tray window"

# The start icon's blue shield must be on screen at the icon's spot (it is set from onReady,
# so give the window thread a moment to show it).
blue=0
for _ in $(seq 50); do
  xwd -silent -id "$tray" >"$work/tray.xwd" 2>/dev/null || true
  if [ -s "$work/tray.xwd" ]; then
    im_convert "xwd:$work/tray.xwd" -crop 24x24+0+0 +repage "$work/icon.png"
    # Pixels within a small distance of #3B82F6.
    blue="$(im_convert "$work/icon.png" -fill black -fuzz 6% +opaque '#3B82F6' -fill white -opaque '#3B82F6' \
      -format '%[fx:round(mean*w*h)]' info:)"
    [ "$blue" -ge 20 ] && break
  fi
  sleep 0.2
done
[ "$blue" -ge 20 ] || fail "the icon's blue shield is not in the tray (blue pixels: $blue)"

open_menu() {
  local before
  before="$(out | grep -c '^menu: end$' || true)"
  xdotool mousemove --window "$tray" 10 10 click 3
  for _ in $(seq 300); do
    [ "$(out | grep -c '^menu: end$' || true)" -gt "$before" ] && return 0
    sleep 0.1
  done
  fail "the menu did not open"
}

# The menu as the popup window holds it: the items from the top, from the last "menu: end" back.
last_menu() { out | grep '^menu: ' | tail -n 13; }

menu_out="menu: Clocked Out [disabled]
menu: ---
menu: Clock In
menu: Clock Out [disabled]
menu: ---
menu: Take a Break [disabled]
menu: ---
menu: Start on Login [checked]
menu: Change Password
menu: ---
menu: Logout
menu: Quit
menu: end"
# After the Clock In click the probe changes the records as the agent does.
menu_in="menu: Clocked In [disabled]
menu: ---
menu: Clock In [disabled]
menu: Clock Out
menu: ---
menu: Take a Break [disabled]
menu: ---
menu: Start on Login [checked]
menu: Change Password
menu: ---
menu: Logout
menu: Quit
menu: end"

# Down walks the items from the top, separators skipped, disabled ones included.
open_menu
[ "$(last_menu)" = "$menu_out" ] || fail "menu read back as:
$(last_menu)"
xdotool key --delay 150 Down Down Return
wait_line "clicked: Clock In" 30

# The menu is built anew from the records each time it opens.
open_menu
[ "$(last_menu)" = "$menu_in" ] || fail "menu after the click read back as:
$(last_menu)"
xdotool key --delay 150 Down Down Down Return
wait_line "clicked: Clock Out" 30
[ "$(out | grep -c '^clicked: ')" -eq 2 ] || fail "unexpected clicks"

# The end of the session: WM_QUERYENDSESSION and WM_ENDSESSION reach the kit's window.
wine wineboot --end-session >/dev/null 2>&1 || true
wait_line exit 60
rc=0
wait "$pid" || rc=$?
pid=""
[ "$rc" -eq 0 ] || fail "probe exit status $rc"
echo "tray menu driven through the display: ok"
