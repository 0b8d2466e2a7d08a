#!/usr/bin/env bash
# The realtime channel's figures (tests/bench/realtime_bench.cpp) against the development backend:
# starts scripts/devbackend.sh in a folder of its own (build/bench-devbackend) and a second server
# on the same database without the realtime service, runs the benchmark and stops both again,
# also on failure. Not part of the tests; it only prints.
#   bash scripts/bench_realtime.sh [rounds] [scale] [window-seconds]   (default 10 20 90)
#   TAVRIN_REALTIME_BENCH_BIN   the benchmark (default build/posix/tests/realtime_bench)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

python=/usr/bin/python3
work=$repo/build/bench-devbackend
bin=${TAVRIN_REALTIME_BENCH_BIN:-$repo/build/posix/tests/realtime_bench}
log=$repo/build/bench-devbackend.log
if [ ! -x "$bin" ]; then echo "missing $bin: build the realtime_bench target first" >&2; exit 2; fi

rm -rf "$work"
mkdir -p "$(dirname "$log")"
# One signing secret for both servers, so that the agent's token holds on either.
TAVRIN_DEVBACKEND_JWT_SECRET=$("$python" -c 'import secrets; print(secrets.token_urlsafe(48))')
export TAVRIN_DEVBACKEND_JWT_SECRET
TAVRIN_DEVBACKEND_DIR=$work bash scripts/devbackend.sh >"$log" 2>&1 &
backend_pid=$!
second_pid=""
stop_backend() {
  local rc=$?
  for pid in $second_pid $backend_pid; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  if [ "$rc" -ne 0 ]; then echo "backend log: $log" >&2; fi
  exit "$rc"
}
trap stop_backend EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for _ in $(seq 1 1200); do
  [ -s "$work/backend.json" ] && break
  if ! kill -0 "$backend_pid" 2>/dev/null; then
    tail -n 30 "$log" >&2
    echo "the development backend did not start" >&2
    exit 1
  fi
  sleep 0.1
done
[ -s "$work/backend.json" ] || { echo "the development backend did not start in time" >&2; exit 1; }

TAVRIN_BACKEND_URL=$("$python" -c 'import json,sys; print(json.load(open(sys.argv[1]))["url"])' "$work/backend.json")
TAVRIN_BACKEND_KEY=$("$python" -c 'import json,sys; print(json.load(open(sys.argv[1]))["anon_key"])' "$work/backend.json")
export TAVRIN_BACKEND_URL TAVRIN_BACKEND_KEY

TAVRIN_DEVBACKEND_REALTIME=off TAVRIN_DEVBACKEND_ANON_KEY=$TAVRIN_BACKEND_KEY \
  "$python" tools/devbackend/devbackend.py serve --db "$(cat "$work/db.conninfo")" >"$work/second.out" 2>"$work/second.err" &
second_pid=$!
for _ in $(seq 1 300); do
  [ -s "$work/second.out" ] && break
  kill -0 "$second_pid" 2>/dev/null || { echo "the second server did not start" >&2; exit 1; }
  sleep 0.1
done
TAVRIN_BENCH_NO_REALTIME_URL=$(head -n 1 "$work/second.out")
export TAVRIN_BENCH_NO_REALTIME_URL
"$bin" "${1:-10}" "${2:-20}" "${3:-90}"
