#!/usr/bin/env bash
# The agent on this machine as an employee meets it: builds tavrin.exe, starts the development
# backend (scripts/devbackend.sh) on 127.0.0.1 and runs the real agent under Wine in a prefix of
# its own, pointed at that backend; on the caller's X display when DISPLAY is set, otherwise on
# an Xvfb display of its own. Ctrl-C stops everything it started.
#
# Pages: the agent opens them through Wine's own rundll32, whose browser setting points at
# $TAVRIN_DEMO_DIR/open-page.sh: it prints each address here (open it in any browser on this
# machine) and, on the caller's display, also hands it to xdg-open or chromium.
# Wine's ipconfig knows no /flushdns, and the agent treats a failed flush as a failed
# activation; a one-line ipconfig.bat first on the agent's PATH stands in for it.
# A fresh prefix does not run the Task Scheduler service, without which the agent cannot register
# its logon task (schtasks /Create fails with 0x80041315): the demo starts it first, and says so
# when it cannot.
# Stopping closes the agent as a plain taskkill does (without /F: its windows are asked to close),
# so that it takes its Quit path and lifts the mode: the prefix's hosts file keeps none of the
# agent's marked lines and the registry none of its browser policies.
#
# Settings (environment):
#   TAVRIN_SKIP_BOOTSTRAP=1  skips installing packages (scripts/bootstrap.sh)
#   TAVRIN_AGENT_EXE         a tavrin.exe to run instead of building one
#   TAVRIN_DEMO_DIR          working folder (default build/demo); the Wine prefix is kept there
#   TAVRIN_DEMO_CHECK=1      starts everything, signs in and clocks in at the secure location
#                            (tests/e2e/demo_check.mjs, headless Chromium and the tray on the
#                            demo's display), stops as Ctrl-C does and fails when the mode left
#                            marked lines or browser policies behind (scripts/test_e2e.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
demo=${TAVRIN_DEMO_DIR:-$root/build/demo}
check=${TAVRIN_DEMO_CHECK:-0}

if [ "${TAVRIN_SKIP_BOOTSTRAP:-0}" != 1 ]; then bash scripts/bootstrap.sh; fi
exe=${TAVRIN_AGENT_EXE:-}
if [ -z "$exe" ]; then
  TAVRIN_SKIP_BOOTSTRAP=1 bash scripts/build.sh
  exe=$root/build/windows-product/src/tavrin.exe
fi
exe=$(realpath "$exe")

mkdir -p "$demo"
export WINEPREFIX=$demo/wineprefix WINEDEBUG=-all WINEARCH=win64
unset WINEDLLOVERRIDES WINEPATH
pages=$demo/pages.txt
: >"$pages"

backend_pid="" xvfb_pid="" agent_pid="" prefix_up=0 hosts="" check_stop=0 left=0
# Closes the agent as a plain taskkill does: its windows get WM_CLOSE, and it quits as from the
# tray, lifting the mode on the way out. Killed only if it is still there after that.
# While it waits for the sign-in it has nothing to lift and does not answer a close.
end_agent() {
  echo "closing the agent..."
  if ! waits_for_sign_in && timeout 60 wine taskkill /IM "$(basename "$exe")" >/dev/null 2>&1; then
    for _ in $(seq 1 300); do
      if ! kill -0 "$agent_pid" 2>/dev/null; then break; fi
      sleep 0.2
    done
  fi
  if kill -0 "$agent_pid" 2>/dev/null; then
    if waits_for_sign_in; then echo "stopping the agent (not signed in yet)"; else
      echo "the agent did not close; stopping it"
      left=1
    fi
    kill "$agent_pid" 2>/dev/null || true
  fi
  wait "$agent_pid" 2>/dev/null || true
}
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  echo "stopping..."
  if [ -n "$agent_pid" ]; then end_agent; fi
  if [ -n "$hosts" ] && [ -f "$hosts" ]; then
    marked=$(grep -cE '# tavrin-(focus|secure)' "$hosts" || true)
    if [ "${marked:-0}" != 0 ]; then echo "warning: $marked marked lines are left in $hosts" >&2; left=1; fi
  fi
  if [ "$check_stop" = 1 ]; then
    policies=$(wine reg query 'HKLM\SOFTWARE\Policies' /s 2>/dev/null | grep -c ' REG_' || true)
    if [ "${policies:-0}" != 0 ]; then echo "warning: $policies browser policy values are left" >&2; left=1; fi
    if [[ $(new_log) != *'Tavrin agent stopped'* ]]; then echo "warning: the agent did not log its stop" >&2; left=1; fi
    if [ "$left" = 0 ]; then
      echo "demo check: after the stop no marked hosts line and no browser policy is left"
      rc=0
    else
      echo "demo check: the stop left the mode behind" >&2
      rc=1
    fi
  fi
  if [ "$prefix_up" = 1 ]; then wineserver -k 2>/dev/null || true; fi
  if [ -n "$backend_pid" ]; then
    kill -TERM "$backend_pid" 2>/dev/null || true
    wait "$backend_pid" 2>/dev/null || true
  fi
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  echo "stopped."
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits up to $2 seconds for the command $1 to succeed.
wait_for() {
  for _ in $(seq 1 $(($2 * 5))); do
    if eval "$1"; then return 0; fi
    sleep 0.2
  done
  return 1
}

