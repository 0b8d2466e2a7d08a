# shellcheck shell=bash disable=SC2034 # the scripts read the pg_cluster_ variables
# Sourced by the scripts that need a throw-away PostgreSQL cluster. The cluster listens on no
# TCP port at all, only on a Unix socket in a folder of its own, so it cannot clash with a
# system cluster or another run.
#   pg_cluster_need_tools        exits 2 when initdb, pg_ctl or psql is missing
#   pg_cluster_start DIR PORT    a fresh cluster with its files under DIR; PORT names the socket only
#   pg_cluster_createdb NAME     creates the database NAME, which pg_cluster_apply then uses
#   pg_cluster_apply FILE        runs FILE in that database in one transaction
#   pg_cluster_psql ARGS...      psql as postgres over the socket
#   pg_cluster_conninfo          that database's connection string
#   pg_cluster_show_log          the last lines of the server's log, on stderr
#   pg_cluster_stop              stops the cluster and removes its files (kept with pg_cluster_keep=1)
# After pg_cluster_start: pg_cluster_sock, pg_cluster_port, and pg_cluster_up=1 once it answers.
# TAVRIN_PG_BIN names another folder of PostgreSQL programs.

pg_cluster_bin=${TAVRIN_PG_BIN:-/usr/lib/postgresql/15/bin}
pg_cluster_user=""
pg_cluster_data=""
pg_cluster_log=""
pg_cluster_sock=""
pg_cluster_port=""
pg_cluster_db=postgres
pg_cluster_started=0
pg_cluster_up=0
pg_cluster_keep=0
pg_cluster_own_dir=""
pg_cluster_own_sock=""

pg_cluster_need_tools() {
  local tool
  for tool in "$pg_cluster_bin/initdb" "$pg_cluster_bin/pg_ctl" "$pg_cluster_bin/psql"; do
    if [ ! -x "$tool" ]; then echo "missing $tool: install postgresql-15 (scripts/bootstrap.sh)" >&2; exit 2; fi
  done
}

pg_cluster_as_owner() {
  if [ -n "$pg_cluster_user" ]; then runuser -u "$pg_cluster_user" -- "$@"; else "$@"; fi
}

pg_cluster_start() {
  local dir=$1
  pg_cluster_port=$2
  # PostgreSQL refuses to run as root, so as root the cluster belongs to a system user of its own.
  if [ "$(id -u)" -eq 0 ]; then
    pg_cluster_user=tavrin-pgtest
    if ! id -u "$pg_cluster_user" >/dev/null 2>&1; then
      useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$pg_cluster_user"
    fi
  fi
  mkdir -p "$dir"
  # A cluster left running by an interrupted run is stopped before its files go.
  if [ -f "$dir/data/postmaster.pid" ]; then
    pg_cluster_as_owner "$pg_cluster_bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir/data" "$dir/sock" "$dir/postgres.log" "$dir/initdb.log"
  if [ -n "$pg_cluster_user" ]; then
    chown "$pg_cluster_user" "$dir"
    # A tree the cluster's user cannot walk into (a clone under /root) moves the cluster to /tmp.
    if ! pg_cluster_as_owner test -w "$dir"; then
      dir=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-pg.XXXXXX")
      pg_cluster_own_dir=$dir
      chown "$pg_cluster_user" "$dir"
    fi
  fi
  pg_cluster_data=$dir/data
  pg_cluster_log=$dir/postgres.log
  pg_cluster_sock=$dir/sock
  # A Unix socket path has a short length limit; a deep tree puts the socket in /tmp instead.
  if [ $(( ${#pg_cluster_sock} + 20 )) -gt 100 ]; then
    pg_cluster_sock=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-pgsock.XXXXXX")
    pg_cluster_own_sock=$pg_cluster_sock
  else
    mkdir -p "$pg_cluster_sock"
  fi
  chmod 700 "$pg_cluster_sock"
  if [ -n "$pg_cluster_user" ]; then chown "$pg_cluster_user" "$pg_cluster_sock"; fi

  pg_cluster_as_owner "$pg_cluster_bin/initdb" -D "$pg_cluster_data" -U postgres --auth=trust --no-locale \
    --encoding=UTF8 >"$dir/initdb.log"
  pg_cluster_started=1
  # Durability is not wanted in a cluster that lives for one run.
  if ! pg_cluster_as_owner "$pg_cluster_bin/pg_ctl" -D "$pg_cluster_data" -l "$pg_cluster_log" -w -t 60 start -o \
    "-c listen_addresses='' -k '$pg_cluster_sock' -p $pg_cluster_port -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
    >/dev/null; then
    pg_cluster_show_log
    return 1
  fi
  pg_cluster_up=1
}

pg_cluster_psql() {
  PGOPTIONS="-c client_min_messages=warning" "$pg_cluster_bin/psql" -X -q -v ON_ERROR_STOP=1 \
    -h "$pg_cluster_sock" -p "$pg_cluster_port" -U postgres "$@"
}

pg_cluster_createdb() {
  pg_cluster_psql -d postgres -c "create database $1"
  pg_cluster_db=$1
}

pg_cluster_apply() {
  echo "applying ${1#"$PWD"/}"
  pg_cluster_psql -d "$pg_cluster_db" --single-transaction -f "$1" >/dev/null
}

pg_cluster_conninfo() {
  printf 'host=%s port=%s dbname=%s user=postgres\n' "$pg_cluster_sock" "$pg_cluster_port" "$pg_cluster_db"
}

pg_cluster_show_log() {
  if [ -n "$pg_cluster_log" ] && [ -f "$pg_cluster_log" ]; then
    echo "--- last lines of $pg_cluster_log ---" >&2
    tail -n 20 "$pg_cluster_log" >&2 || true
  fi
}

# Safe to call at any point, also before pg_cluster_start or twice (it runs from EXIT traps).
pg_cluster_stop() {
  if [ "$pg_cluster_started" = 1 ]; then
    pg_cluster_as_owner "$pg_cluster_bin/pg_ctl" -D "$pg_cluster_data" -m fast -w stop >/dev/null || true
    pg_cluster_started=0
  fi
  if [ -n "$pg_cluster_own_sock" ]; then rm -rf "$pg_cluster_own_sock"; fi
  if [ "$pg_cluster_keep" != 1 ]; then
    if [ -n "$pg_cluster_data" ]; then rm -rf "$pg_cluster_data"; fi
    if [ -n "$pg_cluster_own_dir" ]; then rm -rf "$pg_cluster_own_dir"; fi
  fi
}
