#!/usr/bin/env bash
# Tests the backend's schema on a real PostgreSQL: starts a throw-away cluster under
# build/pgtest, applies the Supabase stand-ins, the migrations and the test helpers, runs the
# pgTAP tests in supabase/tests with pg_prove, and stops the cluster again, also on failure.
# The cluster listens on no TCP port at all, only on a Unix socket in its own folder, so it
# cannot clash with a system cluster or another run.
# Needs postgresql-15, postgresql-15-pgtap and pg_prove (scripts/bootstrap.sh installs them).
# Arguments go to pg_prove instead of the whole suite: test_backend.sh -v supabase/tests/03_clock.sql
# TAVRIN_PGTEST_DIR moves the cluster; TAVRIN_KEEP_PGTEST=1 keeps its files after the run.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

pgbin=${TAVRIN_PG_BIN:-/usr/lib/postgresql/15/bin}
work=${TAVRIN_PGTEST_DIR:-$repo/build/pgtest}
port=54329 # names the socket file only
db=tavrin_test
pg_user=""

for tool in "$pgbin/initdb" "$pgbin/pg_ctl" "$pgbin/psql"; do
  if [ ! -x "$tool" ]; then echo "missing $tool: install postgresql-15 (scripts/bootstrap.sh)" >&2; exit 2; fi
done
if ! command -v pg_prove >/dev/null 2>&1; then
  echo "missing pg_prove: install libtap-parser-sourcehandler-pgtap-perl (scripts/bootstrap.sh)" >&2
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

mkdir -p "$work"
# A cluster left running by an interrupted run is stopped before its files go.
if [ -f "$work/data/postmaster.pid" ]; then
  as_pg "$pgbin/pg_ctl" -D "$work/data" -m immediate -w stop >/dev/null 2>&1 || true
fi
rm -rf "$work/data" "$work/sock" "$work/postgres.log" "$work/initdb.log"
own_work=""
if [ -n "$pg_user" ]; then
  chown "$pg_user" "$work"
  # A tree the cluster's user cannot walk into (a clone under /root) moves the cluster to /tmp.
  if ! as_pg test -w "$work"; then
    work=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-pgtest.XXXXXX")
    own_work=$work
    chown "$pg_user" "$work"
  fi
fi
data=$work/data
log=$work/postgres.log
sock=$work/sock
# A Unix socket path has a short length limit; a deep tree puts the socket in /tmp instead.
if [ $(( ${#sock} + 20 )) -gt 100 ]; then
  sock=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-pg.XXXXXX")
  own_sock_dir=$sock
else
  mkdir -p "$sock"
  own_sock_dir=""
fi
chmod 700 "$sock"
if [ -n "$pg_user" ]; then chown "$pg_user" "$sock"; fi

started=0
up=0
cleanup() {
  local rc=$?
  if [ "$started" = 1 ]; then
    as_pg "$pgbin/pg_ctl" -D "$data" -m fast -w stop >/dev/null || true
  fi
  if [ "$rc" -ne 0 ] && [ "$up" = 0 ] && [ -f "$log" ]; then
    echo "--- last lines of $log ---" >&2
    tail -n 20 "$log" >&2 || true
  fi
  if [ -n "$own_sock_dir" ]; then rm -rf "$own_sock_dir"; fi
  if [ "${TAVRIN_KEEP_PGTEST:-0}" != 1 ]; then
    rm -rf "$data"
    if [ -n "$own_work" ]; then rm -rf "$own_work"; fi
  fi
  exit "$rc"
}
trap cleanup EXIT

as_pg "$pgbin/initdb" -D "$data" -U postgres --auth=trust --no-locale --encoding=UTF8 >"$work/initdb.log"
started=1
# Durability is not wanted in a cluster that lives for one test run.
as_pg "$pgbin/pg_ctl" -D "$data" -l "$log" -w -t 60 start -o \
  "-c listen_addresses='' -k '$sock' -p $port -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
  >/dev/null
up=1

psql_db() { "$pgbin/psql" -X -q -v ON_ERROR_STOP=1 -h "$sock" -p "$port" -U postgres "$@"; }

psql_db -d postgres -c "create database $db"
apply() {
  echo "applying ${1#"$repo"/}"
  psql_db -d "$db" --single-transaction -f "$1" >/dev/null
}
apply supabase/tests/setup/supabase_standins.sql
for migration in supabase/migrations/*.sql; do apply "$migration"; done
apply supabase/tests/setup/test_helpers.sql

if [ $# -eq 0 ]; then set -- supabase/tests/*.sql; fi
pg_prove --psql-bin "$pgbin/psql" -h "$sock" -p "$port" -U postgres -d "$db" "$@"
