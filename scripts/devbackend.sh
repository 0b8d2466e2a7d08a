#!/usr/bin/env bash
# Runs the local development backend: a throw-away PostgreSQL cluster under build/devbackend with
# the Supabase stand-ins, the migrations and the seed, and tools/devbackend/devbackend.py in front
# of it on 127.0.0.1 (sign-in, REST and the realtime channel on one port). Prints the base URL,
# the public API key and the demo sign-in, then serves
# until Ctrl-C or SIGTERM, and stops everything it started on the way out.
#
# The cluster (scripts/lib/pgcluster.sh) listens on a Unix socket in its own folder only, no TCP port.
# Settings (environment):
#   TAVRIN_DEVBACKEND_DIR        working folder (default build/devbackend); wiped at start
#   TAVRIN_DEVBACKEND_PORT       HTTP port on 127.0.0.1 (default 0: any free port)
#   TAVRIN_DEVBACKEND_JWT_EXPIRY lifetime of access tokens in seconds (default 3600)
#   TAVRIN_DEVBACKEND_EXTRA_SQL  more SQL files applied after the seed (tests use it)
#   TAVRIN_DEVBACKEND_REALTIME=off  no realtime service (its path answers 404)
#   TAVRIN_DEVBACKEND_REQUEST_LOG  a file of JSON lines: each request answered, each change sent
#   TAVRIN_DEVBACKEND_JWT_SECRET, TAVRIN_DEVBACKEND_ANON_KEY: see devbackend.py (random otherwise)
# Once serving, $TAVRIN_DEVBACKEND_DIR/backend.json holds {url, anon_key} and
# $TAVRIN_DEVBACKEND_DIR/db.conninfo the database's connection string.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

# shellcheck source=lib/pgcluster.sh
. scripts/lib/pgcluster.sh

python=/usr/bin/python3
work=${TAVRIN_DEVBACKEND_DIR:-$repo/build/devbackend}

pg_cluster_need_tools
if ! "$python" -c 'import psycopg, jwt, websockets' 2>/dev/null; then
  echo "missing python3-psycopg, python3-jwt or python3-websockets (scripts/bootstrap.sh)" >&2
  exit 2
fi

rm -rf "$work"
mkdir -p "$work"
info=$work/backend.json

server_pid=""
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if [ "$rc" -ne 0 ] && [ "$rc" -ne 130 ] && [ "$rc" -ne 143 ] && [ "$pg_cluster_up" = 1 ]; then pg_cluster_show_log; fi
  pg_cluster_stop
  rm -f "$info" "$work/db.conninfo"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

pg_cluster_start "$work/pg" 54330
pg_cluster_createdb tavrin_dev
pg_cluster_apply supabase/tests/setup/supabase_standins.sql
for migration in supabase/migrations/*.sql; do pg_cluster_apply "$migration"; done
pg_cluster_apply supabase/seed.sql
for extra in ${TAVRIN_DEVBACKEND_EXTRA_SQL:-}; do pg_cluster_apply "$extra"; done

conninfo=$(pg_cluster_conninfo)
printf '%s\n' "$conninfo" >"$work/db.conninfo"

"$python" tools/devbackend/devbackend.py serve --db "$conninfo" --port "${TAVRIN_DEVBACKEND_PORT:-0}" \
  --jwt-expiry "${TAVRIN_DEVBACKEND_JWT_EXPIRY:-3600}" --info-file "$info" >"$work/server.out" &
server_pid=$!

for _ in $(seq 1 600); do
  if [ -s "$info" ]; then break; fi
  if ! kill -0 "$server_pid" 2>/dev/null; then
    wait "$server_pid" || true
    echo "the development backend did not start" >&2
    exit 1
  fi
  sleep 0.1
done
if [ ! -s "$info" ]; then echo "the development backend did not start" >&2; exit 1; fi

url=$("$python" -c 'import json,sys; print(json.load(open(sys.argv[1]))["url"])' "$info")
key=$("$python" -c 'import json,sys; print(json.load(open(sys.argv[1]))["anon_key"])' "$info")
cat <<EOF
Development backend running.
  Base URL:     $url
  API key:      $key
  Demo sign-in: demo.employee@example.com / tavrin-demo (supabase/seed.sql)
  Database:     psql "$conninfo"
The agent reads its backend from the environment:
  TAVRIN_BACKEND_URL=$url TAVRIN_BACKEND_KEY=$key TAVRIN_BASE_URL=$url
Release the demo employee's session as an administrator:
  TAVRIN_DEVBACKEND_DB="$conninfo" $python tools/devbackend/devbackend.py release demo.employee@example.com
Ctrl-C stops everything.
EOF

wait "$server_pid"
