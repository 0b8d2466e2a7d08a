#!/usr/bin/env bash
# End-to-end run of the real tavrin.exe under Wine against the development backend
# (tests/e2e/agent.e2e.mjs, on an Xvfb display of its own), then the demo's check (scripts/demo.sh
# with TAVRIN_DEMO_CHECK=1: clocked in at the secure location, stopped as by Ctrl-C). Prints how
# long each took.
# Uses tavrin.exe and the stand-in of the windows preset's build (built here when missing).
# Settings (environment):
#   TAVRIN_E2E_BUILD                 the Windows build folder (default build/windows)
#   TAVRIN_E2E_DIR                   working folder (default build/e2e); wiped at start
#   TAVRIN_E2E_UPDATE_SCREENSHOTS=1  copies the run's screenshots to docs/screenshots
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${TAVRIN_E2E_BUILD:-$root/build/windows}
work=${TAVRIN_E2E_DIR:-$root/build/e2e}

if [ ! -f "$build/src/tavrin.exe" ] || [ ! -f "$build/standins/powershell.exe" ] ||
  [ ! -f "$build/standins/versioned/renamed.exe" ]; then
  if [ "$build" != "$root/build/windows" ]; then
    echo "no tavrin.exe or stand-in in $build" >&2
    exit 2
  fi
  cmake --preset windows >/dev/null
  cmake --build build/windows --target tavrin standin
fi

rm -rf "$work"
mkdir -p "$work/bin"
# Copies, so that a rebuild meanwhile does not change the programs under test.
cp "$build/src/tavrin.exe" "$work/bin/tavrin.exe"
cp "$build/standins/powershell.exe" "$work/bin/standin.exe"
cp "$build/standins/versioned/renamed.exe" "$work/bin/renamed.exe"

backend_pid=""
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  if [ -n "$backend_pid" ] && kill -0 "$backend_pid" 2>/dev/null; then
    kill -TERM "$backend_pid" 2>/dev/null || true
    wait "$backend_pid" 2>/dev/null || true
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

start=$(date +%s)
# The signing secret is this run's own, so that the run can start a second server on the same
# database (one without the realtime service) that takes the agent's tokens. The first server
# keeps a record of the requests it answered and the changes it sent.
TAVRIN_DEVBACKEND_JWT_SECRET=$(/usr/bin/python3 -c 'import secrets; print(secrets.token_urlsafe(48))')
export TAVRIN_DEVBACKEND_JWT_SECRET
TAVRIN_DEVBACKEND_DIR="$work/devbackend" TAVRIN_DEVBACKEND_REQUEST_LOG="$work/devbackend-requests.jsonl" \
  bash scripts/devbackend.sh >"$work/devbackend.out" 2>&1 &
backend_pid=$!
for _ in $(seq 1 1200); do
  [ -s "$work/devbackend/backend.json" ] && break
  if ! kill -0 "$backend_pid" 2>/dev/null; then
    cat "$work/devbackend.out" >&2
    echo "the development backend did not start" >&2
    exit 1
  fi
  sleep 0.1
done
[ -s "$work/devbackend/backend.json" ] || { echo "the development backend did not start within 120 s" >&2; exit 1; }

rc=0
xvfb-run -a -s "-screen 0 1024x768x24" env \
  TAVRIN_E2E_EXE="$work/bin/tavrin.exe" TAVRIN_E2E_STANDIN="$work/bin/standin.exe" TAVRIN_E2E_WORK="$work/run" \
  TAVRIN_E2E_RENAMED="$work/bin/renamed.exe" \
  TAVRIN_E2E_BACKEND_DIR="$work/devbackend" TAVRIN_E2E_BACKEND_REQUESTS="$work/devbackend-requests.jsonl" \
  node tests/e2e/agent.e2e.mjs || rc=$?
e2e_took=$(( $(date +%s) - start ))
kill -TERM "$backend_pid" 2>/dev/null || true
wait "$backend_pid" 2>/dev/null || true
backend_pid=""
unset TAVRIN_DEVBACKEND_JWT_SECRET  # the demo below makes its own
echo "=== end-to-end run took $e2e_took s ==="
[ "$rc" -eq 0 ] || { echo "end-to-end run failed; files in $work/run" >&2; exit "$rc"; }
echo "screenshots: $work/run/screenshots"

# The demo as README says to run it, without a display of the caller's: signed in, clocked in at
# the secure location, then stopped as Ctrl-C does, in a process group of its own as in a terminal.
# The files of a run stopped uncleanly before, naming a dead port, must not mislead it.
mkdir -p "$work/demo/devbackend"
echo '{"url": "http://127.0.0.1:9", "anon_key": "stale"}' >"$work/demo/devbackend/backend.json"
echo 'host=/nonexistent port=9 dbname=stale' >"$work/demo/devbackend/db.conninfo"
start=$(date +%s)
env -u DISPLAY TAVRIN_DEMO_CHECK=1 TAVRIN_SKIP_BOOTSTRAP=1 TAVRIN_AGENT_EXE="$work/bin/tavrin.exe" \
  TAVRIN_DEMO_DIR="$work/demo" setsid -w bash scripts/demo.sh >"$work/demo.out" 2>&1 || rc=$?
echo "=== demo check took $(( $(date +%s) - start )) s ==="
if [ "$rc" -ne 0 ]; then
  cat "$work/demo.out" >&2
  echo "demo check failed" >&2
  exit "$rc"
fi
