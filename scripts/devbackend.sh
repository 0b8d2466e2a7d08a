#!/usr/bin/env bash
# Runs the local development backend: a throw-away PostgreSQL cluster under build/devbackend with
# the Supabase stand-ins, the migrations and the seed, and tools/devbackend/devbackend.py in front
# of it on 127.0.0.1. Prints the base URL, the public API key and the demo sign-in, then serves
# until Ctrl-C or SIGTERM, and stops everything it started on the way out.
#
# The cluster listens on a Unix socket in its own folder only, no TCP port.
# Settings (environment):
#   TAVRIN_DEVBACKEND_DIR        working folder (default build/devbackend); wiped at start
#   TAVRIN_DEVBACKEND_PORT       HTTP port on 127.0.0.1 (default 0: any free port)
#   TAVRIN_DEVBACKEND_JWT_EXPIRY lifetime of access tokens in seconds (default 3600)
#   TAVRIN_DEVBACKEND_EXTRA_SQL  more SQL files applied after the seed (tests use it)
#   TAVRIN_DEVBACKEND_JWT_SECRET, TAVRIN_DEVBACKEND_ANON_KEY: see devbackend.py (random otherwise)
# Once serving, $TAVRIN_DEVBACKEND_DIR/backend.json holds {url, anon_key} and
# $TAVRIN_DEVBACKEND_DIR/db.conninfo the database's connection string.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

python=/usr/bin/python3
pgbin=${TAVRIN_PG_BIN:-/usr/lib/postgresql/15/bin}
work=${TAVRIN_DEVBACKEND_DIR:-$repo/build/devbackend}
port=54330 # names the socket file only
db=tavrin_dev
pg_user=""

for tool in "$pgbin/initdb" "$pgbin/pg_ctl" "$pgbin/psql"; do
  if [ ! -x "$tool" ]; then echo "missing $tool: install postgresql-15 (scripts/bootstrap.sh)" >&2; exit 2; fi
done
if ! "$python" -c 'import psycopg, jwt' 2>/dev/null; then
  echo "missing python3-psycopg or python3-jwt (scripts/bootstrap.sh)" >&2
  exit 2
fi

# PostgreSQL refuses to run as root, so as root the cluster belongs to a system user of its own.
if [ "$(id -u)" -eq 0 ]; then
  pg_user=tavrin-pgtest
  if ! id -u "$pg_user" >/dev/null 2>&1; then
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$pg_user"
  fi
fi
as_pg() { if [ -n "$pg_user" ]; then runuser -u "$pg_user" -- "$@"; else "$@"; fi; }

rm -rf "$work"
mkdir -p "$work"
info=$work/backend.json
pgdir=$work
if [ -n "$pg_user" ]; then
  # A tree the cluster's user cannot walk into (a clone under /root) moves the cluster to /tmp.
  pgdir=$work/pg
  mkdir -p "$pgdir"
  chown "$pg_user" "$pgdir"
  if ! as_pg test -w "$pgdir"; then
    pgdir=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-devdb.XXXXXX")
    chown "$pg_user" "$pgdir"
    own_pgdir=$pgdir
  fi
fi
data=$pgdir/data
log=$pgdir/postgres.log
sock=$pgdir/sock
# A Unix socket path has a short length limit; a deep tree puts the socket in /tmp instead.
if [ $(( ${#sock} + 20 )) -gt 100 ]; then
  sock=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-devsock.XXXXXX")
  own_sock_dir=$sock
else
  mkdir -p "$sock"
fi
chmod 700 "$sock"
if [ -n "$pg_user" ]; then chown "$pg_user" "$sock"; fi

started=0
server_pid=""
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if [ "$started" = 1 ]; then
    as_pg "$pgbin/pg_ctl" -D "$data" -m fast -w stop >/dev/null || true
  fi
  if [ "$rc" -ne 0 ] && [ "$rc" -ne 130 ] && [ "$rc" -ne 143 ] && [ -f "$log" ]; then
    echo "--- last lines of $log ---" >&2
    tail -n 20 "$log" >&2 || true
  fi
  rm -f "$info" "$work/db.conninfo"
  if [ -n "${own_sock_dir:-}" ]; then rm -rf "$own_sock_dir"; fi
  if [ -n "${own_pgdir:-}" ]; then rm -rf "$own_pgdir"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

as_pg "$pgbin/initdb" -D "$data" -U postgres --auth=trust --no-locale --encoding=UTF8 >"$pgdir/initdb.log"
started=1
as_pg "$pgbin/pg_ctl" -D "$data" -l "$log" -w -t 60 start -o \
  "-c listen_addresses='' -k $sock -p $port -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
  >/dev/null

psql_db() { PGOPTIONS="-c client_min_messages=warning" "$pgbin/psql" -X -q -v ON_ERROR_STOP=1 -h "$sock" -p "$port" -U postgres "$@"; }
psql_db -d postgres -c "create database $db"
apply() {
  echo "applying ${1#"$repo"/}"
  psql_db -d "$db" --single-transaction -f "$1" >/dev/null
}
apply supabase/tests/setup/supabase_standins.sql
for migration in supabase/migrations/*.sql; do apply "$migration"; done
apply supabase/seed.sql
for extra in ${TAVRIN_DEVBACKEND_EXTRA_SQL:-}; do apply "$extra"; done

conninfo="host=$sock port=$port dbname=$db user=postgres"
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
