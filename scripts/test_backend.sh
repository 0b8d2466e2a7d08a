#!/usr/bin/env bash
# Tests the backend's schema on a real PostgreSQL: starts a throw-away cluster under
# build/pgtest, applies the Supabase stand-ins, the migrations and the test helpers, runs the
# pgTAP tests in supabase/tests with pg_prove, and stops the cluster again, also on failure.
# The cluster: scripts/lib/pgcluster.sh, on a Unix socket only.
# Needs postgresql-15, postgresql-15-pgtap and pg_prove (scripts/bootstrap.sh installs them).
# Arguments go to pg_prove instead of the whole suite: test_backend.sh -v supabase/tests/03_clock.sql
# TAVRIN_PGTEST_DIR moves the cluster; TAVRIN_KEEP_PGTEST=1 keeps its files after the run.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

# shellcheck source=lib/pgcluster.sh
. scripts/lib/pgcluster.sh

work=${TAVRIN_PGTEST_DIR:-$repo/build/pgtest}
db=tavrin_test

pg_cluster_need_tools
if ! command -v pg_prove >/dev/null 2>&1; then
  echo "missing pg_prove: install libtap-parser-sourcehandler-pgtap-perl (scripts/bootstrap.sh)" >&2
  exit 2
fi

pg_cluster_keep=${TAVRIN_KEEP_PGTEST:-0}
trap pg_cluster_stop EXIT

pg_cluster_start "$work" 54329
pg_cluster_createdb "$db"
pg_cluster_apply supabase/tests/setup/supabase_standins.sql
for migration in supabase/migrations/*.sql; do pg_cluster_apply "$migration"; done
pg_cluster_apply supabase/tests/setup/test_helpers.sql

if [ $# -eq 0 ]; then set -- supabase/tests/*.sql; fi
pg_prove --psql-bin "$pg_cluster_bin/psql" -h "$pg_cluster_sock" -p "$pg_cluster_port" -U postgres -d "$db" "$@"