# The employer's console, which the backend serves at /console/.
(cd console && npm run --silent build) >"$demo/console-build.log" 2>&1 || echo "the console did not build: $demo/console-build.log" >&2
echo "starting the development backend (PostgreSQL under $demo/devbackend)..."
# An earlier run stopped uncleanly may have left its file, naming a port nobody serves now.
rm -f "$demo/devbackend/backend.json" "$demo/devbackend/db.conninfo"
TAVRIN_DEVBACKEND_DIR="$demo/devbackend" bash scripts/devbackend.sh >"$demo/devbackend.out" 2>&1 &
backend_pid=$!
if ! wait_for '[ -s "$demo/devbackend/backend.json" ] || ! kill -0 $backend_pid 2>/dev/null' 120 ||
  [ ! -s "$demo/devbackend/backend.json" ]; then
  cat "$demo/devbackend.out" >&2
  echo "the development backend did not start" >&2
  exit 1
fi
url=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["url"])' "$demo/devbackend/backend.json")
key=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["anon_key"])' "$demo/devbackend/backend.json")
db=$(cat "$demo/devbackend/db.conninfo")

own_display=0
if [ -z "${DISPLAY:-}" ]; then
  rm -f "$demo/display"
  # In a session of its own: a Ctrl-C in the terminal would end it with the rest of this process
  # group, and the agent, its X connection broken, would end at once without lifting the mode.
  setsid Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$demo/display" 2>"$demo/xvfb.log" &
  xvfb_pid=$!
  wait_for '[ -s "$demo/display" ]' 30 || { cat "$demo/xvfb.log" >&2; echo "Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$(head -n1 "$demo/display")"
  own_display=1
fi

# The page opener that Wine's browser setting names.
opener=$demo/open-page.sh
cat >"$opener" <<EOF
#!/bin/sh
# Called by Wine's winebrowser with the address the agent opens.
echo "\$1" >>"$pages"
if [ "$own_display" = 0 ]; then
  if command -v xdg-open >/dev/null 2>&1; then setsid xdg-open "\$1" >/dev/null 2>&1 &
  elif command -v chromium >/dev/null 2>&1; then
    if [ "\$(id -u)" = 0 ]; then setsid chromium --no-sandbox "\$1" >/dev/null 2>&1 &
    else setsid chromium "\$1" >/dev/null 2>&1 & fi
  fi
fi
EOF
chmod +x "$opener"

echo "preparing the Wine prefix $WINEPREFIX..."
prefix_up=1
if [ ! -f "$WINEPREFIX/system.reg" ]; then wine wineboot -i >/dev/null 2>&1 || true; fi
wine reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /t REG_SZ /d "$opener" /f >/dev/null 2>&1
drive_c=$WINEPREFIX/drive_c
mkdir -p "$drive_c/tavrin-demo/bin" "$drive_c/dummy"
printf '@exit /b 0\r\n' >"$drive_c/tavrin-demo/bin/ipconfig.bat"
cp "$drive_c/windows/system32/cmd.exe" "$drive_c/dummy/chrome.exe"
user_dir="$drive_c/users/$(id -un)"
log="$user_dir/AppData/Local/Tavrin/tavrin.log"
hosts="$drive_c/windows/system32/drivers/etc/hosts"
log_start=0
if [ -f "$log" ]; then log_start=$(stat -c %s "$log"); fi

# Start at login: the agent registers a logon task through schtasks, which needs the prefix's
# Task Scheduler service. Wine's scheduler keeps the task but never runs it at a logon.
# Just after the prefix's first start its service database may still be locked: a few tries.
schedule_runs() { wine sc query schedule 2>/dev/null | tr -d '\r' | grep -q 'RUNNING'; }
for _ in 1 2 3 4 5; do
  if schedule_runs; then break; fi
  wine net start schedule >/dev/null 2>&1 || sleep 2
done
if schedule_runs; then
  autostart_note="Start on Login: the prefix's Task Scheduler service runs, so the agent registers its logon task
  (Wine keeps the task but never runs it at a logon)."
else
  autostart_note="Start on Login is off in this prefix: its Task Scheduler service did not start, so schtasks /Create
  fails (0x80041315) and the agent logs \"failed to enable auto-start\" although the menu shows the item ticked."
fi

echo "starting the agent..."
TAVRIN_BACKEND_URL=$url TAVRIN_BACKEND_KEY=$key TAVRIN_BASE_URL=$url WINEPATH='C:\tavrin-demo\bin' \
  wine "$exe" >"$demo/agent.out" 2>&1 &
agent_pid=$!

new_log() { if [ -f "$log" ]; then tail -c +"$((log_start + 1))" "$log" | tr -d '\r'; fi; }
waits_for_sign_in() {
  local text
  text=$(new_log)
  [[ $text == *'Waiting for authentication'* && $text != *'Login successful'* ]]
}

if [ "$check" = 1 ]; then
  if ! wait_for 'new_log | grep -q "Waiting for authentication" && grep -q "/login?t=" "$pages"' 180; then
    echo "--- agent log:" >&2
    new_log >&2
    echo "the agent did not open the sign-in page" >&2
    exit 1
  fi
  echo "demo check: the agent waits for the sign-in at $(grep '/login?t=' "$pages" | tail -n1)"
  echo "demo check: $autostart_note"
  TAVRIN_DEMO_DIR=$demo TAVRIN_DEMO_PAGES=$pages node tests/e2e/demo_check.mjs
  # Stop as Ctrl-C in a terminal does: the signal goes to the whole process group where this
  # script leads one (scripts/test_e2e.sh starts it so), to this script otherwise.
  echo "demo check: stopping as at a Ctrl-C"
  check_stop=1
  if [ "$(ps -o pgid= -p $$ | tr -d ' ')" = "$$" ]; then kill -INT -- "-$$"; else kill -INT $$; fi
  # Reached only where SIGINT is ignored (started in the background by a shell without job
  # control); otherwise its trap has ended the script.
  exit 130
fi

cat <<EOF

Tavrin Desktop Agent is running under Wine (display $DISPLAY$([ "$own_display" = 1 ] && echo ", an Xvfb of its own")).

  Sign in as demo.employee@example.com / tavrin-demo on the page the agent opens
  (its address is printed below; it is served on 127.0.0.1 only).

Then try:
  - Clock In from the tray menu (right-click the icon in Wine's system tray) and choose the
    "Exam Room" location (secure mode). Within 30 s the hosts file of the prefix holds the
    marked lines:
      watch -n 2 grep -c tavrin- "$hosts"
  - A running "chrome.exe" is closed within 5 s of the mode; start a dummy one in the prefix
    (a copy of Wine's cmd.exe) in another terminal:
      WINEPREFIX="$WINEPREFIX" wine 'C:\\dummy\\chrome.exe' /c pause
  - Take a Break lifts the mode; release the session as the administrator would:
      TAVRIN_DEVBACKEND_DB="$db" /usr/bin/python3 tools/devbackend/devbackend.py release demo.employee@example.com
    and the menu says "Clocked Out" again within 30 s.
  - The employer's console: $url/console/ signed in as demo.admin@example.com / tavrin-demo
    (who is in now and Release, the days with their CSV, the events, the settings).
  - The database: psql "$db"
  Toasts and the full-screen overlay need Windows' PowerShell; under Wine they show nothing.

$autostart_note

$([ "$own_display" = 1 ] && echo "Without a display of yours the tray is on that Xvfb; run the demo in a desktop session (or over ssh -X) to click it.")
The agent's log: $log
Stop with Ctrl-C (the agent is closed as by a plain taskkill and quits as from the tray, taking
its hosts lines and browser policies with it), or Quit / Logout in the tray menu.

EOF

shown=0
while kill -0 "$agent_pid" 2>/dev/null; do
  count=$(wc -l <"$pages")
  if [ "$count" -gt "$shown" ]; then
    tail -n +"$((shown + 1))" "$pages" | while read -r page; do echo "The agent opened: $page"; done
    shown=$count
  fi
  sleep 1
done
rc=0
wait "$agent_pid" || rc=$?
agent_pid=""
echo "the agent ended with status $rc"
