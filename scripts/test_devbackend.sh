#!/usr/bin/env bash
# Tests the local development backend and, through it, that the agent and the schema agree:
# starts scripts/devbackend.sh with the test fixture in a folder of its own, runs the server's
# own tests (tools/devbackend/test_devbackend.py), the agent's auth and sync calls against it
# (devbackend_test of the posix build) and the browser library on its realtime channel in
# headless Chromium (tools/devbackend/web), and stops the backend again, also on failure.
# TAVRIN_DEVBACKEND_TEST_BIN names another devbackend_test binary (default: build/posix).
# The employer's console is built first and tested last in a browser (scripts/test_console.sh);
# TAVRIN_DEVBACKEND_STAGES picks stages of "server agent browser console" (e.g. just "console").
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

python=/usr/bin/python3
work=$repo/build/devbackend-test
bin=${TAVRIN_DEVBACKEND_TEST_BIN:-$repo/build/posix/tests/sync/devbackend_test}
log=$repo/build/devbackend-test.log
stages=" ${TAVRIN_DEVBACKEND_STAGES:-server agent browser console} "
if [[ $stages == *" agent "* ]] && [ ! -x "$bin" ]; then echo "missing $bin: build the posix preset first" >&2; exit 2; fi

# The server serves the built console at /console/.
echo "=== employer's console: build ==="
(cd console && npm run --silent build)

# A signing secret for this run only: the tests mint tokens with it (an expired one, for instance).
# It lives in the environment of this run's processes and is written nowhere.
TAVRIN_DEVBACKEND_JWT_SECRET=$("$python" -c 'import secrets; print(secrets.token_urlsafe(48))')
TAVRIN_DEVBACKEND_ANON_KEY=$("$python" -c 'import secrets; print(secrets.token_urlsafe(32))')
export TAVRIN_DEVBACKEND_JWT_SECRET TAVRIN_DEVBACKEND_ANON_KEY

rm -rf "$work"
mkdir -p "$(dirname "$log")"
TAVRIN_DEVBACKEND_DIR=$work TAVRIN_DEVBACKEND_EXTRA_SQL=tools/devbackend/test_fixture.sql \
  bash scripts/devbackend.sh >"$log" 2>&1 &
backend_pid=$!

stop_backend() {
  local rc=$?
  if kill -0 "$backend_pid" 2>/dev/null; then
    kill -TERM "$backend_pid" 2>/dev/null || true
    wait "$backend_pid" 2>/dev/null || true
  fi
  if [ "$rc" -ne 0 ]; then echo "backend log: $log" >&2; fi
  exit "$rc"
}
trap stop_backend EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Start-up applies the migrations; wait for the server's info file, or for the script to give up.
for _ in $(seq 1 1200); do
  if [ -s "$work/backend.json" ]; then break; fi
  if ! kill -0 "$backend_pid" 2>/dev/null; then
    echo "the development backend did not start:" >&2
    tail -n 30 "$log" >&2
    exit 1
  fi
  sleep 0.1
done
if [ ! -s "$work/backend.json" ]; then echo "the development backend did not start in time" >&2; exit 1; fi

TAVRIN_BACKEND_URL=$("$python" -c 'import json,sys; print(json.load(open(sys.argv[1]))["url"])' "$work/backend.json")
TAVRIN_BACKEND_KEY=$TAVRIN_DEVBACKEND_ANON_KEY
TAVRIN_DEVBACKEND_DB=$(cat "$work/db.conninfo")
export TAVRIN_BACKEND_URL TAVRIN_BACKEND_KEY TAVRIN_DEVBACKEND_DB

failed=()
if [[ $stages == *" server "* ]]; then
  echo "=== development backend: server tests ==="
  if ! "$python" tools/devbackend/test_devbackend.py -v; then failed+=(server); fi
fi
if [[ $stages == *" agent "* ]]; then
  echo "=== development backend: agent against the schema ==="
  if ! "$bin"; then failed+=(agent); fi
fi
if [[ $stages == *" browser "* ]]; then
  echo "=== development backend: the browser library on the realtime channel ==="
  if [ ! -d tools/devbackend/web/node_modules ]; then
    echo "missing tools/devbackend/web/node_modules: run npm ci there (scripts/bootstrap.sh)"
    failed+=(browser)
  elif ! node --test tools/devbackend/web/realtime.test.mjs; then
    failed+=(browser)
  fi
fi
if [[ $stages == *" console "* ]]; then
  echo "=== development backend: the employer's console in a browser ==="
  start=$(date +%s)
  if ! bash scripts/test_console.sh; then failed+=(console); fi
  echo "=== the employer's console took $(( $(date +%s) - start )) s ==="
fi

if [ ${#failed[@]} -ne 0 ]; then
  echo "development backend tests failed: ${failed[*]}"
  exit 1
fi
echo "development backend tests passed"
